#include "downloads/DownloadPluginManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/TextView.h"
#include "core/Time.h"
#include "downloads/DownloadTargetText.h"
#include "net/URLInfo.h"
#include "platform/NamedLogLine.h"

namespace {

constexpr const char* kCreateVersionSql =
    "create table if not exists DBINFO (    Version            INTEGER )";
constexpr const char* kReadVersionSql = "select Version from DBINFO";
constexpr const char* kWriteVersionSql = "replace into DBINFO ( VERSION ) values              (       ? ) ";
constexpr const char* kCreatePluginsSql =
    "create table if not exists PLUGINS (     Protocol TEXT NOT NULL,     "
    "Plugin   TEXT NOT NULL,     PRIMARY KEY ( Protocol ) )";
constexpr const char* kLookupSql = "select Plugin from PLUGINS where Protocol = ?";
constexpr const char* kRegisterSql =
    "replace into PLUGINS ( Protocol, Plugin ) values               (        ?,"
    "      ? ) ";
constexpr const char* kUnregisterSql = "delete from PLUGINS where Protocol = ?";

void Log(const char* log, const std::string& text) {
  const UStringRef<UTF8> name = TextView::Ref(log);
  if (IsNamedLogLineWanted(name))
    WriteNamedLogLine(name, TextView::Ref(text));
}

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

void BindText(sqlite3_stmt* stmt, int index, ConstData text) {
  SQLite::bind_text(stmt, index, reinterpret_cast<const char*>(text.Start()), // NOLINT: SQLite takes chars
                    static_cast<int>(text.Length()), SQLITE_TRANSIENT);
}

void Run(sqlite3* db, const char* sql, ConstData first, const ConstData* second = nullptr) {
  const SQLite::AutoStmt stmt = SQLite::prepare(db, sql);
  BindText(stmt.get(), 1, first);
  if (second != nullptr)
    BindText(stmt.get(), 2, *second);
  SQLite::Stepper stepper(stmt.get());
  stepper.step();
}

// Why a registration may not name this executable; empty when it may. The file is run by the relay's user,
// so it must be exactly as trusted as a message file and executable as well.
std::string UntrustedPluginReason(const FileLocation& plugin) {
  const std::string path = Str(plugin.PathRef());
  if (path.empty() || path.front() != '/')
    return "the plugin location is not an absolute path";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return "the plugin file cannot be examined";
  std::string reason = UntrustedFileReason(status.st_uid, status.st_mode);
  if (!reason.empty())
    return "the plugin file is " + reason;
  if ((status.st_mode & S_IXUSR) == 0)
    return "the plugin file is not executable";
  return {};
}

} // namespace

DownloadPluginManager::DownloadPluginManager(const DownloadSettingsProvider& settings,
                                             const FileLocation& inbox, DownloadResults& downloads)
    : inbox_(inbox), downloads_(downloads),
      database_(OpenSQLiteDatabase(settings.DownloadPluginDatabaseLocation(), TimeInterval::NoLimit(),
                                   ConnectionReadWrite)),
      nextBatchID_(NowUnixTime()) {
  Initialize();
}

DownloadPluginManager::~DownloadPluginManager() = default;

void DownloadPluginManager::Initialize() {
  SQLite::exec(database_, kCreateVersionSql);
  const NullOr<unsigned long> version = GetSchemaVersion();
  if (version.IsNull()) {
    const SQLite::AutoStmt stmt = SQLite::prepare(database_, kWriteVersionSql);
    SQLite::bind_int64(stmt.get(), 1, 1);
    SQLite::Stepper stepper(stmt.get());
    stepper.step();
  } else if (version.Value() != 1) {
    throw DownloadPluginException("Invalid download plugin SQLite database version");
  }
  SQLite::exec(database_, kCreatePluginsSql);
}

NullOr<unsigned long> DownloadPluginManager::GetSchemaVersion() {
  const SQLite::AutoStmt stmt = SQLite::prepare(database_, kReadVersionSql);
  SQLite::Stepper stepper(stmt.get());
  stepper.step();
  if (!stepper.HasRow())
    return {};
  return NullOr<unsigned long>(SQLite::column<unsigned long>(stmt.get(), 0));
}

bool DownloadPluginManager::HasPluginFor(const URL& url) {
  return !PluginFor(url).IsNull();
}

NullOr<FileLocation> DownloadPluginManager::PluginFor(const URL& url) {
  const URLInfo info(url);
  if (!info.HasScheme())
    return {};
  return PluginFor(info.Scheme());
}

NullOr<FileLocation> DownloadPluginManager::PluginFor(const UStringRef<UTF8>& protocol) {
  return PluginFor(TextView::Bytes(protocol));
}

NullOr<FileLocation> DownloadPluginManager::PluginFor(ConstData protocol) {
  const SQLite::AutoStmt stmt = SQLite::prepare(database_, kLookupSql);
  BindText(stmt.get(), 1, protocol);
  SQLite::Stepper stepper(stmt.get());
  stepper.step();
  if (!stepper.HasRow())
    return {};
  const unsigned char* text = SQLite::column_text(stmt.get(), 0);
  const std::string path = text != nullptr ? reinterpret_cast<const char*>(text) : ""; // NOLINT: SQLite text
  return NullOr<FileLocation>(FileLocation(TextView::Ref(path)));
}

void DownloadPluginManager::AddToBatch(const DownloadRequestTarget& target, const FileLocation& file) {
  Log("debug",
      "DownloadPluginManager: Adding download to batch " + Str(DownloadRequestTargetToLogText(target).Ref()));
  const auto number = static_cast<long long>(nextDownloadNumber_++);
  const URLInfo info(*target.Url());
  const CopiedUString<UTF8> protocol(info.Scheme());
  pending_[protocol].Add(number, target, file);
}

void DownloadPluginManager::StartBatch() {
  if (pending_.empty())
    return;
  std::size_t count = 0;
  for (const auto& entry : pending_)
    count += entry.second.Downloads().size();
  Log("debug",
      "DownloadPluginManager: About to start plugins for batch of " + std::to_string(count) + " downloads");
  // A batch leaves the pending set as it is taken up: an error part way (the database) must not start it
  // a second time at the next call.
  while (!pending_.empty()) {
    auto first = pending_.begin();
    const auto id = static_cast<long long>(nextBatchID_++);
    const CopiedUString<UTF8> protocol = first->first;
    const NullOr<FileLocation> plugin = PluginFor(protocol.Ref());
    DownloadPluginBatch batch = first->second;
    pending_.erase(first);
    if (plugin.IsNull()) {
      batch.FailAll(downloads_, U8("The download plugin has been deleted."));
      continue;
    }
    batch.SetID(id, protocol.Ref());
    DownloadPluginBatch& running = running_.insert_or_assign(id, batch).first->second;
    running.Start(downloads_, plugin.Value(), inbox_);
  }
}

void DownloadPluginManager::Suspend() {
  for (auto& entry : running_)
    entry.second.Suspend(downloads_);
}

void DownloadPluginManager::MarkDeadPlugins() {
  for (auto& entry : running_) {
    if (!entry.second.Running())
      entry.second.dead = true;
  }
}

void DownloadPluginManager::SweepDeadPlugins() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.dead) {
      it->second.FailAll(downloads_, U8("The download plugin exited unexpectedly"));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void DownloadPluginManager::ReceiveMessage(const FileLocation& file) {
  const std::string name = Str(file.Name().NameURef());
  auto refuse = [&name](const std::string& reason) {
    Log("critical", "DownloadPluginManager: Refusing plugin message " + name + ": " + reason);
  };
  std::optional<DownloadPluginMessage> read;
  try {
    read.emplace(file);
  } catch (const RefusedPluginMessage& refusal) {
    refuse(Str(refusal.uwhat()));
    return;
  }
  const DownloadPluginMessage& message = *read;
  switch (message.type) {
  case DownloadPluginMessage::Add: {
    if (message.protocol.IsNull() || message.location.IsNull()) {
      refuse("no protocol or no location");
      return;
    }
    const std::string reason = UntrustedPluginReason(message.location.Value());
    if (!reason.empty()) {
      refuse(reason);
      return;
    }
    AddPlugin(message.protocol->Ref(), message.location.Value());
    break;
  }
  case DownloadPluginMessage::Remove:
    if (message.protocol.IsNull()) {
      refuse("no protocol");
      return;
    }
    RemovePlugin(message.protocol->Ref());
    break;
  case DownloadPluginMessage::Status:
    if (message.id.IsNull()) {
      refuse("no batch ID");
      return;
    }
    UpdateDownloadStatus(message.id.Value(), message.status);
    break;
  default:
    Log("debug",
        "DownloadPluginManager: Unrecognized plugin message in inbox; discarding " + Str(file.PathRef()));
    break;
  }
}

void DownloadPluginManager::AddPlugin(const UStringRef<UTF8>& protocol, const FileLocation& plugin) {
  Log("critical", "DownloadPluginManager: Adding plugin for protocol: \"" + Str(protocol) +
                      "\" Plugin file: " + Str(plugin.PathRef()));
  const ConstData path = TextView::Bytes(plugin.PathRef());
  Run(database_, kRegisterSql, TextView::Bytes(protocol), &path);
}

void DownloadPluginManager::RemovePlugin(const UStringRef<UTF8>& protocol) {
  Log("critical", "DownloadPluginManager: Removing plugin for protocol: " + Str(protocol));
  const std::string_view wanted = TextView::StdView(protocol);
  for (auto it = running_.begin(); it != running_.end();) {
    if (TextView::StdView(it->second.Protocol()) == wanted) {
      it->second.Suspend(downloads_);
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  Run(database_, kUnregisterSql, TextView::Bytes(protocol));
}

void DownloadPluginManager::UpdateDownloadStatus(long long batchID,
                                                 const std::vector<DownloadPluginStatus>& statuses) {
  Log("debug", "DownloadPluginManager: received status update from plugin " + std::to_string(batchID));
  const auto found = running_.find(batchID);
  if (found == running_.end())
    return;
  found->second.Update(downloads_, statuses);
  if (found->second.Finished())
    running_.erase(found);
}
