/*
 * Undoes chunked transfer coding with a state machine whose progress lives in members, so a body
 * may be cut at any byte between calls. Decode copies chunk data in blocks and feeds framing bytes
 * to Step one at a time. Broken framing goes through Fail, which records the final state before it
 * throws.
 */
#include "httpserver/ChunkedBodyDecoder.h"

#include <cstring>

#include "core/Ascii.h"

void ChunkedBodyDecoder::Fail() {
  state_ = State::Failed;
  throw ChunkedBodyFramingError();
}

void ChunkedBodyDecoder::CountLineByte() {
  if (++line_ > kMaxLineLength)
    Fail();
}

void ChunkedBodyDecoder::Decode(ConstBuffer& in, Buffer& out) {
  if (state_ == State::Failed)
    throw ChunkedBodyFramingError();
  while (!in.IsEmpty() && state_ != State::Done) {
    if (state_ != State::Data) {
      Step(in.Get());
      continue;
    }
    if (out.IsFull())
      return;
    // n becomes the smallest of the input left, the room in out and the data left in the chunk.
    // The 64-bit remaining_ is narrowed only once it has proved smaller than n.
    uint32_t n = in.RemainingLength() < out.FreeLength() ? in.RemainingLength() : out.FreeLength();
    if (remaining_ < n)
      n = static_cast<uint32_t>(remaining_);
    std::memcpy(out.Next(), in.Next(), n);
    out.Advance(n);
    in.Advance(n);
    remaining_ -= n;
    if (remaining_ == 0)
      state_ = State::DataCR;
  }
}

void ChunkedBodyDecoder::Step(unsigned char byte) {
  switch (state_) {
  case State::Size: {
    if (Ascii::HexDigits().Contains(byte)) {
      if (digits_ == kMaxSizeDigits)
        Fail();
      ++digits_;
      CountLineByte();
      // "1A" gives 1, then 1 << 4 | 10 = 26. The limit of 16 digits keeps the 64-bit value from
      // overflowing, and remaining_ starts at 0 because Data has used up the previous chunk.
      remaining_ = remaining_ << 4 | Ascii::HexDigitValue(byte);
      return;
    }
    if (digits_ == 0)
      Fail();
    if (byte == '\r') {
      state_ = State::SizeLF;
      return;
    }
    // Extensions (and blanks before them) are read over; nothing in the relay uses them.
    if (byte != ';' && byte != ' ' && byte != '\t')
      Fail();
    CountLineByte();
    state_ = State::Extension;
    return;
  }
  case State::Extension:
    if (byte == '\r') {
      state_ = State::SizeLF;
      return;
    }
    if (byte == '\n')
      Fail();
    CountLineByte();
    return;
  case State::SizeLF:
    if (byte != '\n')
      Fail();
    line_ = 0;
    digits_ = 0;
    state_ = remaining_ == 0 ? State::Trailer : State::Data;
    return;
  case State::DataCR:
    if (byte != '\r')
      Fail();
    state_ = State::DataLF;
    return;
  case State::DataLF:
    if (byte != '\n')
      Fail();
    state_ = State::Size;
    return;
  case State::Trailer:
    if (byte == '\r') {
      // A CR with no line bytes before it belongs to the empty line that ends the body.
      state_ = line_ == 0 ? State::EndLF : State::TrailerLF;
      return;
    }
    if (byte == '\n')
      Fail();
    CountLineByte();
    return;
  case State::TrailerLF:
    if (byte != '\n')
      Fail();
    line_ = 0;
    state_ = State::Trailer;
    return;
  case State::EndLF:
    if (byte != '\n')
      Fail();
    state_ = State::Done;
    return;
  case State::Data:
  case State::Done:
  case State::Failed:
    return;
  }
}
