#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Runs apt-get as root, or through sudo when not root.
# --test adds what only the tests need (a PostgreSQL server, whose
# pg_virtualenv makes throwaway clusters); --fuzz adds clang.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libsodium-dev libargon2-dev libssl-dev libcurl4-openssl-dev
  libboost-json1.81-dev libboost-url1.81-dev libboost1.81-dev
  libsqlite3-dev libpq-dev
  libgtest-dev libbenchmark-dev
  argon2  # the reference Argon2 program, a yardstick for the benchmarks
  python3 python3-pytest
  nodejs npm ca-certificates
)
case "${1:-}" in
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  --test) packages+=(postgresql postgresql-common) ;;
esac

missing=()
for p in "${packages[@]}"; do
  # npm may come bundled with a nodejs build from elsewhere; a working npm is enough.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
