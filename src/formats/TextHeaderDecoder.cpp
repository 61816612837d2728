#include "formats/TextHeaderDecoder.h"

#include <cstring>

#include "core/Ascii.h"

MulticharsetTextReceiver::~MulticharsetTextReceiver() = default;

void TextHeaderDecoder::Start() {
  held_ = 0;
  holdLength_ = 0;
  output_ = nullptr;
  state_ = State::PassingPlainText;
  pieceFlushed_ = position_ = pieceEnd_ = nullptr;
  target_->Start();
}

void TextHeaderDecoder::Emit(ConstData bytes) {
  if (bytes.Length() == 0)
    return;
  if (output_ == nullptr) {
    output_ = &target_->UseDefaultCharacterSet();
    output_->Start();
  }
  output_->Receive(bytes);
}

void TextHeaderDecoder::CloseOutput() {
  if (output_ != nullptr) {
    DataReceiver* output = output_;
    output_ = nullptr;
    output->ReceiveEnd();
  }
}

void TextHeaderDecoder::Flush() {
  const uint32_t fromPiece = static_cast<uint32_t>(position_ - pieceFlushed_);
  const uint32_t seen = holdLength_ + fromPiece;
  const uint32_t out = seen - held_;
  const uint32_t outOfHold = out < holdLength_ ? out : holdLength_;
  Emit(ConstData(hold_, hold_ + outOfHold));
  Emit(ConstData(pieceFlushed_, pieceFlushed_ + (out - outOfHold)));
  // Keep the last held_ bytes seen.
  if (held_ <= fromPiece) {
    std::memcpy(hold_, position_ - held_, held_);
  } else {
    const uint32_t fromHold = held_ - fromPiece;
    std::memmove(hold_, hold_ + holdLength_ - fromHold, fromHold);
    std::memcpy(hold_ + fromHold, pieceFlushed_, fromPiece);
  }
  holdLength_ = held_;
  pieceFlushed_ = position_;
}

DataReceiver& TextHeaderDecoder::ChooseDecoder() {
  // "=?" name "?" letter "?"
  if (holdLength_ < 5 || hold_[holdLength_ - 3] != '?')
    throw UnknownTransferEncodingTag();
  const unsigned char letter = hold_[holdLength_ - 2] | 0x20;
  if (letter != 'b' && letter != 'q')
    throw UnknownTransferEncodingTag();
  DataReceiver& text = target_->UseCharacterSet(ConstData(hold_ + 2, hold_ + holdLength_ - 3));
  if (letter == 'b') {
    base64_.SetTarget(text);
    return lineMaker_(base64_);
  }
  q_.SetTarget(text);
  return q_;
}

void TextHeaderDecoder::StartWord() {
  Flush(); // the text before the word goes out
  CloseOutput();
  DataReceiver* decoder = nullptr;
  try {
    decoder = &ChooseDecoder();
  } catch (...) {
    // A bad head, or a character set the target refuses to name: the head is plain text.
    held_ = 0;
    state_ = State::PassingPlainText;
    return;
  }
  // The receiver's own Start may still refuse the character set; that failure is the caller's.
  output_ = decoder;
  decoder->Start();
  held_ = 0;
  holdLength_ = 0;
  state_ = State::PassingEncodedText;
}

void TextHeaderDecoder::Receive(ConstData bytes) {
  pieceFlushed_ = position_ = bytes.Start();
  pieceEnd_ = bytes.End();
  while (position_ < pieceEnd_) {
    const unsigned char b = *position_;
    switch (state_) {
    case State::PassingPlainText: {
      const void* equal = std::memchr(position_, '=', static_cast<std::size_t>(pieceEnd_ - position_));
      if (equal == nullptr) {
        position_ = pieceEnd_;
        break;
      }
      position_ = static_cast<const unsigned char*>(equal) + 1;
      held_ = 1;
      state_ = State::SawLeadingEqualSign;
      break;
    }
    case State::SawLeadingEqualSign:
      ++position_;
      if (b == '?') {
        held_ = 2;
        state_ = State::RecordingCharacterSet;
      } else if (b != '=') {
        held_ = 0;
        state_ = State::PassingPlainText;
      }
      break;
    case State::RecordingCharacterSet:
      ++position_;
      ++held_;
      if (b == '?')
        state_ = State::RecordingEncoding;
      else if (held_ + 3 > kHoldCapacity) {
        held_ = 0;
        state_ = State::PassingPlainText;
      }
      break;
    case State::RecordingEncoding:
      ++position_;
      ++held_;
      if (b == '?')
        StartWord();
      else if (held_ >= kHoldCapacity) {
        held_ = 0;
        state_ = State::PassingPlainText;
      }
      break;
    case State::PassingEncodedText: {
      const void* question = std::memchr(position_, '?', static_cast<std::size_t>(pieceEnd_ - position_));
      if (question == nullptr) {
        position_ = pieceEnd_;
        break;
      }
      position_ = static_cast<const unsigned char*>(question) + 1;
      held_ = 1;
      state_ = State::SawTrailingQuestionMark;
      break;
    }
    case State::SawTrailingQuestionMark:
      ++position_;
      if (b == '=') {
        held_ = 2;
        Flush(); // the encoded text goes to the word's decoder; "?=" stays held
        CloseOutput();
        held_ = 0;
        holdLength_ = 0;
        state_ = State::EatingWhiteSpace;
      } else if (b != '?') {
        held_ = 0;
        state_ = State::PassingEncodedText;
      }
      break;
    case State::EatingWhiteSpace:
      if (Ascii::LinearWhiteSpace().Contains(b)) {
        ++position_;
        if (held_ < kHoldCapacity - 1)
          ++held_;
      } else if (b == '=' && position_ + 1 == pieceEnd_) {
        // Whether a word begins is known only at the next byte; the blanks stay held until then, so that
        // where the pieces were cut never changes the text.
        ++position_;
        ++held_;
        state_ = State::EqualSignAfterWhiteSpace;
      } else if (b == '=' && position_[1] == '?') {
        // The next word begins: the blanks between the two words are dropped.
        ++position_;
        ++held_;
        Flush();
        hold_[0] = '=';
        holdLength_ = 1;
        held_ = 1;
        state_ = State::SawLeadingEqualSign;
      } else {
        held_ = 0;
        state_ = State::PassingPlainText;
      }
      break;
    case State::EqualSignAfterWhiteSpace:
      if (b == '?') {
        // The "=" ended the last piece and is all of the hold buffer that is kept: the blanks go.
        hold_[0] = '=';
        holdLength_ = 1;
        held_ = 2;
        ++position_;
        state_ = State::RecordingCharacterSet;
      } else {
        held_ = 0;
        state_ = State::PassingPlainText;
      }
      break;
    }
  }
  Flush();
  pieceFlushed_ = position_ = pieceEnd_ = hold_; // the piece is gone after this call
}

void TextHeaderDecoder::ReceiveEnd() {
  held_ = 0;
  pieceFlushed_ = position_ = pieceEnd_ = hold_; // every byte not passed on is in the hold buffer
  Flush();
  CloseOutput();
  target_->ReceiveEnd();
}
