#include "startup/InstanceLock.h"

#include <unistd.h>

#include <cstring>

#include "platform/FileName.h"
#include "platform/StoragePath.h"

namespace {

// Built before main, so it is destroyed after every holder (a function-local static of the main routine
// among them) has released it.
FileWriteLock processLock;

FileWriteLock& ProcessLock() {
  return processLock;
}

void WriteStandardError(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0)
      return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace

OnlyInstanceLock::~OnlyInstanceLock() {
  if (LastHolder() && release_ != nullptr)
    release_();
}

bool PlatformInitialize(const FileLocation& storageDirectory) {
  StoragePath::SetStorageLocation(storageDirectory);
  return true;
}

LockingDataLocation MakeQRNServiceRunningLocation() {
  return LockingDataLocation(StoragePath::GetStorageLocation().Child(FileName(U8(".QRNServiceRunning"))));
}

OnlyInstanceLock GetInstanceLock() {
  const LockingDataLocation location = MakeQRNServiceRunningLocation();
  bool held = false;
  try {
    if (location.IsDataWriteLocked()) {
      WriteStandardError("QRNService is already running.\n");
      throw ServiceAlreadyRunning();
    }
    // Never wait: a relay that waited here would sit beside the running one for its whole life.
    held = ProcessLock().Lock(location, TimeInterval::Zero());
  } catch (const ServiceAlreadyRunning&) {
    throw;
  } catch (...) {
    WriteStandardError("Unable to acquire QRNServiceRunningLock lock.\n");
    throw ServiceAlreadyRunning();
  }
  if (!held) {
    // Taken by another process since the test above.
    WriteStandardError("QRNService is already running.\n");
    throw ServiceAlreadyRunning();
  }
  return OnlyInstanceLock(&ReleaseSingleInstanceLock);
}

void ReleaseSingleInstanceLock() {
  ProcessLock().Unlock();
}
