/*
 * Lets threads block until one of up to three events is set or an interval passes. A wait builds
 * an EventSignal on its own stack, links it to each event in argument order, sleeps on the
 * signal's condition and unlinks again. SetEvent walks the event's links and fires their signals.
 * The event's mutex guards both its flag and its link list, so a wait either finds the flag set
 * while linking or is in the list when SetEvent walks it.
 */
#include "platform/Event.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/Timeout.h"

namespace UnixPlatform {

namespace {

// Waits of this many milliseconds or more have no deadline.
constexpr int64_t kNoLimitMilliseconds = 0xFFFFFFFFLL;

// pthread_cond_timedwait reads its deadline on the condition's clock, so WaitDeadlineClock must be
// the clock that ConvertToTimeout counts from.
void InitializeMonotonicCondition(pthread_cond_t& condition) {
  CondAttr<EventError> attr;
  ThrowError<EventError>(pthread_condattr_setclock(attr.Get(), WaitDeadlineClock));
  ThrowError<EventError>(pthread_cond_init(&condition, attr.Get()));
}

} // namespace

// ---- Event

Event::Event() = default;

Event::~Event() {
  // The nodes belong to waits that are over; only forget them.
  first_ = nullptr;
  last_ = nullptr;
}

void Event::SetEvent() {
  AutoMutexAquisition held(WaitForMutex(mutex_));
  signaled_.store(true, std::memory_order_release);
  // RemoveSignal needs the mutex held here, so a woken waiter cannot take its link or signal away
  // during the walk.
  for (EventLink* link = first_; link != nullptr;) {
    EventLink* next = link->next_;
    link->Signal().Fire(*this);
    link = next;
  }
}

// A waiter that has already been fired still returns this event, because fired_ in its signal is
// not cleared.
void Event::ResetEvent() {
  AutoMutexAquisition held(WaitForMutex(mutex_));
  signaled_.store(false, std::memory_order_release);
}

void Event::AddSignal(EventLink& link) const {
  AutoMutexAquisition held(WaitForMutex(mutex_));
  if (signaled_.load(std::memory_order_relaxed))
    throw AlreadySignaled(this);
  link.previous_ = last_;
  link.next_ = nullptr;
  link.list_ = this;
  if (last_ != nullptr)
    last_->next_ = &link;
  else
    first_ = &link;
  last_ = &link;
}

void Event::RemoveSignal(EventLink& link) const {
  AutoMutexAquisition held(WaitForMutex(mutex_));
  // list_ is null for a link that was never added or is already removed, so a repeated removal
  // does nothing.
  if (link.list_ != this)
    return;
  if (link.previous_ != nullptr)
    link.previous_->next_ = link.next_;
  else
    first_ = link.next_;
  if (link.next_ != nullptr)
    link.next_->previous_ = link.previous_;
  else
    last_ = link.previous_;
  link.next_ = link.previous_ = nullptr;
  link.list_ = nullptr;
}

std::size_t Event::LinkCount() const {
  AutoMutexAquisition held(WaitForMutex(mutex_));
  std::size_t count = 0;
  for (const EventLink* link = first_; link != nullptr; link = link->next_)
    ++count;
  return count;
}

// ---- EventSignal

EventSignal::EventSignal() {
  ThrowError<EventError>(pthread_mutex_init(&lock_, nullptr));
  try {
    InitializeMonotonicCondition(condition_);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the mutex is destroyed here.
    pthread_mutex_destroy(&lock_);
    throw;
  }
}

EventSignal::EventSignal(std::function<void()> notify) : EventSignal() {
  notify_ = std::move(notify);
}

EventSignal::~EventSignal() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&lock_);
}

void EventSignal::Fire(const Event& event) {
  {
    LockedPthreadInternalMutex<EventError> locked(lock_);
    fired_ = &event;
    ThrowError<EventError>(pthread_cond_broadcast(&condition_));
  }
  if (notify_)
    notify_();
}

const Event* EventSignal::WaitOnSignal(TimeInterval interval) {
  LockedPthreadInternalMutex<EventError> locked(lock_);
  // A fire between linking and this point is not missed.
  if (fired_ != nullptr || interval.Microseconds() <= 0)
    return fired_;

  // 4,294,967,295,000 microseconds divide to exactly the limit and wait without a deadline; one
  // microsecond less gives 4,294,967,294 and a timed wait.
  if (interval.Microseconds() / 1000 >= kNoLimitMilliseconds) {
    while (fired_ == nullptr)
      ThrowError<EventError>(pthread_cond_wait(&condition_, &lock_));
  } else {
    // The deadline is absolute and computed once, so repeated wake-ups do not lengthen the wait.
    const timespec deadline = ConvertToTimeout(interval, &ThrowError<EventError>);
    // Spurious wake-ups go back to waiting: only a fire or the deadline ends it.
    while (fired_ == nullptr) {
      const int result = pthread_cond_timedwait(&condition_, &lock_, &deadline);
      // A fire that arrived just before the lock was regained is still reported, since the result
      // is fired_ and not the time-out.
      if (result == ETIMEDOUT)
        break;
      ThrowError<EventError>(result);
    }
  }
  return fired_;
}

// ---- EventLink

EventLink::EventLink(EventSignal& signal, const Event& event) : signal_(&signal), event_(&event) {
  event.AddSignal(*this);
}

EventLink::~EventLink() {
  try {
    event_->RemoveSignal(*this);
  } catch (...) {
    // Only a broken pthread mutex can fail here; a destructor cannot report it.
  }
}

// ---- free functions

void SetEvent(Event& event) {
  event.SetEvent();
}
void ResetEvent(Event& event) {
  event.ResetEvent();
}
void* GetEvent(Event&) {
  return nullptr;
}

namespace {

const Event* WaitForEvents(const Event* const* events, int count, TimeInterval interval) {
  EventSignal signal;
  // Destroyed in reverse order of linking, also when the wait throws.
  std::optional<EventLink> links[3];
  try {
    for (int i = 0; i < count; ++i)
      links[i].emplace(signal, *events[i]);
  } catch (const AlreadySignaled& found) {
    // With the first event clear and the second set, only links[0] is engaged here; resetting an
    // empty optional does nothing, and the second event is returned without looking at the third.
    for (int i = count - 1; i >= 0; --i)
      links[i].reset();
    return found.SignaledEvent();
  }
  const Event* result = signal.WaitOnSignal(interval);
  for (int i = count - 1; i >= 0; --i)
    links[i].reset();
  return result;
}

} // namespace

bool WaitForSingleEvent(const Event& event, TimeInterval interval) {
  const Event* events[] = {&event};
  return WaitForEvents(events, 1, interval) != nullptr;
}

const Event* WaitForTwoEvents(const Event& first, const Event& second, TimeInterval interval) {
  const Event* events[] = {&first, &second};
  return WaitForEvents(events, 2, interval);
}

const Event* WaitForThreeEvents(const Event& first, const Event& second, const Event& third,
                                TimeInterval interval) {
  const Event* events[] = {&first, &second, &third};
  return WaitForEvents(events, 3, interval);
}

} // namespace UnixPlatform
