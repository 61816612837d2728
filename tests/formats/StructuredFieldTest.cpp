#include "formats/StructuredField.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Logs the lexemes: specials as <c>, atoms A[..], quoted strings Q[..], comments C[..], domain literals
// D[..], the end as $.
class LexemeLog : public StructuredFieldReceiver {
public:
  using StructuredFieldReceiver::StructuredFieldReceiver;

  class Piece : public DataReceiver {
  public:
    Piece(LexemeLog& log, char kind) : log_(log), kind_(kind) {}
    void Start() override { log_.text += std::string(1, kind_) + "["; }
    void Receive(ConstData bytes) override { log_.text += MakeString(bytes); }
    void ReceiveEnd() override { log_.text += "]"; }
    using DataReceiver::Receive;

  private:
    LexemeLog& log_;
    char kind_;
  };

  void Start() override { text += "^"; }
  void ReceiveSpecialCharacter(unsigned char c) override { text += std::string("<") + char(c) + ">"; }
  DataReceiver& StartAtom() override { return atom_; }
  DataReceiver& StartQuotedString() override { return quoted_; }
  DataReceiver& StartDomainLiteral() override { return domain_; }
  DataReceiver& StartComment() override { return comment_; }
  void ReceiveEnd() override { text += "$"; }

  std::string text;

private:
  Piece atom_{*this, 'A'}, quoted_{*this, 'Q'}, domain_{*this, 'D'}, comment_{*this, 'C'};
};

std::string Lex(const std::vector<std::string>& pieces, const ByteSet& extraSpecials = ByteSet::None(),
                const ByteSet& extraAtom = ByteSet::None()) {
  LexemeLog log(extraSpecials, extraAtom);
  StructuredFieldMaker maker(log);
  maker.Start();
  for (const std::string& p : pieces)
    maker.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  maker.ReceiveEnd();
  return log.text;
}

// A field cut after every byte, and at every single point, lexes like the whole field.
void ExpectLexemes(const std::string& field, const std::string& expected) {
  EXPECT_EQ(Lex({field}), expected) << field;
  std::vector<std::string> bytes;
  for (char c : field)
    bytes.emplace_back(1, c);
  EXPECT_EQ(Lex(bytes), expected) << field << " (byte by byte)";
  for (size_t cut = 1; cut < field.size(); ++cut)
    EXPECT_EQ(Lex({field.substr(0, cut), field.substr(cut)}), expected) << field << " cut at " << cut;
}

TEST(StructuredFieldTest, Lexemes) {
  const struct {
    std::string field;
    std::string lexemes;
  } cases[] = {
      {"", "^$"},
      {"  \t ", "^$"},
      {"text/plain", "^A[text/plain]$"},
      {"a.b,c:d;e<f>g@h\\i]j", "^A[a]<.>A[b]<,>A[c]<:>A[d]<;>A[e]<<>A[f]<>>A[g]<@>A[h]<\\>A[i]<]>A[j]$"},
      {"a \"q s\" b", "^A[a]Q[q s]A[b]$"},
      {"\"a\\\"b\\\\c\"", "^Q[a\"b\\c]$"},
      {"(a (b) c)x", "^C[a (b) c]A[x]$"},
      {"(a \\) b)x", "^C[a ) b]A[x]$"},
      {"(a \\( b)x", "^C[a ( b]A[x]$"},
      {"[1.2.3.4]x", "^D[1.2.3.4]A[x]$"},
      {"[a\\]b]", "^D[a]b]$"},
      {"\"open", "^Q[open]$"},
      {"(open (inner)", "^C[open (inner)]$"},
      {"\"a;b=c\"", "^Q[a;b=c]$"},
      {"\x7f\x80\xff", "^A[\x7f\x80\xff]$"},
      {"a\"b\"(c)[d]", "^A[a]Q[b]C[c]D[d]$"},
      {"\"\r\n\"", "^Q[\r\n]$"},
  };
  for (const auto& c : cases)
    ExpectLexemes(c.field, c.lexemes);
}

TEST(StructuredFieldTest, QuotedStringCutRightAfterABackslashKeepsTheNextByte) {
  EXPECT_EQ(Lex({"\"a\\", "\"b\""}), "^Q[a\"b]$");
  EXPECT_EQ(Lex({"(a\\", ")b)"}), "^C[a)b]$");
  EXPECT_EQ(Lex({"\"a\\", "\\", "\"x"}), "^Q[a\\]A[x]$");
}

TEST(StructuredFieldTest, ReceiverSpecialsAndAtomCharacters) {
  ByteSet slashAndEquals;
  slashAndEquals.Add('/').Add('=');
  ByteSet fullStop;
  fullStop.Add('.');
  EXPECT_EQ(Lex({"a/b=c.d"}, slashAndEquals), "^A[a]</>A[b]<=>A[c]<.>A[d]$");
  EXPECT_EQ(Lex({"a/b=c.d"}, slashAndEquals, fullStop), "^A[a]</>A[b]<=>A[c.d]$");
}

TEST(StructuredFieldTest, ControlBytesStartNoLexeme) {
  for (int b = 0; b < 32; ++b) {
    if (b == '\t')
      continue;
    const std::string field = std::string("a") + char(b) + "b";
    EXPECT_THROW(Lex({field}), InvalidMIMEData) << b;
    // Inside a quoted string or a comment they are text.
    EXPECT_EQ(Lex({"\"" + std::string(1, char(b)) + "\""}), "^Q[" + std::string(1, char(b)) + "]$");
  }
}

// A receiver that overrides only StartAtom takes quoted strings as atoms; the defaults ignore the rest.
TEST(StructuredFieldTest, DefaultsIgnoreAllButAtoms) {
  class AtomsOnly : public StructuredFieldReceiver {
  public:
    DataReceiver& StartAtom() override { return atoms(text); }
    std::string text;
    StringReceiver atoms;
  } receiver;
  StructuredFieldMaker maker;
  const std::string field = "(comment) \"quoted\" [domain]";
  StartReceiveAndEnd(maker(receiver), ConstData(field.data(), static_cast<uint32_t>(field.size())));
  EXPECT_EQ(receiver.text, "quoted");
}

} // namespace
