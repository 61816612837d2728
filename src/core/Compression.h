#pragma once

// Deflate compression and decompression in zlib (RFC 1950) or gzip (RFC 1952) framing, done by zlib, for the
// push and filter interfaces of core/Streams.h. Reports, site files, mailbox requests and notification
// batches go through here. Decompression of data from a peer takes an output limit: a few kilobytes can
// inflate to gigabytes, and no caller can hold that.

#include <zlib.h>

#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"

// zlib refused to set up a stream.
class ZlibInitError : public DebuggableException {};
// A compress or decompress step failed: corrupt or wrongly framed input, a preset dictionary required, or a
// stream that ended before its end (a truncated stream, found at Flush).
class ZlibError : public DebuggableException {};
// The output of a stream would pass the limit it was given. A ZlibError, so that callers that refuse bad
// input refuse this too.
class ZlibOutputLimitExceeded : public ZlibError {};

// A DataFilter over one zlib stream. The filter serves exactly one stream; once the stream has ended it takes
// any further input and gives nothing, so that whatever drives it comes to an end.
class ZlibFilter : public DataFilter {
public:
  enum ZlibAction : int32_t { Compress = 0, Decompress = 1, CompressGzip = 2, DecompressGzip = 3 };

  // outputLimit: the most bytes the stream may produce (0: no limit). Throws ZlibInitError.
  explicit ZlibFilter(ZlibAction action, uint64_t outputLimit = 0);
  ZlibFilter(const ZlibFilter&) = delete;
  ZlibFilter& operator=(const ZlibFilter&) = delete;
  ~ZlibFilter() override;

  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;
  // True once the stream's end was written (compressing) or seen (decompressing).
  bool Flushed() const override;
  // Finishes the stream into out; a decompressor still short of the stream's end throws ZlibError.
  void Flush(Buffer& out) override;

  ZlibAction Action() const noexcept { return action_; }
  int32_t Status() const noexcept { return status_; }
  uint64_t Produced() const noexcept { return produced_; }

private:
  bool Compressing() const noexcept { return action_ == Compress || action_ == CompressGzip; }
  // One zlib call from in (none when null) into out, held to the limit.
  void Step(ConstBuffer* in, Buffer& out, int flush);

  int32_t status_ = 0;
  z_stream stream_{};
  ZlibAction action_;
  uint64_t limit_;
  uint64_t produced_ = 0;
};

class ZlibCompressor : public ZlibFilter {
public:
  explicit ZlibCompressor(uint64_t outputLimit = 0) : ZlibFilter(Compress, outputLimit) {}
};
class ZlibDecompressor : public ZlibFilter {
public:
  explicit ZlibDecompressor(uint64_t outputLimit = 0) : ZlibFilter(Decompress, outputLimit) {}
};
class ZlibGzipCompressor : public ZlibFilter {
public:
  explicit ZlibGzipCompressor(uint64_t outputLimit = 0) : ZlibFilter(CompressGzip, outputLimit) {}
};
class ZlibGzipDecompressor : public ZlibFilter {
public:
  explicit ZlibGzipDecompressor(uint64_t outputLimit = 0) : ZlibFilter(DecompressGzip, outputLimit) {}
};

// Compresses or decompresses what it receives into its target, 1024 bytes of output at a time. Input after
// the end of the stream is dropped. A stream that ends early fails at ReceiveEnd with ZlibError, after the
// bytes before it were passed on and without ending the target.
class ZlibDataMaker : public DataReceiver {
public:
  explicit ZlibDataMaker(ZlibFilter::ZlibAction action, uint64_t outputLimit = 0)
      : filter_(action, outputLimit) {}

  DataReceiver& operator()(DataReceiver& target) noexcept {
    target_ = &target;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  const ZlibFilter& Filter() const noexcept { return filter_; }

private:
  ZlibFilter filter_;
  DataReceiver* target_ = nullptr;
};

class ZlibCompressingDataMaker : public ZlibDataMaker {
public:
  ZlibCompressingDataMaker() : ZlibDataMaker(ZlibFilter::Compress) {}
};
class ZlibDecompressingDataMaker : public ZlibDataMaker {
public:
  explicit ZlibDecompressingDataMaker(uint64_t outputLimit = 0)
      : ZlibDataMaker(ZlibFilter::Decompress, outputLimit) {}
};

// The whole input compressed or decompressed. outputLimit as for ZlibFilter (0: none).
std::string Compress(ConstData data, uint64_t outputLimit = 0);
std::string CompressGzip(ConstData data, uint64_t outputLimit = 0);
std::string Decompress(ConstData data, uint64_t outputLimit = 0);
std::string DecompressGzip(ConstData data, uint64_t outputLimit = 0);

// The bytes a string holds room for, without its terminator: an estimate of its heap use.
uint32_t EstimateHeapSize(const std::string& text) noexcept;
