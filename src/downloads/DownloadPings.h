#pragma once

// News from a relay above that downloads became available there: for an action's indexed downloads, or
// for a file known by the CRC of its digest. The downloads still waiting here are restarted at once
// (DownloadWhen::Immediately) instead of at their next retry. Each call opens its own state connection;
// database errors pass to the caller and then nothing is queued.

#include <cstdint>

#include "core/Identifiers.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadWorkers.h"

class DownloadCache;

// False when the action was never asked for, or when some of its downloads had to be queued.
bool ProcessIndexedDownloadPing(ActionID action, const DownloadSettingsProvider& settings,
                                const DownloadCache& cache, DownloadIntake& manager);
// crc: DownloadState::HashCRC of the digest. Restarts the matching recent dynamic downloads that were
// asked of the parent or failed; true when one of the matches is already available.
bool ProcessDynamicDownloadPing(uint32_t crc, const DownloadSettingsProvider& settings,
                                const DownloadCache& cache, DownloadIntake& manager);
