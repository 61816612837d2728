/*
 * Couples a value with a mutex so that callers reach it through a pointer object that holds the
 * lock. Acquire blocks until the mutex is taken, then hands out that pointer, and its destruction
 * releases the hold. The guarded object must outlive the pointers it gave out.
 */
#pragma once

// MutexGuarded<T>: a value reached only while its own (recursive) mutex is held.

#include <utility>

#include "platform/Mutex.h"

template <class T>
class ExclusivePointer {
public:
  ExclusivePointer(T* value, UnixPlatform::Mutex* acquired) noexcept : value_(value), hold_(acquired) {}
  // Moving other.hold_ empties it, so the mutex is released once, by the new owner.
  ExclusivePointer(ExclusivePointer&& other) noexcept : value_(other.value_), hold_(other.hold_) {
    other.value_ = nullptr;
  }
  ExclusivePointer(const ExclusivePointer&) = delete;
  ExclusivePointer& operator=(const ExclusivePointer&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const noexcept { return value_; }

private:
  T* value_;
  AutoMutexAquisition hold_;
};

template <class T>
class MutexGuarded {
public:
  MutexGuarded() : value_() {}
  template <class... Args>
  explicit MutexGuarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexGuarded(const MutexGuarded&) = delete;
  MutexGuarded& operator=(const MutexGuarded&) = delete;

  ExclusivePointer<T> Acquire() { return ExclusivePointer<T>(&value_, UnixPlatform::WaitForMutex(mutex_)); }
  ExclusivePointer<const T> Acquire() const {
    return ExclusivePointer<const T>(&value_, UnixPlatform::WaitForMutex(mutex_));
  }

private:
  T value_;
  // Mutable because the const Acquire must lock too.
  mutable UnixPlatform::Mutex mutex_;
};
