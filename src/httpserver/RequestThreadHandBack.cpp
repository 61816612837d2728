/*
 * Reads the next request head on the thread that answered the last one, and decides who goes on
 * with the connection. NextRequest moves the answered socket into a new reader, then polls and
 * reads until the head is done, time runs out or abort is set. It ends with the request for the
 * same thread, a record for the loop, or a closed socket. Return queues such records under the
 * mutex and TakeReturned empties the queue. Queueing wakes nobody: the loop's wake comes from
 * Released, which must follow.
 */
#include "httpserver/RequestThreadHandBack.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "core/TextView.h"
#include "crypto/OpenSSLError.h"
#include "httpserver/internal/ServerLogLines.h"
#include "net/Sockets.h"
#include "net/TLSContext.h"

namespace {

using HTTPServerLogLines::AddressText;
using HTTPServerLogLines::Diagnostic;

// What the logger throws is dropped, so a failed log line does not change what happens to the
// connection.
void Write(HTTPServerLogger& logger, const std::string& line, bool audit) noexcept {
  try {
    if (audit)
      logger.AuditSSL(TextView::Ref(line));
    else
      logger.Debug(TextView::Ref(line));
  } catch (...) {
  }
}

// Whether the descriptor became readable (or failed, which the read then reports) within the interval.
bool AwaitReadable(int descriptor, TimeInterval interval) noexcept {
  // A negative timeout would make ppoll fail; zero polls once without waiting.
  const int64_t us = interval.Microseconds() > 0 ? interval.Microseconds() : 0;
  // 1500000 microseconds become 1 s and 500000000 ns.
  const struct timespec timeout = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
  struct pollfd entry = {descriptor, POLLIN, 0};
  for (;;) {
    const int n = ::ppoll(&entry, 1, &timeout, nullptr);
    if (n >= 0)
      return n > 0;
    // A signal: the caller's clock decides whether to wait again.
    if (errno == EINTR)
      return false;
    // Any other failure counts as readable, so the caller goes on to read instead of waiting
    // again.
    return true;
  }
}

} // namespace

void LogHeadReadFailure(HTTPServerLogger& logger, const IPAddressUnified& client) noexcept {
  try {
    // Rethrows the exception the caller is handling, so that the clauses below can sort it by
    // type; with none in flight this would end the process.
    throw;
  } catch (const SocketClosedError&) {
    Write(logger, "Connection closed by remote host -- " + AddressText(client), false);
  } catch (const SSL_read_Failed&) {
    Write(logger, "OpenSSL read connection failed -- " + AddressText(client) + ": " + Diagnostic(), false);
  } catch (const OpenSSLError&) {
    const std::string address = AddressText(client);
    const std::string diagnostic = Diagnostic();
    Write(logger, "OpenSSL connection failed " + address + ": " + diagnostic, true);
    Write(logger, "OpenSSL connection failed -- " + address + ": " + diagnostic, false);
  } catch (...) {
    Write(logger, "PumpSockets read error with client -- " + AddressText(client) + ": " + Diagnostic(),
          false);
  }
}

RequestThreadHandBack::RequestThreadHandBack(const HTTPServerConfiguration& configuration,
                                             HTTPServerLogger& logger, Admission admission, Limits limits)
    : configuration_(configuration), logger_(logger), admission_(std::move(admission)), limits_(limits) {}

std::shared_ptr<HTTPRequestParameters> RequestThreadHandBack::NextRequest(HTTPRequestParameters& answered,
                                                                          const HTTPPlugIn& plugIn,
                                                                          const std::atomic<bool>& abort,
                                                                          TimeMark servingSince,
                                                                          TimeMark lastRefusal) {
  if (answered.unreadBody == HTTPRequestParameters::kCloseAfterAnswer)
    answered.socket.Reset();
  if (!answered.socket.IsOpen())
    return nullptr;
  TimeMark now = TimeMark::Now();
  std::unique_ptr<ReadingHTTPConnection> next;
  try {
    // Bytes received beyond the answered request go along as starting data, for they may already
    // hold the next head.
    next = std::make_unique<ReadingHTTPConnection>(std::move(answered.socket), configuration_, logger_, now,
                                                   answered.unread.Remaining());
  } catch (...) {
    Write(logger_,
          "PumpSockets read error with client -- " + AddressText(answered.clientAddress) + ": " +
              Diagnostic(),
          false);
    return nullptr;
  }
  // Set before any byte is processed: what is left of the old body comes ahead of the next head.
  next->SkipBody(answered.unreadBody);
  // Shared, so the request outlives its reader, which is destroyed when an admitted request is
  // returned.
  const std::shared_ptr<HTTPRequestParameters> request = next->Parameters();
  if (abort.load(std::memory_order_acquire) || now - servingSince >= limits_.serveLimit) {
    Return(Returned{std::move(next)});
    return nullptr;
  }
  try {
    // A pipelined head may be complete after this, and the loop below then never polls.
    if (next->HasStartingData())
      next->ProcessStartingData();
    TimeInterval wait = limits_.nextHeadWait;
    // With the default limits, a refusal 0.4 s ago cuts the wait from 20 ms to 3 ms.
    if (now - lastRefusal < limits_.refusalMemory && limits_.busyHeadWait < wait)
      wait = limits_.busyHeadWait;
    const TimeMark until = now + wait;
    while (!next->IsComplete() && !abort.load(std::memory_order_acquire)) {
      // Bytes the TLS session has already decrypted do not show on the descriptor, so polling
      // could wait in vain.
      if (!request->socket.IsSSLPending()) {
        now = TimeMark::Now();
        if (!(now < until))
          break;
        // Timeout or signal: the loop conditions and the clock are checked afresh.
        if (!AwaitReadable(request->socket.Descriptor(), until - now))
          continue;
      }
      next->Read(TimeMark::Now());
    }
  } catch (const HTTPRequestError& e) {
    Return(Returned{std::move(next), e.Status()});
    return nullptr;
  } catch (...) {
    LogHeadReadFailure(logger_, request->clientAddress);
    request->socket.Reset();
    return nullptr;
  }
  if (next->HeadComplete()) {
    bool served = false;
    try {
      // A refusal or an exception leaves served false, and the complete head goes to the loop.
      served = admission_(request, plugIn);
    } catch (...) {
    }
    if (served)
      return request;
  } else if (next->IsComplete()) {
    // Closed without a head.
    request->socket.Reset();
    return nullptr;
  }
  Return(Returned{std::move(next)});
  return nullptr;
}

void RequestThreadHandBack::Return(Returned returned) noexcept {
  try {
    std::scoped_lock lock(mutex_);
    returned_.push_back(std::move(returned));
    anyReturned_.store(true, std::memory_order_release);
  } catch (...) {
    // No room to keep it: the connection closes as the record goes.
  }
}

std::vector<RequestThreadHandBack::Returned> RequestThreadHandBack::TakeReturned() {
  std::vector<Returned> taken;
  if (!anyReturned_.load(std::memory_order_acquire))
    return taken;
  std::scoped_lock lock(mutex_);
  taken.swap(returned_);
  // Relaxed is enough, as both stores happen under the mutex: a later Return sets the flag again
  // after this.
  anyReturned_.store(false, std::memory_order_relaxed);
  return taken;
}
