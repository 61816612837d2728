#pragma once

// RFC-822 style messages as streams of lines: HeaderMaker turns header lines into field events (the HTTP
// code uses it alone for a block of header lines), MessageMaker a whole message (header, empty line, body).
// Field values are streamed to the receiver that StartField hands out; only the field name is held, in 48
// inline bytes, so a hostile header costs no memory. Malformed lines are dropped, never refused.

#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "core/Streams.h"

// Header lines into fields. A field's name is the lower-cased bytes before the first colon, untrimmed; its
// value the text after the colon without leading blanks and tabs, each continuation line adding one space and
// its text without its leading white space. A line without a colon, and a name of 48 bytes or more, are
// dropped. StartField gets the position where the field's line starts, EndField the position where its last
// line's text ends. Never calls Start, StartBody or ReceiveEnd of its receiver.
class HeaderMaker : public LineReceiver {
public:
  static constexpr uint32_t kNameCapacity = 48;

  HeaderMaker() = default;
  explicit HeaderMaker(MessageReceiver& receiver) : receiver_(&receiver) {}
  HeaderMaker(const HeaderMaker&) = delete;
  HeaderMaker& operator=(const HeaderMaker&) = delete;

  LineReceiver& operator()(MessageReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  enum class Step : uint8_t { StartHeaderLine, HandleFieldName, EatWhiteSpace, PassText };

  void StartHeaderLine(ConstBuffer& in);
  void HandleFieldName(ConstBuffer& in);
  void EatWhiteSpace(ConstBuffer& in);
  void PassText(ConstBuffer& in);

  MessageReceiver* receiver_ = nullptr;
  Step step_ = Step::StartHeaderLine;
  BufferOfSize<kNameCapacity> name_;
  DataReceiver* value_ = &DataReceiver::Ignore();
  Range<unsigned long long> lastBreak_;
  bool fieldOpen_ = false;
};

// A whole message: the header through a HeaderMaker up to the first empty line (whose break goes to nobody),
// then every further line to the receiver that StartBody hands out. A message without an empty line still
// gets StartBody and an empty body at its end.
class MessageMaker : public LineReceiver {
public:
  MessageMaker() = default;
  explicit MessageMaker(MessageReceiver& receiver) : receiver_(&receiver) {}
  MessageMaker(const MessageMaker&) = delete;
  MessageMaker& operator=(const MessageMaker&) = delete;

  LineReceiver& operator()(MessageReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  MessageReceiver* receiver_ = nullptr;
  HeaderMaker header_;
  LineReceiver* current_ = &header_;
  bool inHeader_ = true;
  bool lineEmpty_ = true;
};

// A MessageMaker bound to target, for code below this library that must hand lines to it.
std::unique_ptr<LineReceiver> MakeMessageMaker(MessageReceiver& target);
