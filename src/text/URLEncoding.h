#pragma once
// Percent-encoding filters: the byte sets that say which bytes each part of a URL may carry unescaped, and
// the streaming encoder and decoder. They sit with the text services because escaping is a text operation
// (PercentEncoding uses them too); the URL model above builds on them.
#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"

// Escapes every byte outside its set as "%" and two lower-case hexadecimal digits.
class URLEncoder : public DataFilter {
public:
  explicit URLEncoder(const ByteSet& keep) noexcept : keep_(&keep) {}
  ~URLEncoder() override;

  void operator()(ConstBuffer& in, Buffer& out) override;
  bool Flushed() const override;
  void Flush(Buffer& out) override;
  using DataFilter::operator();

  // The bytes each part of a URL may carry unescaped (RFC 3986 grammar names). The six component sets,
  // PChar to UserInfo, hold "%" so that text that already carries escapes is not escaped again.
  static const ByteSet& Unreserved();
  static const ByteSet& SubDelims();
  static const ByteSet& GenDelims();
  static const ByteSet& Reserved();
  static const ByteSet& PChar();
  static const ByteSet& Query();
  static const ByteSet& Fragment();
  static const ByteSet& SegmentNc();
  static const ByteSet& Regname();
  static const ByteSet& UserInfo();
  static const ByteSet& PlainTextNoPercent();

  // The length of the encoded form: the text's length plus 2 for every byte outside the set.
  static uint32_t EncodedLength(const UStringRef<UTF8>& text, const ByteSet& set);
  // True when every byte is in the set or is "%" (true for the empty text).
  static bool IsEncoded(const UStringRef<UTF8>& text, const ByteSet& set);

private:
  void WritePending(Buffer& out) noexcept;

  const ByteSet* keep_;
  unsigned char byte_ = 0;
  int pendingDigits_ = 0;
};

// Turns "%" and two hexadecimal digits into the byte they name; an incomplete escape is copied as it stands.
// "+" is an ordinary byte.
class URLDecoder : public DataFilter {
public:
  URLDecoder() noexcept = default;
  ~URLDecoder() override;

  void operator()(ConstBuffer& in, Buffer& out) override;
  bool Flushed() const override;
  void Flush(Buffer& out) override;
  using DataFilter::operator();

private:
  // 0 copying, 1 after "%", 2 after "%" and one digit, 3 "%" written and the held digit still to write.
  int state_ = 0;
  unsigned char digit_ = 0;
};
