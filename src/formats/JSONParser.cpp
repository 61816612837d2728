#include "formats/JSONParser.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Ascii.h"
#include "core/Numerals.h"

namespace {

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Quotation mark, backslash and every byte of 0x80 and above.
constexpr struct EndsPlainText {
  bool ends[256];
  constexpr EndsPlainText() : ends() {
    for (int b = 0; b < 256; ++b)
      ends[b] = b == '"' || b == '\\' || b >= 0x80;
  }
  constexpr bool operator[](uint8_t b) const { return ends[b]; }
} kEndsPlainText;

UStringRef<UTF8> Text(const uint8_t* begin, const uint8_t* end) {
  return UStringRef<UTF8>(begin, end);
}

// Numerals below the smallest subnormal round to zero as strtod rounds them; the C locale keeps the decimal
// point a full stop whatever the process locale says.
double ReadOutOfRange(ConstData numeral) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char text[JSONParser::kMaximumNumberLength + 1];
  std::memcpy(text, numeral.Start(), numeral.Length());
  text[numeral.Length()] = 0;
  return strtod_l(text, nullptr, c);
}

} // namespace

void JSONParser::Start(const UTF8&) {
  stackSize_ = 0;
  depth_ = 0;
  markCount_ = 0;
  utf8Owed_ = 0;
  numberLength_ = 0;
  Push(State::ParseValue);
  state_ = State::IgnoreByteOrderMark;
  receiver_->BeginDocument();
}

void JSONParser::Receive(ConstArrayOf<uint8_t> units) {
  ConstBuffer in(units.begin(), units.begin() + units.Size());
  if (state_ == State::IgnoreByteOrderMark && !in.IsEmpty())
    IgnoreByteOrderMark(in);
  Run(in);
}

void JSONParser::ReceiveEnd() {
  if (state_ == State::IgnoreByteOrderMark) {
    // Fewer than three bytes in all: they cannot be a mark.
    state_ = State::IgnoreWhitespace;
    ConstBuffer held(markBytes_, markBytes_ + markCount_);
    Run(held);
  }
  if (stackSize_ != 0)
    ThrowInvalid();
  if (state_ == State::MaybeParseDigits || state_ == State::ParseFraction || state_ == State::ParseExponent) {
    SendNumber();
    state_ = State::IgnoreWhitespace;
  }
  if (state_ != State::IgnoreWhitespace)
    ThrowInvalid();
  receiver_->EndDocument();
}

void JSONParser::ThrowInvalid() {
  throw InvalidJSON();
}

void JSONParser::ThrowOverflow() {
  throw DataOverflow();
}

// After a token: straight to the state below when no whitespace follows, which saves a round through
// IgnoreWhitespace for most tokens of compact text.
[[gnu::always_inline]] inline void JSONParser::SkipWhitespace(ConstBuffer& in) {
  state_ = State::IgnoreWhitespace;
  if (!in.IsEmpty() && !Ascii::WhiteSpace().Contains(*in.Next()))
    Pop();
}

// Skips whitespace towards the next state's first byte. True when it is here (the state is then next);
// otherwise the parser waits in IgnoreWhitespace with next on the stack, as if it had been pushed.
[[gnu::always_inline]] inline bool JSONParser::ReachNext(ConstBuffer& in, State next) {
  const ByteSet& white = Ascii::WhiteSpace();
  while (!in.IsEmpty() && white.Contains(*in.Next()))
    in.Advance(1);
  if (in.IsEmpty()) {
    Push(next);
    state_ = State::IgnoreWhitespace;
    return false;
  }
  state_ = next;
  return true;
}

void JSONParser::OpenBlock() {
  if (++depth_ > kMaximumDepth)
    ThrowInvalid();
}

[[gnu::always_inline]] inline void JSONParser::BeginMember(ConstBuffer& in) {
  Push(State::ContinueObject);
  Push(State::ParseValue);
  Push(State::ParseColon);
  receiver_->BeginKey();
  keyMode_ = true;
  if (ReachNext(in, State::ParseString))
    ParseString(in);
}

void JSONParser::BeginStringBody() {
  utf8Owed_ = 0;
  state_ = State::ParseStringBody;
}

void JSONParser::IgnoreByteOrderMark(ConstBuffer& in) {
  while (markCount_ < 3 && !in.IsEmpty())
    markBytes_[markCount_++] = in.Get();
  if (markCount_ < 3)
    return;
  state_ = State::IgnoreWhitespace;
  if (markBytes_[0] == 0xEF && markBytes_[1] == 0xBB && markBytes_[2] == 0xBF)
    return;
  ConstBuffer held(markBytes_, markBytes_ + 3);
  Run(held);
}

[[gnu::always_inline]] inline void JSONParser::IgnoreWhitespace(ConstBuffer& in) {
  const ByteSet& white = Ascii::WhiteSpace();
  while (!in.IsEmpty() && white.Contains(*in.Next()))
    in.Advance(1);
  if (!in.IsEmpty())
    Pop();
}

[[gnu::always_inline]] inline void JSONParser::ParseValue(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  switch (c) {
  case '{':
    in.Advance(1);
    OpenBlock();
    receiver_->BeginObject();
    Push(State::ParseObject);
    SkipWhitespace(in);
    return;
  case '[':
    in.Advance(1);
    OpenBlock();
    receiver_->BeginArray();
    Push(State::ParseArray);
    SkipWhitespace(in);
    return;
  case '"':
    in.Advance(1);
    receiver_->BeginString();
    keyMode_ = false;
    BeginStringBody();
    if (!in.IsEmpty())
      ParseStringBody(in);
    return;
  case 't':
    literalMatched_ = 0;
    state_ = State::ParseTrue;
    return ParseTrue(in);
  case 'f':
    literalMatched_ = 0;
    state_ = State::ParseFalse;
    return ParseFalse(in);
  case 'n':
    literalMatched_ = 0;
    state_ = State::ParseNull;
    return ParseNull(in);
  default:
    if (c == '-' || IsDigit(c)) {
      numberLength_ = 0;
      numberIsFloat_ = false;
      state_ = State::ParseNumber;
      return ParseNumber(in);
    }
    ThrowInvalid();
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseObject(ConstBuffer& in) {
  if (*in.Next() == '}') {
    in.Advance(1);
    --depth_;
    receiver_->EndObject();
    SkipWhitespace(in);
    return;
  }
  BeginMember(in);
}

[[gnu::always_inline]] inline void JSONParser::ParseString(ConstBuffer& in) {
  if (*in.Next() != '"')
    ThrowInvalid();
  in.Advance(1);
  BeginStringBody();
  if (!in.IsEmpty())
    ParseStringBody(in);
}

[[gnu::always_inline]] inline void JSONParser::ParseColon(ConstBuffer& in) {
  if (*in.Next() != ':')
    ThrowInvalid();
  in.Advance(1);
  Pop(); // the ParseValue pushed with this colon
  if (ReachNext(in, State::ParseValue))
    ParseValue(in);
}

[[gnu::always_inline]] inline void JSONParser::ContinueObject(ConstBuffer& in) {
  const unsigned char c = in.Get();
  if (c == '}') {
    --depth_;
    receiver_->EndObject();
    SkipWhitespace(in);
  } else if (c == ',') {
    BeginMember(in);
  } else {
    ThrowInvalid();
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseArray(ConstBuffer& in) {
  if (*in.Next() == ']') {
    in.Advance(1);
    --depth_;
    receiver_->EndArray();
    SkipWhitespace(in);
    return;
  }
  // The byte is the value's first.
  Push(State::ContinueArray);
  state_ = State::ParseValue;
  ParseValue(in);
}

[[gnu::always_inline]] inline void JSONParser::ContinueArray(ConstBuffer& in) {
  const unsigned char c = in.Get();
  if (c == ']') {
    --depth_;
    receiver_->EndArray();
    SkipWhitespace(in);
  } else if (c == ',') {
    Push(State::ContinueArray);
    if (ReachNext(in, State::ParseValue))
      ParseValue(in);
  } else {
    ThrowInvalid();
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseStringBody(ConstBuffer& in) {
  const uint8_t* const run = in.Next();
  const uint8_t* const end = in.End();
  const uint8_t* p = run;
  while (p != end) {
    if (utf8Owed_ == 0) {
      // Plain ASCII text is the common case: one table look-up per byte.
      while (p != end && !kEndsPlainText[*p])
        ++p;
      if (p == end)
        break;
      const uint8_t c = *p;
      if (c < 0x80)
        break; // quotation mark or backslash
      if (c >= 0xC2 && c <= 0xDF) {
        utf8Owed_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        // No overlong forms (E0 80-9F) and no surrogates (ED A0-BF).
        utf8Owed_ = 2;
        utf8Low_ = c == 0xE0 ? 0xA0 : 0x80;
        utf8High_ = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        // No overlong forms (F0 80-8F) and nothing above U+10FFFF (F4 90-BF).
        utf8Owed_ = 3;
        utf8Low_ = c == 0xF0 ? 0x90 : 0x80;
        utf8High_ = c == 0xF4 ? 0x8F : 0xBF;
      } else {
        ThrowInvalid();
      }
    } else {
      const uint8_t c = *p;
      if (c < utf8Low_ || c > utf8High_)
        ThrowInvalid();
      --utf8Owed_;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
    }
    ++p;
  }
  if (p != run)
    receiver_->Receive(Text(run, p));
  in.Advance(static_cast<uint32_t>(p - run));
  if (p == end)
    return;
  in.Advance(1);
  if (*p == '"') {
    if (keyMode_)
      receiver_->EndKey();
    else
      receiver_->EndString();
    SkipWhitespace(in);
  } else {
    state_ = State::ParseEscape;
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseEscape(ConstBuffer& in) {
  unsigned char decoded;
  switch (in.Get()) {
  case '"':
    decoded = 0x22;
    break;
  case '\\':
    decoded = 0x5C;
    break;
  case '/':
    decoded = 0x2F;
    break;
  case 'b':
    decoded = 0x08;
    break;
  case 'f':
    decoded = 0x0C;
    break;
  case 'n':
    decoded = 0x0A;
    break;
  case 'r':
    decoded = 0x0D;
    break;
  case 't':
    decoded = 0x09;
    break;
  case 'u':
    unitIndex_ = 0;
    digitCount_ = 0;
    units_[0] = 0;
    state_ = State::ParseUnicode;
    return;
  default:
    ThrowInvalid();
  }
  receiver_->Receive(Text(&decoded, &decoded + 1));
  state_ = State::ParseStringBody;
}

[[gnu::always_inline]] inline void JSONParser::ParseUnicode(ConstBuffer& in) {
  while (digitCount_ < 4 && !in.IsEmpty()) {
    const unsigned char c = *in.Next();
    if (!Ascii::HexDigits().Contains(c))
      ThrowInvalid();
    in.Advance(1);
    units_[unitIndex_] = static_cast<uint16_t>(units_[unitIndex_] * 16 + Ascii::HexDigitValue(c));
    ++digitCount_;
  }
  if (digitCount_ < 4)
    return;
  const uint16_t unit = units_[unitIndex_];
  const bool high = (unit & 0xFC00) == 0xD800;
  const bool low = (unit & 0xFC00) == 0xDC00;
  if (unitIndex_ == 0 && high) {
    unitIndex_ = 1;
    digitCount_ = 0;
    units_[1] = 0;
    literalMatched_ = 0;
    state_ = State::ParseLowSurrogate;
    return;
  }
  if (unitIndex_ == 1 ? !low : low)
    ThrowInvalid();
  uint32_t code =
      unitIndex_ == 1 ? 0x10000u + ((uint32_t(units_[0]) - 0xD800u) << 10) + (unit - 0xDC00u) : unit;
  uint8_t bytes[4];
  uint32_t n;
  if (code < 0x80) {
    bytes[0] = static_cast<uint8_t>(code);
    n = 1;
  } else if (code < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    n = 4;
  }
  receiver_->Receive(Text(bytes, bytes + n));
  state_ = State::ParseStringBody;
}

[[gnu::always_inline]] inline void JSONParser::ParseLowSurrogate(ConstBuffer& in) {
  if (MatchLiteral(in, "\\u"))
    state_ = State::ParseUnicode;
}

[[gnu::always_inline]] inline bool JSONParser::MatchLiteral(ConstBuffer& in, ConstData literal) {
  if (literalMatched_ == 0 && in.RemainingLength() >= literal.Length() &&
      std::memcmp(in.Next(), literal.Start(), literal.Length()) == 0) {
    in.Advance(literal.Length());
    literalMatched_ = static_cast<uint8_t>(literal.Length());
    return true;
  }
  while (literalMatched_ < literal.Length() && !in.IsEmpty()) {
    if (in.Get() != literal[literalMatched_])
      ThrowInvalid();
    ++literalMatched_;
  }
  return literalMatched_ == literal.Length();
}

[[gnu::always_inline]] inline void JSONParser::ParseTrue(ConstBuffer& in) {
  if (!MatchLiteral(in, "true"))
    return;
  receiver_->ReceiveBool(true);
  SkipWhitespace(in);
}

[[gnu::always_inline]] inline void JSONParser::ParseFalse(ConstBuffer& in) {
  if (!MatchLiteral(in, "false"))
    return;
  receiver_->ReceiveBool(false);
  SkipWhitespace(in);
}

[[gnu::always_inline]] inline void JSONParser::ParseNull(ConstBuffer& in) {
  if (!MatchLiteral(in, "null"))
    return;
  receiver_->ReceiveNull();
  SkipWhitespace(in);
}

[[gnu::always_inline]] inline void JSONParser::ParseNumber(ConstBuffer& in) {
  if (*in.Next() == '-')
    Store(in.Get());
  state_ = State::StartNumber;
  if (!in.IsEmpty())
    StartNumber(in);
}

[[gnu::always_inline]] inline void JSONParser::StartNumber(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == '0') {
    Store(in.Get());
    state_ = State::ParseFraction;
    if (!in.IsEmpty())
      ParseFraction(in);
  } else if (c >= '1' && c <= '9') {
    numberPhase_ = 0;
    state_ = State::MaybeParseDigits;
    MaybeParseDigits(in);
  } else {
    ThrowInvalid();
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseDigits(ConstBuffer& in) {
  if (!IsDigit(*in.Next()))
    ThrowInvalid();
  Store(in.Get());
  state_ = State::MaybeParseDigits;
}

[[gnu::always_inline]] inline void JSONParser::MaybeParseDigits(ConstBuffer& in) {
  const uint8_t* const first = in.Next();
  const uint8_t* last = first;
  while (last != in.End() && IsDigit(*last))
    ++last;
  const uint32_t count = static_cast<uint32_t>(last - first);
  if (count > kMaximumNumberLength - numberLength_)
    ThrowOverflow();
  std::memcpy(numberText_ + numberLength_, first, count);
  numberLength_ = static_cast<uint8_t>(numberLength_ + count);
  in.Advance(count);
  if (in.IsEmpty())
    return;
  if (numberPhase_ == 0) {
    state_ = State::ParseFraction;
    ParseFraction(in);
  } else if (numberPhase_ == 1) {
    state_ = State::ParseExponent;
    ParseExponent(in);
  } else {
    SendNumber();
    SkipWhitespace(in);
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseFraction(ConstBuffer& in) {
  if (*in.Next() == '.') {
    Store(in.Get());
    numberIsFloat_ = true;
    numberPhase_ = 1;
    state_ = State::ParseDigits;
  } else {
    // An exponent may follow the integer part directly ("1e5").
    state_ = State::ParseExponent;
    ParseExponent(in);
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseExponent(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == 'e' || c == 'E') {
    Store(in.Get());
    numberIsFloat_ = true;
    state_ = State::ParseExponentSign;
    if (!in.IsEmpty())
      ParseExponentSign(in);
  } else {
    SendNumber();
    SkipWhitespace(in);
  }
}

[[gnu::always_inline]] inline void JSONParser::ParseExponentSign(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == '+' || c == '-') {
    Store(in.Get());
  } else if (!IsDigit(c)) {
    ThrowInvalid();
  }
  numberPhase_ = 2;
  state_ = State::ParseDigits;
}

void JSONParser::SendNumber() {
  const ConstData text(numberText_, numberLength_);
  const char* const begin = reinterpret_cast<const char*>(numberText_);
  const char* const end = begin + numberLength_;
  // The grammar has been checked already: only the kind of number is left to decide.
  if (numberIsFloat_) {
    double value = 0;
    const std::from_chars_result r = std::from_chars(begin, end, value);
    if (r.ec == std::errc::result_out_of_range)
      value = ReadOutOfRange(text);
    else if (r.ec != std::errc() || r.ptr != end)
      ThrowInvalid();
    // Like an integer beyond 64 bits, a number beyond the largest double has no value here (and infinity
    // has no JSON form to write it back).
    if (std::isinf(value))
      ThrowInvalid();
    receiver_->ReceiveFloatingPoint(value);
    return;
  }
  // Twenty digits at most fit 64 bits; -2^63 to 2^63 - 1 are signed, 2^63 to 2^64 - 1 unsigned.
  const bool negative = numberText_[0] == '-';
  uint64_t magnitude = 0;
  for (const char* p = begin + negative; p != end; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (UINT64_MAX - digit) / 10)
      ThrowInvalid();
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(INT64_MAX))
      receiver_->ReceiveInteger(static_cast<long long>(magnitude));
    else
      receiver_->ReceiveUnsignedInteger(magnitude);
    return;
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1)
    ThrowInvalid();
  receiver_->ReceiveInteger(static_cast<long long>(0 - magnitude));
}

// One loop over the input with every handler inlined, so that the cursor can stay in registers between
// tokens.
void JSONParser::Run(ConstBuffer& input) {
  // A local cursor whose address never leaves this function.
  ConstBuffer in = input;
  while (!in.IsEmpty()) {
    switch (state_) {
    case State::IgnoreByteOrderMark:
      // Receive and ReceiveEnd deal with the mark before they run the loop.
      input = in;
      IgnoreByteOrderMark(input);
      in = input;
      break;
    case State::IgnoreWhitespace:
      IgnoreWhitespace(in);
      break;
    case State::ParseValue:
      ParseValue(in);
      break;
    case State::ParseObject:
      ParseObject(in);
      break;
    case State::ParseString:
      ParseString(in);
      break;
    case State::ParseColon:
      ParseColon(in);
      break;
    case State::ContinueObject:
      ContinueObject(in);
      break;
    case State::ParseArray:
      ParseArray(in);
      break;
    case State::ContinueArray:
      ContinueArray(in);
      break;
    case State::ParseStringBody:
      ParseStringBody(in);
      break;
    case State::ParseEscape:
      ParseEscape(in);
      break;
    case State::ParseUnicode:
      ParseUnicode(in);
      break;
    case State::ParseLowSurrogate:
      ParseLowSurrogate(in);
      break;
    case State::ParseTrue:
      ParseTrue(in);
      break;
    case State::ParseFalse:
      ParseFalse(in);
      break;
    case State::ParseNull:
      ParseNull(in);
      break;
    case State::ParseNumber:
      ParseNumber(in);
      break;
    case State::StartNumber:
      StartNumber(in);
      break;
    case State::ParseDigits:
      ParseDigits(in);
      break;
    case State::MaybeParseDigits:
      MaybeParseDigits(in);
      break;
    case State::ParseFraction:
      ParseFraction(in);
      break;
    case State::ParseExponent:
      ParseExponent(in);
      break;
    case State::ParseExponentSign:
      ParseExponentSign(in);
      break;
    }
  }
  input = in;
}
