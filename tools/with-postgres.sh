#!/usr/bin/env bash
# Runs a command inside a throwaway PostgreSQL cluster (pg_virtualenv from
# postgresql-common sets PGHOST, PGPORT, PGUSER and PGPASSWORD for it) with
# KS_SERVER_TEST_PG=1, which turns on the PostgreSQL tests. The cluster
# flushes its commits to disk (pg_virtualenv turns that off by default), so
# what the tests and benchmarks see is what a real server does. Without
# pg_virtualenv the command runs as it is, and those tests skip themselves
# with a message.
set -euo pipefail
if command -v pg_virtualenv >/dev/null 2>&1; then
  exec pg_virtualenv -o fsync=on -- env KS_SERVER_TEST_PG=1 "$@"
fi
echo "with-postgres: pg_virtualenv not found; the PostgreSQL tests will skip" >&2
exec "$@"
