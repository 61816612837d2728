#pragma once

// The deployment's external download store, kept by a program of its own (the indexer) and described by
// two XML map files: digests to files and download URLs to files. The downloader asks here before it
// fetches anything. A digest that the hash map lacks, or whose file no longer has it, makes the index ask
// the indexer to re-index (an empty trigger file that the indexer deletes when done) and wait, doubling
// from one second up to the configured bound, or until the stop event is set.
//
// Look-ups run on the downloads' worker threads, several at once: the maps are guarded by a mutex, while
// the digest proof of a found file and the wait for the indexer run without it. A map file is parsed again
// only when its modification time changes; one that is missing, malformed, larger than kMaxMapFileBytes or
// nested deeper than kMaxMapFileDepth leaves its map empty, and nothing is logged.

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "gather/HashIndexOptions.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

namespace HashIndexFiles {

// Far above a store of a million files; what is over it is refused by its size before it is read.
constexpr uint64_t kMaxMapFileBytes = 64ull << 20;
// Elements open at once, the root counted: the maps need two.
constexpr uint32_t kMaxMapFileDepth = 256;

// Ordered by algorithm, then bytes: a digest of one algorithm never finds an entry of another.
struct DigestOrder {
  bool operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const;
};
using HashMap = std::map<OpenSSLHashValue, FileLocation, DigestOrder>;
// Keyed by the URL's exact text.
using URLMap = std::map<std::string, FileLocation>;

// The maps a document describes. Each child of the root (any names) is one file, its own text the path:
// "sha1" and "sha256" attributes give one entry each, a later digest replacing an earlier; in the URL map
// every child must carry "url". A malformed document, a bad digest, a child without "url" or nesting
// beyond kMaxMapFileDepth throws (Xerces must be initialised).
HashMap ParseHashMap(ConstData document);
URLMap ParseURLMap(ConstData document);

// The whole file as long as it was at opening, refused (FileTooLarge) when that is over kMaxMapFileBytes
// and (NotARegularFile) when it is no regular file; file errors pass out.
class FileTooLarge : public DebuggableException {};
class NotARegularFile : public DebuggableException {};
std::string ReadMapFile(const FileLocation& file);

} // namespace HashIndexFiles

class HashIndex {
public:
  // The stop event, and the workers' stop when given, end a wait for the indexer early; the map paths are
  // read here, once.
  HashIndex(const HashIndexOptions& options, const UnixPlatform::Event& stop,
            const UnixPlatform::Event* workersStop = nullptr);
  virtual ~HashIndex() = default;
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  // A file of the index whose content has the digest (proven by reading it), else absent; absent at once,
  // touching no file, while the hash index is off. An error reading the found file passes out.
  NullOr<FileLocation> GetHash(const OpenSSLHashValue& digest);
  // The file the URL map names for exactly this URL text, unverified; absent while the URL index is off.
  NullOr<FileLocation> GetURL(const URL& url);

protected:
  // Waits up to the given seconds; true when either stop event is set. Overridden by tests that count the
  // waits rather than sit through them.
  virtual bool WaitForIndexer(uint32_t seconds);

private:
  struct MapFile {
    FileLocation path;
    // The file's modification time (to the microsecond) when last parsed; the least value for never.
    Instant parsedTime{std::numeric_limits<int64_t>::min()};
  };

  // The entry for the digest, under the lock, after bringing the map up to date.
  NullOr<FileLocation> FindHash(const OpenSSLHashValue& digest);
  NullOr<FileLocation> ProvenHash(const OpenSSLHashValue& digest);
  void TriggerHashUpdate();
  // Under the lock.
  void UpdateHashMap();
  void UpdateURLMap();
  // Whether the map must be parsed again: the file's time differs from the last parse (recorded then).
  // A missing file empties the map and forgets the time, so that the same file put back is parsed.
  template <class Map>
  bool MustParse(MapFile& file, Map& map);

  const HashIndexOptions& options_;
  const UnixPlatform::Event& stop_;
  const UnixPlatform::Event* workersStop_;
  std::mutex mutex_;
  MapFile hashFile_;
  MapFile urlFile_;
  HashIndexFiles::HashMap hashMap_;
  HashIndexFiles::URLMap urlMap_;
};
