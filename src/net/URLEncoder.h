#pragma once
// Views of percent-encoded URL text with escape-aware equality, over the encoder filters and byte sets.
#include <cstdint>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/URLEncoding.h"

// A view of percent-encoded text; made from any text without a check.
class URLEncodedData {
public:
  URLEncodedData() noexcept = default;
  explicit URLEncodedData(const UStringRef<UTF8>& text) noexcept : text_(text) {}

  UStringRef<UTF8> Text() const noexcept { return text_; }
  const unsigned char* begin() const noexcept { return text_.begin(); }
  const unsigned char* end() const noexcept { return text_.end(); }
  bool IsEmpty() const noexcept { return text_.IsEmpty(); }

  // Decodes into the buffer; what does not fit is dropped.
  void DecodeInto(Buffer& out) const;
  // The decoded bytes taken as UTF-8, not validated.
  AutoUString<UTF8> DecodedUText() const;

  // Escapes compare equal to the bytes they stand for; letters compare with case.
  friend bool operator==(const URLEncodedData& a, const URLEncodedData& b) noexcept;

private:
  UStringRef<UTF8> text_;
};
