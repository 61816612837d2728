#pragma once

// Whether a target's file can be served now, and the checks that let a finished download into the cache.
// A downloaded file is compared with every digest its target lists (any of the six algorithms) and its
// size before it is moved into the cache: a file fetched from outside the deployment is only as good as
// these checks, so no listed digest is skipped. A mismatch deletes the file.

#include <cstdint>
#include <vector>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadState.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

class DownloadCache;
class MappedOpenSSLHashValue;

// "Requested {alg} {hex} does not match actual {alg} {hex}".
class DownloadHashFailure : public ExceptionPL {
public:
  explicit DownloadHashFailure(const UStringRef<UTF8>& message) : ExceptionPL(message) {}
};
// "Requested size {n} does not match actual size {m}".
class DownloadSizeFailure : public ExceptionPL {
public:
  explicit DownloadSizeFailure(const UStringRef<UTF8>& message) : ExceptionPL(message) {}
};

[[noreturn]] void ThrowDownloadHashMismatch(const OpenSSLHashValue& expected, const OpenSSLHashValue& actual);
[[noreturn]] void ThrowDownloadSizeMismatch(unsigned long long expected, unsigned long long actual);

// Checks the file against the target's digests (a dynamic target's own list, an indexed target's
// recorded hash) and size, records an indexed target's hash and size, and moves the file into the cache.
// known is the digest computed while receiving, when there is one. A URL request is a requirement failure.
void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file, DownloadState& state,
                          DownloadCache& cache, const NullOr<OpenSSLHashValue>& known);

// A URL request: its list was received (COMPLETED). Indexed: its recorded hash is in the cache. Dynamic:
// any of its hashes is. The state of an indexed or dynamic record plays no part.
bool IsDownloadAvailable(const DownloadRequestTarget& target, const DownloadState& state,
                         const DownloadCache& cache);
// The action's list was received and every one of the targets is available.
bool AllIndexedDownloadsAvailable(ActionID action, const DownloadState& state,
                                  const std::vector<DownloadRequestTarget>& targets,
                                  const DownloadCache& cache);
bool AllIndexedDownloadsAvailable(ActionID action, const DownloadState& state, const DownloadCache& cache);
// The action's indexed targets once its list was received, else its URL request alone.
std::vector<DownloadRequestTarget> IndexedDownloadsToQueue(ActionID action, const DownloadState& state);
