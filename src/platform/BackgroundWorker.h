#pragma once

// The base of a component that works in repeated steps on a detached thread of
// its own, and that other threads pause, resume and shut down.
//
// The derived class supplies one step, DoWork, which returns how many
// milliseconds to wait before the next one, rounded up to whole 100 ms (100 at
// least). Between steps the thread sleeps until the next step is due or a
// request comes, whichever is first; while paused it sleeps until a request.
// A request wakes the thread, and the caller of a request wakes as soon as the
// thread has taken it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/DebuggableException.h"

// Thrown by a step to give it up quietly; the loop goes on.
class InterruptWorkException : public DebuggableException {};

class BackgroundWorker {
public:
  explicit BackgroundWorker(bool startPaused);
  // The owner shuts the worker down (Shutdown returned true) before it goes.
  virtual ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Starts the worker's thread; throws ThreadPoolError when it cannot.
  void Launch();

  // Asks the thread to end and waits at most the given seconds; true once the
  // thread has left its loop.
  virtual bool Shutdown(uint32_t seconds);
  // Asks the thread to pause and waits at most the given seconds; true once the
  // thread has taken this request (it then calls no step until resumed).
  virtual bool Pause(uint32_t seconds);
  // Asks the thread to resume and waits at most the given seconds; true once the
  // thread has taken this request.
  bool Resume(uint32_t seconds);
  // Makes the next step due now (a running worker takes it at once; a paused
  // one when resumed). Waits for nothing.
  void WakeUp();

  // The thread's function; the argument is the worker.
  static void ThreadRoutine(void* worker);

  // One step of work; returns the milliseconds to wait before the next step.
  virtual uint32_t DoWork() = 0;
  // Run on the requesting thread, so a long step can be cut short.
  virtual void NotifyShutdownRequested();
  virtual void NotifyPauseRequested();
  // Run on the worker thread when it starts and when it takes a pause (true)
  // or resume (false) request.
  virtual void SetPausedFlag(bool paused);

protected:
  bool IsPaused() const { return paused_.load(); }
  // Raised and not yet taken by the worker: a long step polls these to give itself up.
  bool IsShutdownRequested() const { return shutdownRequested_.load(); }
  bool IsPauseRequested() const { return pauseRequested_.load(); }

private:
  using WorkerClock = std::chrono::steady_clock;

  void Run();
  // Raises the request under the lock and wakes the thread.
  void Raise(std::atomic<bool>& request, std::atomic<bool>* acknowledgement);
  bool WaitFor(const std::atomic<bool>& flag, uint32_t seconds);

  // Every flag below changes under the lock, and each change wakes the other
  // side; the flags stay atomic so that a step reads the requests without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> shutdownRequested_{false};
  std::atomic<bool> shutdownDone_{false};
  std::atomic<bool> pauseRequested_{false};
  std::atomic<bool> pausedAcknowledged_{false};
  std::atomic<bool> resumeRequested_{false};
  std::atomic<bool> resumedAcknowledged_{false};
  bool wakeUp_ = false;
  const bool startPaused_;
  std::atomic<bool> paused_;
};

// Pauses a worker for the lifetime of a scope; the results are ignored.
class PauseBackgroundWorker {
public:
  PauseBackgroundWorker(BackgroundWorker& worker, uint32_t seconds);
  ~PauseBackgroundWorker();
  PauseBackgroundWorker(const PauseBackgroundWorker&) = delete;
  PauseBackgroundWorker& operator=(const PauseBackgroundWorker&) = delete;

private:
  BackgroundWorker& worker_;
  uint32_t seconds_;
};
