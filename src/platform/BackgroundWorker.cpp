#include "platform/BackgroundWorker.h"

#include "platform/Thread.h"

namespace {

constexpr uint32_t kTickMilliseconds = 100;

// The wait a step asked for, in whole ticks and one tick at least.
std::chrono::milliseconds StepWait(uint32_t milliseconds) {
  const uint64_t ticks =
      milliseconds == 0 ? 1 : (uint64_t{milliseconds} + kTickMilliseconds - 1) / kTickMilliseconds;
  return std::chrono::milliseconds(ticks * kTickMilliseconds);
}

} // namespace

BackgroundWorker::BackgroundWorker(bool startPaused) : startPaused_(startPaused), paused_(startPaused) {}

BackgroundWorker::~BackgroundWorker() = default;

void BackgroundWorker::Launch() {
  LaunchThread(&ThreadRoutine, this);
}

void BackgroundWorker::Raise(std::atomic<bool>& request, std::atomic<bool>* acknowledgement) {
  const std::scoped_lock lock(mutex_);
  // An acknowledgement of an earlier request must not answer this one.
  if (acknowledgement != nullptr)
    acknowledgement->store(false);
  request.store(true);
  changed_.notify_all();
}

bool BackgroundWorker::WaitFor(const std::atomic<bool>& flag, uint32_t seconds) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(seconds), [&flag] { return flag.load(); });
  return flag.load();
}

bool BackgroundWorker::Shutdown(uint32_t seconds) {
  Raise(shutdownRequested_, nullptr);
  NotifyShutdownRequested();
  return WaitFor(shutdownDone_, seconds);
}

bool BackgroundWorker::Pause(uint32_t seconds) {
  Raise(pauseRequested_, &pausedAcknowledged_);
  NotifyPauseRequested();
  return WaitFor(pausedAcknowledged_, seconds);
}

bool BackgroundWorker::Resume(uint32_t seconds) {
  Raise(resumeRequested_, &resumedAcknowledged_);
  return WaitFor(resumedAcknowledged_, seconds);
}

void BackgroundWorker::WakeUp() {
  const std::scoped_lock lock(mutex_);
  wakeUp_ = true;
  changed_.notify_all();
}

void BackgroundWorker::NotifyShutdownRequested() {}
void BackgroundWorker::NotifyPauseRequested() {}
void BackgroundWorker::SetPausedFlag(bool paused) {
  paused_.store(paused);
}

void BackgroundWorker::ThreadRoutine(void* worker) {
  static_cast<BackgroundWorker*>(worker)->Run();
}

void BackgroundWorker::Run() {
  try {
    SetPausedFlag(startPaused_);
    WorkerClock::time_point due = WorkerClock::now();
    std::unique_lock lock(mutex_);
    while (!shutdownRequested_.load()) {
      // One request per round, a pause before a resume: a request raised
      // meanwhile stays pending for the next round instead of being lost.
      if (pauseRequested_.load()) {
        pauseRequested_.store(false);
        SetPausedFlag(true);
        pausedAcknowledged_.store(true);
        changed_.notify_all();
        continue;
      }
      if (resumeRequested_.load()) {
        resumeRequested_.store(false);
        SetPausedFlag(false);
        resumedAcknowledged_.store(true);
        changed_.notify_all();
        continue;
      }
      if (wakeUp_) {
        wakeUp_ = false;
        due = WorkerClock::now();
      }
      if (!paused_.load() && WorkerClock::now() >= due) {
        lock.unlock();
        uint32_t wait = 0;
        try {
          wait = DoWork();
        } catch (const InterruptWorkException&) {
        }
        due = WorkerClock::now() + StepWait(wait);
        lock.lock();
        continue;
      }
      const auto pending = [this] {
        return shutdownRequested_.load() || pauseRequested_.load() || resumeRequested_.load() || wakeUp_;
      };
      // A paused worker has nothing due: it sleeps until a request.
      if (paused_.load())
        changed_.wait(lock, pending);
      else
        changed_.wait_until(lock, due, pending);
    }
    shutdownRequested_.store(false);
    // Last touch of the worker: its owner may destroy it as soon as it sees
    // this, which it can only once the lock is given back.
    shutdownDone_.store(true);
    changed_.notify_all();
  } catch (...) {
    // The thread ends without reporting a shutdown; Shutdown then times out.
  }
}

PauseBackgroundWorker::PauseBackgroundWorker(BackgroundWorker& worker, uint32_t seconds)
    : worker_(worker), seconds_(seconds) {
  worker_.Pause(seconds_);
}

PauseBackgroundWorker::~PauseBackgroundWorker() {
  try {
    worker_.Resume(seconds_);
  } catch (...) {
  }
}
