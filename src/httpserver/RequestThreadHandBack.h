#pragma once

// Between the server loop and its request threads. A thread that has answered a request on a kept-alive
// connection waits a moment for the client's next head itself: when it comes whole and the server lets the
// thread serve it, the thread runs it at once, without the two hand-overs through the loop (a wake each way,
// each of which waits for a free core on a loaded machine). Whatever else comes (a head for another endpoint,
// a malformed one, one still arriving, none at all) goes back to the loop, which reads and dispatches it as
// any other. A thread serves one connection for a bounded time, so that the loop's per-request hooks still
// see every connection now and then.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Time.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "net/ReadinessWake.h"

class HTTPPlugIn;

// Must run inside a handler of what reading a request head threw: the loop's debug (and TLS audit) line for
// the client.
void LogHeadReadFailure(HTTPServerLogger& logger, const IPAddressUnified& client) noexcept;

struct RequestThreadHandBackLimits {
  // How long a thread waits for the next head: a client that sends its next request as soon as it has
  // the answer sends it within this on loopback and on a local network, even on a machine whose cores are
  // all busy, where the client may wait several milliseconds for one. A head that misses it costs a round
  // through the loop (a wake each way, the socket into the kernel's set and out again), many times what the
  // wait costs; short all the same, for the thread counts against its endpoint's limit meanwhile.
  TimeInterval nextHeadWait = TimeInterval(20000);
  // How long one thread serves one connection before the loop dispatches its next request again.
  TimeInterval serveLimit = TimeInterval(1000000);
  // The wait instead, once the endpoint refused a request at its limit within the memory before: the count
  // the thread holds is then another client's, and a connection that is not quick gives it up sooner.
  TimeInterval busyHeadWait = TimeInterval(3000);
  TimeInterval refusalMemory = TimeInterval(1000000);
};

class RequestThreadHandBack {
public:
  // On a request thread, for a complete head: whether that thread, running plugIn, may serve the request
  // itself. A true answer has logged what the loop logs for a request it dispatches.
  using Admission = std::function<bool(const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&)>;

  using Limits = RequestThreadHandBackLimits;

  // Throws ReadinessWakeError when no descriptor can be made.
  RequestThreadHandBack(const HTTPServerConfiguration& configuration, HTTPServerLogger& logger,
                        Admission admission, Limits limits = Limits());
  RequestThreadHandBack(const RequestThreadHandBack&) = delete;
  RequestThreadHandBack& operator=(const RequestThreadHandBack&) = delete;

  // On a request thread once the request is answered, serving plugIn since the time given: the connection's
  // next request when it came whole within the wait and the admission lets the thread serve it. Otherwise
  // null, and the connection went back to the loop, or was closed. lastRefusal: when the endpoint last
  // refused a request at its limit.
  std::shared_ptr<HTTPRequestParameters> NextRequest(HTTPRequestParameters& answered,
                                                     const HTTPPlugIn& plugIn, const std::atomic<bool>& abort,
                                                     TimeMark servingSince, TimeMark lastRefusal);
  // The thread let go of its last request: the loop takes back what it left.
  void Released() noexcept { wake_.Signal(); }

  // For the loop: ready after Released. A connection is given back only by a thread that then lets go.
  int Descriptor() const noexcept { return wake_.Descriptor(); }
  void Drain() noexcept { wake_.Drain(); }
  struct Returned {
    std::unique_ptr<ReadingHTTPConnection> connection;
    // Not 0: the head was malformed, and the loop answers with this status.
    HTTP::StatusCode error = 0;
  };
  // What threads gave back since the last call, in the order given.
  std::vector<Returned> TakeReturned();

private:
  void Return(Returned returned) noexcept;

  const HTTPServerConfiguration& configuration_;
  HTTPServerLogger& logger_;
  Admission admission_;
  Limits limits_;
  std::mutex mutex_;
  std::vector<Returned> returned_;
  // Whether returned_ holds any, read without the lock on every pass of the loop.
  std::atomic<bool> anyReturned_{false};
  ReadinessWake wake_;
};
