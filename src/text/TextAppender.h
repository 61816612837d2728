#pragma once

// Lets a nested producer write into the middle of a text stream that someone else starts and ends: only the
// units are passed on, Start and ReceiveEnd are dropped.

#include "text/TextReceiver.h"

template <class Encoding>
class UTextAppender : public UTextReceiver<Encoding> {
public:
  using Unit = UnitOf<Encoding>;

  UTextAppender() = default;
  explicit UTextAppender(UTextReceiver<Encoding>& target) : target_(&target) {}

  UTextReceiver<Encoding>& operator()(UTextReceiver<Encoding>& target) {
    target_ = &target;
    return *this;
  }

  void Start(const Encoding&) override {}
  void Receive(ConstArrayOf<Unit> units) override { target_->Receive(units); }
  void ReceiveEnd() override {}

private:
  UTextReceiver<Encoding>* target_ = nullptr;
};
