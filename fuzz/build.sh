#!/bin/sh
# Builds the fuzzers with clang's libFuzzer (not part of CI).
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
# The IP address, MAC address and command-name parsers (peer text).
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$root/fuzz/AddressTextFuzzer.cpp" "$root/src/net/IPAddress.cpp" "$root/src/net/SocketAddress.cpp" \
  "$root/src/net/MACAddress.cpp" "$root/src/net/ClientCommandID.cpp" "$root/src/core/Numerals.cpp" \
  "$root/src/core/UString.cpp" "$root/src/core/Bytes.cpp" "$root/src/core/DebuggableException.cpp" \
  "$root/src/core/Text.cpp" "$root/src/core/Streams.cpp" "$root/src/core/Ascii.cpp" \
  "$root/src/core/Containers.cpp" \
  -o "$out/AddressTextFuzzer"
