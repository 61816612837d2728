#include "formats/JSONParser.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "core/Ascii.h"
#include "core/Numerals.h"

namespace {

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool IsWhitespace(unsigned char c) {
  return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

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
  numberText_.Reset();
  Push(&JSONParser::ParseValue);
  state_ = &JSONParser::IgnoreByteOrderMark;
  receiver_->BeginDocument();
}

void JSONParser::Run(ConstBuffer& in) {
  while (!in.IsEmpty())
    (this->*state_)(in);
}

void JSONParser::Receive(ConstArrayOf<uint8_t> units) {
  ConstBuffer in(units.begin(), units.begin() + units.Size());
  Run(in);
}

void JSONParser::ReceiveEnd() {
  if (state_ == &JSONParser::IgnoreByteOrderMark) {
    // Fewer than three bytes in all: they cannot be a mark.
    state_ = &JSONParser::IgnoreWhitespace;
    ConstBuffer held(markBytes_, markBytes_ + markCount_);
    Run(held);
  }
  if (stackSize_ != 0)
    throw InvalidJSON();
  if (state_ == &JSONParser::MaybeParseDigits || state_ == &JSONParser::ParseFraction ||
      state_ == &JSONParser::ParseExponent) {
    SendNumber();
    state_ = &JSONParser::IgnoreWhitespace;
  }
  if (state_ != &JSONParser::IgnoreWhitespace)
    throw InvalidJSON();
  receiver_->EndDocument();
}

void JSONParser::Push(State state) {
  if (stackSize_ == sizeof stack_ / sizeof stack_[0])
    throw InvalidJSON();
  stack_[stackSize_++] = state;
}

void JSONParser::Pop() {
  if (stackSize_ == 0)
    throw InvalidJSON();
  state_ = stack_[--stackSize_];
}

void JSONParser::OpenBlock() {
  if (++depth_ > kMaximumDepth)
    throw InvalidJSON();
}

void JSONParser::BeginMember() {
  Push(&JSONParser::ContinueObject);
  Push(&JSONParser::ParseValue);
  Push(&JSONParser::ParseColon);
  Push(&JSONParser::ParseString);
  receiver_->BeginKey();
  keyMode_ = true;
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::BeginStringBody() {
  utf8Owed_ = 0;
  state_ = &JSONParser::ParseStringBody;
}

void JSONParser::IgnoreByteOrderMark(ConstBuffer& in) {
  while (markCount_ < 3 && !in.IsEmpty())
    markBytes_[markCount_++] = in.Get();
  if (markCount_ < 3)
    return;
  state_ = &JSONParser::IgnoreWhitespace;
  if (markBytes_[0] == 0xEF && markBytes_[1] == 0xBB && markBytes_[2] == 0xBF)
    return;
  ConstBuffer held(markBytes_, markBytes_ + 3);
  Run(held);
}

void JSONParser::IgnoreWhitespace(ConstBuffer& in) {
  while (!in.IsEmpty() && IsWhitespace(*in.Next()))
    in.Advance(1);
  if (!in.IsEmpty())
    Pop();
}

void JSONParser::ParseValue(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  switch (c) {
  case '{':
    in.Advance(1);
    OpenBlock();
    receiver_->BeginObject();
    Push(&JSONParser::ParseObject);
    state_ = &JSONParser::IgnoreWhitespace;
    return;
  case '[':
    in.Advance(1);
    OpenBlock();
    receiver_->BeginArray();
    Push(&JSONParser::ParseArray);
    state_ = &JSONParser::IgnoreWhitespace;
    return;
  case '"':
    in.Advance(1);
    receiver_->BeginString();
    keyMode_ = false;
    BeginStringBody();
    return;
  case 't':
    literalMatched_ = 0;
    state_ = &JSONParser::ParseTrue;
    return;
  case 'f':
    literalMatched_ = 0;
    state_ = &JSONParser::ParseFalse;
    return;
  case 'n':
    literalMatched_ = 0;
    state_ = &JSONParser::ParseNull;
    return;
  default:
    if (c == '-' || IsDigit(c)) {
      numberText_.Reset();
      state_ = &JSONParser::ParseNumber;
      return;
    }
    throw InvalidJSON();
  }
}

void JSONParser::ParseObject(ConstBuffer& in) {
  if (*in.Next() == '}') {
    in.Advance(1);
    --depth_;
    receiver_->EndObject();
    state_ = &JSONParser::IgnoreWhitespace;
    return;
  }
  BeginMember();
}

void JSONParser::ParseString(ConstBuffer& in) {
  if (*in.Next() != '"')
    throw InvalidJSON();
  in.Advance(1);
  BeginStringBody();
}

void JSONParser::ParseColon(ConstBuffer& in) {
  if (*in.Next() != ':')
    throw InvalidJSON();
  in.Advance(1);
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::ContinueObject(ConstBuffer& in) {
  const unsigned char c = in.Get();
  if (c == '}') {
    --depth_;
    receiver_->EndObject();
    state_ = &JSONParser::IgnoreWhitespace;
  } else if (c == ',') {
    BeginMember();
  } else {
    throw InvalidJSON();
  }
}

void JSONParser::ParseArray(ConstBuffer& in) {
  if (*in.Next() == ']') {
    in.Advance(1);
    --depth_;
    receiver_->EndArray();
    state_ = &JSONParser::IgnoreWhitespace;
    return;
  }
  Push(&JSONParser::ContinueArray);
  Push(&JSONParser::ParseValue);
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::ContinueArray(ConstBuffer& in) {
  const unsigned char c = in.Get();
  if (c == ']') {
    --depth_;
    receiver_->EndArray();
    state_ = &JSONParser::IgnoreWhitespace;
  } else if (c == ',') {
    Push(&JSONParser::ContinueArray);
    Push(&JSONParser::ParseValue);
    state_ = &JSONParser::IgnoreWhitespace;
  } else {
    throw InvalidJSON();
  }
}

void JSONParser::ParseStringBody(ConstBuffer& in) {
  const uint8_t* const run = in.Next();
  const uint8_t* const end = in.End();
  const uint8_t* p = run;
  while (p != end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      if (utf8Owed_ != 0)
        throw InvalidJSON();
      if (c == '"' || c == '\\')
        break;
      ++p;
      continue;
    }
    if (utf8Owed_ != 0) {
      if (c < utf8Low_ || c > utf8High_)
        throw InvalidJSON();
      --utf8Owed_;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
    } else if (c >= 0xC2 && c <= 0xDF) {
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
      throw InvalidJSON();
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
    state_ = &JSONParser::IgnoreWhitespace;
  } else {
    state_ = &JSONParser::ParseEscape;
  }
}

void JSONParser::ParseEscape(ConstBuffer& in) {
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
    state_ = &JSONParser::ParseUnicode;
    return;
  default:
    throw InvalidJSON();
  }
  receiver_->Receive(Text(&decoded, &decoded + 1));
  state_ = &JSONParser::ParseStringBody;
}

void JSONParser::ParseUnicode(ConstBuffer& in) {
  while (digitCount_ < 4 && !in.IsEmpty()) {
    const unsigned char c = *in.Next();
    if (!Ascii::HexDigits().Contains(c))
      throw InvalidJSON();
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
    state_ = &JSONParser::ParseLowSurrogate;
    return;
  }
  if (unitIndex_ == 1 ? !low : low)
    throw InvalidJSON();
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
  state_ = &JSONParser::ParseStringBody;
}

void JSONParser::ParseLowSurrogate(ConstBuffer& in) {
  if (MatchLiteral(in, "\\u"))
    state_ = &JSONParser::ParseUnicode;
}

bool JSONParser::MatchLiteral(ConstBuffer& in, ConstData literal) {
  while (literalMatched_ < literal.Length() && !in.IsEmpty()) {
    if (in.Get() != literal[literalMatched_])
      throw InvalidJSON();
    ++literalMatched_;
  }
  return literalMatched_ == literal.Length();
}

void JSONParser::ParseTrue(ConstBuffer& in) {
  if (!MatchLiteral(in, "true"))
    return;
  receiver_->ReceiveBool(true);
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::ParseFalse(ConstBuffer& in) {
  if (!MatchLiteral(in, "false"))
    return;
  receiver_->ReceiveBool(false);
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::ParseNull(ConstBuffer& in) {
  if (!MatchLiteral(in, "null"))
    return;
  receiver_->ReceiveNull();
  state_ = &JSONParser::IgnoreWhitespace;
}

void JSONParser::ParseNumber(ConstBuffer& in) {
  if (*in.Next() == '-')
    Store(in.Get());
  state_ = &JSONParser::StartNumber;
}

void JSONParser::StartNumber(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == '0') {
    Store(in.Get());
    state_ = &JSONParser::ParseFraction;
  } else if (c >= '1' && c <= '9') {
    numberPhase_ = 0;
    state_ = &JSONParser::MaybeParseDigits;
  } else {
    throw InvalidJSON();
  }
}

void JSONParser::ParseDigits(ConstBuffer& in) {
  if (!IsDigit(*in.Next()))
    throw InvalidJSON();
  Store(in.Get());
  state_ = &JSONParser::MaybeParseDigits;
}

void JSONParser::MaybeParseDigits(ConstBuffer& in) {
  while (!in.IsEmpty() && IsDigit(*in.Next()))
    Store(in.Get());
  if (in.IsEmpty())
    return;
  if (numberPhase_ == 0) {
    state_ = &JSONParser::ParseFraction;
  } else if (numberPhase_ == 1) {
    state_ = &JSONParser::ParseExponent;
  } else {
    SendNumber();
    state_ = &JSONParser::IgnoreWhitespace;
  }
}

void JSONParser::ParseFraction(ConstBuffer& in) {
  if (*in.Next() == '.') {
    Store(in.Get());
    numberPhase_ = 1;
    state_ = &JSONParser::ParseDigits;
  } else {
    // An exponent may follow the integer part directly ("1e5").
    state_ = &JSONParser::ParseExponent;
  }
}

void JSONParser::ParseExponent(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == 'e' || c == 'E') {
    Store(in.Get());
    state_ = &JSONParser::ParseExponentSign;
  } else {
    SendNumber();
    state_ = &JSONParser::IgnoreWhitespace;
  }
}

void JSONParser::ParseExponentSign(ConstBuffer& in) {
  const unsigned char c = *in.Next();
  if (c == '+' || c == '-') {
    Store(in.Get());
  } else if (!IsDigit(c)) {
    throw InvalidJSON();
  }
  numberPhase_ = 2;
  state_ = &JSONParser::ParseDigits;
}

void JSONParser::SendNumber() {
  const ConstData text = numberText_.Written();
  const char* const begin = reinterpret_cast<const char*>(text.Start());
  const char* const end = begin + text.Length();
  // The grammar has been checked already: only the kind of number is left to decide.
  if (text.Contains('.') || text.Contains('e') || text.Contains('E')) {
    double value = 0;
    const std::from_chars_result r = std::from_chars(begin, end, value);
    if (r.ec == std::errc::result_out_of_range)
      value = ReadOutOfRange(text);
    else if (r.ec != std::errc() || r.ptr != end)
      throw InvalidJSON();
    // Like an integer beyond 64 bits, a number beyond the largest double has no value here (and infinity
    // has no JSON form to write it back).
    if (std::isinf(value))
      throw InvalidJSON();
    receiver_->ReceiveFloatingPoint(value);
    return;
  }
  long long signedValue = 0;
  const ReadNumeralResult::Value result = TryReadAsciiDecimalNumeral(text, signedValue);
  if (result == ReadNumeralResult::Read) {
    receiver_->ReceiveInteger(signedValue);
    return;
  }
  unsigned long long unsignedValue = 0;
  if (result == ReadNumeralResult::TooLarge && text[0] != '-' &&
      TryReadAsciiDecimalNumeral(text, unsignedValue) == ReadNumeralResult::Read) {
    receiver_->ReceiveUnsignedInteger(unsignedValue);
    return;
  }
  throw InvalidJSON();
}
