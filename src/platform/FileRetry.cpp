/*
 * Runs an operation repeatedly until it succeeds or its attempts are used up, sleeping between
 * attempts for a pause that doubles. Both shared policies and any made from them go through one
 * loop, which sees the operation only as a callable returning nothing; a result travels through
 * the callable's captures. The policy itself is never changed by a run, so the attempt count and
 * current pause live on the stack.
 */
#include "platform/FileRetry.h"

#include "core/StringPL.h" // MilliSecondSleep

void FileRetryLog::LogRetrySuccess(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                                   uint32_t) const {}

void FileRetryLog::LogRetryFailure(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                                   uint32_t) const {}

// ---------------------------------------------------------------------------------------------------------------

FileRetryPolicy::FileRetryPolicy(uint32_t maxAttempts, uint32_t firstPauseMilliseconds,
                                 bool passOnEmptyLocation, FileRetrySleep sleep)
    : maxAttempts_(maxAttempts == 0 ? 1 : maxAttempts), firstPause_(firstPauseMilliseconds),
      passOnEmpty_(passOnEmptyLocation), sleep_(sleep) {}

FileRetryPolicy FileRetryPolicy::WithSleep(FileRetrySleep sleep) const {
  return FileRetryPolicy(maxAttempts_, firstPause_, passOnEmpty_, sleep);
}

void FileRetryPolicy::RunAttempts(const std::function<void()>& attempt, const UStringRef<UTF8>& operation,
                                  const FileLocation* first, const FileLocation* second,
                                  const FileRetryLog& log) const {
  uint32_t pause = firstPause_;
  // Attempts count from 1 and the limit is at least 1, so the body runs at least once; with a
  // limit of 1 the first failure is final and nothing sleeps.
  for (uint32_t number = 1;; ++number) {
    bool failed = false;
    try {
      attempt();
    } catch (const EmptyFileLocationError&) {
      // No retry can give an empty location a path.
      if (passOnEmpty_)
        throw;
      if (number >= maxAttempts_) {
        log.LogRetryFailure(operation, first, second, number);
        throw;
      }
      failed = true;
    } catch (...) {
      if (number >= maxAttempts_) {
        log.LogRetryFailure(operation, first, second, number);
        throw;
      }
      failed = true;
    }
    if (!failed) {
      // Reported outside the handlers, so that a failing report is not taken for a failed attempt.
      if (number != 1)
        log.LogRetrySuccess(operation, first, second, number);
      return;
    }
    // Outside the handler: the failed attempt's exception is released before the pause.
    if (sleep_ != nullptr)
      sleep_(pause);
    // Doubling saturates instead of wrapping: 0x80000000 * 2 would give 0 in 32 bits and end the
    // pauses.
    pause = pause > 0x7FFFFFFFu ? 0xFFFFFFFFu : pause * 2;
  }
}

const FileRetryPolicy& StandardFileRetryPolicy() {
  static const FileRetryPolicy policy(9, 40, true, &MilliSecondSleep);
  return policy;
}

// Eight attempts have seven pauses between them, 16 ms up to 1,024 ms.
const FileRetryPolicy& ShortFileRetryPolicy() {
  static const FileRetryPolicy policy(8, 16, false, &MilliSecondSleep);
  return policy;
}
