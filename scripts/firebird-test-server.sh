#!/usr/bin/env bash
# A private Firebird 3 server for tests, benchmarks and the demo, apart from
# any system server: its own folder, port, security database and SYSDBA
# password (random, made here), listening on 127.0.0.1 only.
#
#   firebird-test-server.sh start DIR [SCHEMA.sql ...]
#       Starts the server of DIR unless it is already running, then creates
#       each schema's database (DIR/data/<name>.fdb, <name> from the file
#       name) when it is missing or its script changed. Prints the settings
#       as shell assignments (FB_HOST FB_PORT FB_DATABASE FB_USER
#       FB_PASSWORD, FB_STOP when this call started the server) and writes
#       them to DIR/server.env (mode 0600). Without a schema the test schema
#       is used.
#   firebird-test-server.sh stop DIR
#       Stops the server of DIR if it runs.
#
# Needs Debian's firebird3.0-server (scripts/install-deps.sh). As root the
# server runs as the firebird user; otherwise as the caller.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(dirname "$here")
fb_lib=/usr/lib/x86_64-linux-gnu/firebird/3.0
[[ -d $fb_lib ]] || fb_lib=$(dirname "$(find /usr/lib -path '*/firebird/3.0/plugins' -type d 2>/dev/null | head -n1)")

die() { echo "firebird-test-server: $*" >&2; exit 1; }
log() { echo "firebird-test-server: $*" >&2; }

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || die "uso: $0 start|stop DIR [SCHEMA.sql ...]"
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
env_file=$dir/server.env
pid_file=$dir/run/fbguard.pid

as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    # setpriv needs no PAM, which a bare build root may lack.
    setpriv --reuid firebird --regid firebird --init-groups -- "$@"
  else
    "$@"
  fi
}

# Pids of the processes with this command name (no procps on a minimal system).
procs_named() {
  local d
  for d in /proc/[0-9]*; do
    [[ $(cat "$d/comm" 2>/dev/null) == "$1" ]] && echo "${d#/proc/}"
  done
  return 0
}

# The guardian of DIR, if it runs: the fbguard started with DIR's pid file.
guard_pid() {
  local p
  for p in $(procs_named fbguard); do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "-pidfile $pid_file"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# DIR's server: the pid file the guardian writes names it.
server_pid() {
  [[ -s $pid_file ]] || return 1
  local p
  p=$(cat "$pid_file" 2>/dev/null) || return 1
  [[ $p =~ ^[0-9]+$ && -r /proc/$p/cmdline ]] || return 1
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "FIREBIRD=$dir/root" || return 1
  echo "$p"
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_pid() {
  local pid=$1 tries=$2
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 "$tries"); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop_server() {
  local pid
  # The guardian first, so it does not start the server again.
  if pid=$(guard_pid); then stop_pid "$pid" 100; fi
  if pid=$(server_pid); then stop_pid "$pid" 150; fi
  rm -f "$pid_file" "$dir/started"
}

if [[ $cmd == stop ]]; then
  stop_server
  exit 0
fi
[[ $cmd == start ]] || die "comando desconhecido: $cmd"
[[ -x /usr/sbin/fbguard && -x /usr/sbin/firebird ]] || die "firebird3.0-server não está instalado (scripts/install-deps.sh)"
command -v isql-fb >/dev/null || die "isql-fb não encontrado (firebird3.0-utils)"

schemas=("$@")
((${#schemas[@]})) || schemas=("$root_dir/tests/sql/firebird/durev_test.sql")

started=0
if ! guard_pid >/dev/null || ! [[ -s $dir/port ]] || ! port_answers "$(cat "$dir/port")"; then
  stop_server
  # Databases of an earlier start are kept (made again only when their
  # script changed); the rest is made anew, with a port free now.
  keep=0
  if [[ -s $dir/password && -f $dir/data/security3.fdb ]]; then keep=1; fi
  rm -rf "$dir/root" "$dir/lock" "$dir/run" "$dir/port"
  if ((!keep)); then rm -rf "$dir/data" "$dir/password"; fi
  mkdir -p "$dir/root/intl" "$dir/data" "$dir/lock" "$dir/run"
  for f in firebird.msg plugins UDF lib; do
    if [[ -e $fb_lib/$f ]]; then ln -s "$fb_lib/$f" "$dir/root/$f"; fi
  done
  # The character sets module is checked by its real path under the root:
  # a link to it is not taken, a copy is.
  cp "$fb_lib/intl/libfbintl.so" "$fb_lib/intl/fbintl.conf" "$dir/root/intl/"
  cp "$fb_lib/plugins.conf" "$dir/root/plugins.conf" 2>/dev/null || : >"$dir/root/plugins.conf"
  if ((keep)); then
    password=$(cat "$dir/password")
  else
    password=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    password=${password:0:20}
    (umask 077 && echo "$password" >"$dir/password")
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "$port" >"$dir/port"
  cat >"$dir/root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/data/security3.fdb
DatabaseAccess = Restrict $dir/data
UdfAccess = None
ServerMode = Super
WireCrypt = Required
AuthServer = Srp256, Srp
UserManager = Srp
EOF
  cat >"$dir/root/databases.conf" <<EOF
security.db = $dir/data/security3.fdb
{
	RemoteAccess = false
}
EOF
  # The security database, made locally (no server yet) with our SYSDBA.
  export FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock
  if ((!keep)); then
    echo "create database '$dir/data/security3.fdb';" | isql-fb -q >/dev/null
    isql-fb -q -user SYSDBA -i /usr/share/firebird/3.0/security.sql "$dir/data/security3.fdb" >/dev/null
    echo "create or alter user SYSDBA password '$password' using plugin Srp;" |
      isql-fb -q -user SYSDBA "$dir/data/security3.fdb" >/dev/null
  fi
  if [[ $(id -u) -eq 0 ]]; then
    chown -R firebird:firebird "$dir/root" "$dir/data" "$dir/lock" "$dir/run"
    chmod 0755 "$dir"
  fi
  rm -rf "$dir/lock"/* 2>/dev/null || true
  as_server env FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" \
    /usr/sbin/fbguard -daemon -forever -pidfile "$pid_file"
  unset FIREBIRD FIREBIRD_LOCK
  for _ in $(seq 1 150); do
    port_answers "$port" && break
    sleep 0.1
  done
  port_answers "$port" || die "o servidor não atendeu em 127.0.0.1:$port"
  touch "$dir/started"
  started=1
fi
port=$(cat "$dir/port")
password=$(cat "$dir/password")

# Each schema's database, made again when its script changed.
first_db=""
for schema in "${schemas[@]}"; do
  [[ -f $schema ]] || die "esquema não encontrado: $schema"
  name=$(basename "$schema" .sql)
  db=$dir/data/$name.fdb
  [[ -n $first_db ]] || first_db=$db
  sum=$(sha256sum "$schema" | cut -d' ' -f1)
  if [[ -f $db && -f $dir/data/$name.sum && $(cat "$dir/data/$name.sum") == "$sum" ]]; then
    continue
  fi
  log "criando $db"
  script=$(mktemp)
  chmod 600 "$script"
  {
    echo "SET SQL DIALECT 3;"
    [[ -f $db ]] && echo "CONNECT 'inet://127.0.0.1:$port/$db' USER 'SYSDBA' PASSWORD '$password'; DROP DATABASE;"
    echo "CREATE DATABASE 'inet://127.0.0.1:$port/$db' USER 'SYSDBA' PASSWORD '$password' DEFAULT CHARACTER SET UTF8;"
    cat "$schema"
    echo "COMMIT;"
  } >"$script"
  if ! out=$(isql-fb -q -b -ch UTF8 -i "$script" 2>&1); then
    rm -f "$script"
    die "falhou ao criar $db: $out"
  fi
  rm -f "$script"
  echo "$sum" >"$dir/data/$name.sum"
done

q() { printf '%q' "$1"; }
{
  echo "FB_HOST=127.0.0.1"
  echo "FB_PORT=$port"
  echo "FB_DATABASE=$(q "$first_db")"
  echo "FB_DATA_DIR=$(q "$dir/data")"
  echo "FB_USER=SYSDBA"
  echo "FB_PASSWORD=$(q "$password")"
} >"$env_file.tmp"
chmod 600 "$env_file.tmp"
mv "$env_file.tmp" "$env_file"
cat "$env_file"
if ((started)); then
  echo "FB_STOP=$(q "bash $(q "$here/firebird-test-server.sh") stop $(q "$dir")")"
fi
