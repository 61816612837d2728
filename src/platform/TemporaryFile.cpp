#include "platform/TemporaryFile.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"

namespace {

const UStringRef<UTF8> kTempPrefix = U8("temp");
const UStringRef<UTF8> kKelvarPrefix = U8("kelvar");

std::atomic<FileRetrySleep> gCommitRetrySleep{nullptr};

// The standard policy, with the pauses of a test when it asked for them.
FileRetryPolicy CommitPolicy() {
  if (const FileRetrySleep sleep = gCommitRetrySleep.load())
    return StandardFileRetryPolicy().WithSleep(sleep);
  return StandardFileRetryPolicy();
}

bool IsExistingDirectory(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  if (location.IsEmpty() || info.Set(location) != 0)
    return false;
  return S_ISDIR(info.TargetStatus().st_mode);
}

bool SomethingThere(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

// The location itself when it is an existing directory, else its parent.
FileLocation DirectoryOrParent(const FileLocation& location) {
  return IsExistingDirectory(location) ? location : location.Parent();
}

// Renames what is at `location` to a new unused name in the same directory; returns that name.
FileLocation MoveAside(const FileLocation& location) {
  const FileLocation directory = location.Parent();
  for (int attempt = 1;; ++attempt) {
    const FileLocation aside = LocationForTemporaryFile(directory);
    const AutoNullTerminated<Local8Bit> from = location.LibPath();
    const AutoNullTerminated<Local8Bit> to = aside.LibPath();
    // The chosen name is not reserved: the rename must not take it over from someone who did.
    if (::renameat2(AT_FDCWD, from.CString(), AT_FDCWD, to.CString(), RENAME_NOREPLACE) == 0)
      return aside;
    int error = errno;
    if ((error == EINVAL || error == ENOSYS) && !SomethingThere(aside))
      error = ::rename(from.CString(), to.CString()) == 0 ? 0 : errno;
    if (error == 0)
      return aside;
    if (error != EEXIST || attempt == 100)
      throw FileMoveError(location, aside, error);
  }
}

} // namespace

// -----------------------------------------------------------------------------------------------------------------
// Unique names.

FileLocation CreateUniqueFileLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix) {
  directory.RequireNonEmpty();
  return UnixPlatform::CreateUniqueFileLocation(directory, prefix);
}

FileLocation CreateUniquePipeLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix) {
  directory.RequireNonEmpty();
  return UnixPlatform::CreateUniquePipeLocation(directory, prefix);
}

FileLocation CreateUniqueDirLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix) {
  directory.RequireNonEmpty();
  return UnixPlatform::CreateUniqueDirLocation(directory, prefix);
}

FileLocation CreateUniqueFileLocation(const UStringRef<UTF8>& prefix) {
  const FileLocation directory = TemporaryFileDirLocation();
  CreateDirectoryTree(directory);
  return UnixPlatform::CreateUniqueFileLocation(directory, prefix);
}

FileLocation CreateUniquePipeLocation(const UStringRef<UTF8>& prefix) {
  const FileLocation directory = TemporaryFileDirLocation();
  CreateDirectoryTree(directory);
  return UnixPlatform::CreateUniquePipeLocation(directory, prefix);
}

FileLocation DirectoryOfHint(const FileLocation& hint) {
  return DirectoryOrParent(hint);
}

FileLocation CreateUniqueFileLocationWithHint(const FileLocation& hint, const UStringRef<UTF8>& prefix) {
  return UnixPlatform::CreateUniqueFileLocation(DirectoryOrParent(hint), prefix);
}

FileLocation LocationForTemporaryFile() {
  const FileLocation unique = CreateUniqueFileLocation(kTempPrefix);
  ::ForceNonexistence(unique);
  return unique;
}

FileLocation LocationForTemporaryFile(const FileLocation& near) {
  near.RequireNonEmpty();
  const FileLocation unique = UnixPlatform::CreateUniqueFileLocation(DirectoryOrParent(near), kTempPrefix);
  ::ForceNonexistence(unique);
  return unique;
}

bool MakeTemporaryFileLocation(FileLocation& out, const UStringRef<UTF8>& prefix) {
  try {
    out = CreateUniqueFileLocation(prefix.IsEmpty() ? kKelvarPrefix : prefix);
    return true;
  } catch (...) {
    return false;
  }
}

FileLocation TemporaryFileDirLocation() {
  return UnixPlatform::TemporaryFileDirLocation();
}

FileLocation UISessionDefaultDirectory(const UStringRef<UTF8>& name) {
  return UnixPlatform::UISessionDefaultDirectory(name);
}

void GetDateFromNameInFileLocation(const FileLocation& location, uint32_t& year, uint32_t& month,
                                   uint32_t& day) {
  const FileName name = location.Name();
  const UStringRef<Binary8Bit> bytes =
      name.IsBinary() ? name.NameBytes().Ref()
                      : UStringRef<Binary8Bit>(name.NameText().begin(), name.NameText().end());
  if (bytes.SizeInUnits() < 8)
    throw IllegalFileName();
  uint32_t d[8];
  for (int i = 0; i < 8; ++i)
    d[i] = static_cast<uint8_t>(bytes.begin()[i] - '0');
  year = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
  month = d[4] * 10 + d[5];
  day = d[6] * 10 + d[7];
}

// -----------------------------------------------------------------------------------------------------------------
// CommittableTemporary

void CommittableTemporary::CommitMovingTo(const FileLocation& target) {
  PrepareCommit();
  MoveTo(target);
  committed_ = true;
}

void CommittableTemporary::CommitReplacing(const FileLocation& target) {
  PrepareCommit();
  MoveReplacing(target);
  committed_ = true;
}

void CommittableTemporary::MoveTo(const FileLocation& target) {
  MoveFileWithRetry(*this, target, FileRetryLog(), CommitPolicy());
}

// -----------------------------------------------------------------------------------------------------------------
// TemporaryFile

TemporaryFile::TemporaryFile() : CommittableTemporary(CreateUniqueFileLocation(kKelvarPrefix)) {
  OpenPath();
}

TemporaryFile::TemporaryFile(const FileLocation& hint)
    : CommittableTemporary(CreateUniqueFileLocationWithHint(hint, kKelvarPrefix)) {
  OpenPath();
}

void TemporaryFile::OpenPath() {
  try {
    path_.OpenNewOrAsNew(*this);
  } catch (...) {
    // No destructor runs for an object that was never made: its file goes here.
    try {
      UnixPlatform::ForceNonexistence(*this);
    } catch (...) {
    }
    throw;
  }
}

void TemporaryFile::ClosePath() {
  if (path_.IsOpen())
    path_.Close();
}

TemporaryFile::~TemporaryFile() {
  if (!committed_) {
    try {
      Abandon();
    } catch (...) {
    }
  }
  try {
    ClosePath();
  } catch (...) {
  }
}

void TemporaryFile::PrepareCommit() {
  ClosePath();
}

void TemporaryFile::MoveReplacing(const FileLocation& target) {
  ForceMoveFileWithRetry(*this, target, FileRetryLog(), CommitPolicy());
}

void TemporaryFile::Abandon() {
  ClosePath();
  committed_ = true;
  ::DeleteFile(*this);
}

// -----------------------------------------------------------------------------------------------------------------
// TemporaryFileLocation

TemporaryFileLocation::TemporaryFileLocation() : FileLocation(CreateUniqueFileLocation(kKelvarPrefix)) {}

TemporaryFileLocation::TemporaryFileLocation(const FileLocation& directory)
    : FileLocation(CreateUniqueFileLocation(directory, kKelvarPrefix)) {}

TemporaryFileLocation& TemporaryFileLocation::operator=(const TemporaryFileLocation& other) {
  // Copies of one another hold one file: nothing changes hands (and the file must not go).
  if (SharesCounterWith(other))
    return *this;
  if (LastHolder())
    Delete();
  ShareCounterOf(other);
  FileLocation::operator=(other);
  return *this;
}

TemporaryFileLocation::~TemporaryFileLocation() {
  if (LastHolder())
    Delete();
}

void TemporaryFileLocation::Delete() noexcept {
  try {
    ::ForceNonexistence(*this);
  } catch (...) {
  }
}

// -----------------------------------------------------------------------------------------------------------------
// TemporaryDirectoryLocation

TemporaryDirectoryLocation::TemporaryDirectoryLocation(const FileLocation& parent)
    : CommittableTemporary(CreateUniqueDirLocation(parent, kTempPrefix)) {}

TemporaryDirectoryLocation::~TemporaryDirectoryLocation() {
  if (committed_)
    return;
  try {
    Abandon();
  } catch (...) {
    try {
      AutoUString<UTF8> line = MakeUString<UTF8>(U8("Unable to delete TemporaryDirectoryLocation "));
      line += GetDisplayPath().Ref();
      WriteNamedLogLine(U8("debug"), line.Ref());
    } catch (...) {
    }
  }
}

void TemporaryDirectoryLocation::MoveReplacing(const FileLocation& target) {
  target.RequireNonEmpty();
  if (!SomethingThere(target)) {
    MoveTo(target);
    return;
  }
  // The old tree stays whole until the new one is in its place.
  const FileLocation aside = MoveAside(target);
  try {
    MoveTo(target);
  } catch (...) {
    ::rename(aside.LibPath().CString(), target.LibPath().CString());
    throw;
  }
  try {
    ForceDeleteRecursive(aside);
  } catch (...) {
    // The new tree is in place; the old one stays under its aside name.
  }
}

void TemporaryDirectoryLocation::Abandon() {
  ::DeleteRecursive(*this);
}

namespace TemporaryFileTesting {

void SetCommitRetrySleep(FileRetrySleep sleep) {
  gCommitRetrySleep = sleep;
}

} // namespace TemporaryFileTesting
