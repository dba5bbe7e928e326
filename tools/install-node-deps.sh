#!/usr/bin/env bash
# Installs the npm packages of the end-to-end tests that drive ks-mcp with a
# real MCP client, when they are not installed yet.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_client"
[ -f "$dir/package.json" ] || exit 0
[ -d "$dir/node_modules/@modelcontextprotocol" ] && exit 0
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error </dev/null
