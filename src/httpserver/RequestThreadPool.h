#pragma once

// The threads that run requests off the server loop, kept for the next request instead of ending with
// each: starting a thread and giving its stack back again cost more than most requests. Every endpoint
// (the owner) has workers of its own, so that an endpoint's limit on its running requests also bounds its
// threads: a worker is taken from the owner's idle ones, newest first, and a new one starts only when none
// is idle. A finished job's closing step runs once its worker counts as idle again, so an owner that counts
// its requests there never has more workers than it had requests running. Idle workers past a bound, or idle
// for longer than the idle time, end. The owner's thread alone starts jobs, reaps and joins; the workers only
// take their jobs and return.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Time.h"
#include "platform/Callable.h"
#include "platform/Thread.h"

class RequestThreadPool {
public:
  struct Bounds {
    // The most idle workers one owner keeps; a worker finishing past it ends. Above the endpoints' default
    // limit of running requests (250): a bound below what a busy endpoint runs would end workers whenever
    // its load dips and start them again as it rises, a thread start for every few requests. Workers that
    // stay idle still end after the idle time.
    uint32_t idle = 256;
    // An idle worker that has had no job for this long ends.
    TimeInterval idleTime = TimeInterval(60000000);
  };
  // Starts a joinable thread running the body (which outlives it); throws when none starts.
  using ThreadStarter = std::function<UnixPlatform::Thread(Callable<void()>&)>;

  RequestThreadPool();
  explicit RequestThreadPool(Bounds bounds, ThreadStarter starter = nullptr);
  RequestThreadPool(const RequestThreadPool&) = delete;
  RequestThreadPool& operator=(const RequestThreadPool&) = delete;
  // Joins every worker first.
  ~RequestThreadPool();

  // Runs job on an idle worker of the owner, or on a new one, then finish once the worker is idle again (or
  // on its way out). Whatever either throws is dropped. Throws what starting a thread throws (neither
  // runs then).
  void Run(const void* owner, std::function<void()> job, std::function<void()> finish);
  // Joins the workers that have ended.
  void Reap();
  // Waits for every running job and its closing step, then ends and joins every worker. Later jobs start
  // new workers.
  void JoinAll();

  // The owner's workers, busy and idle (none that is ending).
  uint32_t Workers(const void* owner) const;
  uint32_t IdleWorkers(const void* owner) const;

private:
  struct Worker;
  struct Group {
    // Newest last: the next job goes to the back, so the front ones reach their idle time.
    std::vector<Worker*> idle;
    uint32_t workers = 0;
  };
  void Serve(Worker& worker);
  // With the lock held: the worker is no longer counted and will be joined.
  void Retire(Worker& worker);

  Bounds bounds_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::map<const void*, Group> groups_;
  // Every worker whose thread has not been joined.
  std::list<std::unique_ptr<Worker>> workers_;
  // Retired workers not yet reaped.
  std::vector<Worker*> retired_;
  // Whether retired_ holds any, read without the lock on every pass of the loop.
  std::atomic<bool> anyRetired_{false};
};
