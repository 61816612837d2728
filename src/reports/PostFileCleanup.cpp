/*
 * Deletes temporary uploads that nobody has written to for long enough. The scheduled task keeps a
 * reference to the options and runs CleanFailedUploads, which works out the age and sweeps two
 * "Temp" folders in turn through DeleteStaleUploadFiles. A sweep that removed something raises a
 * process-wide counter, which the upload plug-in's UploadHosts compares with the value it last
 * saw.
 */
#include "reports/PostFileCleanup.h"

#include <atomic>
#include <string>
#include <string_view>

#include "core/TextView.h"
#include "log/NamedLog.h"
#include "platform/FileErrors.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

constexpr int64_t kMicrosecondsPerHour = 3600LL * 1000000;

// Counts sweeps, not files: one that deletes 40 files adds 1.
std::atomic<uint64_t> deletions{0};

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

void Debug(const std::string& line) {
  if (IsLoggingNoThrow(U8("debug")))
    LogLine(U8("debug"), line);
}

TimeInterval MaximumAge() {
  const TimeInterval age = GetFailedUploadCleanupInterval();
  return age < kMinimumFailedUploadAge ? kMinimumFailedUploadAge : age;
}

} // namespace

void SchedulePostFileCleanupTask(TaskScheduler& scheduler, PostFileOptionsManager& options) {
  // Used for the log line alone: each run reads the setting again through MaximumAge, which turns
  // 5 hours into 24 and leaves 72 as it is.
  const TimeInterval age = GetFailedUploadCleanupInterval();
  const std::string hours = std::to_string(age.Microseconds() / kMicrosecondsPerHour);
  if (age < kMinimumFailedUploadAge)
    Debug("PostFileCleanup enabled, delete files older than 24 hours ( value " + hours + " is too low )");
  else
    Debug("PostFileCleanup enabled, delete files older than " + hours + " hours");
  scheduler.Every("QRNRelay", "PostFilePlugIn", "FailedUploadCleanupIntervalMinutes")
      .Units(60 * TimeInterval::Second())
      .Default(3600 * TimeInterval::Second())
      .Name("FailedUploadCleanupIntervalMinutes")
      .Run([&options](const UnixPlatform::Event&) { CleanFailedUploads(options); });
}

void CleanFailedUploads(PostFileOptionsManager& options) {
  const TimeInterval age = MaximumAge();
  // If making this base directory throws, the second folder is not swept in this run.
  DeleteStaleUploadFiles(options.GetBufferDirectory().Child(FileName(U8("Temp"))), age);
  DeleteStaleUploadFiles(options.GetWWWDirectory().Child(FileName(U8("Temp"))), age);
}

void DeleteStaleUploadFiles(const FileLocation& folder, TimeInterval age) {
  uint64_t count = 0;
  const Instant now = Instant::Now();
  for (FileLoop loop(folder, U8(""), false); loop.Unfinished(); ++loop) {
    const FileItem& item = *loop;
    // Appending a chunk renews the modification time, so the age runs from the last write, not
    // from the upload's start.
    if (!item.IsFile() || !item.Name().HasPrefix(U8("_"), false) || !(item.ModificationTime() + age < now))
      continue;
    try {
      ForceNonexistence(item.Location());
      ++count;
    } catch (const FileIOError&) {
      Debug("PostFileCleanup : A problem occurred deleting the file '" + Text(item.Location().PathRef()) +
            "' error " + Text(MakeDiagnosticMessage().Ref()));
    }
  }
  // Raised after the files are gone, with release order, so a thread that loads the new value
  // finds them missing.
  if (count != 0)
    deletions.fetch_add(1, std::memory_order_acq_rel);
  if (count == 0)
    Debug("PostFileCleanup : No files to delete in the folder '" + Text(folder.PathRef()) + "'");
  else
    Debug("PostFileCleanup : Deleted " + std::to_string(count) + " files from folder '" +
          Text(folder.PathRef()) + "'");
}

uint64_t StaleUploadDeletions() noexcept {
  return deletions.load(std::memory_order_acquire);
}
