#pragma once

// The writing side of MIME multipart bodies: parts given as lines are written between delimiter lines. Part
// lines pass through a MultipartBoundaryMaker over the writer's own boundary, so content that would end a
// part early is refused instead of written; the writer then holds a new random boundary, and the caller may
// write the whole message again under it.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "formats/Multipart.h"

// A boundary that is empty, longer than 70 bytes, ends with a blank or holds a byte RFC 2046 does not permit.
class BadMultipartBoundary : public DebuggableException {};
// A piece of line text holds CR or LF: the break would be written unannounced.
class LineContainsLineBreak : public DebuggableException {};
// A part line begins with "--" and the boundary. What was written so far is incomplete.
class PartContainsPartBoundary : public DebuggableException {};

class MultipartBoundary {
public:
  static constexpr uint32_t kCapacity = 80;
  static constexpr uint32_t kRandomLength = 32;

  // The text (cut at 80 bytes), with addRandom a blank if it was not empty and up to 32 random characters of
  // the 73-character alphabet; then validated. BadMultipartBoundary keeps the previous boundary: a writer is
  // never left with one that its own output could not be split by.
  void ChooseNewBoundary(ConstData text, bool addRandom);

  ConstData Written() const noexcept { return text_.Written(); }

private:
  BufferOfSize<kCapacity> text_;
};

// Writes delimiter lines and part content to the output lines.
class MultipartBoundaryWriter : public MultipartBoundaryReceiver {
public:
  MultipartBoundaryReceiver& operator()(LineReceiver& output) {
    output_ = &output;
    return *this;
  }
  LineReceiver& Output() const noexcept { return *output_; }

  // A break, "--" and the boundary (and "--" when closing), a break; the breaks are empty at the position.
  void WriteDelimiter(unsigned long long position, ConstData boundary, bool close);

  void Receive(ConstData piece) override { output_->Receive(piece); }
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override {
    output_->ReceiveLineBreak(lineBreak);
  }

private:
  LineReceiver* output_ = &LineReceiver::Ignore();
  BufferOfSize<MultipartBoundary::kCapacity> delimiter_;
};

// Between a part's MultipartBoundaryMaker and the writer: passes text and breaks, refuses text holding a
// break and a line that would delimit (after choosing a new random boundary). Start and ReceiveEnd stay here.
class MultipartPartValidator : public MultipartBoundaryReceiver {
public:
  MultipartBoundaryReceiver& operator()(MultipartBoundaryReceiver& target, MultipartBoundary* boundary) {
    target_ = &target;
    boundary_ = boundary;
    return *this;
  }

  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override {
    target_->ReceiveLineBreak(lineBreak);
  }
  void ReceiveBoundary(Range<unsigned long long>) override { Refuse(); }
  void ReceiveFinalBoundary(Range<unsigned long long>) override { Refuse(); }

private:
  [[noreturn]] void Refuse();

  MultipartBoundaryReceiver* target_ = nullptr;
  MultipartBoundary* boundary_ = nullptr;
};

// With a LineFlattener on CR LF, parts P1 and P2 under boundary B are written as
// "\r\n--B\r\nP1\r\n--B\r\nP2\r\n--B--\r\n". The caller writes the Content-Type field with Boundary() itself.
class MultipartWriter : public MultipartReceiver {
public:
  // A random 32-character boundary.
  MultipartWriter();
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  // BadMultipartBoundary for text that is no boundary.
  void SetBoundary(ConstData text) { boundary_.ChooseNewBoundary(text, false); }
  ConstData Boundary() const noexcept { return boundary_.Written(); }

  MultipartReceiver& operator()(LineReceiver& output);

  void Start(unsigned long long position) override;
  // The part's lines, their breaks (a final one included) written unchanged.
  LineReceiver& StartPart(unsigned long long position) override;
  void EndPart(unsigned long long) override {}
  void ReceiveEnd(unsigned long long position) override;

private:
  MultipartBoundaryReceiver* output_ = nullptr;
  MultipartBoundary boundary_;
  MultipartBoundaryMaker boundaries_;
  MultipartPartValidator validator_;
  MultipartBoundaryWriter writer_;
};
