#include "trust/internal/SharedMachineFiles.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/Time.h"
#include "platform/FileErrors.h"
#include "platform/FileOperations.h"

namespace SharedMachineFiles {

void EnsureDirectory(const FileLocation& directory) {
  if (::mkdir(directory.LibPath().CString(), 0755) == 0) {
    // The mask may have narrowed it; the other components must be able to read it.
    UnixPlatform::Chmod(directory, 0755);
    return;
  }
  const int error = errno;
  if (error != EEXIST)
    ThrowFileError(directory, error);
  UnixPlatform::ForceDirectoryExistence(directory, UnixPlatform::DirectoryCreatingInfo(0755));
}

ExclusiveLock::ExclusiveLock(const FileLocation& location)
    : lock_(LockingDataLocation(location), 10 * TimeInterval::Second()) {
  if (!lock_.IsHeld())
    throw FileLockError(location, EAGAIN);
}

} // namespace SharedMachineFiles

namespace UnixPlatform {

FileLocation SystemDerivedKeyDirectory() {
  return SystemLocation(U8("/var/opt/QRNCommon"));
}

} // namespace UnixPlatform
