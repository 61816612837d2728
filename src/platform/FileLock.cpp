#include "platform/FileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/StoragePath.h"
#include "text/StringUtilities.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pause between two attempts while another process holds a marker.
constexpr std::chrono::milliseconds kPollInterval(10);

// The locations this process has claimed, keyed by the write marker's path. markerHeld is set once the
// write marker's lock is taken: the probes then know that the lock is this process's own. The mutex also
// orders lock changes on write markers against probes of them, so a probe never mistakes a lock being taken
// by this process for another process's.
// A forked child inherits the registry: claims of another pid are stale there.
struct Claim {
  pid_t owner = ::getpid();
  bool markerHeld = false;
};

struct ClaimRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, Claim> claims;
};

// Never destroyed: locks may be released while statics are being torn down.
ClaimRegistry& Registry() {
  static ClaimRegistry* registry = new ClaimRegistry;
  return *registry;
}

// The wait clock of FileLockTesting; empty functions for the steady clock.
struct WaitClockSlot {
  std::mutex mutex;
  FileLockTesting::WaitClock clock;
};

WaitClockSlot& WaitClockOf() {
  static WaitClockSlot* slot = new WaitClockSlot; // never destroyed, like the registry
  return *slot;
}

Clock::time_point Now() {
  WaitClockSlot& slot = WaitClockOf();
  std::function<Clock::time_point()> now;
  {
    std::scoped_lock lock(slot.mutex);
    now = slot.clock.now;
  }
  return now ? now() : Clock::now();
}

void PauseFor(Clock::duration pause) {
  WaitClockSlot& slot = WaitClockOf();
  std::function<void(Clock::duration)> function;
  {
    std::scoped_lock lock(slot.mutex);
    function = slot.clock.pause;
  }
  if (function)
    function(pause);
  else
    std::this_thread::sleep_for(pause);
}

std::string Key(const FileLocation& marker) {
  const AutoNullTerminated<Local8Bit> path = marker.LibPath();
  return std::string(path.begin());
}

// An optional deadline: none waits without limit.
class Deadline {
public:
  explicit Deadline(const TimeInterval& timeout) {
    if (timeout.IsNoLimit())
      return;
    const int64_t us = timeout.Microseconds() < 0 ? 0 : timeout.Microseconds();
    // Far beyond any real wait; keeps the sum from overflowing.
    const int64_t capped = us > (int64_t(1) << 50) ? (int64_t(1) << 50) : us;
    at_ = Now() + std::chrono::microseconds(capped);
  }
  bool Passed() const { return at_ && Now() >= *at_; }
  // Sleeps one poll interval, or what is left of the wait when that is shorter.
  void Pause() const {
    auto pause = std::chrono::duration_cast<Clock::duration>(kPollInterval);
    if (at_) {
      const auto left = *at_ - Now();
      if (left < pause)
        pause = left;
    }
    if (pause > Clock::duration::zero())
      PauseFor(pause);
  }
  const std::optional<Clock::time_point>& At() const { return at_; }

private:
  std::optional<Clock::time_point> at_;
};

bool TakeClaim(const std::string& key, const Deadline& deadline) {
  ClaimRegistry& registry = Registry();
  std::unique_lock<std::mutex> guard(registry.mutex);
  for (;;) {
    const auto claim = registry.claims.find(key);
    if (claim == registry.claims.end() || claim->second.owner != ::getpid()) {
      registry.claims[key] = Claim();
      return true;
    }
    if (!deadline.At()) {
      registry.released.wait(guard);
    } else if (registry.released.wait_for(guard, *deadline.At() - Now()) == std::cv_status::timeout) {
      const auto again = registry.claims.find(key);
      if (again != registry.claims.end() && again->second.owner == ::getpid())
        return false;
    }
  }
}

void DropClaim(const std::string& key) noexcept {
  ClaimRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.claims.erase(key);
  }
  registry.released.notify_all();
}

int OpenMarker(const FileLocation& marker) {
  const AutoNullTerminated<Local8Bit> path = marker.LibPath();
  int fd;
  do
    fd = ::open(path.begin(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseMarker(int fd) noexcept {
  // A close interrupted by a signal has closed the descriptor already on Linux: never repeat it.
  if (fd >= 0)
    ::close(fd);
}

struct flock WholeFile(short type) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  return request;
}

// 0, or the errno of the call.
int Control(int fd, int command, struct flock& request) {
  for (;;) {
    if (::fcntl(fd, command, &request) == 0)
      return 0;
    if (errno != EINTR)
      return errno;
  }
}

// Whether an open file description other than the probe's holds a lock conflicting with probeType.
bool ProbeMarker(const FileLocation& marker, short probeType) {
  const int fd = OpenMarker(marker);
  if (fd < 0)
    FileErrors::ThrowOpenError(marker, errno);
  struct flock request = WholeFile(probeType);
  const int error = Control(fd, F_OFD_GETLK, request);
  CloseMarker(fd);
  if (error != 0)
    FileErrors::ThrowLockError(marker, error);
  return request.l_type != F_UNLCK;
}

FileLocation WithSuffix(const FileLocation& location, const UStringRef<UTF8>& suffix) {
  AutoUString<UTF8> text = location.PathRef() + suffix;
  return FileLocation(text);
}

} // namespace

// ----------------------------------------------------------------------------------------------------------

FileLocation LockingDataLocation::WriteMarker() const {
  return WithSuffix(*this, U8(".write"));
}

FileLocation LockingDataLocation::ReadMarker() const {
  return WithSuffix(*this, U8(".read"));
}

bool LockingDataLocation::IsDataWriteLocked() const {
  const FileLocation marker = WriteMarker();
  ClaimRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto claim = registry.claims.find(Key(marker));
  // This process holds the write lock, so no other process can.
  if (claim != registry.claims.end() && claim->second.owner == ::getpid() && claim->second.markerHeld)
    return false;
  return ProbeMarker(marker, F_RDLCK);
}

bool LockingDataLocation::IsDataReadLocked() const {
  return ProbeMarker(ReadMarker(), F_WRLCK);
}

LockingDataLocation LockingDataLocation::MakeRoot() {
  return LockingDataLocation(StoragePath::GetStorageLocation());
}

LockingDataLocation LockingDataLocation::MakeDirectoryLockLocation(const LockingDataLocation& location) {
  UnixPlatform::FileItem item;
  item.Get(location);
  const FileLocation directory =
      item.Exists() && item.IsDirectory() ? FileLocation(location) : location.Parent();
  return LockingDataLocation(WithSuffix(directory, U8("__DirectoryLock")));
}

// ----------------------------------------------------------------------------------------------------------

BaseLock::~BaseLock() = default;

FileWriteLock::FileWriteLock(const LockingDataLocation& location, const TimeInterval& timeout) {
  location_ = location;
  Lock(timeout);
}

FileWriteLock::~FileWriteLock() {
  try {
    Unlock();
  } catch (...) {
  }
}

bool FileWriteLock::Lock(const LockingDataLocation& location, const TimeInterval& timeout) {
  if (location.Compare(location_) != 0) {
    Unlock();
    location_ = location;
  }
  return Lock(timeout);
}

bool FileWriteLock::Lock(const TimeInterval& timeout) {
  if (IsHeld())
    return true;
  const FileLocation writeMarker = location_.WriteMarker();
  const FileLocation readMarker = location_.ReadMarker();
  const std::string key = Key(writeMarker);
  const Deadline deadline(timeout);

  if (!TakeClaim(key, deadline))
    return false;

  const int writeFd = OpenMarker(writeMarker);
  if (writeFd < 0) {
    const int error = errno;
    DropClaim(key);
    FileErrors::ThrowOpenError(writeMarker, error);
  }
  const int readFd = OpenMarker(readMarker);
  if (readFd < 0) {
    const int error = errno;
    CloseMarker(writeFd);
    DropClaim(key);
    FileErrors::ThrowOpenError(readMarker, error);
  }
  auto fail = [&](const FileLocation& marker, int error) {
    CloseMarker(readFd);
    CloseMarker(writeFd);
    DropClaim(key);
    FileErrors::ThrowLockError(marker, error);
  };

  // Take the write marker.
  bool timedOut = false;
  for (;;) {
    int error;
    {
      ClaimRegistry& registry = Registry();
      std::lock_guard<std::mutex> guard(registry.mutex);
      struct flock request = WholeFile(F_WRLCK);
      error = Control(writeFd, F_OFD_SETLK, request);
      if (error == 0)
        registry.claims[key].markerHeld = true;
    }
    if (error == 0)
      break;
    if (deadline.Passed()) {
      timedOut = true;
      break;
    }
    if (error != EAGAIN && error != EACCES)
      fail(writeMarker, error);
    deadline.Pause();
  }

  // Wait until no other process holds the read marker.
  while (!timedOut) {
    struct flock request = WholeFile(F_WRLCK);
    const int error = Control(readFd, F_OFD_GETLK, request);
    if (error == 0 && request.l_type == F_UNLCK)
      break;
    if (deadline.Passed()) {
      timedOut = true;
      break;
    }
    if (error != 0 && error != EAGAIN && error != EACCES)
      fail(readMarker, error);
    deadline.Pause();
  }

  CloseMarker(readFd);
  if (timedOut) {
    {
      ClaimRegistry& registry = Registry();
      std::lock_guard<std::mutex> guard(registry.mutex);
      CloseMarker(writeFd); // releases the write marker's lock, if it was taken
      registry.claims[key].markerHeld = false;
    }
    DropClaim(key);
    return false;
  }
  descriptor_ = writeFd;
  claimed_ = true;
  return true;
}

void FileWriteLock::Unlock() {
  if (!IsHeld())
    return;
  const int fd = descriptor_;
  const FileLocation writeMarker = location_.WriteMarker();
  const std::string key = Key(writeMarker);
  int error;
  {
    ClaimRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    do {
      struct flock request = WholeFile(F_UNLCK);
      error = Control(fd, F_OFD_SETLK, request);
    } while (error == EAGAIN || error == EACCES);
    CloseMarker(fd);
    registry.claims[key].markerHeld = false;
  }
  descriptor_ = -1;
  if (claimed_)
    DropClaim(key);
  claimed_ = false;
  if (error != 0)
    FileErrors::ThrowLockError(writeMarker, error);
}

bool FileWriteLock::IsWriteLocked(const LockingDataLocation& location) {
  return IsHeld() && location.Compare(location_) == 0;
}

bool FileWriteLock::IsReadLocked(const LockingDataLocation& location) {
  return IsWriteLocked(location);
}

namespace FileLockTesting {

void SetWaitClock(WaitClock clock) {
  WaitClockSlot& slot = WaitClockOf();
  std::scoped_lock lock(slot.mutex);
  slot.clock = std::move(clock);
}

} // namespace FileLockTesting
