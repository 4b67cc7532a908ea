#!/usr/bin/env bash
# The house rules, checked: clang-format over every C++ file of the tree and
# clang-tidy (.clang-tidy) over the sources compiled in a build directory.
#
#   scripts/lint.sh [BUILD_DIR] [--changed[=REV]] [--tests] [--fix] [-jN]
#
# BUILD_DIR (default: build) must have been configured (it holds
# compile_commands.json). --changed lints only files that differ from REV
# (default HEAD, the working tree's own changes); --tests also runs
# clang-tidy over tests/; --fix rewrites the files clang-format would change.
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
mode=all
rev=HEAD
fix=0
tests=0
jobs=$(nproc 2>/dev/null || echo 2)
for a in "$@"; do
  case "$a" in
    --changed) mode=changed ;;
    --changed=*) mode=changed; rev="${a#--changed=}" ;;
    --tests) tests=1 ;;
    --fix) fix=1 ;;
    -j*) jobs="${a#-j}" ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) build="$a" ;;
  esac
done

for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "lint: $tool not found (apt-get install clang-format clang-tidy)" >&2; exit 2; }
done
[ -f "$build/compile_commands.json" ] || { echo "lint: $build/compile_commands.json missing: configure first" >&2; exit 2; }

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # A tree without git (an unpacked archive): every C++ file there is.
  [ "$mode" = changed ] && { echo "lint: --changed needs a git checkout" >&2; exit 2; }
  mapfile -t files < <(find src tests bench fuzz tools -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
elif [ "$mode" = changed ]; then
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$rev" -- src tests bench fuzz tools;
                         git ls-files --others --exclude-standard -- src tests bench fuzz tools; } |
                       grep -E '\.(h|cpp)$' | sort -u)
else
  mapfile -t files < <(git ls-files -- src tests bench fuzz tools | grep -E '\.(h|cpp)$')
fi
if [ "${#files[@]}" -eq 0 ]; then
  [ "$mode" = changed ] && { echo "lint: nothing to check"; exit 0; }
  echo "lint: no C++ files found" >&2
  exit 2
fi

status=0
echo "lint: clang-format over ${#files[@]} files"
if [ "$fix" = 1 ]; then
  clang-format -i "${files[@]}"
elif ! clang-format --dry-run -Werror "${files[@]}"; then
  status=1
fi

# clang-tidy runs on translation units: the .cpp files of the list that the
# build compiles (the Windows-only ones are not in a Linux build).
scope='^(src|tools)/'
[ "$tests" = 1 ] && scope='^(src|tools|tests)/'
compiled=$(python3 - "$build/compile_commands.json" <<'PY'
import json, os, sys
root = os.getcwd()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e.get("directory", ""), e["file"]))
    if f.startswith(root + "/"):
        print(os.path.relpath(f, root))
PY
)
units=()
for f in "${files[@]}"; do
  [[ "$f" == *.cpp && "$f" =~ $scope ]] || continue
  grep -qxF "$f" <<<"$compiled" && units+=("$f")
done
if [ "${#units[@]}" -gt 0 ]; then
  echo "lint: clang-tidy over ${#units[@]} translation units, $jobs at a time"
  if ! printf '%s\n' "${units[@]}" |
      xargs -P "$jobs" -I{} sh -c 'out=$(clang-tidy -p "$0" --quiet "$1" 2>/dev/null) || { printf "%s\n" "$out"; exit 1; }' "$build" {}; then
    status=1
  fi
fi
[ "$status" = 0 ] && echo "lint: clean"
exit "$status"
