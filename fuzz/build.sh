#!/bin/sh
# Builds the fuzzers with clang's libFuzzer (not part of CI), one binary per target.
# Usage: fuzz/build.sh [output directory]; then run, for example:
#   build-fuzz/Utf8DecoderFuzzer -max_total_time=300 build-fuzz/corpus
#   build-fuzz/CodecFuzzer -max_total_time=600 build-fuzz/codec-corpus
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/corpus" "$out/codec-corpus" "$out/obj"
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
# The zlib/gzip decompressors, hex and Base64 decoders and the compressed-file reader (peer and file
# bytes). The reader sits on the whole base library: that is compiled once, four files at a time.
flags="-std=c++20 -g -O1 -fsanitize=address,undefined -I$root/src"
ls "$root"/src/core/*.cpp "$root"/src/text/*.cpp "$root"/src/platform/*.cpp \
  "$root"/src/formats/MessageMaker.cpp "$root"/src/sitefiles/*.cpp |
  xargs -P 4 -I{} sh -c \
    'o="$1/obj/$(echo "$2" | sed "s|^$3/src/||; s|/|_|g").o"; clang++ $4 -fsanitize=fuzzer-no-link -c "$2" -o "$o"' \
    _ "$out" {} "$root" "$flags"
clang++ $flags -fsanitize=fuzzer "$root/fuzz/CodecFuzzer.cpp" "$out"/obj/*.o \
  -lz -licuuc -licui18n -licudata -lboost_regex -lpthread -o "$out/CodecFuzzer"
