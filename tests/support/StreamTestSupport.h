#pragma once

// Doubles for tests of the stream interfaces. Header-only: the support library
// itself links none of the project's libraries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/Streams.h"

namespace TestSupport {

// Logs every line-receiver call as S<p>; [piece] B<first>-<last>; E<p>.
class RecordingLines : public LineReceiver {
public:
  void Start(unsigned long long position) override { log += "S" + std::to_string(position) + ";"; }
  void Receive(ConstData piece) override { log += "[" + MakeString(piece) + "]"; }
  void ReceiveLineBreak(Range<unsigned long long> r) override {
    log += "B" + std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
  }
  void ReceiveEnd(unsigned long long position) override { log += "E" + std::to_string(position); }
  std::string log;
};

// Keeps what it receives and counts starts and ends.
class CollectingReceiver : public DataReceiver {
public:
  void Start() override { ++starts; }
  void Receive(ConstData bytes) override { data += MakeString(bytes); }
  void ReceiveEnd() override { ++ends; }
  std::string data;
  int starts = 0;
  int ends = 0;
};

// Keeps what it receives and counts every call in order, so that a writer that starts twice or pushes bytes
// outside Start ... ReceiveEnd fails.
class StrictReceiver : public DataReceiver {
public:
  void Start() override {
    ++starts;
    open = true;
  }
  void Receive(ConstData bytes) override {
    if (!open)
      ++outside;
    data += MakeString(bytes);
  }
  void ReceiveEnd() override {
    ++ends;
    open = false;
  }
  using DataReceiver::Receive;

  std::string data;
  int starts = 0, ends = 0, outside = 0;
  bool open = false;
};

// Gives at most `step` bytes per read from a fixed text, as a socket or a pipe would; counts the reads.
class TrickleReader : public DataReader {
public:
  TrickleReader(std::string text, uint32_t step) : text_(std::move(text)), step_(step) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= text_.size(); }
  DataReader& operator>>(Buffer& b) override {
    const std::size_t n = std::min<std::size_t>({step_, b.FreeLength(), text_.size() - at_});
    b << ConstData(text_.data() + at_, static_cast<uint32_t>(n));
    at_ += n;
    ++reads;
    return *this;
  }
  using DataReader::operator>>;
  int reads = 0;

private:
  std::string text_;
  uint32_t step_;
  std::size_t at_ = 0;
};

// The bytes a reader still holds, read to its end.
inline std::string ReadRest(DataReader& reader) {
  std::string rest;
  BufferOfSize<4096> b;
  while (!reader.Finished()) {
    b.Reset();
    reader >> b;
    rest += MakeString(b.Written());
  }
  return rest;
}

} // namespace TestSupport
