/*
 * Runs registered work in the background until a stop is asked for. The builders collect a task's
 * parts and their Run stores it with the scheduler; Start then gives event tasks threads of their
 * own and puts the periodic ones on a single shared thread. Both loops wait on the stop event
 * together with their own trigger and call bodies through TaskScheduler::Run, which keeps
 * exceptions inside. The task containers carry no lock, so registration has to be finished before
 * Start.
 */
#include "tasks/TaskScheduler.h"

#include <memory>
#include <utility>

#include "config/RegistryImplementation.h"
#include "platform/Callable.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"
#include "text/Exceptions.h"
#include "text/NativeText.h"

namespace {

// Adapts a std::function to the Callable interface in which the thread group is handed its work.
class FunctionBody : public Callable<void()> {
public:
  explicit FunctionBody(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() override { f_(); }

private:
  std::function<void()> f_;
};

AutoUString<UTF8> Utf8(const std::string& local) {
  return UnixPlatform::ToUTF8(EncodingCast<UStringRef<Local8Bit>>(local));
}

} // namespace

PeriodicTask::PeriodicTask(std::string application, std::string section, std::string setting,
                           TimeInterval units, TimeInterval defaultInterval, std::string name, TaskBody body)
    : application_(std::move(application)), section_(std::move(section)), setting_(std::move(setting)),
      units_(units), default_(defaultInterval), name_(std::move(name)), body_(std::move(body)) {}

TimeInterval PeriodicTask::WaitTime() const {
  const TimeInterval wait = nextRun_ - TimeMark::Now();
  // An overdue run gives a zero wait, not a negative one; the wait in PeriodicLoop then merely
  // polls the stop event.
  return wait < TimeInterval::Zero() ? TimeInterval::Zero() : wait;
}

void PeriodicTask::UpdateNextExecution() {
  const int64_t unit = units_.Microseconds();
  // The division drops a remainder: a default of 90 seconds in units of 60 gives a count of 1.
  // Zero units give 0 instead of a division by zero.
  uint32_t count = unit != 0 ? static_cast<uint32_t>(default_.Microseconds() / unit) : 0;
  try {
    RegistryImplementation::ReadInteger(ConfigurationTypeClient, Utf8(application_).Ref(),
                                        Utf8(section_).Ref(), Utf8(setting_).Ref(), count);
  } catch (...) {
    // An unreadable setting keeps the default count.
  }
  // Counted from now, not from the previous due time: with a count of 5 and units of one minute, a
  // body that ends at 10:02 runs next at 10:07, and runs missed meanwhile are not made up.
  nextRun_ = TimeMark::Now() + static_cast<long long>(count) * units_;
}

TaskScheduler::EventTaskBuilder& TaskScheduler::EventTaskBuilder::Name(const std::string& name) {
  task_.name = name;
  return *this;
}

TaskScheduler::EventTaskBuilder& TaskScheduler::EventTaskBuilder::ThreadCount(unsigned long count) {
  task_.threadCount = count;
  return *this;
}

void TaskScheduler::EventTaskBuilder::Run(TaskBody body) {
  task_.body = std::move(body);
  // The name is copied before task_ is moved away; the builder is spent afterwards.
  scheduler_.names_.push_back(task_.name);
  scheduler_.eventTasks_.push_back(std::move(task_));
}

TaskScheduler::PeriodicTaskBuilder& TaskScheduler::PeriodicTaskBuilder::Units(TimeInterval units) {
  units_ = units;
  return *this;
}

TaskScheduler::PeriodicTaskBuilder& TaskScheduler::PeriodicTaskBuilder::Default(TimeInterval interval) {
  default_ = interval;
  return *this;
}

TaskScheduler::PeriodicTaskBuilder& TaskScheduler::PeriodicTaskBuilder::Name(const std::string& name) {
  name_ = name;
  return *this;
}

void TaskScheduler::PeriodicTaskBuilder::Run(TaskBody body) {
  PeriodicTask task(application_, section_, setting_, units_, default_, name_, std::move(body));
  // The queue orders by next run, so the time must be set before the push. The first run thus
  // comes one interval after registration, not at Start.
  task.UpdateNextExecution();
  scheduler_.names_.push_back(name_);
  scheduler_.periodicTasks_.push(std::move(task));
}

TaskScheduler::~TaskScheduler() {
  Stop();
}

TaskScheduler::EventTaskBuilder TaskScheduler::Whenever(const UnixPlatform::Event& event) {
  return EventTaskBuilder(*this, event);
}

TaskScheduler::PeriodicTaskBuilder TaskScheduler::Every(const char* application, const char* section,
                                                        const char* setting) {
  return PeriodicTaskBuilder(*this, application, section, setting);
}

// The pointer leads into the queue and holds only until the next push or pop.
const PeriodicTask* TaskScheduler::NextPeriodicTask() const {
  return periodicTasks_.empty() ? nullptr : &periodicTasks_.top();
}

void TaskScheduler::Start() {
  if (IsNamedLogLineWanted(U8("debug"))) {
    AutoUString<UTF8> line = MakeUString(U8("Tasks scheduled:"));
    for (std::size_t i = 0; i < names_.size(); ++i) {
      line += i == 0 ? U8(" ") : U8(", ");
      line += Utf8(names_[i]).Ref();
    }
    WriteNamedLogLine(U8("debug"), line.Ref());
  }
  // Clears the stop left by an earlier Stop, or the new threads would end at once.
  stop_.ResetEvent();
  // The threads keep references to these elements, so the vector must not grow while they run;
  // number is captured by value because the loop changes it.
  for (const EventTask& task : eventTasks_)
    for (unsigned long number = 1; number <= task.threadCount; ++number)
      threads_.CreateThread(
          std::make_unique<FunctionBody>([this, &task, number] { EventLoop(task, number); }));
  if (!periodicTasks_.empty())
    threads_.CreateThread(std::make_unique<FunctionBody>([this] { PeriodicLoop(); }));
}

void TaskScheduler::Stop() {
  stop_.SetEvent();
  threads_.JoinAll();
}

// Both loops depend on the catch-all: an exception that left a thread's function would end the
// process.
void TaskScheduler::Run(const TaskBody& body, const std::string& name) {
  try {
    body(stop_);
  } catch (...) {
    AutoUString<UTF8> line = MakeUString(U8("Error running task "));
    line += Utf8(name).Ref();
    line += U8(": ");
    line += MakeDiagnosticMessage().Ref();
    WriteNamedLogLine(U8("critical"), line.Ref());
  }
}

void TaskScheduler::EventLoop(const EventTask& task, unsigned long number) {
  // Three threads of a task named Scan are called Scan1, Scan2 and Scan3; a lone one keeps the
  // plain name.
  const std::string name = task.threadCount == 1 ? task.name : task.name + std::to_string(number);
  SetThreadName(name.c_str());
  // Stop first: when both are set, the thread ends.
  while (UnixPlatform::WaitForTwoEvents(stop_, *task.event, TimeInterval::NoLimit()) != &stop_)
    Run(task.body, name);
}

void TaskScheduler::PeriodicLoop() {
  SetThreadName("PeriodicTasks");
  for (;;) {
    // A copy, as top() gives const access only. The task stays out of the queue while it waits and
    // runs, because changing its next run inside the heap would break the order.
    PeriodicTask task = periodicTasks_.top();
    periodicTasks_.pop();
    if (UnixPlatform::WaitForSingleEvent(stop_, task.WaitTime())) {
      // Put back so that a later Start finds the queue complete.
      periodicTasks_.push(std::move(task));
      return;
    }
    Run(task.Body(), task.Name());
    task.UpdateNextExecution();
    periodicTasks_.push(std::move(task));
  }
}
