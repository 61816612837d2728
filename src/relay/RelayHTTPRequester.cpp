#include "relay/RelayHTTPRequester.h"

#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "core/Numerals.h"
#include "httpserver/HTTPRequest.h"
#include "httpserver/HTTPResponse.h"
#include "httpserver/HTTPResponseMaker.h"
#include "log/AuditFields.h"
#include "log/NamedLog.h"
#include "net/HTTPRequestReceiver.h"
#include "net/HTTPThrottleSettings.h"
#include "net/Sockets.h"
#include "relay/LocalClientSettings.h"
#include "relay/ParentRelayConfiguration.h"
#include "relay/ProxyConfiguration.h"
#include "text/Exceptions.h"

namespace {

constexpr const char* kPoolAgent = "QRNRelay 10.0.5.50";

uint32_t Number(const char* application, const char* section, const char* name, uint32_t defaultValue) {
  const ConfigurationNumber setting(ConfigurationTypeClient, EncodingCast<UStringRef<UTF8>>(application),
                                    EncodingCast<UStringRef<UTF8>>(section),
                                    EncodingCast<UStringRef<UTF8>>(name), defaultValue);
  return setting.Value();
}

bool HasHttpsScheme(const URLInfo& info) {
  return info.HasScheme() && EqualIgnoringCase<UTF8>(info.Scheme(), U8("https"));
}

std::string Decoded(const URLEncodedData& data) {
  return EncodingCast<std::string>(data.DecodedUText().Ref());
}

std::string Text(const URL& url) {
  return EncodingCast<std::string>(url.UTextWithFragment());
}

// The persistent request's own fields go first, in the order the parent is sent them.
const std::vector<std::string>& PersistentFieldOrder() {
  static const std::vector<std::string> order = {"x-qrn-persistent-connection", "x-qrn-persistent-header",
                                                 "x-qrn-persistentrelay-header",
                                                 "x-kelvar-itclient-computerid"};
  return order;
}

} // namespace

// RequestedUrl

RelayHTTPRequester::RequestedUrl::RequestedUrl(const URL& url, bool persistent)
    : RequestedUrl(url, persistent, ReadLocalClientParentURL()) {}

RelayHTTPRequester::RequestedUrl::RequestedUrl(const URL& url, bool persistent, const URL& parentUrl)
    : url_(url), info_(url_), parentUrl_(parentUrl), parentInfo_(parentUrl_), persistent_(persistent) {
  CacheValues();
}

RelayHTTPRequester::RequestedUrl& RelayHTTPRequester::RequestedUrl::operator=(const URL& url) {
  url_ = url;
  info_ = URLInfo(url_);
  CacheValues();
  return *this;
}

void RelayHTTPRequester::RequestedUrl::CacheValues() {
  toParent_ = AuthorityMatch(info_, parentInfo_);
  https_ = HasHttpsScheme(info_);
}

bool RelayHTTPRequester::RequestedUrl::MatchesUHost(const UStringRef<UTF8>& host) const {
  return info_.HasAuthority() && EncodingCast<std::string>(info_.UHost()) == EncodingCast<std::string>(host);
}

bool RelayHTTPRequester::RequestedUrl::AuthorityMatch(const URLInfo& a, const URLInfo& b) {
  if (!a.HasAuthority() || !b.HasAuthority())
    return false;
  return Decoded(a.Authority()) == Decoded(b.Authority());
}

bool RelayHTTPRequester::RequestedUrl::IsConnectionUsable(const PoolableHTTPConnection* connection) const {
  if (connection == nullptr)
    return false;
  const URLInfo pooled(connection->Url());
  if (!AuthorityMatch(info_, pooled))
    return false;
  if (!pooled.HasScheme())
    return false;
  if (HasHttpsScheme(pooled))
    return true;
  if (!info_.HasScheme())
    return false;
  return EncodingCast<std::string>(info_.Scheme()) == EncodingCast<std::string>(pooled.Scheme());
}

// Response receiver

void RelayHTTPRequesterResponseReceiver::Start(HTTP::StatusCode status, const UStringRef<UTF8>&) {
  value_ = CopiedUString<UTF8>();
  if (status == 403) {
    std::scoped_lock lock(mutex_);
    flag_ = true;
  }
}

DataReceiver& RelayHTTPRequesterResponseReceiver::StartField(const UStringRef<UTF8>& name) {
  if (EqualIgnoringCase<UTF8>(name, U8("x-kelvar-authenticating")))
    return collector_(value_);
  return DataReceiver::Ignore();
}

void RelayHTTPRequesterResponseReceiver::ReceiveEnd() {
  if (EncodingCast<std::string>(value_.Ref()) == "false") {
    std::scoped_lock lock(mutex_);
    flag_ = false;
  }
}

// Requester

RelayHTTPRequester::RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions,
                                       const UnixPlatform::Event& stop)
    : gatherOptions_(gatherOptions), stopInterruptor_(stop), stop_(stop) {
  // Only whether complete, readable credentials exist counts here; they are read again per connection. A
  // damaged file must not end the start: the relay then asks its parent without them.
  authenticating_ = LoadUsableClientAuthCredentials() != nullptr;
  ReadPoolSetting();
}

RelayHTTPRequester::RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, uint64_t computerID,
                                       const UnixPlatform::Event& stop)
    : RelayHTTPRequester(gatherOptions, stop) {
  computerID_ = computerID;
  ReadPersistentSettings();
}

RelayHTTPRequester::RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions,
                                       const EncryptionCredentials& credentials,
                                       const UnixPlatform::Event& stop)
    : RelayHTTPRequester(gatherOptions, stop) {
  ownCredentials_ = std::make_unique<EncryptionCredentials>(credentials);
}

RelayHTTPRequester::~RelayHTTPRequester() {
  StopPersistentConnection();
  std::scoped_lock lock(poolMutex_, heldMutex_);
  persistentConnection_.reset();
  pool_.clear();
}

void RelayHTTPRequester::ReadPoolSetting() {
  poolEnabled_ = Number("QRNRelay", "HTTPRequester", "EnableParentConnectionPool", 1) != 0;
}

void RelayHTTPRequester::ReadPersistentSettings() {
  openParent_ = Number("QRNRelay", "PersistentConnection", "OpenParent", 0) != 0;
  retryLimit_ = static_cast<uint8_t>(Number("QRNRelay", "PersistentConnection", "RetryLimit", 4) & 0xFF);
  retryInterval_ = Number("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", 180);
}

Instant RelayHTTPRequester::Now() const {
  std::scoped_lock lock(clockMutex_);
  return clock_ ? clock_() : Instant::Now();
}

void RelayHTTPRequester::SetClockForTesting(std::function<Instant()> clock) {
  std::scoped_lock lock(clockMutex_);
  clock_ = std::move(clock);
}

bool RelayHTTPRequester::Authenticating() const {
  std::scoped_lock lock(authenticationMutex_);
  return authenticating_;
}

std::size_t RelayHTTPRequester::PooledConnectionCount() const {
  std::scoped_lock lock(poolMutex_);
  return pool_.size();
}

std::unique_ptr<PoolableHTTPConnection> RelayHTTPRequester::TakePersistentConnection() {
  std::scoped_lock lock(heldMutex_);
  return std::move(persistentConnection_);
}

void RelayHTTPRequester::OpenDMZConnection(const URL&) {
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "DMZ connection is not supported on this platform";
}

void RelayHTTPRequester::ScheduleTasks(TaskScheduler& scheduler) {
  if (poolEnabled_) {
    scheduler.Every("QRNRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds")
        .Units(TimeInterval::Second())
        .Default(TimeInterval(60LL * 1000000))
        .Name("GarbageCollectParentConnections")
        .Run([this](const UnixPlatform::Event&) { GarbageCollect(); });
  }
  if (openParent_) {
    scheduler.Whenever(openEvent_)
        .Name("OpenRelayPersistetConnectionTask")
        .Run([this](const UnixPlatform::Event& stop) { OpenRelayPersistentConnectionTask(&stop); });
    // The first attempt follows the scheduler's start.
    openEvent_.SetEvent();
  }
}

void RelayHTTPRequester::OpenRelayPersistentConnection(const URL& url, unsigned long long computerID) {
  std::scoped_lock lock(persistentMutex_);
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8(""))
        << "OpenPersistentConnection request received from client ID = " << computerID;
  pendingPersistent_ = PendingPersistentRequest{MakeURLHttpsIfRequested(url, true), computerID};
  openEvent_.SetEvent();
}

void RelayHTTPRequester::OpenRelayPersistentConnectionTask(const UnixPlatform::Event* schedulerStop) {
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
    HTTP::StatusCode status = 0;
    {
      std::scoped_lock lock(persistentMutex_);
      if (!pendingPersistent_)
        pendingPersistent_ =
            PendingPersistentRequest{MakeURLHttpsIfRequested(ReadLocalClientParentURL(), true), computerID_};
      if (IsLogging(U8("debug"))) {
        LogStreamHandler line(U8("debug"), U8(""));
        line << "Request Relay persistent connection to " << Text(pendingPersistent_->url);
        if (attempt >= 1)
          line << " - Attempt " << attempt;
      }
      // Reset before the attempt, not after: a handler that loses its new connection at once, or a request
      // made meanwhile, sets it again and is not lost.
      openEvent_.ResetEvent();
      status = OpenRelayPersistentConnection();
    }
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

HTTP::StatusCode RelayHTTPRequester::OpenRelayPersistentConnection() {
  // Handlers replaced earlier whose connections have ended go now; joining them returns at once.
  replacedHandlers_.remove_if([](const std::unique_ptr<RelayPersistentHandler>& h) { return h->Ended(); });
  const URL url = pendingPersistent_->url;
  try {
    HTTPHeaders headers;
    headers.Add(U8("x-qrn-persistent-connection"), U8("1"));
    headers.Add(U8("x-qrn-persistent-header"), U8("1"));
    headers.Add(U8("x-qrn-persistentrelay-header"), U8("1"));
    headers.Add(U8("x-kelvar-itclient-computerid"),
                EncodingCast<UStringRef<UTF8>>(std::to_string(pendingPersistent_->computerID)));
    HTTPRequestOptions options;
    options.inactivityTimeout = TimeInterval(30LL * 1000000);
    options.keepSocket = true;
    // What an earlier attempt left is closed before the new connection is made.
    TakePersistentConnection().reset();

    HTTPResponse response;
    HTTPResponseMaker maker;
    maker(response);
    RequestImpl(HTTPMethod::GET, url, maker, DataReader::Empty(), 0, headers, nullptr, false, true, options);
    std::unique_ptr<PoolableHTTPConnection> connection = TakePersistentConnection();
    const HTTP::StatusCode status = response.GetStatus();
    if (status != 200) {
      if (IsLogging(U8("critical")))
        LogStreamHandler(U8("critical"), U8(""))
            << "Failed to open Relay persistent connection with " << Text(url)
            << " - Error: " << EncodingCast<std::string>(ReasonPhrase(status));
      if (connection)
        connection->CloseSocket();
      return status;
    }
    const UStringRef<UTF8> field = response.Headers().ValueOrEmpty(U8("x-kelvar-persistent-hb-frequency"));
    const uint32_t heartbeat = ReadAsciiDecimalNumeral32WithDefault(EncodingCast<ConstData>(field), 0);
    // Logged before the handler starts: its thread logs the frames it reads, the first of them perhaps at
    // once.
    if (IsLogging(U8("critical")))
      LogStreamHandler(U8("critical"), U8(""))
          << "Relay persistent connection with " << Text(url) << " opened (heartbeat frequency to "
          << heartbeat << " seconds)";
    // The current handler goes on reading its own connection until that ends; it is not waited for.
    if (persistentHandler_)
      replacedHandlers_.push_back(std::move(persistentHandler_));
    persistentHandler_ =
        std::make_unique<RelayPersistentHandler>(std::move(connection), stop_, openEvent_, heartbeat);
    return status;
  } catch (...) {
    if (IsLogging(U8("critical"))) {
      AutoUString<UTF8> line =
          MakeUString(U8("An error occurred while opening a relay persistent connection to "));
      line += EncodingCast<UStringRef<UTF8>>(Text(url));
      line += U8(": ");
      line += MakeDiagnosticMessage().Ref();
      LogStreamHandler(U8("critical"), U8("")) << EncodingCast<std::string>(line.Ref());
    }
    return 500;
  }
}

void RelayHTTPRequester::StopPersistentConnection() {
  std::unique_ptr<RelayPersistentHandler> current;
  std::list<std::unique_ptr<RelayPersistentHandler>> replaced;
  {
    std::scoped_lock lock(persistentMutex_);
    current = std::move(persistentHandler_);
    replaced.swap(replacedHandlers_);
  }
  // A handler still reading a live connection would hold its thread for ever: its connection ends first.
  if (current)
    current->Abandon();
  for (const auto& handler : replaced)
    handler->Abandon();
}

std::size_t RelayHTTPRequester::ReadingPersistentHandlers() const {
  std::scoped_lock lock(persistentMutex_);
  std::size_t n = (persistentHandler_ && !persistentHandler_->Ended()) ? 1 : 0;
  for (const auto& handler : replacedHandlers_)
    n += handler->Ended() ? 0 : 1;
  return n;
}

void RelayHTTPRequester::GarbageCollect() {
  const TimeInterval limit(static_cast<int64_t>(Number("QRNRelay", "HTTPRequester",
                                                       "ParentConnectionCleanupIntervalSeconds", 60)) *
                           1000000);
  const Instant now = Now();
  std::list<std::unique_ptr<PoolableHTTPConnection>> idle;
  {
    std::scoped_lock lock(poolMutex_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      if ((now - (*it)->LastUsed()).Microseconds() > limit.Microseconds())
        idle.splice(idle.end(), pool_, it++);
      else
        ++it;
    }
  }
  // Closed outside the pool's mutex: a TLS shutdown may write.
  idle.clear();
}

std::unique_ptr<PoolableHTTPConnection> RelayHTTPRequester::AcquireConnection(const RequestedUrl& url,
                                                                              const Interruptor* interruptor,
                                                                              bool downstream,
                                                                              bool requireTLS) const {
  const std::shared_ptr<SettingsSnapshot> settings = CurrentSettings();
  HTTPRequestOptions options = settings->options;
  options.interruptor = interruptor != nullptr ? interruptor : &stopInterruptor_;
  options.proxy = ProxyFor(*settings, url.Url(), downstream);
  const DynamicThrottleSettings& dynamic = settings->dynamic;

  const bool tls12 = DeploymentRequiresTLS12();
  std::shared_ptr<const ClientAuthCredentials> credentials;
  if (url.Https()) {
    if (IsLogging(U8("audit-ssl"))) {
      LogStreamHandler(U8("audit-ssl"), AuditMessageVersion1, static_cast<AuditMessagePriority>(2), U8(""),
                       static_cast<AuditEventSource>(4), static_cast<AuditEventLabel>(6),
                       static_cast<AuditEventType>(5), U8(""), U8(""))
          << "Enabling Host verification for connection with url " << Text(url.Url());
    }
    options.verifyHost = false;
    credentials = tls12 ? credentials_.Current(settings->credentialFiles)
                        : credentials_.Legacy(settings->credentialFiles);
    if (credentials) {
      options.clientCertificate = credentials->certificate.Get();
      options.clientChainCertificate = credentials->caCertificate.Get();
      options.clientPrivateKey = credentials->privateKey.Get();
      options.verifyCallback = &VerifyAgainstCredentialsCA;
      options.verifyCallbackArgument = credentials->caCertificate.Get();
    } else {
      options.verifyCallback = &AcceptAnyChain;
      options.verifyCallbackArgument = nullptr;
    }
  }
  if (requireTLS)
    options.requireTLS12 = tls12;

  if (url.ToParent() && !url.Persistent() && !dynamic.enabled) {
    options.userAgent = CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(kPoolAgent));
    options.keepAliveThroughProxy = poolEnabled_;
    std::unique_ptr<PoolableHTTPConnection> reused;
    std::list<std::unique_ptr<PoolableHTTPConnection>> refused;
    {
      std::scoped_lock lock(poolMutex_);
      while (!pool_.empty()) {
        std::unique_ptr<PoolableHTTPConnection> front = std::move(pool_.front());
        pool_.pop_front();
        if (url.IsConnectionUsable(front.get())) {
          front->Reuse(credentials, options);
          reused = std::move(front);
          break;
        }
        refused.push_back(std::move(front));
      }
    }
    // Refused connections close outside the pool's mutex.
    refused.clear();
    if (reused) {
      reused->SetPoolable(true);
      return reused;
    }
    auto fresh = std::make_unique<PoolableHTTPConnection>(url.Url(), std::move(credentials), options);
    fresh->SetPoolable(true);
    return fresh;
  }
  // Children, persistent and throttled requests: a connection of their own, destroyed after the request.
  return std::make_unique<PoolableHTTPConnection>(url.Url(), std::move(credentials), options);
}

std::shared_ptr<RelayHTTPRequester::SettingsSnapshot> RelayHTTPRequester::CurrentSettings() const {
  ReparseConfigFile();
  const uint64_t generation = ConfigurationGeneration();
  {
    std::scoped_lock lock(settingsMutex_);
    if (settings_ && settings_->generation == generation)
      return settings_;
  }
  auto snapshot = std::make_shared<SettingsSnapshot>();
  // A read that corrects or moves a setting writes it: the next request composes again, and then reads
  // what was written.
  snapshot->generation = generation;
  snapshot->parentUrl = ReadLocalClientParentURL();
  HTTPRequestOptions& o = snapshot->options;
  const ConfigurationString agent(ConfigurationTypeClient, U8("GatherService"), U8("ForwardGet"),
                                  U8("UserAgentOverride"), U8("Kelvar 10.0.5.50"));
  o.userAgent = CopiedUString<UTF8>(agent.Value());
  o.inactivityTimeout = TimeInterval(30LL * 1000000);
  const ParentRelayConfiguration parent;
  o.noProxy = CopiedUString<UTF8>(parent.GetProxyExceptionList());
  o.proxyTunnel = parent.GetProxyUseSecureTunnel();
  o.proxyAuthMethods = CopiedUString<UTF8>(parent.GetProxyAuthMethod());
  const uint32_t percentage = gatherOptions_.GetDynamicThrottlePercentage();
  snapshot->dynamic = DynamicThrottleSettings(gatherOptions_.GetDynamicThrottleEnabled(),
                                              gatherOptions_.GetDynamicThrottleMaxBytesPerSecond(),
                                              gatherOptions_.GetDynamicThrottleMinBytesPerSecond(),
                                              static_cast<uint8_t>(percentage > 100 ? 100 : percentage));
  snapshot->throttle = HTTPThrottleSettings(gatherOptions_.GetDownloadLimitBytesPerSecond(),
                                            gatherOptions_.GetThrottleGroup().Ref(), snapshot->dynamic);
  o.throttle = snapshot->throttle;
  std::scoped_lock lock(settingsMutex_);
  settings_ = snapshot;
  return snapshot;
}

CopiedUString<UTF8> RelayHTTPRequester::ProxyFor(SettingsSnapshot& snapshot, const URL& url,
                                                 bool downstream) const {
  std::optional<CopiedUString<UTF8>>& proxy = snapshot.proxy[downstream ? 1 : 0];
  {
    std::scoped_lock lock(settingsMutex_);
    if (proxy)
      return *proxy;
  }
  // Composed outside the mutex: the proxy password may be decoded, and a failure passes to the caller.
  CopiedUString<UTF8> text(ProxyConfiguration(url, downstream).Ref());
  std::scoped_lock lock(settingsMutex_);
  proxy = text;
  return text;
}

void RelayHTTPRequester::RequestImpl(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver,
                                     DataReader& body, uint64_t length, const HTTPHeaders& headers,
                                     const Interruptor* interruptor, bool downstream, bool requireTLS,
                                     const HTTPRequestOptions& options) const {
  RequestedUrl requested(url, options.keepSocket, CurrentSettings()->parentUrl);
  ScopedTimer timer(EncodingCast<UStringRef<UTF8>>(std::string(HTTPMethodText(method)) + " " + Text(url)));

  RelayHTTPRequesterResponseReceiver watcher(authenticationMutex_, authenticating_);
  HTTPResponseTee2 tee(watcher, receiver);
  HTTPResponseReceiver* target = &receiver;
  if (requested.ToParent()) {
    if (!requested.Https()) {
      std::scoped_lock lock(authenticationMutex_);
      if (authenticating_)
        requested = MakeURLHttpsIfRequested(requested.Url(), true);
    }
    target = &tee;
  }

  std::unique_ptr<PoolableHTTPConnection> connection =
      AcquireConnection(requested, interruptor, downstream, requireTLS);
  {
    HTTPRequestOptions& o = connection->Options();
    if (!options.range.IsEmpty())
      o.range = options.range;
    if (options.inactivityTimeout.Microseconds() != 0)
      o.inactivityTimeout = options.inactivityTimeout;
    o.verifyPeer = options.verifyPeer;
    if (!options.caFile.IsNull()) {
      o.caFile = options.caFile;
      o.verifyHost = options.verifyHost;
      o.verifyCallback = options.verifyCallback;
      o.verifyCallbackArgument = options.verifyCallbackArgument;
    }
    if (requested.Persistent()) {
      o.keepSocket = true;
      o.keepAliveThroughProxy = true;
    }
    if (requested.Persistent()) {
      // What follows the head is the kept connection's stream; a failure lets the connection go, which
      // closes its socket.
      HTTPRequestHead(connection->Sender(), method, requested.Url(), body, length, *target, o, headers,
                      PersistentFieldOrder());
      connection->EarlyBytes() = connection->Sender().TakeReceivedBody();
    } else {
      HTTPRequest(connection->Sender(), method, requested.Url(), body, length, *target, o, headers);
    }
  }

  if (!headers.ValueOrEmpty(U8("x-qrn-persistentrelay-header")).IsEmpty()) {
    std::unique_ptr<PoolableHTTPConnection> previous;
    std::scoped_lock lock(heldMutex_);
    previous = std::move(persistentConnection_);
    persistentConnection_ = std::move(connection);
  } else if (poolEnabled_ && requested.ToParent() && connection->Poolable()) {
    connection->SetLastUsed(Now());
    std::scoped_lock lock(poolMutex_);
    pool_.push_front(std::move(connection));
  }
}
