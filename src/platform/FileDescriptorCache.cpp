/*
 * Serves small files from descriptors that stay open between calls. OpenRegularFile finds the
 * entry by path, checks it against a fresh stat unless the caller's round has already done so, and
 * otherwise opens the file and adds an entry, evicting the least recently used one at capacity.
 * Readers share ownership of the descriptor and of the bytes read in by Hold, so erasing an entry
 * does not disturb them. entries_ owns the path strings and index_ only views them, so both change
 * together under mutex_, with the index erased first.
 */
#include "platform/FileDescriptorCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace UnixPlatform {

namespace {

// A reading path over a kept descriptor: it reads as any other, but leaves closing to the last holder.
class SharedFileReadingPath final : public FileReadingPath,
                                    public RecycledAllocation<SharedFileReadingPath, 1024> {
public:
  using RecycledAllocation<SharedFileReadingPath, 1024>::operator new;
  using RecycledAllocation<SharedFileReadingPath, 1024>::operator delete;

  SharedFileReadingPath(std::shared_ptr<const void> holder, int fd, const FileLocation& location,
                        std::shared_ptr<const std::vector<unsigned char>> bytes)
      : holder_(std::move(holder)), bytes_(std::move(bytes)) {
    SetLocation(location);
    descriptor_ = fd;
  }
  ~SharedFileReadingPath() override { descriptor_ = -1; }

  ConstData HeldBytes() const noexcept override {
    if (!bytes_ || bytes_->empty())
      return ConstData();
    return ConstData(bytes_->data(), static_cast<uint32_t>(bytes_->size()));
  }

private:
  // Typed as void because Descriptor is private to the cache; the last release still runs
  // Descriptor's destructor.
  std::shared_ptr<const void> holder_;
  std::shared_ptr<const std::vector<unsigned char>> bytes_;
};

bool operator==(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

FileDescriptorCache::Descriptor::~Descriptor() {
  // Nothing can be done about a failed close of a read-only descriptor; it is gone either way.
  (void)::close(fd);
}

FileDescriptorCache::FileDescriptorCache(std::size_t entries, uint64_t sizeLimit, int64_t settleNanoseconds)
    : capacity_(entries), sizeLimit_(sizeLimit), settleNanoseconds_(settleNanoseconds) {}

FileDescriptorCache::~FileDescriptorCache() {
  Clear();
}

bool FileDescriptorCache::Same(const Entry& entry, const struct stat& found) noexcept {
  // The change time is compared as well because a program can set the modification time back,
  // while the system moves the change time on when it does.
  return entry.device == found.st_dev && entry.inode == found.st_ino && entry.size == found.st_size &&
         entry.modified == found.st_mtim && entry.changed == found.st_ctim;
}

void FileDescriptorCache::Describe(Entry& entry, const struct stat& found) noexcept {
  entry.device = found.st_dev;
  entry.inode = found.st_ino;
  entry.size = found.st_size;
  entry.modified = found.st_mtim;
  entry.changed = found.st_ctim;
}

void FileDescriptorCache::Hold(Entry& entry) const noexcept {
  if (entry.bytes || static_cast<uint64_t>(entry.size) > kHeldBytesLimit)
    return;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return;
  // For a file changed at 10.9 s and looked at at 12.1 s the age is 2,000,000,000 - 800,000,000 =
  // 1,200,000,000 ns, under the default of 2,000,000,000, so nothing is held yet. A change time
  // ahead of the clock gives a negative age.
  const int64_t age =
      (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(entry.changed.tv_sec)) * 1'000'000'000 +
      (now.tv_nsec - entry.changed.tv_nsec);
  if (age < settleNanoseconds_)
    return;
  const auto size = static_cast<std::size_t>(entry.size);
  // One byte more than the size: a file grown since its look is not held as it was.
  std::shared_ptr<Bytes> bytes;
  try {
    bytes = std::make_shared<Bytes>(size + 1);
  } catch (...) {
    // Read from the descriptor instead.
    return;
  }
  ssize_t n;
  do
    n = ::pread(entry.descriptor->fd, bytes->data(), size + 1, 0);
  while (n < 0 && errno == EINTR);
  // For a size of 100 the buffer takes 101 bytes: 101 read means the file grew, 99 that it shrank,
  // and neither is held.
  if (n < 0 || static_cast<std::size_t>(n) != size)
    return;
  bytes->resize(size);
  entry.bytes = std::move(bytes);
}

void FileDescriptorCache::Erase(std::string_view path) {
  const auto at = index_.find(path);
  if (at == index_.end())
    return;
  // Copied out first because erasing from the index invalidates at.
  const Entries_::iterator entry = at->second;
  index_.erase(at);
  entries_.erase(entry);
}

std::unique_ptr<FileReadingPath>
FileDescriptorCache::OpenRegularFile(const FileLocation& location, FileReadingPath::RegularFileStatus& status,
                                     uint64_t round) {
  if (capacity_ == 0)
    return nullptr;
  std::string path;
  try {
    const auto name = location.LibPath();
    path = name.CString();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return nullptr;
  }
  if (round != 0) {
    std::scoped_lock lock(mutex_);
    const auto at = index_.find(std::string_view(path));
    if (at != index_.end() && at->second->checked == round) {
      // Splicing relinks the node without moving it, so the iterator and the path view in index_
      // stay valid.
      entries_.splice(entries_.begin(), entries_, at->second);
      const Entry& entry = entries_.front();
      status.length = static_cast<uint64_t>(entry.size);
      status.modifiedSeconds = static_cast<int64_t>(entry.modified.tv_sec);
      return std::make_unique<SharedFileReadingPath>(entry.descriptor, entry.descriptor->fd, location,
                                                     entry.bytes);
    }
  }
  struct stat found {};
  // The tests run left to right: found is read only after stat succeeded, and the size is known to
  // be positive before the unsigned cast.
  const bool small = ::stat(path.c_str(), &found) == 0 && S_ISREG(found.st_mode) && found.st_size > 0 &&
                     static_cast<uint64_t>(found.st_size) <= sizeLimit_;
  std::scoped_lock lock(mutex_);
  if (!small) {
    // Gone, grown or something else now: the old descriptor is not held for it any longer.
    Erase(path);
    return nullptr;
  }
  const auto at = index_.find(std::string_view(path));
  if (at != index_.end() && Same(*at->second, found)) {
    entries_.splice(entries_.begin(), entries_, at->second);
    Entry& entry = entries_.front();
    // With round 0 this stores 0, which the shortcut above never matches, so the next open looks
    // at the name again.
    entry.checked = round;
    Hold(entry);
    status.length = static_cast<uint64_t>(found.st_size);
    status.modifiedSeconds = static_cast<int64_t>(found.st_mtim.tv_sec);
    return std::make_unique<SharedFileReadingPath>(entry.descriptor, entry.descriptor->fd, location,
                                                   entry.bytes);
  }
  // Removes a stale entry before reopening, since the emplace below would not replace an existing
  // key.
  Erase(path);

  // As FileReadingPath::OpenRegularFile opens: never waiting on a FIFO that replaced the file meanwhile.
  int fd;
  do
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return nullptr;
  std::shared_ptr<const Descriptor> descriptor;
  // If the allocation fails, no Descriptor exists and fd must be closed by hand; afterwards
  // descriptor owns it, so the early return below closes it too.
  try {
    descriptor = std::make_shared<const Descriptor>(fd);
  } catch (...) {
    (void)::close(fd);
    throw;
  }
  // What was opened is described, not what the name showed before.
  if (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode) || found.st_size <= 0 ||
      static_cast<uint64_t>(found.st_size) > sizeLimit_)
    return nullptr;

  if (entries_.size() >= capacity_) {
    index_.erase(std::string_view(entries_.back().path));
    entries_.pop_back();
  }
  entries_.emplace_front();
  Entry& entry = entries_.front();
  entry.path = std::move(path);
  entry.descriptor = descriptor;
  entry.checked = round;
  Describe(entry, found);
  try {
    // The key views the string inside the list node, which stays in place for the entry's life; a
    // view of the local path would dangle after the return.
    index_.emplace(std::string_view(entry.path), entries_.begin());
  } catch (...) {
    // Without this the list would keep an entry that no lookup can find.
    entries_.pop_front();
    throw;
  }
  Hold(entry);
  status.length = static_cast<uint64_t>(found.st_size);
  status.modifiedSeconds = static_cast<int64_t>(found.st_mtim.tv_sec);
  return std::make_unique<SharedFileReadingPath>(std::move(descriptor), fd, location, entry.bytes);
}

void FileDescriptorCache::Clear() {
  std::scoped_lock lock(mutex_);
  index_.clear();
  entries_.clear();
}

std::size_t FileDescriptorCache::Entries() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

} // namespace UnixPlatform
