// Multipart bodies split and written. The first input byte picks the form: even, the rest gives a boundary
// and a body that a LineMaker cuts into random pieces for a MultipartSplitter; odd, the rest gives parts of
// random lines that a MultipartWriter writes and a MultipartSplitter splits back.
// What must hold: split, each part is exactly the bytes of the body between its start and end (its line
// breaks as the body has them), whatever the pieces; a boundary over 70 bytes gives no part; written, the
// parts come back byte for byte, and text holding a line break or a delimiter line is refused.
// Crypto (for random boundaries) comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Text.h"
#include "formats/Multipart.h"
#include "formats/MultipartWriter.h"

namespace {

using FuzzSupport::Check;

struct Part {
  unsigned long long start = 0;
  unsigned long long end = 0;
  std::string bytes;
  bool operator==(const Part&) const = default;
};

// Line breaks are recorded as the bytes of the body they cover.
class PartRecorder : public LineReceiver {
public:
  explicit PartRecorder(const std::string& body) : body_(body) {}
  void Start(unsigned long long position) override {
    Check(!open_);
    open_ = true;
    parts.push_back({position, position, {}});
  }
  void Receive(ConstData piece) override {
    Check(open_);
    parts.back().bytes.append(reinterpret_cast<const char*>(piece.Start()), piece.Length());
  }
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override {
    Check(open_ && lineBreak.first <= lineBreak.last && lineBreak.last <= body_.size());
    parts.back().bytes.append(body_, lineBreak.first, lineBreak.last - lineBreak.first);
  }
  void ReceiveEnd(unsigned long long position) override {
    Check(open_);
    open_ = false;
    parts.back().end = position;
  }
  std::vector<Part> parts;

private:
  const std::string& body_;
  bool open_ = false;
};

std::vector<Part> Split(const std::string& boundary, const std::string& body,
                        const std::vector<size_t>& cuts) {
  PartRecorder recorder(body);
  MultipartSplitter splitter;
  const auto* b = reinterpret_cast<const uint8_t*>(boundary.data());
  LineMaker lines(splitter(recorder, UStringRef<UTF8>(b, b + boundary.size())));
  lines.Start();
  size_t at = 0;
  for (size_t cut : cuts) {
    const size_t n = std::min(cut, body.size() - at);
    lines.Receive(ConstData(body.data() + at, static_cast<uint32_t>(n)));
    at += n;
  }
  lines.Receive(ConstData(body.data() + at, static_cast<uint32_t>(body.size() - at)));
  lines.ReceiveEnd();
  return recorder.parts;
}

void SplitBody(FuzzedDataProvider& input) {
  const std::string boundary = input.ConsumeRandomLengthString(90);
  std::vector<size_t> cuts;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < count; ++i)
    cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 12));
  const std::string body = input.ConsumeRemainingBytesAsString();

  const std::vector<Part> whole = Split(boundary, body, {});
  Check(Split(boundary, body, cuts) == whole);
  if (boundary.size() > MultipartBoundaryMaker::kMaximumBoundaryLength)
    Check(whole.empty());
  unsigned long long last = 0;
  for (const Part& part : whole) {
    Check(part.start >= last && part.start <= body.size() && part.end <= body.size());
    if (part.end >= part.start) {
      Check(part.bytes == body.substr(part.start, part.end - part.start));
      last = part.end;
    } else {
      // Two delimiters in a row: the empty part ends where the second delimiter's break begins.
      Check(part.bytes.empty());
      last = part.start;
    }
  }
}

class Collect : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  std::string text;
};

struct WrittenPart {
  std::vector<std::string> lines;
  bool finalBreak = false;
};

// Throws what the writer refuses.
std::string Write(MultipartWriter& writer, const std::vector<WrittenPart>& parts) {
  Collect out;
  LineFlattener flattener(LineFlattener::crlf, out);
  MultipartReceiver& body = writer(flattener);
  body.Start(0);
  for (const WrittenPart& part : parts) {
    LineReceiver& lines = body.StartPart(0);
    lines.Start(0);
    for (size_t i = 0; i < part.lines.size(); ++i) {
      if (i != 0)
        lines.ReceiveLineBreak({0, 0});
      lines.Receive(ConstData(part.lines[i].data(), static_cast<uint32_t>(part.lines[i].size())));
    }
    if (part.finalBreak)
      lines.ReceiveLineBreak({0, 0});
    lines.ReceiveEnd(0);
    body.EndPart(0);
  }
  body.ReceiveEnd(0);
  return out.text;
}

void WriteParts(FuzzedDataProvider& input) {
  std::vector<WrittenPart> parts(input.ConsumeIntegralInRange<size_t>(0, 6));
  bool holdsBreak = false;
  for (WrittenPart& part : parts) {
    part.lines.resize(input.ConsumeIntegralInRange<size_t>(0, 6));
    for (std::string& line : part.lines) {
      line = input.ConsumeRandomLengthString(40);
      holdsBreak = holdsBreak || line.find_first_of("\r\n") != std::string::npos;
    }
    part.finalBreak = input.ConsumeBool();
  }
  MultipartWriter writer;
  if (input.ConsumeBool()) {
    const std::string chosen = input.ConsumeRandomLengthString(72);
    try {
      writer.SetBoundary(ConstData(chosen.data(), static_cast<uint32_t>(chosen.size())));
    } catch (const BadMultipartBoundary&) {
    }
  }
  std::string body;
  for (int attempt = 0; attempt < 3 && body.empty(); ++attempt) {
    try {
      body = Write(writer, parts);
      Check(!holdsBreak);
    } catch (const LineContainsLineBreak&) {
      Check(holdsBreak);
      return;
    } catch (const PartContainsPartBoundary&) {
      Check(writer.Boundary().Length() == MultipartBoundary::kRandomLength);
    }
  }
  if (body.empty())
    return;
  const ConstData b = writer.Boundary();
  const std::vector<Part> split =
      Split(std::string(reinterpret_cast<const char*>(b.Start()), b.Length()), body, {});
  Check(split.size() == parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string expected;
    for (size_t j = 0; j < parts[i].lines.size(); ++j)
      expected += (j != 0 ? "\r\n" : "") + parts[i].lines[j];
    if (parts[i].finalBreak)
      expected += "\r\n";
    Check(split[i].bytes == expected);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 65536)
    return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    SplitBody(input);
  else
    WriteParts(input);
  return 0;
}
