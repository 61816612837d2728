#include "core/ManyVersion.h"

ConstManyVersionRef WithoutTrailingZeroes(ConstManyVersionRef version) noexcept {
  const uint32_t* end = version.end();
  while (end != version.begin() && end[-1] == 0)
    --end;
  return ConstManyVersionRef(version.begin(), end);
}

bool operator==(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  const uint32_t* p = a.begin();
  const uint32_t* q = b.begin();
  for (; p != a.end() && q != b.end(); ++p, ++q)
    if (*p != *q)
      return false;
  for (; p != a.end(); ++p)
    if (*p != 0)
      return false;
  for (; q != b.end(); ++q)
    if (*q != 0)
      return false;
  return true;
}

bool operator<=(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  const uint32_t* p = a.begin();
  const uint32_t* q = b.begin();
  for (; p != a.end() && q != b.end(); ++p, ++q)
    if (*p != *q)
      return *p < *q;
  for (; p != a.end(); ++p)
    if (*p != 0)
      return false;
  return true;
}

USAsciiStringOfCapacity<1407u> ManyVersionToText(ConstManyVersionRef version) {
  const ConstManyVersionRef parts = WithoutTrailingZeroes(version);
  unsigned char text[1407 + 11];
  uint32_t length = 0;
  for (const uint32_t* p = parts.begin(); p != parts.end(); ++p) {
    if (p != parts.begin())
      text[length++] = ',';
    unsigned char digits[10];
    uint32_t n = 0;
    uint32_t value = *p;
    do {
      digits[n++] = static_cast<unsigned char>('0' + value % 10u);
      value /= 10u;
    } while (value != 0);
    if (length + n > 1407u)
      throw ConstDataCapacityExceeded();
    while (n != 0)
      text[length++] = digits[--n];
  }
  return USAsciiStringOfCapacity<1407u>(ConstData(text, length));
}

ManyVersionOfSize<128u> TextToManyVersion(ConstData text) {
  ManyVersionOfSize<128u> version;
  ManyVersionMaker maker;
  StartReceiveAndEnd(maker(version), text);
  return version;
}

DataReceiver& ManyVersionMaker::operator()(ManyVersionOfSize<128u>& target) noexcept {
  target_ = &target;
  cursor_ = 0;
  state_ = State::BetweenTokens;
  value_ = 0;
  overflowed_ = false;
  return *this;
}

void ManyVersionMaker::Start() {
  cursor_ = 0;
  state_ = State::BetweenTokens;
  value_ = 0;
  overflowed_ = false;
}

void ManyVersionMaker::EndNumeral() noexcept {
  if (target_ != nullptr && cursor_ < 128u)
    (*target_)[cursor_++] = overflowed_ ? 0xFFFFFFFFu : static_cast<uint32_t>(value_);
  value_ = 0;
  overflowed_ = false;
  state_ = State::BetweenTokens;
}

void ManyVersionMaker::Receive(ConstData bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes.Start());
  const unsigned char* end = p + bytes.Length();
  for (; p != end && state_ != State::InText; ++p) {
    const unsigned char b = *p;
    if (b >= '0' && b <= '9') {
      const unsigned digit = b - '0';
      state_ = State::InNumeral;
      if (!overflowed_) {
        if (value_ > (~0ull - digit) / 10u)
          overflowed_ = true;
        else
          value_ = value_ * 10u + digit;
      }
      continue;
    }
    if (state_ == State::InNumeral)
      EndNumeral();
    if (b == ',' || b == ' ' || b == '\t' || b == '\n' || b == '\r')
      continue;
    // Anything else runs to the end of the text and is ignored.
    state_ = State::InText;
  }
}

void ManyVersionMaker::ReceiveEnd() {
  if (state_ == State::InNumeral)
    EndNumeral();
  if (target_ != nullptr)
    for (uint32_t i = cursor_; i < 128u; ++i)
      (*target_)[i] = 0;
}
