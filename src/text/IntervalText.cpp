/*
 * Converts a TimeInterval to text and back. Writing splits the microsecond count by repeated
 * division, from days down to single microseconds. Reading drives the text through a lexer into a
 * parser, whose grammar names the automaton method for each production; operands come before
 * operators, so a small stack holds the partial results. The grammar and the lexer's tables are
 * static and shared, while each call has its own automaton, parser and lexer.
 */
#include "text/IntervalText.h"

#include <limits>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "text/GrammarBuilder.h"

// ---- Writing ---------------------------------------------------------------------------------

namespace {

constexpr int64_t kMillisecond = 1000;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

void WriteNumber(Buffer& b, unsigned long long value, uint32_t width) {
  Numeral n(value, 10);
  n.PadTo(width);
  b << n.Text();
}

} // namespace

Buffer& operator<<(Buffer& b, TimeInterval interval) {
  int64_t v = interval.Microseconds();
  const bool negative = v < 0;
  const int64_t s = negative ? -1 : 1;
  if (negative)
    b.Put('-');
  // Dividing by a negative day keeps the smallest value from overflowing.
  const int64_t days = v / (s * kDay);
  if (days > 0) {
    WriteNumber(b, static_cast<unsigned long long>(days), 0);
    b << (days == 1 ? ConstData(" day") : ConstData(" days"));
    // v keeps its sign here. For minus 25 hours, days is 1 and v becomes minus one hour, which is
    // negated below. Negating before this step would overflow for the smallest 64-bit value.
    v -= days * s * kDay;
    // Whole days end here, as in "2 days". A zero interval has no days, so it skips this block and
    // is written "00:00:00".
    if (v == 0)
      return b;
    b << ConstData(", ");
  }
  if (negative)
    v = -v; // now less than a day
  WriteNumber(b, static_cast<unsigned long long>(v / kHour), 2);
  v %= kHour;
  b.Put(':');
  WriteNumber(b, static_cast<unsigned long long>(v / kMinute), 2);
  v %= kMinute;
  b.Put(':');
  WriteNumber(b, static_cast<unsigned long long>(v / kSecond), 2);
  v %= kSecond;
  // The fraction has no digits, three or six: 1500000 microseconds give "00:00:01.500" and 1000001
  // give "00:00:01.000001".
  if (v != 0) {
    b.Put('.');
    WriteNumber(b, static_cast<unsigned long long>(v / kMillisecond), 3);
    v %= kMillisecond;
    if (v != 0)
      WriteNumber(b, static_cast<unsigned long long>(v), 3);
  }
  return b;
}

USAsciiStringOfCapacity<33> IntervalToText(TimeInterval interval) {
  // The longest text is that of the smallest value, "-106751991 days, 04:00:54.775808", which
  // takes 32 bytes.
  unsigned char storage[33];
  Buffer b(Data(storage, sizeof storage));
  b << interval;
  return USAsciiStringOfCapacity<33>(b.Written());
}

// ---- Lexing ----------------------------------------------------------------------------------

const TokenTable<IntervalLanguage::PartOfSpeech>& IntervalLexer::ReservedWords() {
  // The table keeps pointers into these rows, so they must be static as well. Its binary search
  // needs "day" before "days".
  static const TokenTableAssociation<IntervalLanguage::PartOfSpeech> rows[] = {
      {"day", IntervalLanguage::DayUnit},
      {"days", IntervalLanguage::DayUnit},
      {nullptr, IntervalLanguage::End},
  };
  static const TokenTable<IntervalLanguage::PartOfSpeech> table(rows);
  return table;
}

const ByteSet& IntervalLexer::NumericWithPeriod() {
  static const ByteSet set = ByteSet().AddRange('0', '9').Add('.');
  return set;
}

IntervalLexer::IntervalLexer(IntervalLexemeAcceptor& acceptor)
    : SmallLanguageLexer(acceptor, ReservedWords(), NumericWithPeriod()) {}

// ---- Parsing ---------------------------------------------------------------------------------

void IntervalParser::AcceptNumeral(const DecimalNumeral& value) {
  Symbol(IntervalLanguage::Number, value);
}

// Both spellings arrive as DayUnit, so the grammar accepts "1 days" as well as "1 day".
void IntervalParser::AcceptReservedWord(LexerRange, IntervalLanguage::PartOfSpeech p) {
  Symbol(p);
}

// ---- The automaton ---------------------------------------------------------------------------

namespace {

using Attoseconds = IntervalAutomaton::Attoseconds;

// All one bits shifted right once give 2^127 - 1.
constexpr Attoseconds kAttosecondsLargest = ~static_cast<unsigned __int128>(0) >> 1;
constexpr Attoseconds kAttosecondsSmallest = -kAttosecondsLargest - 1;
constexpr Attoseconds kAttosecondsPerSecond = 1000000000000000000;
constexpr Attoseconds kAttosecondsPerMicrosecond = 1000000000000;

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed.
Attoseconds Sum(Attoseconds a, Attoseconds b) {
  Attoseconds r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? kAttosecondsLargest : kAttosecondsSmallest;
  return r;
}

// A product with a zero operand cannot overflow, so comparing the two signs is enough to pick the
// limit.
Attoseconds Product(Attoseconds a, Attoseconds b) {
  Attoseconds r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? kAttosecondsSmallest : kAttosecondsLargest;
  return r;
}

} // namespace

void IntervalAutomaton::Reset() {
  values_.PopAll();
}

void IntervalAutomaton::PushNumber(const DecimalNumeral& value) {
  // Each number is first taken as seconds, whatever its unit: "1.5" becomes 1.5 * 10^18. Even the
  // largest whole part gives only about 1.8 * 10^37, below the limit of about 1.7 * 10^38;
  // saturation can start with the later multiplications.
  values_.Push(Sum(Product(value.whole, kAttosecondsPerSecond), value.fraction));
}

void IntervalAutomaton::MakeDays() {
  SmallLanguage::RequireDepth(values_, 1);
  values_.Top() = Product(values_.Top(), 86400);
}

void IntervalAutomaton::MakeHoursMinutesSeconds() {
  SmallLanguage::RequireDepth(values_, 3);
  // Index 0 is the top of the stack, so the hours, pushed first, are at 2. "01:02:03" gives (1 *
  // 60 + 2) * 60 + 3 = 3723 seconds. The fields are not held below 60: "00:90:00" gives 5400
  // seconds.
  const Attoseconds seconds = Sum(Product(Sum(Product(values_[2], 60), values_[1]), 60), values_[0]);
  values_.Pop();
  values_.Pop();
  values_.Top() = seconds;
}

void IntervalAutomaton::AddTimes() {
  SmallLanguage::RequireDepth(values_, 2);
  const Attoseconds top = values_.Top();
  values_.Pop();
  values_.Top() = Sum(values_.Top(), top);
}

// Applied to the finished magnitude, so the sign covers days and clock together: "-1 day,
// 01:00:00" is minus 25 hours, just as the writer means it.
void IntervalAutomaton::Negate() {
  SmallLanguage::RequireDepth(values_, 1);
  values_.Top() = Product(values_.Top(), -1);
}

TimeInterval IntervalAutomaton::Result() const {
  SmallLanguage::RequireDepth(values_, 1);
  // Division truncates toward zero.
  const Attoseconds microseconds = values_.Top() / kAttosecondsPerMicrosecond;
  // Compared in 128 bits, because the narrowing cast below would lose the high bits of a larger
  // value.
  if (microseconds > std::numeric_limits<int64_t>::max())
    return TimeInterval(std::numeric_limits<int64_t>::max());
  if (microseconds < std::numeric_limits<int64_t>::min())
    return TimeInterval(std::numeric_limits<int64_t>::min());
  return TimeInterval(static_cast<int64_t>(microseconds));
}

// ---- The grammar -----------------------------------------------------------------------------

const Grammar<IntervalLanguage, IntervalRPNSemantics>& IntervalLanguage::TheGrammar() {
  using L = IntervalLanguage;
  using S = IntervalRPNSemantics;
  // For "-1 day, 00:00:02" the automaton makes 86400 seconds, then 2 seconds, adds them and
  // negates the sum. The stack is deepest with the days and three clock numbers on it, which fills
  // its four places.
  static const GrammarBuilder<L, S> grammar([](GrammarBuilder<L, S>& g) {
    // A production that extends another is attached before it.
    g.Add(L::Days, {L::Number, L::DayUnit}, &S::MakeDays)
        .Add(L::Clock, {L::Number, L::Colon, L::Number, L::Colon, L::Number}, &S::MakeHoursMinutesSeconds)
        .Add(L::Magnitude, {L::Days, L::Comma, L::Clock}, &S::AddTimes)
        .Add(L::Magnitude, {L::Days})
        .Add(L::Magnitude, {L::Clock})
        .Add(L::End, {L::Minus, L::Magnitude}, &S::Negate)
        .Add(L::End, {L::Plus, L::Magnitude})
        .Add(L::End, {L::Magnitude});
  });
  return grammar.Get();
}

namespace {

// Built before main, while only one thread runs.
const bool grammarBuilt = (IntervalLexer::ReservedWords(), IntervalLexer::NumericWithPeriod(),
                           IntervalLanguage::TheGrammar(), true);

} // namespace

// ---- Reading ---------------------------------------------------------------------------------

TimeInterval TextToInterval(ConstData text) {
  IntervalAutomaton automaton;
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  // The value exists only after the whole text has been run, so Result() must come last.
  SmallLanguage::Run(lexer, text);
  return automaton.Result();
}

NullOr<TimeInterval> TryTextToInterval(ConstData text) {
  // Every exception becomes null here, not only a ParsingFailure.
  try {
    return TextToInterval(text);
  } catch (...) {
    return NullOr<TimeInterval>();
  }
}
