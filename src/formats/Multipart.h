#pragma once

// The reading side of MIME multipart bodies and of multipart/signed messages, as streams of lines. Lines are
// matched against the delimiter byte by byte as they stream in: only the start of a line that could still
// be a delimiter (at most the 80-byte pattern) is held back, so a part of any size costs no memory. Checking
// the signature is left to the receiver of the parts.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/HashAlgorithm.h"
#include "formats/ContentType.h"
#include "formats/SignatureErrors.h"
#include "formats/StructuredField.h"

// A message given to the multipart/signed splitter is not multipart/signed (or has no Content-Type).
class NotASignedMessage : public NoVerifiedSignature {};

// What MultipartBoundaryMaker reports: the text and breaks of the lines between delimiters, and each
// delimiter with the range from the break before it to the end of its own break.
class MultipartBoundaryReceiver {
public:
  virtual ~MultipartBoundaryReceiver() = default;
  virtual void Start(unsigned long long) {}
  virtual void Receive(ConstData) {}
  virtual void ReceiveLineBreak(Range<unsigned long long>) {}
  virtual void ReceiveBoundary(Range<unsigned long long>) {}
  virtual void ReceiveFinalBoundary(Range<unsigned long long>) {}
  virtual void ReceiveEnd(unsigned long long) {}
};

// The parts of a multipart body; each part's lines go to the receiver StartPart hands out.
class MultipartReceiver {
public:
  virtual ~MultipartReceiver() = default;
  virtual void Start(unsigned long long position) = 0;
  virtual LineReceiver& StartPart(unsigned long long position) = 0;
  virtual void EndPart(unsigned long long position) = 0;
  virtual void ReceiveEnd(unsigned long long position) = 0;
};

// The signed content (with the digests the "micalg" parameter announces) and the signature parts of a
// multipart/signed body. The defaults drop both.
class MultipartSignedReceiver {
public:
  virtual ~MultipartSignedReceiver() = default;
  virtual void Start() {}
  virtual LineReceiver& StartSignedPart(HashAlgorithmSet) { return LineReceiver::Ignore(); }
  virtual LineReceiver& StartSignaturePart() { return LineReceiver::Ignore(); }
  virtual void ReceiveEnd() {}
};

// Finds the delimiter lines of a boundary: a line that begins with "--" and the boundary is a delimiter, the
// closing one when "--" follows directly; text after it on the line is ignored. The break before a
// delimiter belongs to the delimiter, not to the section before it. The pattern "--boundary--" is kept in 80
// bytes: a boundary of up to 76 bytes fits whole, a longer one is matched cut.
class MultipartBoundaryMaker : public LineReceiver {
public:
  static constexpr uint32_t kPatternCapacity = 80;

  MultipartBoundaryMaker() = default;
  MultipartBoundaryMaker(const MultipartBoundaryMaker&) = delete;
  MultipartBoundaryMaker& operator=(const MultipartBoundaryMaker&) = delete;

  LineReceiver& operator()(ConstData boundary, MultipartBoundaryReceiver& receiver);

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

  // The current line has matched "--" and the whole boundary.
  bool FoundBoundaryLine() const noexcept {
    return matched_ >= 2 && matched_ + 2 >= pattern_.WrittenLength();
  }
  // The current line has matched the whole pattern, the closing "--" included.
  bool FoundEndMarker() const noexcept { return matched_ == pattern_.WrittenLength(); }

private:
  void FlushHeldData();
  void FinishLine(unsigned long long end);

  MultipartBoundaryReceiver* receiver_ = nullptr;
  BufferOfSize<kPatternCapacity> pattern_;
  uint32_t matched_ = 0;
  Range<unsigned long long> lastBreak_;
  bool heldBreak_ = false;
  bool decided_ = false;
  bool closed_ = false;
};

// Sections between delimiters into parts: the preamble and the epilogue are dropped, a body that ends
// without its closing delimiter still ends its last part, a body without any delimiter has no part.
class MultipartMaker : public MultipartBoundaryReceiver {
public:
  MultipartMaker() = default;
  MultipartMaker(const MultipartMaker&) = delete;
  MultipartMaker& operator=(const MultipartMaker&) = delete;

  // The line receiver that takes the body.
  LineReceiver& operator()(ConstData boundary, MultipartReceiver& receiver);

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveBoundary(Range<unsigned long long> range) override;
  void ReceiveFinalBoundary(Range<unsigned long long> range) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  void StartSection(unsigned long long position, LineReceiver& lines);
  void EndSection(unsigned long long position);

  MultipartReceiver* receiver_ = nullptr;
  MultipartBoundaryMaker boundaries_;
  LineReceiver* section_ = &LineReceiver::Ignore();
  bool inPart_ = false;
};

// The first part is the signed content, every later one a signature part.
class MultipartSignedMaker : public MultipartReceiver {
public:
  MultipartSignedMaker() = default;
  MultipartSignedMaker(const MultipartSignedMaker&) = delete;
  MultipartSignedMaker& operator=(const MultipartSignedMaker&) = delete;

  MultipartReceiver& operator()(MultipartSignedReceiver& receiver, HashAlgorithmSet algorithms) {
    receiver_ = &receiver;
    algorithms_ = std::move(algorithms);
    return *this;
  }

  void Start(unsigned long long position) override;
  LineReceiver& StartPart(unsigned long long position) override;
  void EndPart(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  MultipartSignedReceiver* receiver_ = nullptr;
  HashAlgorithmSet algorithms_;
  bool firstPart_ = true;
};

// A message (from a MessageMaker) whose Content-Type must be multipart/signed: its body goes through a
// MultipartMaker on the "boundary" parameter to the receiver, with the "micalg" digests. Anything else
// throws NotASignedMessage at the body, before a line of it is read. "protocol" is not examined.
class MultipartSignedSplitter : public MessageReceiver {
public:
  MultipartSignedSplitter() = default;
  MultipartSignedSplitter(const MultipartSignedSplitter&) = delete;
  MultipartSignedSplitter& operator=(const MultipartSignedSplitter&) = delete;

  MessageReceiver& operator()(MultipartSignedReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long) override {}

private:
  MultipartSignedReceiver* receiver_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  MultipartSignedMaker signedMaker_;
  MultipartMaker multipartMaker_;
};

// Passes the signed content to a line receiver and drops the signature unread: for reading values out of
// a signed file without verifying it.
class MultipartSignedSignatureIgnorer : public MultipartSignedReceiver {
public:
  MultipartSignedSignatureIgnorer() = default;

  MultipartSignedReceiver& operator()(LineReceiver& signedContent) {
    signedContent_ = &signedContent;
    return *this;
  }

  LineReceiver& StartSignedPart(HashAlgorithmSet) override { return *signedContent_; }

private:
  LineReceiver* signedContent_ = &LineReceiver::Ignore();
};
