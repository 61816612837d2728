/*
 * Opens files for writing on POSIX descriptors, sizes and flushes them, and pushes bytes into
 * them. The opening calls that take a file's own location differ just in their flags and meet in
 * one private Open. A writer keeps a pointer to a path it does not own and a position, so the path
 * object must outlive its use. Bytes given to the sink pass through the stream-style writer into
 * the platform writer's loop, and errno values become typed exceptions in the two helpers at the
 * top.
 */
#include "platform/FileWriter.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/FileErrors.h"
#include "platform/FileRetry.h"
#include "text/NativeText.h"
#include "text/Transcode.h"

namespace UnixPlatform {

namespace {

// The errors of opening, flushing and sizing a writing path: the reading path's classes, and those that
// only creating and growing a file can meet.
[[noreturn]] void ThrowWritingPathError(const UnixPlatform::FileLocation& location, int error) {
  switch (error) {
  case EEXIST:
    throw FileExistsError(location, error);
  case ENOSPC:
    throw FileDiskFullError(location, error);
  default:
    // Whatever error ThrowFileError returns from without throwing ends as a FileIOError, which
    // keeps the [[noreturn]] promise.
    ThrowFileError(location, error);
    throw FileIOError(location, error);
  }
}

// For writes EINVAL is reported as a bad position; Write also passes it itself for an offset that
// does not fit off_t.
[[noreturn]] void ThrowWriterError(const UnixPlatform::FileLocation& location, int error) {
  if (error == EINVAL)
    throw FileSeekError(location, error);
  ThrowWritingPathError(location, error);
}

} // namespace

void FileWritingPath::Open(const UnixPlatform::FileLocation& location, int flags) {
  // The new location is set before the open, so a failure is reported against the file asked for.
  // By then an earlier file is already closed, and the object does not go back to it.
  SetLocation(location);
  if (IsOpen())
    Close();
  const auto path = location_.LibPath();
  int fd;
  do
    fd = ::open(path.CString(), flags | O_RDWR | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    ThrowWritingPathError(location_, errno);
  Adopt(fd);
  appending_ = (flags & O_APPEND) != 0;
}

void FileWritingPath::OpenExisting(const UnixPlatform::FileLocation& location) {
  Open(location, 0);
}

void FileWritingPath::OpenExisting(const UnixPlatform::FileLocation& location, const bool) {
  Open(location, 0);
}

void FileWritingPath::OpenNew(const UnixPlatform::FileLocation& location) {
  Open(location, O_CREAT | O_EXCL);
}

void FileWritingPath::OpenExistingOrNew(const UnixPlatform::FileLocation& location) {
  Open(location, O_CREAT);
}

void FileWritingPath::OpenNewOrAsNew(const UnixPlatform::FileLocation& location) {
  Open(location, O_CREAT | O_TRUNC);
}

void FileWritingPath::OpenForAppending(const UnixPlatform::FileLocation& location) {
  Open(location, O_CREAT | O_APPEND);
}

void FileWritingPath::OpenUniqueIn(const UnixPlatform::FileLocation& directory,
                                   const UStringRef<UTF8>& prefix) {
  if (IsOpen())
    Close();
  // Directory "/tmp" and prefix "log" give "/tmp/logXXXXXX". mkostemp replaces the six X's in this
  // very buffer, so the string must be writable and holds the real name afterwards.
  std::string pattern = directory.LibPath().CString();
  pattern += '/';
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(prefix);
  pattern.append(reinterpret_cast<const char*>(local.begin()), local.SizeInUnits());
  pattern += "XXXXXX";
  int fd;
  do
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw CreateUniqueFileLocationFailed(0);
  // Opened close-on-exec already: no descriptor flags to set.
  descriptor_ = fd;
  // One object can be opened again and again, so the state describing the previous file is reset
  // here by hand.
  lengthNotKnown_ = false;
  sequential_ = false;
  appending_ = false;
  // The location comes last because the name exists only once mkostemp has succeeded; on failure
  // the previous location stays.
  SetLocation(UnixPlatform::FileLocation(pattern.c_str()));
}

void FileWritingPath::Flush() const {
  if (!IsOpen())
    throw FileNotOpenError(location_, 0);
  if (::fsync(descriptor_) != 0)
    ThrowWritingPathError(location_, errno);
}

void FileWritingPath::FlushOnBrokenFilesystemsWithRetry(const ::FileLocation& location,
                                                        const FileRetryLog& log) const {
  // The lambda ignores the location it is handed: the flush acts on this object's descriptor.
  ShortRetryFileOperation([this](const ::FileLocation&) { FlushOnBrokenFilesystems(); },
                          U8("FlushOnBrokenFilesystems"), location, log);
}

void FileWritingPath::SetLength(uint64_t length) {
  if (!IsOpen())
    throw FileNotOpenError(location_, 0);
  // Beyond INT64_MAX the cast to off_t below would turn negative, so such a length is refused as
  // EFBIG before the file is touched.
  if (length > static_cast<uint64_t>(INT64_MAX))
    ThrowWritingPathError(location_, EFBIG);
  // Length 0 can never be greater than the current length, so length - 1 below does not wrap.
  // Growing from 10 to 100 writes one byte at offset 99.
  if (length > Length()) {
    // One zero byte at the new end; the hole before it reads as zeros.
    const unsigned char zero = 0;
    ssize_t n;
    do
      n = ::pwrite(descriptor_, &zero, 1, static_cast<off_t>(length - 1));
    while (n < 0 && errno == EINTR);
    if (n < 0)
      ThrowWritingPathError(location_, errno);
    // With no error set by the call, a write that took nothing is reported as EIO.
    if (n == 0)
      ThrowWritingPathError(location_, EIO);
    return;
  }
  int result;
  do
    result = ::ftruncate(descriptor_, static_cast<off_t>(length));
  while (result != 0 && errno == EINTR);
  if (result != 0)
    ThrowWritingPathError(location_, errno);
}

// ---------------------------------------------------------------------------------------------------------------

void FileWriter::Write(ConstData bytes) {
  // A writer that was never started has no path to name, so the error then carries a default
  // location.
  if (path_ == nullptr || !path_->IsOpen())
    throw FileNotOpenError(path_ ? path_->Location() : ::FileLocation(), 0);
  const unsigned char* from = bytes.Start();
  uint32_t left = bytes.Length();
  // An appending descriptor writes at its end whatever the offset: write(2) says so plainly.
  bool sequential = path_->IsSequential() || path_->IsAppending();
  while (left != 0) {
    // Checked on each round because position_ advances. Sequential writes skip it: there the
    // position is a count and is not passed to the system.
    if (!sequential && position_ > static_cast<uint64_t>(INT64_MAX))
      ThrowWriterError(path_->Location(), EINVAL);
    const ssize_t n = sequential ? ::write(path_->Descriptor(), from, left)
                                 : ::pwrite(path_->Descriptor(), from, left, static_cast<off_t>(position_));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR)
        continue;
      // A FIFO or a socket has no position to write at: its bytes go in sequence.
      if (error == ESPIPE && !sequential) {
        // Nothing was written by the failed call, so the same bytes go again through write. The
        // switch lasts for this call of Write alone.
        sequential = true;
        continue;
      }
      ThrowWriterError(path_->Location(), error);
    }
    // A write that takes nothing would never finish.
    if (n == 0)
      ThrowWriterError(path_->Location(), EIO);
    // A short write is continued, not treated as an error: of 10 bytes at position 100, a first
    // write of 4 leaves 6 to go at 104. If the next one fails, Position() stays 104.
    from += n;
    left -= static_cast<uint32_t>(n);
    position_ += static_cast<uint64_t>(n);
  }
}

} // namespace UnixPlatform

// ---------------------------------------------------------------------------------------------------------------

FileWriter& FileWriter::operator<<(ConstData bytes) {
  writer_.Write(bytes);
  return *this;
}

FileWriter& FileWriter::operator<<(const UStringRef<UTF8>& text) {
  writer_.Write(EncodingCast<ConstData>(text));
  return *this;
}

void FileDataSink::Start() {
  if (path_ == nullptr)
    throw FileNotOpenError(FileLocation(), 0);
  // Until this runs the writer has no path, so a Receive before Start throws FileNotOpenError
  // unless the bytes are empty or not.
  writer_.Start(*path_, offset_);
}

void FileDataSink::Receive(ConstData bytes) {
  writer_ << bytes;
}

void FileDataSink::ReceiveEnd() {
  if (mode_ == FlushToDisk && path_ != nullptr)
    path_->Flush();
}
