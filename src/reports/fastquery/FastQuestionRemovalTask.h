#pragma once

// The periodic task "RemovalTask" that ages fast questions out of the process's store: every "Query"
// "RemovalTask" minutes (default 10) it drops the questions stored more than "MinTime" minutes ago
// (default 60) and keeps the store within "MemoryLimit".

#include "tasks/TaskScheduler.h"

// One clean-up pass over FastQuestionCollection::The().
void FastQuestionRemovalTask();
// Registers the task; before the scheduler starts.
void ScheduleFastQuestionMemoryCleanupTask(TaskScheduler& scheduler);
