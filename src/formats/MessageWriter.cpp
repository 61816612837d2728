/*
 * Turns message events into lines on one shared output, where the order of the calls alone gives
 * the layout.
 */
#include "formats/MessageWriter.h"

void HeaderLineWriter::Receive(ConstData piece) {
  output_.Receive(piece);
}

void HeaderLineWriter::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  output_.ReceiveLineBreak(lineBreak);
  // The leading tab makes HeaderMaker read the line as a continuation; it comes back as one space,
  // not as the original break.
  output_.Receive(ConstData("\t"));
}

void MessageBodyWriter::Receive(ConstData piece) {
  output_.Receive(piece);
}

void MessageBodyWriter::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  output_.ReceiveLineBreak(lineBreak);
}

void MessageWriter::Start(unsigned long long position) {
  output_.Start(position);
}

DataReceiver& MessageWriter::StartField(unsigned long long, ConstData name) {
  output_.Receive(name);
  output_.Receive(ConstData(": "));
  return valueLines_(headerLines_);
}

void MessageWriter::EndField(unsigned long long position) {
  output_.ReceiveLineBreak({position, position});
}

LineReceiver& MessageWriter::StartBody(unsigned long long position) {
  // EndField has already ended the last header line, so this second break forms the empty line.
  output_.ReceiveLineBreak({position, position});
  return body_;
}

void MessageWriter::ReceiveEnd(unsigned long long position) {
  output_.ReceiveEnd(position);
}
