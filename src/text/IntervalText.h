#pragma once

// The text form of a TimeInterval: days, then hours, minutes and seconds with
// an optional fraction, as in "1 day, 01:01:01.500" or "-00:00:01". Reading
// runs the interval language: an IntervalLexer, an IntervalParser and an
// IntervalAutomaton that sums the value in seconds.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Containers.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "text/Lexer.h"
#include "text/Parser.h"

// Writes the text form.
Buffer& operator<<(Buffer& b, TimeInterval interval);
// Every interval fits.
USAsciiStringOfCapacity<33> IntervalToText(TimeInterval interval);
// ParsingFailure when the text does not follow the language. The value is summed in double-precision
// seconds and truncated, so a microsecond can be lost ("00:00:00.001001" reads as 1,000 microseconds).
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
                               public FloatingPointNumeralLexemeAcceptor,
                               public CharacterLexemeAcceptor,
                               public EndLexemeAcceptor {};

class IntervalLexer : public Lexer {
public:
  explicit IntervalLexer(IntervalLexemeAcceptor& acceptor);

  Lexeme& ChooseLexeme(unsigned char first) override;

  // "day" and "days"; the default token is End.
  static const TokenTable<IntervalLanguage::PartOfSpeech>& ReservedWords();
  // The digits and ".".
  static const ByteSet& NumericWithPeriod();

private:
  // A word is recognised only when it has at most 4 letters.
  unsigned char wordStorage_[5];
  ReservedWordLexeme<IntervalLanguage::PartOfSpeech> words_;
  FloatingPointNumeralLexeme numerals_;
  IgnoredTextLexeme blanks_;
  CharacterLexeme characters_;
  const ByteSet& whiteSpace_;
  const ByteSet& numeric_;
  const ByteSet& letters_;
};

class IntervalRPNSemantics {
public:
  virtual ~IntervalRPNSemantics() = default;
  virtual void Reset() {}
  virtual void PushNumber(double value) = 0;
  virtual void MakeDays() = 0;
  virtual void MakeHoursMinutesSeconds() = 0;
  virtual void AddTimes() = 0;
  virtual void Negate() = 0;
};

// Computes the value; every value on its stack is a number of seconds.
class IntervalAutomaton : public IntervalRPNSemantics {
public:
  IntervalAutomaton() = default;

  void Reset() override;
  void PushNumber(double value) override;
  void MakeDays() override;
  void MakeHoursMinutesSeconds() override;
  void AddTimes() override;
  void Negate() override;

  // The top in microseconds, truncated toward zero and held to the 64-bit range.
  TimeInterval Result() const;

private:
  void Need(uint32_t count) const;

  mutable FiniteStack<double, 4> values_;
};

class IntervalParser : public IntervalLexemeAcceptor {
public:
  explicit IntervalParser(IntervalRPNSemantics& semantics)
      : semantics_(semantics), parser_(IntervalLanguage::TheGrammar(), semantics) {}

  void AcceptNumeral(double value) override;
  void AcceptReservedWord(LexerRange range, IntervalLanguage::PartOfSpeech p) override;
  void AcceptOrdinaryWord(LexerRange range, ConstData word) override;
  void AcceptWordOverflow(LexerRange range) override;
  void AcceptCharacter(LexerRange range, unsigned char character) override;
  void AcceptEnd(LexerPosition position) override;
  void Reset() override;

private:
  void Symbol(IntervalLanguage::PartOfSpeech p);

  IntervalRPNSemantics& semantics_;
  Parser<IntervalLanguage, IntervalRPNSemantics> parser_;
};
