#!/usr/bin/env bash
# Runs the SQL streaming benchmark against a private Firebird server (made
# with the 1,000,000-row table on first use; that takes a few minutes).
#   bench/sql/run.sh BUILD_DIR [benchmark flags...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?uso: run.sh BUILD_DIR [flags]}
shift
dir=$build/firebird-bench
env_out=$(bash "$here/../../scripts/firebird-test-server.sh" start "$dir" "$here/durev_bench.sql")
stop=$(printf '%s\n' "$env_out" | sed -n 's/^FB_STOP=//p')
# The value is quoted for the shell: unquote it once, run it at exit.
if [[ -n $stop ]]; then
  eval "stop=$stop"
  trap 'eval "$stop"' EXIT
fi
DUREV_FB_ENV=$dir/server.env "$build/bench/sql/bench_sql" "$@"
