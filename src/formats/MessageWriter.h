#pragma once

// The writing side of MessageMaker: message events back into header lines and body lines. The output line
// receiver decides the bytes of a line break; the system writes messages through a LineFlattener with CR LF.

#include "core/Bytes.h"
#include "core/Streams.h"

// The lines of a field value: its text unchanged, each break inside it as a break and a tab (a folded
// continuation line).
class HeaderLineWriter : public LineReceiver {
public:
  explicit HeaderLineWriter(LineReceiver& output) : output_(output) {}

  void Start(unsigned long long) override {}
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long) override {}

private:
  LineReceiver& output_;
};

// Body lines passed through unchanged; the writer starts and ends the output itself.
class MessageBodyWriter : public LineReceiver {
public:
  explicit MessageBodyWriter(LineReceiver& output) : output_(output) {}

  void Start(unsigned long long) override {}
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long) override {}

private:
  LineReceiver& output_;
};

// "name: value" lines (the name as given), an empty line, then the body.
class MessageWriter : public MessageReceiver {
public:
  explicit MessageWriter(LineReceiver& output) : output_(output), headerLines_(output), body_(output) {
    valueLines_(headerLines_);
  }
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long position) override;
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  LineReceiver& output_;
  HeaderLineWriter headerLines_;
  MessageBodyWriter body_;
  LineMaker valueLines_;
};
