#include "platform/FileOperationsWithRetry.h"

#include "platform/FileErrors.h"
#include "platform/FileItem.h"

namespace {

// Something is at the location (a dangling link counts); the file information of the file items.
bool SomethingThere(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

} // namespace

// -----------------------------------------------------------------------------------------------------------------
// Plain operations.

void CreateFile(const FileLocation& location, const FileCreatingInfo& info) {
  location.RequireNonEmpty();
  UnixPlatform::CreateFile(location, info);
}

void CreateDirectory(const FileLocation& location, const DirectoryCreatingInfo& info) {
  location.RequireNonEmpty();
  UnixPlatform::CreateDirectory(location, info);
}

void CreateDirectoryForUserAppAccess(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::CreateDirectory(location, DirectoryCreatingInfo(0777));
}

void DeleteFile(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::DeleteFile(location);
}

void DeleteDirectory(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::DeleteDirectory(location);
}

void DeleteContents(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::DeleteContents(location);
}

void DeleteRecursive(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::DeleteRecursive(location);
}

void MoveFile(const FileLocation& from, const FileLocation& to) {
  from.RequireNonEmpty();
  to.RequireNonEmpty();
  UnixPlatform::MoveFile(from, to);
}

void CopyFile(const FileLocation& from, const FileLocation& to) {
  from.RequireNonEmpty();
  to.RequireNonEmpty();
  UnixPlatform::CopyFile(from, to);
}

void ForceDirectoryExistence(const FileLocation& location, const DirectoryCreatingInfo& info) {
  location.RequireNonEmpty();
  UnixPlatform::ForceDirectoryExistence(location, info);
}

void ForceNonexistence(const FileLocation& location) {
  location.RequireNonEmpty();
  UnixPlatform::ForceNonexistence(location);
}

void ForceMoveFile(const FileLocation& from, const FileLocation& to) {
  from.RequireNonEmpty();
  to.RequireNonEmpty();
  UnixPlatform::ForceMoveFile(from, to);
}

void ForceCopyFile(const FileLocation& from, const FileLocation& to) {
  from.RequireNonEmpty();
  to.RequireNonEmpty();
  UnixPlatform::ForceCopyFile(from, to);
}

void SetFileReadOnly(const FileLocation& location, bool readOnly) {
  location.RequireNonEmpty();
  UnixPlatform::SetFileReadOnly(location, readOnly);
}

void SetFileExecutable(const FileLocation& location, bool executable) {
  location.RequireNonEmpty();
  UnixPlatform::SetFileExecutable(location, executable);
}

uint64_t CalculateFreeSpace(const FileLocation& location) {
  return UnixPlatform::CalculateFreeSpace(location);
}

AutoUString<UTF8> MakeFileLocationWithWildcard(const UStringRef<UTF8>& text, FileLocation& directory) {
  return UnixPlatform::MakeFileLocationWithWildcard(text, directory);
}

void ForceRemoveInvalidFiles(const FileLocation&, uint32_t) {}

void ForceDeleteContents(const FileLocation& location) {
  location.RequireNonEmpty();
  if (SomethingThere(location))
    ::DeleteContents(location);
}

void ForceDeleteRecursive(const FileLocation& location) {
  location.RequireNonEmpty();
  if (SomethingThere(location))
    ::DeleteRecursive(location);
}

// -----------------------------------------------------------------------------------------------------------------
// Retried forms.

void CreateFileWithRetry(const FileLocation& location, const FileCreatingInfo& info, const FileRetryLog& log,
                         const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l, const FileCreatingInfo& i) { ::CreateFile(l, i); },
                     U8("CreateFile"), location, info, log, policy);
}

void CreateDirectoryWithRetry(const FileLocation& location, const DirectoryCreatingInfo& info,
                              const FileRetryLog& log, const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l, const DirectoryCreatingInfo& i) { ::CreateDirectory(l, i); },
                     U8("CreateDirectory"), location, info, log, policy);
}

void DeleteDirectoryWithRetry(const FileLocation& location, const FileRetryLog& log,
                              const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l) { ::DeleteDirectory(l); }, U8("DeleteDirectory"), location,
                     log, policy);
}

void DeleteFileWithRetry(const FileLocation& location, const FileRetryLog& log,
                         const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l) { ::DeleteFile(l); }, U8("DeleteFile"), location, log, policy);
}

void MoveFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                       const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& a, const FileLocation& b) { ::MoveFile(a, b); }, U8("MoveFile"),
                     from, to, log, policy);
}

void CopyFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                       const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& a, const FileLocation& b) { ::CopyFile(a, b); }, U8("CopyFile"),
                     from, to, log, policy);
}

void ForceDirectoryExistenceWithRetry(const FileLocation& location, const FileRetryLog& log,
                                      const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l) { ::ForceDirectoryExistence(l, DirectoryCreatingInfo(0777)); },
                     U8("ForceDirectoryExistence"), location, log, policy);
}

void ForceDirectoryExistenceWithInfoWithRetry(const FileLocation& location, const DirectoryCreatingInfo& info,
                                              const FileRetryLog& log, const FileRetryPolicy& policy) {
  RetryFileOperation(
      [](const FileLocation& l, const DirectoryCreatingInfo& i) { ::ForceDirectoryExistence(l, i); },
      U8("ForceDirectoryExistenceWithInfo"), location, info, log, policy);
}

void ForceNonexistenceWithRetry(const FileLocation& location, const FileRetryLog& log,
                                const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& l) { ::ForceNonexistence(l); }, U8("ForceNonexistence"), location,
                     log, policy);
}

void ForceMoveFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                            const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& a, const FileLocation& b) { ::ForceMoveFile(a, b); },
                     U8("ForceMoveFile"), from, to, log, policy);
}

void ForceCopyFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                            const FileRetryPolicy& policy) {
  RetryFileOperation([](const FileLocation& a, const FileLocation& b) { ::ForceCopyFile(a, b); },
                     U8("ForceCopyFile"), from, to, log, policy);
}

void ForceDeleteContents(const FileLocation& location, const FileRetryLog& log,
                         const FileRetryPolicy& policy) {
  location.RequireNonEmpty();
  if (!SomethingThere(location))
    return;
  RetryFileOperation([](const FileLocation& l) { ::DeleteContents(l); }, U8("DeleteContents"), location, log,
                     policy);
}

void ForceDeleteRecursiveWithRetry(const FileLocation& location, const FileRetryLog& log,
                                   const FileRetryPolicy& policy) {
  location.RequireNonEmpty();
  if (!SomethingThere(location))
    return;
  RetryFileOperation([](const FileLocation& l) { ::DeleteRecursive(l); }, U8("DeleteRecursive"), location,
                     log, policy);
}

// -----------------------------------------------------------------------------------------------------------------
// Location tests.

bool EqualOrDescendant(const FileLocation& ancestor, const FileLocation& location) {
  ancestor.RequireNonEmpty();
  location.RequireNonEmpty();
  FileLocation current = location;
  for (;;) {
    if (ancestor.Compare(current) == 0)
      return true;
    if (current.IsRoot())
      return false;
    current = current.Parent();
  }
}

bool IsDescendant(const FileLocation& ancestor, const FileLocation& location) {
  if (!ancestor.IsEmpty() && ancestor.Compare(location) == 0)
    return false;
  return EqualOrDescendant(ancestor, location);
}
