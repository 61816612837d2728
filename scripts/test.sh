#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# With CI=true the build uses AddressSanitizer, UndefinedBehaviorSanitizer and -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

# The library layers and the source format are checked before anything is built.
python3 scripts/check_layers.py
python3 scripts/test_check_layers.py
bash scripts/check_format.sh

if [ "${CI:-}" = "true" ]; then
  build=${BUILD_DIR:-build-ci}
  # Optimised, so that the warnings and faults that only show with optimisation show here too.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRN_SANITIZE=ON -DQRN_WERROR=ON
else
  build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
