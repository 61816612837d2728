/*
 * Decodes transfer encodings as chains of receivers, each passing its result to the target set by
 * SetTarget, which must be called before Start. Q and quoted-printable share PartialCode::Decode,
 * which turns hexadecimal codes into bytes and keeps a code cut off by the end of a piece. The
 * quoted-printable layer adds the rules for line ends: it holds back trailing blanks and decides
 * at the line break whether a held "=" joins two lines. TransferDecodingDataMaker owns the
 * decoders for bodies and connects the one that fits the encoding name.
 */
#include "formats/TransferDecoding.h"

#include <cstring>

#include "core/Ascii.h"

namespace {

bool IsHex(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// Needs a byte that IsHex accepts. Setting bit 0x20 folds upper case into lower: "C" (0x43)
// becomes 0x63, less 0x61 plus 10 gives 12.
unsigned char HexValue(unsigned char b) {
  if (b <= '9')
    return static_cast<unsigned char>(b - '0');
  return static_cast<unsigned char>((b | 0x20) - 'a' + 10);
}

bool Named(ConstData name, const char* text) {
  const std::size_t n = std::strlen(text);
  return name.Length() == n && std::memcmp(name.Start(), text, n) == 0;
}

} // namespace

namespace TransferDecodingDetail {

// Decode passes one or two bytes, which fit bytes_. They are copied because the piece is not kept
// between calls.
void PartialCode::Hold(ConstData code) {
  length_ = code.Length();
  std::memcpy(bytes_, code.Start(), length_);
}

// The sink may be called several times and with empty runs, so callers filter those out. A decoded
// byte lives in a local variable, so the sink must use it during the call. Example: "a=4" then
// "1b" gives "a", holds "=4", then gives 0x41 and "b".
template <class Sink>
void PartialCode::Decode(ConstData piece, bool underscoreIsBlank, Sink&& sink) {
  const unsigned char* p = piece.Start();
  const unsigned char* const end = piece.End();
  if (length_ > 0 && p < end) {
    if (length_ == 1) {
      if (end - p >= 2 && IsHex(p[0]) && IsHex(p[1])) {
        const unsigned char byte = static_cast<unsigned char>(HexValue(p[0]) << 4 | HexValue(p[1]));
        length_ = 0;
        sink(ConstData(&byte, &byte + 1));
        p += 2;
      } else if (end - p == 1 && IsHex(p[0])) {
        // Still one digit short, so the held code grows to two bytes and waits for another piece.
        bytes_[1] = p[0];
        length_ = 2;
        return;
      } else {
        // Cannot continue: the "=" goes out, and the scan resumes at this byte.
        length_ = 0;
        sink(ConstData(bytes_, bytes_ + 1));
      }
    } else if (IsHex(p[0])) {
      const unsigned char byte = static_cast<unsigned char>(HexValue(bytes_[1]) << 4 | HexValue(p[0]));
      length_ = 0;
      sink(ConstData(&byte, &byte + 1));
      ++p;
    } else {
      // "=4" followed by "x" is no code and goes out as text. The new byte is not consumed, since
      // it may itself be an "=" that begins a code.
      length_ = 0;
      sink(ConstData(bytes_, bytes_ + 2));
    }
  }
  const unsigned char* run = p;
  static const unsigned char blank = ' ';
  while (p < end) {
    if (*p == '_' && underscoreIsBlank) {
      sink(ConstData(run, p));
      sink(ConstData(&blank, &blank + 1));
      run = ++p;
    } else if (*p != '=') {
      ++p;
    } else if (end - p == 1 || (end - p == 2 && IsHex(p[1]))) {
      // Too few bytes remain to decide, so the text before the "=" goes out and the rest is held.
      // An "=" with a non-digit as the last byte does not come here; it is already known to be
      // literal.
      sink(ConstData(run, p));
      Hold(ConstData(p, end));
      return;
    } else if (IsHex(p[1]) && IsHex(p[2])) {
      sink(ConstData(run, p));
      const unsigned char byte = static_cast<unsigned char>(HexValue(p[1]) << 4 | HexValue(p[2]));
      sink(ConstData(&byte, &byte + 1));
      run = p += 3;
    } else {
      // Only the "=" is passed over and run stays put, so it goes out with the text around it. In
      // "==41" the first is literal and the second starts a code, giving "=A".
      ++p; // literal "="
    }
  }
  sink(ConstData(run, end));
}

} // namespace TransferDecodingDetail

// ----------------------------------------------------------------------------------------------------------

void Base64DecodingDataMaker::Start(unsigned long long) {
  decoder_ = Base64Decoder();
  target_->Start();
}

void Base64DecodingDataMaker::Receive(ConstData line) {
  ConstBuffer in(line);
  while (!in.IsEmpty()) {
    unsigned char window[80];
    Buffer out(Data(window, window + sizeof window));
    // A pass may consume input without writing, and the loop then goes on. It stops when a pass
    // does neither, which would otherwise repeat forever.
    const uint32_t before = in.RemainingLength();
    decoder_(in, out);
    if (out.WrittenLength() > 0)
      target_->Receive(out.Written());
    else if (in.RemainingLength() == before)
      break;
  }
}

void Base64DecodingDataMaker::ReceiveEnd(unsigned long long) {
  target_->ReceiveEnd();
}

// ----------------------------------------------------------------------------------------------------------

void QuotedPrintableLineMaker::Start(unsigned long long position) {
  code_.Clear();
  whiteSpaceLength_ = 0;
  target_->Start(position);
}

void QuotedPrintableLineMaker::PassHeldCode() {
  if (!code_.Empty()) {
    target_->Receive(code_.Held());
    code_.Clear();
  }
}

void QuotedPrintableLineMaker::Receive(ConstData piece) {
  const unsigned char* contentEnd = piece.End();
  while (contentEnd > piece.Start() && Ascii::LinearWhiteSpace().Contains(contentEnd[-1]))
    --contentEnd;
  if (contentEnd > piece.Start()) {
    // The held white space did not end the line after all.
    if (whiteSpaceLength_ > 0) {
      // The held code came before the held blanks, so it goes out first. The blanks also prove it
      // incomplete: "=4 " then "1" stays "=4 1".
      PassHeldCode();
      target_->Receive(ConstData(whiteSpace_, whiteSpace_ + whiteSpaceLength_));
      whiteSpaceLength_ = 0;
    }
    code_.Decode(ConstData(piece.Start(), contentEnd), false, [this](ConstData bytes) {
      if (bytes.Length() > 0)
        target_->Receive(bytes);
    });
  }
  // A run of blanks that fills the buffer cannot end a line of a well-formed body: it goes out whole, so
  // that no blank is lost in the middle of a line, whatever the pieces.
  for (const unsigned char* p = contentEnd; p < piece.End();) {
    // Room is never zero, because a buffer that fills is emptied in the same pass. Of 100 blanks,
    // 80 go out and 20 stay held.
    const uint32_t room = kWhiteSpaceCapacity - whiteSpaceLength_;
    const uint32_t left = static_cast<uint32_t>(piece.End() - p);
    const uint32_t kept = left < room ? left : room;
    std::memcpy(whiteSpace_ + whiteSpaceLength_, p, kept);
    whiteSpaceLength_ += kept;
    p += kept;
    if (whiteSpaceLength_ == kWhiteSpaceCapacity) {
      // A held "=" goes out ahead of the blanks and so no longer counts as a soft line break.
      PassHeldCode();
      target_->Receive(ConstData(whiteSpace_, whiteSpace_ + whiteSpaceLength_));
      whiteSpaceLength_ = 0;
    }
  }
}

void QuotedPrintableLineMaker::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  // Blanks are dropped before the code is examined, so "abc=" followed by a few blanks still joins
  // the next line. A held "=4" has length 2 and is passed on as text before a real break.
  whiteSpaceLength_ = 0;
  if (code_.Held().Length() == 1) {
    code_.Clear(); // a soft line break: the next line continues this one
    return;
  }
  PassHeldCode();
  target_->ReceiveLineBreak(lineBreak);
}

void QuotedPrintableLineMaker::ReceiveEnd(unsigned long long position) {
  // With no next line to join, a held "=" is text here, while held blanks are dropped as at a line
  // break.
  PassHeldCode();
  whiteSpaceLength_ = 0;
  target_->ReceiveEnd(position);
}

// ----------------------------------------------------------------------------------------------------------

void QDecodingDataMaker::Start() {
  code_.Clear();
  target_->Start();
}

void QDecodingDataMaker::Receive(ConstData bytes) {
  code_.Decode(bytes, true, [this](ConstData decoded) {
    if (decoded.Length() > 0)
      target_->Receive(decoded);
  });
}

void QDecodingDataMaker::ReceiveEnd() {
  // A code still incomplete at the end of the word, such as "=4", goes out literally before the
  // target is ended.
  if (!code_.Empty()) {
    target_->Receive(code_.Held());
    code_.Clear();
  }
  target_->ReceiveEnd();
}

// ----------------------------------------------------------------------------------------------------------

LineReceiver& TransferDecodingDataMaker::operator()(ConstData encodingName, DataReceiver& target) {
  // The decoders are members, so this object must outlive the use of the returned receiver, and a
  // later call redirects the same decoder. Base64 needs no flattener because it ignores line
  // breaks and writes bytes directly.
  if (Named(encodingName, "base64")) {
    base64_.SetTarget(target);
    return base64_;
  }
  if (Named(encodingName, "quoted-printable")) {
    quotedPrintable_.SetTarget(flattener_(LineFlattener::crlf, target));
    return quotedPrintable_;
  }
  return flattener_(LineFlattener::crlf, target);
}
