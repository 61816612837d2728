#pragma once

// A pthread read-write lock, its scoped read and write holders, and the error their pthread calls raise.
// The lock is set up by the static initialiser, not by pthread_rwlock_init, so that a lock of a
// process-wide object is ready before any constructor of any file runs (constant initialisation).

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

// A read-write lock with default attributes, destroyed with the object.
class ReaderWriterLock {
public:
  constexpr ReaderWriterLock() noexcept : lock_(PTHREAD_RWLOCK_INITIALIZER) {}
  ~ReaderWriterLock() { pthread_rwlock_destroy(&lock_); }
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  pthread_rwlock_t& Native() noexcept { return lock_; }

private:
  pthread_rwlock_t lock_;
};

// Holds a read lock for its scope. When the lock cannot be taken the
// constructor throws PthreadError and no holder exists.
class ReadLockAquisition {
public:
  explicit ReadLockAquisition(pthread_rwlock_t& lock);
  explicit ReadLockAquisition(ReaderWriterLock& lock) : ReadLockAquisition(lock.Native()) {}
  // Never throws: a failing release is dropped.
  ~ReadLockAquisition();
  ReadLockAquisition(const ReadLockAquisition&) = delete;
  ReadLockAquisition& operator=(const ReadLockAquisition&) = delete;

private:
  pthread_rwlock_t* lock_;
};

// Holds the write lock for its scope, with the same rules as the read holder.
class WriteLockAquisition {
public:
  explicit WriteLockAquisition(pthread_rwlock_t& lock);
  explicit WriteLockAquisition(ReaderWriterLock& lock) : WriteLockAquisition(lock.Native()) {}
  // Never throws: a failing release is dropped.
  ~WriteLockAquisition();
  WriteLockAquisition(const WriteLockAquisition&) = delete;
  WriteLockAquisition& operator=(const WriteLockAquisition&) = delete;

private:
  pthread_rwlock_t* lock_;
};
