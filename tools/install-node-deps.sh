#!/usr/bin/env bash
# Installs the npm packages of the end-to-end tests that drive ks-mcp with
# the official MCP clients and the Inspector, exactly as package-lock.json
# pins them, unless what is installed was installed from that lock file.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_client"
[ -f "$dir/package.json" ] || exit 0
installed="$dir/node_modules/.package-lock.json"
[ -f "$installed" ] && [ "$installed" -nt "$dir/package-lock.json" ] && exit 0
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error </dev/null
