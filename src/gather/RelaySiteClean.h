#pragma once

// The periodic clean-up that forgets the mirrored sites the relay no longer manages to gather: their
// polling of the parent fails and no client asked for them within a number of days. This only decides when
// and with which limit; the gather state does the removing.

#include "gather/GatherState.h"
#include "tasks/TaskScheduler.h"

class RelaySiteClean {
public:
  // The state must outlive the object, and the object the scheduler it registers with.
  explicit RelaySiteClean(GatherState& state) : state_(state) {}
  RelaySiteClean(const RelaySiteClean&) = delete;
  RelaySiteClean& operator=(const RelaySiteClean&) = delete;

  // Registers the task "SiteClean" every "SiteClean" "IntervalHours" (default 24) unless "SiteClean"
  // "Enable" is 0. Before the scheduler starts.
  void ScheduleTasks(TaskScheduler& scheduler);
  // The task body: "SiteClean" "SiteNotGatheringDays" (default 7; 0 is written back as 7) is the limit.
  // A refused write back ends the run before any site is cleaned (ConfigurationNumberWriteError).
  void EraseNonGathered();

private:
  GatherState& state_;
};
