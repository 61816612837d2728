#pragma once

// The text form of a TimeInterval: days, then hours, minutes and seconds with
// an optional fraction, as in "1 day, 01:01:01.500" or "-00:00:01". Reading
// runs the interval language: an IntervalLexer, an IntervalParser and an
// IntervalAutomaton that sums the value exactly, so every written interval
// reads back unchanged.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Containers.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "text/Lexer.h"
#include "text/Parser.h"
#include "text/SmallLanguage.h"

// Writes the text form.
Buffer& operator<<(Buffer& b, TimeInterval interval);
// Every interval fits.
USAsciiStringOfCapacity<33> IntervalToText(TimeInterval interval);
// ParsingFailure when the text does not follow the language. Numerals are read exactly to 18 fraction
// digits (later digits are dropped); the sum is truncated toward zero to microseconds and held to the
// 64-bit range.
TimeInterval TextToInterval(ConstData text);
// Null where TextToInterval throws.
NullOr<TimeInterval> TryTextToInterval(ConstData text);

class IntervalRPNSemantics;

struct IntervalLanguage {
  enum PartOfSpeech : uint8_t {
    Number = 0,
    DayUnit = 1,
    Colon = 2,
    Comma = 3,
    Plus = 4,
    Minus = 5,
    Days = 6,
    Clock = 7,
    Magnitude = 8,
    End = 9,
  };

  // Built once (at start-up) and only read afterwards.
  static const Grammar<IntervalLanguage, IntervalRPNSemantics>& TheGrammar();
};

class IntervalLexemeAcceptor : public ReservedWordAcceptor<IntervalLanguage::PartOfSpeech>,
                               public DecimalNumeralLexemeAcceptor,
                               public CharacterLexemeAcceptor,
                               public EndLexemeAcceptor {};

class IntervalLexer : public SmallLanguageLexer<IntervalLanguage::PartOfSpeech, 4, DecimalNumeralLexeme> {
public:
  explicit IntervalLexer(IntervalLexemeAcceptor& acceptor);

  // "day" and "days"; the default token is End.
  static const TokenTable<IntervalLanguage::PartOfSpeech>& ReservedWords();
  // The digits and ".".
  static const ByteSet& NumericWithPeriod();
};

class IntervalRPNSemantics {
public:
  virtual ~IntervalRPNSemantics() = default;
  virtual void Reset() {}
  virtual void PushNumber(const DecimalNumeral& value) = 0;
  virtual void MakeDays() = 0;
  virtual void MakeHoursMinutesSeconds() = 0;
  virtual void AddTimes() = 0;
  virtual void Negate() = 0;
};

// Computes the value. Every value on its stack is a whole number of 10^-18 seconds: numerals of up to 18
// fraction digits and their sums and products are exact, and the range dwarfs that of an interval. Sums
// and products saturate.
class IntervalAutomaton : public IntervalRPNSemantics {
public:
  using Attoseconds = __int128;

  IntervalAutomaton() = default;

  void Reset() override;
  void PushNumber(const DecimalNumeral& value) override;
  void MakeDays() override;
  void MakeHoursMinutesSeconds() override;
  void AddTimes() override;
  void Negate() override;

  // The top in microseconds, truncated toward zero and held to the 64-bit range.
  TimeInterval Result() const;

private:
  mutable FiniteStack<Attoseconds, 4> values_;
};

class IntervalParser
    : public SmallLanguageParser<IntervalLanguage, IntervalRPNSemantics, IntervalLexemeAcceptor> {
public:
  explicit IntervalParser(IntervalRPNSemantics& semantics)
      : SmallLanguageParser(semantics, IntervalLanguage::TheGrammar()) {}

  void AcceptNumeral(const DecimalNumeral& value) override;
  void AcceptReservedWord(LexerRange range, IntervalLanguage::PartOfSpeech p) override;
};
