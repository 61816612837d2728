#include "relay/RelayPersistentConnection.h"

#include <string>
#include <utility>

#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "log/NamedLog.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponseMaker.h"
#include "relay/LocalClientSettings.h"
#include "text/Exceptions.h"

namespace {

uint32_t Number(const char* name, uint32_t defaultValue) {
  const ConfigurationNumber setting(ConfigurationTypeClient, U8("QRNRelay"), U8("PersistentConnection"),
                                    EncodingCast<UStringRef<UTF8>>(name), defaultValue);
  return setting.Value();
}

// A URL as log lines and error texts show it: never with the parent's user name and password.
std::string Logged(const URL& url) {
  return EncodingCast<std::string>(URLForLog(url).Ref());
}

} // namespace

RelayPersistentConnection::RelayPersistentConnection(const RelayHTTPRequester& requester, uint64_t computerID,
                                                     const UnixPlatform::Event& stop,
                                                     std::function<Instant()> clock)
    : requester_(requester), stop_(stop), clock_(std::move(clock)), computerID_(computerID),
      openParent_(Number("OpenParent", 0) != 0),
      retryLimit_(static_cast<uint8_t>(Number("RetryLimit", 4) & 0xFF)),
      retryInterval_(Number("RetryIntervalSeconds", 180)) {}

RelayPersistentConnection::~RelayPersistentConnection() {
  StopPersistentConnection();
}

void RelayPersistentConnection::ScheduleTasks(TaskScheduler& scheduler) {
  if (!openParent_)
    return;
  scheduler.Whenever(openEvent_)
      .Name("OpenRelayPersistetConnectionTask")
      .Run([this](const UnixPlatform::Event& stop) { OpenRelayPersistentConnectionTask(&stop); });
  // The first attempt follows the scheduler's start.
  openEvent_.SetEvent();
}

void RelayPersistentConnection::OpenRelayPersistentConnection(const URL& url, unsigned long long computerID) {
  // Made outside the lock: the lock is only for the record.
  PendingRequest request{MakeURLHttpsIfRequested(url, true), computerID};
  std::scoped_lock lock(requestMutex_);
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8(""))
        << "OpenPersistentConnection request received from client ID = " << computerID;
  pending_ = std::move(request);
  openEvent_.SetEvent();
}

RelayPersistentConnection::PendingRequest RelayPersistentConnection::CurrentRequest(bool resetEvent) {
  std::scoped_lock lock(requestMutex_);
  if (!pending_)
    pending_ = PendingRequest{MakeURLHttpsIfRequested(ReadLocalClientParentURL(), true), computerID_};
  // Reset before the attempt, not after: a handler that loses its new connection at once, or a request
  // made meanwhile, sets it again and is not lost.
  if (resetEvent)
    openEvent_.ResetEvent();
  return *pending_;
}

void RelayPersistentConnection::OpenRelayPersistentConnectionTask(const UnixPlatform::Event* schedulerStop) {
  const TimeInterval interval(static_cast<int64_t>(retryInterval_) * 1000000);
  uint32_t attempt = 0;
  for (;;) {
    const UnixPlatform::Event* woken =
        schedulerStop != nullptr
            ? UnixPlatform::WaitForThreeEvents(stop_, *schedulerStop, openEvent_, interval)
            : UnixPlatform::WaitForTwoEvents(stop_, openEvent_, interval);
    if (woken == &stop_ || (schedulerStop != nullptr && woken == schedulerStop))
      return;
    if (woken == &openEvent_)
      attempt = 0;
    const PendingRequest request = CurrentRequest(true);
    if (IsLogging(U8("debug"))) {
      LogStreamHandler line(U8("debug"), U8(""));
      line << "Request Relay persistent connection to " << Logged(request.url);
      if (attempt >= 1)
        line << " - Attempt " << attempt;
    }
    const HTTP::StatusCode status = Attempt(request);
    if (status == 200)
      return;
    if (status == 404)
      break;
    ++attempt;
    if (attempt >= static_cast<uint32_t>(retryLimit_) + 1)
      break;
  }
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "Stopping to request Relay persistent connection";
}

HTTP::StatusCode RelayPersistentConnection::OpenRelayPersistentConnection() {
  return Attempt(CurrentRequest(false));
}

HTTP::StatusCode RelayPersistentConnection::Attempt(const PendingRequest& request) {
  std::scoped_lock lock(mutex_);
  // Handlers replaced earlier whose connections have ended go now; joining them returns at once.
  replacedHandlers_.remove_if([](const std::unique_ptr<RelayPersistentHandler>& h) { return h->Ended(); });
  const URL& url = request.url;
  try {
    HTTPHeaders headers;
    headers.Add(U8("x-qrn-persistent-connection"), U8("1"));
    headers.Add(U8("x-qrn-persistent-header"), U8("1"));
    headers.Add(U8("x-qrn-persistentrelay-header"), U8("1"));
    headers.Add(U8("x-kelvar-itclient-computerid"),
                EncodingCast<UStringRef<UTF8>>(std::to_string(request.computerID)));
    HTTPRequestOptions options;
    options.inactivityTimeout = TimeInterval(30LL * 1000000);

    HTTPResponse response;
    HTTPResponseMaker maker;
    maker(response);
    std::unique_ptr<PoolableHTTPConnection> connection =
        requester_.GetKeepingConnection(url, maker, headers, options);
    const HTTP::StatusCode status = response.GetStatus();
    if (status != 200) {
      if (IsLogging(U8("critical")))
        LogStreamHandler(U8("critical"), U8(""))
            << "Failed to open Relay persistent connection with " << Logged(url)
            << " - Error: " << EncodingCast<std::string>(ReasonPhrase(status));
      connection->CloseSocket();
      return status;
    }
    if (!response.Headers().Contains(U8("x-kelvar-persistent-hb-frequency"))) {
      // Read as messages, the body would end the connection at once, and the lost connection would ask
      // again at once, for ever.
      if (IsLogging(U8("critical")))
        LogStreamHandler(U8("critical"), U8(""))
            << "Failed to open Relay persistent connection with " << Logged(url)
            << " - Error: the parent keeps no persistent connections (its answer has no "
               "\"x-kelvar-persistent-hb-frequency\"): its setting \"PersistentConnection\" \"Enabled\" is "
               "off. The relay goes on without one";
      connection->CloseSocket();
      return 500;
    }
    const UStringRef<UTF8> field = response.Headers().ValueOrEmpty(U8("x-kelvar-persistent-hb-frequency"));
    const uint32_t heartbeat = ReadAsciiDecimalNumeral32WithDefault(EncodingCast<ConstData>(field), 0);
    // Logged before the handler starts: its thread logs the frames it reads, the first of them perhaps at
    // once.
    if (IsLogging(U8("critical")))
      LogStreamHandler(U8("critical"), U8(""))
          << "Relay persistent connection with " << Logged(url) << " opened (heartbeat frequency to "
          << heartbeat << " seconds)";
    // The current handler goes on reading its own connection until that ends; it is not waited for.
    if (handler_)
      replacedHandlers_.push_back(std::move(handler_));
    handler_ =
        std::make_unique<RelayPersistentHandler>(std::move(connection), stop_, openEvent_, heartbeat, clock_);
    return status;
  } catch (...) {
    if (IsLogging(U8("critical"))) {
      AutoUString<UTF8> line =
          MakeUString(U8("An error occurred while opening a relay persistent connection to "));
      line += EncodingCast<UStringRef<UTF8>>(Logged(url));
      line += U8(": ");
      line += MakeDiagnosticMessage().Ref();
      LogStreamHandler(U8("critical"), U8("")) << EncodingCast<std::string>(line.Ref());
    }
    return 500;
  }
}

void RelayPersistentConnection::StopPersistentConnection() {
  std::unique_ptr<RelayPersistentHandler> current;
  std::list<std::unique_ptr<RelayPersistentHandler>> replaced;
  {
    std::scoped_lock lock(mutex_);
    current = std::move(handler_);
    replaced.swap(replacedHandlers_);
  }
  // A handler still reading a live connection would hold its thread for ever: its connection ends first.
  if (current)
    current->Abandon();
  for (const auto& handler : replaced)
    handler->Abandon();
}

std::size_t RelayPersistentConnection::ReadingPersistentHandlers() const {
  std::scoped_lock lock(mutex_);
  std::size_t n = (handler_ && !handler_->Ended()) ? 1 : 0;
  for (const auto& handler : replacedHandlers_)
    n += handler->Ended() ? 0 : 1;
  return n;
}
