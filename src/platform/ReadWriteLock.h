#pragma once

// Scoped holders of pthread read-write locks, and the error their pthread
// calls raise.

#include <pthread.h>

#include <cstdint>

#include "text/Exceptions.h"

// A failing pthread read-write-lock call; the message is MakeErrorString of the number.
class PthreadError : public ExceptionPL {
public:
  explicit PthreadError(int errorNumber);
  int32_t ErrorNumber() const { return errorNumber_; }

private:
  int32_t errorNumber_;
};

// Holds a read lock for its scope. When the lock cannot be taken the
// constructor throws PthreadError and no holder exists.
class ReadLockAquisition {
public:
  explicit ReadLockAquisition(pthread_rwlock_t& lock);
  // Never throws: a failing release is dropped.
  ~ReadLockAquisition();
  ReadLockAquisition(const ReadLockAquisition&) = delete;
  ReadLockAquisition& operator=(const ReadLockAquisition&) = delete;

private:
  pthread_rwlock_t* lock_;
};
