/*
 * Both lexemes work on input that may arrive in several pieces. Lex consumes the bytes that belong
 * to the token, and a byte left over in the piece means the token ends there. If the piece runs
 * out, the token stays open for the next Lex, or for End when there is no more input.
 */
#include "formats/Lexemes.h"

void NumeralLexeme::Start(LexerPosition) {
  value_ = 0;
  overflow_ = false;
}

void NumeralLexeme::Lex(LexerRange range, ConstBuffer& in) {
  uint32_t consumed = 0;
  while (!in.IsEmpty() && *in.Next() >= '0' && *in.Next() <= '9') {
    const uint64_t digit = in.Get() - '0';
    ++consumed;
    // Tests whether value_ * 10 + digit fits without computing it. With value_ 1844674407370955161
    // a digit 5 passes and gives UINT64_MAX, while a digit 6 lowers the limit by one and sets
    // overflow_.
    if (value_ <= (UINT64_MAX - digit) / 10)
      value_ = value_ * 10 + digit;
    else
      overflow_ = true;
  }
  if (!in.IsEmpty())
    Deliver(LexerRange{range.first, range.last + consumed});
}

void NumeralLexeme::End(LexerRange range) {
  Deliver(range);
}

void NumeralLexeme::Deliver(LexerRange range) {
  if (overflow_)
    acceptor_.AcceptNumeralOverflow(range);
  else
    acceptor_.AcceptNumeral(range, value_);
}

void TextLexeme::Lex(LexerRange range, ConstBuffer& in) {
  const ConstData rest = in.Remaining();
  uint32_t n = 0;
  while (n < rest.Length() && set_.Contains(rest[n]))
    ++n;
  // The text goes out before Advance, with the range not yet widened by n, as AcceptText expects.
  acceptor_.AcceptText(range, ConstData(rest.Start(), n));
  in.Advance(n);
  if (!in.IsEmpty())
    acceptor_.AcceptEndOfText(LexerRange{range.first, range.last + n});
}

void TextLexeme::End(LexerRange range) {
  acceptor_.AcceptEndOfText(range);
}
