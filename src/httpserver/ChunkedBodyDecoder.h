#pragma once

// Request bodies sent with "Transfer-Encoding: chunked". The decoder takes the framing apart as the bytes
// come, in pieces of any size, and stops exactly at the end of the body: on a kept-alive connection the
// bytes after the last chunk's trailer belong to the next request, so they are never consumed. Sizes,
// extensions and trailer lines are bounded, so a peer can make us hold nothing but the current state.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"

// The body's framing is broken; the connection cannot be read any further.
class ChunkedBodyFramingError : public DebuggableException {};

class ChunkedBodyDecoder {
public:
  // Longest size line (digits and extensions) and longest trailer line, line break excluded.
  static constexpr uint32_t kMaxLineLength = 4096;
  // Hexadecimal digits of one chunk size, leading zeros included.
  static constexpr uint32_t kMaxSizeDigits = 16;

  // Takes framing and data from in and puts the data into out. Returns when in is used up, when out is full
  // while chunk data is waiting, or at the end of the body (in then starts with what follows it).
  // ChunkedBodyFramingError on bad framing; the decoder then fails every later call.
  void Decode(ConstBuffer& in, Buffer& out);

  // The final chunk and its trailer have been taken.
  bool Finished() const noexcept { return state_ == State::Done; }
  bool Failed() const noexcept { return state_ == State::Failed; }

private:
  enum class State : uint8_t {
    Size,      // hexadecimal digits of a chunk size
    Extension, // after the digits, up to the line's CR; ignored
    SizeLF,    // the LF of a size line
    Data,      // chunk data
    DataCR,    // the CR after chunk data
    DataLF,    // the LF after chunk data
    Trailer,   // a trailer line (or the empty line that ends the body)
    TrailerLF, // the LF of a trailer line
    EndLF,     // the LF of the empty last line
    Done,
    Failed,
  };

  [[noreturn]] void Fail();
  void CountLineByte();
  void Step(unsigned char byte);

  State state_ = State::Size;
  uint64_t remaining_ = 0; // size being read, then data still to come in the chunk
  uint32_t digits_ = 0;
  uint32_t line_ = 0; // bytes of the current size or trailer line
};
