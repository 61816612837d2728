#!/bin/sh
# Builds the UTF-8 decoder fuzzer with clang's libFuzzer (not part of CI).
# Usage: fuzz/build.sh [output directory]; then run, for example:
#   build-fuzz/Utf8DecoderFuzzer -max_total_time=300 build-fuzz/corpus
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$root/fuzz/Utf8DecoderFuzzer.cpp" "$root/src/text/Transcode.cpp" "$root/src/text/NamedEncoding.cpp" \
  "$root/src/text/TextReceiver.cpp" "$root/src/core/UString.cpp" "$root/src/core/Bytes.cpp" \
  "$root/src/core/DebuggableException.cpp" "$root/src/core/Text.cpp" "$root/src/core/Streams.cpp" \
  "$root/src/core/Ascii.cpp" \
  -o "$out/Utf8DecoderFuzzer"
