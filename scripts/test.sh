#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the fuzz targets' corpus replays among them).
# With CI=true the build uses AddressSanitizer, UndefinedBehaviorSanitizer and -Werror, clang-tidy checks the
# sources, and a ThreadSanitizer build (build-tsan) runs the tests of the threaded libraries; each stage's time
# is printed, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# ccache keys on paths relative to the checkout and not on the build's own folder, so another clone of the
# same sources hits the same cache (the debug information then names the folder of the first build).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

times=()
current=""
started=0
stage() {
  finish
  current=$1
  started=$SECONDS
  echo "=== $current"
}
finish() {
  [ -n "$current" ] || return 0
  times+=("$(printf '%-32s %5d s' "$current" $((SECONDS - started)))")
  echo "=== $current: $((SECONDS - started)) s"
  current=""
}
restore_rnd_bits=""
summary() {
  local status=$?
  [ -z "$restore_rnd_bits" ] || echo "$restore_rnd_bits" >/proc/sys/vm/mmap_rnd_bits
  [ -z "$current" ] || times+=("$(printf '%-32s %5d s (failed)' "$current" $((SECONDS - started)))")
  echo "=== stage times"
  printf '  %s\n' "${times[@]}"
  printf '  %-32s %5d s\n' total "$SECONDS"
  exit "$status"
}
trap summary EXIT

# Runs the test command with a temporary directory of its own, and fails when a test left anything in it:
# tests clean up their files (a process killed on a time-out is reported by ctest already).
run_tests() {
  local scratch status=0
  scratch=$(mktemp -d)
  TMPDIR=$scratch "$@" || status=$?
  if [ "$status" -eq 0 ] && [ -n "$(ls -A "$scratch")" ]; then
    echo "The tests left these in their temporary directory:" >&2
    ls -A "$scratch" | head -20 >&2
    status=1
  fi
  rm -rf "$scratch"
  return "$status"
}

stage bootstrap
bash scripts/bootstrap.sh

# The library layers and the source format are checked before anything is built.
stage "layers and format"
python3 scripts/check_layers.py
python3 scripts/test_check_layers.py
bash scripts/check_format.sh

if [ "${CI:-}" != "true" ]; then
  build=${BUILD_DIR:-build}
  stage build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --parallel "$jobs"
  python3 scripts/check_layers.py --objects "$build"
  stage tests
  run_tests ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600
  finish
  exit 0
fi

build=${BUILD_DIR:-build-ci}
stage "build (ASan, UBSan)"
# Optimised, so that the warnings and faults that only show with optimisation show here too.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRN_SANITIZE=ON -DQRN_WERROR=ON
cmake --build "$build" --parallel "$jobs"

# No library's code needs a symbol of a higher library: a call that no include shows.
stage "layers of the objects"
python3 scripts/check_layers.py --objects "$build"

stage clang-tidy
bash scripts/check_tidy.sh "$build" "${TIDY_SINCE:-}"

stage "tests (ASan, UBSan)"
run_tests ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

# ThreadSanitizer, over the tests of the libraries that run threads: platform (threads, locks, events), log,
# tasks, trust (signature checks on several threads over shared anchors and the revocation store, and the
# process-wide encryptor every thread that reads a stored secret shares), httpserver (the server loop and
# the plug-in threads), registration and notify (the lists and queues the plug-in threads share), reports
# (the report stores and counters the request threads share, the forwarder threads), relay (the
# parent requests and the persistent connection), gather (the gather state and settings that the endpoint,
# notification and gather threads share), relayserver (the relay's server) and startup (start-up and
# shut-down, and the built program under the process tests).
tsan_build=${TSAN_BUILD_DIR:-build-tsan}
tsan_labels=(platform log tasks trust httpserver registration notify reports relay gather relayserver startup)
stage "build (TSan)"
# GCC's ThreadSanitizer maps its shadow memory at fixed addresses; with more address randomisation than it
# expects (vm.mmap_rnd_bits above 28 on newer kernels) every program it built dies at start. Then run without
# randomisation (setarch -R, inherited by every child), or lower the randomisation for the run.
tsan_run=()
probe_dir=$(mktemp -d)
printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$probe_dir/probe.cpp"
g++ -fsanitize=thread -o "$probe_dir/probe" "$probe_dir/probe.cpp"
if ! "$probe_dir/probe" >/dev/null 2>&1; then
  if setarch "$(uname -m)" -R "$probe_dir/probe" >/dev/null 2>&1; then
    tsan_run=(setarch "$(uname -m)" -R)
  elif [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/mmap_rnd_bits ]; then
    restore_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits)
    echo "ThreadSanitizer: vm.mmap_rnd_bits lowered from $restore_rnd_bits to 28 for the run"
    echo 28 >/proc/sys/vm/mmap_rnd_bits
  else
    echo "ThreadSanitizer programs cannot start here (vm.mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits))" >&2
    exit 1
  fi
fi
rm -rf "$probe_dir"
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRN_TSAN=ON -DQRN_WERROR=ON \
  -DQRN_BUILD_BENCH=OFF
tsan_targets=()
for label in "${tsan_labels[@]}"; do
  for source in tests/"$label"/*Test.cpp; do
    tsan_targets+=("${label}_$(basename "$source" .cpp)")
  done
done
# The test lists are read by running each test program, so the build too runs under the set-up above.
"${tsan_run[@]}" cmake --build "$tsan_build" --parallel "$jobs" --target "${tsan_targets[@]}"

stage "tests (TSan)"
# A report fails its test (ThreadSanitizer's exit code); known reports of libraries not ours are suppressed.
export TSAN_OPTIONS="suppressions=$root/.ci/tsan-suppressions.txt second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
label_regex="^($(
  IFS='|'
  echo "${tsan_labels[*]}"
))\$"
# Three hostile-client tests measure the program's resident memory and the request heads it kept against a
# budget set for builds without ThreadSanitizer, whose shadow memory and slower program change both: they
# run in the other stages only.
tsan_excluded='^HostileClientsProcessTest[.]((RequestHeadsOfOneHost|HeadsOfAnyShape)StayWithinTheBudget|RelayStatusPostsCannotGrowTheMapWithoutEnd)$'
run_tests "${tsan_run[@]}" ctest --test-dir "$tsan_build" --output-on-failure --parallel "$jobs" --timeout 600 -L "$label_regex" \
  -E "$tsan_excluded"
finish
