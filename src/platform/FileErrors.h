#pragma once

// The file errors: one class per kind of failure, all derived from FileIOError, so that callers catch
// FileNotFoundError or FilePermissionError where they care and FileIOError elsewhere.
//
// A file error carries a code (normally the errno of the failed call; 0 for none) and the display paths of
// up to two locations. Its message is built from its class name, the paths and the code, e.g.
//   File error "FileNotFoundError" on "/var/x" : "Error 0x2%: Unknown"

#include <exception>
#include <memory>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/ErrorString.h"
#include "platform/FileLocation.h"
#include "text/StringUtilities.h" // BinaryManipulationNotSupported, the refusal of a byte-held location

class FileIOError : public std::exception {
public:
  explicit FileIOError(int code);
  FileIOError(const UnixPlatform::FileLocation& location, int code);
  FileIOError(const UnixPlatform::FileLocation& first, const UnixPlatform::FileLocation& second, int code);
  // Copies the code and the paths; the message is made again on demand.
  FileIOError(const FileIOError& other);
  FileIOError& operator=(const FileIOError& other);
  ~FileIOError() override;

  int GetCode() const noexcept;
  // The display paths; empty when there is none.
  UStringRef<UTF8> FirstPath() const noexcept;
  UStringRef<UTF8> SecondPath() const noexcept;

  // Builds the message and keeps it as UTF-8 and in the local encoding.
  void MakeErrorMessage() const;
  // The message in the local encoding, valid until the next what() or uwhat(); the class name when the
  // message cannot be made. Never throws.
  const char* what() const noexcept override;
  // The message as UTF-8, valid until the next what() or uwhat(); the class name when it cannot be made.
  // Never throws.
  virtual UStringRef<UTF8> uwhat() const;

private:
  struct Record;
  std::unique_ptr<Record> record_;
};

class FilePermissionError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileNotFoundError : public FileIOError {
public:
  using FileIOError::FileIOError;
  FileNotFoundError() : FileIOError(0) {}
};
class FileLockError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileResourceError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class DirectoryNotFoundError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileExistsError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileFoundError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
// A rename that failed: the source first, then the target.
class FileMoveError : public FileIOError {
public:
  FileMoveError(const UnixPlatform::FileLocation& source, const UnixPlatform::FileLocation& target, int code)
      : FileIOError(source, target, code) {}
};
class DirectoryCreateFailed : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class DirectoryFoundError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileCreateFailed : public FileIOError {
public:
  using FileIOError::FileIOError;
};
// The code is 0 for a file and 1 for a directory (not an errno).
class CreateUniqueFileLocationFailed : public FileIOError {
public:
  explicit CreateUniqueFileLocationFailed(int code) : FileIOError(code) {}
};
class InvalidFileLocation : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class RootHasNoParent : public FileIOError {
public:
  using FileIOError::FileIOError;
};
// An operation that needs a path was given the empty location.
class EmptyFileLocationError : public FileIOError {
public:
  EmptyFileLocationError() : FileIOError(0) {}
};
// The status of an entry that does not exist.
class InvalidStats : public FileIOError {
public:
  InvalidStats() : FileIOError(0) {}
};
class FileItemError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileSeekError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
// A read that got fewer bytes than asked for; code 97 (not an errno).
class EndOfFileError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileNotOpenError : public FileIOError {
public:
  using FileIOError::FileIOError;
};
class FileDiskFullError : public FileIOError {
public:
  using FileIOError::FileIOError;
};

// The short-read code of EndOfFileError.
inline constexpr int kEndOfFileErrorCode = 97;

// Nothing for 0; otherwise throws the class for the errno, with the location and the errno:
// EPERM, EACCES FilePermissionError; ENOENT FileNotFoundError; EAGAIN FileLockError; ENOMEM, ENFILE, EMFILE
// FileResourceError; ENOTDIR, ENAMETOOLONG DirectoryNotFoundError; any other FileIOError.
void ThrowFileError(const UnixPlatform::FileLocation& location, int errnum);

// The errors of the lock-marker files; both write the perror line for their prefix to standard error first.
namespace FileErrors {
// As ThrowFileError ("OpenError"), except that 0 throws a plain FileIOError.
[[noreturn]] void ThrowOpenError(const UnixPlatform::FileLocation& location, int errnum);
// A FileIOError with the location and the errno ("LockError").
[[noreturn]] void ThrowLockError(const UnixPlatform::FileLocation& location, int errnum);
} // namespace FileErrors
