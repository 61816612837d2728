/*
 * Keeps one process-wide set of folder paths in use, guarded by a mutex, and refuses a second
 * taker at once. A token enters its folder in the set and its destructor takes it out, also when a
 * scope is left by an exception. Nothing here touches the disk.
 */
#include "gather/MirrorDirectoryLock.h"

#include "text/Exceptions.h"

namespace {

// Folders compare by the exact bytes of their path.
std::string Key(const FileLocation& folder) {
  const UStringRef<UTF8> path = folder.PathRef();
  return std::string(reinterpret_cast<const char*>(path.begin()), path.SizeInUnits());
}

} // namespace

MirrorDirectoryLock& MirrorDirectoryLock::The() {
  static MirrorDirectoryLock one;
  return one;
}

void MirrorDirectoryLock::AcquireLock(const FileLocation& folder) {
  const std::scoped_lock lock(mutex_);
  // insert tells whether the key was new, so test and entry are one step under the mutex.
  if (!folders_.insert(Key(folder)).second)
    throw ExceptionPL(U8("MirrorDirectoryLock: Cannot acquire lock... already locked"));
}

void MirrorDirectoryLock::ReleaseLock(const FileLocation& folder) {
  const std::scoped_lock lock(mutex_);
  folders_.erase(Key(folder));
}

bool MirrorDirectoryLock::IsLocked(const FileLocation& folder) const {
  const std::scoped_lock lock(mutex_);
  return folders_.count(Key(folder)) != 0;
}

MirrorDirectoryLockToken::~MirrorDirectoryLockToken() {
  if (held_)
    MirrorDirectoryLock::The().ReleaseLock(folder_);
}

void MirrorDirectoryLockToken::AcquireLock(const FileLocation& folder) {
  if (held_)
    throw ExceptionPL(U8("MirrorDirectoryLockToken: AcquireLock called when it is already locked"));
  // The register goes first: if it throws, held_ is still false and the destructor leaves the
  // other holder's entry alone.
  MirrorDirectoryLock::The().AcquireLock(folder);
  folder_ = folder;
  held_ = true;
}
