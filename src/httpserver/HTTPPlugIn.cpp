#include "httpserver/HTTPPlugIn.h"

#include <string>
#include <string_view>

#include "config/ConfigurationString.h"
#include "crypto/CryptoFunctions.h"
#include "httpserver/internal/ServerLogLines.h"
#include "net/HTTPResponse.h"
#include "net/URLInfo.h"
#include "platform/ThreadLocal.h"

namespace {

using HTTPServerLogLines::AddressText;
using HTTPServerLogLines::Text;

// A worker mostly runs one path after another: its name changes only when the path does.
void NameThreadAfter(const UStringRef<UTF8>& path) {
  thread_local std::string named;
  const std::string_view text(reinterpret_cast<const char*>(path.begin()), path.SizeInBytes());
  if (named == text)
    return;
  named.assign(text);
  SetThreadName(named.c_str());
}

} // namespace

HTTPPlugIn::HTTPPlugIn() = default;

HTTPPlugIn::HTTPPlugIn(const UStringRef<UTF8>& path, ThreadingModel model)
    : threadLimit_(
          ConfigurationNumber(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"), path, 250)),
      model_(model) {
  paths_.emplace_back(path);
}

HTTPPlugIn::~HTTPPlugIn() = default;

void HTTPPlugIn::AddPath(const UStringRef<UTF8>& path) {
  paths_.emplace_back(path);
}

UStringRef<UTF8> HTTPPlugIn::FirstPath() const noexcept {
  return paths_.empty() ? UStringRef<UTF8>() : paths_.front().Ref();
}

bool HTTPPlugIn::TryIncrementThreadCount() {
  auto count = runningThreads_.Acquire();
  // The texts are made only for a line: this runs for every request.
  if (*count >= threadLimit_) {
    lastRefusal_.store(TimeMark::Now().Microseconds(), std::memory_order_relaxed);
    HTTPServerLogLines::Critical("Server could be busy. The HTTP threads limit of " +
                                 std::to_string(threadLimit_) + " for the internal '" + Text(FirstPath()) +
                                 "' service has been reached. ");
    return false;
  }
  const uint32_t threshold = ((threadLimit_ * 90u) >> 2) / 25u;
  ++*count;
  if (*count - 1 >= threshold && FirstPath() == U8("api"))
    HTTPServerLogLines::Critical("Thread pool is going over 90%. The number of running HTTP threads is " +
                                 std::to_string(*count) + ". The internal '" + Text(FirstPath()) +
                                 "' service limit for HTTP threads is " + std::to_string(threadLimit_) +
                                 ". ");
  return true;
}

void HTTPPlugIn::DecrementThreadCount() {
  auto count = runningThreads_.Acquire();
  if (*count > 0)
    --*count;
}

void HTTPPlugIn::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                WritingHTTPConnectionPool& pool, const std::atomic<bool>& abort,
                                const HTTPServerConfiguration& configuration, RequestThreadPool& threads,
                                RequestThreadHandBack* handBack) {
  if (model_ == InServerThread) {
    RunPlugIn(request, abort, configuration);
    return;
  }
  if (!TryIncrementThreadCount()) {
    // The endpoint never runs, so nothing reads the body.
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    pool.SendResponse(request, PlainTextHTTPResponse(503, U8("Server too busy")));
    return;
  }
  try {
    // The closing step holds the record until the worker is idle again, and then gives the count back, lets
    // go of the record and tells the loop: the loop takes the connection back only then, so that its next
    // request finds the worker free. The count goes first: a thread preempted between the two would else
    // leave the connection's last request counted while its next one is, and a busy endpoint would refuse
    // requests below its limit.
    // The count stays taken while the thread serves the connection's further requests: one running at a
    // time, as through the loop.
    threads.Run(
        this,
        [this, request, &abort, &configuration, handBack] {
          RunPlugInThread(request, abort, configuration);
          if (handBack == nullptr)
            return;
          const TimeMark since = TimeMark::Now();
          std::shared_ptr<HTTPRequestParameters> next =
              handBack->NextRequest(*request, *this, abort, since, LastRefusal());
          while (next != nullptr) {
            RunPlugInThread(next, abort, configuration);
            next = handBack->NextRequest(*next, *this, abort, since, LastRefusal());
          }
        },
        [this, held = request, handBack]() mutable {
          try {
            DecrementThreadCount();
          } catch (...) {
          }
          held.reset();
          if (handBack != nullptr)
            handBack->Released();
        });
  } catch (...) {
    DecrementThreadCount();
    std::string line = "Failed to create plugin thread for client ";
    try {
      line += AddressText(request->clientAddress) + ": " + HTTPServerLogLines::Diagnostic();
    } catch (...) {
    }
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    pool.SendResponse(request, ErrorHTTPResponse(503));
    HTTPServerLogLines::Critical(line);
  }
}

void HTTPPlugIn::RunPlugInThread(const std::shared_ptr<HTTPRequestParameters>& request,
                                 const std::atomic<bool>& abort,
                                 const HTTPServerConfiguration& configuration) noexcept {
  try {
    const URLInfo& info = request->URLParts();
    if (info.HasPath())
      NameThreadAfter(info.Path().Text());
    RunPlugIn(request, abort, configuration);
  } catch (...) {
    try {
      HTTPServerLogLines::Critical("Uncaught exception in plugin " + Text(FirstPath()) + " with client " +
                                   AddressText(request->clientAddress) + ": " +
                                   HTTPServerLogLines::Diagnostic());
    } catch (...) {
    }
    request->socket.Reset();
  }
  // The thread runs further requests: none of them may read what this one left queued.
  CryptoLib::ClearThreadErrors();
}

void HTTPPlugIn::RunPlugIn(const std::shared_ptr<HTTPRequestParameters>& request,
                           const std::atomic<bool>& abort, const HTTPServerConfiguration& configuration) {
  auto interface = std::make_unique<HTTPPlugInInterface>(request, abort, configuration);
  // The line's texts are made only when debug lines go somewhere: this runs for every request.
  if (HTTPServerLogger::s_logger->DebugEnabled()) {
    try {
      HTTPServerLogLines::Debug("Running plugin " + HTTPServerLogLines::LoggedURL(request->url) +
                                " with client " + AddressText(request->clientAddress));
    } catch (...) {
    }
  }
  // The interface is gone (and has tried to finish the connection) before either handler runs.
  try {
    Run(std::move(interface));
  } catch (const HTTPPlugInAbortException&) {
    try {
      HTTPServerLogLines::Debug("HTTPPlugInAbortException in plugin " + Text(FirstPath()) + " with client " +
                                AddressText(request->clientAddress));
    } catch (...) {
    }
    request->socket.Reset();
  } catch (const HTTPPlugInSlowBodyException&) {
    // The interface has closed the connection and said why.
    request->socket.Reset();
  } catch (...) {
    try {
      HTTPServerLogLines::Critical("Uncaught exception in plugin " + Text(FirstPath()) + " with client " +
                                   AddressText(request->clientAddress) + ": " +
                                   HTTPServerLogLines::Diagnostic());
    } catch (...) {
    }
    request->socket.Reset();
  }
}
