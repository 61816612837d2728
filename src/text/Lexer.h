#pragma once

// A push lexer: text arrives in chunks of any size and is cut into lexemes,
// each of which reports what it found to an acceptor. A lexeme that takes
// every byte of a chunk stays current, so lexemes may span chunks. Keyword
// tables (TokenTable) are sorted constant arrays searched by bisection.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"

// Stream offsets of a lexer: bytes since Lexer::Start.
using LexerPosition = std::uint32_t;
using LexerRange = Range<LexerPosition>;

// ---- acceptors -------------------------------------------------------------

class EndLexemeAcceptor {
public:
  virtual ~EndLexemeAcceptor() = default;
  // The lexer was started on a new stream.
  virtual void Reset() {}
  virtual void AcceptEnd(LexerPosition position) = 0;
};

class CharacterLexemeAcceptor {
public:
  virtual ~CharacterLexemeAcceptor() = default;
  virtual void AcceptCharacter(LexerRange range, unsigned char character) = 0;
};

class WordLexemeAcceptor {
public:
  virtual ~WordLexemeAcceptor() = default;
  virtual void AcceptWord(LexerRange range, ConstData word) = 0;
  // The word did not fit its storage.
  virtual void AcceptWordOverflow(LexerRange range) = 0;
};

template <class Token>
class ReservedWordAcceptor {
public:
  virtual ~ReservedWordAcceptor() = default;
  virtual void AcceptReservedWord(LexerRange range, Token token) = 0;
  virtual void AcceptOrdinaryWord(LexerRange range, ConstData word) = 0;
  virtual void AcceptWordOverflow(LexerRange range) = 0;
};

class FloatingPointNumeralLexemeAcceptor {
public:
  virtual ~FloatingPointNumeralLexemeAcceptor() = default;
  virtual void AcceptNumeral(double value) = 0;
};

// A decimal numeral read without rounding: the whole part (held at the largest 64-bit value when it is
// larger) and the first 18 fraction digits, in units of 10^-18; later digits are dropped.
struct DecimalNumeral {
  static constexpr std::uint64_t kFractionUnit = 1000000000000000000ull;
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0; // below kFractionUnit
};

class DecimalNumeralLexemeAcceptor {
public:
  virtual ~DecimalNumeralLexemeAcceptor() = default;
  virtual void AcceptNumeral(const DecimalNumeral& value) = 0;
};

// ---- lexemes ---------------------------------------------------------------

// One kind of token. Lex takes a prefix of the input (advancing its cursor);
// leaving a byte means the lexeme is complete and has reported itself. range is
// (first byte of the lexeme, offset of the input's first byte).
class Lexeme {
public:
  virtual ~Lexeme() = default;
  virtual void Start(LexerPosition) {}
  virtual void Lex(LexerRange range, ConstBuffer& in) = 0;
  // The stream ended while this lexeme was current.
  virtual void End(LexerRange range) = 0;
};

// Thrown when a lexeme chosen for a byte took nothing, which would make the
// lexer choose it for the same byte for ever.
class LexemeTookNothing : public DebuggableException {};

// Cuts the byte stream into lexemes; the subclass chooses the lexeme for each
// first byte.
class Lexer : public DataReceiver {
public:
  explicit Lexer(EndLexemeAcceptor& endAcceptor) : endAcceptor_(endAcceptor) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // The lexeme that takes a lexeme beginning with this byte; it must take at
  // least that byte.
  virtual Lexeme& ChooseLexeme(unsigned char first) = 0;

  LexerPosition Position() const { return position_; }

private:
  Lexeme* current_ = nullptr;
  LexerPosition start_ = 0;
  LexerPosition position_ = 0;
  EndLexemeAcceptor& endAcceptor_;
};

// Exactly one byte.
class CharacterLexeme : public Lexeme {
public:
  explicit CharacterLexeme(CharacterLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange) override {}

private:
  CharacterLexemeAcceptor& acceptor_;
};

// A run of member bytes, reported to no one.
class IgnoredTextLexeme : public Lexeme {
public:
  explicit IgnoredTextLexeme(const ByteSet& set) : set_(set) {}
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange) override {}

private:
  const ByteSet& set_;
};

// A run of letters. A word that lies inside one chunk (and needs no filter) is
// reported in place at any length; otherwise it is gathered in the owner's
// storage, through the filter when there is one, and fits only when it is
// shorter than the storage.
class WordLexeme : public Lexeme {
public:
  WordLexeme(const ByteSet& letters, Data storage, WordLexemeAcceptor& acceptor)
      : letters_(letters), word_(storage), acceptor_(acceptor) {}
  WordLexeme(const ByteSet& letters, Data storage, DataFilter& filter, WordLexemeAcceptor& acceptor)
      : letters_(letters), word_(storage), acceptor_(acceptor), filter_(&filter) {}
  WordLexeme(const WordLexeme&) = delete;
  WordLexeme& operator=(const WordLexeme&) = delete;

  void Start(LexerPosition position) override;
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

protected:
  void SendBuffer(LexerRange range);

private:
  const ByteSet& letters_;
  Buffer word_;
  WordLexemeAcceptor& acceptor_;
  DataFilter* filter_ = nullptr;
};

// Decimal digits with an optional fraction: "1.5", ".5", "7."; a second full
// stop begins the next lexeme.
class FloatingPointNumeralLexeme : public Lexeme {
public:
  explicit FloatingPointNumeralLexeme(FloatingPointNumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Start(LexerPosition position) override;
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

private:
  FloatingPointNumeralLexemeAcceptor& acceptor_;
  double value_ = 0;
  double scale_ = 1;
  bool inFraction_ = false;
};

// The same numerals as FloatingPointNumeralLexeme, reported as an exact DecimalNumeral.
class DecimalNumeralLexeme : public Lexeme {
public:
  explicit DecimalNumeralLexeme(DecimalNumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Start(LexerPosition position) override;
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

private:
  DecimalNumeralLexemeAcceptor& acceptor_;
  DecimalNumeral value_;
  // The unit of the next fraction digit; 0 past the 18th.
  std::uint64_t scale_ = 0;
  bool inFraction_ = false;
};

// ---- token tables ----------------------------------------------------------

// One row: a zero-terminated text and its token. A table is a static array
// sorted ascending by text in byte order, ended by a row with a null text whose
// token is the default.
template <class Token>
struct TokenTableAssociation {
  const char* text;
  Token token;
};

template <class Token>
class TokenTable {
public:
  explicit TokenTable(const TokenTableAssociation<Token>* rows)
      : first_(rows), end_(rows + Count(rows)), default_(&end_->token) {}

  // The rows before the one with a null text.
  static std::uint32_t Count(const TokenTableAssociation<Token>* rows) {
    std::uint32_t n = 0;
    while (rows[n].text != nullptr)
      ++n;
    return n;
  }

  // The token of the row whose text equals the key; null when there is none.
  const Token* LookFor(ConstData key) const {
    return Search([&key](const char* text) { return Compare(ConstCString(text), key); });
  }
  const Token* LookFor(const UStringRef<UTF8>& key) const {
    return Search(
        [&key](const char* text) { return Compare<UTF8>(EncodingCast<UStringRef<UTF8>>(text), key); });
  }

  // The token found, or the default token.
  const Token& operator[](ConstData key) const {
    const Token* found = LookFor(key);
    return found != nullptr ? *found : *default_;
  }
  const Token& operator[](const UStringRef<UTF8>& key) const {
    const Token* found = LookFor(key);
    return found != nullptr ? *found : *default_;
  }

  const Token& Default() const { return *default_; }
  std::uint32_t RowCount() const { return static_cast<std::uint32_t>(end_ - first_); }
  const TokenTableAssociation<Token>* begin() const { return first_; }
  const TokenTableAssociation<Token>* end() const { return end_; }

private:
  // Binary search of the rows; order(text) is below, at or above 0 as the row's text sorts before, equal to
  // or after the key.
  template <class Order>
  const Token* Search(Order order) const {
    std::uint32_t low = 0, high = RowCount();
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      const int c = order(first_[middle].text);
      if (c < 0)
        low = middle + 1;
      else if (c > 0)
        high = middle;
      else
        return &first_[middle].token;
    }
    return nullptr;
  }

  const TokenTableAssociation<Token>* first_;
  const TokenTableAssociation<Token>* end_;
  const Token* default_;
};

// A word looked up in a keyword table: reserved words are reported with their
// token, other words as they are.
template <class Token>
class ReservedWordLexeme : public WordLexeme, private WordLexemeAcceptor {
public:
  ReservedWordLexeme(const ByteSet& letters, Data storage, ReservedWordAcceptor<Token>& acceptor,
                     const TokenTable<Token>& table)
      : WordLexeme(letters, storage, *static_cast<WordLexemeAcceptor*>(this)), acceptor_(acceptor),
        table_(table) {}
  ReservedWordLexeme(const ByteSet& letters, Data storage, DataFilter& filter,
                     ReservedWordAcceptor<Token>& acceptor, const TokenTable<Token>& table)
      : WordLexeme(letters, storage, filter, *static_cast<WordLexemeAcceptor*>(this)), acceptor_(acceptor),
        table_(table) {}

private:
  void AcceptWord(LexerRange range, ConstData word) override {
    const Token* token = table_.LookFor(word);
    if (token != nullptr)
      acceptor_.AcceptReservedWord(range, *token);
    else
      acceptor_.AcceptOrdinaryWord(range, word);
  }
  void AcceptWordOverflow(LexerRange range) override { acceptor_.AcceptWordOverflow(range); }

  ReservedWordAcceptor<Token>& acceptor_;
  TokenTable<Token> table_;
};
