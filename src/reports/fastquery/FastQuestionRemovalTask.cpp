#include "reports/fastquery/FastQuestionRemovalTask.h"

#include "config/ConfigurationString.h"
#include "reports/fastquery/FastQuestionCollection.h"

namespace {

constexpr TimeInterval kMinute(60000000);

} // namespace

void FastQuestionRemovalTask() {
  const ConfigurationNumber minTime(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), U8("MinTime"), 60);
  const Instant cutoff = Instant::Now() - static_cast<long long>(minTime.Value()) * kMinute;
  FastQuestionCollection::The().CleanUpQueues(cutoff, FastQuestionMemoryLimit());
}

void ScheduleFastQuestionMemoryCleanupTask(TaskScheduler& scheduler) {
  scheduler.Every("QRNRelay", "Query", "RemovalTask")
      .Units(kMinute)
      .Default(10 * kMinute)
      .Name("RemovalTask")
      .Run([](const UnixPlatform::Event&) { FastQuestionRemovalTask(); });
}
