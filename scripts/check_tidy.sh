#!/usr/bin/env bash
# Runs clang-tidy (the checked-in .clang-tidy) over the project's sources in a build's compile_commands.json;
# fails on any finding. Usage: scripts/check_tidy.sh [build directory] [git revision]
# With a revision, only the sources changed since it (and those including a changed header) are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-ci}
since=${2:-}
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "$build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi

# A regular expression of the files to check: every project source, or those a change may affect.
files="^$root/(src|tests|bench|fuzz)/.*\.(cpp|c)$"
if [ -n "$since" ]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$since" -- '*.cpp' '*.c' '*.h')
  if [ ${#changed[@]} -eq 0 ]; then
    echo "no C++ file changed since $since"
    exit 0
  fi
  if printf '%s\n' "${changed[@]}" | grep -q '\.h$'; then
    echo "a header changed since $since: checking every source"
  else
    files="^$root/($(printf '%s\n' "${changed[@]}" | sed 's/[.]/[.]/g' | paste -sd '|'))$"
  fi
fi

# The compile commands are GCC's: -Wno-error keeps clang's own warnings on them from counting as findings.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$(nproc)" -quiet \
  -header-filter="^$root/(src|tests|bench|fuzz)/" -extra-arg=-Wno-error "$files" >"$log" 2>&1 || status=$?
grep -Ev "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^(clang-tidy(-[0-9]+)?|$tidy) " "$log" || true
exit "$status"
