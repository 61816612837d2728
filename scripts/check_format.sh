#!/usr/bin/env bash
# Fails on any C++ file of the project that clang-format (with the checked-in .clang-format) would change.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi
bad=0
while IFS= read -r -d '' file; do
  if ! "$format" --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (run: $format -i $file)"
    bad=$((bad + 1))
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
if [ "$bad" -ne 0 ]; then
  echo "$bad file(s) differ from .clang-format"
  exit 1
fi
