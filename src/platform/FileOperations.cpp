#include "platform/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileReader.h"
#include "platform/FileRetry.h"
#include "platform/FileWriter.h"
#include "platform/SystemRootGeneration.h"
#include "text/CharacterSet.h" // complete for the loop's members
#include "text/NativeText.h"
#include "text/StringUtilities.h"
#include "text/Transcode.h"

namespace UnixPlatform {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// What is at a location (the file information of the file items): lstat, and stat of a link's target.

class Entry {
public:
  explicit Entry(const FileLocation& location) {
    if (!location.IsEmpty())
      info_.Set(location);
  }

  bool Exists() const noexcept { return info_.Exists(); }
  bool Resolved() const noexcept {
    return info_.GetKind() == UnixFileInfo::kNotALink || info_.GetKind() == UnixFileInfo::kLink;
  }
  // The entry, or the target of a link, is a directory / a regular file; a dangling link is neither.
  bool IsDirectory() const noexcept { return Resolved() && S_ISDIR(info_.TargetStatus().st_mode); }
  bool IsRegularFile() const noexcept { return Resolved() && S_ISREG(info_.TargetStatus().st_mode); }
  bool IsLink() const noexcept {
    return info_.GetKind() == UnixFileInfo::kLink || info_.GetKind() == UnixFileInfo::kDanglingLink;
  }
  // A directory that is not reached through a link.
  bool IsRealDirectory() const noexcept {
    return info_.GetKind() == UnixFileInfo::kNotALink && S_ISDIR(info_.TargetStatus().st_mode);
  }

private:
  UnixFileInfo info_;
};

std::atomic<void (*)(std::size_t)> gCopyChunkObserver{nullptr};

// ---------------------------------------------------------------------------------------------------------------
// Names beside a target, for content that is renamed into place.

// The directory of the target.
FileLocation BesideDirectory(const FileLocation& target) {
  try {
    return target.Parent();
  } catch (const InvalidFileLocation&) {
    return FileLocation(U8(".")); // a relative single name lies in the working directory
  }
}

// "__kelvar" and six characters of the portable file-name set; O_EXCL or mkdir decide whether it is new.
FileLocation NewNameBeside(const FileLocation& directory) {
  static const char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    const uint64_t seed =
        (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  char name[8 + sizeof random] = {'_', '_', 'k', 'e', 'l', 'v', 'a', 'r'};
  for (std::size_t i = 0; i < sizeof random; ++i)
    name[8 + i] = kCharacters[random[i] % (sizeof kCharacters - 1)];
  const auto* bytes = Reinterpret<uint8_t>(name);
  return FileLocation(directory, UStringRef<UTF8>(bytes, bytes + sizeof name));
}

constexpr int kBesideAttempts = 100;

// Opens a new file beside the target (mode 0666 less the mask, as every new file gets); returns its location.
FileLocation OpenNewBeside(const FileLocation& target, ::FileWritingPath& path) {
  const FileLocation directory = BesideDirectory(target);
  for (int attempt = 1;; ++attempt) {
    const FileLocation candidate = NewNameBeside(directory);
    try {
      path.OpenNew(candidate);
      return candidate;
    } catch (const FileExistsError&) {
      if (attempt == kBesideAttempts)
        throw;
    } catch (const FileIOError& error) {
      // A missing or unwritable directory is the target's failure.
      ThrowFileError(target, error.GetCode());
      throw;
    }
  }
}

// Makes a new directory beside the target (mode 0777 less the mask); returns its location.
FileLocation MakeDirectoryBeside(const FileLocation& target) {
  const FileLocation directory = BesideDirectory(target);
  for (int attempt = 1;; ++attempt) {
    const FileLocation candidate = NewNameBeside(directory);
    if (::mkdir(candidate.LibPath().CString(), 0777) == 0)
      return candidate;
    const int error = errno;
    if (error != EEXIST || attempt == kBesideAttempts)
      ThrowFileError(candidate, error != 0 ? error : EEXIST);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Flushing and copying.

// fsync of what is at the location. An entry that cannot be opened for it is left to the system; a file
// system that cannot sync says so with EINVAL or EROFS. A real write-back failure is an error.
void FlushToDisk(const FileLocation& location, bool directory) {
  const int descriptor =
      ::open(location.LibPath().CString(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (directory ? O_DIRECTORY : 0));
  if (descriptor < 0)
    return;
  const int result = ::fsync(descriptor);
  const int error = errno;
  ::close(descriptor);
  if (result != 0 && error != EINVAL && error != EROFS)
    ThrowFileError(location, error);
}

// A rename is durable once its directory is on disk; best effort.
void FlushDirectoryOf(const FileLocation& location) {
  try {
    FlushToDisk(BesideDirectory(location), true);
  } catch (const std::exception&) {
  }
}

// The copy step: the content of a regular file into an open new file, read in chunks of at most 64 KiB
// through one buffer; flushed to disk when asked.
void CopyContent(const FileLocation& from, const ::FileWritingPath& to, bool flush) {
  static constexpr uint32_t kChunk = 65536;
  FileReadingPath source(from, false);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  FileReadingLoop loop(Data(buffer.get(), kChunk), source, 0);
  UnixPlatform::FileWriter writer(to, 0);
  for (; loop.Unfinished(); ++loop) {
    const ConstData chunk = loop.Chunk();
    if (chunk.IsEmpty())
      break; // the file got shorter while it was read
    writer.Write(chunk);
    if (void (*observer)(std::size_t) = gCopyChunkObserver.load())
      observer(chunk.Length());
  }
  source.Close();
  if (flush)
    to.Flush();
}

// Copies a regular file into a new file beside the target and flushes it; returns the new file's location.
// The partly written file is removed when the copy fails.
FileLocation CopyBeside(const FileLocation& from, const FileLocation& target) {
  ::FileWritingPath path;
  const FileLocation temporary = OpenNewBeside(target, path);
  try {
    CopyContent(from, path, true);
    path.Close();
  } catch (...) {
    try {
      path.Close();
    } catch (...) {
    }
    ::unlink(temporary.LibPath().CString());
    throw;
  }
  return temporary;
}

// ---------------------------------------------------------------------------------------------------------------
// Renaming into place.

// rename that does not overwrite an entry made at the target meanwhile; file systems that cannot do this
// get a plain rename. 0, or the errno.
int RenameNoReplace(const FileLocation& from, const FileLocation& to) {
  const AutoNullTerminated<Local8Bit> source = from.LibPath();
  const AutoNullTerminated<Local8Bit> target = to.LibPath();
  if (::renameat2(AT_FDCWD, source.CString(), AT_FDCWD, target.CString(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  return ::rename(source.CString(), target.CString()) == 0 ? 0 : errno;
}

// True for a real directory that holds anything besides "." and "..".
bool IsNonEmptyDirectory(const FileLocation& location) {
  DIR* directory = ::opendir(location.LibPath().CString());
  if (directory == nullptr)
    return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

// A replacement never removes a directory that holds anything; the refusal is the one rmdir would give.
void RefuseNonEmptyDirectory(const FileLocation& target) {
  if (Entry(target).IsRealDirectory() && IsNonEmptyDirectory(target))
    ThrowFileError(target, ENOTEMPTY);
}

// Puts `from` in the place of `to` (same file system) when rename cannot replace one by the other (a
// directory against a non-directory): `to` is first renamed aside, then removed once `from` is in place.
// 0, or the errno of the rename that failed (`to` is then back where it was).
int SwapIntoPlace(const FileLocation& from, const FileLocation& to) {
  const FileLocation directory = BesideDirectory(to);
  std::optional<FileLocation> aside;
  for (int attempt = 1; !aside; ++attempt) {
    FileLocation candidate = NewNameBeside(directory);
    const int error = RenameNoReplace(to, candidate);
    if (error == 0)
      aside = std::move(candidate);
    else if ((error != EEXIST && error != ENOTEMPTY) || attempt == kBesideAttempts)
      return error;
  }
  if (::rename(from.LibPath().CString(), to.LibPath().CString()) != 0) {
    const int error = errno;
    ::rename(aside->LibPath().CString(), to.LibPath().CString());
    return error;
  }
  try {
    UnixPlatform::ForceNonexistence(*aside);
  } catch (const std::exception&) {
    // The new content is in place; what was replaced stays under its aside name.
  }
  return 0;
}

// rename(from, to) over whatever is at `to`, in one step where the system can do it. 0, or the errno.
int RenameOver(const FileLocation& from, const FileLocation& to) {
  if (::rename(from.LibPath().CString(), to.LibPath().CString()) == 0)
    return 0;
  const int error = errno;
  if (error == EISDIR || error == ENOTDIR)
    return SwapIntoPlace(from, to);
  return error;
}

// Copies the tree of a directory into a new directory beside the target, every file flushed to disk;
// returns the new directory. What was copied is removed again when the copy fails.
FileLocation CopyDirectoryBeside(const FileLocation& from, const FileLocation& target);

// The contents of a directory into an existing directory: subdirectories recursively, links to directories
// skipped, everything else copied as a file under the standard retry policy.
void CopyTree(const ::FileLocation& from, const ::FileLocation& to, bool flush) {
  for (::FileLoop loop(from, U8(""), false); !loop.Finished(); ++loop) {
    const ::FileItem& item = *loop;
    const ::FileLocation destination = to.Child(item.Name());
    if (item.GetKind() == UnixFileInfo::kNotALink && item.IsDirectory()) {
      CreateDirectoryTree(destination);
      CopyTree(item.Location(), destination, flush);
      if (flush)
        FlushToDisk(destination, true);
    } else if (item.GetKind() == UnixFileInfo::kLink && item.IsDirectory()) {
      continue; // neither followed nor copied
    } else {
      const ::FileLocation& source = item.Location();
      RetryFileOperation(
          [flush](const ::FileLocation& a, const ::FileLocation& b) {
            if (!flush) {
              UnixPlatform::CopyFile(a, b);
              return;
            }
            if (!Entry(a).IsRegularFile())
              throw FileNotFoundError(a, 0);
            if (Entry(b).Exists())
              throw FileExistsError(b, 0);
            ::FileWritingPath path;
            path.OpenNew(b);
            CopyContent(a, path, true);
            path.Close();
          },
          U8("CopyFile"), source, destination, FileRetryLog());
    }
  }
}

FileLocation CopyDirectoryBeside(const FileLocation& from, const FileLocation& target) {
  const ::FileLocation temporary = MakeDirectoryBeside(target);
  try {
    CopyTree(from, temporary, true);
    FlushToDisk(temporary, true);
  } catch (...) {
    try {
      UnixPlatform::DeleteRecursive(temporary);
    } catch (const std::exception&) {
    }
    throw;
  }
  return temporary;
}

// Removes what a failed move left beside the target.
void RemoveQuietly(const FileLocation& location) {
  try {
    UnixPlatform::ForceNonexistence(location);
  } catch (const std::exception&) {
  }
  try {
    if (Entry(location).IsRealDirectory())
      UnixPlatform::DeleteRecursive(location);
  } catch (const std::exception&) {
  }
}

// A move across file systems into the place of `to`: a regular file or a directory is copied beside the
// target, flushed, renamed into place (over what is there when `replace`), and then removed at the source.
// Any other source (a pipe, a device) stays where it is.
void MoveAcrossFileSystems(const FileLocation& from, const FileLocation& to, bool replace) {
  const Entry source(from);
  std::optional<FileLocation> copy;
  if (source.IsRegularFile())
    copy = CopyBeside(from, to);
  else if (source.IsDirectory())
    copy = CopyDirectoryBeside(from, to);
  else
    // A pipe, socket or device cannot be copied to another file system; it stays where it is, and the
    // caller learns that nothing moved instead of being told it did.
    throw FileMoveError(from, to, EXDEV);
  const int error = replace ? RenameOver(*copy, to) : RenameNoReplace(*copy, to);
  if (error != 0) {
    RemoveQuietly(*copy);
    if (error == EEXIST && !replace)
      throw FileFoundError(to, 0);
    throw FileMoveError(from, to, error);
  }
  FlushDirectoryOf(to);
  if (source.IsRegularFile())
    UnixPlatform::DeleteFile(from);
  else
    UnixPlatform::DeleteRecursive(from);
}

// ---------------------------------------------------------------------------------------------------------------
// Removal of a directory's contents.
//
// The tree is walked through descriptors of the directories themselves (openat, fstatat, unlinkat), never
// through paths below the starting directory: a directory that is swapped for a link between its check and
// its scan (anyone may do that in /var/tmp) is then unlinked, never followed into.

// The location of an entry, for what a failure reports; a name that is not UTF-8 stays as its bytes.
FileLocation EntryLocation(const FileLocation& directory, const std::string& name) {
  const auto* bytes = Reinterpret<uint8_t>(name.data());
  const UStringRef<Binary8Bit> raw(bytes, bytes + name.size());
  if (IsUTF8(raw))
    return FileLocation(directory, UStringRef<UTF8>(bytes, bytes + name.size()));
  return FileLocation(directory, raw);
}

// Opens a directory for the walk without following a link; -1 with errno set.
int OpenDirectoryNoFollow(int parent, const char* name) {
  int descriptor;
  do
    descriptor = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// An open directory of the walk; owns its descriptor.
class WalkedDirectory {
public:
  explicit WalkedDirectory(int descriptor) : directory_(::fdopendir(descriptor)) {
    if (directory_ == nullptr)
      ::close(descriptor);
  }
  WalkedDirectory(const WalkedDirectory&) = delete;
  WalkedDirectory& operator=(const WalkedDirectory&) = delete;
  ~WalkedDirectory() {
    if (directory_ != nullptr)
      ::closedir(directory_);
  }

  bool IsOpen() const noexcept { return directory_ != nullptr; }
  int Descriptor() const noexcept { return ::dirfd(directory_); }

  // The names of the entries but "." and "..", in byte order; what could be read when reading fails.
  std::vector<std::string> SortedNames() {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory_)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  DIR* directory_;
};

void RemoveContentsOf(WalkedDirectory& walked, const FileLocation& directory) {
  const int at = walked.Descriptor();
  for (const std::string& name : walked.SortedNames()) {
    struct stat entry {};
    if (::fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
      continue; // vanished: an entry whose information cannot be read is skipped
    if (S_ISDIR(entry.st_mode)) {
      const int descriptor = OpenDirectoryNoFollow(at, name.c_str());
      if (descriptor < 0 && errno == ENOENT)
        continue;
      if (descriptor < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        // No longer a directory: removed like any other entry, a link as itself.
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT)
          ThrowFileError(EntryLocation(directory, name), errno);
        continue;
      }
      const FileLocation location = EntryLocation(directory, name);
      // A directory that cannot be read keeps what it holds, and its own removal fails below.
      if (descriptor >= 0) {
        WalkedDirectory inner(descriptor);
        if (inner.IsOpen())
          RemoveContentsOf(inner, location);
      }
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0)
        ThrowFileError(location, errno);
      continue;
    }
    if (S_ISLNK(entry.st_mode)) {
      struct stat target {};
      if (::fstatat(at, name.c_str(), &target, 0) != 0)
        continue; // a dangling link is skipped and stays
    }
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT)
      ThrowFileError(EntryLocation(directory, name), errno);
  }
}

void RemoveContents(const FileLocation& directory) {
  UnixFileInfo info;
  info.Set(directory);
  if (!info.Exists())
    throw InvalidStats();
  if (info.GetKind() != UnixFileInfo::kNotALink)
    return; // links are never followed into
  const int descriptor = OpenDirectoryNoFollow(AT_FDCWD, directory.LibPath().CString());
  if (descriptor < 0)
    return; // turned into a link, or cannot be read: nothing is removed
  WalkedDirectory walked(descriptor);
  if (walked.IsOpen())
    RemoveContentsOf(walked, directory);
}

// ---------------------------------------------------------------------------------------------------------------
// The system root and the temporary-files directory.

struct SystemDirectories {
  std::mutex mutex;
  ::FileLocation root;                       // empty: "/"
  std::optional<::FileLocation> temporaries; // made on first use
};

SystemDirectories& Directories() {
  static SystemDirectories directories;
  return directories;
}

::FileLocation SystemLocationLocked(const SystemDirectories& directories, const UStringRef<UTF8>& path) {
  if (directories.root.IsEmpty())
    return ::FileLocation(path);
  return ::FileLocation(directories.root, path);
}

// The process's file-creation mask, read without changing it where the system tells it.
mode_t CurrentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found)
      return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

void ChangePermissionBits(const FileLocation& location, mode_t bits, bool clear) {
  if (location.IsEmpty())
    return;
  const AutoNullTerminated<Local8Bit> path = location.LibPath();
  struct stat status {};
  if (::stat(path.CString(), &status) != 0)
    ThrowFileError(location, errno);
  mode_t mode = status.st_mode & 07777;
  mode = clear ? (mode & ~bits) : ((mode | bits) & ~CurrentUmask());
  if (::chmod(path.CString(), mode) != 0)
    ThrowFileError(location, errno);
}

FileLocation CreateUnique(const FileLocation& directory, const UStringRef<UTF8>& prefix, bool forDirectory) {
  const int code = forDirectory ? 1 : 0;
  AutoUString<UTF8> text = MakeUString<UTF8>(directory.PathRef());
  text += U8("/");
  text += prefix;
  text += U8("XXXXXX");
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(text.Ref());
  if (local.SizeInUnits() >= 1024)
    throw CreateUniqueFileLocationFailed(code);
  char pathTemplate[1024] = {};
  std::memcpy(pathTemplate, local.begin(), local.SizeInUnits());
  if (forDirectory) {
    if (UnixPlatform::mkdtemp(pathTemplate) == nullptr)
      throw CreateUniqueFileLocationFailed(code);
  } else {
    const int descriptor = ::mkostemp(pathTemplate, O_CLOEXEC);
    if (descriptor < 0)
      throw CreateUniqueFileLocationFailed(code);
    ::close(descriptor);
  }
  return FileLocation(static_cast<const char*>(pathTemplate));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation.

void CreateFile(const FileLocation& location, const FileCreatingInfo& info) {
  if (location.IsEmpty())
    throw FileCreateFailed(location, 0);
  if (Entry(location).Exists())
    throw FileFoundError(location, 0);
  // Created with no more than the requested bits (the mask applied), so that a file meant to be private
  // is never readable by others, not even before its mode is set exactly.
  const mode_t createMode = info.mode == 0666 ? 0666 : static_cast<mode_t>(info.mode & 0777);
  const int descriptor =
      ::open(location.LibPath().CString(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, createMode);
  if (descriptor < 0) {
    const int error = errno;
    if (error == 0)
      throw FileCreateFailed(location, 0);
    ThrowFileError(location, error);
  }
  int error = 0;
  if (info.mode != 0666 && ::fchmod(descriptor, static_cast<mode_t>(info.mode)) != 0)
    error = errno;
  ::close(descriptor);
  ThrowFileError(location, error);
}

void CreateDirectory(const FileLocation& location, const DirectoryCreatingInfo& info) {
  if (location.IsEmpty())
    throw DirectoryCreateFailed(location, 0);
  if (Entry(location).Exists())
    throw DirectoryFoundError(location, 0);
  if (::mkdir(location.LibPath().CString(), static_cast<mode_t>(info.mode)) != 0)
    ThrowFileError(location, errno);
}

void CreateFifo(const FileLocation& location, const FileCreatingInfo& info) {
  if (location.IsEmpty())
    throw FileCreateFailed(location, 0);
  if (Entry(location).Exists())
    throw FileFoundError(location, 0);
  if (::mkfifo(location.LibPath().CString(), static_cast<mode_t>(info.mode)) != 0)
    ThrowFileError(location, errno);
}

void ForceDirectoryExistence(const FileLocation& location, const DirectoryCreatingInfo& info) {
  if (location.IsEmpty())
    throw EmptyFileLocationError();
  const Entry entry(location);
  if (entry.IsDirectory())
    return;
  if (entry.Exists())
    throw FileFoundError(location, 0);
  if (::mkdir(location.LibPath().CString(), static_cast<mode_t>(info.mode)) != 0) {
    const int error = errno;
    // Made by someone else in the meantime: the state asked for is there.
    if (error == EEXIST && Entry(location).IsDirectory())
      return;
    ThrowFileError(location, error);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Removal.

void DeleteFile(const FileLocation& location) {
  if (location.IsEmpty())
    throw FileNotFoundError(location, 0);
  if (::unlink(location.LibPath().CString()) != 0)
    ThrowFileError(location, errno);
}

void DeleteDirectory(const FileLocation& location) {
  const Entry entry(location);
  if (!entry.IsDirectory())
    throw DirectoryNotFoundError(location, 0);
  const AutoNullTerminated<Local8Bit> path = location.LibPath();
  // A link to a directory loses the link, never the target.
  if ((entry.IsLink() ? ::unlink(path.CString()) : ::rmdir(path.CString())) != 0)
    ThrowFileError(location, errno);
}

void DeleteContents(const FileLocation& location) {
  if (location.IsEmpty())
    throw EmptyFileLocationError();
  if (!Entry(location).IsDirectory())
    throw DirectoryNotFoundError(location, 0);
  RemoveContents(location);
}

void DeleteRecursive(const FileLocation& location) {
  UnixPlatform::DeleteContents(location);
  UnixPlatform::DeleteDirectory(location);
}

void ForceNonexistence(const FileLocation& location) {
  const Entry entry(location);
  if (!entry.Exists())
    return;
  if (entry.IsDirectory())
    UnixPlatform::DeleteDirectory(location);
  else
    UnixPlatform::DeleteFile(location);
}

void ForceRemoveInvalidFiles(const FileLocation&, uint32_t) {}

// ---------------------------------------------------------------------------------------------------------------
// Moving and copying.

void MoveFile(const FileLocation& from, const FileLocation& to) {
  if (!Entry(from).Exists())
    throw FileNotFoundError(from, 0);
  if (to.IsEmpty())
    throw EmptyFileLocationError();
  if (Entry(to).Exists())
    throw FileFoundError(to, 0);
  const int error = RenameNoReplace(from, to);
  if (error == 0)
    return;
  if (error == EEXIST)
    throw FileFoundError(to, 0); // made by someone else since the test above
  if (error != EXDEV)
    throw FileMoveError(from, to, error);
  MoveAcrossFileSystems(from, to, false);
}

void CopyFile(const FileLocation& from, const FileLocation& to) {
  if (!Entry(from).IsRegularFile())
    throw FileNotFoundError(from, 0);
  if (Entry(to).Exists())
    throw FileExistsError(to, 0);
  ::FileWritingPath path;
  path.OpenNew(to);
  CopyContent(from, path, false);
  path.Close();
}

void ForceMoveFile(const FileLocation& from, const FileLocation& to) {
  const Entry source(from);
  if (!source.Exists())
    throw FileNotFoundError(from, 0);
  if (to.IsEmpty())
    throw EmptyFileLocationError();
  const Entry target(to);
  if (!target.Exists()) {
    UnixPlatform::MoveFile(from, to);
    return;
  }
  if (source.IsRegularFile() != target.IsRegularFile()) {
    if (source.IsDirectory())
      throw DirectoryFoundError(from, 0);
    throw DirectoryFoundError(to, 0);
  }
  RefuseNonEmptyDirectory(to);
  // The new content goes to disk before it takes the old one's place.
  if (source.IsRegularFile())
    FlushToDisk(from, false);
  const int error = RenameOver(from, to);
  if (error == 0) {
    FlushDirectoryOf(to);
    return;
  }
  if (error == ENOTEMPTY || error == EEXIST)
    ThrowFileError(to, error);
  if (error != EXDEV)
    throw FileMoveError(from, to, error);
  MoveAcrossFileSystems(from, to, true);
}

void ForceCopyFile(const FileLocation& from, const FileLocation& to) {
  if (!Entry(from).IsRegularFile())
    throw FileNotFoundError(from, 0);
  if (to.IsEmpty())
    throw EmptyFileLocationError();
  RefuseNonEmptyDirectory(to);
  const FileLocation copy = CopyBeside(from, to);
  const int error = RenameOver(copy, to);
  if (error != 0) {
    ::unlink(copy.LibPath().CString());
    ThrowFileError(to, error);
  }
  FlushDirectoryOf(to);
}

// ---------------------------------------------------------------------------------------------------------------
// Attributes.

void Chmod(const FileLocation& location, uint32_t mode) {
  if (::chmod(location.LibPath().CString(), static_cast<mode_t>(mode)) != 0)
    ThrowFileError(location, errno);
}

void Chown(const FileLocation& location, int32_t owner, int32_t group) {
  if (::chown(location.LibPath().CString(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
    ThrowFileError(location, errno);
}

void SetFileReadOnly(const FileLocation& location, bool readOnly) {
  ChangePermissionBits(location, 0222, readOnly);
}

void SetFileExecutable(const FileLocation& location, bool executable) {
  ChangePermissionBits(location, 0111, !executable);
}

uint64_t CalculateFreeSpace(const FileLocation& location) {
  constexpr uint64_t kUnknown = 0xFFFFFFFFFFFFFFFFull;
  struct statvfs status {};
  try {
    if (::statvfs(location.LibPath().CString(), &status) != 0)
      return kUnknown;
  } catch (const std::exception&) {
    return kUnknown;
  }
  const uint64_t fragment = status.f_frsize;
  const uint64_t blocks = status.f_bfree;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (blocks != 0 && fragment > kLimit / blocks)
    return kUnknown;
  return fragment * blocks;
}

// ---------------------------------------------------------------------------------------------------------------
// Unique names.

FileLocation CreateUniqueFileLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix) {
  return CreateUnique(directory, prefix, false);
}

FileLocation CreateUniqueDirLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix) {
  return CreateUnique(directory, prefix, true);
}

FileLocation CreateUniquePipeLocation(const FileLocation& location, const UStringRef<UTF8>& prefix) {
  const FileLocation directory = Entry(location).IsDirectory() ? location : location.Parent();
  const FileLocation unique = UnixPlatform::CreateUniqueFileLocation(directory, prefix);
  UnixPlatform::ForceNonexistence(unique);
  UnixPlatform::CreateFifo(unique, FileCreatingInfo(0666));
  return unique;
}

char* mkdtemp(char* pathTemplate) {
  // The library's mkdtemp picks the name and makes the directory (mode 0700) in one step, so no one can
  // take the name in between.
  return ::mkdtemp(pathTemplate);
}

// ---------------------------------------------------------------------------------------------------------------
// Well-known locations.

FileLocation TemporaryFileDirLocation() {
  SystemDirectories& directories = Directories();
  std::lock_guard<std::mutex> lock(directories.mutex);
  if (!directories.temporaries) {
    ::FileLocation location = SystemLocationLocked(directories, U8("/var/tmp/"));
    CreateDirectoryTree(location);
    directories.temporaries = std::move(location);
  }
  return *directories.temporaries;
}

FileLocation UISessionDefaultDirectory(const UStringRef<UTF8>& name) {
  AutoUString<UTF8> child = MakeUString<UTF8>(U8("QRN/ClientUI"));
  if (!name.IsEmpty()) {
    child += U8("/.");
    child += name;
  }
  return FileLocation(TemporaryFileDirLocation(), child.Ref());
}

namespace {
std::atomic<uint64_t> gSystemRootGeneration{0};
} // namespace

uint64_t SystemRootGeneration() noexcept {
  return gSystemRootGeneration.load();
}

FileLocation SystemLocation(const UStringRef<UTF8>& absolutePath) {
  SystemDirectories& directories = Directories();
  std::lock_guard<std::mutex> lock(directories.mutex);
  return SystemLocationLocked(directories, absolutePath);
}

AutoUString<UTF8> MakeFileLocationWithWildcard(const UStringRef<UTF8>& text, FileLocation& directory) {
  if (text.IsEmpty())
    throw EmptyFileLocationError();
  const uint8_t* begin = text.begin();
  const uint8_t* p = text.end();
  bool wildcard = false;
  const uint8_t* slash = nullptr;
  while (p > begin) {
    --p;
    if (*p == '/') {
      slash = p;
      break;
    }
    if (*p == '*' || *p == '?')
      wildcard = true;
  }
  if (!wildcard) {
    directory = FileLocation(text);
    return AutoUString<UTF8>();
  }
  if (slash == nullptr) {
    directory = FileLocation();
    return MakeUString<UTF8>(text);
  }
  directory = FileLocation(UStringRef<UTF8>(begin, slash + 1));
  return MakeUString<UTF8>(UStringRef<UTF8>(slash + 1, text.end()));
}

namespace FileOperationsTesting {

void SetSystemRoot(const FileLocation& root) {
  SystemDirectories& directories = Directories();
  std::lock_guard<std::mutex> lock(directories.mutex);
  directories.root = root;
  directories.temporaries.reset();
  ++gSystemRootGeneration;
}

void SetCopyChunkObserver(void (*observer)(std::size_t)) {
  gCopyChunkObserver = observer;
}

} // namespace FileOperationsTesting

} // namespace UnixPlatform

// -----------------------------------------------------------------------------------------------------------------
// Directory trees.

void CreateDirectoryTree(const FileLocation& location) {
  CreateDirectoryTree(location, UnixPlatform::DirectoryCreatingInfo(0777));
}

void CreateDirectoryTree(const FileLocation& location, const UnixPlatform::DirectoryCreatingInfo& mode) {
  UnixPlatform::UnixFileInfo info;
  if (!location.IsEmpty())
    info.Set(location);
  if (!info.Exists()) {
    if (!location.IsRoot())
      CreateDirectoryTree(location.Parent(), mode);
    location.RequireNonEmpty();
    UnixPlatform::ForceDirectoryExistence(location, mode);
    return;
  }
  const bool resolved = info.GetKind() == UnixPlatform::UnixFileInfo::kNotALink ||
                        info.GetKind() == UnixPlatform::UnixFileInfo::kLink;
  if (resolved && S_ISDIR(info.TargetStatus().st_mode))
    return;
  throw FileFoundError(location, 0);
}

void CreateReadableDirectoryTree(const FileLocation& location) {
  std::vector<FileLocation> made;
  for (FileLocation level = location; !level.IsEmpty() && !level.IsRoot(); level = level.Parent()) {
    UnixPlatform::UnixFileInfo info;
    info.Set(level);
    if (info.Exists())
      break;
    made.push_back(level);
  }
  CreateDirectoryTree(location);
  for (const FileLocation& level : made)
    UnixPlatform::Chmod(level, 0755);
}

void CopyDirectoryContents(const FileLocation& from, const FileLocation& to) {
  from.RequireNonEmpty();
  to.RequireNonEmpty();
  UnixPlatform::UnixFileInfo info;
  info.Set(from);
  const bool resolved = info.GetKind() == UnixPlatform::UnixFileInfo::kNotALink ||
                        info.GetKind() == UnixPlatform::UnixFileInfo::kLink;
  if (!resolved || !S_ISDIR(info.TargetStatus().st_mode))
    throw DirectoryNotFoundError(from, 0);
  CreateDirectoryTree(to);
  UnixPlatform::CopyTree(from, to, false);
}
