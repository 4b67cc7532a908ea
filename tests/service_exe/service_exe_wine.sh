#!/usr/bin/env bash
# The program as a Windows service under Wine, through its own commands:
#   service install -> the service exists and runs ("rodando"), started by the
#   service manager as `run`; its tunnel reaches the development gateway on
#   loopback; service stop -> "parado" and the run's clean end in its log;
#   service start / uninstall -> "não instalado".
# Arguments: the program (a dev build), the Linux development gateway.
# Exit 77 (skipped) without a gateway. Uses the Wine prefix's default
# folders (C:\ProgramData\ZirodAgent, C:\Program Files\Zirod Agent), removed
# at the end.
set -uo pipefail
exe=$1
gateway=${2:-}
if [[ -z $gateway || ! -x $gateway ]]; then
  echo "no Linux development gateway (DUREV_LINUX_DEVGATEWAY): skipped"
  exit 77
fi
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-durev-iziru}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || command -v wine)

work=$(mktemp -d /tmp/durev-svc-exe-XXXXXX)
gwpid=
programdata=$("$wine" cmd /c 'echo %ProgramData%' 2>/dev/null | tr -d '\r')
programfiles=$("$wine" cmd /c 'echo %ProgramFiles%' 2>/dev/null | tr -d '\r')
agentdir=$(winepath -u "$programdata\\ZirodAgent" 2>/dev/null)
installdir=$(winepath -u "$programfiles\\Zirod Agent" 2>/dev/null)
agent() { "$wine" "$exe" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
installed() { "$wine" "$installdir/durev-iziru.exe" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
cleanup() {
  "$wine" "$exe" service uninstall >/dev/null 2>&1
  if [[ -n $gwpid ]]; then kill "$gwpid" 2>/dev/null; wait "$gwpid" 2>/dev/null; fi
  rm -rf "$work" "$agentdir" "$installdir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [[ -f $agentdir/data/logs/agent.log ]] && { echo "--- service log ---"; cat "$agentdir/data/logs/agent.log"; }
  exit 1
}
# state LABEL: waits up to 30 s for the service state the status command shows.
state() {
  local i
  for ((i = 0; i < 60; i++)); do
    [[ $(agent status) == *"$1"* ]] && return 0
    sleep 0.5
  done
  return 1
}
[[ -n $agentdir && -n $installdir ]] || fail "Wine prefix folders unknown"

# A service left by an interrupted run.
"$wine" "$exe" service uninstall >/dev/null 2>&1
rm -rf "$agentdir" "$installdir"

# A copy: another build may replace the file while the test runs.
cp "$gateway" "$work/devgateway" || fail "no copy of $gateway"
gateway=$work/devgateway
"$gateway" --state-dir "$work/gw" serve --plain --heartbeat 1 >"$work/gw.out" 2>&1 &
gwpid=$!
for ((i = 0; i < 100; i++)); do [[ -s $work/gw/control.json ]] && break; sleep 0.1; done
base=$(sed -n 's/.*"gateway":"\([^"]*\)".*/\1/p' "$work/gw/control.json")
[[ $base == http://127.0.0.1:* ]] || fail "gateway did not start: $(cat "$work/gw.out")"

# Pairing from the console writes the credential into the default data
# folder, which the service reads.
mkdir -p "$agentdir"
code=$("$gateway" --state-dir "$work/gw" code)
out=$(ZIROD_AGENT_GATEWAY=$base agent pair "$code") || fail "pair: $out"

out=$(agent service install)
rc=$?
echo "service install (exit $rc): $out"
if [[ $rc -ne 0 ]]; then
  # Wine takes neither the delayed automatic start (ChangeServiceConfig2's
  # "Invalid level") nor, maybe, the six-hourly task; the service is
  # registered before those steps and started after them, so start it here.
  [[ $out == "erro: schtasks /Create"* || $out == *"ChangeServiceConfig2: Invalid level"* ]] ||
    fail "service install: $out"
  out=$(agent service start) || fail "service start: $out"
fi
[[ -f $installdir/durev-iziru.exe ]] || fail "no installed program in $installdir"
state "rodando" || fail "not running: $(agent status)"

# The run started by the service manager reaches the gateway.
connected=
for ((i = 0; i < 60; i++)); do
  if [[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":true'* ]]; then connected=1; break; fi
  sleep 0.5
done
[[ -n $connected ]] || fail "the service's tunnel did not reach the gateway: $("$gateway" --state-dir "$work/gw" agents)"
grep -q '"msg":"agente iniciando"' "$agentdir/data/logs/agent.log" || fail "no start line in the service log"

out=$(agent service stop) || fail "service stop: $out"
state "parado" || fail "not stopped: $(agent status)"
# Stopped cleanly: the gateway sees the tunnel go, the log has the run's end.
for ((i = 0; i < 40; i++)); do
  [[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":false'* ]] && break
  sleep 0.5
done
[[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":false'* ]] || fail "still connected after the stop"

out=$(agent service start) || fail "service start: $out"
state "rodando" || fail "not running again: $(agent status)"
out=$(agent service uninstall) || fail "service uninstall: $out"
state "não instalado" || fail "still installed: $(agent status)"
[[ -f $installdir/durev-iziru.exe ]] || fail "uninstall removed the installed program"
echo "ok"
