#pragma once

// Base64 (the standard alphabet of RFC 4648) as a filter and a whole-data helper. Values come from settings,
// certificates, protected secrets and headers, written by many hands, so decoding is lenient: anything
// outside the alphabet (padding, line breaks, blanks, the URL-safe '-' and '_') is skipped and an incomplete
// last group is dropped. Encoders belong beside the decoder here.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/UString.h"

// Never fails: a fresh decoder starts with nothing held, and bits left at the end (fewer than 8) are dropped.
class Base64Decoder : public DataFilter {
public:
  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;

  // Alphabet values by byte: A-Z 0-25, a-z 26-51, 0-9 52-61, '+' 62, '/' 63, every other byte -1.
  static const int8_t characterValues[256];
  // Self-test of the table (letters and digits carry their values, every byte outside the alphabet -1).
  static bool TableIsCorrect() noexcept;

private:
  uint32_t accumulator_ = 0;
  uint8_t bitsHeld_ = 0;
};

std::vector<unsigned char> Base64Decode(ConstData text);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(ConstData data);
AutoUString<UTF8> Base64EncodeU(ConstData data);
