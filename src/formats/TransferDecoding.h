#pragma once
// Decoders that turn MIME transfer encodings (RFC 2045 Base64 and quoted-printable, RFC 2047 Q) back into
// bytes as streams: pieces are decoded as they arrive with small fixed buffers, so no body is held whole,
// and an escape cut between two pieces decodes as if it had arrived in one. None of them fails: bytes that
// do not decode are skipped (Base64) or passed on literally (Q, quoted-printable).
#include <cstdint>

#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/Streams.h"
#include "platform/FileWriter.h"

namespace TransferDecodingDetail {

// An "=", alone or with one hexadecimal digit, cut off at the end of a piece.
class PartialCode {
public:
  void Clear() { length_ = 0; }
  bool Empty() const { return length_ == 0; }
  ConstData Held() const { return ConstData(bytes_, bytes_ + length_); }
  void Hold(ConstData code);

  // Decodes the piece into sink(ConstData): a held code is completed first, then every "=" and two
  // hexadecimal digits becomes its byte (with underscores, "_" becomes a blank) and an "=" at the end of
  // the piece, alone or with one digit, is held.
  template <class Sink>
  void Decode(ConstData piece, bool underscoreIsBlank, Sink&& sink);

private:
  unsigned char bytes_[3] = {0, 0, 0};
  uint32_t length_ = 0;
};

} // namespace TransferDecodingDetail

// Base64 lines into bytes: bytes outside the alphabet (padding, blanks, stray bytes) are skipped, line
// breaks carry nothing and an incomplete last group is dropped.
class Base64DecodingDataMaker : public LineReceiver {
public:
  Base64DecodingDataMaker() = default;
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Start(unsigned long long position) override;
  void Receive(ConstData line) override;
  void ReceiveLineBreak(Range<unsigned long long>) override {}
  void ReceiveEnd(unsigned long long position) override;

private:
  Base64Decoder decoder_;
  DataReceiver* target_ = nullptr;
};

// Quoted-printable lines into decoded lines: trailing blanks and tabs of a line go, a line ending in "="
// continues on the next one, and an "=" not followed by two hexadecimal digits stays as it is. Blanks are
// held until the line shows whether they end it; every full buffer of them (80) is passed on, so a line
// ending in more than 80 blanks keeps the whole multiples of 80.
class QuotedPrintableLineMaker : public LineReceiver {
public:
  static constexpr uint32_t kWhiteSpaceCapacity = 80;

  QuotedPrintableLineMaker() = default;
  void SetTarget(LineReceiver& target) { target_ = &target; }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  void PassHeldCode();

  LineReceiver* target_ = nullptr;
  TransferDecodingDetail::PartialCode code_;
  unsigned char whiteSpace_[kWhiteSpaceCapacity] = {};
  uint32_t whiteSpaceLength_ = 0;
};

// The Q encoding of encoded header words: "_" is a blank, "=" and two hexadecimal digits a byte.
class QDecodingDataMaker : public DataReceiver {
public:
  QDecodingDataMaker() = default;
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* target_ = nullptr;
  TransferDecodingDetail::PartialCode code_;
};

// Picks the decoder for a Content-Transfer-Encoding name, compared byte for byte as received: "base64" and
// "quoted-printable" decode; every other name (empty, "7bit", "8bit", binary, other spellings) passes the
// lines on unchanged. Decoded and passed lines are joined with CR LF.
class TransferDecodingDataMaker {
public:
  TransferDecodingDataMaker() = default;
  TransferDecodingDataMaker(const TransferDecodingDataMaker&) = delete;
  TransferDecodingDataMaker& operator=(const TransferDecodingDataMaker&) = delete;

  // The receiver of the encoded body's lines.
  LineReceiver& operator()(ConstData encodingName, DataReceiver& target);

private:
  QuotedPrintableLineMaker quotedPrintable_;
  Base64DecodingDataMaker base64_;
  LineFlattener flattener_;
};

// Writes what it receives to a file writer; Start and ReceiveEnd do nothing.
class FileDataReceiver : public DataReceiver {
public:
  explicit FileDataReceiver(FileWriter& writer) : writer_(&writer) {}

  void Start() override {}
  void Receive(ConstData bytes) override { *writer_ << bytes; }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  FileWriter* writer_;
};
