#pragma once

// Every file the relay downloaded for actions, kept in one directory and named by its SHA-1, found by
// either digest. The index lives in memory (one mutex, never held across file, hash or database work) and
// is the authority once loaded: "DownloadCache.db" only carries it over restarts, and the synchronise
// task keeps it true to the directory, so a lost or foreign database costs a re-hash, never a file.
//
// Times are microseconds. The file system gives nanoseconds; every read of a modification time here cuts
// them to microseconds (FileModificationTime), so a time recorded and a time read again compare equal.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "platform/Event.h"
#include "platform/FileItem.h"
#include "platform/FileLocation.h"
#include "trust/MappedHashValue.h"

class TaskScheduler;

// A digest too long for the index (only SHA-1 and SHA-256 digests are indexed).
class InvalidDigestKey : public DebuggableException {};

// The one table of "DownloadCache.db"; any other schema text makes the file be recreated.
inline constexpr std::string_view kDownloadCacheSchema =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    SHA256       "
    "TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER NOT NULL,    LastAccessed "
    "INTEGER NOT NULL);";

class DownloadCache {
public:
  class IndexedFile {
  public:
    IndexedFile() = default;
    IndexedFile(const FileLocation& location, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                unsigned long long size, Instant lastIndexed, Instant lastAccessed)
        : location(location), sha1(sha1), sha256(sha256), size(size), lastIndexed(lastIndexed),
          lastAccessed(lastAccessed) {}

    FileLocation location;
    OpenSSLHashValue sha1;
    OpenSSLHashValue sha256;
    unsigned long long size = 0;
    // The file's modification time when it was hashed, not the time of hashing.
    Instant lastIndexed;
    // When it entered the index or was last served.
    Instant lastAccessed;
  };

  // A digest's bytes alone, ordered bytewise and then shorter first: the algorithm tag takes no part, so a
  // query finds a file whatever algorithm it is tagged with.
  // Files have SHA-1 and SHA-256 digests; 32 bytes hold either, and a longer query digest finds nothing.
  struct DigestKey {
    static constexpr uint32_t kMaxLength = 32;
    std::array<unsigned char, kMaxLength> bytes{};
    uint8_t length = 0;

    DigestKey() = default;
    // InvalidDigestKey for a digest longer than kMaxLength.
    explicit DigestKey(const OpenSSLHashValue& digest);
    static bool Fits(const OpenSSLHashValue& digest) noexcept;
    OpenSSLHashValue Value(const char* algorithm) const;
    friend bool operator<(const DigestKey& a, const DigestKey& b) noexcept;
  };

  // The index is kept lean (a cache holds 100,000 files in well under 64 MiB): one node per file keyed by
  // the location's bytes, and one node per digest pointing at it. Every entry of `files` is under its two
  // digests in `digests`, and `digests` holds nothing else.
  struct Entry {
    DigestKey sha1;
    DigestKey sha256;
    unsigned long long size = 0;
    Instant lastIndexed;
    Instant lastAccessed;
    // The index's count of additions when this entry was made: a synchronise pass forgets only entries
    // older than its own start.
    uint64_t added = 0;
    bool binaryName = false;
  };
  using FileMap = std::map<std::string, Entry>;
  struct Index {
    FileMap files;
    std::multimap<DigestKey, const FileMap::value_type*> digests;
    uint64_t additions = 0;
  };

  // Makes sure the database holds the one table and loads the index from it; SQLite::Error otherwise.
  DownloadCache(const FileLocation& directory, const FileLocation& database, unsigned long long limitBytes,
                TimeInterval minAge);
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;
  // Commits once more; a failure is logged at "debug".
  ~DownloadCache();

  // Indexes a verified download under its SHA-1 name, then moves it there (replacing a file of that name).
  // A missing source raises FileNotFoundError, a missing digest NoSuchMappedHash, both with nothing
  // changed. A failed move leaves the entry for the next synchronise pass to drop.
  void MoveIntoCache(const FileLocation& source, const MappedOpenSSLHashValue& digests);

  // Whether some location recorded under the digest exists.
  bool HasFile(const OpenSSLHashValue& digest) const;
  // The first existing location in location order, its access time bumped; vanished locations stay
  // indexed until a complete synchronise pass.
  NullOr<FileLocation> GetFile(const OpenSSLHashValue& digest);
  // GetFile with the presence check given: `take` is offered the locations in location order until it
  // takes one (true), outside the index's lock; that one is bumped and returned. It lets a server check a
  // name and answer with the same look at it.
  NullOr<FileLocation> TakeFile(const OpenSSLHashValue& digest,
                                const std::function<bool(const FileLocation&)>& take);
  std::set<FileLocation> Locations(const OpenSSLHashValue& digest) const;
  void BumpAccessTime(const FileLocation& location);
  std::vector<IndexedFile> AllIndexedFiles() const;
  NullOr<Instant> LastIndexed(const FileLocation& location) const;

  // Reads the file once into both digests and indexes it. Never raises: a stop abandons it quietly, any
  // other error is logged at "debug"; either way the index is as before.
  void IndexFile(const FileItem& item, const UnixPlatform::Event& stop);
  void AddToIndex(const FileLocation& location, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                  unsigned long long size, Instant lastIndexed, Instant lastAccessed);
  void DeleteFromIndex(const FileLocation& location);

  // The order of clean-up: least recently served first.
  static bool OldestFirst(const IndexedFile& a, const IndexedFile& b);

  // Hashes new and changed files of the directory; forgets vanished ones only after a pass that walked
  // the whole directory, and never an entry that came in after the pass began.
  void Synchronize(const UnixPlatform::Event& stop);
  // While over the limit, deletes the least recently served files that are at least the minimum age old.
  void GarbageCollect(const UnixPlatform::Event& stop);
  void InitializeDatabase();
  void LoadFromDatabase();
  // Rewrites the table from the index in one transaction; on any error the old rows stay. The event is
  // not consulted.
  void CommitToDatabase(const UnixPlatform::Event& stop) const;
  // "DownloadCacheSynchronize", "DownloadCacheCleanup" and "DownloadCacheCommit".
  void ScheduleTasks(TaskScheduler& scheduler);

  // The entry's modification time in microseconds (nanoseconds cut); FileItemError when nothing is there.
  static Instant FileModificationTime(const FileItem& item);

  const FileLocation& Directory() const noexcept { return directory_; }
  const FileLocation& Database() const noexcept { return database_; }

private:
  // The location of a file directly in the directory, or none.
  NullOr<FileLocation> CacheFileAt(const UStringRef<UTF8>& path) const;
  static std::string KeyOf(const FileLocation& location);
  static FileLocation LocationOf(const std::string& key, bool binaryName);
  static IndexedFile Copy(const FileMap::value_type& file);
  static void DeleteHash(const FileMap::value_type& file, const DigestKey& digest, Index& index);
  // Under the lock: drops the entries not seen whose addition is not later than the count given.
  void ForgetUnseen(const std::set<std::string>& seen, uint64_t additionsAtStart);

  FileLocation directory_;
  FileLocation database_;
  unsigned long long limitBytes_;
  TimeInterval minAge_;
  // The index behind a plain std::mutex, taken as MutexGuarded is: request threads look digests up by the
  // hundred per request, and the platform's condition-variable mutex makes them queue behind each other
  // (nothing here takes the index twice, so its recursion is never needed).
  template <class V>
  class LockedIndex {
  public:
    LockedIndex(V* value, std::mutex& mutex) : value_(value), lock_(mutex) {}
    V& operator*() const noexcept { return *value_; }
    V* operator->() const noexcept { return value_; }

  private:
    V* value_;
    std::unique_lock<std::mutex> lock_;
  };
  struct GuardedIndex {
    LockedIndex<Index> Acquire() { return LockedIndex<Index>(&value, mutex); }
    LockedIndex<const Index> Acquire() const { return LockedIndex<const Index>(&value, mutex); }
    Index value;
    mutable std::mutex mutex;
  };
  GuardedIndex index_;
};
