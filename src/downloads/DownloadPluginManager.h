#pragma once

// The relay's side of its download plug-ins: the registry "DownloadPlugins.db" mapping a URL scheme (the
// protocol, compared byte for byte) to an executable, one batch per protocol of the downloads the download
// manager routes here, one plug-in process per batch, and the "plugin_*" messages of the inbox, which change
// the registry or report downloads. A process that ended without reporting everything is found in two
// steps around the inbox pass: marked before the messages are read, swept after, so a plug-in that wrote its
// last status and ended is not failed for downloads it did report.
//
// The manager reaches the plug-ins through DownloadPlugins, and the plug-ins report back through
// DownloadResults (downloads/DownloadWorkers.h): neither side needs the other's code.
//
// Everything runs on the gather main loop's thread (directly, or from the download manager's pass), so
// nothing is locked. A registration names a program the relay runs, so an "add" must come from a trusted
// message file and name, by an absolute path, a regular executable the relay's user (or root) owns and
// nobody else may write; anything else is refused with a critical line.

#include <cstdint>
#include <map>
#include <vector>

#include "core/Holders.h"
#include "core/UString.h"
#include "downloads/DownloadPluginMessage.h"
#include "downloads/DownloadPluginProcess.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadWorkers.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "sqlite/SQLite.h"
#include "text/Exceptions.h"

class DownloadPluginException : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

class DownloadPluginManager : public DownloadPlugins {
public:
  // Opens (or creates) the registry; DownloadPluginException for a schema version other than 1. The first
  // batch ID is the construction time in seconds since 1970.
  DownloadPluginManager(const DownloadSettingsProvider& settings, const FileLocation& inbox,
                        DownloadResults& downloads);
  DownloadPluginManager(const DownloadPluginManager&) = delete;
  DownloadPluginManager& operator=(const DownloadPluginManager&) = delete;
  // Sends no signal: at shut-down Suspend has already stopped the runs.
  ~DownloadPluginManager() override;

  bool HasPluginFor(const URL& url) override;
  NullOr<FileLocation> PluginFor(const URL& url);
  NullOr<FileLocation> PluginFor(const UStringRef<UTF8>& protocol);
  NullOr<FileLocation> PluginFor(ConstData protocol);

  void AddToBatch(const DownloadRequestTarget& target, const FileLocation& file) override;
  void StartBatch() override;
  void Suspend() override;

  void MarkDeadPlugins();
  void SweepDeadPlugins();
  // One message file; the caller deletes it whatever happens.
  void ReceiveMessage(const FileLocation& file);

  // For inspection.
  const std::map<long long, DownloadPluginBatch>& RunningBatches() const noexcept { return running_; }
  unsigned long long NextBatchID() const noexcept { return nextBatchID_; }

private:
  void AddPlugin(const UStringRef<UTF8>& protocol, const FileLocation& plugin);
  void RemovePlugin(const UStringRef<UTF8>& protocol);
  void UpdateDownloadStatus(long long batchID, const std::vector<DownloadPluginStatus>& statuses);
  NullOr<unsigned long> GetSchemaVersion();
  void Initialize();

  FileLocation inbox_;
  DownloadResults& downloads_;
  SQLite::AutoDatabase database_;
  std::map<CopiedUString<UTF8>, DownloadPluginBatch> pending_;
  std::map<long long, DownloadPluginBatch> running_;
  unsigned long long nextDownloadNumber_ = 0;
  unsigned long long nextBatchID_;
};
