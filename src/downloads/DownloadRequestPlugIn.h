#pragma once

// The "DownloadRequest" endpoint: clients and child relays post a list of targets and learn at once, per
// target, whether the relay can serve the file now ("Available") or is getting it ("InProcess"). Nothing
// waits for a download: missing targets go to the download manager's intake to be asked of the parent,
// cached targets the state does not know are queued so that a record is made. The whole body is read and
// parsed before anything is queued, so a refused body changes nothing; a body longer than the server's
// body limit is refused before it is read whole.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadWorkers.h"
#include "httpserver/HTTPPlugIn.h"

class DownloadCache;

// The decision for the targets of one request, over that request's own state connection.
class DownloadRequestProcessor {
public:
  DownloadRequestProcessor(DownloadState& state, const DownloadCache& cache) noexcept
      : state_(state), cache_(cache) {}

  // Never throws: an error is logged ("critical") and the target may lack its answer.
  void Process(const DownloadRequestTarget& target) noexcept;

  const std::vector<DownloadResponse>& Responses() const noexcept { return responses_; }
  const std::vector<DownloadRequestTarget>& Upstream() const noexcept { return upstream_; }
  const std::vector<DownloadRequestTarget>& ToQueue() const noexcept { return toQueue_; }

private:
  DownloadState& state_;
  const DownloadCache& cache_;
  std::vector<DownloadResponse> responses_;
  std::vector<DownloadRequestTarget> upstream_;
  std::vector<DownloadRequestTarget> toQueue_;
};

// A whole request body to its answer body: read (NotADownloadRequestTarget before anything is queued),
// each target decided, the lists handed to the intake. Opens its own state connection.
std::string AnswerDownloadRequest(ConstData body, const DownloadSettingsProvider& settings,
                                  const DownloadCache& cache, DownloadIntake& intake);

class DownloadRequestPlugIn : public HTTPPlugIn {
public:
  // "DownloadRequest" and "cgi-bin/DownloadRequest", a thread per request.
  DownloadRequestPlugIn(const DownloadSettingsProvider& settings, const DownloadCache& cache,
                        DownloadIntake& manager);

  void Run(std::unique_ptr<HTTPPlugInInterface> request) override;
  // The work of one POST; its errors go to Run.
  void ProcessRequest(HTTPPlugInInterface& request);

  // A request is a line of a few hundred bytes a download: 4 MiB holds over ten thousand, more than an action
  // names. A longer body gets 413 and nothing is queued.
  static constexpr uint64_t kMaximumBody = 4u << 20;

private:
  const DownloadSettingsProvider& settings_;
  const DownloadCache& cache_;
  DownloadIntake& manager_;
};

// Reads a whole body, refusing (HTTPBodySizeLimitReached) a declared or actual length over the limit before
// more than the limit is held.
std::string ReadLimitedBody(HTTPPlugInInterface& request, uint64_t limit);
