#include "downloads/DownloadCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/Streams.h"
#include "core/TextView.h"
#include "platform/FileErrors.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadGroup.h"
#include "sqlite/SQLite.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

constexpr const char* kReadSql = "select Path, SHA1, SHA256, Size, LastIndexed, LastAccessed from FILES";
constexpr const char* kClearSql = "delete from FILES";
constexpr const char* kWriteSql = "insert into FILES ( Path, SHA1, SHA256, Size, LastIndexed, LastAccessed ) "
                                  "values ( ?, ?, ?, ?, ?, ? )";

SQLite::AutoDatabase OpenCacheDatabase(const FileLocation& database) {
  return OpenSQLiteDatabase(database, TimeInterval::NoLimit(), ConnectionReadWrite);
}

void LogWithDiagnostic(const UStringRef<UTF8>& log, const char* what, const FileLocation& location) {
  if (!IsNamedLogLineWanted(log))
    return;
  std::string line = what;
  line += TextView::StdView(location.GetDisplayPath().Ref());
  line += ": ";
  line += TextView::StdView(MakeDiagnosticMessage().Ref());
  WriteNamedLogLine(log, TextView::Ref(line));
}

// lstat alone: a name that is present counts, whatever kind of entry it is.
bool IsPresent(const FileLocation& location) {
  try {
    struct stat status {};
    return ::lstat(location.LibPath().CString(), &status) == 0;
  } catch (...) {
    return false;
  }
}

// Hex digits stored as a blob of their text: what older readers of the table expect.
void BindHex(sqlite3_stmt* stmt, int index, const OpenSSLHashValue& digest) {
  const std::string hex = digest.AsHexString();
  SQLite::bind_blob(stmt, index, TextView::Bytes(hex), SQLITE_TRANSIENT);
}

} // namespace

DownloadCache::DownloadCache(const FileLocation& directory, const FileLocation& database,
                             unsigned long long limitBytes, TimeInterval minAge)
    : directory_(directory), database_(database), limitBytes_(limitBytes), minAge_(minAge) {
  try {
    InitializeDatabase();
    LoadFromDatabase();
  } catch (const SQLite::Error&) {
    // A file that is no database, or whose pages cannot be read, would stop every start-up. The directory
    // is the truth: drop the file, and the next synchronise pass indexes the files again.
    if (IsNamedLogLineWanted(U8("critical"))) {
      std::string line = "DownloadCache: bad database schema:";
      line += TextView::StdView(MakeDiagnosticMessage().Ref());
      WriteNamedLogLine(U8("critical"), TextView::Ref(line));
      WriteNamedLogLine(U8("critical"), U8("DownloadCache: deleting and re-initializing database"));
    }
    {
      const auto index = index_.Acquire();
      index->digests.clear();
      index->files.clear();
    }
    ForceNonexistence(database_);
    InitializeDatabase();
  }
}

DownloadCache::~DownloadCache() {
  try {
    const UnixPlatform::Event never;
    CommitToDatabase(never);
  } catch (...) {
    if (IsNamedLogLineWanted(U8("debug"))) {
      std::string line = "DownloadCache: Failed to commit to database ";
      line += TextView::StdView(MakeDiagnosticMessage().Ref());
      WriteNamedLogLine(U8("debug"), TextView::Ref(line));
    }
  }
}

Instant DownloadCache::FileModificationTime(const FileItem& item) {
  if (!item.Exists())
    throw FileItemError(item.Location(), 0);
  const struct stat& status = item.Info().TargetStatus();
  return Instant(static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000 +
                 static_cast<int64_t>(status.st_mtim.tv_nsec) / 1000);
}

void DownloadCache::MoveIntoCache(const FileLocation& source, const MappedOpenSSLHashValue& digests) {
  const FileItem item(source);
  const OpenSSLHashValue sha1 = digests.GetSHA1();
  const OpenSSLHashValue sha256 = digests.GetSHA256();
  const std::string name = sha1.AsHexString();
  const FileLocation destination = directory_.Child(FileName(TextView::Ref(name)));
  AddToIndex(destination, sha1, sha256, item.Size(), FileModificationTime(item), Instant::Now());
  ForceMoveFile(source, destination);
}

DownloadCache::DigestKey::DigestKey(const OpenSSLHashValue& digest) {
  const ConstData data = digest;
  if (!Fits(digest))
    throw InvalidDigestKey();
  length = static_cast<uint8_t>(data.Length());
  std::copy(data.Start(), data.Start() + length, bytes.begin());
}

bool DownloadCache::DigestKey::Fits(const OpenSSLHashValue& digest) noexcept {
  return digest.Length() <= kMaxLength;
}

OpenSSLHashValue DownloadCache::DigestKey::Value(const char* algorithm) const {
  return OpenSSLHashValue(ConstData(bytes.data(), length), TextView::Ref(algorithm));
}

bool operator<(const DownloadCache::DigestKey& a, const DownloadCache::DigestKey& b) noexcept {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin(),
                                      b.bytes.begin() + b.length);
}

std::string DownloadCache::KeyOf(const FileLocation& location) {
  const UStringRef<Binary8Bit> bytes = location.HeldBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.SizeInUnits());
}

FileLocation DownloadCache::LocationOf(const std::string& key, bool binaryName) {
  const auto* begin = reinterpret_cast<const uint8_t*>(key.data());
  const uint8_t* end = begin + key.size();
  if (binaryName)
    return FileLocation(UStringRef<Binary8Bit>(begin, end));
  return FileLocation(UStringRef<UTF8>(begin, end));
}

DownloadCache::IndexedFile DownloadCache::Copy(const FileMap::value_type& file) {
  const Entry& e = file.second;
  return IndexedFile(LocationOf(file.first, e.binaryName), e.sha1.Value("sha1"), e.sha256.Value("sha256"),
                     e.size, e.lastIndexed, e.lastAccessed);
}

std::set<FileLocation> DownloadCache::Locations(const OpenSSLHashValue& digest) const {
  std::vector<std::pair<std::string, bool>> found;
  if (!DigestKey::Fits(digest))
    return {};
  {
    const auto index = index_.Acquire();
    const auto [first, last] = index->digests.equal_range(DigestKey(digest));
    for (auto at = first; at != last; ++at)
      found.emplace_back(at->second->first, at->second->second.binaryName);
  }
  std::set<FileLocation> locations;
  for (const auto& [key, binary] : found)
    locations.insert(LocationOf(key, binary));
  return locations;
}

bool DownloadCache::HasFile(const OpenSSLHashValue& digest) const {
  for (const FileLocation& location : Locations(digest))
    if (IsPresent(location))
      return true;
  return false;
}

NullOr<FileLocation> DownloadCache::GetFile(const OpenSSLHashValue& digest) {
  return TakeFile(digest, IsPresent);
}

NullOr<FileLocation> DownloadCache::TakeFile(const OpenSSLHashValue& digest,
                                             const std::function<bool(const FileLocation&)>& take) {
  for (const FileLocation& location : Locations(digest)) {
    if (take(location)) {
      BumpAccessTime(location);
      return location;
    }
  }
  return {};
}

void DownloadCache::BumpAccessTime(const FileLocation& location) {
  const std::string key = KeyOf(location);
  const Instant now = Instant::Now();
  const auto index = index_.Acquire();
  const auto found = index->files.find(key);
  if (found != index->files.end())
    found->second.lastAccessed = now;
}

std::vector<DownloadCache::IndexedFile> DownloadCache::AllIndexedFiles() const {
  std::vector<IndexedFile> files;
  const auto index = index_.Acquire();
  files.reserve(index->files.size());
  for (const auto& file : index->files)
    files.push_back(Copy(file));
  return files;
}

NullOr<Instant> DownloadCache::LastIndexed(const FileLocation& location) const {
  const std::string key = KeyOf(location);
  const auto index = index_.Acquire();
  const auto found = index->files.find(key);
  if (found == index->files.end())
    return {};
  return found->second.lastIndexed;
}

void DownloadCache::IndexFile(const FileItem& item, const UnixPlatform::Event& stop) {
  try {
    OpenSSLHashReceiver sha1;
    OpenSSLHashReceiver sha256;
    sha1(SHA1());
    sha256(SHA256());
    DataTee<2> tee;
    EventInterruptor interruptor(stop);
    InterruptibleReceiver interruptible;
    ReadFile(item.Location(), interruptible(interruptor, tee(sha1, sha256)), 0, nullptr);
    AddToIndex(item.Location(), sha1.Value(), sha256.Value(), item.Size(), FileModificationTime(item),
               Instant::Now());
  } catch (const StopRequest&) {
    return;
  } catch (...) {
    LogWithDiagnostic(U8("debug"), "DownloadCache: Failed to index file ", item.Location());
  }
}

void DownloadCache::DeleteHash(const FileMap::value_type& file, const DigestKey& digest, Index& index) {
  const auto [first, last] = index.digests.equal_range(digest);
  for (auto at = first; at != last; ++at) {
    if (at->second == &file) {
      index.digests.erase(at);
      return;
    }
  }
}

void DownloadCache::AddToIndex(const FileLocation& location, const OpenSSLHashValue& sha1,
                               const OpenSSLHashValue& sha256, unsigned long long size, Instant lastIndexed,
                               Instant lastAccessed) {
  std::string key = KeyOf(location);
  Entry entry;
  entry.sha1 = DigestKey(sha1);
  entry.sha256 = DigestKey(sha256);
  entry.size = size;
  entry.lastIndexed = lastIndexed;
  entry.lastAccessed = lastAccessed;
  entry.binaryName = location.IsBinary();
  const auto index = index_.Acquire();
  entry.added = ++index->additions;
  auto found = index->files.find(key);
  if (found != index->files.end()) {
    DeleteHash(*found, found->second.sha1, *index);
    DeleteHash(*found, found->second.sha256, *index);
    found->second = entry;
  } else {
    found = index->files.emplace(std::move(key), entry).first;
  }
  index->digests.emplace(entry.sha1, &*found);
  index->digests.emplace(entry.sha256, &*found);
}

void DownloadCache::DeleteFromIndex(const FileLocation& location) {
  const std::string key = KeyOf(location);
  const auto index = index_.Acquire();
  const auto found = index->files.find(key);
  if (found == index->files.end())
    return;
  DeleteHash(*found, found->second.sha1, *index);
  DeleteHash(*found, found->second.sha256, *index);
  index->files.erase(found);
}

void DownloadCache::ForgetUnseen(const std::set<std::string>& seen, uint64_t additionsAtStart) {
  const auto index = index_.Acquire();
  for (auto at = index->files.begin(); at != index->files.end();) {
    if (at->second.added > additionsAtStart || seen.count(at->first) != 0) {
      ++at;
      continue;
    }
    DeleteHash(*at, at->second.sha1, *index);
    DeleteHash(*at, at->second.sha256, *index);
    at = index->files.erase(at);
  }
}

bool DownloadCache::OldestFirst(const IndexedFile& a, const IndexedFile& b) {
  return a.lastAccessed < b.lastAccessed;
}

void DownloadCache::Synchronize(const UnixPlatform::Event& stop) {
  // The listing is taken when the loop starts: an entry that MoveIntoCache makes meanwhile is not in it,
  // and is kept by its count of additions.
  const uint64_t additionsAtStart = index_.Acquire()->additions;
  std::set<std::string> seen;
  FileLoop loop;
  // A name that is not UTF-8 is skipped (it could not be stored), and must not end the pass.
  loop.InspectorStart(directory_, U8(""), true, false);
  for (; loop.Unfinished(); ++loop) {
    if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval::Zero()))
      return;
    const FileItem& entry = *loop;
    if (!entry.IsFile())
      continue;
    const NullOr<Instant> recorded = LastIndexed(entry.Location());
    if (!recorded || *recorded != FileModificationTime(entry))
      IndexFile(entry, stop);
    seen.insert(KeyOf(entry.Location()));
  }
  ForgetUnseen(seen, additionsAtStart);
}

void DownloadCache::GarbageCollect(const UnixPlatform::Event& stop) {
  std::vector<IndexedFile> files = AllIndexedFiles();
  unsigned long long total = 0;
  for (const IndexedFile& file : files)
    total += file.size;
  if (total < limitBytes_)
    return;
  std::sort(files.begin(), files.end(), OldestFirst);
  const Instant now = Instant::Now();
  for (const IndexedFile& file : files) {
    if (total <= limitBytes_)
      return;
    if (now - file.lastAccessed < minAge_)
      return;
    if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval::Zero()))
      return;
    try {
      ForceNonexistence(file.location);
      DeleteFromIndex(file.location);
      total -= file.size;
    } catch (...) {
      LogWithDiagnostic(U8("debug"), "DownloadCache: failed to delete file ", file.location);
    }
  }
}

void DownloadCache::InitializeDatabase() {
  SQLite::AutoDatabase db = OpenCacheDatabase(database_);
  const std::string schema = SQLite::DatabaseSchema(db);
  if (schema.empty()) {
    if (IsNamedLogLineWanted(U8("debug")))
      WriteNamedLogLine(U8("debug"), U8("DownloadCache: initializing database"));
    SQLite::exec(db, std::string(kDownloadCacheSchema).c_str());
  } else if (schema != kDownloadCacheSchema) {
    if (IsNamedLogLineWanted(U8("critical"))) {
      WriteNamedLogLine(U8("critical"), TextView::Ref("DownloadCache: bad database schema:" + schema));
      WriteNamedLogLine(U8("critical"), U8("DownloadCache: deleting and re-initializing database"));
    }
    db.Close();
    ForceNonexistence(database_);
    db = OpenCacheDatabase(database_);
    SQLite::exec(db, std::string(kDownloadCacheSchema).c_str());
  }
  db.Close();
}

NullOr<FileLocation> DownloadCache::CacheFileAt(const UStringRef<UTF8>& path) const {
  try {
    const FileLocation location(path);
    const FileName name = location.Name();
    const std::string_view text = TextView::StdView(name.NameURef());
    if (text.empty() || text == "." || text == ".." || location != directory_.Child(name))
      return {};
    return location;
  } catch (...) {
    return {};
  }
}

void DownloadCache::LoadFromDatabase() {
  SQLite::AutoDatabase db = OpenCacheDatabase(database_);
  {
    const SQLite::AutoStmt stmt = SQLite::prepare(db, kReadSql);
    SQLite::Stepper stepper(stmt.get());
    while (stepper.step() == SQLITE_ROW) {
      // A row that does not decode, or names a file outside the directory (the clean-up would delete
      // it), is left out: a file of the directory that it stood for is hashed again at the next pass.
      const NullOr<OpenSSLHashValue> sha1 =
          TryMakeOpenSSLHashValueFromHex(SQLite::column_blob(stmt.get(), 1), U8("sha1"));
      const NullOr<OpenSSLHashValue> sha256 =
          TryMakeOpenSSLHashValueFromHex(SQLite::column_blob(stmt.get(), 2), U8("sha256"));
      const NullOr<FileLocation> location = CacheFileAt(SQLite::column<UStringRef<UTF8>>(stmt.get(), 0));
      if (!sha1 || !sha256 || !location)
        continue;
      const auto size = static_cast<unsigned long long>(SQLite::column_int64(stmt.get(), 3));
      const Instant lastIndexed(SQLite::column_int64(stmt.get(), 4));
      const Instant lastAccessed(SQLite::column_int64(stmt.get(), 5));
      AddToIndex(*location, *sha1, *sha256, size, lastIndexed, lastAccessed);
    }
  }
  db.Close();
}

void DownloadCache::CommitToDatabase(const UnixPlatform::Event& /*stop*/) const {
  const std::vector<IndexedFile> files = AllIndexedFiles();
  SQLite::AutoDatabase db = OpenCacheDatabase(database_);
  {
    SQLite::Transaction transaction(db, SQLite::Transaction::Deferred);
    SQLite::exec(db, kClearSql);
    const SQLite::AutoStmt stmt = SQLite::prepare(db, kWriteSql);
    for (const IndexedFile& file : files) {
      // A name that is not UTF-8 has no Path text; its file is hashed again after a restart.
      if (file.location.IsBinary())
        continue;
      SQLite::bind(stmt.get(), 1, file.location.PathRef());
      BindHex(stmt.get(), 2, file.sha1);
      BindHex(stmt.get(), 3, file.sha256);
      SQLite::bind_int64(stmt.get(), 4, static_cast<sqlite3_int64>(file.size));
      SQLite::bind_int64(stmt.get(), 5, file.lastIndexed.Microseconds());
      SQLite::bind_int64(stmt.get(), 6, file.lastAccessed.Microseconds());
      SQLite::Stepper stepper(stmt.get());
      stepper.step();
    }
    transaction.Commit();
  }
  db.Close();
}

void DownloadCache::ScheduleTasks(TaskScheduler& scheduler) {
  scheduler.Every("QRNGather", "Download", "CacheSynchronizeIntervalSeconds")
      .Units(TimeInterval::Second())
      .Default(30 * TimeInterval::Second())
      .Name("DownloadCacheSynchronize")
      .Run([this](const UnixPlatform::Event& stop) { Synchronize(stop); });
  scheduler.Every("QRNGather", "Download", "CacheCleanupIntervalMinutes")
      .Units(60 * TimeInterval::Second())
      .Default(60 * 60 * TimeInterval::Second())
      .Name("DownloadCacheCleanup")
      .Run([this](const UnixPlatform::Event& stop) { GarbageCollect(stop); });
  scheduler.Every("QRNGather", "Download", "CacheCommitIntervalMinutes")
      .Units(60 * TimeInterval::Second())
      .Default(60 * TimeInterval::Second())
      .Name("DownloadCacheCommit")
      .Run([this](const UnixPlatform::Event& stop) { CommitToDatabase(stop); });
}
