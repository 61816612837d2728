#!/bin/sh
# Builds every fuzz/*Fuzzer.cpp as a libFuzzer binary with clang (not part of CI). Every source of src/ is
# compiled once into one archive (an object is rebuilt only when its source or a header is newer), and each
# fuzzer links against it, so that a target takes only the objects it reaches and needs no list of its own.
# A program's main.cpp stays out of the archive (libFuzzer brings its own main).
# Usage: fuzz/build.sh [output directory] [target names...]; then run, for example:
#   build-fuzz/URLFuzzer -max_total_time=600 build-fuzz/URLFuzzer-corpus
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
[ $# -gt 0 ] && shift
mkdir -p "$out/obj"
# The banner names the build's platform, as CMake passes it.
built_for="$(uname -s) $(uname -m)"
flags="-std=c++20 -g -O1 -fsanitize=address,undefined -I$root/src"
newest_header=$(find "$root/src" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1
find "$root/src" -name '*.cpp' ! -name main.cpp | sort | xargs -P "$jobs" -I{} sh -c '
  src="$1"; obj="$2/obj/$(echo "${src#$3/src/}" | sed "s|/|_|g").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$(stat -c %Y "$obj")" -lt "${4%.*}" ]; then
    clang++ $5 -DQRN_BUILT_FOR="\"$6\"" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi' _ {} "$out" "$root" "$newest_header" "$flags" "$built_for"
rm -f "$out/libqrn.a"
ar rcs "$out/libqrn.a" "$out"/obj/*.o
libs="-lxerces-c -lcurl -lssl -lcrypto -lsqlite3 -lz -licui18n -licuuc -licudata -lboost_regex -lpthread"
targets="$*"
[ -n "$targets" ] || targets=$(cd "$root/fuzz" && ls *Fuzzer.cpp | sed 's/\.cpp$//')
for target in $targets; do
  mkdir -p "$out/$target-corpus"
  # tests/ for the event loggers that a target shares with the unit tests.
  clang++ $flags -I"$root/tests" -fsanitize=fuzzer "$root/fuzz/$target.cpp" "$out/libqrn.a" $libs -o "$out/$target"
done
