#include "core/Compression.h"

#include <algorithm>

namespace {
constexpr uint32_t kPiece = 1024;
} // namespace

ZlibFilter::ZlibFilter(ZlibAction action, uint64_t outputLimit) : action_(action), limit_(outputLimit) {
  int result = Z_OK;
  switch (action) {
  case Compress:
    result = deflateInit(&stream_, Z_DEFAULT_COMPRESSION);
    break;
  case Decompress:
    result = inflateInit(&stream_);
    break;
  case CompressGzip:
    result = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    break;
  case DecompressGzip:
    result = inflateInit2(&stream_, 31);
    break;
  default:
    result = Z_STREAM_ERROR;
  }
  if (result != Z_OK)
    throw ZlibInitError();
}

ZlibFilter::~ZlibFilter() {
  if (Compressing())
    deflateEnd(&stream_);
  else
    inflateEnd(&stream_);
}

bool ZlibFilter::Flushed() const {
  return status_ == Z_STREAM_END;
}

void ZlibFilter::Step(ConstBuffer* in, Buffer& out, int flush) {
  // Under a limit zlib gets room for one byte more than is allowed, so that passing the limit shows as
  // output without the stream having to be finished first.
  uint32_t room = out.FreeLength();
  if (limit_ != 0) {
    const uint64_t allowed = limit_ > produced_ ? limit_ - produced_ : 0;
    if (allowed < room)
      room = static_cast<uint32_t>(allowed) + 1;
  }
  stream_.next_in = in ? const_cast<Bytef*>(in->Next()) : Z_NULL;
  stream_.avail_in = in ? in->RemainingLength() : 0;
  stream_.next_out = out.Next();
  stream_.avail_out = room;

  int result = Compressing() ? deflate(&stream_, flush) : inflate(&stream_, flush);
  const uint32_t consumed = (in ? in->RemainingLength() : 0) - stream_.avail_in;
  const uint32_t written = room - stream_.avail_out;
  // With Z_FINISH inflate reports Z_BUF_ERROR for every call that does not reach the stream's end, also
  // when it did give output; only a call that gave nothing means the input is short.
  if (result == Z_BUF_ERROR && flush == Z_FINISH && !Compressing() && written != 0)
    result = Z_OK;
  status_ = result;
  if (result != Z_OK && result != Z_STREAM_END)
    throw ZlibError();
  if (in)
    in->Advance(consumed);
  if (limit_ != 0 && written > limit_ - produced_) {
    out.Advance(static_cast<uint32_t>(limit_ - produced_));
    produced_ = limit_;
    throw ZlibOutputLimitExceeded();
  }
  out.Advance(written);
  produced_ += written;
}

void ZlibFilter::operator()(ConstBuffer& in, Buffer& out) {
  if (status_ == Z_STREAM_END) {
    // Bytes after the end of the stream are not part of it.
    in.Advance(in.RemainingLength());
    return;
  }
  if (in.IsEmpty() || out.IsFull())
    return;
  Step(&in, out, Z_NO_FLUSH);
}

void ZlibFilter::Flush(Buffer& out) {
  if (status_ == Z_STREAM_END || out.IsFull())
    return;
  Step(nullptr, out, Z_FINISH);
}

void ZlibDataMaker::Start() {
  target_->Start();
}

void ZlibDataMaker::Receive(ConstData bytes) {
  ConstBuffer in(bytes);
  while (!in.IsEmpty() && !filter_.Flushed()) {
    unsigned char piece[kPiece];
    Buffer out(Data(piece, kPiece));
    filter_(in, out);
    target_->Receive(out.Written());
  }
}

void ZlibDataMaker::ReceiveEnd() {
  while (!filter_.Flushed()) {
    unsigned char piece[kPiece];
    Buffer out(Data(piece, kPiece));
    filter_.Flush(out);
    target_->Receive(out.Written());
  }
  target_->ReceiveEnd();
}

namespace {
std::string Through(ConstData data, ZlibFilter::ZlibAction action, uint64_t outputLimit) {
  ZlibFilter filter(action, outputLimit);
  return ApplyFilter(data, filter);
}
} // namespace

std::string Compress(ConstData data, uint64_t outputLimit) {
  return Through(data, ZlibFilter::Compress, outputLimit);
}
std::string CompressGzip(ConstData data, uint64_t outputLimit) {
  return Through(data, ZlibFilter::CompressGzip, outputLimit);
}
std::string Decompress(ConstData data, uint64_t outputLimit) {
  return Through(data, ZlibFilter::Decompress, outputLimit);
}
std::string DecompressGzip(ConstData data, uint64_t outputLimit) {
  return Through(data, ZlibFilter::DecompressGzip, outputLimit);
}

uint32_t EstimateHeapSize(const std::string& text) noexcept {
  return static_cast<uint32_t>(std::min<std::size_t>(text.capacity(), 0xFFFFFFFFu));
}
