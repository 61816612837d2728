/*
 * Registers a periodic task that has the gather state drop sites not gathered for a configured
 * number of days. Its settings are read under "QRNRelay" "SiteClean".
 */
#include "gather/RelaySiteClean.h"

#include <cstdint>
#include <string>

#include "config/ConfigurationString.h"
#include "core/TextView.h"
#include "platform/NamedLogLine.h"

namespace {

void Debug(const std::string& line) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

uint32_t Setting(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("SiteClean"), name, defaultValue)
      .Value();
}

} // namespace

void RelaySiteClean::ScheduleTasks(TaskScheduler& scheduler) {
  // Asked only at registration: a later change of "Enable" neither adds nor removes the task.
  if (Setting(U8("Enable"), 1) == 0)
    return;
  // Only logged: the scheduler reads the interval again before every wait.
  Debug("RelaySiteClean enabled every: " + std::to_string(Setting(U8("IntervalHours"), 24)) + " hours");
  scheduler.Every("QRNRelay", "SiteClean", "IntervalHours")
      .Units(3600 * TimeInterval::Second())
      .Default(24 * 3600 * TimeInterval::Second())
      .Name("SiteClean")
      .Run([this](const UnixPlatform::Event&) { EraseNonGathered(); });
}

void RelaySiteClean::EraseNonGathered() {
  Debug("RelaySiteClean task: Site clean task started");
  ConfigurationNumber days(ConfigurationTypeClient, U8("QRNRelay"), U8("SiteClean"),
                           U8("SiteNotGatheringDays"), 7);
  if (days.Value() == 0)
    days.Set(7);
  // Read again after the possible write: a setting of 3 gives 3, a setting of 0 gives 7.
  const uint32_t limit = days.Value();
  Debug("RelaySiteClean task: Clean sites not gathering from " + std::to_string(limit) + " days.");
  state_.CleanNonGatheredSites(limit);
  Debug("RelaySiteClean task: Task completed");
}
