#pragma once
// Unstructured header text with RFC 2047 encoded words ("=?charset?B?...?=" or "=?charset?Q?...?=") split
// into plain and decoded runs, each handed to a receiver chosen for its character set. The decoder works on
// pieces as they arrive: bytes that may begin an encoded word are held back (at most 85, the longest head a
// word may have here) until they are known to be one or not. A malformed or over-long head is plain text.
#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "formats/TransferDecoding.h"

// Receives header text run by run; each returned receiver gets Start, Receive and ReceiveEnd for one run.
class MulticharsetTextReceiver {
public:
  virtual ~MulticharsetTextReceiver();
  virtual void Start() = 0;
  // For plain text, in the header's default character set.
  virtual DataReceiver& UseDefaultCharacterSet() = 0;
  // For the decoded text of one encoded word.
  virtual DataReceiver& UseCharacterSet(ConstData name) = 0;
  virtual void ReceiveEnd() = 0;

protected:
  MulticharsetTextReceiver() = default;
  MulticharsetTextReceiver(const MulticharsetTextReceiver&) = default;
  MulticharsetTextReceiver& operator=(const MulticharsetTextReceiver&) = default;
};

class TextHeaderDecoder : public DataReceiver {
public:
  // A head whose encoding part is not one letter B or Q (either case); never leaves the decoder.
  class UnknownTransferEncodingTag : public DebuggableException {};

  static constexpr uint32_t kHoldCapacity = 85;

  TextHeaderDecoder() = default;
  TextHeaderDecoder(const TextHeaderDecoder&) = delete;
  TextHeaderDecoder& operator=(const TextHeaderDecoder&) = delete;

  DataReceiver& operator()(MulticharsetTextReceiver& target) {
    target_ = &target;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  enum class State {
    PassingPlainText,
    SawLeadingEqualSign,
    RecordingCharacterSet,
    RecordingEncoding,
    PassingEncodedText,
    SawTrailingQuestionMark,
    EatingWhiteSpace,
    EqualSignAfterWhiteSpace, // an "=" after a word's blanks ended a piece
  };

  // Passes on every byte seen except the last held_ ones, which stay in the hold buffer.
  void Flush();
  void Emit(ConstData bytes);
  void CloseOutput();
  void StartWord();
  DataReceiver& ChooseDecoder();

  MulticharsetTextReceiver* target_ = nullptr;
  DataReceiver* output_ = nullptr;
  State state_ = State::PassingPlainText;
  const unsigned char* pieceFlushed_ = nullptr; // consumed bytes from here on are not passed on yet
  const unsigned char* position_ = nullptr;
  const unsigned char* pieceEnd_ = nullptr;
  uint32_t held_ = 0;
  unsigned char hold_[kHoldCapacity] = {};
  uint32_t holdLength_ = 0;
  LineMaker lineMaker_;
  Base64DecodingDataMaker base64_;
  QDecodingDataMaker q_;
};
