#pragma once

// Text forms of dates, times and zones, and their readers. The main form is
// the mail-style "Thu, 01 Jan 1970 00:00:00 +0000"; ISO 8601 and a spreadsheet
// form are written too, and a compact digit form is read. Reading runs the
// time language: a TimeLexer, a TimeParser with one of the TimeLanguage
// grammars, and a TimeAutomaton that builds the value.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Containers.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/Time.h"
#include "text/Lexer.h"
#include "text/Parser.h"
#include "text/SmallLanguage.h"

// The parsed date is not valid.
class NoSuchDate : public DebuggableException {};
// The parsed time of day is not valid.
class NoSuchTimeOfDay : public DebuggableException {};
// The day name does not match the date.
class WrongDayOfWeek : public DebuggableException {};
// A zone is required and the text has none.
class NoTimeZone : public DebuggableException {};
// Text_YYYYMMDDhhmm_ToTimeObject of a text that is not 8, 10, 12 or 14 bytes long.
class InvalidTime : public DebuggableException {};

// ---- Writing ---------------------------------------------------------------------------------
// Writers do not check their values: a month outside 1 to 12 throws InvalidMonth; a text longer than its
// capacity is cut, and a separator that finds the buffer full throws DataOverflow.

// "Thu, 01 Jan 1970"
Buffer& operator<<(Buffer& b, const DateRecord& d);
USAsciiStringOfCapacity<16> DateToText(const DateRecord& d);
// "1970-01-01"
USAsciiStringOfCapacity<10> DateToISO8601Text(const DateRecord& d);
// "00:00:00"
Buffer& operator<<(Buffer& b, const TimeOfDay& t);
USAsciiStringOfCapacity<8> TimeOfDayToText(const TimeOfDay& t);
// "+0000": sign, hours and minutes; leftover seconds are dropped.
Buffer& operator<<(Buffer& b, const TimeZone& z);
USAsciiStringOfCapacity<5> TimeZoneToText(TimeZone z);
// "Thu, 01 Jan 1970 00:00:00 +0000": the reading in the object's own zone.
Buffer& operator<<(Buffer& b, const TimeObject& t);
USAsciiStringOfCapacity<31> TimeToText(const TimeObject& t);
USAsciiStringOfCapacity<31> TimeToText(Instant i, TimeZone z);

// TimeToText in GMT, made again only when the instant differs from the last one: for a writer of the same
// second over and over (the date fields of a server's answers). Not for sharing between threads.
class GMTTimeTextCache {
public:
  const USAsciiStringOfCapacity<31>& Text(Instant instant);

private:
  bool made_ = false;
  Instant instant_;
  USAsciiStringOfCapacity<31> text_;
};
// "1970-01-01 00:00:00" (no zone).
USAsciiStringOfCapacity<19> TimeToExcelText(const TimeObject& t);
// "1970-01-01T00:00:00+0000"
USAsciiStringOfCapacity<25> TimeToISO8601Text(const TimeObject& t);
// "00:00:00 +0000"
Buffer& operator<<(Buffer& b, const ZonedTimeOfDay& t);
USAsciiStringOfCapacity<14> ZonedTimeOfDayToText(const ZonedTimeOfDay& t);

// ---- Reading ---------------------------------------------------------------------------------
// Each throws ParsingFailure for text outside the language, else the checks' exceptions above.

// The text must carry a zone; the reading as written, in the zone as written.
TimeObject TextToTime(const UStringRef<UTF8>& text);
// Text without a zone is read in z; text with one is converted into z. The result is always in z.
TimeObject TextToTime(const UStringRef<UTF8>& text, TimeZone z);
DateRecord TextToDate(const UStringRef<UTF8>& text);
// Allows a one-digit hour ("9:05").
TimeOfDay TextToTimeOfDay(const UStringRef<UTF8>& text);
ZonedTimeOfDay TextToZonedTimeOfDay(const UStringRef<UTF8>& text);
ZonedTimeOfDay TextToZonedTimeOfDay(const UStringRef<UTF8>& text, TimeZone z);
// "YYYYMMDD", "YYYYMMDDhh", "YYYYMMDDhhmm" or "YYYYMMDDhhmmss", read in z. Fields out of range throw
// NoSuchDate or NoSuchTimeOfDay; numeral errors pass through.
TimeObject Text_YYYYMMDDhhmm_ToTimeObject(const UStringRef<UTF8>& text, const TimeZone& z);

// ---- The time language -----------------------------------------------------------------------

class TimeRPNSemantics;

struct TimeLanguage {
  enum PartOfSpeech : uint8_t {
    DayName = 0,
    MonthName = 1,
    OneDigit = 2,
    TwoDigits = 3,
    ThreeDigits = 4,
    FourDigits = 5,
    ZoneName = 6,
    MilitaryZone = 7,
    Comma = 8,
    Colon = 9,
    Plus = 10,
    Minus = 11,
    HoursMinutes = 12,
    ClockTime = 13,
    MonthYear = 14,
    Date = 15,
    DayDate = 16,
    End = 18, // 17 is not used
  };

  // Built once (at start-up) and only read afterwards.
  static const Grammar<TimeLanguage, TimeRPNSemantics>& TheGrammar();
  static const Grammar<TimeLanguage, TimeRPNSemantics>& DateGrammar();
  static const Grammar<TimeLanguage, TimeRPNSemantics>& TimeOfDayGrammar();
  static const Grammar<TimeLanguage, TimeRPNSemantics>& ZonedTimeOfDayGrammar();
};

// The token of a time keyword.
struct TimeParsingAction {
  TimeLanguage::PartOfSpeech partOfSpeech;
  int32_t value;
};

class TimeNumeralLexemeAcceptor {
public:
  virtual ~TimeNumeralLexemeAcceptor() = default;
  virtual void AcceptOneDigit(uint32_t value) = 0;
  virtual void AcceptTwoDigits(uint32_t value) = 0;
  virtual void AcceptThreeDigits(uint32_t value) = 0;
  virtual void AcceptFourDigits(uint32_t value) = 0;
  // Five digits or more.
  virtual void AcceptOtherNumeral() = 0;
};

// A run of decimal digits, reported by its digit count.
class TimeNumeralLexeme : public Lexeme {
public:
  explicit TimeNumeralLexeme(TimeNumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Start(LexerPosition position) override;
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

private:
  void Deliver();

  TimeNumeralLexemeAcceptor& acceptor_;
  uint32_t value_ = 0;
  uint32_t digitCount_ = 0;
};

class TimeLexemeAcceptor : public ReservedWordAcceptor<TimeParsingAction>,
                           public TimeNumeralLexemeAcceptor,
                           public CharacterLexemeAcceptor,
                           public EndLexemeAcceptor {};

class TimeLexer : public SmallLanguageLexer<TimeParsingAction, 3, TimeNumeralLexeme> {
public:
  explicit TimeLexer(TimeLexemeAcceptor& acceptor);

  // The 54 keywords, lower case, sorted; the default token is (End, 0).
  static const TokenTable<TimeParsingAction>& ReservedWords();
};

// The semantics of the time language: a stack of numbers and one action per production.
class TimeRPNSemantics {
public:
  virtual ~TimeRPNSemantics() = default;
  virtual void Reset() {}
  virtual void PushNumber(long value) = 0;
  virtual void Add1900() = 0;
  virtual void BuildDate() = 0;
  virtual void CheckDay() = 0;
  virtual void BuildTimeWithSeconds() = 0;
  virtual void BuildTimeWithNoSeconds() = 0;
  virtual void MakeNamedZone() = 0;
  virtual void MakePositiveZone() = 0;
  virtual void MakeNegativeZone() = 0;
  virtual void MakeMilitaryZone() = 0;
};

// Builds the date, time of day and zone.
class TimeAutomaton : public TimeRPNSemantics {
public:
  TimeAutomaton() = default;

  void Reset() override;
  void PushNumber(long value) override;
  void Add1900() override;
  void BuildDate() override;
  void CheckDay() override;
  void BuildTimeWithSeconds() override;
  void BuildTimeWithNoSeconds() override;
  void MakeNamedZone() override;
  void MakePositiveZone() override;
  void MakeNegativeZone() override;
  void MakeMilitaryZone() override;

  // The day name matches and date and time of day are valid.
  bool Valid() const;

  const DateRecord& Date() const { return date_; }
  const TimeOfDay& Time() const { return time_; }
  TimeZone Zone() const { return zone_; }
  bool ZoneGiven() const { return zoneGiven_; }
  bool DayMatches() const { return dayMatches_; }

private:
  long Value(uint32_t depth);
  // Sets the given zone in place of the value on top.
  void TakeZone(int32_t seconds);

  FiniteStack<long, 6> values_;
  DateRecord date_{0, static_cast<Month>(0), 0};
  TimeOfDay time_;
  TimeZone zone_;
  bool zoneGiven_ = false;
  bool dayMatches_ = true;
};

// The acceptor of the time language: turns lexemes into parts of speech for the parser.
class TimeParser : public SmallLanguageParser<TimeLanguage, TimeRPNSemantics, TimeLexemeAcceptor> {
public:
  TimeParser(TimeRPNSemantics& semantics, const Grammar<TimeLanguage, TimeRPNSemantics>& grammar)
      : SmallLanguageParser(semantics, grammar) {}

  void AcceptReservedWord(LexerRange range, TimeParsingAction action) override;
  void AcceptOneDigit(uint32_t value) override;
  void AcceptTwoDigits(uint32_t value) override;
  void AcceptThreeDigits(uint32_t value) override;
  void AcceptFourDigits(uint32_t value) override;
  void AcceptOtherNumeral() override;
};
