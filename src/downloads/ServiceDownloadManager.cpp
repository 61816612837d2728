#include "downloads/ServiceDownloadManager.h"

#include <algorithm>
#include <string>

#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadTargetText.h"
#include "downloads/DownloadVerification.h"
#include "log/RequirementFailure.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

namespace {

std::string Text(const DownloadRequestTarget& target) {
  return std::string(TextView::StdView(DownloadRequestTargetToLogText(target).Ref()));
}

std::string Diagnostic() {
  return std::string(TextView::StdView(MakeDiagnosticMessage().Ref()));
}

void Debug(const std::string& text) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(text));
}

void Critical(const std::string& text) {
  WriteNamedLogLine(U8("critical"), TextView::Ref(text));
}

void DeleteIgnoringErrors(const FileLocation& file) {
  try {
    ForceNonexistence(file);
  } catch (...) {
  }
}

DownloadError Generic(const std::string& text) {
  return DownloadError(DownloadError::Generic, TextView::Ref(text));
}

bool HasAction(const DownloadRequestTarget& target, ActionID action) {
  return target.Action() && *target.Action() == action;
}

} // namespace

ServiceDownloadManager::ServiceDownloadManager(const DownloadSettingsProvider& settings, DownloadCache& cache,
                                               OutgoingNotificationQueue& notifications,
                                               const UnixPlatform::Event& stop, bool rootServer,
                                               std::function<Instant()> clock)
    : settings_(settings), notifications_(notifications), stop_(stop), rootServer_(rootServer),
      clock_(std::move(clock)), state_(settings), cache_(cache) {
  UpdateWhitelist();
  // The relay keeps no download lists of its own there; an earlier layout may
  // have left some.
  const FileLocation urls = settings_.DownloadURLLocation();
  UnixPlatform::UnixFileInfo info;
  info.Set(urls);
  if (info.Exists())
    DeleteRecursive(urls);
}

ServiceDownloadManager::~ServiceDownloadManager() {
  // Workers report into this object: none may outlive it.
  interruptor_.SetStopRequest(true);
  threads_.JoinAll();
}

void ServiceDownloadManager::QueueUpstreamRequests(const std::vector<DownloadRequestTarget>& targets) {
  const std::scoped_lock lock(queueMutex_);
  upstreamRequests_.insert(targets.begin(), targets.end());
}

void ServiceDownloadManager::QueueDownloads(const std::vector<DownloadRequestTarget>& targets,
                                            DownloadWhen when) {
  const std::scoped_lock lock(queueMutex_);
  for (const DownloadRequestTarget& target : targets)
    downloadQueue_.emplace(target, when);
}

void ServiceDownloadManager::QueueDeleteAllActions(UnixPlatform::Event& done) {
  const std::scoped_lock lock(queueMutex_);
  deleteAllRequests_.push_back(&done);
}

void ServiceDownloadManager::AddCompleted(CompletedDownload completed) {
  const std::scoped_lock lock(queueMutex_);
  completedDownloads_.push_back(std::move(completed));
}

void ServiceDownloadManager::DownloadSuccessful(const DownloadRequestTarget& target,
                                                const NullOr<OpenSSLHashValue>& hash) {
  AddCompleted(CompletedDownload(target, CompletedDownload::Succeeded, hash, {}));
}

void ServiceDownloadManager::DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) {
  AddCompleted(CompletedDownload(target, CompletedDownload::Failed, {}, error));
}

void ServiceDownloadManager::DownloadInterrupted(const DownloadRequestTarget& target) {
  AddCompleted(CompletedDownload(target, CompletedDownload::Interrupted, {}, {}));
}

bool ServiceDownloadManager::StopRequested() {
  if (!stop_.IsSet())
    return false;
  interruptor_.SetStopRequest(true);
  return true;
}

void ServiceDownloadManager::DoWork() {
  using Step = void (ServiceDownloadManager::*)();
  static constexpr Step kSteps[] = {
      &ServiceDownloadManager::ProcessDeleteAllActions,
      &ServiceDownloadManager::ProcessObsoleteDownloads,
      &ServiceDownloadManager::ProcessUpstreamRequests,
      &ServiceDownloadManager::ProcessDownloadQueue,
      &ServiceDownloadManager::RetryFailedDownloads,
      &ServiceDownloadManager::ProcessPendingDownloads,
      &ServiceDownloadManager::ProcessCompletedDownloads,
      &ServiceDownloadManager::ClearRecentlyPingedDownloads,
      &ServiceDownloadManager::RunStateUpgrade,
      &ServiceDownloadManager::UpdateWhitelist,
  };
  for (const Step step : kSteps) {
    if (StopRequested())
      return;
    (this->*step)();
  }
}

void ServiceDownloadManager::ProcessUpstreamRequests() {
  std::set<DownloadRequestTarget> requests;
  {
    const std::scoped_lock lock(queueMutex_);
    requests.swap(upstreamRequests_);
  }
  std::set<DownloadRequestTarget> batch;
  for (const DownloadRequestTarget& target : requests) {
    if (StopRequested())
      return;
    if (rootServer_) {
      QueueDownload(target, DownloadWhen::Normal);
      continue;
    }
    // A download list is always the parent's to give, whatever its action's
    // URLs look like.
    if (!target.IsURLRequest() && target.Url() && plugins_ != nullptr &&
        plugins_->HasPluginFor(*target.Url())) {
      QueueDownload(target, DownloadWhen::Normal);
    } else if (requester_ != nullptr && CanSubmitNow(target)) {
      state_.MarkRequestSubmitted(target);
      batch.insert(target);
    }
  }
  if (!batch.empty())
    requester_->Request(std::vector<DownloadRequestTarget>(batch.begin(), batch.end()), threads_,
                        interruptor_);
}

bool ServiceDownloadManager::CanSubmitNow(const DownloadRequestTarget& target) {
  const NullOr<DownloadStatus> status = state_.GetStatus(target);
  if (!status)
    return true;
  switch (status->GetState()) {
  case DownloadStatus::NEW:
  case DownloadStatus::COMPLETED:
    return true;
  case DownloadStatus::REQUEST_SUBMITTED:
  case DownloadStatus::FAILED:
    return StatusTimeoutPassed(status->timestamp);
  default:
    return false;
  }
}

bool ServiceDownloadManager::StatusTimeoutPassed(const Instant& t) const {
  const Instant now = Now();
  // A clock set back must not hold a target for ever.
  if (now < t)
    return true;
  return now - t >= settings_.RetryInterval();
}

void ServiceDownloadManager::ProcessDownloadQueue() {
  std::set<std::pair<DownloadRequestTarget, DownloadWhen>> queue;
  {
    const std::scoped_lock lock(queueMutex_);
    queue.swap(downloadQueue_);
  }
  DownloadState::WriteGroup group(state_);
  for (const auto& [target, when] : queue) {
    if (StopRequested())
      return;
    group.Step();
    state_.ClearRetryCount(target);
    QueueDownload(target, when);
  }
}

void ServiceDownloadManager::QueueDownload(const DownloadRequestTarget& target, DownloadWhen when) {
  const NullOr<DownloadStatus> status = state_.GetStatus(target);
  if (!CanDownloadNow(target, when, status))
    return;
  if (IsNamedLogLineWanted(U8("debug"))) {
    std::string line = "Queueing download";
    if (status && status->retryCount > 0)
      line += " (retry #" + std::to_string(status->retryCount) + ")";
    line += ": {" + Text(target) + "}";
    WriteNamedLogLine(U8("debug"), TextView::Ref(line));
  }
  state_.MarkQueued(target);
  pending_.push_back(target);
}

bool ServiceDownloadManager::CanDownloadNow(const DownloadRequestTarget& target, DownloadWhen when,
                                            const NullOr<DownloadStatus>& status) {
  if (!status)
    return true;
  switch (status->GetState()) {
  case DownloadStatus::NEW:
  case DownloadStatus::REQUEST_SUBMITTED:
  case DownloadStatus::SUSPENDED:
    return true;
  case DownloadStatus::COMPLETED:
    return !target.IsURLRequest();
  case DownloadStatus::FAILED:
    return when == DownloadWhen::Immediately || StatusTimeoutPassed(status->timestamp);
  default:
    return false;
  }
}

void ServiceDownloadManager::ProcessPendingDownloads() {
  const uint32_t limit = settings_.MaxDownloadJobs();
  if (NumInProgress() >= limit)
    return;
  std::vector<DownloadRequestTarget> walk;
  walk.swap(pending_);
  {
    DownloadState::WriteGroup group(state_);
    for (const DownloadRequestTarget& target : walk) {
      if (StopRequested())
        return;
      if (NumInProgress() < limit && !SimilarRequestInProcess(target) && !interruptor_.IsStopRequested()) {
        group.Step();
        StartDownload(target, PluginAllowed);
      } else {
        pending_.push_back(target);
      }
    }
  }
  if (plugins_ != nullptr)
    plugins_->StartBatch();
}

bool ServiceDownloadManager::SimilarRequestInProcess(const DownloadRequestTarget& target) const {
  if (!target.IsURLRequest() && target.Url() && urlsInProgress_.count(*target.Url()) != 0)
    return true;
  return std::any_of(target.Hashes().begin(), target.Hashes().end(),
                     [this](const OpenSSLHashValue& hash) { return hashesInProgress_.count(hash) != 0; });
}

void ServiceDownloadManager::StartDownload(const DownloadRequestTarget& target, PluginSetting setting) {
  Debug("Starting download: {" + Text(target) + "}");
  try {
    CreateReadableDirectoryTree(settings_.DownloadCacheLocation());
    if (IsDownloadAvailable(target, state_, cache_)) {
      Debug("Download is already cached on disk.");
      state_.MarkCompleted(target);
      MaybeBroadcastDownloadPing(target);
      return;
    }
    if (rootServer_ && target.IsDynamic() && !whitelist_.Passes(*target.Url())) {
      state_.MarkFailed(target, DownloadError(DownloadError::DownloadWhitelistFailure,
                                              U8("The requested URL does not pass this deployment's download "
                                                 "whitelist.")));
      return;
    }
    const FileLocation progressFile = settings_.ProgressFileLocation(target);
    if (!target.IsURLRequest() && setting == PluginAllowed && target.Url() && plugins_ != nullptr &&
        plugins_->HasPluginFor(*target.Url())) {
      plugins_->AddToBatch(target, progressFile);
      pluginDownloads_.insert(target);
    } else if (downloader_ != nullptr) {
      downloader_->StartDownload(target, progressFile, threads_, interruptor_);
    } else {
      state_.MarkFailed(target, Generic("No downloader is installed."));
      return;
    }
    numInProgress_.fetch_add(1, std::memory_order_acq_rel);
    state_.MarkDownloading(target);
    if (!target.IsURLRequest() && target.Url())
      urlsInProgress_.insert(*target.Url());
    hashesInProgress_.insert(target.Hashes().begin(), target.Hashes().end());
  } catch (...) {
    state_.MarkFailed(target, Generic("Error starting download: " + Diagnostic()));
  }
}

void ServiceDownloadManager::ProcessCompletedDownloads() {
  std::vector<CompletedDownload> completed;
  {
    const std::scoped_lock lock(queueMutex_);
    completed.swap(completedDownloads_);
  }
  DownloadState::WriteGroup group(state_);
  for (const CompletedDownload& result : completed) {
    group.Step();
    const DownloadRequestTarget& target = result.target;
    if (!target.IsURLRequest() && target.Url())
      urlsInProgress_.erase(*target.Url());
    for (const OpenSSLHashValue& hash : target.Hashes())
      hashesInProgress_.erase(hash);
    const FileLocation progressFile = settings_.ProgressFileLocation(target);
    const NullOr<DownloadStatus> status = state_.GetStatus(target);
    if (!status) {
      // Everything was cleared meanwhile: only the file is left to go.
      DeleteIgnoringErrors(progressFile);
    } else {
      try {
        switch (result.result) {
        case CompletedDownload::Succeeded:
          ProcessSuccessfulDownload(target, result.hash, progressFile);
          break;
        case CompletedDownload::Failed:
          ProcessFailedDownload(target, result.error ? *result.error : Generic(""));
          break;
        default:
          state_.MarkSuspended(target);
          break;
        }
      } catch (...) {
        state_.MarkFailed(target, Generic("Error processing completed download: " + Diagnostic()));
      }
    }
    pluginDownloads_.erase(target);
    if (!status || result.result != CompletedDownload::Failed)
      pluginFailures_.erase(target);
  }
  const auto settled = static_cast<uint32_t>(completed.size());
  if (NumInProgress() < settled) {
    // More results than starts: the count must not wrap, or no download would
    // ever start again.
    numInProgress_.store(0, std::memory_order_release);
    ShowRequirementFailure(__FILE__, __LINE__, "m_numInProgress >= completedDownloads.size()");
  }
  numInProgress_.fetch_sub(settled, std::memory_order_acq_rel);
}

void ServiceDownloadManager::ProcessSuccessfulDownload(const DownloadRequestTarget& target,
                                                       const NullOr<OpenSSLHashValue>& hash,
                                                       const FileLocation& progressFile) {
  Debug("Processing successful download: {" + Text(target) + "}");
  if (target.IsURLRequest()) {
    ProcessMirrorRequest(target, ReadDownloadRequestFile(progressFile));
  } else {
    VerifyAndMoveToCache(target, progressFile, state_, cache_, hash);
    state_.MarkCompleted(target);
  }
  DeleteIgnoringErrors(progressFile);
  MaybeBroadcastDownloadPing(target);
}

void ServiceDownloadManager::ProcessMirrorRequest(const DownloadRequestTarget& target,
                                                  const DownloadRequestInfo& info) {
  const ActionID action = *target.Action();
  // A list for another action would replace that action's records with what
  // this request never asked.
  if (!(info.ActionID == action))
    throw ExceptionPL("The download list names action " + std::to_string(info.ActionID.Value()) +
                      ", not the requested action " + std::to_string(action.Value()));
  RemoveFromQueues(action);
  if (!info.Available) {
    // Left DOWNLOADING, the action could not be asked for again until a
    // restart; FAILED retries it.
    state_.MarkFailed(target, Generic("The parent has no download list for this action."));
    return;
  }
  state_.SetIndexedDownloads(action, info.Downloads);
  state_.MarkCompleted(target);
  for (const DownloadRequestTarget& download : info.Downloads)
    QueueDownload(download, DownloadWhen::Normal);
}

void ServiceDownloadManager::RemoveFromQueues(ActionID action) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [action](const DownloadRequestTarget& t) { return HasAction(t, action); }),
                 pending_.end());
  const std::scoped_lock lock(queueMutex_);
  for (auto it = upstreamRequests_.begin(); it != upstreamRequests_.end();)
    it = HasAction(*it, action) ? upstreamRequests_.erase(it) : std::next(it);
  for (auto it = downloadQueue_.begin(); it != downloadQueue_.end();)
    it = HasAction(it->first, action) ? downloadQueue_.erase(it) : std::next(it);
}

void ServiceDownloadManager::ProcessFailedDownload(const DownloadRequestTarget& target,
                                                   const DownloadError& error) {
  if (pluginDownloads_.count(target) != 0) {
    if (interruptor_.IsStopRequested() || StopRequested()) {
      // A fallback now would start a worker after the suspend joined them all.
      pluginFailures_.erase(target);
      state_.MarkSuspended(target);
      return;
    }
    Debug("Plugin download failed: " + Text(target) + "\r\nReason: " +
          std::string(TextView::StdView(error.Text())) + "\r\nAttempting download without plugin");
    pluginFailures_[target] = error;
    StartDownload(target, NoPlugin);
    return;
  }
  const auto earlier = pluginFailures_.find(target);
  state_.MarkFailed(target, earlier != pluginFailures_.end() ? earlier->second : error);
  pluginFailures_.erase(target);
}

void ServiceDownloadManager::RetryFailedDownloads() {
  DownloadState::WriteGroup group(state_);
  for (const DownloadRequestTarget& target : state_.GetRetryableDownloads()) {
    if (StopRequested())
      return;
    group.Step();
    state_.IncrementRetryCount(target);
    QueueDownload(target, DownloadWhen::Normal);
  }
}

void ServiceDownloadManager::MaybeBroadcastDownloadPing(const DownloadRequestTarget& target) {
  if (StopRequested())
    return;
  try {
    if (target.IsDynamic()) {
      const OpenSSLHashValue& hash = target.Hashes().front();
      const auto found = pingedHashes_.find(hash);
      if (found != pingedHashes_.end() && !PingTimeoutPassed(found->second))
        return;
      pingedHashes_[hash] = Now();
      notifications_.NewDynamicDownload(hash);
      return;
    }
    const ActionID action = *target.Action();
    if (!AllIndexedDownloadsAvailable(action, state_, cache_))
      return;
    const auto found = pingedActions_.find(action);
    if (found != pingedActions_.end() && !PingTimeoutPassed(found->second))
      return;
    pingedActions_[action] = Now();
    notifications_.NewIndexedDownload(action.Value());
  } catch (...) {
    Critical("Error broadcasting download ping: " + Diagnostic());
  }
}

bool ServiceDownloadManager::PingTimeoutPassed(const Instant& t) const {
  const Instant now = Now();
  if (now < t)
    return true;
  return now - t >= kPingInterval;
}

void ServiceDownloadManager::ClearRecentlyPingedDownloads() {
  std::erase_if(pingedActions_, [this](const auto& entry) { return PingTimeoutPassed(entry.second); });
  std::erase_if(pingedHashes_, [this](const auto& entry) { return PingTimeoutPassed(entry.second); });
}

void ServiceDownloadManager::RunStateUpgrade() {
  if (upgrade_)
    upgrade_();
}

void ServiceDownloadManager::UpdateWhitelist() {
  const FileLocation file = settings_.DownloadWhitelistLocation();
  try {
    UnixPlatform::UnixFileInfo info;
    info.Set(file);
    if (info.Exists()) {
      const Instant modified = info.ModificationTime();
      if (!(modified == whitelistTime_)) {
        Debug("Reloading download whitelist file " + std::string(TextView::StdView(file.PathRef())));
        whitelist_.Clear();
        whitelist_.AddFile(file);
        whitelistTime_ = modified;
      }
    } else if (!(whitelistTime_ == Instant::Earliest())) {
      Debug("Download whitelist file no longer exists, clearing cached "
            "whitelist");
      whitelist_.Clear();
      whitelistTime_ = Instant::Earliest();
    }
  } catch (...) {
    Critical("Error loading whitelist file (" + std::string(TextView::StdView(file.PathRef())) +
             "): " + Diagnostic());
  }
}

void ServiceDownloadManager::ProcessObsoleteDownloads() {
  const int64_t cutoff =
      obsoleteCutoff_.exchange(Instant::Earliest().Microseconds(), std::memory_order_acq_rel);
  if (cutoff == Instant::Earliest().Microseconds())
    return;
  try {
    state_.DeleteObsoleteDownloads(Instant(cutoff));
  } catch (...) {
    Critical("Error deleting obsolete downloads: " + Diagnostic());
  }
}

void ServiceDownloadManager::ProcessDeleteAllActions() {
  std::vector<UnixPlatform::Event*> requests;
  {
    const std::scoped_lock lock(queueMutex_);
    requests.swap(deleteAllRequests_);
  }
  if (requests.empty())
    return;
  Suspend();
  Clear();
  Resume();
  for (UnixPlatform::Event* done : requests)
    done->SetEvent();
}

void ServiceDownloadManager::Suspend() {
  interruptor_.SetStopRequest(true);
  // A worker waiting for the indexer polls nothing: the event ends its wait.
  workersStop_.SetEvent();
  threads_.JoinAll();
  if (plugins_ != nullptr)
    plugins_->Suspend();
  ProcessCompletedDownloads();
  DownloadState::WriteGroup group(state_);
  for (const DownloadRequestTarget& target : pending_) {
    group.Step();
    state_.MarkSuspended(target);
  }
}

void ServiceDownloadManager::Resume() {
  DownloadState::WriteGroup group(state_);
  for (const DownloadRequestTarget& target : state_.GetSuspendedDownloads()) {
    group.Step();
    QueueDownload(target, DownloadWhen::Immediately);
  }
  workersStop_.ResetEvent();
  interruptor_.SetStopRequest(false);
}

void ServiceDownloadManager::Clear() {
  const std::scoped_lock lock(queueMutex_);
  numInProgress_.store(0, std::memory_order_release);
  state_.Clear();
  pending_.clear();
  urlsInProgress_.clear();
  hashesInProgress_.clear();
  upstreamRequests_.clear();
  downloadQueue_.clear();
  completedDownloads_.clear();
  const FileLocation progress = settings_.DownloadProgressLocation();
  UnixPlatform::UnixFileInfo info;
  info.Set(progress);
  if (info.Exists())
    DeleteContents(progress);
}
