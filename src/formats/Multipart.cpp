#include "formats/Multipart.h"

LineReceiver& MultipartBoundaryMaker::operator()(ConstData boundary, MultipartBoundaryReceiver& receiver) {
  receiver_ = &receiver;
  pattern_.Reset();
  pattern_ << ConstData("--") << boundary << ConstData("--");
  return *this;
}

void MultipartBoundaryMaker::Start(unsigned long long position) {
  matched_ = 0;
  lastBreak_ = {position, position};
  heldBreak_ = false;
  decided_ = false;
  closed_ = false;
  receiver_->Start(position);
}

void MultipartBoundaryMaker::Receive(ConstData piece) {
  if (decided_) {
    if (!FoundBoundaryLine())
      receiver_->Receive(piece);
    return;
  }
  ConstBuffer in(piece);
  const ConstData pattern = pattern_.Written();
  while (!in.IsEmpty() && matched_ < pattern.Length() && *in.Next() == pattern[matched_]) {
    in.Advance(1);
    ++matched_;
  }
  if (in.IsEmpty())
    return;
  decided_ = true;
  if (FoundBoundaryLine())
    return;
  FlushHeldData();
  receiver_->Receive(in.Remaining());
}

void MultipartBoundaryMaker::FlushHeldData() {
  if (heldBreak_) {
    heldBreak_ = false;
    receiver_->ReceiveLineBreak(lastBreak_);
  }
  if (matched_ != 0) {
    const uint32_t held = matched_;
    matched_ = 0;
    receiver_->Receive(pattern_.Written().BoundedHead(held));
  }
}

void MultipartBoundaryMaker::FinishLine(unsigned long long end) {
  if (!FoundBoundaryLine()) {
    FlushHeldData();
    heldBreak_ = true;
    return;
  }
  const bool final = FoundEndMarker();
  heldBreak_ = false;
  matched_ = 0;
  if (final) {
    closed_ = true;
    receiver_->ReceiveFinalBoundary({lastBreak_.first, end});
  } else {
    receiver_->ReceiveBoundary({lastBreak_.first, end});
  }
}

void MultipartBoundaryMaker::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  FinishLine(lineBreak.last);
  lastBreak_ = lineBreak;
  // After the closing delimiter no line is matched any more.
  decided_ = closed_;
}

void MultipartBoundaryMaker::ReceiveEnd(unsigned long long position) {
  FinishLine(position);
  receiver_->ReceiveEnd(position);
}

LineReceiver& MultipartMaker::operator()(ConstData boundary, MultipartReceiver& receiver) {
  receiver_ = &receiver;
  return boundaries_(boundary, *this);
}

void MultipartMaker::Start(unsigned long long position) {
  inPart_ = false;
  receiver_->Start(position);
  StartSection(position, LineReceiver::Ignore());
}

void MultipartMaker::StartSection(unsigned long long position, LineReceiver& lines) {
  section_ = &lines;
  section_->Start(position);
}

void MultipartMaker::EndSection(unsigned long long position) {
  LineReceiver* section = section_;
  section_ = &LineReceiver::Ignore();
  section->ReceiveEnd(position);
  if (inPart_) {
    inPart_ = false;
    receiver_->EndPart(position);
  }
}

void MultipartMaker::Receive(ConstData piece) {
  section_->Receive(piece);
}

void MultipartMaker::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  section_->ReceiveLineBreak(lineBreak);
}

void MultipartMaker::ReceiveBoundary(Range<unsigned long long> range) {
  EndSection(range.first);
  LineReceiver& part = receiver_->StartPart(range.last);
  inPart_ = true;
  StartSection(range.last, part);
}

void MultipartMaker::ReceiveFinalBoundary(Range<unsigned long long> range) {
  EndSection(range.first);
  StartSection(range.last, LineReceiver::Ignore());
}

void MultipartMaker::ReceiveEnd(unsigned long long position) {
  EndSection(position);
  receiver_->ReceiveEnd(position);
}

void MultipartSignedMaker::Start(unsigned long long) {
  firstPart_ = true;
  receiver_->Start();
}

LineReceiver& MultipartSignedMaker::StartPart(unsigned long long) {
  if (firstPart_)
    return receiver_->StartSignedPart(algorithms_);
  return receiver_->StartSignaturePart();
}

void MultipartSignedMaker::EndPart(unsigned long long) {
  firstPart_ = false;
}

void MultipartSignedMaker::ReceiveEnd(unsigned long long) {
  receiver_->ReceiveEnd();
}

void MultipartSignedSplitter::Start(unsigned long long) {
  contentType_.Reset(MIMEType::unrecognised);
}

DataReceiver& MultipartSignedSplitter::StartField(unsigned long long, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  return DataReceiver::Ignore();
}

LineReceiver& MultipartSignedSplitter::StartBody(unsigned long long) {
  if (contentType_.type != MIMEType::multipartSigned)
    throw NotASignedMessage();
  signedMaker_(*receiver_, contentType_.micalg);
  return multipartMaker_(contentType_.boundary.Written(), signedMaker_);
}
