#pragma once

// The compressed-file wrapper in which compressed files travel between relays and lie on disk:
//   offset 0, 8 bytes: "##SC001" and a zero byte (CompressedFileSignature);
//   offset 8, 4 bytes: CRC-32 of the plain content, big-endian; zero when written to a stream;
//   offset 12: the content as one zlib stream (RFC 1950) at zlib's default level.
// Nothing after the end of the zlib stream is read, and the CRC is never checked when reading. Directory
// archives, site files, report files and the gather helpers use these classes.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Bytes.h"
#include "core/Checksum.h"
#include "core/Compression.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"

// The first 8 bytes of a source are not the signature.
class FileStartingBytesNotRecognized : public DebuggableException {};
// A reader was asked for more content after it had produced more than its owner allows.
class UntrustedByteLimitExceeded : public DebuggableException {};
// A writer was used out of order (Start before binding, Receive before Start, a second stream, rebinding).
class CompressedFileWriterMisused : public DebuggableException {};

// The 8 signature bytes, the zero byte included.
ConstData CompressedFileSignature() noexcept;

// Compresses what it receives into the wrapper, to a stream target or into an open file. One writer makes
// one wrapped file: bind, Start, any number of Receive, one ReceiveEnd.
class CompressedFileWriter : public DataReceiver {
public:
  CompressedFileWriter();
  CompressedFileWriter(const CompressedFileWriter&) = delete;
  CompressedFileWriter& operator=(const CompressedFileWriter&) = delete;

  // To a stream: the CRC field stays zero, since nothing can be patched once sent.
  DataReceiver& operator()(DataReceiver& target);
  // Into an open file from offset on; the CRC is patched into the file before its sink is ended.
  DataReceiver& operator()(const FileWritingPath& file, unsigned long long offset);

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  enum class State { Unbound, Bound, Started, Ended };

  DataReceiver* target_ = nullptr;
  const FileWritingPath* file_ = nullptr;
  unsigned long long offset_ = 0;
  FileDataSink sink_;
  ZlibFilter filter_;
  ChecksumReceiver checksum_;
  State state_ = State::Unbound;
};

// The plain content of a wrapped stream, pulled. Start reads and checks the header and decompresses the
// first plain bytes at once, so that Finished answers without reading.
class CompressedFileReader : public DataReader {
public:
  CompressedFileReader();
  explicit CompressedFileReader(DataReader& source);
  explicit CompressedFileReader(const FileReadingPath& file);
  CompressedFileReader(const CompressedFileReader&) = delete;
  CompressedFileReader& operator=(const CompressedFileReader&) = delete;

  // Reads the 12 header bytes (NoMoreData when the source is shorter; FileStartingBytesNotRecognized when
  // the first 8 are not the signature, and nothing more is read).
  void Start(DataReader& source);
  DataReader& operator()(DataReader& source) {
    Start(source);
    return *this;
  }
  // From offset 0 of the open file.
  void Start(const FileReadingPath& file);

  // Sets the byte count to 0 and rewinds the source; the decompression state stays as it is.
  void Reset() override;
  bool Finished() const override { return staging_.WrittenLength() == 0; }
  // Fills the buffer until it is full or the content ends. UntrustedByteLimitExceeded once the byte count
  // has passed a non-zero limit; ZlibError for corrupt or cut-off content.
  DataReader& operator>>(Buffer& buffer) override;
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }

  // The 12 header bytes plus every plain byte decompressed so far.
  uint64_t ByteCount() const noexcept { return byteCount_; }

  // Most bytes (header and plain content) the owner lets this reader produce; 0: no limit. Set before
  // reading.
  uint64_t untrustedByteLimit = 0;

private:
  void DecompressInto(Buffer& out);

  static constexpr uint32_t kInputSize = 32768;
  static constexpr uint32_t kStagingSize = 1024;

  ZlibFilter filter_;
  FileReader file_;
  unsigned char input_[kInputSize];
  ConstBuffer window_;
  unsigned char stagingBytes_[kStagingSize];
  BufferMaster staging_;
  uint64_t byteCount_ = 0;
  DataReader* source_ = nullptr;
};

// Walks the plain content of a wrapped file chunk by chunk through the caller's buffer.
class CompressedFileReadingLoop {
public:
  explicit CompressedFileReadingLoop(Data buffer) noexcept : buffer_(buffer) {}
  CompressedFileReadingLoop(Data buffer, const FileReadingPath& file) : buffer_(buffer) { Start(file); }
  CompressedFileReadingLoop(const CompressedFileReadingLoop&) = delete;
  CompressedFileReadingLoop& operator=(const CompressedFileReadingLoop&) = delete;

  // Starts the reader on the file and reads the first chunk.
  void Start(const FileReadingPath& file);
  bool Unfinished() const { return !chunk.IsEmpty() || !reader_.Finished(); }
  CompressedFileReadingLoop& operator++();

  CompressedFileReader& Reader() noexcept { return reader_; }

private:
  void ReadChunk();
  Data buffer_;

public:
  // The current chunk, a view into the buffer, valid until the next operator++.
  ConstData chunk;

private:
  CompressedFileReader reader_;
};

// The plain content of a wrapped file pushed into the receiver: Start, the content in pieces of at most
// 2,048 bytes, ReceiveEnd. The line form splits it into lines; the message form parses those lines as a
// header-and-body message.
void ReadCompressedFile(const FileLocation& location, DataReceiver& receiver);
void ReadCompressedFile(const FileLocation& location, LineReceiver& receiver);
void ReadCompressedFile(const FileLocation& location, MessageReceiver& receiver);

// The source's plain content, whether it comes in the wrapper or not: up to its first 8 bytes decide (a
// plain source may be shorter), and are read again by what follows. read gets the plain content and whether
// it was wrapped; a wrapped source's reader stops past untrustedByteLimit bytes (0: no limit).
void ReadPlainOrWrapped(DataReader& source, uint64_t untrustedByteLimit,
                        const std::function<void(DataReader& plain, bool wrapped)>& read);

// A plain file into a wrapped one (created or emptied), and back.
void CompressFile(const FileLocation& source, const FileLocation& destination);
void UncompressFile(const FileLocation& source, const FileLocation& destination);
