#!/usr/bin/env bash
# Installs the npm packages of the end-to-end tests, from their lock files,
# where they are missing or older than the lock: the official MCP clients
# and the Inspector that drive ks-mcp, and puppeteer-core, which drives
# Debian's Chromium with the browser extension (it downloads no browser).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/tests/mcp_client" "$root/tests/browser"; do
  [ -f "$dir/package.json" ] || continue
  installed="$dir/node_modules/.package-lock.json"
  if [ -f "$installed" ] && [ ! "$dir/package-lock.json" -nt "$installed" ]; then
    continue
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
done
