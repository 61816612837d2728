#pragma once

// How long a connection being read may hold its place: "ReadTimeOut" of silence while it waits for a
// request, and "ReadTimeOut" from the first byte of a head (the bytes of a TLS handshake count) to the
// head's end, however slowly the bytes come. A client sending a byte now and then keeps no connection
// longer than one that sends nothing.

#include "core/Time.h"

class RequestHeadDeadline {
public:
  // The connection began to wait for a request then.
  explicit RequestHeadDeadline(TimeMark waitingSince) noexcept : since_(waitingSince) {}

  // Bytes came: the first starts the head's clock, later ones leave it. True when this started it.
  bool Arrived(TimeMark now) noexcept {
    if (started_)
      return false;
    started_ = true;
    since_ = now;
    return true;
  }

  bool HeadStarted() const noexcept { return started_; }
  // When the wait, or the head, began.
  TimeMark Since() const noexcept { return since_; }
  bool Passed(TimeMark now, TimeInterval limit) const noexcept { return now - since_ > limit; }

private:
  TimeMark since_;
  bool started_ = false;
};
