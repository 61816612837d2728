/*
 * Carries a failed file operation's code and paths, and turns errno values into exception classes.
 * The constructors only store the code and copies of the display paths; what and uwhat run
 * MakeErrorMessage on each call, which writes the text into the record, and then return a view of
 * it. ThrowFileError picks the class from the errno, and the FileErrors functions print a line to
 * standard error before throwing.
 */
#include "platform/FileErrors.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "core/DebuggableException.h"
#include "text/Format.h"
#include "text/NativeText.h"
#include "text/Transcode.h"

// Reached through a pointer, so the const MakeErrorMessage can write message and narrow; they are
// kept here because uwhat() and what() return views into them.
struct FileIOError::Record {
  int32_t code = 0;
  CopiedUString<UTF8> first;
  CopiedUString<UTF8> second;
  CopiedUString<UTF8> message;
  std::string narrow;
};

namespace {

CopiedUString<UTF8> DisplayPathOf(const UnixPlatform::FileLocation& location) {
  return CopiedUString<UTF8>(location.GetDisplayPath());
}

} // namespace

FileIOError::FileIOError(int code) : record_(new Record) {
  record_->code = code;
}

FileIOError::FileIOError(const UnixPlatform::FileLocation& location, int code) : record_(new Record) {
  record_->code = code;
  record_->first = DisplayPathOf(location);
}

FileIOError::FileIOError(const UnixPlatform::FileLocation& first, const UnixPlatform::FileLocation& second,
                         int code)
    : record_(new Record) {
  record_->code = code;
  record_->first = DisplayPathOf(first);
  record_->second = DisplayPathOf(second);
}

// The copy's message names its own dynamic type: a FileNotFoundError copied into a plain
// FileIOError reports itself as "FileIOError".
FileIOError::FileIOError(const FileIOError& other) : std::exception(other), record_(new Record) {
  record_->code = other.record_->code;
  record_->first = other.record_->first;
  record_->second = other.record_->second;
}

FileIOError& FileIOError::operator=(const FileIOError& other) {
  if (this != &other) {
    record_->code = other.record_->code;
    record_->first = other.record_->first;
    record_->second = other.record_->second;
  }
  return *this;
}

FileIOError::~FileIOError() = default;

int FileIOError::GetCode() const noexcept {
  return record_->code;
}

UStringRef<UTF8> FileIOError::FirstPath() const noexcept {
  return record_->first.Ref();
}

UStringRef<UTF8> FileIOError::SecondPath() const noexcept {
  return record_->second.Ref();
}

// Grows the text part by part and leaves out a path that is empty or a code that is 0. A
// FileMoveError from /a to /b with code 18 gives: File error "FileMoveError" on "/a" and "/b" :
// "Error 0x18%: Unknown"
void FileIOError::MakeErrorMessage() const {
  // Fixed formats: these messages are never replaced.
  const UStringRef<UTF8> name = EncodingCast<UStringRef<UTF8>>(DemangledClassName(typeid(*this)));
  AutoUString<UTF8> message = MakeUString(UFixedFormat(U8("File error \"{e}\"")) + name);
  if (!record_->first.IsEmpty()) {
    AutoUString<UTF8> more =
        MakeUString(UFixedFormat(U8("{s} on \"{p}\"")) + message.Ref() + record_->first.Ref());
    message = more;
  }
  if (!record_->second.IsEmpty()) {
    AutoUString<UTF8> more =
        MakeUString(UFixedFormat(U8("{s} and \"{p}\"")) + message.Ref() + record_->second.Ref());
    message = more;
  }
  if (record_->code != 0) {
    const AutoUString<UTF8> number = MakeErrorString(static_cast<uint32_t>(record_->code));
    AutoUString<UTF8> more = MakeUString(UFixedFormat(U8("{s} : \"{e}\"")) + message.Ref() + number.Ref());
    message = more;
  }
  const AutoUString<Local8Bit> narrow = Transcode<Local8Bit, UTF8>(message.Ref());
  record_->message = message.Ref();
  record_->narrow.assign(narrow.begin(), narrow.SizeInUnits());
}

const char* FileIOError::what() const noexcept {
  // Building the text allocates and may throw, which noexcept would turn into termination.
  try {
    MakeErrorMessage();
    return record_->narrow.c_str();
  } catch (...) {
    return DemangledClassName(typeid(*this));
  }
}

UStringRef<UTF8> FileIOError::uwhat() const {
  try {
    MakeErrorMessage();
    return record_->message.Ref();
  } catch (...) {
    return EncodingCast<UStringRef<UTF8>>(DemangledClassName(typeid(*this)));
  }
}

// ---------------------------------------------------------------------------------------------------------------

void ThrowFileError(const UnixPlatform::FileLocation& location, int errnum) {
  // Handlers match on the class, so moving an errno to another group changes which catch clauses
  // see it.
  switch (errnum) {
  case 0:
    return;
  case EPERM:
  case EACCES:
    throw FilePermissionError(location, errnum);
  case ENOENT:
    throw FileNotFoundError(location, errnum);
  case EAGAIN:
    throw FileLockError(location, errnum);
  case ENOMEM:
  case ENFILE:
  case EMFILE:
    throw FileResourceError(location, errnum);
  case ENOTDIR:
  case ENAMETOOLONG:
    throw DirectoryNotFoundError(location, errnum);
  default: // EIO, EBADF and everything not named above
    throw FileIOError(location, errnum);
  }
}

namespace FileErrors {

void ThrowOpenError(const UnixPlatform::FileLocation& location, int errnum) {
  // perror describes the current errno, so it is set to the failed call's number first.
  errno = errnum;
  std::perror("OpenError");
  ThrowFileError(location, errnum);
  // Reached only for errnum 0, for which ThrowFileError returns; this function must not return.
  throw FileIOError(location, 0);
}

void ThrowLockError(const UnixPlatform::FileLocation& location, int errnum) {
  errno = errnum;
  std::perror("LockError");
  // Not sorted by errno: EAGAIN gives a plain FileIOError here, not a FileLockError.
  throw FileIOError(location, errnum);
}

} // namespace FileErrors
