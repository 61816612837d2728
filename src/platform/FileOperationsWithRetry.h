#pragma once

// The file operations that the rest of the system calls. Three families:
// - the plain operations (CreateFile, DeleteFile, MoveFile, ...): each refuses an empty location with
//   EmptyFileLocationError, then does the work of the platform operation of the same name and fails at once
//   with its file error;
// - the forced operations (Force...): a state that is already as wanted is no error;
// - the ...WithRetry forms: a plain or forced operation under the standard retry policy, reported to a
//   FileRetryLog under a fixed operation name ("CreateFile", "ForceMoveFile", "DeleteRecursive", ...).
//
// The retried forms take the policy as a last argument so that tests can run them without the pauses;
// everyone else leaves it at the standard policy.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "platform/FileOperations.h"
#include "platform/FileRetry.h"

using FileCreatingInfo = UnixPlatform::FileCreatingInfo;
using DirectoryCreatingInfo = UnixPlatform::DirectoryCreatingInfo;

// Plain operations.
void CreateFile(const FileLocation& location, const FileCreatingInfo& info);
void CreateDirectory(const FileLocation& location, const DirectoryCreatingInfo& info);
// A directory with the bits 0777 (the mask applied).
void CreateDirectoryForUserAppAccess(const FileLocation& location);
void DeleteFile(const FileLocation& location);
void DeleteDirectory(const FileLocation& location);
// Empties a directory and keeps it.
void DeleteContents(const FileLocation& location);
// Removes a tree.
void DeleteRecursive(const FileLocation& location);
void MoveFile(const FileLocation& from, const FileLocation& to);
void CopyFile(const FileLocation& from, const FileLocation& to);
void ForceDirectoryExistence(const FileLocation& location, const DirectoryCreatingInfo& info);
void ForceNonexistence(const FileLocation& location);
void ForceMoveFile(const FileLocation& from, const FileLocation& to);
void ForceCopyFile(const FileLocation& from, const FileLocation& to);
void SetFileReadOnly(const FileLocation& location, bool readOnly);
void SetFileExecutable(const FileLocation& location, bool executable);

// Forwarded without the empty-location test.
uint64_t CalculateFreeSpace(const FileLocation& location);
AutoUString<UTF8> MakeFileLocationWithWildcard(const UStringRef<UTF8>& text, FileLocation& directory);
void ForceRemoveInvalidFiles(const FileLocation& location, uint32_t count);

// DeleteContents / DeleteRecursive only when something is at the location; nothing there is no error.
void ForceDeleteContents(const FileLocation& location);
void ForceDeleteRecursive(const FileLocation& location);

// Retried forms (standard policy). The operation name and the locations reported are in the comments.
// "CreateFile", location.
void CreateFileWithRetry(const FileLocation& location, const FileCreatingInfo& info, const FileRetryLog& log,
                         const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "CreateDirectory", location.
void CreateDirectoryWithRetry(const FileLocation& location, const DirectoryCreatingInfo& info,
                              const FileRetryLog& log,
                              const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "DeleteDirectory", location.
void DeleteDirectoryWithRetry(const FileLocation& location, const FileRetryLog& log,
                              const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "DeleteFile", location.
void DeleteFileWithRetry(const FileLocation& location, const FileRetryLog& log,
                         const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "MoveFile", from and to.
void MoveFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                       const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "CopyFile", from and to.
void CopyFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                       const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "ForceDirectoryExistence", location; the bits 0777.
void ForceDirectoryExistenceWithRetry(const FileLocation& location, const FileRetryLog& log,
                                      const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "ForceDirectoryExistenceWithInfo", location.
void ForceDirectoryExistenceWithInfoWithRetry(const FileLocation& location, const DirectoryCreatingInfo& info,
                                              const FileRetryLog& log,
                                              const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "ForceNonexistence", location.
void ForceNonexistenceWithRetry(const FileLocation& location, const FileRetryLog& log,
                                const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "ForceMoveFile", from and to.
void ForceMoveFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                            const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "ForceCopyFile", from and to.
void ForceCopyFileWithRetry(const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                            const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "DeleteContents", location; the location test and the existence test run once, before the first attempt.
void ForceDeleteContents(const FileLocation& location, const FileRetryLog& log,
                         const FileRetryPolicy& policy = StandardFileRetryPolicy());
// "DeleteRecursive", location; likewise.
void ForceDeleteRecursiveWithRetry(const FileLocation& location, const FileRetryLog& log,
                                   const FileRetryPolicy& policy = StandardFileRetryPolicy());

// On the paths as written (no links resolved): location is ancestor or lies below it. EmptyFileLocationError
// for an empty location.
bool EqualOrDescendant(const FileLocation& ancestor, const FileLocation& location);
// Lies strictly below.
bool IsDescendant(const FileLocation& ancestor, const FileLocation& location);
