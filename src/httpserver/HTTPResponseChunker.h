#pragma once

// The chunked transfer coding of response bodies, gathering small writes so that the body does not carry a
// chunk header per write.

#include <cstdint>

#include "core/Streams.h"

class HTTPResponseChunker : public DataReceiver {
public:
  HTTPResponseChunker() = default;
  HTTPResponseChunker(const HTTPResponseChunker&) = delete;
  HTTPResponseChunker& operator=(const HTTPResponseChunker&) = delete;

  // Binds the target (a body continued later keeps what is buffered).
  HTTPResponseChunker& operator()(DataReceiver& target) {
    target_ = &target;
    return *this;
  }
  // Forgets buffered bytes, for a new body.
  void Clear() noexcept { used_ = 0; }

  void Start() override {}
  // Smaller than the free space: buffered. Otherwise one chunk of the buffered bytes and all of these.
  void Receive(ConstData bytes) override;
  // The buffered bytes as one chunk, then the last chunk; the target is not ended.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  uint32_t Buffered() const noexcept { return used_; }

  static constexpr uint32_t kBufferSize = 1024;

private:
  void SendChunk(ConstData first, ConstData second);

  DataReceiver* target_ = nullptr;
  uint32_t used_ = 0;
  unsigned char buffer_[kBufferSize];
};
