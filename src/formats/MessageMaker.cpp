/*
 * Parses a message from line events that may cut the text at any byte, so the state between calls
 * lives in members. MessageMaker forwards lines to current_, which is its HeaderMaker until an
 * empty line or the end of input, then the body receiver. HeaderMaker runs a small state machine
 * over each line: name, blanks, then value text streamed to value_. A field is closed only when
 * the next line turns out not to continue it, or when the header ends. Start must come first, with
 * a receiver bound.
 */
#include "formats/MessageMaker.h"

#include "core/Ascii.h"

void HeaderMaker::Start(unsigned long long position) {
  name_.Reset();
  value_ = &DataReceiver::Ignore();
  step_ = Step::StartHeaderLine;
  fieldOpen_ = false;
  // An empty range stands in for a break before the first line, so that lastBreak_.last is the
  // start of the current line from the beginning.
  lastBreak_ = {position, position};
}

void HeaderMaker::Receive(ConstData piece) {
  ConstBuffer in(piece);
  while (!in.IsEmpty()) {
    switch (step_) {
    case Step::StartHeaderLine:
      StartHeaderLine(in);
      break;
    case Step::HandleFieldName:
      HandleFieldName(in);
      break;
    case Step::EatWhiteSpace:
      EatWhiteSpace(in);
      break;
    case Step::PassText:
      PassText(in);
      break;
    }
  }
}

void HeaderMaker::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  lastBreak_ = lineBreak;
  step_ = Step::StartHeaderLine;
}

void HeaderMaker::ReceiveEnd(unsigned long long position) {
  DataReceiver* value = value_;
  value_ = &DataReceiver::Ignore();
  value->ReceiveEnd();
  if (fieldOpen_) {
    fieldOpen_ = false;
    // Input that ends right after a break ends the field before that break. "A: b" with CR LF from
    // position 0 ends at 6 with lastBreak_ {4, 6}, so EndField gets 4; without the break it gets 4
    // as the end position itself.
    receiver_->EndField(position == lastBreak_.last ? lastBreak_.first : position);
  }
}

// Looks at the first byte without consuming it.
void HeaderMaker::StartHeaderLine(ConstBuffer& in) {
  if (Ascii::LinearWhiteSpace().Contains(*in.Next())) {
    // Sent even if the continuation line holds nothing but blanks. After a dropped line value_ is
    // the ignoring receiver, so its continuation lines vanish with it.
    value_->Receive(ConstData(" "));
    step_ = Step::EatWhiteSpace;
    return;
  }
  // value_ is detached before the call, so the old receiver is not ended a second time by a later
  // line or by ReceiveEnd.
  DataReceiver* value = value_;
  value_ = &DataReceiver::Ignore();
  value->ReceiveEnd();
  name_.Reset();
  step_ = Step::HandleFieldName;
  if (fieldOpen_) {
    fieldOpen_ = false;
    receiver_->EndField(lastBreak_.first);
  }
}

void HeaderMaker::HandleFieldName(ConstBuffer& in) {
  const ConstData rest = in.Remaining();
  const uint32_t colon = rest.PositionOf(static_cast<unsigned char>(':'));
  // Without a colon the whole piece is taken as name text; name_ keeps it and the next piece goes
  // on from there.
  const uint32_t nameLength = colon == ConstData::NotFound ? rest.Length() : colon;
  ConstBuffer name(rest.BoundedHead(nameLength));
  Ascii::LowerCase(name, name_);
  in.Advance(nameLength);
  if (colon == ConstData::NotFound)
    return;
  in.Advance(1);
  step_ = Step::EatWhiteSpace;
  // A full buffer means the name had 48 bytes or more: the field is dropped.
  if (name_.IsFull())
    return;
  value_ = &receiver_->StartField(lastBreak_.last, name_.Written());
  fieldOpen_ = true;
  value_->Start();
}

void HeaderMaker::EatWhiteSpace(ConstBuffer& in) {
  while (!in.IsEmpty() && Ascii::LinearWhiteSpace().Contains(*in.Next()))
    in.Advance(1);
  // The step changes only once other text is seen, so blanks split over two pieces are still
  // skipped.
  if (!in.IsEmpty())
    step_ = Step::PassText;
}

void HeaderMaker::PassText(ConstBuffer& in) {
  value_->Receive(in.Remaining());
  in.Advance(in.RemainingLength());
}

void MessageMaker::Start(unsigned long long position) {
  // header_ keeps its own receiver pointer, which has to follow receiver_ whenever this object is
  // bound to another one.
  header_(*receiver_);
  current_ = &header_;
  inHeader_ = true;
  lineEmpty_ = true;
  receiver_->Start(position);
  header_.Start(position);
}

void MessageMaker::Receive(ConstData piece) {
  current_->Receive(piece);
  // An empty piece adds no text: the line may still be the empty line that ends the header.
  if (!piece.IsEmpty())
    lineEmpty_ = false;
}

void MessageMaker::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  if (lineEmpty_ && inHeader_) {
    // The empty line starts where the last header break ended, so HeaderMaker closes an open field
    // at that break's start. This must happen before StartBody, so that the receiver sees EndField
    // first.
    header_.ReceiveEnd(lineBreak.first);
    inHeader_ = false;
    current_ = &receiver_->StartBody(lineBreak.last);
    current_->Start(lineBreak.last);
  } else {
    current_->ReceiveLineBreak(lineBreak);
  }
  lineEmpty_ = true;
}

void MessageMaker::ReceiveEnd(unsigned long long position) {
  current_->ReceiveEnd(position);
  // The header was still open and has just been ended through current_; the receiver now gets its
  // empty body.
  if (inHeader_) {
    inHeader_ = false;
    LineReceiver& body = receiver_->StartBody(position);
    body.Start(position);
    body.ReceiveEnd(position);
  }
  current_ = &header_;
  receiver_->ReceiveEnd(position);
}

std::unique_ptr<LineReceiver> MakeMessageMaker(MessageReceiver& target) {
  return std::make_unique<MessageMaker>(target);
}
