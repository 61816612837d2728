#pragma once

// Files that may lie on disk either plain or inside the compressed-file wrapper (CompressedFile.h) are read
// through this filter, so that their parser never needs to know which: it holds back the first 12 bytes,
// and when they begin with the wrapper's signature it drops them and inflates the rest, else it passes
// every byte on unchanged. A stream shorter than 12 bytes is always plain.

#include <cstdint>
#include <optional>

#include "core/Bytes.h"
#include "core/Compression.h"
#include "core/Streams.h"

class CompressionRemover : public DataReceiver {
public:
  // outputLimit bounds the inflated bytes of a wrapped stream (0: no limit), as ZlibFilter does.
  explicit CompressionRemover(DataReceiver& output, uint64_t outputLimit = 0) noexcept
      : target_(&output), limit_(outputLimit) {}
  CompressionRemover(const CompressionRemover&) = delete;
  CompressionRemover& operator=(const CompressionRemover&) = delete;

  // The output is started only once the head has decided what the stream is.
  void Start() override;
  // A wrapped stream whose rest is no zlib stream fails here or at ReceiveEnd with ZlibError.
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // The head collected so far starts with the wrapper's signature.
  bool StreamIsCompressed() const noexcept;

  static constexpr uint32_t kHeadSize = 12;

private:
  bool HeadIsFull() const noexcept { return headLength_ == kHeadSize; }

  DataReceiver* target_;
  uint64_t limit_;
  // The target itself, or the inflater in front of it once the stream turned out wrapped.
  DataReceiver* output_ = nullptr;
  unsigned char head_[kHeadSize] = {};
  uint32_t headLength_ = 0;
  // Made afresh for each wrapped stream: a zlib filter serves one stream only.
  std::optional<ZlibDecompressingDataMaker> inflater_;
};
