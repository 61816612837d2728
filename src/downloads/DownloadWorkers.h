#pragma once

// What the download manager hands its work to. Each worker starts its own thread (in the manager's thread
// group, so a suspend can join it) or, for plug-ins, a batch, and returns at once; results come back
// through the manager's result intake. The relay's implementations live with the fetch path and the
// plug-in registry; the manager holds them through these interfaces, so its rules can be exercised with
// workers of a test's own.

#include <vector>

#include "downloads/DownloadRequestTarget.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "platform/ThreadGroup.h"

// Where requested targets go: to be asked of the parent, or to be queued here. The download manager's
// intake; the endpoint and the upstream requester need nothing more of it.
class DownloadIntake {
public:
  virtual ~DownloadIntake() = default;
  virtual void QueueUpstreamRequests(const std::vector<DownloadRequestTarget>& targets) = 0;
  virtual void QueueDownloads(const std::vector<DownloadRequestTarget>& targets, DownloadWhen when) = 0;
};

// Where a worker reports how its download ended: each appends a result that the manager's next pass settles.
class DownloadResults {
public:
  virtual ~DownloadResults() = default;
  virtual void DownloadSuccessful(const DownloadRequestTarget& target,
                                  const NullOr<OpenSSLHashValue>& hash) = 0;
  virtual void DownloadFailed(const DownloadRequestTarget& target, const DownloadError& error) = 0;
  virtual void DownloadInterrupted(const DownloadRequestTarget& target) = 0;
  // Set while the workers must stop (a suspend), so that a worker's long waits end at once; never set here.
  virtual const UnixPlatform::Event& WorkersStop() const {
    static const UnixPlatform::Event never;
    return never;
  }
};

// Asks the parent relay for a batch; its answers come back through QueueDownloads.
class UpstreamDownloadRequester {
public:
  virtual ~UpstreamDownloadRequester() = default;
  virtual void Request(const std::vector<DownloadRequestTarget>& targets, ThreadGroup& threads,
                       ThreadInterruptor& interruptor) = 0;
};

// Fetches one target into its progress file; the thread ends with exactly one of the manager's
// DownloadSuccessful, DownloadFailed or DownloadInterrupted.
class Downloader {
public:
  virtual ~Downloader() = default;
  virtual void StartDownload(const DownloadRequestTarget& target, const FileLocation& progressFile,
                             ThreadGroup& threads, ThreadInterruptor& interruptor) = 0;
};

// The download plug-ins, as the manager uses them: collected into a batch per pass, started together,
// and stopped (each reported interrupted) on a suspend.
class DownloadPlugins {
public:
  virtual ~DownloadPlugins() = default;
  virtual bool HasPluginFor(const URL& url) = 0;
  virtual void AddToBatch(const DownloadRequestTarget& target, const FileLocation& progressFile) = 0;
  virtual void StartBatch() = 0;
  virtual void Suspend() = 0;
};
