#!/usr/bin/env bash
# The program as a Windows service under Wine, through its own commands:
#   service install -> the service exists and runs ("rodando"), started by the
#   service manager as `run`; its tunnel reaches the development gateway on
#   loopback; service stop -> "parado", the tunnel closed and exit code 0;
#   service start, service restart (connected again) / uninstall ->
#   "não instalado".
# Arguments: the program (a dev build), the Linux development gateway.
# Exit 77 (skipped) without a gateway. Uses the Wine prefix's default
# folders (ZirodAgent under ProgramData, C:\Program Files\Zirod Agent), removed
# at the end.
# Wine gives its services another ProgramData than its console programs
# (the Public folder, C:\users\Public), so the service's folders are found
# where its status file appears, and the console commands are pointed at
# them with ZIROD_AGENT_CONFIG and ZIROD_AGENT_DATA.
set -uo pipefail
exe=$1
gateway=${2:-}
if [[ -z $gateway || ! -x $gateway ]]; then
  echo "no Linux development gateway (DUREV_LINUX_DEVGATEWAY): skipped"
  exit 77
fi
gwpid=
source "$(dirname "$0")/../support/wine_service.sh" durev-svc-exe
# Every command bounded, so a hang shows as a failure of its step; the
# output through a file (see winevar).
agent() {
  local rc
  timeout 120 "$wine" "$exe" "$@" >"$work/agent.out" 2>&1
  rc=$?
  tr -d '\r' <"$work/agent.out"
  return $rc
}
cleanup() {
  "$wine" "$exe" service uninstall >/dev/null 2>&1
  if [[ -n $gwpid ]]; then kill "$gwpid" 2>/dev/null; wait "$gwpid" 2>/dev/null; fi
  if [[ -n $keeppid ]]; then exec 9>&-; kill "$keeppid" 2>/dev/null; wait "$keeppid" 2>/dev/null; fi
  rm -rf "$work" "$agentdir" "$publicdir" "$installdir"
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
[[ -n $agentdir && -n $publicdir && -n $installdir ]] || fail "Wine prefix folders unknown"
echo "console ProgramData: $programdata; Public: $public"

# A service left by an interrupted run.
"$wine" "$exe" service uninstall >/dev/null 2>&1
rm -rf "$agentdir" "$publicdir" "$installdir"


# A copy: another build may replace the file while the test runs.
cp "$gateway" "$work/devgateway" || fail "no copy of $gateway"
gateway=$work/devgateway
"$gateway" --state-dir "$work/gw" serve --plain --heartbeat 1 >"$work/gw.out" 2>&1 &
gwpid=$!
for ((i = 0; i < 100; i++)); do [[ -s $work/gw/control.json ]] && break; sleep 0.1; done
base=$(sed -n 's/.*"gateway":"\([^"]*\)".*/\1/p' "$work/gw/control.json")
[[ $base == http://127.0.0.1:* ]] || fail "gateway did not start: $(cat "$work/gw.out")"

echo "gateway at $base; installing"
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

find_service_folders
[[ $(agent status) == *"não pareado"* ]] || fail "the unpaired service's status: $(agent status)"

# Pairing from the console writes the credential into the service's data
# folder; the run reads it afresh before its next attempt.
code=$("$gateway" --state-dir "$work/gw" code)
out=$(ZIROD_AGENT_GATEWAY=$base agent pair "$code") || fail "pair: $out"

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
# Stopped cleanly: the gateway sees the tunnel go, and the service manager
# has the stop's exit code 0 (a failed run leaves 1066 with its own code 1).
for ((i = 0; i < 40; i++)); do
  [[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":false'* ]] && break
  sleep 0.5
done
[[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":false'* ]] || fail "still connected after the stop"
timeout 60 "$wine" sc query durev-iziru >"$work/sc.out" 2>&1
out=$(tr -d '\r' <"$work/sc.out")
[[ $out =~ WIN32_EXIT_CODE\ +:\ 0\  && $out =~ SERVICE_EXIT_CODE\ +:\ 0\  ]] || fail "exit code after the stop: $out"

out=$(agent service start) || fail "service start: $out"
state "rodando" || fail "not running again: $(agent status)"
connectedAgain() {
  local i
  for ((i = 0; i < 60; i++)); do
    [[ $("$gateway" --state-dir "$work/gw" agents) == *'"connected":true'* ]] && return 0
    sleep 0.5
  done
  return 1
}
connectedAgain || fail "not connected after the start: $("$gateway" --state-dir "$work/gw" agents)"
out=$(agent service restart) || fail "service restart: $out"
[[ $out == "Serviço reiniciado." ]] || fail "service restart said: $out"
state "rodando" || fail "not running after the restart: $(agent status)"
connectedAgain || fail "not connected after the restart: $("$gateway" --state-dir "$work/gw" agents)"
for ((i = 0; i < 60; i++)); do
  grep -q '"state": "connected"' "$agentdir/data/status.json" && break
  sleep 0.5
done
grep -q '"state": "connected"' "$agentdir/data/status.json" ||
  fail "status file after the restart: $(cat "$agentdir/data/status.json")"
out=$(agent service uninstall) || fail "service uninstall: $out"
state "não instalado" || fail "still installed: $(agent status)"
[[ -f $installdir/durev-iziru.exe ]] || fail "uninstall removed the installed program"
echo "ok"
