# make        install missing Debian packages, build build/ks, build/ks-mcp
#             and build/ks-server
# make test   build and run every test (unit and end-to-end) through ctest
# make asan   the same under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz   build the libFuzzer targets with clang into build-fuzz/
# make bench  build and run the benchmarks

CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test asan fuzz bench clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	@tools/install-deps.sh --test
	tools/install-node-deps.sh
	ctest --test-dir build --output-on-failure -j 2

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	@tools/install-deps.sh --test
	tools/install-node-deps.sh
	ctest --test-dir build-asan --output-on-failure -j 2

fuzz:
	@tools/install-deps.sh --fuzz
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

bench: deps
	@tools/install-deps.sh --test
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; \
	  case $$b in *server_load_bench) tools/with-postgres.sh $$b ;; *) $$b ;; esac; \
	done

clean:
	rm -rf build build-asan build-fuzz build-bench
