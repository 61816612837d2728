#pragma once

// Thread groups and stop requests.
//
// A ThreadGroup runs many short-lived jobs on joinable threads for one owner:
// it reaps the threads that have ended whenever it starts a new one and joins
// the rest when the owner shuts down. It is not locked: the owner calls it from
// one thread at a time.
//
// Stop requests are cooperative cancellation: long work calls an Interruptor's
// ThrowOnStopRequest at points where it may stop, and an EventInterruptor
// throws StopRequest while its stop event is set; a ThreadInterruptor while
// its own flag is set.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "platform/Callable.h"
#include "platform/Event.h"
#include "platform/Thread.h"

// A thread body that runs a copy of a function and drops whatever escapes it,
// so that a group thread never ends the process.
class CallableFunction : public Callable<void()> {
public:
  explicit CallableFunction(std::function<void()> function) : function_(std::move(function)) {}
  void operator()() override;

private:
  std::function<void()> function_;
};

class ThreadGroup {
public:
  ThreadGroup() = default;
  // Joins every thread first.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Takes the body and starts a thread running it; throws ThreadError when no
  // thread could start (the body is deleted then).
  void CreateThread(std::unique_ptr<Callable<void()>> body);
  // Joins and removes every entry whose thread has finished.
  void ReapFinishedThreads();
  // Joins every thread in order, then empties the group. Blocks until every
  // body has returned, so bodies watch a stop event.
  void JoinAll();

  unsigned int NumberOfThreads() const;
  // Reaps first.
  unsigned int NumberOfActiveThreads();

private:
  using Entry = std::pair<UnixPlatform::Thread, std::shared_ptr<Callable<void()>>>;
  static bool TryJoinThreadGroupPair(const Entry& entry);
  static void JoinThreadGroupPair(const Entry& entry);

  std::list<Entry> entries_;
};

// The usual entry: reaps the group's ended threads, then starts a thread
// running a copy of function.
void CreateThread(ThreadGroup& group, const std::function<void()>& function);

// Thrown by an interruptor that sees its stop condition; not an error, it
// unwinds the work up to the loop that owns the stop event.
class StopRequest : public DebuggableException {};

// Never interrupts.
class Interruptor {
public:
  Interruptor() = default;
  virtual ~Interruptor() = default;
  virtual void ThrowOnStopRequest() const;
};

// Throws StopRequest while the stop event is set; never waits.
class EventInterruptor : public Interruptor {
public:
  explicit EventInterruptor(const UnixPlatform::Event& stop) : stop_(stop) {}
  void ThrowOnStopRequest() const override;

private:
  const UnixPlatform::Event& stop_;
};

// Throws StopRequest while its flag is set. The owner sets and clears the flag
// (a suspend that can be undone), which an event shared with other work could
// not do without stopping that work too; the workers that poll it never wait.
class ThreadInterruptor : public Interruptor {
public:
  ThreadInterruptor() = default;
  ThreadInterruptor(const ThreadInterruptor&) = delete;
  ThreadInterruptor& operator=(const ThreadInterruptor&) = delete;

  void SetStopRequest(bool stop) noexcept { stop_.store(stop, std::memory_order_release); }
  bool IsStopRequested() const noexcept { return stop_.load(std::memory_order_acquire); }
  void ThrowOnStopRequest() const override;

private:
  std::atomic<bool> stop_{false};
};

// Checks for a stop request before every call it passes on to its target.
class InterruptibleReceiver : public DataReceiver {
public:
  InterruptibleReceiver() = default;
  // Binds the receiver; returns it.
  InterruptibleReceiver& operator()(Interruptor& interruptor, DataReceiver& target);

  void Start() override;
  void Receive(ConstData data) override;
  // Unbinds the receiver once the target's ReceiveEnd has returned.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* target_ = nullptr;
  Interruptor* interruptor_ = nullptr;
};
