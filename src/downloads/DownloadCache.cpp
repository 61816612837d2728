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
  InitializeDatabase();
  LoadFromDatabase();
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

std::set<FileLocation> DownloadCache::Locations(const OpenSSLHashValue& digest) const {
  const auto index = index_.Acquire();
  const auto found = index->digests.find(digest);
  if (found == index->digests.end())
    return {};
  return found->second;
}

bool DownloadCache::HasFile(const OpenSSLHashValue& digest) const {
  for (const FileLocation& location : Locations(digest))
    if (IsPresent(location))
      return true;
  return false;
}

NullOr<FileLocation> DownloadCache::GetFile(const OpenSSLHashValue& digest) {
  for (const FileLocation& location : Locations(digest)) {
    if (IsPresent(location)) {
      BumpAccessTime(location);
      return location;
    }
  }
  return {};
}

void DownloadCache::BumpAccessTime(const FileLocation& location) {
  const Instant now = Instant::Now();
  const auto index = index_.Acquire();
  const auto found = index->files.find(location);
  if (found != index->files.end())
    found->second.lastAccessed = now;
}

std::vector<DownloadCache::IndexedFile> DownloadCache::AllIndexedFiles() const {
  std::vector<IndexedFile> files;
  const auto index = index_.Acquire();
  files.reserve(index->files.size());
  for (const auto& entry : index->files)
    files.push_back(entry.second);
  return files;
}

NullOr<Instant> DownloadCache::LastIndexed(const FileLocation& location) const {
  const auto index = index_.Acquire();
  const auto found = index->files.find(location);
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

void DownloadCache::DeleteHash(const FileLocation& location, const OpenSSLHashValue& digest, DigestMap& map) {
  const auto found = map.find(digest);
  if (found == map.end())
    return;
  found->second.erase(location);
  if (found->second.empty())
    map.erase(found);
}

void DownloadCache::AddToIndex(const FileLocation& location, const OpenSSLHashValue& sha1,
                               const OpenSSLHashValue& sha256, unsigned long long size, Instant lastIndexed,
                               Instant lastAccessed) {
  const auto index = index_.Acquire();
  const auto old = index->files.find(location);
  if (old != index->files.end()) {
    DeleteHash(location, old->second.sha1, index->digests);
    DeleteHash(location, old->second.sha256, index->digests);
  }
  index->files.insert_or_assign(location,
                                IndexedFile(location, sha1, sha256, size, lastIndexed, lastAccessed));
  index->digests[sha1].insert(location);
  index->digests[sha256].insert(location);
}

void DownloadCache::DeleteFromIndex(const FileLocation& location) {
  const auto index = index_.Acquire();
  const auto found = index->files.find(location);
  if (found == index->files.end())
    return;
  DeleteHash(location, found->second.sha1, index->digests);
  DeleteHash(location, found->second.sha256, index->digests);
  index->files.erase(found);
}

bool DownloadCache::OldestFirst(const IndexedFile& a, const IndexedFile& b) {
  return a.lastAccessed < b.lastAccessed;
}

void DownloadCache::Synchronize(const UnixPlatform::Event& stop) {
  // Entries made after this point (MoveIntoCache on another thread) are not in the listing; they are kept.
  const Instant passStart = Instant::Now();
  std::set<FileLocation> seen;
  for (FileLoop loop(directory_, U8(""), false); loop.Unfinished(); ++loop) {
    if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval::Zero()))
      return;
    const FileItem& entry = *loop;
    if (!entry.IsFile())
      continue;
    const NullOr<Instant> recorded = LastIndexed(entry.Location());
    if (!recorded || *recorded != FileModificationTime(entry))
      IndexFile(entry, stop);
    seen.insert(entry.Location());
  }
  for (const IndexedFile& file : AllIndexedFiles())
    if (seen.count(file.location) == 0 && file.lastAccessed < passStart)
      DeleteFromIndex(file.location);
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

void DownloadCache::LoadFromDatabase() {
  SQLite::AutoDatabase db = OpenCacheDatabase(database_);
  {
    const SQLite::AutoStmt stmt = SQLite::prepare(db, kReadSql);
    SQLite::Stepper stepper(stmt.get());
    while (stepper.step() == SQLITE_ROW) {
      const FileLocation location(SQLite::column<UStringRef<UTF8>>(stmt.get(), 0));
      const OpenSSLHashValue sha1 =
          MakeOpenSSLHashValueFromHex(SQLite::column_blob(stmt.get(), 1), U8("sha1"));
      const OpenSSLHashValue sha256 =
          MakeOpenSSLHashValueFromHex(SQLite::column_blob(stmt.get(), 2), U8("sha256"));
      const auto size = static_cast<unsigned long long>(SQLite::column_int64(stmt.get(), 3));
      const Instant lastIndexed(SQLite::column_int64(stmt.get(), 4));
      const Instant lastAccessed(SQLite::column_int64(stmt.get(), 5));
      AddToIndex(location, sha1, sha256, size, lastIndexed, lastAccessed);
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
