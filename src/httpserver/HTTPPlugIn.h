#pragma once

// The base of every URL endpoint. It holds the endpoint's paths, decides whether a request runs on the
// server loop's thread or on a request thread (one of the endpoint's workers in the server's pool), counts
// the running requests against the endpoint's limit (setting "_HTTPServer_ThreadLimit_{first path}",
// default 250), builds the request's plug-in interface and runs the endpoint, so that nothing an endpoint
// throws reaches the server loop and the count always returns. A request's count returns only once its
// worker is idle again, so the endpoint's workers never outnumber its limit.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/Time.h"
#include "core/UString.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/RequestThreadHandBack.h"
#include "httpserver/RequestThreadPool.h"
#include "httpserver/WritingHTTPConnectionPool.h"
#include "platform/MutexGuarded.h"

class HTTPPlugIn {
public:
  enum ThreadingModel : uint32_t { InServerThread = 0, ThreadPerRequest = 1 };

  // No path, limit 0, on the server thread.
  HTTPPlugIn();
  // Reads the thread limit of the path (in the case given) once, here.
  HTTPPlugIn(const UStringRef<UTF8>& path, ThreadingModel model);
  HTTPPlugIn(const HTTPPlugIn&) = delete;
  HTTPPlugIn& operator=(const HTTPPlugIn&) = delete;
  virtual ~HTTPPlugIn();

  // Handles one request; owns the interface and may destroy it early, which finishes the request.
  virtual void Run(std::unique_ptr<HTTPPlugInInterface> interface) = 0;
  // On the server loop's thread: runs the request there, or on a request thread of the pool, or answers
  // 503 through the writing pool when the limit is reached or no thread starts. With a hand-back the
  // request thread serves the connection's next requests to this endpoint itself while they come at once
  // (RequestThreadHandBack), and tells the hand-back once it has let go of the last and is idle again, so
  // that the loop takes the connection back at once and its next request finds the thread free.
  virtual void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                              WritingHTTPConnectionPool& pool, const std::atomic<bool>& abort,
                              const HTTPServerConfiguration& configuration, RequestThreadPool& threads,
                              RequestThreadHandBack* handBack = nullptr);
  // Whether a request thread running this endpoint may run a kept-alive connection's next request to it
  // without ProcessRequest: false for an endpoint whose ProcessRequest routes some requests elsewhere.
  virtual bool ServesNextRequestsOnItsThread() const { return true; }
  // Whether ProcessRequest answers every request itself, on the loop's thread, through the writing pool, and
  // keeps no hold of it: the loop then leaves the socket's registration with the kernel as it is, as for a
  // file.
  virtual bool AnswersOnTheLoop() const { return false; }
  // Consulted by the relay server's admission hook before ProcessRequest.
  virtual bool RequireValidClientCertificate() const { return true; }
  virtual bool RequireDescendant() const { return true; }
  virtual bool AcceptOnlyHttpsConnections() const { return false; }

  // A further name of the endpoint.
  void AddPath(const UStringRef<UTF8>& path);
  // In the order added, in the case given.
  const std::vector<CopiedUString<UTF8>>& Paths() const noexcept { return paths_; }
  ThreadingModel Model() const noexcept { return model_; }
  uint32_t ThreadLimit() const noexcept { return threadLimit_; }
  unsigned long RunningThreads() const { return *runningThreads_.Acquire(); }

  // False (and a critical line) at the limit.
  bool TryIncrementThreadCount();
  // When TryIncrementThreadCount last refused (the earliest mark when it never did); read without a lock.
  TimeMark LastRefusal() const noexcept { return TimeMark(lastRefusal_.load(std::memory_order_relaxed)); }
  void DecrementThreadCount();

  // The request thread's job: names the thread after the request path and runs the request; whatever
  // happens, it returns (the count is given back by the job's closing step).
  void RunPlugInThread(const std::shared_ptr<HTTPRequestParameters>& request, const std::atomic<bool>& abort,
                       const HTTPServerConfiguration& configuration) noexcept;
  // Runs the endpoint with a new interface; logs what escapes Run and closes the connection then.
  void RunPlugIn(const std::shared_ptr<HTTPRequestParameters>& request, const std::atomic<bool>& abort,
                 const HTTPServerConfiguration& configuration);

protected:
  // For an endpoint whose own default differs from the base's.
  void SetThreadLimit(uint32_t limit) noexcept { threadLimit_ = limit; }

private:
  UStringRef<UTF8> FirstPath() const noexcept;

  uint32_t threadLimit_ = 0;
  std::vector<CopiedUString<UTF8>> paths_;
  ThreadingModel model_ = InServerThread;
  MutexGuarded<unsigned long> runningThreads_;
  std::atomic<int64_t> lastRefusal_{std::numeric_limits<int64_t>::min()};
};
