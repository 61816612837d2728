#pragma once

// "kvmirror/downloads": clients and child relays fetch from here the files of the download cache, the
// download lists of actions and whether a whole action is ready. It answers on the server loop's thread
// and never waits for a download: a miss hands the missing targets to the download manager and answers
// 404 at once, and the requester asks again later. The loop must not stall or end for this endpoint, so
// the state is opened with a short lock wait (a busy database answers 503), any other state or list error
// answers 500, and a request that fails so queues nothing.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/Time.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadURLInfo.h"
#include "downloads/DownloadWorkers.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/HTTPResponse.h"
#include "platform/FileLocation.h"

class DownloadCache;

// What one download path answers: a file, a response, or 404; and the targets to queue first.
struct DownloadMirrorAnswer {
  NullOr<FileLocation> file;
  // The file was taken (answered) by the caller's taker already.
  bool taken = false;
  NullOr<HTTPResponse> response;
  std::vector<DownloadRequestTarget> toQueue;
};

class DownloadMirrorPlugIn : public HTTPPlugIn {
public:
  // The longest wait for another connection's lock on the state, on the server loop's thread.
  static constexpr TimeInterval kStateLockWait{250000};

  DownloadMirrorPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                       DownloadIntake& manager);

  // Never used: every request is answered by ProcessRequest.
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request, WritingHTTPConnectionPool& pool,
                      const std::atomic<bool>& abort, const HTTPServerConfiguration& configuration,
                      RequestThreadPool& threads, RequestThreadHandBack* handBack = nullptr) override;
  bool AnswersOnTheLoop() const override { return true; }

  // Offered a cached file's locations in turn: true once it has answered with one, false when nothing has
  // that name (the next is offered then, and a miss is answered when none is left).
  using FileTaker = std::function<bool(const FileLocation&)>;

  // The answer of a download path (kind 1 to 3); state and list errors pass to the caller. Without a taker
  // a file is the first location present, for the caller to send.
  DownloadMirrorAnswer Answer(const DownloadURLInfo& info, const FileTaker& take = nullptr);

private:
  DownloadMirrorAnswer AnswerURLRequest(ActionID action);
  DownloadMirrorAnswer AnswerIndexed(ActionID action, uint32_t index, const FileTaker& take);
  DownloadMirrorAnswer AnswerDynamic(const OpenSSLHashValue& hash, const FileTaker& take);
  // The cached file of the digest, through the taker when there is one.
  NullOr<FileLocation> CachedFile(const OpenSSLHashValue& hash, const FileTaker& take, bool& taken);

  const DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadIntake& manager_;
};
