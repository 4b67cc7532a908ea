#!/usr/bin/env bash
# Self-update of the program running as a Windows service, under Wine, the
# way the scheduled task runs it: the installed program's `update` reads the
# manifest over HTTPS from a release server on loopback, checks its
# signature against the build's key, downloads the release's program,
# checks its size and hash, swaps it in place of the file the service runs
# from (the old one kept as durev-iziru.exe.old) and restarts the service,
# which then runs the new version. A second release replaces that one, and
# the first ".old" with it.
# Arguments: durev-release-serve, the release key, then three builds as
# VERSION=PROGRAM: the one installed, the next release, the one after it.
# Uses the Wine prefix's default folders (ZirodAgent under ProgramData or
# Public, C:\Program Files\Zirod Agent), removed at the end.
set -uo pipefail
serve=$1
key=$2
IFS='=' read -r v1 exe1 <<<"$3"
IFS='=' read -r v2 exe2 <<<"$4"
IFS='=' read -r v3 exe3 <<<"$5"
relpid=
source "$(dirname "$0")/../support/wine_service.sh" durev-svc-update
# Windows form of a Unix path; winepath is a Wine program, which under load
# now and then fails to start and prints nothing, so it is asked again.
winpath() {
  local p= i
  for ((i = 0; i < 5; i++)); do
    p=$(winepath -w "$1" 2>/dev/null) && [[ -n $p ]] && break
    sleep 0.2
  done
  printf '%s\n' "$p"
}
installed="$programfiles\\Zirod Agent\\durev-iziru.exe"
# prog PROGRAM ARGS...: one bounded run; standard output in $work/out,
# standard error in $work/err (line ends made Unix's), the exit code
# returned.
prog() {
  local rc p=$1
  shift
  timeout 120 "$wine" "$p" "$@" >"$work/out.raw" 2>"$work/err.raw"
  rc=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
  return $rc
}
# The installed program, as an administrator's console or the scheduled
# task runs it.
agent() { prog "$installed" "$@"; }
stop_release() {
  [[ -n $relpid ]] || return 0
  exec 8>&-
  local i
  for ((i = 0; i < 100; i++)); do kill -0 "$relpid" 2>/dev/null || break; sleep 0.1; done
  kill "$relpid" 2>/dev/null
  wait "$relpid" 2>/dev/null
  relpid=
}
cleanup() {
  "$wine" "$exe1" service uninstall >/dev/null 2>&1
  stop_release
  if [[ -n $keeppid ]]; then exec 9>&-; kill "$keeppid" 2>/dev/null; wait "$keeppid" 2>/dev/null; fi
  rm -rf "$work" "$agentdir" "$publicdir" "$installdir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [[ -f $agentdir/data/logs/agent.log ]] && { echo "--- service log ---"; tail -n 40 "$agentdir/data/logs/agent.log"; }
  exit 1
}
# state LABEL: waits up to 30 s for the service state the status command shows.
state() {
  local i
  for ((i = 0; i < 60; i++)); do
    agent status
    grep -q "$1" "$work/out" && return 0
    sleep 0.5
  done
  return 1
}
# A field of the service's status file.
status_field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",]*\)\"\{0,1\}.*/\1/p" "$agentdir/data/status.json" 2>/dev/null; }
# running_version VERSION OLDPID: waits up to 30 s for the service's status
# file to come from a new process of that version.
running_version() {
  local i
  for ((i = 0; i < 60; i++)); do
    [[ $(status_field version) == "$1" && $(status_field pid) != "$2" ]] && return 0
    sleep 0.5
  done
  return 1
}
# start_release VERSION PROGRAM [--corrupt]: a release server publishing
# PROGRAM as VERSION for windows/amd64 (--corrupt: a byte of the served
# program differs from the signed one); serves until stop_release.
start_release() {
  local dir=$work/release-$1${3:-} i
  mkdir -p "$dir" && mkfifo "$dir/in" || fail "no release folder"
  "$wine" "$serve" serve --private-key "$(winpath "$key")" --dir "$(winpath "$dir")" --version "$1" \
    --artifact "$(winpath "$2")" ${3:+"$3"} <"$dir/in" >"$dir/out" 2>&1 &
  relpid=$!
  exec 8>"$dir/in"
  for ((i = 0; i < 100; i++)); do [[ -s $dir/manifest-url ]] && break; sleep 0.2; done
  [[ -s $dir/manifest-url ]] || fail "the release server did not start: $(cat "$dir/out")"
  reldir=$dir
  relurl=$(tr -d '\r\n' <"$dir/manifest-url")
  # The address is the configuration's; the server's CA is trusted the way
  # the agent's outbound client allows, through SSL_CERT_FILE.
  printf 'updates:\n  manifest_url: %s\n' "$relurl" >"$agentdir/config.yaml"
  export SSL_CERT_FILE
  SSL_CERT_FILE=$(winpath "$dir/ca.pem")
}
# update_to VERSION PROGRAM OLDVERSION OLDPROGRAM [FLAG]: the installed
# program (OLDVERSION, running as the service) updates itself to VERSION
# (FLAG: --from-timer, as the scheduled task runs it).
update_to() {
  local v=$1 p=$2 oldv=$3 oldp=$4 flag=${5:-} pid
  pid=$(status_field pid)
  start_release "$v" "$p"
  agent update --check || fail "update --check (exit $?): $(cat "$work/out" "$work/err")"
  [[ $(cat "$work/out") == "versão nova disponível: $v (atual $oldv)" ]] || fail "update --check said: $(cat "$work/out")"
  agent update $flag
  local rc=$?
  echo "update${flag:+ $flag} $oldv -> $v (exit $rc): $(cat "$work/out") $(cat "$work/err")"
  [[ $rc -eq 0 ]] || fail "update"
  [[ $(cat "$work/out") == "atualizado de $oldv para $v" ]] || fail "update said: $(cat "$work/out")"
  # The restart went through: nothing on standard error.
  [[ ! -s $work/err ]] || fail "update's restart: $(cat "$work/err")"
  cmp -s "$installdir/durev-iziru.exe" "$p" || fail "the installed program is not the release's"
  cmp -s "$installdir/durev-iziru.exe.old" "$oldp" || fail "durev-iziru.exe.old is not the program it replaced"
  [[ ! -e $installdir/.durev-iziru.exe.new ]] || fail "the staging file was left behind"
  [[ -z $(ls -A "$agentdir/data-update") ]] || fail "the download was left behind: $(ls -A "$agentdir/data-update")"
  state "rodando" || fail "not running after the update: $(cat "$work/out")"
  running_version "$v" "$pid" ||
    fail "the service does not run $v from a new process: $(cat "$agentdir/data/status.json")"
  echo "the service runs $v (pid $(status_field pid), was $pid)"
  agent version
  [[ $(cat "$work/out") == "durev-iziru $v ("* ]] || fail "the installed program says: $(cat "$work/out")"
  stop_release
  # The manifest, its signature and the program, each once (the --check
  # read the first two before).
  local asked
  asked=$(tr -d '\r' <"$reldir/requests")
  [[ $asked == "GET /agent/stable/manifest.json
GET /agent/stable/manifest.json.sig
GET /agent/stable/manifest.json
GET /agent/stable/manifest.json.sig
GET /agent/$v/windows-amd64/durev-iziru" ]] || fail "the release server was asked: $asked"
}
[[ -n $agentdir && -n $publicdir && -n $installdir ]] || fail "Wine prefix folders unknown"
for f in "$serve" "$key" "$exe1" "$exe2" "$exe3"; do [[ -f $f ]] || fail "missing $f"; done

# A service left by an interrupted run.
"$wine" "$exe1" service uninstall >/dev/null 2>&1
rm -rf "$agentdir" "$publicdir" "$installdir"

prog "$exe1" service install
rc=$?
echo "service install (exit $rc): $(cat "$work/out" "$work/err")"
if [[ $rc -ne 0 ]]; then
  # Wine refuses the delayed automatic start (ChangeServiceConfig2's
  # "Invalid level"); the service is registered before that step and started
  # after it, so start it here.
  grep -q -e "ChangeServiceConfig2: Invalid level" -e "schtasks /Create" "$work/err" ||
    fail "service install: $(cat "$work/err")"
  agent service start || fail "service start: $(cat "$work/err")"
fi
cmp -s "$installdir/durev-iziru.exe" "$exe1" || fail "no installed program in $installdir"
state "rodando" || fail "not running: $(cat "$work/out")"

find_service_folders
running_version "$v1" "" || fail "the service does not run $v1: $(cat "$agentdir/data/status.json")"

# A program that is not the signed one is refused after its download; the
# installed file and the running service are left alone.
pid=$(status_field pid)
start_release "$v2" "$exe2" --corrupt
agent update
rc=$?
echo "update from a corrupted release (exit $rc): $(cat "$work/out" "$work/err")"
[[ $rc -eq 1 && ! -s $work/out ]] || fail "update of a corrupted release: exit $rc, $(cat "$work/out")"
grep -q "hash do binário baixado não confere com o manifesto assinado: atualização recusada" "$work/err" ||
  fail "update of a corrupted release said: $(cat "$work/err")"
cmp -s "$installdir/durev-iziru.exe" "$exe1" || fail "the corrupted release changed the installed program"
[[ ! -e $installdir/durev-iziru.exe.old && ! -e $installdir/.durev-iziru.exe.new ]] ||
  fail "the corrupted release left files beside the program: $(ls -A "$installdir")"
[[ -z $(ls -A "$agentdir/data-update") ]] || fail "the download was left behind: $(ls -A "$agentdir/data-update")"
state "rodando" || fail "not running after the refused update: $(cat "$work/out")"
[[ $(status_field pid) == "$pid" && $(status_field version) == "$v1" ]] ||
  fail "the refused update touched the service: $(cat "$agentdir/data/status.json")"
stop_release

update_to "$v2" "$exe2" "$v1" "$exe1"
# The scheduled task's run; it finds the first update's ".old" unused and
# replaces it.
update_to "$v3" "$exe3" "$v2" "$exe2" --from-timer

agent service uninstall || fail "service uninstall: $(cat "$work/err")"
state "não instalado" || fail "still installed: $(cat "$work/out")"
echo "ok"
