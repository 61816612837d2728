#pragma once

// One relay per storage directory. Two relays on the same stored state would open the same databases and
// files and corrupt each other's work, so the process takes a file write lock on ".QRNServiceRunning" in
// the storage directory before it opens any stored state, and holds it until it ends. The lock belongs to
// the open file of the process: a relay that is killed leaves nothing behind that blocks the next start.

#include "core/DebuggableException.h"
#include "platform/FileLocation.h"
#include "platform/FileLock.h"
#include "platform/Mutex.h"

// The lock is held by another process, or cannot be had at all.
class ServiceAlreadyRunning : public DebuggableException {};

// Holds the instance lock: copies share it, and the last one to go releases it.
class OnlyInstanceLock : public ReferenceCounterPL {
public:
  explicit OnlyInstanceLock(void (*release)()) : release_(release) {}
  OnlyInstanceLock(const OnlyInstanceLock& other) = default;
  ~OnlyInstanceLock() override;

private:
  void (*release_)();
};

// Sets the process's storage location (StoragePath) to the directory; true.
bool PlatformInitialize(const FileLocation& storageDirectory);

// storage location / ".QRNServiceRunning".
LockingDataLocation MakeQRNServiceRunningLocation();

// Takes the lock without waiting. Held elsewhere: "QRNService is already running.\n" on standard error;
// the marker files cannot be made or locked: "Unable to acquire QRNServiceRunningLock lock.\n"; either way
// ServiceAlreadyRunning.
OnlyInstanceLock GetInstanceLock();

// Unlocks the process's instance lock.
void ReleaseSingleInstanceLock();
