/*
 * Compares, combines, writes and reads versions as arrays of 32-bit parts. The comparisons give
 * two different orders: operator<= is total and suits sorted keys, while Dominates is partial and
 * leaves some pairs as conflicts. Both treat a missing part as zero, so views of different lengths
 * can be mixed freely. Text is read by a byte-driven state machine that fills its bound target
 * numeral by numeral, and the target is complete only after ReceiveEnd.
 */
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
  // At most one of the two tails is non-empty here, and it may hold only zeros: 1,2 equals 1,2,0
  // but not 1,2,0,4.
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
  // The first differing part decides, whatever follows: 1,9 comes before 2,0, although neither
  // dominates the other.
  for (; p != a.end() && q != b.end(); ++p, ++q)
    if (*p != *q)
      return *p < *q;
  // With equal leading parts, only a non-zero part left in a puts it after b. What is left in b
  // needs no look, since it can only make b equal or greater.
  for (; p != a.end(); ++p)
    if (*p != 0)
      return false;
  return true;
}

namespace {
uint32_t PartAt(ConstManyVersionRef v, uint32_t i) noexcept {
  return i < v.Count() ? v[i] : 0u;
}
uint32_t LongerCount(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  return a.Count() > b.Count() ? a.Count() : b.Count();
}
} // namespace

bool Dominates(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  const uint32_t n = LongerCount(a, b);
  for (uint32_t i = 0; i < n; ++i)
    if (PartAt(a, i) < PartAt(b, i))
      return false;
  return true;
}

// Defined through equality rather than by walking past the equal leading parts, so that a trailing zero
// part on one side cannot turn two equal versions into a strict domination.
bool StrictlyDominates(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  return Dominates(a, b) && !(a == b);
}

bool Conflicts(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  // 1,3 and 2,1 conflict: the first is behind in part 0, the second in part 1.
  return !Dominates(a, b) && !Dominates(b, a);
}

ManyVersionOfSize<128u> Sup(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  ManyVersionOfSize<128u> result;
  // Parts past the 128th are dropped from the result. Sup of 1,3 and 2,1 is 2,3, which dominates
  // both.
  const uint32_t n = LongerCount(a, b) < 128u ? LongerCount(a, b) : 128u;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = PartAt(a, i);
    const uint32_t y = PartAt(b, i);
    result[i] = x > y ? x : y;
  }
  return result;
}

ManyVersionOfSize<128u> Inf(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  ManyVersionOfSize<128u> result;
  // Beyond the shorter view the missing part is zero, and so is the minimum.
  uint32_t n = a.Count() < b.Count() ? a.Count() : b.Count();
  if (n > 128u)
    n = 128u;
  for (uint32_t i = 0; i < n; ++i)
    result[i] = a[i] < b[i] ? a[i] : b[i];
  return result;
}

USAsciiStringOfCapacity<1407u> ManyVersionToText(ConstManyVersionRef version) {
  const ConstManyVersionRef parts = WithoutTrailingZeroes(version);
  unsigned char text[1407 + 11];
  uint32_t length = 0;
  for (const uint32_t* p = parts.begin(); p != parts.end(); ++p) {
    // A comma may be written before the length check below, so the buffer has to be longer than
    // the 1407 bytes of the result.
    if (p != parts.begin())
      text[length++] = ',';
    unsigned char digits[10];
    uint32_t n = 0;
    uint32_t value = *p;
    // Runs at least once, so a zero between other parts is written as "0". Without it 1,0,2 would
    // become "1,,2", which reads back as 1,2.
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

// Keeps only a pointer, so the target must outlive the pushes that follow.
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
  // The cast keeps the low 32 bits: 4294967297 is stored as 1. Past the 128th part the numeral is
  // dropped, but the state is still reset.
  if (target_ != nullptr && cursor_ < 128u)
    (*target_)[cursor_++] = overflowed_ ? 0xFFFFFFFFu : static_cast<uint32_t>(value_);
  value_ = 0;
  overflowed_ = false;
  state_ = State::BetweenTokens;
}

// State, value and cursor survive between calls, so "12" followed by "3,4" gives 123,4.
void ManyVersionMaker::Receive(ConstData bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes.Start());
  const unsigned char* end = p + bytes.Length();
  for (; p != end && state_ != State::InText; ++p) {
    const unsigned char b = *p;
    if (b >= '0' && b <= '9') {
      const unsigned digit = b - '0';
      state_ = State::InNumeral;
      if (!overflowed_) {
        // Tests before multiplying, so value_ cannot wrap: 18446744073709551615 still fits, and a
        // last digit of 6 sets the flag.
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
  // A numeral at the very end has no separator to close it.
  if (state_ == State::InNumeral)
    EndNumeral();
  // Clears parts the target held before, which the numerals did not overwrite.
  if (target_ != nullptr)
    for (uint32_t i = cursor_; i < 128u; ++i)
      (*target_)[i] = 0;
}
