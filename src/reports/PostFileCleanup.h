#pragma once

// Uploads that are never finished leave their "_" temporary files behind; a periodic task deletes those
// that have not changed for the clean-up hours (at least a day, so that a slow upload over a weekend link is
// not cut off), in the temporary folders of client and of console uploads. It takes no lock: an upload whose
// file goes between two chunks is answered with size 0 and starts again.

#include <cstdint>

#include "core/Time.h"
#include "platform/FileLocation.h"
#include "reports/PostFileOptionsManager.h"

class TaskScheduler;

// The shortest age at which a file is deleted.
inline constexpr TimeInterval kMinimumFailedUploadAge = TimeInterval(24LL * 3600 * 1000000);

// Logs the age in force and registers "FailedUploadCleanupIntervalMinutes" (setting of "PostFilePlugIn",
// minutes, 60 by default). The options must outlive the scheduler's threads.
void SchedulePostFileCleanupTask(TaskScheduler& scheduler, PostFileOptionsManager& options);
// One run: both temporary folders, client uploads first. A base directory that cannot be made throws.
void CleanFailedUploads(PostFileOptionsManager& options);
// Deletes the regular files of the folder whose names start with "_" and that are older than the age (a
// file exactly that old stays); a missing folder has none. A file that cannot be deleted is logged and left.
void DeleteStaleUploadFiles(const FileLocation& folder, TimeInterval age);
// How many times DeleteStaleUploadFiles has deleted files since the start: whoever keeps a record of
// unfinished uploads looks for gone files again only when this has changed.
uint64_t StaleUploadDeletions() noexcept;
