#pragma once

// Hexadecimal text of bytes, as filters and whole-data helpers: digests, identifiers and stored keys are
// shown this way, and request fields carry bytes so. Written text is lower case; reading takes either case
// and nothing else, not even white space, because every caller reads a field that is exactly hex.

#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/UString.h"

// A byte that is not a hexadecimal digit, or an odd number of digits at the end.
class InvalidHexDigit : public DebuggableException {};

// Two lower-case digits per byte. When the output has room for only one more digit, the second waits for the
// next call or Flush.
class HexEncoder : public DataFilter {
public:
  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;
  bool Flushed() const override { return pending_ == 0; }
  void Flush(Buffer& out) override;
  // Forgets a pending digit.
  DataFilter& operator()() noexcept {
    pending_ = 0;
    return *this;
  }

  static unsigned char Digit1(unsigned char b) noexcept; // the high four bits
  static unsigned char Digit0(unsigned char b) noexcept; // the low four bits

private:
  uint8_t pending_ = 0; // 0, or the digit still to be written
};

// Pairs of digits of either case back to bytes. A pair split between two calls is decoded once its second
// digit arrives; bytes decoded before an error have been passed on.
class HexDecoder : public DataFilter {
public:
  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;
  bool Flushed() const override { return pending_ == 0; }
  // Throws InvalidHexDigit when half a pair is left.
  void Flush(Buffer& out) override;
  DataFilter& operator()() noexcept {
    pending_ = 0;
    return *this;
  }

  // 0 when in is empty; else takes one byte and returns it when it is in set, throwing InvalidHexDigit when
  // it is not.
  static unsigned char GetFiltered(ConstBuffer& in, const ByteSet& set);
  static unsigned char Decode(unsigned char high, unsigned char low) noexcept;

private:
  uint8_t pending_ = 0; // 0, or the first digit of an unfinished pair
};

std::string HexEncode(ConstData data);
AutoUString<UTF8> HexEncodeU(ConstData data);
// Throws InvalidHexDigit.
std::string HexDecode(ConstData data);
