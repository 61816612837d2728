/*
 * Splits a byte stream that arrives in chunks into lexemes. The lexer chooses a lexeme by its
 * first byte; the lexeme then advances the shared cursor and reports to its acceptor. An unused
 * byte tells it that it is complete, while a used-up chunk leaves it open, so words and numerals
 * keep their partial state in fields until more bytes or End() arrive. Start() must precede each
 * new stream, since ReceiveEnd() does not set the offsets back.
 */
#include "text/Lexer.h"

void Lexer::Start() {
  current_ = nullptr;
  start_ = 0;
  position_ = 0;
  endAcceptor_.Reset();
}

void Lexer::Receive(ConstData bytes) {
  if (bytes.IsEmpty())
    return;
  ConstBuffer in(bytes);
  if (current_ == nullptr) {
    current_ = &ChooseLexeme(*in.Next());
    start_ = position_;
    current_->Start(start_);
  }
  // A lexeme that has taken nothing yet must take at least its first byte.
  const unsigned char* before = in.Next();
  current_->Lex(LexerRange{start_, position_}, in);
  // A continued lexeme may take nothing: if "day" ended the last chunk and this one begins with a
  // space, the word reports itself here and the loop goes on with the space.
  if (start_ == position_ && in.Next() == before)
    throw LexemeTookNothing();
  while (!in.IsEmpty()) {
    current_ = &ChooseLexeme(*in.Next());
    // position_ is still the offset of the chunk's first byte; it moves on only after the loop.
    start_ = position_ + static_cast<LexerPosition>(in.Next() - in.Start());
    current_->Start(start_);
    before = in.Next();
    current_->Lex(LexerRange{start_, start_}, in);
    if (in.Next() == before)
      throw LexemeTookNothing();
  }
  position_ += bytes.Length();
}

void Lexer::ReceiveEnd() {
  if (current_ != nullptr) {
    Lexeme* lexeme = current_;
    // Cleared first, so that an exception from End() leaves no current lexeme behind.
    current_ = nullptr;
    lexeme->End(LexerRange{start_, position_});
  }
  endAcceptor_.AcceptEnd(position_);
}

void CharacterLexeme::Lex(LexerRange range, ConstBuffer& in) {
  // Equal ends mean that the byte has not been taken yet. In the next chunk they differ, and
  // taking nothing lets the lexer choose again.
  if (range.first == range.last && !in.IsEmpty()) {
    const unsigned char c = in.Get();
    acceptor_.AcceptCharacter(LexerRange{range.last, range.last + 1}, c);
  }
}

void IgnoredTextLexeme::Lex(LexerRange, ConstBuffer& in) {
  while (!in.IsEmpty() && set_.Contains(*in.Next()))
    in.Advance(1);
}

void WordLexeme::Start(LexerPosition) {
  word_.Reset();
}

void WordLexeme::Lex(LexerRange range, ConstBuffer& in) {
  const ConstData rest = in.Remaining();
  std::uint32_t n = 0;
  while (n < rest.Length() && letters_.Contains(rest[n]))
    ++n;
  const bool endsHere = n < rest.Length();
  const ConstData letters(rest.Start(), n);
  // range.last is the offset of the input's first byte. For the chunks "da" and "ys," the second
  // call gets the range 0 to 2 and finds n = 2, so the word spans 0 to 4.
  const LexerRange wordRange{range.first, range.last + n};
  if (endsHere && filter_ == nullptr && word_.WrittenLength() == 0) {
    in.Advance(n);
    acceptor_.AcceptWord(wordRange, letters);
    return;
  }
  // A full buffer drops what does not fit; a filter is only called with room.
  if (!word_.IsFull()) {
    if (filter_ != nullptr)
      (*filter_)(letters, word_);
    else
      word_ << letters;
  }
  in.Advance(n);
  if (endsHere)
    SendBuffer(wordRange);
}

void WordLexeme::End(LexerRange range) {
  SendBuffer(range);
}

void WordLexeme::SendBuffer(LexerRange range) {
  // A buffer filled exactly looks the same as one that dropped letters, so both count as overflow.
  if (!word_.IsFull())
    acceptor_.AcceptWord(range, word_.Written());
  else
    acceptor_.AcceptWordOverflow(range);
}

void FloatingPointNumeralLexeme::Start(LexerPosition) {
  value_ = 0;
  scale_ = 1;
  inFraction_ = false;
}

void FloatingPointNumeralLexeme::Lex(LexerRange, ConstBuffer& in) {
  auto isDigit = [](unsigned char b) { return b >= '0' && b <= '9'; };
  if (!inFraction_) {
    while (!in.IsEmpty() && isDigit(*in.Next()))
      value_ = value_ * 10 + (in.Get() - '0');
    if (!in.IsEmpty() && *in.Next() == '.') {
      in.Advance(1);
      inFraction_ = true;
      scale_ = 1.0;
    }
  }
  while (inFraction_ && !in.IsEmpty() && isDigit(*in.Next())) {
    // "1.25" is built as 1, then 1.2, then 1.25, with binary rounding along the way.
    scale_ /= 10;
    value_ += scale_ * (in.Get() - '0');
  }
  if (!in.IsEmpty())
    acceptor_.AcceptNumeral(value_);
}

void FloatingPointNumeralLexeme::End(LexerRange) {
  acceptor_.AcceptNumeral(value_);
}

void DecimalNumeralLexeme::Start(LexerPosition) {
  value_ = DecimalNumeral();
  scale_ = 0;
  inFraction_ = false;
}

void DecimalNumeralLexeme::Lex(LexerRange, ConstBuffer& in) {
  auto isDigit = [](unsigned char b) { return b >= '0' && b <= '9'; };
  if (!inFraction_) {
    while (!in.IsEmpty() && isDigit(*in.Next())) {
      const unsigned digit = in.Get() - '0';
      std::uint64_t whole = 0;
      // Once the value is held at the maximum, each further digit overflows again, so it stays
      // there.
      if (__builtin_mul_overflow(value_.whole, 10u, &whole) || __builtin_add_overflow(whole, digit, &whole))
        whole = UINT64_MAX;
      value_.whole = whole;
    }
    if (!in.IsEmpty() && *in.Next() == '.') {
      in.Advance(1);
      inFraction_ = true;
      scale_ = DecimalNumeral::kFractionUnit;
    }
  }
  while (inFraction_ && !in.IsEmpty() && isDigit(*in.Next())) {
    // The unit is 10^17 for the first digit and 1 for the 18th; integer division then makes it 0,
    // so later digits add nothing. "1.25" gives the fraction 2 * 10^17 + 5 * 10^16.
    scale_ /= 10;
    value_.fraction += scale_ * static_cast<unsigned>(in.Get() - '0');
  }
  if (!in.IsEmpty())
    acceptor_.AcceptNumeral(value_);
}

void DecimalNumeralLexeme::End(LexerRange) {
  acceptor_.AcceptNumeral(value_);
}
