#pragma once

// A data receiver that appends the bytes it receives to a string the caller owns, so that a stream piece
// (a header value, a body) lands in text as it arrives, without a copy of its own.

#include <stdexcept>

#include "core/Streams.h"
#include "core/UString.h"

template <class E>
class UStringAppender : public DataReceiver {
  static_assert(sizeof(UnitOf<E>) == 1, "bytes are appended as code units");

public:
  UStringAppender() = default;

  // Binds the appender to target, which must outlive the binding.
  UStringAppender& operator()(CopiedUString<E>& target) noexcept {
    target_ = &target;
    return *this;
  }

  void Start() override {}
  // The bytes as they are: no check that they form valid text.
  void Receive(ConstData bytes) override {
    if (bytes.Length() == 0)
      return;
    if (target_ == nullptr)
      throw std::logic_error("UStringAppender received data while unbound");
    const auto* b = reinterpret_cast<const UnitOf<E>*>(bytes.Start());
    *target_ += UStringRef<E>(b, b + bytes.Length());
  }
  // Unbinds.
  void ReceiveEnd() override { target_ = nullptr; }
  using DataReceiver::Receive;

  bool IsBound() const noexcept { return target_ != nullptr; }

private:
  CopiedUString<E>* target_ = nullptr;
};
