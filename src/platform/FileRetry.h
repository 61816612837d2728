#pragma once

// Retrying file operations. File operations on a busy or slow file system fail now and then for reasons that
// pass (a file held open elsewhere, a directory being listed, a network file system hiccup), so many of them
// run again after a short, growing pause. A FileRetryLog is told when an operation succeeded only after
// failures, or failed for good.
//
// Standard policy: at most 9 attempts, pauses of 40 ms doubling (10.2 s in all); EmptyFileLocationError is
// passed on at once. Short policy (modification times, flushes to disk): at most 8 attempts, pauses of
// 16 ms doubling (2.032 s in all); every exception is retried.

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/Text.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"

// The hook told about retried operations. The base reports nothing; every caller passes a plain one unless
// it wants the reports. Constructed on the stack and passed by const reference.
class FileRetryLog {
public:
  // Once, when an operation succeeded after at least one failure; attempts is the succeeding attempt.
  virtual void LogRetrySuccess(const UStringRef<UTF8>& operation, const FileLocation* first,
                               const FileLocation* second, uint32_t attempts) const;
  // Once, when the last allowed attempt failed, just before its exception is passed on.
  virtual void LogRetryFailure(const UStringRef<UTF8>& operation, const FileLocation* first,
                               const FileLocation* second, uint32_t attempts) const;
};

// Blocks the calling thread for the pause between attempts.
using FileRetrySleep = void (*)(uint32_t milliseconds);

class FileRetryPolicy {
public:
  // maxAttempts of 0 counts as 1.
  FileRetryPolicy(uint32_t maxAttempts, uint32_t firstPauseMilliseconds, bool passOnEmptyLocation,
                  FileRetrySleep sleep);

  // The same policy with another way of pausing.
  FileRetryPolicy WithSleep(FileRetrySleep sleep) const;

  uint32_t MaxAttempts() const noexcept { return maxAttempts_; }
  uint32_t FirstPause() const noexcept { return firstPause_; }
  bool PassesOnEmptyLocation() const noexcept { return passOnEmpty_; }

  // Runs body until it returns or the attempts are used up; then passes the last exception on unchanged.
  // first and second are what the log is told (second is null for one-location operations).
  template <class Body>
  std::invoke_result_t<Body&> Run(Body&& body, const UStringRef<UTF8>& operation, const FileLocation* first,
                                  const FileLocation* second, const FileRetryLog& log) const {
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
      RunAttempts(std::function<void()>([&body] { body(); }), operation, first, second, log);
    } else {
      std::optional<Result> result;
      RunAttempts(std::function<void()>([&body, &result] { result.emplace(body()); }), operation, first,
                  second, log);
      return std::move(*result);
    }
  }

private:
  void RunAttempts(const std::function<void()>& attempt, const UStringRef<UTF8>& operation,
                   const FileLocation* first, const FileLocation* second, const FileRetryLog& log) const;

  uint32_t maxAttempts_;
  uint32_t firstPause_;
  bool passOnEmpty_;
  FileRetrySleep sleep_;
};

// 9 attempts, 40 ms doubling, EmptyFileLocationError passed on at once; pauses with MilliSecondSleep.
const FileRetryPolicy& StandardFileRetryPolicy();
// 8 attempts, 16 ms doubling, every exception retried; pauses with MilliSecondSleep.
const FileRetryPolicy& ShortFileRetryPolicy();

namespace FileRetryDetail {
template <class T>
inline constexpr bool kIsLocation = std::is_base_of_v<UnixPlatform::FileLocation, std::decay_t<T>>;
} // namespace FileRetryDetail

// The standard policy over an operation of one location: operation(location).
template <class Operation>
decltype(auto) RetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name,
                                  const FileLocation& location, const FileRetryLog& log,
                                  const FileRetryPolicy& policy = StandardFileRetryPolicy()) {
  return policy.Run([&] { return operation(location); }, name, &location, nullptr, log);
}

// Over an operation of two locations, operation(from, to); both are reported.
template <class Operation>
decltype(auto) RetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name,
                                  const FileLocation& from, const FileLocation& to, const FileRetryLog& log,
                                  const FileRetryPolicy& policy = StandardFileRetryPolicy()) {
  return policy.Run([&] { return operation(from, to); }, name, &from, &to, log);
}

// Over an operation of a location and creation settings (FileCreatingInfo, DirectoryCreatingInfo),
// operation(location, info); only the location is reported.
template <class Operation, class Info>
requires(!FileRetryDetail::kIsLocation<Info>) decltype(auto)
    RetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name, const FileLocation& location,
                       const Info& info, const FileRetryLog& log,
                       const FileRetryPolicy& policy = StandardFileRetryPolicy()) {
  return policy.Run([&] { return operation(location, info); }, name, &location, nullptr, log);
}

// The same shapes under the short policy.
template <class Operation>
decltype(auto) ShortRetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name,
                                       const FileLocation& location, const FileRetryLog& log) {
  return RetryFileOperation(std::forward<Operation>(operation), name, location, log, ShortFileRetryPolicy());
}
template <class Operation>
decltype(auto) ShortRetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name,
                                       const FileLocation& from, const FileLocation& to,
                                       const FileRetryLog& log) {
  return RetryFileOperation(std::forward<Operation>(operation), name, from, to, log, ShortFileRetryPolicy());
}
template <class Operation, class Info>
requires(!FileRetryDetail::kIsLocation<Info>) decltype(auto)
    ShortRetryFileOperation(Operation&& operation, const UStringRef<UTF8>& name, const FileLocation& location,
                            const Info& info, const FileRetryLog& log) {
  return RetryFileOperation(std::forward<Operation>(operation), name, location, info, log,
                            ShortFileRetryPolicy());
}
