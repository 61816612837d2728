#pragma once

// A mirror folder must never be written by two actors at once: a site gather filling a version and an
// archive from the inbox unpacking the same version, or the expiry of old versions deleting one. The register
// holds the folders in use for the process; a token takes one for its lifetime. Taking a folder in use fails
// at once, nobody waits.

#include <mutex>
#include <set>
#include <string>

#include "platform/FileLocation.h"

class MirrorDirectoryLock {
public:
  static MirrorDirectoryLock& The();

  // ExceptionPL "MirrorDirectoryLock: Cannot acquire lock... already locked" when the folder is in use.
  void AcquireLock(const FileLocation& folder);
  // A folder not held is ignored.
  void ReleaseLock(const FileLocation& folder);
  bool IsLocked(const FileLocation& folder) const;

private:
  MirrorDirectoryLock() = default;

  mutable std::mutex mutex_;
  std::set<std::string> folders_;
};

class MirrorDirectoryLockToken {
public:
  MirrorDirectoryLockToken() = default;
  MirrorDirectoryLockToken(const MirrorDirectoryLockToken&) = delete;
  MirrorDirectoryLockToken& operator=(const MirrorDirectoryLockToken&) = delete;
  ~MirrorDirectoryLockToken();

  // ExceptionPL "MirrorDirectoryLockToken: AcquireLock called when it is already locked" when the token holds
  // a folder; the register's refusal passes on, the token then holding nothing.
  void AcquireLock(const FileLocation& folder);
  bool Held() const noexcept { return held_; }

private:
  bool held_ = false;
  FileLocation folder_;
};
