#pragma once

// The daily housekeeping of the download records: the task only decides when and with which age limit;
// the download manager's next pass deletes the records last updated before the cut-off it is given.

class ServiceDownloadManager;
class TaskScheduler;

// Registers the task "LowFrequencyTasks" every "LowFrequencyTasks" "IntervalHour" hours (default 24),
// first one interval after registration. Before the scheduler starts; the manager outlives the scheduler.
void ScheduleLowFrequencyTasks(TaskScheduler& scheduler, ServiceDownloadManager& downloads);

// The task body.
void LowFrequencyTasks(ServiceDownloadManager& downloads);

// Sets the manager's cut-off to now minus "Downloads" "OlderThanInDays" days (default 60); 0 leaves it as
// it is. A cut-off set again before the manager's pass replaces the earlier one.
void MaybeCleanUpObsoleteDownloads(ServiceDownloadManager& downloads);
