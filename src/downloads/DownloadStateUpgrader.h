#pragma once

// Carries the older download layout over into the download state: a folder per action (named by the action
// number) inside the content folder, holding the action's request file, completion markers and per-download
// digest names, and old request files ("dl_{action}") in the inbox. Each visited folder and inbox file is
// deleted once carried over. The work comes in slices of bounded time, one per pass of the download
// manager, until a slice finds nothing left; it runs only on that pass's thread, so it locks nothing.

#include <cstdint>
#include <utility>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

class DownloadStateUpgrader {
public:
  DownloadStateUpgrader(const DownloadSettingsProvider& settings, const DownloadCache& cache,
                        const FileLocation& inbox, const UnixPlatform::Event& stop);
  DownloadStateUpgrader(const DownloadStateUpgrader&) = delete;
  DownloadStateUpgrader& operator=(const DownloadStateUpgrader&) = delete;

  // One slice: the old folders, then (unless the slice ran out of time) the inbox. The first slice that
  // finds nothing ends the upgrade; later calls do nothing. Errors of the directory loops and of recording
  // an inbox list pass on.
  void DoWork();
  // The slice ran strictly longer than its work time, or the stop event is set.
  bool ShouldStop() const;
  void SetWorkTime(TimeInterval time) noexcept { workTime_ = time; }
  bool IsFinished() const noexcept { return !workLeft_; }

  // Whether an old action folder was found.
  bool UpgradeDownloadFolders();
  // Whether an old inbox request file was found.
  bool UpgradeActionsInInbox();

  // A name of one or more ASCII digits whose value fits 32 bits, no sign.
  static NullOr<ActionID> ReadActionNumber(const UStringRef<UTF8>& name);
  // The digest named "sha256_{index}_{hex}" (preferred) or "sha1_{index}_{hex}" in the folder, with the
  // size of the cache file of that hex name when there is one; InvalidHexDigit for a tail that is no digest.
  static std::pair<NullOr<OpenSSLHashValue>, NullOr<unsigned long long>>
  FindOldDownloadHash(const FileLocation& cacheDirectory, const FileLocation& folder, uint32_t index);

private:
  void UpgradeActionFolder(ActionID action, const FileLocation& folder);

  const DownloadSettingsProvider& settings_;
  // Asked nothing: an action's list is complete by its recorded state alone.
  [[maybe_unused]] const DownloadCache& cache_;
  DownloadState state_;
  FileLocation inbox_;
  FileLocation cacheDirectory_;
  const UnixPlatform::Event& stop_;
  Stopwatch stopwatch_;
  TimeInterval workTime_{60 * TimeInterval::Second()};
  bool workLeft_ = true;
};
