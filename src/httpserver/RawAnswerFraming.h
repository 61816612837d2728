#pragma once

// Where an answer written as raw bytes, past the response writer, ends. The older endpoints write their
// whole answer, status line and fields included, as text; the server sees only bytes. A head with a
// "Content-Length" and a body of exactly that many bytes is one whole answer, after which the connection
// can carry a further request. Anything else leaves the end unknown and the connection must close: no
// length, a chunked body, a short or a long body, bytes after the end, a head that does not parse, a status
// whose body is empty whatever the length says (1xx, 204, 304).

#include <cstdint>
#include <string>

#include "core/Bytes.h"

class RawAnswerFraming {
public:
  // The next bytes that went to the client.
  void Take(ConstData bytes);

  // Some byte was taken.
  bool Wrote() const noexcept { return state_ != State::kNothing; }
  // One answer of known length, all its bytes and nothing after them.
  bool Whole() const noexcept { return state_ == State::kWhole; }
  // The head's "Connection" field names "close" / "keep-alive" (as tokens, without regard to case).
  bool SaysClose() const noexcept { return saysClose_; }
  bool SaysKeepAlive() const noexcept { return saysKeepAlive_; }

  // A head longer than this is not looked at: its answer closes.
  static constexpr std::size_t kMaxHead = 64 * 1024;

private:
  enum class State { kNothing, kHead, kBody, kWhole, kUnknown };

  // The head without its last empty line; false when the answer's end cannot be known from it.
  bool ReadHead(const std::string& head);

  State state_ = State::kNothing;
  std::string head_;
  uint64_t remaining_ = 0;
  bool saysClose_ = false;
  bool saysKeepAlive_ = false;
};
