/*
 * Drives the lexer framework with small lexers whose lexemes report to a shared log, which is then
 * compared as a list of strings. A lexer picks a lexeme by the first byte, the lexeme takes the
 * bytes it can, and the report carries the range in the stream. Most cases vary how the input is
 * cut into chunks, since a word cut in two must be gathered in fixed storage and may overflow it.
 * The keyword table and a lexer that can make no progress are tested as well.
 */
#include "text/Lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ranges are half open and count bytes from the start of the stream, so "abc" at the start is 0-3.
std::string R(LexerRange r) {
  return std::to_string(r.first) + "-" + std::to_string(r.last);
}

// Letters a-z; digits and the full stop make numerals; blanks are skipped;
// anything else is a character.
const ByteSet& Letters() {
  static const ByteSet set = ByteSet().AddRange('a', 'z');
  return set;
}
const ByteSet& Blanks() {
  static const ByteSet set = ByteSet().Add(' ').Add('\t');
  return set;
}

enum class Word { None, Day, Days, Week };

// The rows must be sorted by text, because the lookup bisects them. The row with the null text
// ends the list, and its token is the answer for missing keys.
const TokenTable<Word>& Keywords() {
  static const TokenTableAssociation<Word> rows[] = {
      {"day", Word::Day}, {"days", Word::Days}, {"week", Word::Week}, {nullptr, Word::None}};
  static const TokenTable<Word> table(rows);
  return table;
}

// Logs every report as a token.
class Log : public EndLexemeAcceptor,
            public CharacterLexemeAcceptor,
            public WordLexemeAcceptor,
            public ReservedWordAcceptor<Word>,
            public FloatingPointNumeralLexemeAcceptor {
public:
  void Reset() override { log.push_back("reset"); }
  void AcceptEnd(LexerPosition p) override { log.push_back("end " + std::to_string(p)); }
  void AcceptCharacter(LexerRange r, unsigned char c) override {
    log.push_back("char " + std::string(1, c) + " " + R(r));
  }
  void AcceptWord(LexerRange r, ConstData w) override { log.push_back("word " + MakeString(w) + " " + R(r)); }
  void AcceptWordOverflow(LexerRange r) override { log.push_back("overflow " + R(r)); }
  void AcceptReservedWord(LexerRange r, Word w) override {
    log.push_back("reserved " + std::to_string(static_cast<int>(w)) + " " + R(r));
  }
  void AcceptOrdinaryWord(LexerRange r, ConstData w) override {
    log.push_back("ordinary " + MakeString(w) + " " + R(r));
  }
  // Numerals come without a range and are kept apart, so they leave no trace in the log.
  void AcceptNumeral(double v) override { numerals.push_back(v); }

  std::vector<std::string> log;
  std::vector<double> numerals;
};

// Plain words gathered in 4 bytes of storage.
class WordLexer : public Lexer {
public:
  // A null filter picks the constructor without one. With a filter, even a word that lies inside
  // one chunk goes through the storage, so the length limit then holds for each word.
  explicit WordLexer(Log& log, DataFilter* filter = nullptr)
      : Lexer(log), characters_(log), blanks_(Blanks()),
        words_(filter == nullptr ? WordLexeme(Letters(), Data(storage_, sizeof storage_), log)
                                 : WordLexeme(Letters(), Data(storage_, sizeof storage_), *filter, log)),
        numerals_(log) {}

  // Looks at the first byte of a lexeme only. The full stop must lead to the numerals, since .5 is
  // a numeral too.
  Lexeme& ChooseLexeme(unsigned char b) override {
    if (Letters().Contains(b))
      return words_;
    if (Blanks().Contains(b))
      return blanks_;
    if ((b >= '0' && b <= '9') || b == '.')
      return numerals_;
    return characters_;
  }

private:
  // Four bytes hold words of up to three letters: "abc" fits and "abcd" overflows.
  unsigned char storage_[4];
  CharacterLexeme characters_;
  IgnoredTextLexeme blanks_;
  WordLexeme words_;
  FloatingPointNumeralLexeme numerals_;
};

// Feeds each string as a separate chunk of one stream and returns the log. ReceiveEnd closes a
// word that is still open and then reports the end.
std::vector<std::string> Lex(const std::vector<std::string>& chunks, DataFilter* filter = nullptr) {
  Log log;
  WordLexer lexer(log, filter);
  lexer.Start();
  for (const auto& c : chunks)
    lexer.Receive(ConstData(c.data(), static_cast<uint32_t>(c.size())));
  lexer.ReceiveEnd();
  return log.log;
}

using Events = std::vector<std::string>;

TEST(LexerTest, WordSplitOverChunksIsReportedOnceWithItsWholeRange) {
  EXPECT_EQ(Lex({"ab", "c+"}), (Events{"reset", "word abc 0-3", "char + 3-4", "end 4"}));
  // The word starts at offset 2 in the first chunk and ends at 5 in the last, so positions run on
  // across chunks.
  EXPECT_EQ(Lex({"x a", "b", "c"}), (Events{"reset", "word x 0-1", "word abc 2-5", "end 5"}));
}

TEST(LexerTest, WordInsideOneChunkIsReportedInPlaceAtAnyLength) {
  // The byte after the word is in the same chunk, so the word is reported straight from the input
  // and the storage size does not matter.
  EXPECT_EQ(Lex({"abcdefghij+"}), (Events{"reset", "word abcdefghij 0-10", "char + 10-11", "end 11"}));
  // Split, it must go through the 4-byte storage and no longer fits.
  EXPECT_EQ(Lex({"abcde", "fghij+"}), (Events{"reset", "overflow 0-10", "char + 10-11", "end 11"}));
  // At the end of the stream a word is always buffered.
  EXPECT_EQ(Lex({"abc"}), (Events{"reset", "word abc 0-3", "end 3"}));
  // Without a following byte the lexer cannot tell that the word is over, so it has to store it,
  // and four letters are one too many.
  EXPECT_EQ(Lex({"abcd"}), (Events{"reset", "overflow 0-4", "end 4"}));
}

TEST(LexerTest, WithAFilterWordsShorterThanTheStorageFit) {
  EXPECT_EQ(Lex({"abc "}, &DataFilter::copy), (Events{"reset", "word abc 0-3", "end 4"}));
  EXPECT_EQ(Lex({"abcd "}, &DataFilter::copy), (Events{"reset", "overflow 0-4", "end 5"}));
  // An overflow is reported once, when the word ends, with the range of the whole word and not
  // just the part that fitted.
  EXPECT_EQ(Lex({"abcdefgh", "ij "}, &DataFilter::copy), (Events{"reset", "overflow 0-10", "end 11"}));
  EXPECT_EQ(Lex({"a", "b", "c", " "}, &DataFilter::copy), (Events{"reset", "word abc 0-3", "end 4"}));
}

// All three go to the same lexeme, which must still make a report for each byte instead of joining
// them.
TEST(LexerTest, AdjacentCharactersAreReportedSeparately) {
  EXPECT_EQ(Lex({"+-", "/"}), (Events{"reset", "char + 0-1", "char - 1-2", "char / 2-3", "end 3"}));
}

TEST(LexerTest, EndWithoutInputAndRestart) {
  EXPECT_EQ(Lex({}), (Events{"reset", "end 0"}));
  EXPECT_EQ(Lex({"", ""}), (Events{"reset", "end 0"}));

  Log log;
  WordLexer lexer(log);
  StartReceiveAndEnd(lexer, ConstData("ab"));
  // A new start sets the position back to zero, so "cd" is 0-2 and not 2-4, and nothing of the
  // first stream is carried over.
  StartReceiveAndEnd(lexer, ConstData("cd+"));
  EXPECT_EQ(log.log,
            (Events{"reset", "word ab 0-2", "end 2", "reset", "word cd 0-2", "char + 2-3", "end 3"}));
}

// Like Lex, but returns the values of the numerals, which the log does not show.
std::vector<double> Numerals(const std::vector<std::string>& chunks) {
  Log log;
  WordLexer lexer(log);
  lexer.Start();
  for (const auto& c : chunks)
    lexer.Receive(ConstData(c.data(), static_cast<uint32_t>(c.size())));
  lexer.ReceiveEnd();
  return log.numerals;
}

TEST(FloatingPointNumeralLexemeTest, ReadsDigitsWithOneOptionalFraction) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<double> expected;
  };
  // A second full stop ends the numeral and starts the next, so 1.2.3 is 1.2 followed by .3.
  // Digits carry over between chunks: "10" and "0+" make 100.
  const Case cases[] = {
      {{"1.5"}, {1.5}},        {{".5"}, {0.5}},           {{"7."}, {7}},
      {{"1.2.3"}, {1.2, 0.3}}, {{"12 34"}, {12, 34}},     {{"1", ".", "25"}, {1.25}},
      {{"10", "0+"}, {100}},   {{"0.125", "x"}, {0.125}},
  };
  for (const auto& c : cases) {
    const std::vector<double> got = Numerals(c.chunks);
    // Asserted, because the loop below indexes both vectors up to the same size.
    ASSERT_EQ(got.size(), c.expected.size()) << c.chunks[0];
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << c.chunks[0];
  }
}

class KeywordLexer : public Lexer {
public:
  explicit KeywordLexer(Log& log)
      : Lexer(log), characters_(log), words_(Letters(), Data(storage_, 5), log, Keywords()) {}
  // The cast gives both branches the common type Lexeme&, which the conditional operator needs.
  Lexeme& ChooseLexeme(unsigned char b) override {
    return Letters().Contains(b) ? static_cast<Lexeme&>(words_) : characters_;
  }

private:
  // Five bytes hold four letters, enough for the longest keyword when it is cut between chunks.
  unsigned char storage_[5];
  CharacterLexeme characters_;
  ReservedWordLexeme<Word> words_;
};

// "da" and "y" are joined in storage and still recognized as a keyword. "longword" lies in one
// chunk and is reported whole despite its eight letters, while "longer" + "word" is split and
// overflows with the range 23-33.
TEST(ReservedWordLexemeTest, KeywordsGetTheirTokenOtherWordsStayWords) {
  Log log;
  KeywordLexer lexer(log);
  lexer.Start();
  lexer.Receive(ConstData("days,da"));
  lexer.Receive(ConstData("y,dayz,longword,"));
  lexer.Receive(ConstData("longer"));
  lexer.Receive(ConstData("word"));
  lexer.ReceiveEnd();
  EXPECT_EQ(log.log, (Events{"reset", "reserved 2 0-4", "char , 4-5", "reserved 1 5-8", "char , 8-9",
                             "ordinary dayz 9-13", "char , 13-14", "ordinary longword 14-22", "char , 22-23",
                             "overflow 23-33", "end 33"}));
}

TEST(TokenTableTest, BisectionFindsRowsAndMissingKeysGiveNullOrTheDefault) {
  const TokenTable<Word>& table = Keywords();
  EXPECT_EQ(table.RowCount(), 3u);
  // The iteration has to stop before the closing row, whose null text would not survive strlen.
  for (const auto& row : table) {
    const Word* found = table.LookFor(ConstData(row.text, static_cast<uint32_t>(std::strlen(row.text))));
    ASSERT_NE(found, nullptr) << row.text;
    EXPECT_EQ(*found, row.token);
    ASSERT_NE(table.LookFor(EncodingCast<UStringRef<UTF8>>(row.text)), nullptr);
  }
  // The missing keys sit around the rows: a prefix of a key, a key with a letter too many, one
  // before the first row, one after the last, and the empty text.
  for (ConstData missing :
       {ConstData("da"), ConstData("dayss"), ConstData("a"), ConstData("zzz"), ConstData("")}) {
    EXPECT_EQ(table.LookFor(missing), nullptr) << MakeString(missing);
    EXPECT_EQ(table[missing], Word::None);
  }
  // The comparison is by exact bytes, so a capital letter makes it a different key.
  EXPECT_EQ(table.LookFor(U8("Day")), nullptr);
  EXPECT_EQ(table[U8("week")], Word::Week);
  EXPECT_EQ(table[U8("")], Word::None);

  // A table with nothing but the closing row is valid: it finds no key and still has its default.
  static const TokenTableAssociation<int> none[] = {{nullptr, -1}};
  const TokenTable<int> empty(none);
  EXPECT_EQ(empty.LookFor(ConstData("x")), nullptr);
  EXPECT_EQ(empty[ConstData("x")], -1);
}

// Chooses the blanks for every byte, also for those the blanks cannot take, so the input would
// never advance.
class StuckLexer : public Lexer {
public:
  explicit StuckLexer(Log& log) : Lexer(log), blanks_(Blanks()) {}
  Lexeme& ChooseLexeme(unsigned char) override { return blanks_; }

private:
  IgnoredTextLexeme blanks_;
};

TEST(LexerTest, LexemeThatTakesNothingThrowsInsteadOfLoopingForEver) {
  Log log;
  StuckLexer lexer(log);
  lexer.Start();
  lexer.Receive(ConstData("  "));
  // The blank continues the lexeme left open by the chunk before. The x ends it, is given to the
  // blanks again, and they take nothing.
  EXPECT_THROW(lexer.Receive(ConstData(" x")), LexemeTookNothing);
  // Starting again after the exception makes the lexer usable, and this time the x is the very
  // first byte.
  lexer.Start();
  EXPECT_THROW(lexer.Receive(ConstData("x")), LexemeTookNothing);
}

} // namespace
