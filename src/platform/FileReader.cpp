#include "platform/FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "text/NativeText.h"

const char* FileReadingLoopEndOfFileError::what() const noexcept {
  return "FileReadingLoopEndOfFileError";
}

namespace UnixPlatform {

namespace {

// Offsets above this cannot be handed to the system.
constexpr uint64_t cMaxOffset = static_cast<uint64_t>(INT64_MAX);

// A descriptor without a file position: the reads and writes go in sequence.
bool IsNotSeekable(int error) noexcept {
  return error == ESPIPE;
}

} // namespace

FileReadingPath::FileReadingPath(const UnixPlatform::FileLocation& location, const bool flag) {
  // A virtual call from a constructor reaches this class's own OpenExisting, which is what is wanted.
  FileReadingPath::OpenExisting(location, flag);
}

FileReadingPath::~FileReadingPath() {
  try {
    Close();
  } catch (...) {
  }
}

void FileReadingPath::SetLocation(const UnixPlatform::FileLocation& location) {
  location_ = ::FileLocation(location);
}

void FileReadingPath::Adopt(int descriptor) {
  descriptor_ = descriptor;
  lengthNotKnown_ = false;
  sequential_ = false;
}

void FileReadingPath::OpenExisting(const UnixPlatform::FileLocation& location, const bool) {
  Open(location, O_RDONLY | O_CLOEXEC);
}

bool FileReadingPath::OpenRegularFile(const UnixPlatform::FileLocation& location, RegularFileStatus& status) {
  // Without O_NONBLOCK a FIFO would hold the open until a writer came; O_NOCTTY keeps a terminal from
  // becoming the process's. Neither changes how a regular file reads.
  Open(location, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat found {};
  if (::fstat(descriptor_, &found) != 0 || !S_ISREG(found.st_mode)) {
    Close();
    return false;
  }
  status.length = found.st_size > 0 ? static_cast<uint64_t>(found.st_size) : SoughtLength();
  status.modifiedSeconds = static_cast<int64_t>(found.st_mtim.tv_sec);
  return true;
}

void FileReadingPath::Open(const UnixPlatform::FileLocation& location, int flags) {
  SetLocation(location);
  if (IsOpen())
    Close();
  static const UnixPlatform::FileLocation refused(U8("/proc/kmsg"));
  if (refused.Compare(location) == 0)
    throw FileIOError(location_, 0);
  const auto path = location_.LibPath();
  int fd;
  do
    fd = ::open(path.CString(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    ThrowFileError(location_, error);
    throw FileIOError(location_, error);
  }
  // Opened close-on-exec already: no flag calls (files are opened for every request served).
  descriptor_ = fd;
  lengthNotKnown_ = false;
  sequential_ = false;
}

void FileReadingPath::Close() {
  if (!IsOpen())
    return;
  const int fd = descriptor_;
  descriptor_ = -1;
  lengthNotKnown_ = false;
  sequential_ = false;
  // The descriptor is gone after close whatever it answers (also on EINTR), so it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR)
    ThrowFileError(location_, errno);
}

uint64_t FileReadingPath::Length() const {
  if (lengthNotKnown_)
    return cUnknownLength;
  if (!IsOpen())
    throw FileNotOpenError(location_, 0);
  // A regular file with a size needs one call; /proc files are "regular" with size 0 and an empty file is
  // told apart by the seeks below.
  struct stat status {};
  if (::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    return static_cast<uint64_t>(status.st_size);
  return SoughtLength();
}

uint64_t FileReadingPath::SoughtLength() const {
  const off_t here = ::lseek(descriptor_, 0, SEEK_CUR);
  if (here < 0) {
    const int error = errno;
    if (IsNotSeekable(error)) {
      lengthNotKnown_ = true;
      sequential_ = true;
      return cUnknownLength;
    }
    ThrowFileError(location_, error);
  }
  const off_t end = ::lseek(descriptor_, 0, SEEK_END);
  if (end < 0) {
    const int error = errno;
    // /proc files refuse SEEK_END with EINVAL; FIFOs and sockets refuse every seek with ESPIPE.
    if (error == EINVAL || IsNotSeekable(error)) {
      lengthNotKnown_ = true;
      sequential_ = IsNotSeekable(error);
      return cUnknownLength;
    }
    ThrowFileError(location_, error);
  }
  if (::lseek(descriptor_, here, SEEK_SET) < 0)
    ThrowFileError(location_, errno);
  return static_cast<uint64_t>(end);
}

// ---------------------------------------------------------------------------------------------------------------

void FileReader::Start(const FileReadingPath& path, uint64_t offset) {
  Start(path, offset, path.Length());
}

void FileReader::Start(const FileReadingPath& path, uint64_t offset, uint64_t length) {
  path_ = &path;
  length_ = length;
  position_ = offset;
  lookAheadValid_ = false;
  endReached_ = false;
}

void FileReader::SetPosition(uint64_t position) noexcept {
  // A held look-ahead byte belongs to the old position; a sequential file cannot go back to it anyway.
  if (position != position_)
    lookAheadValid_ = false;
  position_ = position;
  endReached_ = false;
}

void FileReader::ThrowError(int error) const {
  const ::FileLocation& location = path_ ? path_->Location() : ::FileLocation();
  switch (error) {
  case EPERM:
  case EACCES:
    throw FilePermissionError(location, error);
  case EINVAL:
    throw FileSeekError(location, error);
  case kEndOfFileErrorCode:
    throw EndOfFileError(location, error);
  default:
    throw FileIOError(location, error);
  }
}

bool FileReader::Unfinished() const {
  if (path_ == nullptr)
    return false;
  if (length_ != FileReadingPath::cUnknownLength)
    return position_ < length_;
  const bool sequential = path_->IsSequential();
  // The byte a sequential file gave up cannot be read again: it stays held until a read delivers it.
  if (sequential && lookAheadValid_)
    return true;
  if (endReached_)
    return false;
  if (position_ > cMaxOffset) {
    endReached_ = true;
    return false;
  }
  for (;;) {
    const ssize_t n = sequential
                          ? ::read(path_->Descriptor(), &lookAhead_, 1)
                          : ::pread(path_->Descriptor(), &lookAhead_, 1, static_cast<off_t>(position_));
    if (n == 1) {
      lookAheadValid_ = true;
      return true;
    }
    if (n == 0) {
      endReached_ = true;
      return lookAheadValid_;
    }
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error == EINVAL || IsNotSeekable(error)) {
      // Nothing can be read at this position.
      endReached_ = true;
      return false;
    }
    ThrowError(error);
  }
}

uint32_t FileReader::ReadAt(unsigned char* to, uint32_t count) {
  if (path_ == nullptr)
    throw FileNotOpenError(::FileLocation(), 0);
  const bool sequential = path_->IsSequential();
  uint32_t delivered = 0;
  if (sequential && lookAheadValid_ && count > 0) {
    *to++ = lookAhead_;
    --count;
    delivered = 1;
    ++position_;
  }
  lookAheadValid_ = false;
  if (count == 0)
    return delivered;
  if (!sequential && position_ > cMaxOffset)
    ThrowError(EINVAL);
  for (;;) {
    const ssize_t n = sequential ? ::read(path_->Descriptor(), to, count)
                                 : ::pread(path_->Descriptor(), to, count, static_cast<off_t>(position_));
    if (n >= 0) {
      position_ += static_cast<uint64_t>(n);
      return delivered + static_cast<uint32_t>(n);
    }
    const int error = errno;
    if (error == EINTR)
      continue;
    // Once one byte is delivered the error shows again at the next read.
    if (delivered != 0)
      return delivered;
    ThrowError(error);
  }
}

void FileReader::Read(Buffer& buffer) {
  const uint32_t n = ReadAt(buffer.Next(), buffer.FreeLength());
  buffer.Advance(n);
}

void FileReader::Read(Data span) {
  uint32_t want = span.Length();
  unsigned char* to = span.Start();
  // A pipe or a /proc file may hand out less than it holds in one call: only the end of the data is short.
  while (want != 0) {
    const uint32_t n = ReadAt(to, want);
    if (n == 0)
      ThrowError(kEndOfFileErrorCode);
    to += n;
    want -= n;
  }
}

} // namespace UnixPlatform

// ---------------------------------------------------------------------------------------------------------------

FileReader& FileReader::operator>>(Buffer& buffer) {
  reader_.Read(buffer);
  return *this;
}

FileReader& FileReader::operator>>(Data span) {
  reader_.Read(span);
  return *this;
}

// ---------------------------------------------------------------------------------------------------------------

void FileReadingLoop::Start(const FileReadingPath& path, uint64_t from) {
  const uint64_t length = path.Length();
  Begin(path, from, length, length == FileReadingPath::cUnknownLength);
}

void FileReadingLoop::Start(const FileReadingPath& path, uint64_t from, uint64_t to) {
  Begin(path, from, to, false);
}

void FileReadingLoop::Begin(const FileReadingPath& path, uint64_t from, uint64_t to, bool toEnd) {
  toEnd_ = toEnd;
  chunkBegin_ = chunkEnd_ = nullptr;
  reader_.Start(path, from);
  remaining_ = to > from ? to - from : 0;
  if (remaining_ != 0)
    NextChunk();
}

FileReadingLoop& FileReadingLoop::operator++() {
  const uint64_t size = static_cast<uint64_t>(chunkEnd_ - chunkBegin_);
  remaining_ = size < remaining_ ? remaining_ - size : 0;
  chunkBegin_ = chunkEnd_ = nullptr;
  if (remaining_ != 0)
    NextChunk();
  return *this;
}

void FileReadingLoop::NextChunk() {
  // The end of a file of unknown length is where a loop over "the rest of the file" stops.
  try {
    ReadChunk();
  } catch (const FileReadingLoopEndOfFileError&) {
    if (!toEnd_)
      throw;
    remaining_ = 0;
  }
}

void FileReadingLoop::ReadChunk() {
  if (!reader_.Unfinished())
    throw FileReadingLoopEndOfFileError();
  const uint64_t remaining = remaining_ < 0xFFFFFFFFull ? remaining_ : 0xFFFFFFFFull;
  uint32_t capacity = buffer_.Length();
  if (remaining < capacity)
    capacity = static_cast<uint32_t>(remaining);
  Buffer buffer(Data(buffer_.Start(), capacity));
  reader_ >> buffer;
  chunkBegin_ = buffer.Start();
  chunkEnd_ = buffer.Next();
  // A file cut shorter after its length was taken reads nothing where bytes were expected.
  if (chunkBegin_ == chunkEnd_ && capacity != 0)
    throw FileReadingLoopEndOfFileError();
}

// ---------------------------------------------------------------------------------------------------------------

void ReadFileRange(FileReader& reader, const Range<uint64_t>& range, DataReceiver& receiver) {
  reader.SetPosition(range.first);
  receiver.Start();
  unsigned char bytes[2048];
  while (reader.Position() < range.last && reader.Unfinished()) {
    Buffer buffer(Data(bytes, sizeof bytes));
    reader >> buffer;
    ConstData got = buffer.Written();
    // A file cut shorter than its length at Start reads nothing: that is its end.
    if (got.IsEmpty())
      break;
    const uint64_t before = reader.Position() - got.Length();
    if (range.last - before < got.Length())
      got = ConstData(got.Start(), static_cast<uint32_t>(range.last - before));
    receiver.Receive(got);
  }
  receiver.ReceiveEnd();
}

namespace {
void ReadFileChunks(FileReadingLoop& loop, DataReceiver& receiver, CpuBudget* budget) {
  for (; loop.Unfinished(); ++loop) {
    receiver.Receive(loop.Chunk());
    if (budget != nullptr)
      budget->Charge();
  }
}
} // namespace

void ReadFile(const FileLocation& location, DataReceiver& receiver, unsigned long long start,
              CpuBudget* budget) {
  receiver.Start();
  FileReadingPath path(location, false);
  unsigned char bytes[2048];
  FileReadingLoop loop(Data(bytes, sizeof bytes), path, start);
  ReadFileChunks(loop, receiver, budget);
  path.Close();
  receiver.ReceiveEnd();
}

void ReadFile(const FileLocation& location, DataReceiver& receiver, unsigned long long start,
              unsigned long long end, CpuBudget* budget) {
  receiver.Start();
  FileReadingPath path(location, false);
  unsigned char bytes[2048];
  FileReadingLoop loop(Data(bytes, sizeof bytes), path, start, end);
  ReadFileChunks(loop, receiver, budget);
  path.Close();
  receiver.ReceiveEnd();
}

FileLocation FileUtilitiesPL::GetCurrentDirectory() {
  char bytes[1024];
  if (::getcwd(bytes, sizeof bytes) == nullptr)
    return FileLocation();
  // The local-path constructor converts the text and keeps a name the locale cannot read as its bytes.
  return FileLocation(static_cast<const char*>(bytes));
}
