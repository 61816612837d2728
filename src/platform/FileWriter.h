#pragma once

// Open files for writing and the writing ends of a file. Every write names its file position, so writers
// (and readers) at different positions may share one open path.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "platform/FileReader.h"

class FileRetryLog;

namespace UnixPlatform {

// A descriptor opened for reading and writing (close-on-exec). New files get mode 0666 less the process's
// file-creation mask.
class FileWritingPath : public FileReadingPath {
public:
  FileWritingPath() noexcept = default;

  // O_RDWR: the file must exist.
  void OpenExisting(const UnixPlatform::FileLocation& location);
  // The reading path's open, made a writing one: O_RDWR as OpenExisting.
  void OpenExisting(const UnixPlatform::FileLocation& location, const bool flag) override;
  // O_RDWR | O_CREAT | O_EXCL: FileExistsError when something is there.
  void OpenNew(const UnixPlatform::FileLocation& location);
  // O_RDWR | O_CREAT.
  void OpenExistingOrNew(const UnixPlatform::FileLocation& location);
  // O_RDWR | O_CREAT | O_TRUNC: created, or emptied.
  void OpenNewOrAsNew(const UnixPlatform::FileLocation& location);
  // O_RDWR | O_CREAT | O_APPEND: every write goes to the end as it is then, whoever else appended since,
  // whatever position the writer holds (a shared log file).
  void OpenForAppending(const UnixPlatform::FileLocation& location);
  // Creates and keeps open a new file "<prefix>XXXXXX" (six random characters) in the directory, mode 0600;
  // Location() names it. CreateUniqueFileLocationFailed (code 0) when none can be made.
  void OpenUniqueIn(const UnixPlatform::FileLocation& directory, const UStringRef<UTF8>& prefix);
  bool IsAppending() const noexcept { return appending_; }

  // fsync.
  void Flush() const;
  void FlushOnBrokenFilesystems() const { Flush(); }
  // FlushOnBrokenFilesystems under the short retry policy ("FlushOnBrokenFilesystems", the given location
  // reported to the log).
  void FlushOnBrokenFilesystemsWithRetry(const ::FileLocation& location, const FileRetryLog& log) const;

  // A longer length appends zero bytes; a shorter one cuts the file.
  void SetLength(uint64_t length);

private:
  void Open(const UnixPlatform::FileLocation& location, int flags);

  bool appending_ = false;
};

// Writes a path from its own position on; on an appending path the position only counts the bytes written.
class FileWriter {
public:
  FileWriter() noexcept = default;
  FileWriter(const FileWritingPath& path, uint64_t offset) noexcept { Start(path, offset); }

  void Start(const FileWritingPath& path, uint64_t offset) noexcept {
    path_ = &path;
    position_ = offset;
  }

  // Every byte, at the position, which advances by what was written (also when a later write fails).
  void Write(ConstData bytes);

  uint64_t Position() const noexcept { return position_; }
  void SetPosition(uint64_t position) noexcept { position_ = position; }
  const FileWritingPath* Path() const noexcept { return path_; }

private:
  const FileWritingPath* path_ = nullptr;
  uint64_t position_ = 0;
};

} // namespace UnixPlatform

class FileWritingPath : public UnixPlatform::FileWritingPath {
public:
  struct OpenExistingFile {};
  struct OpenNewFile {};
  struct OpenExistingFileOrNewFile {};
  struct OpenNewFileOrAsNewFile {};

  FileWritingPath() noexcept = default;
  explicit FileWritingPath(const UnixPlatform::FileLocation& location) { OpenExisting(location); }
  FileWritingPath(const UnixPlatform::FileLocation& location, OpenExistingFile) { OpenExisting(location); }
  FileWritingPath(const UnixPlatform::FileLocation& location, OpenNewFile) { OpenNew(location); }
  FileWritingPath(const UnixPlatform::FileLocation& location, OpenExistingFileOrNewFile) {
    OpenExistingOrNew(location);
  }
  FileWritingPath(const UnixPlatform::FileLocation& location, OpenNewFileOrAsNewFile) {
    OpenNewOrAsNew(location);
  }
};

class FileWriter : public DataWriter {
public:
  struct WritePositionEndOfFile {};

  FileWriter() noexcept = default;
  FileWriter(const FileWritingPath& path, uint64_t offset) noexcept : writer_(path, offset) {}
  // From the path's length: appends.
  FileWriter(const FileWritingPath& path, WritePositionEndOfFile) : writer_(path, path.Length()) {}
  FileWriter(const FileWriter&) = default;
  FileWriter& operator=(const FileWriter&) = default;
  virtual ~FileWriter() = default;

  void Start(const FileWritingPath& path, uint64_t offset) noexcept { writer_.Start(path, offset); }

  FileWriter& operator<<(ConstData bytes) override;
  // The text's bytes, no terminator.
  FileWriter& operator<<(const UStringRef<UTF8>& text);

  uint64_t Position() const noexcept { return writer_.Position(); }
  void SetPosition(uint64_t position) noexcept { writer_.SetPosition(position); }
  UnixPlatform::FileWriter& Platform() noexcept { return writer_; }

private:
  UnixPlatform::FileWriter writer_;
};

// The push end of a file: Start begins writing at the offset given to operator(), ReceiveEnd flushes the
// file to disk in flush mode FlushToDisk (the default) and leaves it to the system in any other mode. The
// path is closed by its owner.
class FileDataSink : public DataReceiver {
public:
  enum FlushMode : uint32_t { FlushToDisk = 0, NoFlush = 1 };

  FileDataSink() noexcept = default;
  explicit FileDataSink(FlushMode mode) noexcept : mode_(mode) {}

  DataReceiver& operator()(const FileWritingPath& path, uint64_t offset) noexcept {
    path_ = &path;
    offset_ = offset;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  FlushMode Mode() const noexcept { return mode_; }
  uint64_t Position() const noexcept { return writer_.Position(); }

private:
  const FileWritingPath* path_ = nullptr;
  uint64_t offset_ = 0;
  FileWriter writer_;
  FlushMode mode_ = FlushToDisk;
};
