#pragma once

// The lexer of RFC 822 structured header values (Content-Type and the like): it cuts a value pushed in pieces
// into special characters, atoms, quoted strings, comments and domain literals for a StructuredFieldReceiver.
// Every lexeme may span any number of pieces. Unterminated quoted strings, comments and domain literals end
// quietly with the value.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"

// A byte that cannot start a lexeme, or a value that its reader cannot make sense of.
class InvalidMIMEData : public DebuggableException {};

// What a structured value is made of. A receiver may add special characters of its own (they stop being atom
// characters) and may take fixed specials into its atoms (Content-Type keeps "." inside its tokens). The
// defaults ignore everything; quoted strings go to StartAtom, so a receiver that overrides only StartAtom
// treats them as atoms.
class StructuredFieldReceiver {
public:
  explicit StructuredFieldReceiver(const ByteSet& extraSpecials = ByteSet::None(),
                                   const ByteSet& extraAtomCharacters = ByteSet::None())
      : extraSpecials_(extraSpecials), extraAtomCharacters_(extraAtomCharacters) {}
  virtual ~StructuredFieldReceiver() = default;

  virtual void Start() {}
  virtual void ReceiveSpecialCharacter(unsigned char) {}
  virtual DataReceiver& StartAtom() { return DataReceiver::Ignore(); }
  virtual DataReceiver& StartQuotedString() { return StartAtom(); }
  virtual DataReceiver& StartDomainLiteral() { return DataReceiver::Ignore(); }
  virtual DataReceiver& StartComment() { return DataReceiver::Ignore(); }
  virtual void ReceiveEnd() {}

  const ByteSet& ExtraSpecials() const { return extraSpecials_; }
  const ByteSet& ExtraAtomCharacters() const { return extraAtomCharacters_; }

protected:
  StructuredFieldReceiver(const StructuredFieldReceiver&) = default;

private:
  const ByteSet& extraSpecials_;
  const ByteSet& extraAtomCharacters_;
};

// Specials: ) , . : ; < > @ \ ] and the receiver's own; white space: space and tab, skipped between lexemes;
// atom characters: 33-255 but the specials, the quote, "(", "[". Control bytes but tab start nothing and
// throw InvalidMIMEData. Inside quoted strings, comments and domain literals a backslash takes the next byte
// literally (also across pieces); comments nest and pass their inner parentheses on as text.
class StructuredFieldMaker : public DataReceiver {
public:
  StructuredFieldMaker() = default;
  explicit StructuredFieldMaker(StructuredFieldReceiver& receiver) { Bind(receiver); }
  StructuredFieldMaker(const StructuredFieldMaker&) = delete;
  StructuredFieldMaker& operator=(const StructuredFieldMaker&) = delete;

  DataReceiver& operator()(StructuredFieldReceiver& receiver) {
    Bind(receiver);
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  enum class Step : uint8_t { StartLexeme, AddToAtom, AddToQuotedString, AddToComment, AddToDomainLiteral };

  void Bind(StructuredFieldReceiver& receiver);
  void Open(DataReceiver& lexeme, Step step);
  void Close();
  void StartLexeme(ConstBuffer& in);
  void AddToAtom(ConstBuffer& in);
  // Text up to the closing byte; comments count their parentheses.
  void AddToEnclosed(ConstBuffer& in, unsigned char close);

  StructuredFieldReceiver* receiver_ = nullptr;
  DataReceiver* lexeme_ = &DataReceiver::Ignore();
  bool escapePending_ = false;
  uint32_t commentDepth_ = 0;
  Step step_ = Step::StartLexeme;
  ByteSet specials_;
  ByteSet atomCharacters_;
};
