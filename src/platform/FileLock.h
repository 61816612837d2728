#pragma once
// Advisory lock files guarding data that several processes share on disk. Beside the guarded path lie two
// markers, "<path>.write" and "<path>.read". A FileWriteLock holds an exclusive lock on the write marker and
// counts as taken only once no other process holds any lock on the read marker.
//
// The markers are created on demand (mode 0600) and never removed. The locks are open-file-description
// locks, so closing some other descriptor of a marker (a probe, say) never drops a lock this process holds,
// and they are paired with an in-process claim per location: two FileWriteLock objects of one process on the
// same location exclude each other like two processes do.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/Time.h"
#include "platform/FileLocation.h"

class LockingDataLocation : public FileLocation {
public:
  LockingDataLocation() = default;
  LockingDataLocation(const FileLocation& location) : FileLocation(location) {} // NOLINT: implicit by design
  explicit LockingDataLocation(const UStringRef<UTF8>& text) : FileLocation(text) {}

  // The path followed by ".write" and ".read": siblings of the guarded path.
  FileLocation WriteMarker() const;
  FileLocation ReadMarker() const;

  // Whether another process holds the write lock; false in the process that holds it.
  bool IsDataWriteLocked() const;
  // Whether another process holds any lock on the read marker.
  bool IsDataReadLocked() const;

  // The relay's storage directory as a locking location.
  static LockingDataLocation MakeRoot();
  // The directory itself when the location is an existing directory, else its parent; followed directly by
  // "__DirectoryLock" (a sibling of the directory).
  static LockingDataLocation MakeDirectoryLockLocation(const LockingDataLocation& location);
};

class BaseLock {
public:
  BaseLock() = default;
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  virtual ~BaseLock();

  virtual bool IsReadLocked(const LockingDataLocation& location) = 0;
  virtual bool IsWriteLocked(const LockingDataLocation& location) = 0;
  virtual bool Lock(const LockingDataLocation& location, const TimeInterval& timeout) = 0;
  virtual bool Lock(const TimeInterval& timeout) = 0;
  virtual void Unlock() = 0;

  const LockingDataLocation& Location() const noexcept { return location_; }

protected:
  LockingDataLocation location_;
};

// Used by one thread at a time.
class FileWriteLock : public BaseLock {
public:
  FileWriteLock() = default;
  // Stores the location and tries to lock it; IsWriteLocked tells whether that worked.
  FileWriteLock(const LockingDataLocation& location, const TimeInterval& timeout);
  // Unlocks; errors are dropped.
  ~FileWriteLock() override;

  // A held lock on the same location is kept; on another location it is released first.
  bool Lock(const LockingDataLocation& location, const TimeInterval& timeout) override;
  // True when held on return. TimeInterval::NoLimit() waits for as long as it takes; 0 tries once. Waits
  // sleep between attempts.
  bool Lock(const TimeInterval& timeout) override;
  void Unlock() override;
  // Held, and on this location.
  bool IsWriteLocked(const LockingDataLocation& location) override;
  // A held write lock also covers reading.
  bool IsReadLocked(const LockingDataLocation& location) override;

  bool IsHeld() const noexcept { return descriptor_ != -1; }

private:
  int32_t descriptor_ = -1;
  bool claimed_ = false;
};

namespace FileLockTesting {
// The clock that lock waits read and the pause between their attempts. A test installs a clock whose pause
// moves its time on at once, so a wait of seconds for a lock held elsewhere passes in the attempts it makes;
// the in-process claim waits for the remaining time in real time. Empty functions restore the steady clock.
// For tests only; set while no lock is being waited for.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> pause;
};
void SetWaitClock(WaitClock clock);
} // namespace FileLockTesting
