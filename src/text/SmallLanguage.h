#pragma once

// What the small languages of texts held in files and settings (dates and
// times, intervals) share around the lexer and the parser: a lexer of
// keywords, numerals, blanks and single characters; an acceptor that hands
// parts of speech and their values to a Parser; and the run of a whole text
// through both. Each language adds its keyword table, numeral lexeme, grammar
// and semantics.

#include <cstdint>

#include "core/Ascii.h"
#include "core/Bytes.h"
#include "text/Lexer.h"
#include "text/Parser.h"

namespace SmallLanguage {

// The semantics' stack must hold the values a production reduces.
template <class Stack>
void RequireDepth(const Stack& values, std::uint32_t count) {
  if (values.Count() < count)
    throw ParsingFailure();
}

// Lexes the whole text and ends it, which flushes the parser.
inline void Run(Lexer& lexer, ConstData text) {
  lexer.Start();
  lexer.Receive(text);
  lexer.ReceiveEnd();
}

} // namespace SmallLanguage

// White space is skipped; letters make a word, lower-cased and looked up in the keyword table (a word longer
// than WordCapacity letters overflows); a byte of the numeric set begins a NumeralLexeme; any other byte is a
// character of its own.
template <class Token, std::uint32_t WordCapacity, class NumeralLexeme>
class SmallLanguageLexer : public Lexer {
public:
  template <class Acceptor>
  SmallLanguageLexer(Acceptor& acceptor, const TokenTable<Token>& keywords, const ByteSet& numeric)
      : Lexer(acceptor), wordStorage_{}, words_(Ascii::Alphabetic(), Data(wordStorage_, sizeof wordStorage_),
                                                Ascii::LowerCase(), acceptor, keywords),
        numerals_(acceptor), blanks_(Ascii::WhiteSpace()), characters_(acceptor),
        whiteSpace_(Ascii::WhiteSpace()), numeric_(numeric), letters_(Ascii::Alphabetic()) {}

  Lexeme& ChooseLexeme(unsigned char first) override {
    if (whiteSpace_.Contains(first))
      return blanks_;
    if (letters_.Contains(first))
      return words_;
    if (numeric_.Contains(first))
      return numerals_;
    return characters_;
  }

private:
  // One byte more than the longest word: a word fits only when shorter than the storage.
  unsigned char wordStorage_[WordCapacity + 1];
  ReservedWordLexeme<Token> words_;
  NumeralLexeme numerals_;
  IgnoredTextLexeme blanks_;
  CharacterLexeme characters_;
  const ByteSet& whiteSpace_;
  const ByteSet& numeric_;
  const ByteSet& letters_;
};

// The acceptor part every small language has in common. Ordinary and overlong words are outside each of
// them, and so is every character but the punctuation ",", ":", "+" and "-", whose parts of speech the
// language names Comma, Colon, Plus and Minus.
template <class Language, class Semantics, class Acceptor>
class SmallLanguageParser : public Acceptor {
public:
  using PartOfSpeech = typename Language::PartOfSpeech;

  void AcceptOrdinaryWord(LexerRange, ConstData) override { throw ParsingFailure(); }
  void AcceptWordOverflow(LexerRange) override { throw ParsingFailure(); }
  void AcceptCharacter(LexerRange, unsigned char character) override {
    switch (character) {
    case ',':
      Symbol(Language::Comma);
      break;
    case ':':
      Symbol(Language::Colon);
      break;
    case '+':
      Symbol(Language::Plus);
      break;
    case '-':
      Symbol(Language::Minus);
      break;
    default:
      throw ParsingFailure();
    }
  }
  void AcceptEnd(LexerPosition) override { parser_.Flush(); }
  void Reset() override {
    parser_.Reset();
    semantics_.Reset();
  }

protected:
  SmallLanguageParser(Semantics& semantics, const Grammar<Language, Semantics>& grammar)
      : semantics_(semantics), parser_(grammar, semantics) {}

  void Symbol(PartOfSpeech p) {
    parser_.Append(p);
    parser_.Shift();
  }
  // Productions completed before this symbol run their actions before its value is pushed.
  template <class Value>
  void Symbol(PartOfSpeech p, const Value& value) {
    parser_.Append(p);
    semantics_.PushNumber(value);
    parser_.Shift();
  }

  Semantics& semantics_;
  Parser<Language, Semantics> parser_;
};
