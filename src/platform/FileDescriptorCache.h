#pragma once

// Open descriptors of small regular files kept between requests: a file served again costs one status call
// by name instead of an open, a status call and a close. A kept descriptor is used only while the name still
// leads to the file it was opened from, unchanged since: the same device and inode, size, modification and
// change time (a write, a chmod, a rename over the name or a new file under it each change one of them).
// That is looked at by name on every open, or once per round a caller numbers: within one round the first
// open of a name looks, the later ones take what it found.
// Reads name their position, so one descriptor serves any number of readers at once; one that is evicted is
// closed when its last reader ends. The bytes of a file of up to kHeldBytesLimit are held in memory too (read
// at a look) once its change time lies settleNanoseconds back: a later write then always changes that time
// (file times move in coarse ticks, so a write within the tick of the one before could leave them as they
// were, and the memory would go on showing the bytes before it).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/RecyclingAllocator.h"
#include "platform/FileReader.h"

namespace UnixPlatform {

class FileDescriptorCache {
public:
  static constexpr std::size_t kDefaultEntries = 64;
  static constexpr uint64_t kDefaultSizeLimit = 65536;
  static constexpr uint64_t kHeldBytesLimit = 16384;
  static constexpr int64_t kDefaultSettleNanoseconds = 2'000'000'000;

  explicit FileDescriptorCache(std::size_t entries = kDefaultEntries, uint64_t sizeLimit = kDefaultSizeLimit,
                               int64_t settleNanoseconds = kDefaultSettleNanoseconds);
  FileDescriptorCache(const FileDescriptorCache&) = delete;
  FileDescriptorCache& operator=(const FileDescriptorCache&) = delete;
  // Closes the descriptors no reader holds any more.
  ~FileDescriptorCache();

  // An open path of the location, with its length and time, when the name leads to a regular file of 1 to
  // sizeLimit bytes that could be opened as FileReadingPath::OpenRegularFile opens it. Null for anything else
  // (missing, not regular, empty, larger, refused): the caller opens it itself and so answers exactly as
  // without the cache. Never throws but for a lack of memory.
  // round 0 looks at the name every time; any other round looks once, at its first open of the name (the
  // caller starts each round after whatever it must see: a server loop, after its wait).
  std::unique_ptr<FileReadingPath> OpenRegularFile(const FileLocation& location,
                                                   FileReadingPath::RegularFileStatus& status,
                                                   uint64_t round = 0);

  // Closes every kept descriptor that no reader holds.
  void Clear();
  std::size_t Entries() const;

private:
  struct Descriptor {
    explicit Descriptor(int fd) noexcept : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    const int fd;
  };
  using Bytes = std::vector<unsigned char>;
  struct Entry {
    std::string path;
    std::shared_ptr<const Descriptor> descriptor;
    // Empty until held.
    std::shared_ptr<const Bytes> bytes;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // The round whose look found the name unchanged (0: none).
    uint64_t checked = 0;
  };
  using Entries_ = std::list<Entry>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>()(text);
    }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  static bool Same(const Entry& entry, const struct stat& found) noexcept;
  static void Describe(Entry& entry, const struct stat& found) noexcept;
  // Under the lock.
  void Erase(std::string_view path);
  // The entry's bytes read in when it is small and settled and holds none yet; nothing on any failure.
  void Hold(Entry& entry) const noexcept;

  const std::size_t capacity_;
  const uint64_t sizeLimit_;
  const int64_t settleNanoseconds_;
  mutable std::mutex mutex_;
  // The most recently used first.
  Entries_ entries_;
  std::unordered_map<std::string_view, Entries_::iterator, Hash, Equal> index_;
};

} // namespace UnixPlatform

using FileDescriptorCache = UnixPlatform::FileDescriptorCache;
