#pragma once

// The relay's one coordinator of downloads. Producers on any thread (the request endpoint, pings, the
// upstream requester, workers reporting results, the epoch change) only insert into a few intake
// containers under one short-held mutex; all decisions, database work and worker starts happen in the
// work pass, DoWork, which the gather main loop runs on its own thread. So a producer never waits for a
// download or a database, and nothing but the intake is locked.
//
// A target's road: asked of the parent (REQUEST_SUBMITTED) or queued locally, QUEUED in the pending list,
// started (DOWNLOADING) when a slot is free and no download of the same URL or hash runs, then settled from
// its result: COMPLETED once verified into the cache, FAILED (retried after the retry interval, up to the
// retry limit), or SUSPENDED when the manager was suspended. Suspension is the interruptor's flag, which
// every worker polls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestFile.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadWhitelist.h"
#include "downloads/DownloadWorkers.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/ThreadGroup.h"

class DownloadCache;
class OutgoingNotificationQueue;

class ServiceDownloadManager : public DownloadIntake, public DownloadResults {
public:
  enum PluginSetting : uint32_t { PluginAllowed = 0, NoPlugin = 1 };

  // A download ping for the same action or hash goes out at most once in this time.
  static constexpr TimeInterval kPingInterval{600000000};

  // Opens the manager's own state connection, loads the whitelist and removes the local download-list
  // directory. clock gives "now" for every time decision of the manager (Instant::Now when empty).
  ServiceDownloadManager(const DownloadSettingsProvider& settings, DownloadCache& cache,
                         OutgoingNotificationQueue& notifications, const UnixPlatform::Event& stop,
                         bool rootServer, std::function<Instant()> clock = {});
  ServiceDownloadManager(const ServiceDownloadManager&) = delete;
  ServiceDownloadManager& operator=(const ServiceDownloadManager&) = delete;
  ~ServiceDownloadManager() override;

  // Attached after construction, before Resume and the first pass; none is owned. Without a downloader a
  // start records the target FAILED; without plug-ins no URL has one; without a requester nothing is
  // asked of a parent; without an upgrader its step does nothing.
  void SetUpstreamRequester(UpstreamDownloadRequester* requester) noexcept { requester_ = requester; }
  void SetDownloader(Downloader* downloader) noexcept { downloader_ = downloader; }
  void SetPlugins(DownloadPlugins* plugins) noexcept { plugins_ = plugins; }
  // One slice of the state upgrader's work (its DoWork), run as a step of every pass.
  void SetStateUpgrade(std::function<void()> slice) { upgrade_ = std::move(slice); }

  // Intake, from any thread.
  void QueueUpstreamRequests(const std::vector<DownloadRequestTarget>& targets) override;
  void QueueDownloads(const std::vector<DownloadRequestTarget>& targets, DownloadWhen when) override;
  // done is set once everything was deleted; it must outlive the caller's wait.
  void QueueDeleteAllActions(UnixPlatform::Event& done);
  void DownloadSuccessful(const DownloadRequestTarget& target, const NullOr<OpenSSLHashValue>& hash) override;
  void DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) override;
  void DownloadInterrupted(const DownloadRequestTarget& target) override;
  // Set from Suspend until Resume.
  const UnixPlatform::Event& WorkersStop() const override { return workersStop_; }

  // One work pass; only the gather main loop calls it. An error of a step ends the pass.
  void DoWork();
  // Downloads started and not yet settled; the gather loop waits its short delay while this is not 0.
  uint32_t NumInProgress() const noexcept { return numInProgress_.load(std::memory_order_acquire); }
  // The stop event is set; then also the interruptor's flag, so that every worker stops.
  bool StopRequested();

  // Start-up and shut-down, and the delete-all step of a pass.
  void Suspend();
  void Resume();
  void Clear();

  // Records last updated before the cut-off are deleted by the next pass (once per setting).
  void SetObsoleteCutoff(const Instant& cutoff) noexcept {
    obsoleteCutoff_.store(cutoff.Microseconds(), std::memory_order_release);
  }
  // Instant::Earliest() while unset.
  Instant ObsoleteCutoff() const noexcept { return Instant(obsoleteCutoff_.load(std::memory_order_acquire)); }

  // For inspection (same thread as the pass).
  const std::vector<DownloadRequestTarget>& Pending() const noexcept { return pending_; }
  bool Suspended() const noexcept { return interruptor_.IsStopRequested(); }
  const DownloadWhitelist& Whitelist() const noexcept { return whitelist_; }

private:
  Instant Now() const { return clock_ ? clock_() : Instant::Now(); }

  void ProcessDeleteAllActions();
  void ProcessObsoleteDownloads();
  void ProcessUpstreamRequests();
  void ProcessDownloadQueue();
  void RetryFailedDownloads();
  void ProcessPendingDownloads();
  void ProcessCompletedDownloads();
  void ClearRecentlyPingedDownloads();
  void RunStateUpgrade();
  void UpdateWhitelist();

  void QueueDownload(const DownloadRequestTarget& target, DownloadWhen when);
  bool CanSubmitNow(const DownloadRequestTarget& target);
  bool CanDownloadNow(const DownloadRequestTarget& target, DownloadWhen when,
                      const NullOr<DownloadStatus>& status);
  bool StatusTimeoutPassed(const Instant& t) const;
  bool SimilarRequestInProcess(const DownloadRequestTarget& target) const;
  void StartDownload(const DownloadRequestTarget& target, PluginSetting setting);

  void ProcessSuccessfulDownload(const DownloadRequestTarget& target, const NullOr<OpenSSLHashValue>& hash,
                                 const FileLocation& progressFile);
  void ProcessFailedDownload(const DownloadRequestTarget& target, const DownloadError& error);
  void ProcessMirrorRequest(const DownloadRequestTarget& target, const DownloadRequestInfo& info);
  void RemoveFromQueues(ActionID action);
  void MaybeBroadcastDownloadPing(const DownloadRequestTarget& target);
  bool PingTimeoutPassed(const Instant& t) const;
  void AddCompleted(CompletedDownload completed);

  const DownloadSettingsProvider& settings_;
  OutgoingNotificationQueue& notifications_;
  const UnixPlatform::Event& stop_;
  UpstreamDownloadRequester* requester_ = nullptr;
  Downloader* downloader_ = nullptr;
  DownloadPlugins* plugins_ = nullptr;
  std::function<void()> upgrade_;
  bool rootServer_;
  std::function<Instant()> clock_;
  std::atomic<uint32_t> numInProgress_{0};
  ThreadInterruptor interruptor_;
  UnixPlatform::Event workersStop_;
  ThreadGroup threads_;
  DownloadWhitelist whitelist_;
  Instant whitelistTime_ = Instant::Earliest();
  DownloadState state_;
  DownloadCache& cache_;
  std::vector<DownloadRequestTarget> pending_;
  std::set<URL> urlsInProgress_;
  std::set<OpenSSLHashValue> hashesInProgress_;
  std::set<DownloadRequestTarget> pluginDownloads_;
  std::map<DownloadRequestTarget, DownloadError> pluginFailures_;
  std::map<ActionID, Instant> pingedActions_;
  std::map<OpenSSLHashValue, Instant> pingedHashes_;
  std::atomic<int64_t> obsoleteCutoff_{Instant::Earliest().Microseconds()};

  std::mutex queueMutex_;
  std::vector<UnixPlatform::Event*> deleteAllRequests_;
  std::set<DownloadRequestTarget> upstreamRequests_;
  std::set<std::pair<DownloadRequestTarget, DownloadWhen>> downloadQueue_;
  std::vector<CompletedDownload> completedDownloads_;
};
