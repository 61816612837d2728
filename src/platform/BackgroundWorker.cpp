#include "platform/BackgroundWorker.h"

#include "core/StringPL.h"
#include "platform/Thread.h"

namespace {

constexpr uint32_t kTickMilliseconds = 100;
constexpr uint32_t kCallerPollMilliseconds = 1000;

} // namespace

BackgroundWorker::BackgroundWorker(bool startPaused) : startPaused_(startPaused), paused_(startPaused) {}

BackgroundWorker::~BackgroundWorker() = default;

void BackgroundWorker::Launch() {
  LaunchThread(&ThreadRoutine, this);
}

bool BackgroundWorker::WaitFor(const std::atomic<bool>& flag, uint32_t seconds) {
  if (flag.load())
    return true;
  while (seconds != 0) {
    --seconds;
    MilliSecondSleep(kCallerPollMilliseconds);
    if (flag.load())
      break;
  }
  return flag.load();
}

bool BackgroundWorker::Shutdown(uint32_t seconds) {
  shutdownRequested_.store(true);
  NotifyShutdownRequested();
  return WaitFor(shutdownDone_, seconds);
}

bool BackgroundWorker::Pause(uint32_t seconds) {
  // An acknowledgement of an earlier request must not answer this one.
  pausedAcknowledged_.store(false);
  pauseRequested_.store(true);
  NotifyPauseRequested();
  return WaitFor(pausedAcknowledged_, seconds);
}

bool BackgroundWorker::Resume(uint32_t seconds) {
  resumedAcknowledged_.store(false);
  resumeRequested_.store(true);
  return WaitFor(resumedAcknowledged_, seconds);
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
    uint32_t wait = 0;
    while (!shutdownRequested_.load()) {
      // A request is taken before it is acknowledged, so that one raised
      // meanwhile stays pending for the next tick instead of being lost.
      if (pauseRequested_.exchange(false)) {
        SetPausedFlag(true);
        pausedAcknowledged_.store(true);
      } else if (resumeRequested_.exchange(false)) {
        SetPausedFlag(false);
        resumedAcknowledged_.store(true);
      }
      if (!paused_.load() && wait == 0) {
        try {
          wait = DoWork();
        } catch (const InterruptWorkException&) {
        }
      }
      wait = wait < kTickMilliseconds ? 0 : wait - kTickMilliseconds;
      MilliSecondSleep(kTickMilliseconds);
    }
    shutdownRequested_.store(false);
    // Last touch of the worker: its owner may destroy it as soon as it sees this.
    shutdownDone_.store(true);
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
