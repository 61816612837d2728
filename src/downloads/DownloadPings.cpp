#include "downloads/DownloadPings.h"

#include <string>
#include <vector>

#include "core/TextView.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadTargetText.h"
#include "downloads/DownloadVerification.h"
#include "platform/NamedLogLine.h"

namespace {

void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

} // namespace

bool ProcessIndexedDownloadPing(ActionID action, const DownloadSettingsProvider& settings,
                                const DownloadCache& cache, DownloadIntake& manager) {
  if (IsNamedLogLineWanted(U8("debug")))
    Debug("Download ping: Action " + std::to_string(action.Value()));
  DownloadState state(settings);
  if (!state.GetStatus(DownloadRequestTarget::URLRequest(action)))
    return false;
  if (AllIndexedDownloadsAvailable(action, state, cache))
    return true;
  manager.QueueDownloads(IndexedDownloadsToQueue(action, state), DownloadWhen::Immediately);
  return false;
}

bool ProcessDynamicDownloadPing(uint32_t crc, const DownloadSettingsProvider& settings,
                                const DownloadCache& cache, DownloadIntake& manager) {
  const bool debug = IsNamedLogLineWanted(U8("debug"));
  if (debug)
    Debug("Dynamic download ping: CRC = " + std::to_string(crc));
  DownloadState state(settings);
  const std::vector<DownloadRequestTarget> targets = state.GetRecentDynamicDownloads(crc);
  if (targets.empty()) {
    if (debug)
      Debug("Received dynamic download notification for unknown CRC: " + std::to_string(crc));
    return false;
  }
  bool found = false;
  std::vector<DownloadRequestTarget> restart;
  for (const DownloadRequestTarget& target : targets) {
    if (debug) {
      std::string line = "Dynamic download ping: {";
      line.append(TextView::StdView(DownloadRequestTargetToLogText(target).Ref()));
      line += '}';
      Debug(line);
    }
    if (IsDownloadAvailable(target, state, cache)) {
      found = true;
      continue;
    }
    const NullOr<DownloadStatus> status = state.GetStatus(target);
    if (status && (status->GetState() == DownloadStatus::REQUEST_SUBMITTED ||
                   status->GetState() == DownloadStatus::FAILED))
      restart.push_back(target);
  }
  manager.QueueDownloads(restart, DownloadWhen::Immediately);
  return found;
}

bool ProcessDownloadMirrorRetry(ActionID action, const DownloadSettingsProvider& settings,
                                DownloadIntake& manager) {
  DownloadState state(settings);
  std::vector<DownloadRequestTarget> retry;
  const auto addFailed = [&](const std::vector<DownloadRequestTarget>& targets) {
    for (const DownloadRequestTarget& target : targets) {
      const NullOr<DownloadStatus> status = state.GetStatus(target);
      if (status && status->GetState() == DownloadStatus::FAILED)
        retry.push_back(target);
    }
  };
  addFailed(state.GetIndexedDownloads(action));
  addFailed(state.GetLast20DynamicDownloads(action));
  manager.QueueDownloads(retry, DownloadWhen::Immediately);
  return !retry.empty();
}
