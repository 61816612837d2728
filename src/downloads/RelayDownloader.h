#pragma once

// Fetches one download target into its progress file, on a worker thread of the manager's group: first
// from the local hash index, then from each source of DownloadSourceLoop in turn, resuming what an earlier
// attempt left in the file. The thread ends with exactly one report to the manager: succeeded (with the
// digest when this attempt received the whole file), failed (with the last source's error), or
// interrupted (the manager's stop, at whatever point it came: a shut-down is never a failure).
//
// The parent's mirror is asked through the relay's parent requester. A file's own URL lies outside the
// deployment and is named by whoever posted the request, so it goes through a requester of its own: no
// client certificate of the relay, the server verified against the system's trust store with its host
// name, http and https only, also for redirects, and never from this host itself or a link-local address
// (ClientURLConnectionCheck) unless a setting allows it. Such a file is only as good as the digest it is
// checked against, so one with no digest to check is refused rather than cached.
//
// The index lookup runs on the worker too: a lookup that misses waits for the external indexer, and that
// wait must hold up neither the manager's pass nor other downloads.

#include <memory>

#include "core/Holders.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSourceLoop.h"
#include "downloads/DownloadWorkers.h"
#include "downloads/HashIndex.h"
#include "net/HTTPRequester.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "platform/ThreadGroup.h"

class DownloadSettingsProvider;
class DownloadState;
class HashIndexOptions;
class RelayHTTPRequester;

class RelayDownloader : public Downloader {
public:
  // ownURLRequester: the requester of the files' own URLs (a test's, or null for the relay's own).
  RelayDownloader(const DownloadSettingsProvider& settings, DownloadResults& manager,
                  const HashIndexOptions& indexOptions, const UnixPlatform::Event& stop,
                  const RelayHTTPRequester& parentRequester, const HTTPRequester* ownURLRequester = nullptr);
  RelayDownloader(const RelayDownloader&) = delete;
  RelayDownloader& operator=(const RelayDownloader&) = delete;
  ~RelayDownloader() override;

  // Starts the worker and returns.
  void StartDownload(const DownloadRequestTarget& target, const FileLocation& file, ThreadGroup& threads,
                     ThreadInterruptor& interruptor) override;

  // The worker's body; also callable directly. Reports exactly once and throws nothing.
  void DownloadAsync(const DownloadRequestTarget& target, const FileLocation& file,
                     ThreadInterruptor& interruptor);
  // True when the index held the file and it was copied over the destination. Failures are a miss.
  bool FetchFromHashIndex(const DownloadRequestTarget& target, const FileLocation& file);
  // One attempt from one source; the digest only when the whole file came in this attempt.
  NullOr<OpenSSLHashValue> TryDownload(const DownloadRequestTarget& target, const URL& url,
                                       DownloadSourceLoop::Source source, const FileLocation& file,
                                       DownloadState& state, ThreadInterruptor& interruptor);

private:
  const DownloadSettingsProvider& settings_;
  DownloadResults& manager_;
  const RelayHTTPRequester& parentRequester_;
  std::unique_ptr<HTTPRequester> ownRequester_;
  const HTTPRequester& ownURLRequester_;
  HashIndex index_;
};
