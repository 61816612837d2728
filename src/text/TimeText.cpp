#include "text/TimeText.h"

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "text/GrammarBuilder.h"

// ---- Writing ---------------------------------------------------------------------------------

namespace {

using TextView::Bytes;

// Writes the decimal digits of value, zero-filled to at least width digits, cutting what does not fit.
void WriteNumber(Buffer& b, unsigned long long value, uint32_t width) {
  Numeral n(value, 10);
  n.PadTo(width);
  b << n.Text();
}

template <uint32_t N, class Writer>
USAsciiStringOfCapacity<N> Render(const Writer& write) {
  unsigned char storage[N];
  Buffer b(Data(storage, N));
  write(b);
  return USAsciiStringOfCapacity<N>(b.Written());
}

void WriteISODate(Buffer& b, const DateRecord& d) {
  WriteNumber(b, d.year, 4);
  b.Put('-');
  b << Bytes(MonthToTwoDigits(d.month));
  b.Put('-');
  WriteNumber(b, d.day, 2);
}

} // namespace

Buffer& operator<<(Buffer& b, const DateRecord& d) {
  b << d.DayOfWeek();
  b.Put(',');
  b.Put(' ');
  WriteNumber(b, d.day, 2);
  b.Put(' ');
  b << d.month;
  b.Put(' ');
  WriteNumber(b, d.year, 4);
  return b;
}

USAsciiStringOfCapacity<16> DateToText(const DateRecord& d) {
  return Render<16>([&](Buffer& b) { b << d; });
}

USAsciiStringOfCapacity<10> DateToISO8601Text(const DateRecord& d) {
  return Render<10>([&](Buffer& b) { WriteISODate(b, d); });
}

Buffer& operator<<(Buffer& b, const TimeOfDay& t) {
  WriteNumber(b, t.hour, 2);
  b.Put(':');
  WriteNumber(b, t.minute, 2);
  b.Put(':');
  WriteNumber(b, t.second, 2);
  return b;
}

USAsciiStringOfCapacity<8> TimeOfDayToText(const TimeOfDay& t) {
  return Render<8>([&](Buffer& b) { b << t; });
}

Buffer& operator<<(Buffer& b, const TimeZone& z) {
  const int64_t seconds = z.Seconds();
  b.Put(seconds < 0 ? '-' : '+');
  const int64_t minutes = (seconds < 0 ? -seconds : seconds) / 60;
  WriteNumber(b, static_cast<unsigned long long>(minutes / 60), 2);
  WriteNumber(b, static_cast<unsigned long long>(minutes % 60), 2);
  return b;
}

USAsciiStringOfCapacity<5> TimeZoneToText(TimeZone z) {
  return Render<5>([&](Buffer& b) { b << z; });
}

Buffer& operator<<(Buffer& b, const TimeObject& t) {
  b << t.date;
  b.Put(' ');
  b << t.time;
  b.Put(' ');
  return b << t.zone;
}

USAsciiStringOfCapacity<31> TimeToText(const TimeObject& t) {
  return Render<31>([&](Buffer& b) { b << t; });
}

USAsciiStringOfCapacity<31> TimeToText(Instant i, TimeZone z) {
  return TimeToText(TimeObject(i, z));
}

const USAsciiStringOfCapacity<31>& GMTTimeTextCache::Text(Instant instant) {
  if (!made_ || !(instant == instant_)) {
    text_ = TimeToText(instant, TimeZone(0));
    instant_ = instant;
    made_ = true;
  }
  return text_;
}

USAsciiStringOfCapacity<19> TimeToExcelText(const TimeObject& t) {
  return Render<19>([&](Buffer& b) {
    WriteISODate(b, t.date);
    b.Put(' ');
    b << t.time;
  });
}

USAsciiStringOfCapacity<25> TimeToISO8601Text(const TimeObject& t) {
  return Render<25>([&](Buffer& b) {
    WriteISODate(b, t.date);
    b.Put('T');
    b << t.time;
    b << t.zone;
  });
}

Buffer& operator<<(Buffer& b, const ZonedTimeOfDay& t) {
  b << t.time;
  b.Put(' ');
  return b << t.zone;
}

USAsciiStringOfCapacity<14> ZonedTimeOfDayToText(const ZonedTimeOfDay& t) {
  return Render<14>([&](Buffer& b) { b << t; });
}

// ---- Lexing ----------------------------------------------------------------------------------

void TimeNumeralLexeme::Start(LexerPosition) {
  value_ = 0;
  digitCount_ = 0;
}

void TimeNumeralLexeme::Lex(LexerRange, ConstBuffer& in) {
  while (!in.IsEmpty()) {
    const unsigned char b = *in.Next();
    if (b < '0' || b > '9') {
      Deliver();
      return;
    }
    // Only numerals of up to four digits are used; longer ones just count.
    if (digitCount_ < 5)
      value_ = value_ * 10 + (b - '0');
    ++digitCount_;
    in.Advance(1);
  }
}

void TimeNumeralLexeme::End(LexerRange) {
  Deliver();
}

void TimeNumeralLexeme::Deliver() {
  switch (digitCount_) {
  case 1:
    acceptor_.AcceptOneDigit(value_);
    break;
  case 2:
    acceptor_.AcceptTwoDigits(value_);
    break;
  case 3:
    acceptor_.AcceptThreeDigits(value_);
    break;
  case 4:
    acceptor_.AcceptFourDigits(value_);
    break;
  default:
    acceptor_.AcceptOtherNumeral();
    break;
  }
}

const TokenTable<TimeParsingAction>& TimeLexer::ReservedWords() {
  using T = TimeLanguage;
  constexpr int32_t h = 3600;
  // Sorted by text in byte order; ended by the default row.
  static const TokenTableAssociation<TimeParsingAction> rows[] = {
      {"a", {T::MilitaryZone, 1 * h}},
      {"apr", {T::MonthName, 4}},
      {"aug", {T::MonthName, 8}},
      {"b", {T::MilitaryZone, 2 * h}},
      {"c", {T::MilitaryZone, 3 * h}},
      {"cdt", {T::ZoneName, -18000}},
      {"cst", {T::ZoneName, -21600}},
      {"d", {T::MilitaryZone, 4 * h}},
      {"dec", {T::MonthName, 12}},
      {"e", {T::MilitaryZone, 5 * h}},
      {"edt", {T::ZoneName, -14400}},
      {"est", {T::ZoneName, -18000}},
      {"f", {T::MilitaryZone, 6 * h}},
      {"feb", {T::MonthName, 2}},
      {"fri", {T::DayName, 5}},
      {"g", {T::MilitaryZone, 7 * h}},
      {"gmt", {T::ZoneName, 0}},
      {"h", {T::MilitaryZone, 8 * h}},
      {"i", {T::MilitaryZone, 9 * h}},
      {"jan", {T::MonthName, 1}},
      {"jul", {T::MonthName, 7}},
      {"jun", {T::MonthName, 6}},
      {"k", {T::MilitaryZone, 10 * h}},
      {"l", {T::MilitaryZone, 11 * h}},
      {"m", {T::MilitaryZone, 12 * h}},
      {"mar", {T::MonthName, 3}},
      {"may", {T::MonthName, 5}},
      {"mdt", {T::ZoneName, -21600}},
      {"mon", {T::DayName, 1}},
      {"mst", {T::ZoneName, -25200}},
      {"n", {T::MilitaryZone, -1 * h}},
      {"nov", {T::MonthName, 11}},
      {"o", {T::MilitaryZone, -2 * h}},
      {"oct", {T::MonthName, 10}},
      {"p", {T::MilitaryZone, -3 * h}},
      {"pdt", {T::ZoneName, -25200}},
      {"pst", {T::ZoneName, -28800}},
      {"q", {T::MilitaryZone, -4 * h}},
      {"r", {T::MilitaryZone, -5 * h}},
      {"s", {T::MilitaryZone, -6 * h}},
      {"sat", {T::DayName, 6}},
      {"sep", {T::MonthName, 9}},
      {"sun", {T::DayName, 0}},
      {"t", {T::MilitaryZone, -7 * h}},
      {"thu", {T::DayName, 4}},
      {"tue", {T::DayName, 2}},
      {"u", {T::MilitaryZone, -8 * h}},
      {"ut", {T::ZoneName, 0}},
      {"v", {T::MilitaryZone, -9 * h}},
      {"w", {T::MilitaryZone, -10 * h}},
      {"wed", {T::DayName, 3}},
      {"x", {T::MilitaryZone, -11 * h}},
      {"y", {T::MilitaryZone, -12 * h}},
      {"z", {T::MilitaryZone, 0}},
      {nullptr, {T::End, 0}},
  };
  static const TokenTable<TimeParsingAction> table(rows);
  return table;
}

TimeLexer::TimeLexer(TimeLexemeAcceptor& acceptor)
    : SmallLanguageLexer(acceptor, ReservedWords(), Ascii::Numeric()) {}

// ---- Parsing ---------------------------------------------------------------------------------

void TimeParser::AcceptReservedWord(LexerRange, TimeParsingAction action) {
  Symbol(action.partOfSpeech, action.value);
}

void TimeParser::AcceptOneDigit(uint32_t value) {
  Symbol(TimeLanguage::OneDigit, value);
}
void TimeParser::AcceptTwoDigits(uint32_t value) {
  Symbol(TimeLanguage::TwoDigits, value);
}
void TimeParser::AcceptThreeDigits(uint32_t value) {
  Symbol(TimeLanguage::ThreeDigits, value);
}
void TimeParser::AcceptFourDigits(uint32_t value) {
  Symbol(TimeLanguage::FourDigits, value);
}

void TimeParser::AcceptOtherNumeral() {
  throw ParsingFailure();
}

// ---- The automaton ---------------------------------------------------------------------------

long TimeAutomaton::Value(uint32_t depth) {
  return values_[depth];
}

void TimeAutomaton::Reset() {
  values_.PopAll();
  dayMatches_ = true;
  zoneGiven_ = false;
}

void TimeAutomaton::PushNumber(long value) {
  values_.Push(value);
}

void TimeAutomaton::Add1900() {
  SmallLanguage::RequireDepth(values_, 1);
  values_.Top() += 1900;
}

void TimeAutomaton::BuildDate() {
  SmallLanguage::RequireDepth(values_, 3);
  date_.day = static_cast<uint8_t>(Value(2));
  date_.month = static_cast<Month>(static_cast<uint8_t>(Value(1)));
  date_.year = static_cast<uint32_t>(Value(0));
  values_.Pop();
  values_.Pop();
  values_.Pop();
}

void TimeAutomaton::CheckDay() {
  SmallLanguage::RequireDepth(values_, 1);
  dayMatches_ = static_cast<long>(date_.DayOfWeek()) == Value(0);
  values_.Pop();
}

void TimeAutomaton::BuildTimeWithSeconds() {
  SmallLanguage::RequireDepth(values_, 3);
  time_ = TimeOfDay(static_cast<uint8_t>(Value(2)), static_cast<uint8_t>(Value(1)),
                    static_cast<uint8_t>(Value(0)));
  values_.Pop();
  values_.Pop();
  values_.Pop();
}

void TimeAutomaton::BuildTimeWithNoSeconds() {
  SmallLanguage::RequireDepth(values_, 2);
  time_ = TimeOfDay(static_cast<uint8_t>(Value(1)), static_cast<uint8_t>(Value(0)), 0);
  values_.Pop();
  values_.Pop();
}

void TimeAutomaton::TakeZone(int32_t seconds) {
  zone_ = TimeZone(seconds);
  zoneGiven_ = true;
  values_.Pop();
}

void TimeAutomaton::MakeNamedZone() {
  SmallLanguage::RequireDepth(values_, 1);
  TakeZone(static_cast<int32_t>(Value(0)));
}

void TimeAutomaton::MakePositiveZone() {
  SmallLanguage::RequireDepth(values_, 1);
  const long v = Value(0);
  TakeZone(static_cast<int32_t>((v / 100 * 60 + v % 100) * 60));
}

void TimeAutomaton::MakeNegativeZone() {
  SmallLanguage::RequireDepth(values_, 1);
  const long v = Value(0);
  TakeZone(static_cast<int32_t>(-(v / 100 * 60 + v % 100) * 60));
}

void TimeAutomaton::MakeMilitaryZone() {
  SmallLanguage::RequireDepth(values_, 1);
  TakeZone(static_cast<int32_t>(Value(0)));
}

bool TimeAutomaton::Valid() const {
  return dayMatches_ && date_.Valid() && time_.Valid();
}

// ---- Grammars --------------------------------------------------------------------------------

namespace {

using TimeGrammarBuilder = GrammarBuilder<TimeLanguage, TimeRPNSemantics>;
using L = TimeLanguage;
using S = TimeRPNSemantics;

// The day, month and year productions shared by the full and the date grammars.
void AddDateProductions(TimeGrammarBuilder& g) {
  g.Add(L::MonthYear, {L::MonthName, L::FourDigits})
      .Add(L::MonthYear, {L::MonthName, L::ThreeDigits})
      .Add(L::MonthYear, {L::MonthName, L::TwoDigits}, &S::Add1900)
      .Add(L::Date, {L::OneDigit, L::MonthYear}, &S::BuildDate)
      .Add(L::Date, {L::TwoDigits, L::MonthYear}, &S::BuildDate);
}

// The two HoursMinutes productions of the time-of-day grammars (a one-digit hour allowed).
void AddHoursMinutes(TimeGrammarBuilder& g) {
  g.Add(L::HoursMinutes, {L::OneDigit, L::Colon, L::TwoDigits})
      .Add(L::HoursMinutes, {L::TwoDigits, L::Colon, L::TwoDigits});
}

// Built before main, while only one thread runs.
const bool grammarsBuilt =
    (TimeLexer::ReservedWords(), TimeLanguage::TheGrammar(), TimeLanguage::DateGrammar(),
     TimeLanguage::TimeOfDayGrammar(), TimeLanguage::ZonedTimeOfDayGrammar(), true);

} // namespace

const Grammar<TimeLanguage, TimeRPNSemantics>& TimeLanguage::TheGrammar() {
  static const TimeGrammarBuilder grammar([](TimeGrammarBuilder& g) {
    AddDateProductions(g);
    // A production that extends another is attached before it.
    g.Add(L::DayDate, {L::DayName, L::Comma, L::Date}, &S::CheckDay)
        .Add(L::DayDate, {L::Date})
        .Add(L::HoursMinutes, {L::TwoDigits, L::Colon, L::TwoDigits})
        .Add(L::ClockTime, {L::HoursMinutes, L::Colon, L::TwoDigits}, &S::BuildTimeWithSeconds)
        .Add(L::ClockTime, {L::HoursMinutes}, &S::BuildTimeWithNoSeconds)
        .Add(L::End, {L::DayDate, L::ClockTime, L::Plus, L::FourDigits}, &S::MakePositiveZone)
        .Add(L::End, {L::DayDate, L::ClockTime, L::Minus, L::FourDigits}, &S::MakeNegativeZone)
        .Add(L::End, {L::DayDate, L::ClockTime, L::ZoneName}, &S::MakeNamedZone)
        .Add(L::End, {L::DayDate, L::ClockTime, L::MilitaryZone})
        .Add(L::End, {L::DayDate, L::ClockTime});
  });
  return grammar.Get();
}

const Grammar<TimeLanguage, TimeRPNSemantics>& TimeLanguage::DateGrammar() {
  static const TimeGrammarBuilder grammar([](TimeGrammarBuilder& g) {
    AddDateProductions(g);
    g.Add(L::End, {L::DayName, L::Comma, L::Date}, &S::CheckDay).Add(L::End, {L::Date});
  });
  return grammar.Get();
}

const Grammar<TimeLanguage, TimeRPNSemantics>& TimeLanguage::TimeOfDayGrammar() {
  static const TimeGrammarBuilder grammar([](TimeGrammarBuilder& g) {
    AddHoursMinutes(g);
    g.Add(L::End, {L::HoursMinutes, L::Colon, L::TwoDigits}, &S::BuildTimeWithSeconds)
        .Add(L::End, {L::HoursMinutes}, &S::BuildTimeWithNoSeconds);
  });
  return grammar.Get();
}

const Grammar<TimeLanguage, TimeRPNSemantics>& TimeLanguage::ZonedTimeOfDayGrammar() {
  static const TimeGrammarBuilder grammar([](TimeGrammarBuilder& g) {
    AddHoursMinutes(g);
    g.Add(L::ClockTime, {L::HoursMinutes, L::Colon, L::TwoDigits}, &S::BuildTimeWithSeconds)
        .Add(L::ClockTime, {L::HoursMinutes}, &S::BuildTimeWithNoSeconds)
        .Add(L::End, {L::ClockTime, L::Plus, L::FourDigits}, &S::MakePositiveZone)
        .Add(L::End, {L::ClockTime, L::Minus, L::FourDigits}, &S::MakeNegativeZone)
        .Add(L::End, {L::ClockTime, L::ZoneName}, &S::MakeNamedZone)
        .Add(L::End, {L::ClockTime, L::MilitaryZone})
        .Add(L::End, {L::ClockTime});
  });
  return grammar.Get();
}

// ---- Reading ---------------------------------------------------------------------------------

namespace {

void Parse(const UStringRef<UTF8>& text, const Grammar<TimeLanguage, TimeRPNSemantics>& grammar,
           TimeAutomaton& automaton) {
  TimeParser parser(automaton, grammar);
  TimeLexer lexer(parser);
  SmallLanguage::Run(lexer, ConstData(text.begin(), text.end()));
}

void ParseTime(const UStringRef<UTF8>& text, TimeAutomaton& a) {
  Parse(text, TimeLanguage::TheGrammar(), a);
  if (!a.Date().Valid())
    throw NoSuchDate();
  if (!a.Time().Valid())
    throw NoSuchTimeOfDay();
  if (!a.DayMatches())
    throw WrongDayOfWeek();
}

void ParseZonedTimeOfDay(const UStringRef<UTF8>& text, TimeAutomaton& a) {
  Parse(text, TimeLanguage::ZonedTimeOfDayGrammar(), a);
  if (!a.Time().Valid())
    throw NoSuchTimeOfDay();
}

} // namespace

TimeObject TextToTime(const UStringRef<UTF8>& text) {
  TimeAutomaton a;
  ParseTime(text, a);
  if (!a.ZoneGiven())
    throw NoTimeZone();
  return TimeObject(a.Date(), a.Time(), a.Zone());
}

TimeObject TextToTime(const UStringRef<UTF8>& text, TimeZone z) {
  TimeAutomaton a;
  ParseTime(text, a);
  if (!a.ZoneGiven())
    return TimeObject(a.Date(), a.Time(), z);
  TimeObject t(a.Date(), a.Time(), a.Zone());
  t.SetTimeZone(z);
  return t;
}

DateRecord TextToDate(const UStringRef<UTF8>& text) {
  TimeAutomaton a;
  Parse(text, TimeLanguage::DateGrammar(), a);
  if (!a.Date().Valid())
    throw NoSuchDate();
  if (!a.DayMatches())
    throw WrongDayOfWeek();
  return a.Date();
}

TimeOfDay TextToTimeOfDay(const UStringRef<UTF8>& text) {
  TimeAutomaton a;
  Parse(text, TimeLanguage::TimeOfDayGrammar(), a);
  if (!a.Time().Valid())
    throw NoSuchTimeOfDay();
  return a.Time();
}

ZonedTimeOfDay TextToZonedTimeOfDay(const UStringRef<UTF8>& text) {
  TimeAutomaton a;
  ParseZonedTimeOfDay(text, a);
  if (!a.ZoneGiven())
    throw NoTimeZone();
  return ZonedTimeOfDay(a.Time(), a.Zone());
}

ZonedTimeOfDay TextToZonedTimeOfDay(const UStringRef<UTF8>& text, TimeZone z) {
  TimeAutomaton a;
  ParseZonedTimeOfDay(text, a);
  if (!a.ZoneGiven())
    return ZonedTimeOfDay(a.Time(), z);
  ZonedTimeOfDay t(a.Time(), a.Zone());
  t.SetTimeZone(z);
  return t;
}

TimeObject Text_YYYYMMDDhhmm_ToTimeObject(const UStringRef<UTF8>& text, const TimeZone& z) {
  const uint32_t length = static_cast<uint32_t>(text.SizeInUnits());
  if (length != 8 && length != 10 && length != 12 && length != 14)
    throw InvalidTime();
  const auto field = [&](uint32_t first, uint32_t count) { return ConstData(text.begin() + first, count); };
  TimeObject t(DateRecord(), TimeOfDay(), z);
  t.date.year = ReadAsciiDecimalNumeral(field(0, 4));
  t.date.month = static_cast<Month>(static_cast<uint8_t>(ReadAsciiSignedDecimalNumeral(field(4, 2))));
  t.date.day = static_cast<uint8_t>(ReadAsciiDecimalNumeral(field(6, 2)));
  if (length >= 10)
    t.time.hour = static_cast<uint8_t>(ReadAsciiDecimalNumeral(field(8, 2)));
  if (length >= 12)
    t.time.minute = static_cast<uint8_t>(ReadAsciiDecimalNumeral(field(10, 2)));
  if (length >= 14)
    t.time.second = static_cast<uint8_t>(ReadAsciiDecimalNumeral(field(12, 2)));
  // Out-of-range fields are refused here rather than wrapped into another date later.
  if (!t.date.Valid())
    throw NoSuchDate();
  if (!t.time.Valid())
    throw NoSuchTimeOfDay();
  return t;
}
