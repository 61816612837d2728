#pragma once

// The reading side of MIME multipart bodies and of multipart/signed messages, as streams of lines. Lines are
// matched against the delimiter byte by byte as they stream in: only the start of a line that could still
// be a delimiter (at most the 80-byte pattern) is held back, so a part of any size costs no memory. Checking
// the signature is left to the receiver of the parts.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/UString.h"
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
// delimiter belongs to the delimiter, not to the section before it. A boundary longer than RFC 2046's 70
// bytes delimits nothing: matching it by a cut prefix would let content that merely begins alike split it.
class MultipartBoundaryMaker : public LineReceiver {
public:
  static constexpr uint32_t kPatternCapacity = 80;
  static constexpr uint32_t kMaximumBoundaryLength = 70;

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
  bool tooLong_ = false;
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

// Each part of a multipart body as its own Start ... ReceiveEnd run of lines to one target, through a
// MultipartMaker: the break before a delimiter never reaches a part, the preamble and epilogue are dropped.
// The boundary is given without its leading "--".
class MultipartSplitter : public LineReceiver {
public:
  MultipartSplitter() = default;
  MultipartSplitter(LineReceiver& target, const UStringRef<UTF8>& boundary) { (*this)(target, boundary); }
  MultipartSplitter(const MultipartSplitter&) = delete;
  MultipartSplitter& operator=(const MultipartSplitter&) = delete;

  LineReceiver& operator()(LineReceiver& target, const UStringRef<UTF8>& boundary);

  void Start(unsigned long long position) override { lines_->Start(position); }
  void Receive(ConstData piece) override { lines_->Receive(piece); }
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override { lines_->ReceiveLineBreak(lineBreak); }
  void ReceiveEnd(unsigned long long position) override { lines_->ReceiveEnd(position); }

private:
  class EveryPartTo : public MultipartReceiver {
  public:
    LineReceiver* target = &LineReceiver::Ignore();
    void Start(unsigned long long) override {}
    LineReceiver& StartPart(unsigned long long) override { return *target; }
    void EndPart(unsigned long long) override {}
    void ReceiveEnd(unsigned long long) override {}
  };

  EveryPartTo parts_;
  MultipartMaker maker_;
  LineReceiver* lines_ = &LineReceiver::Ignore();
};

// Behind a MultipartSplitter: the first part goes to the content receiver and, every line break as CR LF, to
// the digests; every later part, unchanged, to the signature-part receiver. The digested bytes are thus the
// first part's from the line after the first delimiter up to its last line's end.
class SignatureSplitter : public LineReceiver {
public:
  SignatureSplitter() = default;
  SignatureSplitter(LineReceiver& content, DataReceiver& digests, LineReceiver& signatureParts) {
    (*this)(content, digests, signatureParts);
  }

  LineReceiver& operator()(LineReceiver& content, DataReceiver& digests, LineReceiver& signatureParts);
  void Reset() noexcept { firstPart_ = true; }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

  // Where the first part started and ended in the stream (0 until seen).
  unsigned long long FirstPartStart() const noexcept { return start_; }
  unsigned long long FirstPartEnd() const noexcept { return end_; }

private:
  LineReceiver* content_ = &LineReceiver::Ignore();
  DataReceiver* digests_ = &DataReceiver::Ignore();
  LineReceiver* signatureParts_ = &LineReceiver::Ignore();
  unsigned long long start_ = 0;
  unsigned long long end_ = 0;
  bool firstPart_ = true;
};

// Behind a MultipartSplitter: passes on the first part only, unverified, and drops everything after it.
class SignatureRemover : public LineReceiver {
public:
  explicit SignatureRemover(LineReceiver& target) : target_(&target) {}

  void Reset() noexcept { firstPart_ = true; }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

  unsigned long long FirstPartStart() const noexcept { return start_; }
  unsigned long long FirstPartEnd() const noexcept { return end_; }

private:
  LineReceiver* target_;
  unsigned long long start_ = 0;
  unsigned long long end_ = 0;
  bool firstPart_ = true;
};
