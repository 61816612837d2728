#include "trust/internal/SharedMachineFiles.h"

#include <sys/stat.h>
#include <unistd.h>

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

int WriteAll(int descriptor, const void* bytes, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t written = ::write(descriptor, p, left);
    if (written < 0) {
      if (errno != EINTR)
        return errno;
      continue;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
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
