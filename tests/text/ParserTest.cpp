/*
 * Exercises the table-driven parser with a small calculator language, first with hand-made symbols
 * and then with text read through a lexer. TheGrammar links states into productions once and
 * shares them; each parser adds its own stack and a CalcSemantics that holds the values. A symbol
 * goes in by Append, then its value if it has one, then Shift; Flush ends the input and completes
 * what is still open. Reductions call the semantic actions, which replace operands on the value
 * stack with their result. Text outside the language surfaces as ParsingFailure.
 */
#include "text/Parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/GrammarBuilder.h"
#include "text/Lexer.h"

namespace {

// A small language of sums and optional clock times:
//   End <- Sum            Sum <- Sum Plus Number (add)      Sum <- Number
//   End <- Clock          Clock <- Hour Colon Number (minutes)   Clock <- Hour
//   Hour <- At Number (hour)
struct CalcLanguage {
  enum class PartOfSpeech { Number, Plus, Colon, At, Sum, Clock, Hour, End };
};
using P = CalcLanguage::PartOfSpeech;

// Value stack for the semantic actions. Symbols such as Plus and Colon carry no value, so an
// action pops only as many entries as its production has numbers, not as many as it has symbols.
class CalcSemantics {
public:
  virtual ~CalcSemantics() = default;
  virtual void Reset() { values.clear(); }
  void PushNumber(double v) { values.push_back(v); }
  void Add() {
    // The right operand was pushed last and comes off first. Two separate declarators fix the
    // order of the pops.
    const double b = Pop(), a = Pop();
    values.push_back(a + b);
  }
  // Works in minutes: "at 2" turns 2 into 120, and a following ":30" makes it 150 in Minutes.
  void Hour() { values.push_back(Pop() * 60); }
  void Minutes() {
    const double m = Pop(), h = Pop();
    values.push_back(h + m);
  }

  std::vector<double> values;

private:
  // Needs a value on the stack, since back() on an empty vector is undefined. The grammar meets
  // this by running an action only after the numbers of its production have been pushed.
  double Pop() {
    const double v = values.back();
    values.pop_back();
    return v;
  }
};

using CalcGrammar = Grammar<CalcLanguage, CalcSemantics>;
using State = GrammaticState<CalcLanguage, CalcSemantics>;
using Prod = Production<CalcLanguage, CalcSemantics>;

std::atomic<int> grammarBuilds{0};

const CalcGrammar& TheGrammar() {
  // Initialising a function-local static runs once even when several threads arrive together; the
  // others wait for it. grammarBuilds lets a test confirm that.
  static const CalcGrammar& grammar = []() -> const CalcGrammar& {
    ++grammarBuilds;
    static CalcGrammar g;
    // Sum <- Sum Plus Number
    static const Prod sumPlus{&CalcSemantics::Add, 3, P::Sum};
    // States are built from the last to the first, because each one names its successor. The end
    // state expects no further symbol. All are static, so they live as long as the grammar they
    // are attached to.
    static State sumPlusEnd(sumPlus);
    static State sumPlusNumber(sumPlus, P::Number, sumPlusEnd);
    static State sumPlusPlus(sumPlus, P::Plus, sumPlusNumber);
    // A production is filed under its first symbol, so its first state already waits for the
    // second one, here Plus.
    g.AttachProduction(P::Sum, sumPlusPlus);
    // End <- Sum
    static const Prod sentenceSum{nullptr, 1, P::End};
    static State sentenceSumEnd(sentenceSum);
    g.AttachProduction(P::Sum, sentenceSumEnd);
    // Sum <- Number
    static const Prod sumNumber{nullptr, 1, P::Sum};
    static State sumNumberEnd(sumNumber);
    g.AttachProduction(P::Number, sumNumberEnd);
    // Hour <- At Number
    static const Prod hour{&CalcSemantics::Hour, 2, P::Hour};
    static State hourEnd(hour);
    static State hourNumber(hour, P::Number, hourEnd);
    g.AttachProduction(P::At, hourNumber);
    // Clock <- Hour Colon Number, attached before the production it extends.
    static const Prod clockMinutes{&CalcSemantics::Minutes, 3, P::Clock};
    static State clockMinutesEnd(clockMinutes);
    static State clockMinutesNumber(clockMinutes, P::Number, clockMinutesEnd);
    static State clockMinutesColon(clockMinutes, P::Colon, clockMinutesNumber);
    g.AttachProduction(P::Hour, clockMinutesColon);
    // Clock <- Hour
    static const Prod clockHour{nullptr, 1, P::Clock};
    static State clockHourEnd(clockHour);
    // Hour now has two alternatives: go on with Colon, or stop here. "at 2" can take this one only
    // once it is known that no Colon follows.
    g.AttachProduction(P::Hour, clockHourEnd);
    // End <- Clock
    static const Prod sentenceClock{nullptr, 1, P::End};
    static State sentenceClockEnd(sentenceClock);
    g.AttachProduction(P::Clock, sentenceClockEnd);
    return g;
  }();
  return grammar;
}

using CalcParser = Parser<CalcLanguage, CalcSemantics>;

// Symbols with an optional value, as an acceptor would hand them over.
struct Symbol {
  P part;
  // Negative means no value, so 0 is still a number that gets pushed.
  double value = -1;
};

double Parse(const std::vector<Symbol>& symbols) {
  CalcSemantics semantics;
  CalcParser parser(TheGrammar(), semantics);
  for (const Symbol& s : symbols) {
    // If Append refuses the symbol by throwing, its value is never pushed. The reader's
    // AcceptNumeral keeps the same order.
    parser.Append(s.part);
    if (s.value >= 0)
      semantics.PushNumber(s.value);
    parser.Shift();
  }
  parser.Flush();
  EXPECT_TRUE(parser.Finished());
  // A complete sentence folds all its numbers into one; more would mean that an action was
  // skipped.
  EXPECT_EQ(semantics.values.size(), 1u);
  return semantics.values.empty() ? -1 : semantics.values.back();
}

TEST(ParserTest, ReducesInReversePolishOrder) {
  EXPECT_DOUBLE_EQ(Parse({{P::Number, 4}}), 4);
  // 1 and 2 are added before 3.5 arrives on the value stack: 1 + 2 = 3, then 3 + 3.5 = 6.5.
  EXPECT_DOUBLE_EQ(Parse({{P::Number, 1}, {P::Plus}, {P::Number, 2}, {P::Plus}, {P::Number, 3.5}}), 6.5);
}

TEST(ParserTest, OptionalContinuationIsCompletedByFlushThroughTheFinalAlternative) {
  EXPECT_DOUBLE_EQ(Parse({{P::At}, {P::Number, 2}, {P::Colon}, {P::Number, 30}}), 150);
  EXPECT_DOUBLE_EQ(Parse({{P::At}, {P::Number, 2}}), 120);
}

TEST(ParserTest, TextThatDoesNotFollowTheLanguageFails) {
  struct Case {
    const char* name;
    std::vector<Symbol> symbols;
    // Tells input that merely stops too early from input holding a symbol that is refused as it is
    // fed in.
    bool failsAtFlush;
  };
  const Case cases[] = {
      {"stops inside a production", {{P::Number, 1}, {P::Plus}}, true},
      {"stops inside the hour", {{P::At}}, true},
      {"nothing at all", {}, true},
      {"starts with a symbol no production begins with", {{P::Plus}}, false},
      {"symbol the production cannot take", {{P::Number, 1}, {P::Colon}}, false},
  };
  for (const auto& c : cases) {
    CalcSemantics semantics;
    CalcParser parser(TheGrammar(), semantics);
    bool failed = false;
    bool atFlush = false;
    try {
      for (const Symbol& s : c.symbols) {
        parser.Append(s.part);
        if (s.value >= 0)
          semantics.PushNumber(s.value);
        parser.Shift();
      }
      // Set before the call, so it stays true when Flush itself throws and stays false when a
      // symbol was refused earlier.
      atFlush = true;
      parser.Flush();
    } catch (const ParsingFailure&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << c.name;
    EXPECT_EQ(atFlush, c.failsAtFlush) << c.name;
  }
}

TEST(ParserTest, FlushOnAnEmptyStackFailsAndInputAfterASentenceFails) {
  CalcSemantics semantics;
  CalcParser parser(TheGrammar(), semantics);
  EXPECT_THROW(parser.Flush(), ParsingFailure);
  // The flag is set even though Flush failed, and only Reset clears it.
  EXPECT_TRUE(parser.Flushed());

  parser.Reset();
  EXPECT_FALSE(parser.Flushed());
  parser.Append(P::Number);
  semantics.PushNumber(1);
  parser.Shift();
  parser.Flush();
  EXPECT_TRUE(parser.Finished());
  // Finished is final: without a Reset the parser takes no further symbol.
  EXPECT_THROW(parser.Append(P::Number), ParsingFailure);

  parser.Reset();
  EXPECT_FALSE(parser.Finished());
  EXPECT_EQ(parser.Depth(), 0u);

  // Misuse fails like bad text instead of following a null state.
  EXPECT_THROW(parser.Reduce(), ParsingFailure);
  EXPECT_THROW(parser.Shift(), ParsingFailure);
  EXPECT_EQ(parser.Depth(), 0u);
}

TEST(ParserTest, DeepStacksContinueBeyondTheInlineStates) {
  // Each Open waits for its Close: 150 unfinished productions on the stack.
  struct Nest {
    enum class PartOfSpeech { Open, Close, Item, End };
  };
  struct NestSemantics {
    int items = 0;
    void Count() { ++items; }
  };
  using NP = Nest::PartOfSpeech;
  using NState = GrammaticState<Nest, NestSemantics>;
  using NProd = Production<Nest, NestSemantics>;
  // Item <- Open Item Close (count) ; Item <- Open Close (count) ; End <- Item
  static Grammar<Nest, NestSemantics> g;
  static const NProd wrapped{&NestSemantics::Count, 3, NP::Item};
  static NState wrappedEnd(wrapped), wrappedClose(wrapped, NP::Close, wrappedEnd),
      wrappedItem(wrapped, NP::Item, wrappedClose);
  static const NProd bare{&NestSemantics::Count, 2, NP::Item};
  static NState bareEnd(bare), bareClose(bare, NP::Close, bareEnd);
  static const NProd sentence{nullptr, 1, NP::End};
  static NState sentenceEnd(sentence);
  // The static initialiser attaches the productions once, even if the test body runs again in the
  // same process with the same static grammar.
  static bool built = [] {
    g.AttachProduction(NP::Open, wrappedItem);
    g.AttachProduction(NP::Open, bareClose);
    g.AttachProduction(NP::Item, sentenceEnd);
    return true;
  }();
  ASSERT_TRUE(built);

  NestSemantics semantics;
  Parser<Nest, NestSemantics> parser(g, semantics);
  const int depth = 150;
  for (int i = 0; i < depth; ++i) {
    parser.Append(NP::Open);
    parser.Shift();
  }
  EXPECT_EQ(parser.Depth(), static_cast<uint32_t>(depth));
  // The first Close completes "Open Close"; each later one completes "Open Item Close" around the
  // Item just made. That gives 1 + 149 = 150 counts, one for each Open.
  for (int i = 0; i < depth; ++i) {
    parser.Append(NP::Close);
    parser.Shift();
  }
  parser.Flush();
  EXPECT_TRUE(parser.Finished());
  EXPECT_EQ(semantics.items, depth);
}

// A lexer and acceptor for the sums: "1 + 2 plus 3.5".
class CalcReader : public Lexer,
                   public ReservedWordAcceptor<P>,
                   public FloatingPointNumeralLexemeAcceptor,
                   public CharacterLexemeAcceptor,
                   public EndLexemeAcceptor {
public:
  CalcReader()
      : Lexer(static_cast<EndLexemeAcceptor&>(*this)), numerals_(*this), characters_(*this), blanks_(Blank()),
        words_(Letters(), Data(storage_, sizeof storage_), *this, Words()),
        parser_(TheGrammar(), semantics_) {}

  double Result() const { return semantics_.values.back(); }

  Lexeme& ChooseLexeme(unsigned char b) override {
    if ((b >= '0' && b <= '9') || b == '.')
      return numerals_;
    if (b == ' ')
      return blanks_;
    if (b >= 'a' && b <= 'z')
      return words_;
    // Any other byte lands here, including "+" and ":". AcceptCharacter sorts out the ones the
    // language knows.
    return characters_;
  }

  // Parser stack and value stack must be cleared together, or old numbers would mix with the next
  // text.
  void Reset() override {
    parser_.Reset();
    semantics_.Reset();
  }
  // Only the end of the text shows that "at 3" has no minutes, so the open alternative is settled
  // here.
  void AcceptEnd(LexerPosition) override { parser_.Flush(); }
  void AcceptNumeral(double v) override {
    parser_.Append(P::Number);
    semantics_.PushNumber(v);
    parser_.Shift();
  }
  void AcceptCharacter(LexerRange, unsigned char c) override {
    // Fail is declared to return P so that it can stand as the last branch of this expression,
    // though it always throws.
    Symbol(c == '+' ? P::Plus : c == ':' ? P::Colon : Fail());
  }
  void AcceptReservedWord(LexerRange, P p) override { Symbol(p); }
  void AcceptOrdinaryWord(LexerRange, ConstData) override { Fail(); }
  void AcceptWordOverflow(LexerRange) override { Fail(); }

private:
  static const ByteSet& Blank() {
    static const ByteSet set = ByteSet().Add(' ');
    return set;
  }
  static const ByteSet& Letters() {
    static const ByteSet set = ByteSet().AddRange('a', 'z');
    return set;
  }
  static const TokenTable<P>& Words() {
    // The row with the null name ends the table; its P::End is not a word of the language.
    static const TokenTableAssociation<P> rows[] = {{"at", P::At}, {"plus", P::Plus}, {nullptr, P::End}};
    static const TokenTable<P> table(rows);
    return table;
  }
  [[noreturn]] static P Fail() { throw ParsingFailure(); }
  void Symbol(P p) {
    parser_.Append(p);
    parser_.Shift();
  }

  unsigned char storage_[8];
  FloatingPointNumeralLexeme numerals_;
  CharacterLexeme characters_;
  IgnoredTextLexeme blanks_;
  ReservedWordLexeme<P> words_;
  CalcSemantics semantics_;
  CalcParser parser_;
};

double ReadCalc(const std::string& text) {
  CalcReader reader;
  StartReceiveAndEnd(reader, ConstData(text.data(), static_cast<uint32_t>(text.size())));
  return reader.Result();
}

TEST(ParserTest, LexerAndParserReadTextChunkByChunk) {
  EXPECT_DOUBLE_EQ(ReadCalc("1 + 2 plus 3.5"), 6.5);
  EXPECT_DOUBLE_EQ(ReadCalc("at 2:15"), 135);
  EXPECT_DOUBLE_EQ(ReadCalc("at 3"), 180);
  EXPECT_THROW(ReadCalc("1 +"), ParsingFailure);
  // "minus" consists of letters but is not in the table, so it arrives as an ordinary word and
  // fails.
  EXPECT_THROW(ReadCalc("1 minus 2"), ParsingFailure);
  EXPECT_THROW(ReadCalc(""), ParsingFailure);

  const std::string text = "10 plus 20.25 + 3";
  // Cuts at all 18 positions, including both ends, where one chunk is empty. Some fall inside
  // "10", "plus" and "20.25", so a lexeme has to carry over from one Receive to the next.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    CalcReader reader;
    reader.Start();
    reader.Receive(ConstData(text.data(), static_cast<uint32_t>(cut)));
    reader.Receive(ConstData(text.data() + cut, static_cast<uint32_t>(text.size() - cut)));
    reader.ReceiveEnd();
    EXPECT_DOUBLE_EQ(reader.Result(), 33.25) << "cut at " << cut;
  }
}

TEST(ParserTest, OneGrammarServesParsersOnManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = std::to_string(t) + " + " + std::to_string(i) + " plus 0.5";
        // Comparing doubles exactly is sound here: small whole numbers and 0.5 have exact binary
        // forms, and so do their sums.
        if (ReadCalc(text) != t + i + 0.5)
          ++wrong;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Holds whether an earlier test built the grammar or these threads raced to be first.
  EXPECT_EQ(grammarBuilds.load(), 1);
}

TEST(GrammarBuilderTest, BuildsTheSameLanguageAndRefusesEmptyProductions) {
  // Takes whole right-hand sides, first symbol included, where TheGrammar files the first symbol
  // separately and links the rest by hand.
  static const GrammarBuilder<CalcLanguage, CalcSemantics> built(
      [](GrammarBuilder<CalcLanguage, CalcSemantics>& g) {
        g.Add(P::Sum, {P::Sum, P::Plus, P::Number}, &CalcSemantics::Add)
            .Add(P::End, {P::Sum})
            .Add(P::Sum, {P::Number})
            .Add(P::Hour, {P::At, P::Number}, &CalcSemantics::Hour)
            .Add(P::Clock, {P::Hour, P::Colon, P::Number}, &CalcSemantics::Minutes)
            .Add(P::Clock, {P::Hour})
            .Add(P::End, {P::Clock});
      });
  struct Case {
    std::vector<Symbol> symbols;
    double expected;
  };
  const Case cases[] = {
      {{{P::Number, 1}, {P::Plus}, {P::Number, 2}, {P::Plus}, {P::Number, 4}}, 7},
      {{{P::At}, {P::Number, 2}, {P::Colon}, {P::Number, 15}}, 135},
      {{{P::At}, {P::Number, 3}}, 180},
  };
  for (const Case& c : cases) {
    CalcSemantics semantics;
    CalcParser parser(built.Get(), semantics);
    for (const Symbol& s : c.symbols) {
      parser.Append(s.part);
      if (s.value >= 0)
        semantics.PushNumber(s.value);
      parser.Shift();
    }
    parser.Flush();
    ASSERT_EQ(semantics.values.size(), 1u);
    EXPECT_DOUBLE_EQ(semantics.values.back(), c.expected);
  }

  GrammarBuilder<CalcLanguage, CalcSemantics> empty;
  EXPECT_THROW(empty.Add(P::Sum, {}), std::length_error);
  // The refused call must leave nothing behind: no production begins with Sum.
  EXPECT_EQ(empty.Get().FirstState(P::Sum), nullptr);
}

} // namespace
