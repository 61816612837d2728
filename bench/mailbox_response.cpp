// ReadMailboxResponse and WriteMailboxResponse over a response of 100,000 computers with 3 file references
// each (a 128-byte signature, 40 bytes of data per reference) and 1,000 files, about 33 MB, against
// tests/support/mailbox_response.py, a python3 struct reader and writer of the same format. python makes the
// input, so the bytes come from the independent side; ours must read them and write the same bytes back.
// "ratio" is python's best time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "core/TextView.h"
#include "mailbox/MailboxResponse.h"

#ifndef QRN_MAILBOX_RESPONSE_SCRIPT
#define QRN_MAILBOX_RESPONSE_SCRIPT "tests/support/mailbox_response.py"
#endif

namespace {

constexpr int kComputers = 100000;
constexpr int kRuns = 5;

// The whole response in one string, as the gather collects a body.
class StringReceiver : public DataReceiver {
public:
  explicit StringReceiver(std::string& out) : out_(out) {}
  void Start() override { out_.clear(); }
  void Receive(ConstData bytes) override {
    out_.append(reinterpret_cast<const char*>(bytes.begin()), bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  std::string& out_;
};

struct Input {
  BenchSupport::TempDir dir{"qrn-bench-mailbox"};
  std::string file;
  std::string bytes;

  Input() {
    if (dir.Path().empty())
      return;
    file = dir.Path() + "/response";
    if (BenchSupport::RunQuietly("python3 " + std::string(QRN_MAILBOX_RESPONSE_SCRIPT) + " make " +
                                 std::to_string(kComputers) + " " + file))
      bytes = BenchSupport::ReadWholeFile(file);
  }

  double Python(const char* mode) const {
    return BenchSupport::RunAndReadNumber("python3 " + std::string(QRN_MAILBOX_RESPONSE_SCRIPT) + " " + mode +
                                          " " + file + " " + std::to_string(kRuns));
  }
};

const Input& TheInput() {
  static const Input input;
  return input;
}

void BM_ReadMailboxResponse(benchmark::State& state) {
  const Input& input = TheInput();
  if (input.bytes.empty()) {
    state.SkipWithError("python3 made no input");
    return;
  }
  const double python = input.Python("time-read");
  double best = 1e9;
  std::size_t computers = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    const MailboxResponse response = ReadMailboxResponse(TextView::Bytes(input.bytes));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    computers = response.Computers.size();
  }
  if (computers != static_cast<std::size_t>(kComputers) || python <= 0)
    state.SkipWithError("the response was not read on both sides");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("ReadMailboxResponse: %zu bytes, ours %.4f s, python3 %.4f s, ratio %.2f\n", input.bytes.size(),
              best, python, python / best);
}
BENCHMARK(BM_ReadMailboxResponse)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

void BM_WriteMailboxResponse(benchmark::State& state) {
  const Input& input = TheInput();
  if (input.bytes.empty()) {
    state.SkipWithError("python3 made no input");
    return;
  }
  // python prints 0 when its writer does not give its input back.
  const double python = input.Python("time-write");
  const MailboxResponse response = ReadMailboxResponse(TextView::Bytes(input.bytes));
  std::string written;
  written.reserve(input.bytes.size());
  StringReceiver out(written);
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    WriteMailboxResponse(out, response);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  if (written != input.bytes || python <= 0)
    state.SkipWithError("the written bytes differ from the input");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("WriteMailboxResponse: %zu bytes, ours %.4f s, python3 %.4f s, ratio %.2f\n",
              input.bytes.size(), best, python, python / best);
}
BENCHMARK(BM_WriteMailboxResponse)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

} // namespace
