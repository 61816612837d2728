#pragma once

// The one place where the system creates, removes, moves, copies and changes files and directories.
//
// Every operation checks the file system first and refuses a missing source or an existing target with a
// file error of its own; a failed system call becomes the file error of its errno (ThrowFileError). The
// operations whose names begin with "Force" make a state true whatever was there before.
//
// Replacing never removes the target first: the new content is written beside the target, flushed to disk
// and renamed over it, so a crash at any point leaves either the old or the new file.

#include <cstddef>
#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"

namespace UnixPlatform {

// The permission bits of a new file.
struct FileCreatingInfo {
  explicit FileCreatingInfo(uint32_t permissions = 0666) noexcept : mode(permissions) {}
  uint32_t mode;
};

// The permission bits of a new directory.
struct DirectoryCreatingInfo {
  explicit DirectoryCreatingInfo(uint32_t permissions = 0777) noexcept : mode(permissions) {}
  uint32_t mode;
};

// Creation. CreateFile makes an empty file exclusively; a mode other than 0666 is then set exactly, whatever
// the file-creation mask (the file never has wider permissions than asked for, not even for a moment).
// FileCreateFailed for the empty location, FileFoundError for anything already there (a dangling link too).
void CreateFile(const FileLocation& location, const FileCreatingInfo& info);
// One directory, the mask applied; DirectoryCreateFailed for the empty location, DirectoryFoundError when
// something is there. A missing parent fails (FileNotFoundError).
void CreateDirectory(const FileLocation& location, const DirectoryCreatingInfo& info);
// A named pipe, the mask applied; the refusals of CreateFile.
void CreateFifo(const FileLocation& location, const FileCreatingInfo& info);
// Leaves an existing directory (or a link to one) alone, makes the last level when nothing is there;
// FileFoundError for anything else.
void ForceDirectoryExistence(const FileLocation& location, const DirectoryCreatingInfo& info);

// Removal. Links are removed themselves, never followed.
void DeleteFile(const FileLocation& location);
// An empty directory, or a link to a directory; DirectoryNotFoundError for anything else.
void DeleteDirectory(const FileLocation& location);
// Everything inside a directory; the directory stays. A link to a directory loses nothing.
void DeleteContents(const FileLocation& location);
// The contents, then the directory itself (a link to a directory loses only the link). Below the location
// the tree is walked through directory descriptors, so a directory swapped for a link meanwhile is unlinked,
// never followed.
void DeleteRecursive(const FileLocation& location);
// Nothing there afterwards; nothing to do for a missing (or the empty) location. A non-empty directory
// fails.
void ForceNonexistence(const FileLocation& location);
// Nothing to do on this platform.
void ForceRemoveInvalidFiles(const FileLocation& location, uint32_t count);

// Moving and copying.
// Renames; FileFoundError when the target exists. Across file systems a file or directory is copied beside
// the target, flushed to disk, renamed into place and then removed from the source; a pipe or device is
// left where it is.
void MoveFile(const FileLocation& from, const FileLocation& to);
// Copies a regular file's content to a new file (FileExistsError when the target exists).
void CopyFile(const FileLocation& from, const FileLocation& to);
// Moves, replacing what is at the target (DirectoryFoundError when a file and a directory meet).
void ForceMoveFile(const FileLocation& from, const FileLocation& to);
// Copies, replacing what is at the target.
void ForceCopyFile(const FileLocation& from, const FileLocation& to);

// Attributes.
void Chmod(const FileLocation& location, uint32_t mode);
// Follows links.
void Chown(const FileLocation& location, int32_t owner, int32_t group);
// Clears the write bits, or sets them less the file-creation mask. The empty location is ignored.
void SetFileReadOnly(const FileLocation& location, bool readOnly);
// The same with the execute bits.
void SetFileExecutable(const FileLocation& location, bool executable);
// Fragment size times free blocks (the superuser's reserve included); all ones when it cannot be read.
uint64_t CalculateFreeSpace(const FileLocation& location);

// Unique names: directory/prefix followed by six characters that make the name unique. The file (mode 0600)
// or directory (mode 0700) that reserves the name exists afterwards. CreateUniqueFileLocationFailed (code 0
// for a file, 1 for a directory) when the name is 1,024 bytes or longer or cannot be made.
FileLocation CreateUniqueFileLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix);
FileLocation CreateUniqueDirLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix);
// A named pipe (mode 0666, the mask applied) in the location when it is a directory, else in its parent.
FileLocation CreateUniquePipeLocation(const FileLocation& location, const UStringRef<UTF8>& prefix);
// Fills in the trailing "XXXXXX" of the template and makes that directory with mode 0700; the template, or
// null on failure.
char* mkdtemp(char* pathTemplate);

// The directory for temporary files, /var/tmp, made with its parents on first use.
FileLocation TemporaryFileDirLocation();
// QRN/ClientUI below the temporary-files directory, or QRN/ClientUI/.<name>; nothing is made.
FileLocation UISessionDefaultDirectory(const UStringRef<UTF8>& name);

// The fixed system directories (/var/tmp, /var/opt, /var/log, ...) lie below this root: "/" in the daemon.
// This is the one place where a fixed absolute path becomes a location: the temporary-files directory, the
// configuration files and the default log file are all asked for here, so a test moves the whole set with
// FileOperationsTesting::SetSystemRoot. The relay's base directories (StoragePath) hold no fixed path of
// their own: start-up sets them from the settings, which are read from files found here; a test that moves
// the root sets them below it the same way.
FileLocation SystemLocation(const UStringRef<UTF8>& absolutePath);

// Splits a path whose last component holds "*" or "?" into its directory and the pattern (returned); without
// a wildcard the directory is the whole path and the pattern is empty.
AutoUString<UTF8> MakeFileLocationWithWildcard(const UStringRef<UTF8>& text, FileLocation& directory);

namespace FileOperationsTesting {
// Puts the system root (see SystemLocation) at the given directory and forgets the temporary-files
// directory made so far; the empty location restores "/". For tests only.
void SetSystemRoot(const FileLocation& root);
// Called with the size of every chunk that a copy writes; null for none. For tests only.
void SetCopyChunkObserver(void (*observer)(std::size_t));
} // namespace FileOperationsTesting

} // namespace UnixPlatform

// Makes the directory and every missing ancestor (bits 0777, the mask applied); FileFoundError when a
// non-directory stands in the way.
void CreateDirectoryTree(const FileLocation& location);
// The same with the info's bits (the mask applied) for every level it makes; existing levels keep theirs.
void CreateDirectoryTree(const FileLocation& location, const UnixPlatform::DirectoryCreatingInfo& info);
// CreateDirectoryTree, each level it makes then given mode 0755 whatever the process's mask: for folders that
// others read (the web root's).
void CreateReadableDirectoryTree(const FileLocation& location);
// Copies the files and subdirectories of `from` into `to`, which is made first. Links to directories are
// skipped; a link to a file arrives as a regular file. What was copied before a failure stays.
void CopyDirectoryContents(const FileLocation& from, const FileLocation& to);
