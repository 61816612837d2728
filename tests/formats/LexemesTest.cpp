/*
 * Runs a small lexer over input given in pieces and compares a compact log of the reported
 * lexemes. For the first byte of a lexeme the lexer asks ChooseLexeme, the chosen lexeme then
 * consumes bytes, and its acceptor callback appends to the log. Positions count from the start of
 * the whole input, not of a piece, and the second number of a finished range is exclusive. The
 * last test calls a text lexeme directly, without a lexer.
 */
#include "formats/Lexemes.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "core/Ascii.h"

namespace {

// Digits to a numeral lexeme, "," to a character lexeme, blanks ignored, anything else to a text lexeme over
// all bytes: the lexer of dotted versions is built the same way.
class TestLexer : public Lexer,
                  private EndLexemeAcceptor,
                  private NumeralLexemeAcceptor,
                  private TextLexemeAcceptor,
                  private CharacterLexemeAcceptor {
public:
  // The cast picks the end acceptor base: a plain *this would also match the copy constructor of
  // Lexer and be ambiguous.
  TestLexer()
      : Lexer(*static_cast<EndLexemeAcceptor*>(this)), numeral_(*this), text_(ByteSet::All(), *this),
        character_(*this), blanks_(Ascii::LinearWhiteSpace()) {}

  // Decides on the first byte of a lexeme only; where it ends is up to the lexeme. In "1,x" three
  // choices are made, but once text_ is chosen it keeps later digits and commas.
  Lexeme& ChooseLexeme(unsigned char first) override {
    if (first >= '0' && first <= '9')
      return numeral_;
    if (first == ',')
      return character_;
    if (first == ' ' || first == '\t')
      return blanks_;
    return text_;
  }

  std::string log;

private:
  static std::string R(LexerRange r) { return std::to_string(r.first) + "-" + std::to_string(r.last); }
  void AcceptEnd(LexerPosition p) override { log += "$" + std::to_string(p); }
  void AcceptNumeral(LexerRange r, uint64_t v) override { log += "N" + R(r) + "=" + std::to_string(v) + " "; }
  void AcceptNumeralOverflow(LexerRange r) override { log += "O" + R(r) + " "; }
  // Here the range ends where this piece begins, not where it stops; the full range comes with
  // AcceptEndOfText.
  void AcceptText(LexerRange r, ConstData piece) override {
    log += "T" + R(r) + "[" + MakeString(piece) + "] ";
  }
  void AcceptEndOfText(LexerRange r) override { log += "X" + R(r) + " "; }
  void AcceptCharacter(LexerRange r, unsigned char) override { log += "," + R(r) + " "; }

  NumeralLexeme numeral_;
  TextLexeme text_;
  CharacterLexeme character_;
  IgnoredTextLexeme blanks_;
};

// ReceiveEnd is needed to finish an open numeral or text, since the end of a piece does not end a
// lexeme. It also logs the total length after "$".
std::string Lex(const std::vector<std::string>& pieces) {
  TestLexer lexer;
  lexer.Start();
  for (const std::string& p : pieces)
    lexer.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  lexer.ReceiveEnd();
  return lexer.log;
}

TEST(LexemesTest, Numerals) {
  EXPECT_EQ(Lex({"18446744073709551615"}), "N0-20=18446744073709551615 $20");
  // One above the largest uint64_t: the overflow is reported once, with the range of the whole
  // numeral and no value.
  EXPECT_EQ(Lex({"18446744073709551616"}), "O0-20 $20");
  EXPECT_EQ(Lex({"99999999999999999999999,1"}), "O0-23 ,23-24 N24-25=1 $25");
  EXPECT_EQ(Lex({"12", "34"}), "N0-4=1234 $4");
  EXPECT_EQ(Lex({"12", "34", ",5"}), "N0-4=1234 ,4-5 N5-6=5 $6");
  // Neither a cut nor an empty piece ends a numeral. The blank at position 3 does, and is not
  // logged.
  EXPECT_EQ(Lex({"1", "", "2", "3 4"}), "N0-3=123 N4-5=4 $5");
  EXPECT_EQ(Lex({"007"}), "N0-3=7 $3");
}

TEST(LexemesTest, NumeralsAgreeWithFromChars) {
  // The fixed seed gives the same inputs on each run. Lengths from 1 to 24 lie on both sides of
  // the 20 digits of the largest value.
  std::mt19937 random(18);
  for (int round = 0; round < 3000; ++round) {
    const int length = 1 + static_cast<int>(random() % 24);
    std::string digits;
    for (int i = 0; i < length; ++i)
      digits += static_cast<char>('0' + random() % 10);
    uint64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const std::string range = "0-" + std::to_string(length);
    // substr(2) drops the "0-" of the range, so "0-20" also supplies the end position in "$20".
    const std::string expected =
        (r.ec == std::errc() ? "N" + range + "=" + std::to_string(value) : "O" + range) + " $" +
        range.substr(2);
    const size_t cut = random() % (digits.size() + 1);
    ASSERT_EQ(Lex({digits.substr(0, cut), digits.substr(cut)}), expected) << digits << " cut at " << cut;
  }
}

// With "ab", "c,1", "d" the pieces begin at 0, 2 and 5, hence T0-0, T0-2 and T0-5, followed by a
// single X0-6.
TEST(LexemesTest, TextTakesOnePiecePerInputPiece) {
  // Over all bytes the text lexeme takes the rest of the input, digits and commas too.
  EXPECT_EQ(Lex({"ab", "c,1", "d"}), "T0-0[ab] T0-2[c,1] T0-5[d] X0-6 $6");
  EXPECT_EQ(Lex({"x"}), "T0-0[x] X0-1 $1");
  EXPECT_EQ(Lex({"1,x"}), "N0-1=1 ,1-2 T2-2[x] X2-3 $3");
}

// With a set smaller than all bytes the text ends at the first other byte.
TEST(LexemesTest, TextEndsAtTheFirstByteOutsideItsSet) {
  class Log : public TextLexemeAcceptor {
  public:
    void AcceptText(LexerRange r, ConstData piece) override {
      log += "T" + std::to_string(r.first) + "-" + std::to_string(r.last) + "[" + MakeString(piece) + "]";
    }
    void AcceptEndOfText(LexerRange r) override {
      log += "X" + std::to_string(r.first) + "-" + std::to_string(r.last);
    }
    std::string log;
  } log;
  TextLexeme letters(Ascii::Alphabetic(), log);
  ConstBuffer first(ConstData("ab"));
  letters.Lex(LexerRange{3, 3}, first);
  EXPECT_TRUE(first.IsEmpty());
  ConstBuffer second(ConstData("cd-e"));
  // The caller carries the state between pieces: the text began at 3 and two bytes are consumed,
  // so the range is now 3 to 5. Two more letters are taken, "-e" stays in the buffer, and the end
  // is reported as 7.
  letters.Lex(LexerRange{3, 5}, second);
  EXPECT_EQ(second.RemainingLength(), 2u);
  EXPECT_EQ(log.log, "T3-3[ab]T3-5[cd]X3-7");
}

} // namespace
