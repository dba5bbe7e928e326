#!/usr/bin/env bash
# Builds the browser extension into OUTDIR (build/browser/chromium and
# build/browser/firefox): its npm packages come from browser/package-lock.json,
# installed again whenever the lock file changes, then build.mjs bundles.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out="$1"
dir="$(cd "$(dirname "$0")/.." && pwd)/browser"
installed="$dir/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$dir/package-lock.json" -nt "$installed" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
fi
node "$dir/build.mjs" "$out"
