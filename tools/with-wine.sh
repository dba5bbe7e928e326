#!/usr/bin/env bash
# Runs a command with a throwaway, headless Wine set up for it: a fresh
# WINEPREFIX (removed afterwards), no debug output, no display, a UTF-8
# locale, and a wineserver kept running throughout so that the many short
# runs of the tests do not each start one. KS_WINE names the Wine loader.
set -euo pipefail

wine="${KS_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
[ -x "$wine" ] || { echo "with-wine: no wine64 (make test-windows installs it)" >&2; exit 1; }
server="$(dirname "$(readlink -f "$wine")")/wineserver"
[ -x "$server" ] || server=wineserver

prefix="$(mktemp -d "${TMPDIR:-/tmp}/ks-wine.XXXXXX")"
export WINEPREFIX="$prefix/prefix" WINEDEBUG=-all KS_WINE="$wine"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$server" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

mkdir -p "$WINEPREFIX"
"$server" -p
"$wine" wineboot -i >/dev/null 2>&1 || true
"$@"
