// A masthead header set made from header lines ("Name: value\n" ...), the fields handed to the header set
// maker as the masthead reader hands them.
#pragma once

#include "formats/MessageMaker.h"
#include "trust/MastheadHeaderSet.h"

namespace TestSupport {

class ToHeaderSet : public MessageReceiver {
public:
  explicit ToHeaderSet(MastheadHeaderReceiver& fields) : fields_(fields) {}
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long position, ConstData name) override {
    return fields_.StartField(position, name);
  }
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}

private:
  MastheadHeaderReceiver& fields_;
};

inline MastheadHeaderSet HeaderSetOfLines(ConstData text) {
  GuardReceiverBase guard;
  MastheadHeaderSetMaker maker(guard);
  MastheadHeaderSet set;
  ToHeaderSet receiver(maker(set, 2));
  HeaderMaker header(receiver);
  LineMaker lines(header);
  lines.Start();
  lines.Receive(text);
  lines.ReceiveEnd();
  return set;
}

} // namespace TestSupport
