/*
 * Runs the periodic clean-up task, which turns an age limit in days into a cut-off instant for the
 * download manager.
 */
#include "startup/LowFrequencyTasks.h"

#include <cstdint>

#include "config/ConfigurationString.h"
#include "core/Time.h"
#include "downloads/ServiceDownloadManager.h"
#include "log/NamedLog.h"
#include "tasks/TaskScheduler.h"

void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ServiceDownloadManager& downloads) {
  scheduler.Every("QRNRelay", "LowFrequencyTasks", "IntervalHour")
      .Units(3600 * TimeInterval::Second())
      .Default(24 * 3600 * TimeInterval::Second())
      .Name("LowFrequencyTasks")
      .Run([&downloads](const UnixPlatform::Event&) { LowFrequencyTasks(downloads); });
}

void LowFrequencyTasks(ServiceDownloadManager& downloads) {
  MaybeCleanUpObsoleteDownloads(downloads);
}

void MaybeCleanUpObsoleteDownloads(ServiceDownloadManager& downloads) {
  const ScopedTimer timer("MaybeCleanUpObsoleteDownloads");
  // Read as 32 bits and widened to 64 before the multiplication below: 60 days make 5,184,000
  // seconds, but 49,711 days would already overflow 32 bits.
  const uint32_t days =
      ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Downloads"), U8("OlderThanInDays"), 60)
          .Value();
  // Without this test, 0 would put the cut-off at the present moment and make every earlier record
  // obsolete.
  if (days == 0)
    return;
  // The manager's next pass deletes and unsets it; this only moves the instant.
  downloads.SetObsoleteCutoff(Instant::Now() - static_cast<int64_t>(days) * 86400 * TimeInterval::Second());
}
