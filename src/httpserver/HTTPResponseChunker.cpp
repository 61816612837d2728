#include "httpserver/HTTPResponseChunker.h"

#include <cstring>

#include "core/Numerals.h"

void HTTPResponseChunker::SendChunk(ConstData first, ConstData second) {
  const unsigned long long size = static_cast<unsigned long long>(first.Length()) + second.Length();
  char digits[17];
  int n = 0;
  unsigned long long v = size;
  do {
    digits[16 - n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  target_->Receive(ConstData(digits + 17 - n, static_cast<uint32_t>(n)));
  target_->Receive(ConstData("\r\n"));
  target_->Receive(first);
  target_->Receive(second);
  target_->Receive(ConstData("\r\n"));
}

void HTTPResponseChunker::Receive(ConstData bytes) {
  if (bytes.IsEmpty())
    return;
  if (bytes.Length() < kBufferSize - used_) {
    std::memcpy(buffer_ + used_, bytes.Start(), bytes.Length());
    used_ += bytes.Length();
    return;
  }
  SendChunk(ConstData(buffer_, used_), bytes);
  used_ = 0;
}

void HTTPResponseChunker::ReceiveEnd() {
  if (used_ != 0)
    SendChunk(ConstData(buffer_, used_), ConstData());
  used_ = 0;
  target_->Receive(ConstData("0\r\n\r\n"));
}
