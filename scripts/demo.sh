#!/usr/bin/env bash
# The agent end to end on this machine: installs what is missing, builds the
# agent and the development gateway, starts the gateway, a sample HTTP API
# and a Firebird server with a sample database (all on loopback), adds both
# to the local allowlist, pairs the agent with a one-time code, runs it, and
# sends one HTTP request and one SQL query through the tunnel. Everything it
# started is stopped on the way out, also on failure or Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

bash scripts/install-deps.sh
say "compilando o agente e o gateway de desenvolvimento"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target durev-iziru durev-iziru-devgateway >/dev/null
agent_bin="$root/build/src/cli/durev-iziru"
gw_bin="$root/build/src/cli/durev-iziru-devgateway"

work=$(mktemp -d /tmp/durev-demo.XXXXXX)
chmod 755 "$work"
pids=()
fb_stop=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$fb_stop" ]]; then eval "$fb_stop" || true; fi
  if ((rc == 0)); then
    rm -rf "$work"
  else
    echo "demo falhou (código $rc); registros em $work" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  for ((t = 0; t < limit * 10; t++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "esperou $limit s por: $*" >&2
  return 1
}

config="$work/etc/config.yaml"
data="$work/data"
mkdir -p "$work/etc" "$data"
chmod 700 "$data"

say "gateway de desenvolvimento"
"$gw_bin" --state-dir "$work/gateway" serve >"$work/gateway.out" 2>"$work/gateway.log" &
pids+=($!)
wait_for 15 test -s "$work/gateway/control.json"
cat "$work/gateway.out"
gateway_url=$(sed -n 's/^gateway de desenvolvimento em //p' "$work/gateway.out")
code=$(sed -n 's/^  código de pareamento: \([^ ]*\).*/\1/p' "$work/gateway.out")

say "API de exemplo em 127.0.0.1"
mkdir -p "$work/api/api"
cat >"$work/api/api/pedidos.json" <<'EOF'
[{"pedido": 1001, "cliente": "Padaria Central", "total": 152.40},
 {"pedido": 1002, "cliente": "Mercado Boa Vista", "total": 89.90}]
EOF
python3 - "$work/api" "$work/api.port" >"$work/api.log" 2>&1 <<'EOF' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
EOF
pids+=($!)
wait_for 10 test -s "$work/api.port"
api_url="http://127.0.0.1:$(cat "$work/api.port")/api/"
echo "API: $api_url"

say "Firebird com um banco de exemplo"
cat >"$work/pedidos.sql" <<'SQL'
CREATE TABLE clientes (id INTEGER NOT NULL PRIMARY KEY, nome VARCHAR(60), cidade VARCHAR(40));
INSERT INTO clientes VALUES (1, 'Padaria Central', 'Curitiba');
INSERT INTO clientes VALUES (2, 'Mercado Boa Vista', 'Recife');
INSERT INTO clientes VALUES (3, 'Farmácia São João', 'Belém');
SQL
# Prints the server's settings as shell assignments (FB_HOST, FB_PORT,
# FB_DATABASE, FB_USER, FB_PASSWORD).
fb_stop="bash '$root/scripts/firebird-test-server.sh' stop '$work/firebird' >/dev/null 2>&1"
fb_env=$(bash scripts/firebird-test-server.sh start "$work/firebird" "$work/pedidos.sql")
eval "$fb_env"
echo "Firebird: $FB_HOST:$FB_PORT $FB_DATABASE"

say "lista local"
"$agent_bin" --config "$config" allow add http "$api_url"
"$agent_bin" --config "$config" allow add sql --engine firebird --host "$FB_HOST" --port "$FB_PORT" \
  --database "$FB_DATABASE"
"$agent_bin" --config "$config" allow list

say "agente (pareando com o código $code)"
ZIROD_PAIR_CODE="$code" ZIROD_AGENT_GATEWAY="$gateway_url" SSL_CERT_FILE="$work/gateway/ca.pem" \
  "$agent_bin" --config "$config" --data-dir "$data" run 2>"$work/agent.log" &
pids+=($!)
connected() { "$gw_bin" --state-dir "$work/gateway" agents | grep -q '"connected":true'; }
wait_for 30 connected
"$agent_bin" --config "$config" --data-dir "$data" status || true

say "pedido HTTP pelo túnel: GET ${api_url}pedidos.json"
"$gw_bin" --state-dir "$work/gateway" send http "${api_url}pedidos.json" --output text

say "pedido fora da lista (recusado pelo agente)"
"$gw_bin" --state-dir "$work/gateway" send http "http://127.0.0.1:9/segredo" --output text || true

say "consulta SQL pelo túnel: select id, nome, cidade from clientes"
DEVGATEWAY_SQL_PASSWORD="$FB_PASSWORD" "$gw_bin" --state-dir "$work/gateway" send sql --engine firebird \
  --host "$FB_HOST" --port "$FB_PORT" --database "$FB_DATABASE" --user "$FB_USER" --output text \
  "select id, nome, cidade from clientes order by id"

say "fim: parando tudo o que a demo subiu"
