#pragma once

// The identity of one thing to download, the answer given for it, and the outcome of an attempt. Every
// part of the download service keys its queues, database rows, request lines and cache files by
// DownloadRequestTarget, so its kinds, equality and order must stay as they are. (The decimal collector
// kept with them is core's Uint64Maker.)

#include <cstdint>
#include <exception>
#include <vector>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "net/URL.h"

// Both absent: equal; one absent: unequal; else the values' own ==.
template <class T>
bool NullOrEqual(const NullOr<T>& a, const NullOr<T>& b) {
  if (a.IsNull() || b.IsNull())
    return a.IsNull() && b.IsNull();
  return *a == *b;
}

// A present value sorts before an absent one; two absent values are equivalent.
template <class T>
bool NullOrLessThan(const NullOr<T>& a, const NullOr<T>& b) {
  if (a.IsNull())
    return false;
  if (b.IsNull())
    return true;
  return *a < *b;
}

// A target that would be of none of the three kinds.
class NotADownloadRequestTarget : public std::exception {};

class DownloadRequestTarget {
public:
  // NotADownloadRequestTarget unless the five values make one of the three kinds.
  // Taken by value: the factories and the readers hand over what they built.
  DownloadRequestTarget(NullOr<ActionID> action, NullOr<uint32_t> index, std::vector<OpenSSLHashValue> hashes,
                        NullOr<unsigned long long> size, NullOr<URL> url);

  // The whole download list of an action.
  static DownloadRequestTarget URLRequest(ActionID action);
  // One entry of an action's list; the hash list holds the hash when one is given.
  static DownloadRequestTarget Indexed(ActionID action, uint32_t index, const URL& url,
                                       const NullOr<OpenSSLHashValue>& hash,
                                       const NullOr<unsigned long long>& size);
  // A file named by its hash; an empty hash list is refused.
  static DownloadRequestTarget Dynamic(ActionID action, const std::vector<OpenSSLHashValue>& hashes,
                                       unsigned long long size, const URL& url);
  static DownloadRequestTarget Dynamic(ActionID action, const OpenSSLHashValue& hash, unsigned long long size,
                                       const URL& url);

  bool IsURLRequest() const noexcept;
  bool IsIndexed() const noexcept;
  bool IsDynamic() const noexcept;

  const NullOr<ActionID>& Action() const noexcept { return action_; }
  const NullOr<uint32_t>& Index() const noexcept { return index_; }
  const std::vector<OpenSSLHashValue>& Hashes() const noexcept { return hashes_; }
  const NullOr<unsigned long long>& Size() const noexcept { return size_; }
  const NullOr<URL>& Url() const noexcept { return url_; }

  friend bool operator==(const DownloadRequestTarget& a, const DownloadRequestTarget& b);
  friend bool operator!=(const DownloadRequestTarget& a, const DownloadRequestTarget& b) { return !(a == b); }
  // Action, hash list (digest bytes), size, index, url; the first that differs decides.
  friend bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b);

private:
  NullOr<ActionID> action_;
  NullOr<uint32_t> index_;
  std::vector<OpenSSLHashValue> hashes_;
  NullOr<unsigned long long> size_;
  NullOr<URL> url_;
};

class DownloadResponse {
public:
  enum Status : int32_t { Available = 0, InProcess = 1 };

  // The target's first hash, when it has one, with its action and index.
  DownloadResponse(const DownloadRequestTarget& target, Status status);
  DownloadResponse(const NullOr<ActionID>& action, const NullOr<uint32_t>& index,
                   const NullOr<OpenSSLHashValue>& hash, Status status);

  const NullOr<OpenSSLHashValue>& Hash() const noexcept { return hash_; }
  const NullOr<ActionID>& Action() const noexcept { return action_; }
  const NullOr<uint32_t>& Index() const noexcept { return index_; }
  Status GetStatus() const noexcept { return status_; }

  friend bool operator==(const DownloadResponse& a, const DownloadResponse& b);
  friend bool operator<(const DownloadResponse& a, const DownloadResponse& b);

private:
  NullOr<OpenSSLHashValue> hash_;
  NullOr<ActionID> action_;
  NullOr<uint32_t> index_;
  Status status_;
};

class DownloadError {
public:
  enum DownloadErrorCode : uint32_t { DownloadWhitelistFailure = 0, RemovedFromCache = 1, Generic = 2 };

  DownloadError() = default;
  DownloadError(DownloadErrorCode code, const UStringRef<UTF8>& text) : code_(code), text_(text) {}

  DownloadErrorCode Code() const noexcept { return code_; }
  UStringRef<UTF8> Text() const noexcept { return text_.Ref(); }

  friend bool operator==(const DownloadError& a, const DownloadError& b);

private:
  DownloadErrorCode code_ = Generic;
  CopiedUString<UTF8> text_;
};

class CompletedDownload {
public:
  enum Result : uint32_t { Failed = 0, Succeeded = 1, Interrupted = 2 };

  CompletedDownload(const DownloadRequestTarget& target, Result result, const NullOr<OpenSSLHashValue>& hash,
                    const NullOr<DownloadError>& error)
      : target(target), result(result), error(error), hash(hash) {}

  DownloadRequestTarget target;
  Result result;
  NullOr<DownloadError> error;
  NullOr<OpenSSLHashValue> hash;
};

// Whether a target whose last attempt failed may start before its retry interval has passed.
class DownloadWhen {
public:
  enum When : uint32_t { Normal = 0, Immediately = 1 };

  DownloadWhen(When when) noexcept : when_(when) {} // NOLINT: implicit by design

  When Value() const noexcept { return when_; }
  friend bool operator==(DownloadWhen a, DownloadWhen b) noexcept { return a.when_ == b.when_; }
  friend bool operator<(DownloadWhen a, DownloadWhen b) noexcept { return a.when_ < b.when_; }

private:
  When when_;
};
