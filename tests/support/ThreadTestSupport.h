#pragma once

// Helpers for tests of the thread layer. Header-only: the support library
// itself links none of the project's libraries.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Callable.h"
#include "support/TestSupport.h"

namespace TestSupport {

// A thread body that runs a function; unlike CallableFunction it lets what the function throws escape.
class FunctionBody : public Callable<void()> {
public:
  explicit FunctionBody(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() override { f_(); }

private:
  std::function<void()> f_;
};

// Counts arrivals; a test waits for a number of them, or holds arrivals until it opens.
class CountingGate {
public:
  void Arrive() {
    std::scoped_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  // Arrives, then waits until the gate opens.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the gate opens; false when it has not within 30 seconds (on an idle machine: Scaled), so
  // that a failed test's threads end.
  bool AwaitOpen() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Scaled(std::chrono::seconds(30)), [this] { return open_; });
  }
  // False when the count has not arrived within 30 seconds (on an idle machine).
  bool Await(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Scaled(std::chrono::seconds(30)), [&] { return arrived_ >= count; });
  }
  int Arrived() {
    std::scoped_lock lock(mutex_);
    return arrived_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Polls until the condition holds; false when it did not within 30 s (on an idle machine).
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace TestSupport
