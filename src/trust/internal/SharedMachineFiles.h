#pragma once

// What the id files and the IV history share: their directory, made without touching the process's
// file-creation mask (other threads keep creating files meanwhile), and their inter-process locks.

#include <cstddef>

#include "platform/FileLocation.h"
#include "platform/FileLock.h"

namespace SharedMachineFiles {

// Makes the directory with mode 0755 when missing (its parent must exist); an existing directory is left
// as it is; FileFoundError for anything else in its place.
void EnsureDirectory(const FileLocation& directory);

// Writes all the bytes to the descriptor, again after an interruption; 0, or the errno of the write that
// failed.
int WriteAll(int descriptor, const void* bytes, std::size_t size) noexcept;

// The exclusive lock of a location in the directory, held for the object's life. Threads of this process
// exclude each other too (the lock's in-process claim). FileLockError naming the location when it is not
// had within 10 seconds.
class ExclusiveLock {
public:
  explicit ExclusiveLock(const FileLocation& location);
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
  FileWriteLock lock_;
};

} // namespace SharedMachineFiles

namespace UnixPlatform {

// The per-machine directory every component shares: "/var/opt/QRNCommon" below the system root
// (SystemLocation), so a test moves it with FileOperationsTesting::SetSystemRoot.
FileLocation SystemDerivedKeyDirectory();

} // namespace UnixPlatform
