#!/usr/bin/env bash
# Runs a command with a throwaway, headless Wine set up for it: a fresh
# WINEPREFIX (removed afterwards), no debug output but Wine's own errors in
# starting a program, no display, a UTF-8 locale, no address space
# randomisation, and a wineserver kept running throughout so that the many
# short runs of the tests do not each start one. KS_WINE names the Wine
# loader.
set -euo pipefail

wine="${KS_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
[ -x "$wine" ] || { echo "with-wine: no wine64 (make test-windows installs it)" >&2; exit 1; }
server="$(dirname "$(readlink -f "$wine")")/wineserver"
[ -x "$server" ] || server=wineserver

prefix="$(mktemp -d "${TMPDIR:-/tmp}/ks-wine.XXXXXX")"
# The two channels in which Wine reports that it could not set up a
# process (its address space, its DLLs) and ended it before the program
# ran; without them that is an exit with nothing said, which looks like
# the program's own failure.
export WINEPREFIX="$prefix/prefix" WINEDEBUG=-all,err+virtual,err+module
export KS_WINE="$wine"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$server" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# Debian's wine64 has no preloader to claim the Windows addresses before
# the C library starts, and the loader is linked at 0x7d000000: Linux puts
# its heap at a random place up to 1 GiB above, now and then (about one
# start in 10,000) over 0x7ffe0000, the page Wine must map the shared user
# data at, and Wine then ends the process with status 1 ("failed to map
# the shared user data"). Without randomisation the heap starts right
# above the loader.
# Wine processes inherit this from the command. Where it may not be turned
# off, the runs go on with that rare failure, which Wine then names.
norandom=(setarch "$(uname -m)" -R)
if ! "${norandom[@]}" true 2>/dev/null; then
  echo "with-wine: cannot turn off address space randomisation;" \
    "Wine may fail to start a program now and then" >&2
  norandom=()
fi

mkdir -p "$WINEPREFIX"
"$server" -p
"${norandom[@]}" "$wine" wineboot -i >/dev/null 2>&1 || true
"${norandom[@]}" "$@"
