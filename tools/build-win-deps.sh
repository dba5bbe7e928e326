#!/usr/bin/env bash
# Cross-builds the libraries ks.exe and ks-mcp.exe link, and those their
# tests link, from Debian's own source packages, into build-win/deps/ (or
# the directory given as the first argument): static libraries, headers and
# pkg-config files, for 64-bit Windows with mingw-w64. A library already
# there is kept, so a rerun costs seconds; delete the directory to rebuild.
#
#   libsodium   apt-get source libsodium
#   curl        apt-get source curl, with Schannel, Windows's own TLS
#   argon2      apt-get source argon2 (the tests' reference Argon2id;
#               optional: without it those comparisons are skipped)
#   googletest  /usr/src/googletest from Debian's googletest package
#   Boost       Debian's headers, Boost.JSON and Boost.URL header-only
#
# apt-get source needs a deb-src entry; when the system has none, one for
# its release is added. Each built version is written to VERSIONS.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$(realpath -m "${1:-$root/build-win/deps}")"
host=x86_64-w64-mingw32
jobs="${JOBS:-2}"
src="$deps/src"
mkdir -p "$deps/include" "$deps/lib/pkgconfig" "$src"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

log() { echo "build-win-deps: $*" >&2; }

has_deb_src() {
  grep -rqsE '^\s*deb-src\s|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/
}

ensure_deb_src() {
  has_deb_src && return 0
  . /etc/os-release
  log "adding a deb-src list for $VERSION_CODENAME"
  $sudo tee /etc/apt/sources.list.d/kestrava-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $VERSION_CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get update -qq
}

# Unpacks Debian's source package $1 (patches applied) under $src and
# prints its directory.
fetch_source() {
  local pkg="$1" dir
  dir="$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)"
  if [ -z "$dir" ]; then
    ensure_deb_src
    (cd "$src" && apt-get source -qq "$pkg" >&2) || return 1
    dir="$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)"
  fi
  [ -n "$dir" ] || { log "no source for $pkg"; return 1; }
  echo "$dir"
}

# The Debian version of the source package unpacked in $1.
debian_version() { dpkg-parsechangelog -l "$1/debian/changelog" -S Version; }

record_version() {
  local name="$1" version="$2"
  touch "$deps/VERSIONS"
  grep -v "^$name " "$deps/VERSIONS" > "$deps/VERSIONS.new" || true
  echo "$name $version" >> "$deps/VERSIONS.new"
  sort -o "$deps/VERSIONS" "$deps/VERSIONS.new"
  rm -f "$deps/VERSIONS.new"
}

toolchain="$root/cmake/mingw-w64.cmake"

build_libsodium() {
  [ -f "$deps/lib/libsodium.a" ] && return 0
  local dir
  dir="$(fetch_source libsodium)" || exit 1
  log "libsodium from $dir"
  # Debian's source ships no generated configure script.
  (cd "$dir" &&
    { [ -x configure ] || autoreconf -fi -Wnone; } &&
    ./configure -q --host=$host --prefix="$deps" --disable-shared \
      --enable-static --disable-pie --with-pic=no CFLAGS="-O2" &&
    make -s -j"$jobs" && make -s install) >&2
  record_version libsodium "$(debian_version "$dir")"
}

build_curl() {
  [ -f "$deps/lib/libcurl.a" ] && return 0
  local dir
  dir="$(fetch_source curl)" || exit 1
  log "curl from $dir"
  # HTTP(S) only, TLS by Schannel, nothing else linked in.
  cmake -S "$dir" -B "$src/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCMAKE_FIND_ROOT_PATH="$deps" >&2
  cmake --build "$src/curl-build" -j"$jobs" >&2
  cmake --install "$src/curl-build" >&2
  record_version curl "$(debian_version "$dir")"
}

# libsodium's static archive carries its own Argon2 core under the reference
# code's function names (finalize, fill_memory_blocks, ...), so a program
# that links both gets duplicate definitions. Every symbol the reference code
# defines is given the prefix below, in its objects and in the header the
# tests include, so the two archives can never collide.
argon2_prefix=ks_ref_

build_argon2() {
  if [ -f "$deps/lib/libargon2.a" ]; then
    # An archive from before the renaming is rebuilt. grep reads all of nm's
    # output (no -q): under pipefail, nm cut off early would fail the test.
    $host-nm -g --defined-only "$deps/lib/libargon2.a" 2>/dev/null |
      grep " ${argon2_prefix}argon2_ctx\$" >/dev/null && return 0
    log "rebuilding libargon2.a with its symbols renamed"
    rm -f "$deps/lib/libargon2.a"
  fi
  local dir obj f map
  dir="$(fetch_source argon2)" || return 1
  log "argon2 from $dir"
  # Five C files: compiled directly, the portable (ref) compression.
  obj="$src/argon2-build"
  rm -rf "$obj"
  mkdir -p "$obj"
  for f in argon2 core encoding ref thread blake2/blake2b; do
    $host-gcc -O2 -std=c89 -I"$dir/include" -I"$dir/src" \
      -c "$dir/src/$f.c" -o "$obj/$(basename "$f").o"
  done
  map="$obj/renamed-symbols"
  $host-nm -g --defined-only "$obj"/*.o | awk 'NF == 3 { print $3 }' |
    sort -u | awk -v p="$argon2_prefix" '{ print $1, p $1 }' > "$map"
  for f in "$obj"/*.o; do
    $host-objcopy --redefine-syms="$map" "$f"
  done
  $host-ar rcs "$deps/lib/libargon2.a" "$obj"/*.o
  mkdir -p "$deps/include/argon2-ref"
  cp "$dir/include/argon2.h" "$deps/include/argon2-ref/argon2.h"
  {
    echo "/* The reference Argon2 code of the tests, its symbols renamed by"
    echo "   tools/build-win-deps.sh so that they cannot collide with libsodium's. */"
    echo "#ifndef KS_ARGON2_RENAMED_H"
    echo "#define KS_ARGON2_RENAMED_H"
    # Only the header's own names: the short internal ones (finalize,
    # initialize) must not become macros in the tests' code.
    awk '$1 ~ /^argon2/ { print "#define", $1, $2 }' "$map"
    echo "#include \"argon2-ref/argon2.h\""
    echo "#endif"
  } > "$deps/include/argon2.h"
  cat > "$deps/lib/pkgconfig/libargon2.pc" <<EOF
prefix=$deps
Name: libargon2
Description: Argon2 reference code, symbols prefixed with $argon2_prefix
Version: $(debian_version "$dir")
Libs: -L\${prefix}/lib -largon2
Cflags: -I\${prefix}/include
EOF
  record_version argon2 "$(debian_version "$dir") (symbols prefixed $argon2_prefix)"
}

build_googletest() {
  [ -f "$deps/lib/libgtest.a" ] && return 0
  [ -d /usr/src/googletest ] || { log "install the googletest package"; exit 1; }
  log "googletest from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$src/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$src/googletest-build" -j"$jobs" >&2
  cmake --install "$src/googletest-build" >&2
  record_version googletest \
    "$(dpkg-query -W -f='${Version}' googletest)"
}

link_boost() {
  [ -e "$deps/include/boost" ] && return 0
  # The headers are the same on every platform: linked, not copied.
  ln -s /usr/include/boost "$deps/include/boost"
  record_version boost-headers \
    "$(dpkg-query -W -f='${Version}' libboost1.81-dev)"
}

start=$(date +%s)
build_libsodium
build_curl
build_argon2 || log "argon2 not built: the Windows tests skip the libargon2 comparisons"
build_googletest
link_boost
log "ready in $deps ($(( $(date +%s) - start )) s)"
