#include "httpserver/RequestThreadPool.h"

#include <algorithm>
#include <chrono>
#include <utility>

struct RequestThreadPool::Worker : Callable<void()> {
  Worker(RequestThreadPool& pool, Group& group) : pool(pool), group(group) {}
  void operator()() override {
    try {
      pool.Serve(*this);
    } catch (...) {
      // Only a failing lock gets here; a thread that throws would end the process.
    }
  }

  RequestThreadPool& pool;
  Group& group;
  // Under the pool's lock: the next job and its closing step, and the call to end.
  std::condition_variable wake;
  std::function<void()> job;
  std::function<void()> finish;
  bool stop = false;
  // In the wait for a job: only then does a job need a wake. A worker that is still finishing its last job
  // finds the next one when it takes the lock again, without a wake or a sleep.
  bool waiting = false;
  // The owner's thread alone uses these.
  UnixPlatform::Thread thread;
  std::list<std::unique_ptr<Worker>>::iterator at;
};

RequestThreadPool::RequestThreadPool() : RequestThreadPool(Bounds()) {}

RequestThreadPool::RequestThreadPool(Bounds bounds, ThreadStarter starter)
    : bounds_(bounds), starter_(std::move(starter)) {
  if (!starter_)
    starter_ = [](Callable<void()>& body) { return UnixPlatform::CreateThread(body); };
}

RequestThreadPool::~RequestThreadPool() {
  try {
    JoinAll();
  } catch (...) {
    // A failed join leaves nothing that could still be waited for.
  }
}

void RequestThreadPool::Run(const void* owner, std::function<void()> job, std::function<void()> finish) {
  Reap();
  std::unique_lock<std::mutex> lock(mutex_);
  Group& group = groups_[owner];
  if (!group.idle.empty()) {
    Worker& worker = *group.idle.back();
    group.idle.pop_back();
    worker.job = std::move(job);
    worker.finish = std::move(finish);
    const bool asleep = worker.waiting;
    lock.unlock();
    // A worker with a job never ends on its own, and only this thread joins: it is still there.
    if (asleep)
      worker.wake.notify_one();
    return;
  }
  workers_.push_back(std::make_unique<Worker>(*this, group));
  Worker& worker = *workers_.back();
  worker.at = std::prev(workers_.end());
  worker.job = std::move(job);
  worker.finish = std::move(finish);
  ++group.workers;
  // Not under the lock: workers going idle meanwhile need not wait for the new thread.
  lock.unlock();
  try {
    worker.thread = starter_(worker);
  } catch (...) {
    lock.lock();
    --group.workers;
    workers_.erase(worker.at);
    throw;
  }
}

void RequestThreadPool::Serve(Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(bounds_.idleTime.Microseconds());
    worker.waiting = true;
    while (!worker.job && !worker.stop)
      if (worker.wake.wait_until(lock, deadline) == std::cv_status::timeout && !worker.job)
        break;
    worker.waiting = false;
    if (!worker.job) {
      Retire(worker);
      return;
    }
    std::function<void()> job = std::move(worker.job);
    std::function<void()> finish = std::move(worker.finish);
    worker.job = nullptr;
    worker.finish = nullptr;
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    // What the job holds goes before the worker is idle again.
    job = nullptr;
    lock.lock();
    const bool ending = worker.stop || worker.group.idle.size() >= bounds_.idle;
    if (ending)
      Retire(worker);
    else
      worker.group.idle.push_back(&worker);
    lock.unlock();
    try {
      finish();
    } catch (...) {
    }
    finish = nullptr;
    if (ending)
      return;
    lock.lock();
  }
}

void RequestThreadPool::Retire(Worker& worker) {
  auto& idle = worker.group.idle;
  const auto at = std::find(idle.begin(), idle.end(), &worker);
  if (at != idle.end())
    idle.erase(at);
  --worker.group.workers;
  retired_.push_back(&worker);
  anyRetired_.store(true, std::memory_order_release);
}

void RequestThreadPool::Reap() {
  if (!anyRetired_.load(std::memory_order_acquire))
    return;
  std::vector<Worker*> retired;
  {
    std::scoped_lock lock(mutex_);
    retired.swap(retired_);
    anyRetired_.store(false, std::memory_order_relaxed);
  }
  // Joined outside the lock: giving a stack back may take a while, and the workers need the lock.
  std::vector<Worker*> running;
  std::vector<Worker*> joined;
  for (Worker* worker : retired)
    (UnixPlatform::TryJoinThread(worker->thread) ? joined : running).push_back(worker);
  std::list<std::unique_ptr<Worker>> gone;
  std::scoped_lock lock(mutex_);
  retired_.insert(retired_.end(), running.begin(), running.end());
  if (!retired_.empty())
    anyRetired_.store(true, std::memory_order_release);
  for (Worker* worker : joined)
    gone.splice(gone.end(), workers_, worker->at);
}

void RequestThreadPool::JoinAll() {
  {
    std::scoped_lock lock(mutex_);
    for (const auto& worker : workers_) {
      worker->stop = true;
      worker->wake.notify_one();
    }
  }
  // Only this thread adds or removes workers, so the list holds still while the workers end.
  while (!workers_.empty()) {
    UnixPlatform::JoinThread(workers_.front()->thread);
    std::unique_ptr<Worker> gone;
    std::scoped_lock lock(mutex_);
    gone = std::move(workers_.front());
    workers_.pop_front();
    retired_.erase(std::remove(retired_.begin(), retired_.end(), gone.get()), retired_.end());
  }
  std::scoped_lock lock(mutex_);
  groups_.clear();
  anyRetired_.store(false, std::memory_order_relaxed);
}

uint32_t RequestThreadPool::Workers(const void* owner) const {
  std::scoped_lock lock(mutex_);
  const auto at = groups_.find(owner);
  return at == groups_.end() ? 0 : at->second.workers;
}

uint32_t RequestThreadPool::IdleWorkers(const void* owner) const {
  std::scoped_lock lock(mutex_);
  const auto at = groups_.find(owner);
  return at == groups_.end() ? 0 : static_cast<uint32_t>(at->second.idle.size());
}
