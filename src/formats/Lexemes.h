#pragma once

// Two lexemes for the push lexer: a decimal numeral read into an unsigned 64-bit value, and a run of bytes
// from a set passed on piece by piece (the dotted-version lexer uses one of each).

#include <cstdint>

#include "core/Bytes.h"
#include "text/Lexer.h"

class NumeralLexemeAcceptor {
public:
  virtual ~NumeralLexemeAcceptor() = default;
  virtual void AcceptNumeral(LexerRange range, uint64_t value) = 0;
  // The numeral does not fit 64 bits; the range covers all its digits.
  virtual void AcceptNumeralOverflow(LexerRange range) = 0;
};

// Delivered once, when the first non-digit comes or the input ends.
class NumeralLexeme : public Lexeme {
public:
  explicit NumeralLexeme(NumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}

  void Start(LexerPosition position) override;
  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

private:
  void Deliver(LexerRange range);

  NumeralLexemeAcceptor& acceptor_;
  uint64_t value_ = 0;
  bool overflow_ = false;
};

class TextLexemeAcceptor {
public:
  virtual ~TextLexemeAcceptor() = default;
  // range is the token so far, before this piece.
  virtual void AcceptText(LexerRange range, ConstData piece) = 0;
  virtual void AcceptEndOfText(LexerRange) {}
};

// One AcceptText per input piece the run touches, then AcceptEndOfText.
class TextLexeme : public Lexeme {
public:
  TextLexeme(const ByteSet& set, TextLexemeAcceptor& acceptor) : set_(set), acceptor_(acceptor) {}

  void Lex(LexerRange range, ConstBuffer& in) override;
  void End(LexerRange range) override;

private:
  const ByteSet& set_;
  TextLexemeAcceptor& acceptor_;
};
