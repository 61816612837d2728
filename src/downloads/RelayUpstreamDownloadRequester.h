#pragma once

// Asks the parent relay for a batch of targets: one POST of a download request body to the parent's
// "DownloadRequest", on a thread of the manager's group, and every target the parent answers Available is
// queued for download here. Anything that goes wrong (no parent, a time-out, a status other than 200, a
// stop) drops the batch with a debug line only: the targets stay REQUEST_SUBMITTED and the manager asks again
// after their retry interval.

#include <vector>

#include "downloads/DownloadWorkers.h"
#include "net/URL.h"

class RelayHTTPRequester;

class RelayUpstreamDownloadRequester : public UpstreamDownloadRequester {
public:
  RelayUpstreamDownloadRequester(DownloadIntake& manager, const RelayHTTPRequester& requester) noexcept
      : manager_(manager), requester_(requester) {}

  void Request(const std::vector<DownloadRequestTarget>& targets, ThreadGroup& threads,
               ThreadInterruptor& interruptor) override;
  // The thread's body; also callable directly. Errors pass out (the group's thread drops them).
  void SendAsyncRequest(const std::vector<DownloadRequestTarget>& targets, ThreadInterruptor& interruptor);

  // The configured parent URL with "DownloadRequest" added as one more path component.
  static URL ParentDownloadRequestURL();

private:
  DownloadIntake& manager_;
  const RelayHTTPRequester& requester_;
};
