#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the Wine prefix of the
# Windows build ($WINEPREFIX, by default ~/.wine-durev-iziru; the first run
# creates it). ctest uses it as the cross-compiling emulator.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-durev-iziru}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || command -v wine)
for a in "$@"; do
  if [[ $a == --gtest_list_tests ]]; then
    # CMake reads the test list line by line and expects Unix line ends,
    # where the Windows C runtime writes CR LF.
    "$wine" "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
exec "$wine" "$@"
