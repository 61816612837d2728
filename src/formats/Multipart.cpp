/*
 * Splits a multipart body in layers. MultipartBoundaryMaker finds the delimiter lines,
 * MultipartMaker turns the stretches between them into parts, and MultipartSignedMaker or
 * MultipartSplitter decides who gets each part. SignatureSplitter and SignatureRemover sit behind
 * a MultipartSplitter and tell the first part from later ones by counting on one Start and
 * ReceiveEnd per part. Positions are passed along unchanged, so the part ranges refer to the
 * incoming stream.
 */
#include "formats/Multipart.h"

#include "core/Text.h"

LineReceiver& MultipartBoundaryMaker::operator()(ConstData boundary, MultipartBoundaryReceiver& receiver) {
  receiver_ = &receiver;
  pattern_.Reset();
  // One pattern serves both kinds of delimiter. For boundary "abc" it is "--abc--", 7 bytes: 5 or
  // 6 matched bytes make a delimiter, all 7 the closing one. The longest accepted boundary needs
  // 74 of the 80 bytes.
  pattern_ << ConstData("--") << boundary << ConstData("--");
  tooLong_ = boundary.Length() > kMaximumBoundaryLength;
  return *this;
}

void MultipartBoundaryMaker::Start(unsigned long long position) {
  matched_ = 0;
  lastBreak_ = {position, position};
  heldBreak_ = false;
  decided_ = tooLong_;
  closed_ = false;
  receiver_->Start(position);
}

void MultipartBoundaryMaker::Receive(ConstData piece) {
  if (decided_) {
    if (!FoundBoundaryLine()) {
      // A line never matched (epilogue, over-long boundary) still has the previous break held.
      FlushHeldData();
      receiver_->Receive(piece);
    }
    return;
  }
  ConstBuffer in(piece);
  const ConstData pattern = pattern_.Written();
  // matched_ carries over between calls, so a delimiter may be cut anywhere. A piece that ends
  // while still matching is not passed on yet.
  while (!in.IsEmpty() && matched_ < pattern.Length() && *in.Next() == pattern[matched_]) {
    in.Advance(1);
    ++matched_;
  }
  if (in.IsEmpty())
    return;
  decided_ = true;
  // The rest of a delimiter line is dropped here, and later pieces of it by the decided_ branch
  // above.
  if (FoundBoundaryLine())
    return;
  FlushHeldData();
  receiver_->Receive(in.Remaining());
}

void MultipartBoundaryMaker::FlushHeldData() {
  // The break comes before the text it precedes. The matched bytes were never stored, but they
  // equal the start of the pattern and are sent from there: with boundary "abc", the line "--abX"
  // yields "--ab" here and "X" from Receive.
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
    // The break ending this line is held until the next line is known not to be a delimiter. The
    // caller then stores its range in lastBreak_.
    heldBreak_ = true;
    return;
  }
  // Read before matched_ is cleared, since the test depends on it.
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
  // Must run before lastBreak_ changes, because a delimiter's range begins at the previous break.
  // In "x", CR LF, "--abc", CR LF the breaks are {1, 3} and {8, 10}, and the delimiter is reported
  // as {1, 10}.
  FinishLine(lineBreak.last);
  lastBreak_ = lineBreak;
  // After the closing delimiter no line is matched any more.
  decided_ = closed_ || tooLong_;
}

void MultipartBoundaryMaker::ReceiveEnd(unsigned long long position) {
  // An unfinished last line is settled as if a break followed: a partial match or a held break is
  // flushed as content, and a delimiter without a break still counts.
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
  // section_ is set aside first, so nothing more can reach the old receiver. The part's lines end
  // before EndPart is reported.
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
  // The old part ends where the break before the delimiter starts, the new one starts after the
  // delimiter's own break.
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
  // The flag stays set until EndPart, so the choice depends on a part having been completed.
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
  // Clears the type of an earlier message, so that one without a Content-Type is refused in
  // StartBody.
  contentType_.Reset(MIMEType::unrecognised);
}

DataReceiver& MultipartSignedSplitter::StartField(unsigned long long, ConstData name) {
  // HeaderMaker delivers names in lower case, so an exact comparison is enough.
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  return DataReceiver::Ignore();
}

LineReceiver& MultipartSignedSplitter::StartBody(unsigned long long) {
  if (contentType_.type != MIMEType::multipartSigned)
    throw NotASignedMessage();
  // The signed maker is bound first, as multipartMaker_ will report the parts to it.
  signedMaker_(*receiver_, contentType_.micalg);
  return multipartMaker_(contentType_.boundary.Written(), signedMaker_);
}

LineReceiver& MultipartSplitter::operator()(LineReceiver& target, const UStringRef<UTF8>& boundary) {
  parts_.target = &target;
  lines_ = &maker_(EncodingCast<ConstData>(boundary), parts_);
  return *this;
}

LineReceiver& SignatureSplitter::operator()(LineReceiver& content, DataReceiver& digests,
                                            LineReceiver& signatureParts) {
  Reset();
  content_ = &content;
  digests_ = &digests;
  signatureParts_ = &signatureParts;
  return *this;
}

void SignatureSplitter::Start(unsigned long long position) {
  if (!firstPart_) {
    signatureParts_->Start(position);
    return;
  }
  start_ = position;
  content_->Start(position);
  digests_->Start();
}

void SignatureSplitter::Receive(ConstData piece) {
  if (!firstPart_) {
    signatureParts_->Receive(piece);
    return;
  }
  content_->Receive(piece);
  digests_->Receive(piece);
}

void SignatureSplitter::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  if (!firstPart_) {
    signatureParts_->ReceiveLineBreak(lineBreak);
    return;
  }
  content_->ReceiveLineBreak(lineBreak);
  // The signer digested canonical text, whatever breaks the message carries now.
  digests_->Receive(LineFlattener::crlf);
}

void SignatureSplitter::ReceiveEnd(unsigned long long position) {
  if (!firstPart_) {
    signatureParts_->ReceiveEnd(position);
    return;
  }
  content_->ReceiveEnd(position);
  digests_->ReceiveEnd();
  end_ = position;
  // From here on every part goes to signatureParts_. Reset or a new binding is needed before the
  // next message, or its first part would be taken for a signature.
  firstPart_ = false;
}

void SignatureRemover::Start(unsigned long long position) {
  if (!firstPart_)
    return;
  start_ = position;
  target_->Start(position);
}

void SignatureRemover::Receive(ConstData piece) {
  if (firstPart_)
    target_->Receive(piece);
}

void SignatureRemover::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  if (firstPart_)
    target_->ReceiveLineBreak(lineBreak);
}

void SignatureRemover::ReceiveEnd(unsigned long long position) {
  if (!firstPart_)
    return;
  // The end and the flag are set before the target is told, so FirstPartEnd is already valid
  // inside its ReceiveEnd.
  end_ = position;
  firstPart_ = false;
  target_->ReceiveEnd(position);
}
