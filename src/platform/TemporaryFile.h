#pragma once

// Temporary names, and the owners that remove what they made unless it is committed:
// - the functions that pick a unique name in a directory (the platform adds six characters to a prefix);
// - CommittableTemporary, the commit API the two owners below share;
// - TemporaryFile, a new file open for writing, moved into place by a commit;
// - TemporaryFileLocation, a unique file shared by the objects assigned from one another;
// - TemporaryDirectoryLocation, a unique directory, moved into place by a commit.
//
// Uniqueness across threads and processes comes from creating the file, pipe or directory itself.

#include <cstdint>

#include "core/Text.h"
#include "platform/FileLocation.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileWriter.h"
#include "platform/Mutex.h"

// Unique names. The directory forms raise EmptyFileLocationError for an empty directory; every form raises
// CreateUniqueFileLocationFailed when no name can be made there (also for a missing or unwritable directory).
// A new empty file (mode 0600).
FileLocation CreateUniqueFileLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix);
// A new named pipe.
FileLocation CreateUniquePipeLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix);
// A new directory (mode 0700).
FileLocation CreateUniqueDirLocation(const FileLocation& directory, const UStringRef<UTF8>& prefix);
// In the temporary-files directory, which is made first.
FileLocation CreateUniqueFileLocation(const UStringRef<UTF8>& prefix);
FileLocation CreateUniquePipeLocation(const UStringRef<UTF8>& prefix);
// The hint when it is an existing directory, else the hint's parent.
FileLocation DirectoryOfHint(const FileLocation& hint);
// In the hint when it is an existing directory, else in the hint's parent.
FileLocation CreateUniqueFileLocationWithHint(const FileLocation& hint, const UStringRef<UTF8>& prefix);
// A name that was unique when it was chosen ("temp" and six characters); nothing reserves it afterwards.
FileLocation LocationForTemporaryFile();
// The same in `near` when it is an existing directory, else in its parent; EmptyFileLocationError for an
// empty `near`.
FileLocation LocationForTemporaryFile(const FileLocation& near);
// out := CreateUniqueFileLocation(prefix), "kelvar" for an empty prefix. False, with out unchanged, when
// anything failed.
bool MakeTemporaryFileLocation(FileLocation& out, const UStringRef<UTF8>& prefix);

// The directory for temporary files (/var/tmp), made on first use.
FileLocation TemporaryFileDirLocation();
// QRN/ClientUI, or QRN/ClientUI/.<name>, below the temporary-files directory; nothing is made.
FileLocation UISessionDefaultDirectory(const UStringRef<UTF8>& name);

// The date of a name that begins YYYYMMDD. Each character counts as its byte value less that of "0", as an
// unsigned byte, and is not tested for being a digit. IllegalFileName for a name shorter than 8 bytes.
void GetDateFromNameInFileLocation(const FileLocation& location, uint32_t& year, uint32_t& month,
                                   uint32_t& day);

// The commit API of the temporary owners: the location of something made for the caller, moved into place
// by a commit, removed by its owner otherwise.
class CommittableTemporary : public FileLocation {
public:
  const FileLocation& Location() const noexcept { return *this; }
  bool IsCommitted() const noexcept { return committed_; }

  // Moves it to a target that must not exist (MoveFileWithRetry). A failed move leaves the object
  // uncommitted, so the owner still removes it in the end.
  void CommitMovingTo(const FileLocation& target);
  // Moves it into the place of whatever is at the target; each owner says how readers of the target see it.
  void CommitReplacing(const FileLocation& target);

protected:
  explicit CommittableTemporary(const FileLocation& made) : FileLocation(made) {}
  CommittableTemporary(const CommittableTemporary&) = delete;
  CommittableTemporary& operator=(const CommittableTemporary&) = delete;
  ~CommittableTemporary() = default;

  // Runs first in each commit.
  virtual void PrepareCommit() {}
  // The move of CommitReplacing.
  virtual void MoveReplacing(const FileLocation& target) = 0;
  // MoveFileWithRetry with the commits' retries.
  void MoveTo(const FileLocation& target);

  bool committed_ = false;
};

// A new file, open for writing through Path(), named "kelvar" and six characters; it is the location of
// that file. Removed when destroyed unless committed. Commits close the file first; CommitReplacing moves
// it over the target (ForceMoveFileWithRetry): readers of the target see the old content or the new one,
// never neither.
class TemporaryFile final : public CommittableTemporary {
public:
  // In the temporary-files directory.
  TemporaryFile();
  // In the hint when it is an existing directory, else in the hint's parent.
  explicit TemporaryFile(const FileLocation& hint);
  // Abandons an uncommitted file; errors are dropped.
  ~TemporaryFile();

  FileWritingPath& Path() noexcept { return path_; }
  const FileWritingPath& Path() const noexcept { return path_; }

  // Closes and deletes the file; an error of the deletion reaches the caller.
  void Abandon();

private:
  void OpenPath();
  void ClosePath();
  void PrepareCommit() override;
  void MoveReplacing(const FileLocation& target) override;

  FileWritingPath path_;
};

// A unique file ("kelvar" and six characters) that exists from construction on; it is the location of that
// file. Copies and objects assigned from one another share the file, which is removed when its last holder
// goes or is assigned another file. The count of holders is not locked: copies belong to one thread at a
// time.
class TemporaryFileLocation : public ReferenceCounterPL, public FileLocation {
public:
  // In the temporary-files directory.
  TemporaryFileLocation();
  // In the directory.
  explicit TemporaryFileLocation(const FileLocation& directory);
  TemporaryFileLocation(const TemporaryFileLocation& other) = default;
  TemporaryFileLocation& operator=(const TemporaryFileLocation& other);
  ~TemporaryFileLocation() override;

  const FileLocation& Location() const noexcept { return *this; }
  // Removes the file now; errors are dropped.
  void Delete() noexcept;
};

// A unique directory ("temp" and six characters) that exists from construction on; it is the location of
// that directory. Removed with everything in it when destroyed unless committed. CommitReplacing moves the
// old tree at the target aside first, not deleting it, so a failed move puts it back; it is removed after.
class TemporaryDirectoryLocation final : public CommittableTemporary {
public:
  explicit TemporaryDirectoryLocation(const FileLocation& parent);
  // Abandons an uncommitted directory; a failure is written to the "debug" log and dropped.
  ~TemporaryDirectoryLocation();

  // Removes the directory and everything in it.
  void Abandon();

private:
  void MoveReplacing(const FileLocation& target) override;
};

namespace TemporaryFileTesting {
// Pauses the commits' retries with this function instead of sleeping; null restores the sleep. For tests
// only.
void SetCommitRetrySleep(FileRetrySleep sleep);
} // namespace TemporaryFileTesting
