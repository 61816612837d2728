#pragma once

// Open files for reading and the pull end of a file. Every read names its file position, so readers (and
// writers) at different positions may share one open path as long as their calls do not overlap. Nothing is
// buffered in user space except in the caller's buffer.

#include <cstdint>
#include <exception>

#include "core/Bytes.h"
#include "core/RecyclingAllocator.h"
#include "core/Streams.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"

// The file ended before the range that a FileReadingLoop was asked to read.
class FileReadingLoopEndOfFileError : public std::exception {
public:
  const char* what() const noexcept override;
};

namespace UnixPlatform {

// An open descriptor (close-on-exec) of one file, or none.
// Opened for every file a server sends: its blocks are recycled.
class FileReadingPath : public RecycledAllocation<FileReadingPath, 1024> {
public:
  static constexpr uint64_t cUnknownLength = 0xFFFFFFFFFFFFFFFFull;

  FileReadingPath() noexcept = default;
  // The flag has no effect on this platform.
  FileReadingPath(const UnixPlatform::FileLocation& location, const bool flag);
  FileReadingPath(const FileReadingPath&) = delete;
  FileReadingPath& operator=(const FileReadingPath&) = delete;
  // Closes an open descriptor; errors are dropped.
  virtual ~FileReadingPath();

  // Closes what is open, then opens the location read-only. "/proc/kmsg" is refused with FileIOError code 0
  // before anything touches it (reading it would consume the kernel's messages).
  virtual void OpenExisting(const UnixPlatform::FileLocation& location, const bool flag);

  // What OpenRegularFile found at opening.
  struct RegularFileStatus {
    // As Length would answer it then.
    uint64_t length = 0;
    int64_t modifiedSeconds = 0;
  };
  // Opens the location as OpenExisting does (the same errors), without waiting on it (a FIFO, a device),
  // and keeps it open only when it is a regular file: one status call serves the kind, the length and the
  // time. False, and closed, for anything else.
  bool OpenRegularFile(const UnixPlatform::FileLocation& location, RegularFileStatus& status);

  // Nothing when closed. The path is closed afterwards even when close fails.
  void Close();
  bool IsOpen() const noexcept { return descriptor_ >= 0; }

  // The offset of the end of the file, the file position left as it was; cUnknownLength for a file that
  // cannot be sought to its end (a /proc file, a FIFO). FileNotOpenError when closed.
  uint64_t Length() const;
  // True once Length found that the descriptor has no file position at all (a FIFO, a socket): readers
  // then read in sequence.
  bool IsSequential() const noexcept { return sequential_; }

  int Descriptor() const noexcept { return descriptor_; }
  const ::FileLocation& Location() const noexcept { return location_; }
  // Every byte of the file, when whoever opened it holds them in memory (as they were when it last looked
  // at the file): a reader may copy them instead of reading. Empty otherwise.
  virtual ConstData HeldBytes() const noexcept { return ConstData(); }

protected:
  // Takes a newly opened descriptor, opened close-on-exec (O_CLOEXEC: no flag calls, files are opened for
  // every request served); the error of a failed open is thrown by the caller.
  void Adopt(int descriptor);
  void SetLocation(const UnixPlatform::FileLocation& location);

private:
  void Open(const UnixPlatform::FileLocation& location, int flags);
  // For a size of 0 or a descriptor that is not a regular file: the end found by seeking.
  uint64_t SoughtLength() const;

protected:
  ::FileLocation location_;
  int descriptor_ = -1;
  mutable bool lengthNotKnown_ = false;
  mutable bool sequential_ = false;
};

// Reads a path at its own position. For a file of known length the end is the length at Start; for one of
// unknown length it is found by trying to read one more byte.
class FileReader {
public:
  FileReader() noexcept = default;
  FileReader(const FileReadingPath& path, uint64_t offset) { Start(path, offset); }

  void Start(const FileReadingPath& path, uint64_t offset);
  // With the path's length as its caller found it.
  void Start(const FileReadingPath& path, uint64_t offset, uint64_t length);
  void Reset() noexcept { position_ = 0; }

  bool Unfinished() const;
  bool Finished() const { return !Unfinished(); }

  // One read into the buffer's free room; the cursor advances by the count read (0 at the end).
  void Read(Buffer& buffer);
  // Fills the whole span or throws EndOfFileError (code 97) when the file ends first.
  void Read(Data span);

  uint64_t Position() const noexcept { return position_; }
  void SetPosition(uint64_t position) noexcept;
  uint64_t Length() const noexcept { return length_; }
  const FileReadingPath* Path() const noexcept { return path_; }

private:
  // One read at the position into [to, to + count), the held look-ahead byte of a sequential path first;
  // returns the count delivered.
  uint32_t ReadAt(unsigned char* to, uint32_t count);
  [[noreturn]] void ThrowError(int error) const;

  const FileReadingPath* path_ = nullptr;
  uint64_t position_ = 0;
  uint64_t length_ = 0;
  mutable unsigned char lookAhead_ = 0;
  mutable bool lookAheadValid_ = false;
  mutable bool endReached_ = false;
};

} // namespace UnixPlatform

using FileReadingPath = UnixPlatform::FileReadingPath;
class FileWritingPath;

// The pull end of a file.
class FileReader : public DataReader {
public:
  FileReader() noexcept = default;
  FileReader(const FileReadingPath& path, uint64_t offset) : reader_(path, offset) {}

  void Start(const FileReadingPath& path, uint64_t offset) { reader_.Start(path, offset); }
  void Start(const FileReadingPath& path, uint64_t offset, uint64_t length) {
    reader_.Start(path, offset, length);
  }

  void Reset() override { reader_.Reset(); }
  bool Finished() const override { return reader_.Finished(); }
  bool Unfinished() const override { return reader_.Unfinished(); }
  FileReader& operator>>(Buffer& buffer) override;
  FileReader& operator>>(Data span) override;

  uint64_t Position() const noexcept { return reader_.Position(); }
  void SetPosition(uint64_t position) noexcept { reader_.SetPosition(position); }
  UnixPlatform::FileReader& Platform() noexcept { return reader_; }
  const UnixPlatform::FileReader& Platform() const noexcept { return reader_; }

private:
  UnixPlatform::FileReader reader_;
};

// Reads a byte range of an open file chunk by chunk into the caller's buffer, one read call per chunk. The
// first chunk is read by Start; operator++ reads the next. Done when no bytes of the range remain.
class FileReadingLoop {
public:
  explicit FileReadingLoop(Data buffer) noexcept : buffer_(buffer) {}
  // From `from` to the file's length at the time of the call; for a file of unknown length, to its end.
  FileReadingLoop(Data buffer, const FileReadingPath& path, uint64_t from) : buffer_(buffer) {
    Start(path, from);
  }
  FileReadingLoop(Data buffer, const FileReadingPath& path, uint64_t from, uint64_t to) : buffer_(buffer) {
    Start(path, from, to);
  }
  FileReadingLoop(Data buffer, const FileReadingPath& path, const Range<uint64_t>& range) : buffer_(buffer) {
    Start(path, range);
  }

  void Start(const FileReadingPath& path, uint64_t from);
  // [from, to); FileReadingLoopEndOfFileError when the file ends first (after the chunks that were there).
  void Start(const FileReadingPath& path, uint64_t from, uint64_t to);
  void Start(const FileReadingPath& path, const Range<uint64_t>& range) {
    Start(path, range.first, range.last);
  }

  FileReadingLoop& operator++();

  bool Done() const noexcept { return remaining_ == 0; }
  bool Unfinished() const noexcept { return remaining_ != 0; }
  ConstData Chunk() const noexcept { return ConstData(chunkBegin_, chunkEnd_); }
  ConstData operator*() const noexcept { return Chunk(); }
  uint64_t Remaining() const noexcept { return remaining_; }

private:
  void Begin(const FileReadingPath& path, uint64_t from, uint64_t to, bool toEnd);
  void NextChunk();
  void ReadChunk();

  Data buffer_;
  FileReader reader_;
  const unsigned char* chunkBegin_ = nullptr;
  const unsigned char* chunkEnd_ = nullptr;
  uint64_t remaining_ = 0;
  // The range runs to the end of a file whose length is not known: its end finishes the loop.
  bool toEnd_ = false;
};

// Pushes [range.first, range.last) of the reader's file into the receiver (Start, the bytes in pieces of at
// most 2,048, ReceiveEnd). A range past the end of the file delivers what there is.
void ReadFileRange(FileReader& reader, const Range<uint64_t>& range, DataReceiver& receiver);

// Told of each chunk that ReadFile reads; may throw to stop a long read.
class CpuBudget {
public:
  virtual bool Charge() = 0;

protected:
  CpuBudget() = default;
  CpuBudget(const CpuBudget&) = default;
  CpuBudget& operator=(const CpuBudget&) = default;
  ~CpuBudget() = default;
};

// Start of the receiver, then the file is opened and the bytes from `start` to its length at opening (or
// [start, end)) are received in chunks of at most 2,048 bytes, each charged to the budget when there is one;
// the file is closed, then ReceiveEnd. File errors reach the caller with the receiver started and not ended.
void ReadFile(const FileLocation& location, DataReceiver& receiver, unsigned long long start,
              CpuBudget* budget);
void ReadFile(const FileLocation& location, DataReceiver& receiver, unsigned long long start,
              unsigned long long end, CpuBudget* budget);

namespace FileUtilitiesPL {
// The working directory; the empty location when it cannot be read into 1,024 bytes.
FileLocation GetCurrentDirectory();
} // namespace FileUtilitiesPL
