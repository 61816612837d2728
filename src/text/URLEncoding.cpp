#include "text/URLEncoding.h"

#include "core/Ascii.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

ByteSet Bytes(const char* list) {
  ByteSet set;
  for (const char* p = list; *p != '\0'; ++p)
    set.Add(static_cast<unsigned char>(*p));
  return set;
}

ByteSet MakeUnreserved() {
  ByteSet set;
  set.AddRange('A', 'Z').AddRange('a', 'z').AddRange('0', '9');
  return set | Bytes("-._~");
}

} // namespace

// ----------------------------------------------------------------------------------------------------------

URLEncoder::~URLEncoder() = default;

void URLEncoder::WritePending(Buffer& out) noexcept {
  while (pendingDigits_ > 0 && !out.IsFull()) {
    const unsigned digit = pendingDigits_ == 2 ? (byte_ >> 4) : (byte_ & 0x0Fu);
    out.Put(static_cast<unsigned char>(kHexDigits[digit]));
    --pendingDigits_;
  }
}

void URLEncoder::operator()(ConstBuffer& in, Buffer& out) {
  WritePending(out);
  if (pendingDigits_ > 0)
    return;
  while (!in.IsEmpty() && !out.IsFull()) {
    const unsigned char b = in.Get();
    if (keep_->Contains(b)) {
      out.Put(b);
      continue;
    }
    out.Put('%');
    byte_ = b;
    pendingDigits_ = 2;
    WritePending(out);
  }
}

bool URLEncoder::Flushed() const {
  return pendingDigits_ == 0;
}

void URLEncoder::Flush(Buffer& out) {
  WritePending(out);
}

const ByteSet& URLEncoder::Unreserved() {
  static const ByteSet set = MakeUnreserved();
  return set;
}

const ByteSet& URLEncoder::SubDelims() {
  static const ByteSet set = Bytes("!$&'()*+,;=");
  return set;
}

const ByteSet& URLEncoder::GenDelims() {
  static const ByteSet set = Bytes(":/?#[]@");
  return set;
}

const ByteSet& URLEncoder::Reserved() {
  static const ByteSet set = GenDelims() | SubDelims();
  return set;
}

const ByteSet& URLEncoder::PChar() {
  static const ByteSet set = Unreserved() | SubDelims() | Bytes(":@%");
  return set;
}

const ByteSet& URLEncoder::Query() {
  static const ByteSet set = PChar() | Bytes("/?");
  return set;
}

const ByteSet& URLEncoder::Fragment() {
  static const ByteSet set = Query();
  return set;
}

const ByteSet& URLEncoder::SegmentNc() {
  static const ByteSet set = PChar() - Bytes(":");
  return set;
}

const ByteSet& URLEncoder::Regname() {
  static const ByteSet set = Unreserved() | SubDelims() | Bytes("%");
  return set;
}

const ByteSet& URLEncoder::UserInfo() {
  static const ByteSet set = Unreserved() | SubDelims() | Bytes(":%");
  return set;
}

const ByteSet& URLEncoder::PlainTextNoPercent() {
  static const ByteSet set = [] {
    ByteSet s;
    s.AddRange(0x20, 0x7E).Remove('%');
    return s;
  }();
  return set;
}

uint32_t URLEncoder::EncodedLength(const UStringRef<UTF8>& text, const ByteSet& set) {
  uint32_t length = 0;
  for (const unsigned char b : EncodingCast<ConstData>(text))
    length += set.Contains(b) ? 1u : 3u;
  return length;
}

bool URLEncoder::IsEncoded(const UStringRef<UTF8>& text, const ByteSet& set) {
  for (const unsigned char b : EncodingCast<ConstData>(text))
    if (b != '%' && !set.Contains(b))
      return false;
  return true;
}

// ----------------------------------------------------------------------------------------------------------

URLDecoder::~URLDecoder() = default;

void URLDecoder::operator()(ConstBuffer& in, Buffer& out) {
  for (;;) {
    switch (state_) {
    case 0:
      while (!in.IsEmpty() && !out.IsFull()) {
        const unsigned char b = in.Get();
        if (b == '%') {
          state_ = 1;
          break;
        }
        out.Put(b);
      }
      if (state_ == 0)
        return;
      break;
    case 1:
      if (in.IsEmpty())
        return;
      if (Ascii::HexDigits().Contains(*in.Next())) {
        digit_ = in.Get();
        state_ = 2;
      } else {
        if (out.IsFull())
          return;
        out.Put('%');
        state_ = 0;
      }
      break;
    case 2:
      if (in.IsEmpty() || out.IsFull())
        return;
      if (Ascii::HexDigits().Contains(*in.Next())) {
        out.Put(
            static_cast<unsigned char>(Ascii::HexDigitValue(digit_) * 16 + Ascii::HexDigitValue(in.Get())));
        state_ = 0;
      } else {
        out.Put('%');
        state_ = 3;
      }
      break;
    default:
      if (out.IsFull())
        return;
      out.Put(digit_);
      state_ = 0;
      break;
    }
  }
}

bool URLDecoder::Flushed() const {
  return state_ == 0;
}

void URLDecoder::Flush(Buffer& out) {
  while (state_ != 0 && !out.IsFull()) {
    if (state_ == 1) {
      out.Put('%');
      state_ = 0;
    } else if (state_ == 2) {
      out.Put('%');
      state_ = 3;
    } else {
      out.Put(digit_);
      state_ = 0;
    }
  }
}
