#include "notify/PersistentConnectionTable.h"

// Apart from the table's other operations: only the start-up schedules tasks, and the table's users need
// not link the ping component's task bodies.
void PersistentConnectionTable::ScheduleTasks(TaskScheduler& scheduler) {
  if (!rootServer_)
    ping_.ScheduleTasks(scheduler, *this);
}
