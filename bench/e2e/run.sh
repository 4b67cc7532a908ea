#!/usr/bin/env bash
# The end-to-end benchmark with a private Firebird server for its SQL case.
#   bench/e2e/run.sh BUILD_DIR [seconds-per-case]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?uso: run.sh BUILD_DIR [segundos-por-caso]}
shift
dir=$(mktemp -d /tmp/durev-bench-fb-XXXXXX)
chmod 755 "$dir"  # the server runs as its own user under root
env_out=$(bash "$here/../../scripts/firebird-test-server.sh" start "$dir")
trap 'bash "$here/../../scripts/firebird-test-server.sh" stop "$dir"; rm -rf "$dir"' EXIT
eval "$env_out"
DUREV_BENCH_FB_HOST=$FB_HOST DUREV_BENCH_FB_PORT=$FB_PORT DUREV_BENCH_FB_DATABASE=$FB_DATABASE \
  DUREV_BENCH_FB_USER=$FB_USER DUREV_BENCH_FB_PASSWORD=$FB_PASSWORD \
  "$build/bench/e2e/bench_e2e" "$@"
