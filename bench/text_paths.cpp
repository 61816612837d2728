#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/UString.h"
#include "text/CharacterSet.h"
#include "text/EncodingValidation.h"
#include "text/Format.h"
#include "text/StringUtilities.h"
#include "text/TextReceiver.h"
#include "text/Transcode.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;

// About 1 MiB of text: all ASCII (range 0) or mixed (range 1: Latin, CJK and an emoji per line).
std::string MakeUTF8Text(bool mixed) {
  const std::string asciiLine = "The quick brown fox jumps over the lazy dog 0123456789.\n";
  const std::string mixedLine = "Gr\xC3\xBC\xC3\x9F"
                                "e aus K\xC3\xB6ln, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                                "\xF0\x9F\x98\x80 caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 text\n";
  const std::string& line = mixed ? mixedLine : asciiLine;
  std::string text;
  text.reserve(kMiB + line.size());
  while (text.size() < kMiB)
    text += line;
  return text;
}

UStringRef<UTF8> Ref8(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// A sink that only counts, so that streamed runs measure the transcoder and not a builder.
template <class E>
class CountingReceiver : public UTextReceiver<E> {
public:
  void Receive(ConstArrayOf<UnitOf<E>> units) override { count += units.Size(); }
  uint64_t count = 0;
};

void BM_TranscodeUTF8ToUTF16Whole(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  for (auto _ : state) {
    AutoUString<UTF16> out = Transcode<UTF16, UTF8>(Ref8(text));
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TranscodeUTF8ToUTF16Whole)->Arg(0)->Arg(1);

void BM_TranscodeUTF16ToUTF8Whole(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  const AutoUString<UTF16> source = Transcode<UTF16, UTF8>(Ref8(text));
  for (auto _ : state) {
    AutoUString<UTF8> out = Transcode<UTF8, UTF16>(source);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.SizeInUnits() * 2));
}
BENCHMARK(BM_TranscodeUTF16ToUTF8Whole)->Arg(0)->Arg(1);

// range(0): mixed text; range(1): bytes per Receive.
void BM_TranscodeUTF8ToUTF16Streamed(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  CountingReceiver<UTF16> sink;
  StreamTranscoder<UTF16, UTF8> transcoder(&sink);
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : state) {
    transcoder.Start(UTF8());
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      const std::size_t n = std::min(chunk, text.size() - at);
      transcoder.Receive(ConstArrayOf<uint8_t>(b + at, b + at + n));
    }
    transcoder.ReceiveEnd();
  }
  benchmark::DoNotOptimize(sink.count);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TranscodeUTF8ToUTF16Streamed)->Args({0, 4096})->Args({1, 4096})->Args({1, 61});

void BM_TranscodeUTF16ToUTF8Streamed(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  const AutoUString<UTF16> source = Transcode<UTF16, UTF8>(Ref8(text));
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  CountingReceiver<UTF8> sink;
  StreamTranscoder<UTF8, UTF16> transcoder(&sink);
  const char16_t* b = source.begin();
  const std::size_t units = source.SizeInUnits();
  for (auto _ : state) {
    transcoder.Start(UTF16());
    for (std::size_t at = 0; at < units; at += chunk) {
      const std::size_t n = std::min(chunk, units - at);
      transcoder.Receive(ConstArrayOf<char16_t>(b + at, b + at + n));
    }
    transcoder.ReceiveEnd();
  }
  benchmark::DoNotOptimize(sink.count);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(units * 2));
}
BENCHMARK(BM_TranscodeUTF16ToUTF8Streamed)->Args({0, 2048})->Args({1, 2048})->Args({1, 31});

void BM_IsUTF8(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  const UStringRef<Binary8Bit> bytes(b, b + text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(IsUTF8(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_IsUTF8)->Arg(0)->Arg(1);

void BM_ValidateEncodingUTF8(benchmark::State& state) {
  const std::string text = MakeUTF8Text(state.range(0) != 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(ValidateEncoding(Ref8(text)).IsSuccess());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ValidateEncodingUTF8)->Arg(0)->Arg(1);

// "{name}" rendering with three arguments, through the global override context.
void BM_FormatThreeArguments(benchmark::State& state) {
  const auto file = U8("/var/opt/relay/cache/objects/0123456789abcdef.bin");
  const auto reason = U8("No such file or directory");
  const auto code = U8("2");
  int64_t bytes = 0;
  for (auto _ : state) {
    AutoUString<UTF8> s = MakeUString(UFormat(U8("Cannot open {file}: {reason} (error {code})."),
                                              U8("Cannot open {file}: {reason} (error {code}).")) +
                                      file + reason + code);
    bytes += int64_t(s.SizeInUnits());
    benchmark::DoNotOptimize(s.begin());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FormatThreeArguments);

void BM_FixedFormatThreeArguments(benchmark::State& state) {
  const auto file = U8("/var/opt/relay/cache/objects/0123456789abcdef.bin");
  const auto reason = U8("No such file or directory");
  const auto code = U8("2");
  int64_t bytes = 0;
  for (auto _ : state) {
    AutoUString<UTF8> s =
        MakeUString(UFixedFormat(U8("Cannot open {file}: {reason} (error {code}).")) + file + reason + code);
    bytes += int64_t(s.SizeInUnits());
    benchmark::DoNotOptimize(s.begin());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FixedFormatThreeArguments);

// windows-1252 text with accented letters, the euro sign and quotes; range(0) is its length in bytes.
std::string MakeCp1252Text(std::size_t size) {
  const std::string line = "Caf\xE9 cr\xE8me br\xFBl\xE9"
                           "e \x80"
                           "12 \x93quoted\x94 na\xEFve text line.\r\n";
  std::string text;
  while (text.size() < size)
    text += line;
  text.resize(size);
  return text;
}

CharacterSet::InvalidCharacterAction ActionOf(int64_t n) {
  return static_cast<CharacterSet::InvalidCharacterAction>(n);
}

// range(0): action (0 stop, 1 escape, 2 substitute); range(1): text length.
void BM_Cp1252ToUTF8(benchmark::State& state) {
  const std::string text = MakeCp1252Text(static_cast<std::size_t>(state.range(1)));
  const CharacterSet set("windows-1252", ActionOf(state.range(0)), true);
  const UStringRef<Local8Bit> source(text.data(), text.data() + text.size());
  for (auto _ : state) {
    AutoUString<UTF8> out;
    if (!set.ConvertToUTF8(source, out).IsSuccess())
      state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Cp1252ToUTF8)->Args({0, 1 << 20})->Args({2, 1 << 20})->Args({0, 64})->Args({2, 64});

void BM_UTF8ToCp1252(benchmark::State& state) {
  const std::string cp = MakeCp1252Text(static_cast<std::size_t>(state.range(1)));
  const CharacterSet set("windows-1252", ActionOf(state.range(0)), true);
  AutoUString<UTF8> utf8;
  set.ConvertToUTF8(UStringRef<Local8Bit>(cp.data(), cp.data() + cp.size()), utf8);
  for (auto _ : state) {
    AutoUString<Local8Bit> out;
    if (!set.ConvertFromUTF8(utf8.Ref(), out).IsSuccess())
      state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf8.SizeInUnits()));
}
BENCHMARK(BM_UTF8ToCp1252)->Args({0, 1 << 20})->Args({2, 1 << 20})->Args({0, 64})->Args({2, 64});

// The run-time-named transcoders, which make their set per call.
void BM_TranscodeNamedCp1252ToUTF8(benchmark::State& state) {
  const std::string text = MakeCp1252Text(static_cast<std::size_t>(state.range(0)));
  const char* name = "windows-1252";
  const IANANamedTextEncoding encoding(ConstData(name, name + std::strlen(name)));
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  const UStringRef<IANANamedTextEncoding> source(b, b + text.size(), encoding);
  for (auto _ : state) {
    AutoUString<UTF8> out = Transcode<UTF8, IANANamedTextEncoding>(source);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TranscodeNamedCp1252ToUTF8)->Arg(64)->Arg(1 << 20);

void BM_TranscodeUTF8ToNamedCp1252(benchmark::State& state) {
  const std::string cp = MakeCp1252Text(static_cast<std::size_t>(state.range(0)));
  const char* name = "windows-1252";
  const IANANamedTextEncoding encoding(ConstData(name, name + std::strlen(name)));
  const CharacterSet set("windows-1252", CharacterSet::StopOnInvalidCharacter, true);
  AutoUString<UTF8> utf8;
  set.ConvertToUTF8(UStringRef<Local8Bit>(cp.data(), cp.data() + cp.size()), utf8);
  const Transcoder<IANANamedTextEncoding, UTF8> transcoder(encoding);
  for (auto _ : state) {
    AutoUString<IANANamedTextEncoding> out = transcoder(utf8.Ref(), CharacterSet::StopOnInvalidCharacter);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf8.SizeInUnits()));
}
BENCHMARK(BM_TranscodeUTF8ToNamedCp1252)->Arg(64)->Arg(1 << 20);

} // namespace
