#pragma once

// The relay's background work. Components register event tasks (run on threads of their own whenever an
// event of theirs is set) and periodic tasks (run one after another on one thread, at an interval read
// from a setting each time the task is rescheduled) before the scheduler starts. Every body gets the
// scheduler's stop event so long work can stop early; a body that throws is logged and scheduled again.
//
// Next runs are kept on the monotonic clock: a stepped wall clock neither skips nor bunches tasks.

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "core/Time.h"
#include "platform/Event.h"
#include "platform/ThreadGroup.h"

using TaskBody = std::function<void(const UnixPlatform::Event& stop)>;

struct EventTask {
  const UnixPlatform::Event* event;
  std::string name;
  unsigned long threadCount = 1;
  TaskBody body;
};

class PeriodicTask {
public:
  PeriodicTask(std::string application, std::string section, std::string setting, TimeInterval units,
               TimeInterval defaultInterval, std::string name, TaskBody body);

  // The next run minus now; zero when it is due.
  TimeInterval WaitTime() const;
  // Next run := now + count x units, count being the setting (in units) or default / units when absent.
  void UpdateNextExecution();

  TimeMark NextRun() const noexcept { return nextRun_; }
  const std::string& Name() const noexcept { return name_; }
  const TaskBody& Body() const noexcept { return body_; }

  // True when this task runs later than the other: a max-queue yields the earliest first.
  friend bool operator<(const PeriodicTask& a, const PeriodicTask& b) noexcept {
    return a.nextRun_ > b.nextRun_;
  }

private:
  std::string application_, section_, setting_;
  TimeInterval units_, default_;
  std::string name_;
  TaskBody body_;
  TimeMark nextRun_;
};

class TaskScheduler {
public:
  class EventTaskBuilder {
  public:
    EventTaskBuilder& Name(const std::string& name);
    EventTaskBuilder& ThreadCount(unsigned long count);
    void Run(TaskBody body);

  private:
    friend class TaskScheduler;
    EventTaskBuilder(TaskScheduler& scheduler, const UnixPlatform::Event& event)
        : scheduler_(scheduler), task_{&event, "", 1, {}} {}
    TaskScheduler& scheduler_;
    EventTask task_;
  };

  class PeriodicTaskBuilder {
  public:
    PeriodicTaskBuilder& Units(TimeInterval units);
    PeriodicTaskBuilder& Default(TimeInterval interval);
    PeriodicTaskBuilder& Name(const std::string& name);
    void Run(TaskBody body);

  private:
    friend class TaskScheduler;
    PeriodicTaskBuilder(TaskScheduler& scheduler, const char* application, const char* section,
                        const char* setting)
        : scheduler_(scheduler), application_(application), section_(section), setting_(setting) {}
    TaskScheduler& scheduler_;
    std::string application_, section_, setting_, name_;
    TimeInterval units_, default_;
  };

  TaskScheduler() = default;
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;
  ~TaskScheduler();

  // Registration, before Start() only: the running threads refer to the stored tasks.
  EventTaskBuilder Whenever(const UnixPlatform::Event& event);
  PeriodicTaskBuilder Every(const char* application, const char* section, const char* setting);

  void Start();
  // Sets the stop event and joins every thread; a running body finishes first. Never from a task body.
  void Stop();

  // Calls the body with the stop event; anything it throws is logged at "critical" as
  // "Error running task <name>: <diagnostic>" and swallowed.
  void Run(const TaskBody& body, const std::string& name);

  // The earliest periodic task, for inspection before Start(); null when there is none.
  const PeriodicTask* NextPeriodicTask() const;
  // Every registered task's name, in the order of registration; Start writes them on one "debug" line
  // ("Tasks scheduled: a, b"), so that what a configuration registers can be seen in the log.
  const std::vector<std::string>& TaskNames() const noexcept { return names_; }

private:
  void EventLoop(const EventTask& task, unsigned long number);
  void PeriodicLoop();

  std::vector<EventTask> eventTasks_;
  std::priority_queue<PeriodicTask> periodicTasks_;
  std::vector<std::string> names_;
  UnixPlatform::Event stop_;
  ThreadGroup threads_;
};
