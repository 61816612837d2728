// Random "DownloadCache.db" contents (raw bytes, or the right table with random rows) loaded by a new cache,
// then random old download folders and inbox files (names, markers, digest names, request files, links to
// a directory outside) carried over by one upgrader slice, and a clean-up that may delete every indexed
// file. Nothing may crash, and nothing outside the content folder and the inbox may go: the sentinel files
// outside, and the cache's own files that no row names, stay.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadStateUpgrader.h"
#include "platform/Event.h"
#include "sqlite/SQLite.h"

namespace {

using FuzzSupport::Check;
namespace fs = std::filesystem;

// Rebuilds a scratch tree for each accepted input, lets the input fill the cache database, the old
// download folders and the inbox, then runs the cache and the upgrader over it and looks at what
// is left on disk. One data provider feeds all the generators, so a draw added or removed in one
// changes what the later ones get. Settings, generators and final checks share a single base path.
// The tree, the download state and the database are in place before the cache opens.
FileLocation Loc(const std::string& path) {
  return FileLocation(TextView::Ref(path));
}

// The locations of one scratch tree; the limits and flags the upgrader does not read are fixed.
class ScratchSettings : public DownloadSettingsProvider {
public:
  explicit ScratchSettings(std::string base) : base_(std::move(base)) {}
  FileLocation DownloadStateLocation() const override { return Loc(base_ + "/state/DownloadState.db"); }
  FileLocation DownloadPluginDatabaseLocation() const override { return Loc(base_ + "/state/Plugins.db"); }
  FileLocation DownloadCacheDatabaseLocation() const override {
    return Loc(base_ + "/state/DownloadCache.db");
  }
  FileLocation DownloadCacheLocation() const override { return Loc(base_ + "/content/sha1"); }
  FileLocation DownloadContentLocation() const override { return Loc(base_ + "/content"); }
  FileLocation DownloadURLLocation() const override { return Loc(base_ + "/content/ActionURLs"); }
  FileLocation DownloadProgressLocation() const override { return Loc(base_ + "/content/ActiveDownloads"); }
  FileLocation DownloadWhitelistLocation() const override { return Loc(base_ + "/state/whitelist.txt"); }
  // Built on DownloadProgressLocation, so progress files move along if that folder is changed.
  FileLocation ProgressFileLocation(const DownloadRequestTarget& target) const override {
    return DownloadProgressLocation().Child(FileName(ProgressFileName(target).Ref()));
  }
  CopiedURLPath BaseDownloadURLPath() const override { return CopiedURLPath(); }
  CopiedURLPath HashURLPath(const OpenSSLHashValue&) const override { return CopiedURLPath(); }
  CopiedURLPath URLRequestURLPath(ActionID) const override { return CopiedURLPath(); }
  uint32_t RetryLimit() const override { return 3; }
  TimeInterval RetryInterval() const override { return TimeInterval::Second(); }
  uint32_t MaxDownloadJobs() const override { return 1; }
  // Agrees with the limit of 0 and the age of zero that the test hands to DownloadCache directly;
  // changing these two alone does not change that cache.
  uint64_t CacheLimitBytes() const override { return 0; }
  TimeInterval CacheMinAge() const override { return TimeInterval::Zero(); }
  TimeInterval CacheCleanInterval() const override { return TimeInterval::Second(); }
  bool UseDownloadService() const override { return true; }
  bool UseURLMon() const override { return false; }
  bool DownloadFromParent() const override { return true; }
  bool DownloadFromInternet() const override { return false; }
  TimeInterval InactivityTimeout() const override { return TimeInterval::Second(); }
  HTTPThrottleSettings ThrottleSettings() const override { return HTTPThrottleSettings(); }

private:
  std::string base_;
};

// An ofstream does not throw by default, so a file that cannot be created is simply absent from
// the tree and the run goes on.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A name of one path component: no "/", no NUL, never "." or "..", never empty.
std::string Component(std::string name) {
  for (char& c : name)
    if (c == '/' || c == 0)
      c = '_';
  // "" becomes "x" and ".." becomes "..x", so a generated name can neither stand for its folder
  // nor climb out of it.
  if (name.empty() || name == "." || name == "..")
    name += "x";
  // Leaves room for a prefix: "dl_" and 200 bytes make 203, below the usual limit of 255 bytes for
  // a file name.
  return name.substr(0, 200);
}

// Mostly names an upgrader looks at, sometimes any text.
std::string FolderName(FuzzedDataProvider& in) {
  // Draws 2 and 3 both reach the default, so half of the range gives free text. The small numbers
  // come from the same 0 to 50 as the inbox names, so that a folder and an inbox file can meet on
  // one action; the 64-bit ones run to 20 digits.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:
    return std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 50));
  case 1:
    return std::to_string(in.ConsumeIntegral<uint64_t>());
  default:
    return Component(in.ConsumeRandomLengthString(20));
  }
}

std::string DigestName(FuzzedDataProvider& in) {
  const char* prefix = in.ConsumeBool() ? "sha1_" : "sha256_";
  // A well-shaped tail is one hex digit repeated 40 or 64 times. Its length is drawn apart from
  // the prefix, so "sha1_" may carry 64 digits and "sha256_" only 40.
  std::string tail = in.ConsumeBool() ? std::string(in.ConsumeBool() ? 40 : 64,
                                                    "0123456789abcdef"[in.ConsumeIntegralInRange<int>(0, 15)])
                                      : in.ConsumeRandomLengthString(70);
  return Component(prefix + std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 3)) + "_" + tail);
}

std::string RequestFile(FuzzedDataProvider& in, const std::string& action) {
  if (in.ConsumeBool())
    return in.ConsumeRandomLengthString(300);
  // The structured form is a "+" line, the action, then for each entry a URL line, an optional
  // size line and a digest line, all ended by CR LF. The action goes in as it is; one made by
  // Component may still hold a line break and so add lines.
  std::string text = "+\r\n" + action + "\r\n";
  const int n = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < n; ++i) {
    text += "http://example.invalid/" + std::to_string(i) + "\r\n";
    if (in.ConsumeBool())
      text += "size:" + std::to_string(in.ConsumeIntegral<uint32_t>()) + "\r\n";
    text += in.ConsumeBool() ? "sha1:null\r\n" : "sha256:" + std::string(64, 'a') + "\r\n";
  }
  return text;
}

void FillDatabase(FuzzedDataProvider& in, const std::string& db, const std::string& base) {
  // Raw bytes try the opening of a damaged database; the other branch gets past that, to the
  // handling of bad rows in a proper table.
  if (in.ConsumeBool()) {
    Write(db, in.ConsumeRandomLengthString(4096));
    return;
  }
  SQLite::AutoDatabase handle = SQLite::open_db(db.c_str());
  SQLite::exec(handle, std::string(kDownloadCacheSchema).c_str());
  SQLite::AutoStmt stmt = SQLite::prepare(handle, "insert into FILES values ( ?, ?, ?, ?, ?, ? )");
  const int rows = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < rows; ++i) {
    std::string path;
    // The four kinds of path are a name inside the cache folder, the sentinel named outright, the
    // sentinel reached through "..", and free text. The third begins with the cache folder's own
    // path, so a mere prefix comparison would take it for an inside file.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      path = base + "/content/sha1/" + Component(in.ConsumeRandomLengthString(50));
      break;
    case 1:
      path = base + "/outside/sentinel";
      break;
    case 2:
      path = base + "/content/sha1/../../outside/sentinel";
      break;
    default:
      path = in.ConsumeRandomLengthString(80);
    }
    // The fixed values let several rows share a digest; the random ones are mostly of a wrong
    // length or not hex.
    const std::string sha1 = in.ConsumeBool() ? std::string(40, 'b') : in.ConsumeRandomLengthString(45);
    const std::string sha256 = in.ConsumeBool() ? std::string(64, 'c') : in.ConsumeRandomLengthString(70);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so these strings need not outlive the loop
    // pass.
    SQLite::bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    SQLite::bind_blob(stmt.get(), 2, TextView::Bytes(sha1), SQLITE_TRANSIENT);
    SQLite::bind_blob(stmt.get(), 3, TextView::Bytes(sha256), SQLITE_TRANSIENT);
    SQLite::bind_int64(stmt.get(), 4, in.ConsumeIntegral<int64_t>());
    SQLite::bind_int64(stmt.get(), 5, in.ConsumeIntegral<int64_t>());
    SQLite::bind_int64(stmt.get(), 6, in.ConsumeIntegral<int64_t>());
    SQLite::Stepper stepper(stmt.get());
    stepper.step();
  }
  // SQLite's plain close refuses a connection that still has a statement, so the statement goes
  // first. The connection is closed here because the cache opens the same file later.
  stmt.reset();
  handle.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14)
    return 0;
  FuzzSupport::InitializeCrypto();
  static const std::string base = FuzzSupport::ScratchDirectory("DownloadCacheUpgradeFuzzer", true);
  static const ScratchSettings settings(base);
  // Takes the errors that do not matter, such as a link whose name is already in use. The calls
  // without it throw, so a basic tree that cannot be built stops the run.
  std::error_code ignored;
  // remove_all deletes a symbolic link and does not follow it, so links left by the previous input
  // are harmless here.
  for (const char* d : {"/content", "/inbox", "/outside", "/state"})
    fs::remove_all(base + d, ignored);
  for (const char* d : {"/content", "/content/sha1", "/inbox", "/outside", "/outside/dir", "/state"})
    fs::create_directories(base + d);
  // One sentinel is the target of database rows and of file links, the other lies behind the
  // directory links.
  Write(base + "/outside/sentinel", "s");
  Write(base + "/outside/dir/sentinel", "s");
  Write(base + "/content/sha1/" + std::string(40, 'b'), "cached");
  // Comes after the tree is made, since the state database lies in its "/state" folder.
  InitializeDownloadState(settings, false);

  // Once the data runs out, each integer draw gives its minimum and each bool false: an empty
  // input makes a proper table without rows, no folders and no inbox files.
  FuzzedDataProvider in(data, size);
  FillDatabase(in, base + "/state/DownloadCache.db", base);

  const int folders = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < folders; ++i) {
    const std::string name = FolderName(in);
    const std::string folder = base + "/content/" + name;
    // The cache's own folder is left alone, because the last check demands that it is still there.
    if (name == "sha1")
      continue;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      // A link to a directory outside: only the link may go.
      fs::create_directory_symlink(base + "/outside/dir", folder, ignored);
      continue;
    }
    fs::create_directories(folder, ignored);
    // The request file repeats the folder's name: folder "12" gets "dl_12".
    if (in.ConsumeBool())
      Write(folder + "/dl_" + name, RequestFile(in, name));
    if (in.ConsumeBool())
      fs::create_directories(folder + (in.ConsumeBool() ? "/0" : "/pending"), ignored);
    if (in.ConsumeBool())
      Write(folder + "/lastFailure", in.ConsumeRandomLengthString(60));
    const int digests = in.ConsumeIntegralInRange<int>(0, 3);
    // The files are empty; all they tell the upgrader is in their names.
    for (int d = 0; d < digests; ++d)
      Write(folder + "/" + DigestName(in), "");
    // Removing this folder must take away the link and not the file it points to.
    if (in.ConsumeBool())
      fs::create_symlink(base + "/outside/sentinel", folder + "/link", ignored);
  }
  const int inboxFiles = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < inboxFiles; ++i) {
    const std::string action = in.ConsumeBool() ? std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 50))
                                                : Component(in.ConsumeRandomLengthString(12));
    Write(base + "/inbox/dl_" + action, RequestFile(in, action));
  }

  // Nothing here sets this event, so neither the upgrade nor the clean-up is told to stop early.
  const UnixPlatform::Event stop;
  try {
    DownloadCache cache(settings.DownloadCacheLocation(), settings.DownloadCacheDatabaseLocation(), 0,
                        TimeInterval::Zero());
    DownloadStateUpgrader upgrader(settings, cache, Loc(base + "/inbox"), stop);
    // An hour for a single call, so that the time limit does not cut the work short.
    upgrader.SetWorkTime(3600 * TimeInterval::Second());
    // The inner try keeps a failed upgrade from skipping the clean-up and the check of the index.
    try {
      upgrader.DoWork();
    } catch (...) {
      // A bad inbox file's list passes on to the caller.
    }
    // Every row that was loaded may be deleted now.
    cache.GarbageCollect(stop);
    // The parent is compared as text, so a row still indexed under "/content/sha1/../../outside"
    // would fail here although it starts with the right folder.
    for (const auto& file : cache.AllIndexedFiles())
      Check(TextView::StdView(file.location.Parent().PathRef()) == base + "/content/sha1");
  } catch (const SQLite::Error&) {
  }
  // These stand behind the try, so they also run when the database was refused with SQLite::Error.
  Check(fs::exists(base + "/outside/sentinel"));
  Check(fs::exists(base + "/outside/dir/sentinel"));
  Check(fs::is_directory(base + "/content/sha1"));
  return 0;
}
