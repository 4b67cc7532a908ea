# Sourced by the tests that run the program as a Windows service under Wine:
# the Wine settings, a work folder ($work, named after $1), a console program
# that keeps the services alive, and the prefix's folders. Sets wine, work,
# keeppid, programdata, programfiles, public, agentdir, publicdir and
# installdir; defines winevar and find_service_folders.
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-durev-iziru}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || command -v wine)
# A Wine of this prefix still ending (a previous test's) first; bounded,
# since other tests or a kept-up server (scripts/test-windows.sh) may share
# the prefix.
timeout 10 wineserver -w </dev/null >/dev/null 2>&1

work=$(mktemp -d "/tmp/$1-XXXXXX")
# Wine ends its services once no other Wine program runs: a console program
# waiting on its input keeps the service alive between the commands. Started
# first, so the system programs Wine starts with it (services.exe and the
# service) hold none of the outputs read below.
mkfifo "$work/keep" || exit 1
"$wine" cmd <"$work/keep" >/dev/null 2>&1 &
keeppid=$!
exec 9>"$work/keep"
# A variable of the console's environment. Its output goes through a file:
# a program Wine starts on the way may keep a pipe open long after the
# command ended.
winevar() {
  timeout 60 "$wine" cmd /c "echo %$1%" >"$work/var.out" 2>/dev/null
  tr -d '\r' <"$work/var.out"
}
programdata=$(winevar ProgramData)
programfiles=$(winevar ProgramFiles)
public=$(winevar PUBLIC)
agentdir=$(winepath -u "$programdata\\ZirodAgent" 2>/dev/null)
publicdir=$(winepath -u "$public\\ZirodAgent" 2>/dev/null)
installdir=$(winepath -u "$programfiles\\Zirod Agent" 2>/dev/null)

# The service's folders: where its run writes its status (Wine's services
# see another ProgramData than its consoles). Sets svcbase, moves agentdir
# there, and points the console commands at them; calls the script's fail.
find_service_folders() {
  local i
  svcbase=
  for ((i = 0; i < 60; i++)); do
    if [[ -f $agentdir/data/status.json ]]; then svcbase=$programdata; break; fi
    if [[ -f $publicdir/data/status.json ]]; then svcbase=$public; agentdir=$publicdir; break; fi
    sleep 0.5
  done
  [[ -n $svcbase ]] || fail "the service's run wrote no status file under $programdata or $public"
  echo "the service's folders: $svcbase\\ZirodAgent"
  export ZIROD_AGENT_CONFIG="$svcbase\\ZirodAgent\\config.yaml" ZIROD_AGENT_DATA="$svcbase\\ZirodAgent\\data"
}
