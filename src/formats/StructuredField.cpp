/*
 * Splits a header value into lexemes as a state machine that works on pushed pieces. Receive
 * passes each piece to the handler of step_ until the piece is used up. StartLexeme picks the kind
 * of lexeme from one byte, Open makes the receiver's sink for it current, and Close ends that sink
 * and returns to StartLexeme. The open sink, a pending backslash and the comment depth are
 * members, so a lexeme can go on in the next piece. Bind must run before Start, which already
 * calls through receiver_.
 */
#include "formats/StructuredField.h"

#include "core/Ascii.h"

namespace {

ByteSet FixedSpecials() {
  ByteSet set;
  set.Add(ConstData(").,:;<>@\\]"));
  return set;
}

ByteSet FixedAtomCharacters() {
  ByteSet set;
  set.AddRange(33, 255);
  set.Remove('"').Remove('(').Remove(')').Remove(',').Remove('.').Remove(':').Remove(';');
  set.Remove('<').Remove('>').Remove('@').Remove('[').Remove(']').Remove('\\');
  return set;
}

} // namespace

void StructuredFieldMaker::Bind(StructuredFieldReceiver& receiver) {
  static const ByteSet fixedSpecials = FixedSpecials();
  static const ByteSet fixedAtomCharacters = FixedAtomCharacters();
  receiver_ = &receiver;
  // The receiver's atom characters are applied last in both sets, so a byte named in both of its
  // extras is an atom character and no special. With "." among them, "1.0" arrives as one atom
  // instead of atom, special, atom.
  specials_ = (fixedSpecials | receiver.ExtraSpecials()) - receiver.ExtraAtomCharacters();
  atomCharacters_ = (fixedAtomCharacters - receiver.ExtraSpecials()) | receiver.ExtraAtomCharacters();
}

void StructuredFieldMaker::Start() {
  lexeme_ = &DataReceiver::Ignore();
  escapePending_ = false;
  commentDepth_ = 0;
  step_ = Step::StartLexeme;
  receiver_->Start();
}

void StructuredFieldMaker::Receive(ConstData bytes) {
  ConstBuffer in(bytes);
  while (!in.IsEmpty()) {
    switch (step_) {
    case Step::StartLexeme:
      StartLexeme(in);
      break;
    case Step::AddToAtom:
      AddToAtom(in);
      break;
    case Step::AddToQuotedString:
      AddToEnclosed(in, '"');
      break;
    case Step::AddToComment:
      AddToEnclosed(in, ')');
      break;
    case Step::AddToDomainLiteral:
      AddToEnclosed(in, ']');
      break;
    }
  }
}

void StructuredFieldMaker::ReceiveEnd() {
  // An atom that reaches the end of the value is still open here, because only a following byte
  // closes it. Its sink ends before the receiver does; between lexemes the call lands on the
  // ignoring sink.
  DataReceiver* open = lexeme_;
  lexeme_ = &DataReceiver::Ignore();
  step_ = Step::StartLexeme;
  open->ReceiveEnd();
  receiver_->ReceiveEnd();
}

void StructuredFieldMaker::Open(DataReceiver& lexeme, Step step) {
  lexeme_ = &lexeme;
  step_ = step;
  escapePending_ = false;
  lexeme.Start();
}

void StructuredFieldMaker::Close() {
  DataReceiver* open = lexeme_;
  lexeme_ = &DataReceiver::Ignore();
  step_ = Step::StartLexeme;
  open->ReceiveEnd();
}

void StructuredFieldMaker::StartLexeme(ConstBuffer& in) {
  while (!in.IsEmpty()) {
    const unsigned char c = *in.Next();
    // The order of the tests matters: specials come before the quote and the brackets, so a
    // receiver that adds "(" as a special gets it as one and no comment opens.
    if (Ascii::LinearWhiteSpace().Contains(c)) {
      in.Advance(1);
    } else if (specials_.Contains(c)) {
      in.Advance(1);
      receiver_->ReceiveSpecialCharacter(c);
    } else if (c == '"') {
      in.Advance(1);
      Open(receiver_->StartQuotedString(), Step::AddToQuotedString);
      return;
    } else if (c == '(') {
      in.Advance(1);
      commentDepth_ = 1;
      Open(receiver_->StartComment(), Step::AddToComment);
      return;
    } else if (c == '[') {
      in.Advance(1);
      Open(receiver_->StartDomainLiteral(), Step::AddToDomainLiteral);
      return;
    } else if (atomCharacters_.Contains(c)) {
      // The byte is not consumed: AddToAtom reads it again as the first byte of the atom.
      Open(receiver_->StartAtom(), Step::AddToAtom);
      return;
    } else {
      throw InvalidMIMEData();
    }
  }
}

void StructuredFieldMaker::AddToAtom(ConstBuffer& in) {
  const ConstData rest = in.Remaining();
  uint32_t n = 0;
  while (n < rest.Length() && atomCharacters_.Contains(rest[n]))
    ++n;
  if (n != 0) {
    in.Advance(n);
    lexeme_->Receive(ConstData(rest.Start(), n));
  }
  // A byte left over is no atom character, so the atom is complete and StartLexeme handles that
  // byte. With the piece used up the atom stays open: "ab" then "c;" gives the single atom "abc".
  if (!in.IsEmpty())
    Close();
}

void StructuredFieldMaker::AddToEnclosed(ConstBuffer& in, unsigned char close) {
  if (escapePending_) {
    escapePending_ = false;
    const ConstData literal(in.Next(), 1);
    in.Advance(1);
    lexeme_->Receive(literal);
  }
  const ConstData rest = in.Remaining();
  const bool comment = close == ')';
  uint32_t n = 0;
  while (n < rest.Length()) {
    const unsigned char c = rest[n];
    if (c == '\\')
      break;
    if (comment && c == '(') {
      ++commentDepth_;
    } else if (c == close) {
      // The depth drops only at a ")" of a comment. In "(a(b)c)" it runs 1, 2, 1, 0, and the sink
      // gets "a(b)c".
      if (!comment || --commentDepth_ == 0)
        break;
    }
    ++n;
  }
  if (n != 0)
    lexeme_->Receive(ConstData(rest.Start(), n));
  in.Advance(n);
  if (in.IsEmpty())
    return;
  // The scan stopped at a backslash or at the closing byte. Get steps over either, so neither
  // becomes text.
  if (in.Get() == '\\') {
    // The backslash is dropped; the byte after it, here or in the next piece, is text.
    if (in.IsEmpty()) {
      escapePending_ = true;
      return;
    }
    const ConstData literal(in.Next(), 1);
    in.Advance(1);
    lexeme_->Receive(literal);
    return;
  }
  Close();
}
