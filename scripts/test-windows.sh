#!/usr/bin/env bash
# The Windows build, tested on Linux: prepares the cross toolchain and the
# Windows libraries (scripts/windows-deps.sh), cross-builds with mingw-w64 in
# build-windows (or $1) and runs the test suites under Wine through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
jobs=${DUREV_WINDOWS_JOBS:-2}

bash scripts/windows-deps.sh

export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-durev-iziru}
export WINEDEBUG=${WINEDEBUG:--all}
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  # The first start of a Wine prefix takes a while: do it once, up front.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# Keeps one Wine server and its system programs (services, explorer, ...)
# up: otherwise they stop after each test program and the next one waits
# seconds for them to start again (about 5 s instead of 0.5 s per test). Both
# get /dev/null, so no pipe of ctest's stays open behind them; the server
# leaves a minute after the last program.
warm_wine() {
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  WINEDLLOVERRIDES="mscoree,mshtml=" "$(command -v wine64 || command -v wine)" cmd /c exit \
    </dev/null >/dev/null 2>&1 || true
}

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# The service test under Wine talks to the Linux build's development gateway
# (DUREV_LINUX_BUILD, by default the README's build folder); without it that
# test is skipped.
gateway=()
devgw=$(realpath -m "${DUREV_LINUX_BUILD:-build}/src/cli/durev-iziru-devgateway")
if [[ -x $devgw ]]; then gateway=(-DDUREV_LINUX_DEVGATEWAY="$devgw"); fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake "${launcher[@]}" "${gateway[@]}"
warm_wine  # the build lists each test program's tests under Wine
nice -n 10 cmake --build "$build" -j"$jobs"
warm_wine
# Wine now and then fails to start a program, or runs one far slower than
# Windows would: a test that fails is run once more, and the failed attempt
# stays in the log with its output.
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2
