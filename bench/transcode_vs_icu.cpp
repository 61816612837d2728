// Whole-string UTF-8 to UTF-16 and back: the project's transcoders against ICU's u_strFromUTF8 and
// u_strToUTF8 on the same 16 MiB inputs, all ASCII and mixed. Each ICU call writes into a fresh buffer of the
// capacity the project reserves, as a conversion that returns a new string must; the "reused" runs, into one
// buffer allocated once, show what the allocation itself costs (for 16 MiB it is mostly the kernel's page
// faults on fresh memory). After the runs the ratios (project speed / ICU speed, fastest repetition of each)
// are printed.

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UString.h"
#include "text/Transcode.h"

namespace {

// Times each direction of conversion on texts built once and kept for the whole run. main first
// has both libraries convert these texts and aborts on a difference, so that the timings rest on
// equal results. The benchmarks then run under a reporter that collects the lowest time per name,
// and a closing table looks those times up by name. The names in that table must therefore match
// the registered functions and their arguments.
constexpr std::size_t kSize = 16u << 20;

// 16 MiB of lines: all ASCII, or Latin letters, CJK and an emoji mixed into ASCII on every line.
const std::string& Utf8Text(bool mixed) {
  // The first call builds both texts, whichever one is asked for; later calls return references to
  // the same strings.
  static const std::string texts[2] = {
      [] {
        const std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\n";
        std::string text;
        // Only whole lines are added, so no character is cut at the end. The ASCII line has 56
        // bytes: 299593 of them make 16777208 bytes, 8 short of kSize.
        while (text.size() + line.size() <= kSize)
          text += line;
        return text;
      }(),
      [] {
        // The literal is split after \x9F because a hex escape takes in every hex digit that
        // follows, and the next letter, e, is one. The line has 61 bytes in UTF-8 and 46 units in
        // UTF-16, the emoji counting as two.
        const std::string line = "Gr\xC3\xBC\xC3\x9F"
                                 "e aus K\xC3\xB6ln, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                                 "\xF0\x9F\x98\x80 caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 text\n";
        std::string text;
        while (text.size() + line.size() <= kSize)
          text += line;
        return text;
      }()};
  return texts[mixed ? 1 : 0];
}

UStringRef<UTF8> Ref8(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

const std::vector<char16_t>& Utf16Text(bool mixed) {
  // The project's own transcoder makes these inputs, so they are proven only once CheckAgreement
  // has compared them with ICU's result.
  static const std::vector<char16_t> texts[2] = {[] {
                                                   const AutoUString<UTF16> t =
                                                       Transcode<UTF16, UTF8>(Ref8(Utf8Text(false)));
                                                   return std::vector<char16_t>(t.begin(), t.end());
                                                 }(),
                                                 [] {
                                                   const AutoUString<UTF16> t =
                                                       Transcode<UTF16, UTF8>(Ref8(Utf8Text(true)));
                                                   return std::vector<char16_t>(t.begin(), t.end());
                                                 }()};
  return texts[mixed ? 1 : 0];
}

// Returns the number of units written. Malformed input or too small a buffer aborts, so a failed
// conversion is never timed as a fast one.
int32_t IcuFromUtf8(UChar* out, int32_t capacity, const std::string& in) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out, capacity, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  // A result that fills the buffer exactly, as the ASCII text does, leaves no room for a
  // terminator. ICU reports that as a warning, which U_FAILURE lets pass, so callers must go by
  // the returned length.
  if (U_FAILURE(status))
    std::abort();
  return length;
}

// The capacity is in bytes, while the input size passed to ICU is in 16-bit units.
int32_t IcuToUtf8(char* out, int32_t capacity, const std::vector<char16_t>& in) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out, capacity, &length, reinterpret_cast<const UChar*>(in.data()),
              static_cast<int32_t>(in.size()), &status);
  if (U_FAILURE(status))
    std::abort();
  return length;
}

// Both sides must give the same text, or the timings compare nothing.
void CheckAgreement() {
  for (bool mixed : {false, true}) {
    const std::string& in8 = Utf8Text(mixed);
    const std::vector<char16_t>& in16 = Utf16Text(mixed);
    // One unit per input byte is enough: sequences of one to three bytes give one unit, and four
    // bytes give two.
    std::vector<UChar> icu16(in8.size());
    icu16.resize(static_cast<std::size_t>(IcuFromUtf8(icu16.data(), int32_t(icu16.size()), in8)));
    // The sizes are compared first, so that memcmp, which counts bytes and hence takes twice the
    // units, stays within both buffers.
    if (icu16.size() != in16.size() || std::memcmp(icu16.data(), in16.data(), 2 * in16.size()) != 0)
      std::abort();
    // A single unit needs at most three bytes, and a surrogate pair needs four for its two units,
    // so three per unit is enough.
    std::vector<char> icu8(3 * in16.size());
    icu8.resize(static_cast<std::size_t>(IcuToUtf8(icu8.data(), int32_t(icu8.size()), in16)));
    const AutoUString<UTF8> back =
        Transcode<UTF8, UTF16>(UStringRef<UTF16>(in16.data(), in16.data() + in16.size()));
    // The last size test also ties the result to the original text: the round trip must return to
    // the length it started from.
    if (icu8.size() != back.SizeInUnits() || std::memcmp(icu8.data(), back.begin(), icu8.size()) != 0 ||
        icu8.size() != in8.size())
      std::abort();
  }
}

void BM_ProjectUTF8ToUTF16(benchmark::State& state) {
  const std::string& text = Utf8Text(state.range(0) != 0);
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so its allocation and release are part
    // of the time.
    AutoUString<UTF16> out = Transcode<UTF16, UTF8>(Ref8(text));
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
// The argument picks the text, 0 for ASCII and 1 for mixed, and becomes the "/0" or "/1" at the
// end of the name. The unit matters as well, since PrintRatio labels the times as milliseconds.
BENCHMARK(BM_ProjectUTF8ToUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IcuUTF8ToUTF16(benchmark::State& state) {
  const std::string& text = Utf8Text(state.range(0) != 0);
  for (auto _ : state) {
    // A plain new leaves the units uninitialized; std::make_unique would zero them first and
    // charge ICU for an extra pass over the buffer.
    std::unique_ptr<UChar[]> out(new UChar[text.size()]);
    benchmark::DoNotOptimize(IcuFromUtf8(out.get(), int32_t(text.size()), text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_IcuUTF8ToUTF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IcuUTF8ToUTF16Reused(benchmark::State& state) {
  const std::string& text = Utf8Text(state.range(0) != 0);
  // The vector zeroes its elements here, before the loop, so its pages have already been touched
  // when timing starts.
  std::vector<UChar> out(text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(IcuFromUtf8(out.data(), int32_t(out.size()), text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_IcuUTF8ToUTF16Reused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProjectUTF16ToUTF8(benchmark::State& state) {
  const std::vector<char16_t>& text = Utf16Text(state.range(0) != 0);
  const UStringRef<UTF16> ref(text.data(), text.data() + text.size());
  for (auto _ : state) {
    AutoUString<UTF8> out = Transcode<UTF8, UTF16>(ref);
    benchmark::DoNotOptimize(out.begin());
  }
  // Throughput counts input bytes, two per unit. A mixed line counts as 92 bytes here but 61 in
  // the other direction, so rates of the two directions are not directly comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * text.size()));
}
BENCHMARK(BM_ProjectUTF16ToUTF8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IcuUTF16ToUTF8(benchmark::State& state) {
  const std::vector<char16_t>& text = Utf16Text(state.range(0) != 0);
  for (auto _ : state) {
    std::unique_ptr<char[]> out(new char[3 * text.size()]);
    benchmark::DoNotOptimize(IcuToUtf8(out.get(), int32_t(3 * text.size()), text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * text.size()));
}
BENCHMARK(BM_IcuUTF16ToUTF8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IcuUTF16ToUTF8Reused(benchmark::State& state) {
  const std::vector<char16_t>& text = Utf16Text(state.range(0) != 0);
  std::vector<char> out(3 * text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(IcuToUtf8(out.data(), int32_t(out.size()), text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * text.size()));
}
BENCHMARK(BM_IcuUTF16ToUTF8Reused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of every benchmark, by name, besides the usual console output: on a shared
// machine the fastest run is the one least disturbed by others.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation,
      // which must not compete for the lowest time. A run without iterations has no time to offer.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0)
        continue;
      const std::string name = run.run_name.str();
      const double time = run.GetAdjustedRealTime();
      const auto known = seconds.find(name);
      if (known == seconds.end() || time < known->second)
        seconds[name] = time;
    }
    // All runs are passed on, including those skipped above, so the console output stays complete.
    ConsoleReporter::ReportRuns(runs);
  }
  // Holds real time per iteration in the unit of each benchmark, here milliseconds, keyed by
  // benchmark name.
  std::map<std::string, double> seconds;
};

void PrintRatio(const RatioReporter& reporter, const char* label, const std::string& project,
                const std::string& icu) {
  const auto p = reporter.seconds.find(project);
  const auto i = reporter.seconds.find(icu);
  // A benchmark left out, for instance by a filter flag, has no entry, and its ratio is dropped
  // without a message.
  if (p == reporter.seconds.end() || i == reporter.seconds.end())
    return;
  // Speed is the inverse of time, so ICU's time goes on top: 10 ms for ICU against 5 ms for the
  // project prints 2.00x.
  std::printf("%-44s %.2fx  (project %.2f ms, ICU %.2f ms)\n", label, i->second / p->second, p->second,
              i->second);
}

} // namespace

int main(int argc, char** argv) {
  // Runs ahead of all benchmarks, which also means the shared texts are built before any timing.
  CheckAgreement();
  // Repetitions in random order, so that no side always runs on a colder or busier machine; flags given on
  // the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  // Initialize takes pointers to non-const char, hence arrays instead of string literals.
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // The flags go in right behind the program name, which has to stay first.
  args.insert(args.begin() + 1, {repetitions, interleave});
  int count = static_cast<int>(args.size());
  // Recognized flags are removed from args and count is lowered, so whatever remains after the
  // program name is unknown and ends the run.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nProject speed / ICU speed, 16 MiB:\n");
  struct Ratio {
    const char* label;
    const char* project;
    const char* icu;
  };
  // The last four rows set the project's fresh allocation against ICU without one, so there the
  // project alone bears that cost.
  const Ratio ratios[] = {
      {"UTF-8 -> UTF-16, ASCII", "BM_ProjectUTF8ToUTF16/0", "BM_IcuUTF8ToUTF16/0"},
      {"UTF-8 -> UTF-16, mixed", "BM_ProjectUTF8ToUTF16/1", "BM_IcuUTF8ToUTF16/1"},
      {"UTF-16 -> UTF-8, ASCII", "BM_ProjectUTF16ToUTF8/0", "BM_IcuUTF16ToUTF8/0"},
      {"UTF-16 -> UTF-8, mixed", "BM_ProjectUTF16ToUTF8/1", "BM_IcuUTF16ToUTF8/1"},
      {"UTF-8 -> UTF-16, ASCII, ICU buffer reused", "BM_ProjectUTF8ToUTF16/0", "BM_IcuUTF8ToUTF16Reused/0"},
      {"UTF-8 -> UTF-16, mixed, ICU buffer reused", "BM_ProjectUTF8ToUTF16/1", "BM_IcuUTF8ToUTF16Reused/1"},
      {"UTF-16 -> UTF-8, ASCII, ICU buffer reused", "BM_ProjectUTF16ToUTF8/0", "BM_IcuUTF16ToUTF8Reused/0"},
      {"UTF-16 -> UTF-8, mixed, ICU buffer reused", "BM_ProjectUTF16ToUTF8/1", "BM_IcuUTF16ToUTF8Reused/1"},
  };
  for (const Ratio& r : ratios)
    PrintRatio(reporter, r.label, r.project, r.icu);
  benchmark::Shutdown();
  return 0;
}
