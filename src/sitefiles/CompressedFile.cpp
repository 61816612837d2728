#include "sitefiles/CompressedFile.h"

#include <array>

#include "core/ByteOrder.h"
#include "core/StreamReaders.h"
#include "formats/MessageMaker.h"

namespace {
constexpr unsigned char kSignature[8] = {'#', '#', 'S', 'C', '0', '0', '1', 0};
constexpr uint32_t kPiece = 1024;
constexpr uint32_t kChunk = 2048;
} // namespace

ConstData CompressedFileSignature() noexcept {
  return ConstData(kSignature, 8u);
}

// ---- CompressedFileWriter ---------------------------------------------------

CompressedFileWriter::CompressedFileWriter() : filter_(ZlibFilter::Compress) {}

DataReceiver& CompressedFileWriter::operator()(DataReceiver& target) {
  if (state_ != State::Unbound)
    throw CompressedFileWriterMisused();
  target_ = &target;
  file_ = nullptr;
  state_ = State::Bound;
  return *this;
}

DataReceiver& CompressedFileWriter::operator()(const FileWritingPath& file, unsigned long long offset) {
  if (state_ != State::Unbound)
    throw CompressedFileWriterMisused();
  file_ = &file;
  offset_ = offset;
  target_ = &sink_(file, offset);
  state_ = State::Bound;
  return *this;
}

void CompressedFileWriter::Start() {
  if (state_ != State::Bound)
    throw CompressedFileWriterMisused();
  state_ = State::Started;
  checksum_.Start();
  target_->Start();
  target_->Receive(CompressedFileSignature());
  static constexpr unsigned char zeroes[4] = {0, 0, 0, 0};
  target_->Receive(ConstData(zeroes, 4u));
}

void CompressedFileWriter::Receive(ConstData bytes) {
  if (state_ != State::Started)
    throw CompressedFileWriterMisused();
  checksum_.Receive(bytes);
  ConstBuffer in(bytes);
  while (!in.IsEmpty()) {
    unsigned char piece[kPiece];
    Buffer out(Data(piece, kPiece));
    filter_(in, out);
    target_->Receive(out.Written());
  }
}

void CompressedFileWriter::ReceiveEnd() {
  if (state_ != State::Started)
    throw CompressedFileWriterMisused();
  state_ = State::Ended;
  while (!filter_.Flushed()) {
    unsigned char piece[kPiece];
    Buffer out(Data(piece, kPiece));
    filter_.Flush(out);
    target_->Receive(out.Written());
  }
  if (file_ != nullptr) {
    // Patched relative to where the wrapper starts, and before the sink's end flushes the file.
    const uint32_t crc = checksum_.Checksum();
    unsigned char field[4];
    Data(field, 4u) << BigEndian<4u, const uint32_t>(crc);
    FileWriter patch(*file_, offset_ + 8);
    patch << ConstData(field, 4u);
  }
  target_->ReceiveEnd();
}

// ---- CompressedFileReader ---------------------------------------------------

CompressedFileReader::CompressedFileReader()
    : filter_(ZlibFilter::Decompress), staging_(Data(stagingBytes_, kStagingSize)) {}

CompressedFileReader::CompressedFileReader(DataReader& source) : CompressedFileReader() {
  Start(source);
}

CompressedFileReader::CompressedFileReader(const FileReadingPath& file) : CompressedFileReader() {
  Start(file);
}

void CompressedFileReader::Start(DataReader& source) {
  source_ = &source;
  unsigned char header[8];
  source >> Data(header, 8u);
  if (!(ConstData(header, 8u) == CompressedFileSignature()))
    throw FileStartingBytesNotRecognized();
  unsigned char crcField[4];
  source >> Data(crcField, 4u);
  byteCount_ += 12;
  staging_.Reset();
  DecompressInto(staging_);
}

void CompressedFileReader::Start(const FileReadingPath& file) {
  file_.Start(file, 0);
  Start(file_);
}

void CompressedFileReader::Reset() {
  byteCount_ = 0;
  if (source_ != nullptr)
    source_->Reset();
  file_.SetPosition(0);
}

void CompressedFileReader::DecompressInto(Buffer& out) {
  const uint32_t before = out.WrittenLength();
  while (!out.IsFull() && !filter_.Flushed()) {
    bool dry = window_.IsEmpty() && source_->Finished();
    if (window_.IsEmpty() && !dry) {
      Buffer in(Data(input_, kInputSize));
      *source_ >> in;
      window_ = ConstBuffer(in.Written());
      // A source that is not finished yet gives nothing is treated as ended, rather than asked for ever.
      dry = window_.IsEmpty();
    }
    if (!window_.IsEmpty())
      filter_(window_, out);
    // A stream that ends early makes zlib fail here.
    if (window_.IsEmpty() && (dry || source_->Finished()) && !out.IsFull() && !filter_.Flushed())
      filter_.Flush(out);
  }
  byteCount_ += out.WrittenLength() - before;
}

DataReader& CompressedFileReader::operator>>(Buffer& buffer) {
  if (untrustedByteLimit != 0 && byteCount_ > untrustedByteLimit)
    throw UntrustedByteLimitExceeded();
  const uint32_t staged = staging_.WrittenLength();
  const uint32_t copied = staged < buffer.FreeLength() ? staged : buffer.FreeLength();
  buffer << ConstData(staging_.Start(), copied);
  if (source_ != nullptr) {
    DecompressInto(buffer);
    staging_.ShiftOut(copied);
    DecompressInto(staging_);
  }
  return *this;
}

// ---- CompressedFileReadingLoop ----------------------------------------------

void CompressedFileReadingLoop::ReadChunk() {
  Buffer out(buffer_);
  reader_ >> out;
  chunk = out.Written();
}

void CompressedFileReadingLoop::Start(const FileReadingPath& file) {
  reader_.Start(file);
  chunk = ConstData();
  if (reader_.Unfinished())
    ReadChunk();
}

CompressedFileReadingLoop& CompressedFileReadingLoop::operator++() {
  if (reader_.Finished())
    chunk = ConstData();
  else
    ReadChunk();
  return *this;
}

// ---- Push helpers -------------------------------------------------------------

void ReadCompressedFile(const FileLocation& location, DataReceiver& receiver) {
  FileReadingPath path(location, false);
  unsigned char buffer[kChunk];
  auto loop = std::make_unique<CompressedFileReadingLoop>(Data(buffer, kChunk));
  receiver.Start();
  loop->Start(path);
  while (loop->Unfinished()) {
    receiver.Receive(loop->chunk);
    ++*loop;
  }
  receiver.ReceiveEnd();
}

void ReadCompressedFile(const FileLocation& location, LineReceiver& receiver) {
  LineMaker lines(receiver);
  ReadCompressedFile(location, static_cast<DataReceiver&>(lines));
}

void ReadCompressedFile(const FileLocation& location, MessageReceiver& receiver) {
  std::unique_ptr<LineReceiver> message = MakeMessageMaker(receiver);
  ReadCompressedFile(location, *message);
}

void CompressFile(const FileLocation& source, const FileLocation& destination) {
  FileWritingPath out(destination, FileWritingPath::OpenNewFileOrAsNewFile());
  CompressedFileWriter writer;
  ReadFile(source, writer(out, 0), 0, nullptr);
  out.Close();
}

void UncompressFile(const FileLocation& source, const FileLocation& destination) {
  FileWritingPath out(destination, FileWritingPath::OpenNewFileOrAsNewFile());
  FileDataSink sink;
  ReadCompressedFile(source, sink(out, 0));
  out.Close();
}

void ReadPlainOrWrapped(DataReader& source, uint64_t untrustedByteLimit,
                        const std::function<void(DataReader& plain, bool wrapped)>& read) {
  constexpr uint32_t kProbeLength = 8;
  PushBackDataReader probe(source);
  std::array<unsigned char, kProbeLength> head{};
  Buffer headBuffer(Data(head.data(), kProbeLength));
  while (!headBuffer.IsFull() && probe.Unfinished()) {
    const uint32_t before = headBuffer.WrittenLength();
    probe >> headBuffer;
    if (headBuffer.WrittenLength() == before)
      break;
  }
  probe.PushBack(headBuffer.Written());
  if (headBuffer.Written() != CompressedFileSignature()) {
    read(probe, false);
    return;
  }
  CompressedFileReader content;
  content.untrustedByteLimit = untrustedByteLimit;
  content.Start(probe);
  read(content, true);
}
