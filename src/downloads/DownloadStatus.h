#pragma once

// The recorded status of one download target.

#include <cstdint>

#include "core/Holders.h"
#include "core/Time.h"
#include "downloads/DownloadRequestTarget.h"

struct DownloadStatus {
  // Stored in the download state database: never renumber.
  enum State : uint32_t {
    NEW = 0,
    REQUEST_SUBMITTED = 1,
    DOWNLOADING = 2,
    COMPLETED = 3,
    FAILED = 4,
    QUEUED = 5,
    SUSPENDED = 6,
  };

  DownloadStatus() = default;
  DownloadStatus(State state, Instant timestamp, uint32_t retryCount, const NullOr<DownloadError>& error)
      : state(state), timestamp(timestamp), retryCount(retryCount), error(error) {}

  State GetState() const noexcept { return state; }

  State state = NEW;
  Instant timestamp;
  uint32_t retryCount = 0;
  NullOr<DownloadError> error;
};
