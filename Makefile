# make                 install missing build packages, build build/ks,
#                      build/ks-mcp, build/ks-server and the browser
#                      extension in build/browser/
# make test            also install the test packages, build and run every test
# make install         install the programs and shell completions under PREFIX
# make asan            the tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz            build the libFuzzer targets with clang into build-fuzz/
# make bench           build and run the benchmarks
# make windows         cross-build build-win/ks.exe and build-win/ks-mcp.exe
#                      (the Windows libraries are built once into
#                      build-win/deps/ by tools/build-win-deps.sh)
# make test-windows    build the tests for Windows and run them, and the
#                      end-to-end suite against the .exe files, under Wine

CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps test-deps build test install asan fuzz bench clean \
  windows-deps windows test-windows

all: build

deps:
	@tools/install-deps.sh

test-deps:
	@tools/install-deps.sh --test

# The programs alone: no test framework is needed or built.
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target ks ks-mcp ks-server browser_extension

test: test-deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	tools/install-node-deps.sh
	ctest --test-dir build --output-on-failure -j 2

install: build
	install -d $(DESTDIR)$(PREFIX)/bin \
	  $(DESTDIR)$(PREFIX)/share/bash-completion/completions \
	  $(DESTDIR)$(PREFIX)/share/zsh/site-functions \
	  $(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d
	install -m 0755 build/ks build/ks-mcp build/ks-server $(DESTDIR)$(PREFIX)/bin/
	build/ks completion bash > $(DESTDIR)$(PREFIX)/share/bash-completion/completions/ks
	build/ks completion zsh > $(DESTDIR)$(PREFIX)/share/zsh/site-functions/_ks
	build/ks completion fish > $(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d/ks.fish

asan: test-deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	tools/install-node-deps.sh
	ctest --test-dir build-asan --output-on-failure -j 2

fuzz:
	@tools/install-deps.sh --fuzz
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

bench:
	@tools/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; \
	  case $$b in *server_load_bench) tools/with-postgres.sh $$b ;; *) $$b ;; esac; \
	done

WIN_CMAKE = cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake

windows-deps:
	@tools/install-deps.sh --windows
	tools/build-win-deps.sh

windows: windows-deps
	$(WIN_CMAKE) -DKS_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-win -j $(JOBS) --target ks ks-mcp

# The Linux ks is built too: the tests move vault files between the two.
test-windows: windows-deps
	@tools/install-deps.sh --test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target ks
	$(WIN_CMAKE) -DKS_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-win -j $(JOBS)
	tools/install-node-deps.sh
	tools/with-wine.sh ctest --test-dir build-win --output-on-failure -j 2

# build-win/deps/ is kept: it takes minutes to build and never changes.
clean:
	rm -rf build build-asan build-fuzz build-bench
	find build-win -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} + 2>/dev/null || true
