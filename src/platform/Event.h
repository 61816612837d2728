#pragma once

// Manual-reset events. Once set, an event stays set until it is reset; every
// thread waiting for it wakes, and a wait that starts while it is set returns
// at once. A thread can wait for one, two or three events with a time-out.
//
// Each wait owns one wake-up object (EventSignal) and links it to every event
// it waits for (EventLink); setting an event fires every linked wake-up object.
// Lock order: an event's mutex, then a wake-up object's lock, never the other
// way round.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/DebuggableException.h"
#include "core/Time.h"
#include "platform/Mutex.h"

namespace UnixPlatform {

class Event;
class EventLink;

// A failing pthread call of a wait; carries the error number it returned.
class EventError : public DebuggableException {
public:
  explicit EventError(int errorNumber) : errorNumber_(static_cast<int32_t>(errorNumber)) {}
  int32_t ErrorNumber() const { return errorNumber_; }

private:
  int32_t errorNumber_;
};

// Raised while linking to an event that is already set; the wait functions
// catch it and report that event.
class AlreadySignaled : public DebuggableException {
public:
  explicit AlreadySignaled(const Event* event) : event_(event) {}
  const Event* SignaledEvent() const { return event_; }

private:
  const Event* event_;
};

class Event {
public:
  Event();
  // No thread may be waiting.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void SetEvent();
  void ResetEvent();

  // Linking changes the list of waiters, but not the event's state: waits take
  // a const event.
  void AddSignal(EventLink& link) const;
  void RemoveSignal(EventLink& link) const;

  // The number of wake-up objects linked right now (the waits in progress).
  std::size_t LinkCount() const;

  // Whether the event is set, without taking its mutex: the stop checks that every transfer makes at each
  // callback would otherwise queue all request threads on the one service-wide stop event.
  bool IsSet() const noexcept { return signaled_.load(std::memory_order_acquire); }

private:
  mutable Mutex mutex_;
  mutable EventLink* first_ = nullptr;
  mutable EventLink* last_ = nullptr;
  // Written under the mutex; read without it by IsSet.
  std::atomic<bool> signaled_{false};
};

// The wake-up object of one wait, on the waiting thread's stack.
class EventSignal {
public:
  EventSignal();
  // Also calls notify on every fire, for a waiter that sleeps in something else (a readiness wait) rather
  // than in WaitOnSignal. It runs on the thread setting the event, with the event's mutex held: it must
  // neither block nor touch the event.
  explicit EventSignal(std::function<void()> notify);
  ~EventSignal();
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  // Records the event and wakes the waiter; a later fire replaces an earlier one.
  void Fire(const Event& event);
  // The event that fired this signal, or null when the interval passed first.
  // An interval of 0 or less only tests; one of 4,294,967,295 ms or more waits
  // without limit. A wake-up without a fire keeps waiting.
  const Event* WaitOnSignal(TimeInterval interval);

private:
  pthread_mutex_t lock_;
  pthread_cond_t condition_;
  const Event* fired_ = nullptr;
  std::function<void()> notify_;
};

// The registration of one wake-up object on one event, for one wait.
class EventLink {
public:
  // Throws AlreadySignaled when the event is set; nothing is linked then.
  EventLink(EventSignal& signal, const Event& event);
  ~EventLink();
  EventLink(const EventLink&) = delete;
  EventLink& operator=(const EventLink&) = delete;

  EventSignal& Signal() const { return *signal_; }

private:
  friend class Event;
  EventLink* next_ = nullptr;
  EventLink* previous_ = nullptr;
  const Event* list_ = nullptr;
  EventSignal* signal_;
  const Event* event_;
};

void SetEvent(Event& event);
void ResetEvent(Event& event);
// The native handle of an event; there is none on this platform.
void* GetEvent(Event& event);

// True when the event is set or becomes set within the interval.
bool WaitForSingleEvent(const Event& event, TimeInterval interval);
// The event found set (the first in argument order) or the one that woke the
// waiter (the last to fire); null when the interval passed.
const Event* WaitForTwoEvents(const Event& first, const Event& second, TimeInterval interval);
const Event* WaitForThreeEvents(const Event& first, const Event& second, const Event& third,
                                TimeInterval interval);

} // namespace UnixPlatform

// The settable event handed to waiters (the service-wide stop event and others).
using EventMaster = UnixPlatform::Event;
