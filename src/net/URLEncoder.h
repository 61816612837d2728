#pragma once
// Views of percent-encoded URL text with escape-aware equality, over the encoder filters and byte sets.
#include <cstdint>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"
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
  // The decoded bytes read in the named encoding and converted to UTF-8; a character the encoding lacks
  // becomes a substitute, while a malformed sequence fails with the converter's CharacterSetResult.
  AutoUString<UTF8> DecodedUTextWithEncoding(const IANANamedTextEncoding& encoding) const;

  // Escapes compare equal to the bytes they stand for; letters compare with case.
  friend bool operator==(const URLEncodedData& a, const URLEncodedData& b) noexcept;

private:
  UStringRef<UTF8> text_;
};

// The order that agrees with ==: the decoded bytes (escapes read as == reads them) compared as unsigned
// bytes, the shorter first. Negative, zero or positive.
int Compare(const URLEncodedData& a, const URLEncodedData& b) noexcept;

// Owned percent-encoded text.
class URLEncodedString {
public:
  URLEncodedString() = default;
  explicit URLEncodedString(URLEncodedData data) : text_(data.Text()) {}
  // Copied as it stands, no check.
  explicit URLEncodedString(const UStringRef<UTF8>& text) : text_(text) {}

  URLEncodedData Data() const noexcept { return URLEncodedData(text_.Ref()); }
  UStringRef<UTF8> Text() const noexcept { return text_.Ref(); }

  friend bool operator==(const URLEncodedString& a, const URLEncodedString& b) noexcept {
    return a.Data() == b.Data();
  }

private:
  CopiedUString<UTF8> text_;
};
