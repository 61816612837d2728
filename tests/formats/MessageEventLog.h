#pragma once

// Receivers that log message, line and multipart/signed events as one text, shared by the unit tests and the
// fuzz targets. Text arrives in pieces of any size, so it is logged without piece marks (the log of a stream
// does not depend on how it was cut); the marker bytes are escaped inside text.

#include <string>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/HashAlgorithm.h"
#include "formats/Multipart.h"

namespace FormatsTest {

inline void AppendEscaped(std::string& log, ConstData bytes) {
  for (unsigned char b : bytes) {
    if (b == '\\' || b == '<' || b == '{' || b == '}' || b == '|' || b == '$')
      log.push_back('\\');
    log.push_back(static_cast<char>(b));
  }
}

// Start S<p>; text; a break <first-last>; the end |<p>;
class LoggedLines : public LineReceiver {
public:
  explicit LoggedLines(std::string& log) : log_(log) {}
  void Start(unsigned long long p) override { log_ += "S" + std::to_string(p) + ";"; }
  void Receive(ConstData piece) override { AppendEscaped(log_, piece); }
  void ReceiveLineBreak(Range<unsigned long long> r) override {
    log_ += "<" + std::to_string(r.first) + "-" + std::to_string(r.last) + ">";
  }
  void ReceiveEnd(unsigned long long p) override { log_ += "|" + std::to_string(p) + ";"; }

private:
  std::string& log_;
};

// {value}
class LoggedValue : public DataReceiver {
public:
  explicit LoggedValue(std::string& log) : log_(log) {}
  void Start() override { log_ += "{"; }
  void Receive(ConstData bytes) override { AppendEscaped(log_, bytes); }
  void ReceiveEnd() override { log_ += "}"; }
  using DataReceiver::Receive;

private:
  std::string& log_;
};

// M<p>; then per field F<p>'name'{value}E<p>; then B<p>; and the body's lines, then $<p>
class LoggedMessage : public MessageReceiver {
public:
  void Start(unsigned long long p) override { log += "M" + std::to_string(p) + ";"; }
  DataReceiver& StartField(unsigned long long p, ConstData name) override {
    log += "F" + std::to_string(p) + "'";
    AppendEscaped(log, name);
    log += "'";
    return value_;
  }
  void EndField(unsigned long long p) override { log += "E" + std::to_string(p) + ";"; }
  LineReceiver& StartBody(unsigned long long p) override {
    log += "B" + std::to_string(p) + ";";
    return body_;
  }
  void ReceiveEnd(unsigned long long p) override { log += "$" + std::to_string(p); }

  std::string log;

private:
  LoggedValue value_{log};
  LoggedLines body_{log};
};

// [ at Start; signed(<nids>) then the signed part's lines; signature then its lines; ] at the end.
class LoggedSigned : public MultipartSignedReceiver {
public:
  void Start() override { log += "["; }
  LineReceiver& StartSignedPart(HashAlgorithmSet algorithms) override {
    log += "signed(";
    for (long nid : algorithms)
      log += std::to_string(nid) + ",";
    log += ")";
    return lines_;
  }
  LineReceiver& StartSignaturePart() override {
    log += "signature";
    return lines_;
  }
  void ReceiveEnd() override { log += "]"; }

  std::string log;

private:
  LoggedLines lines_{log};
};

// Start at `start`, the bytes in pieces of at most `piece` bytes (all at once for 0), ReceiveEnd, through a
// LineMaker.
inline void FeedLines(LineReceiver& lines, ConstData bytes, uint32_t piece = 0,
                      unsigned long long start = 0) {
  LineMaker maker(lines);
  maker.Start(start);
  if (piece == 0)
    piece = bytes.Length() == 0 ? 1 : bytes.Length();
  for (uint32_t at = 0; at < bytes.Length(); at += piece)
    maker.Receive(ConstData(bytes.Start() + at, std::min(piece, bytes.Length() - at)));
  maker.ReceiveEnd();
}

} // namespace FormatsTest
