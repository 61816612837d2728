#include "relay/RelayHTTPRequester.h"

#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "core/Numerals.h"
#include "log/AuditFields.h"
#include "log/NamedLog.h"
#include "net/HTTPRequest.h"
#include "net/HTTPRequestReceiver.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseMaker.h"
#include "net/HTTPThrottleSettings.h"
#include "relay/LocalClientSettings.h"
#include "relay/ParentRelayConfiguration.h"
#include "relay/ProxyConfiguration.h"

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

// A URL as log lines and error texts show it: never with the parent's user name and password.
std::string Logged(const URL& url) {
  return EncodingCast<std::string>(URLForLog(url).Ref());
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
  if (status == 403)
    flag_.store(true);
}

DataReceiver& RelayHTTPRequesterResponseReceiver::StartField(const UStringRef<UTF8>& name) {
  if (EqualIgnoringCase<UTF8>(name, U8("x-kelvar-authenticating")))
    return collector_(value_);
  return DataReceiver::Ignore();
}

void RelayHTTPRequesterResponseReceiver::ReceiveEnd() {
  if (EncodingCast<std::string>(value_.Ref()) == "false")
    flag_.store(false);
}

// Requester

RelayHTTPRequester::RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions,
                                       const TLS12Requirement& masthead, const UnixPlatform::Event& stop,
                                       std::function<Instant()> clock)
    : gatherOptions_(gatherOptions), masthead_(masthead), clock_(std::move(clock)), stopInterruptor_(stop),
      poolEnabled_(Number("QRNRelay", "HTTPRequester", "EnableParentConnectionPool", 1) != 0) {
  // Only whether complete, readable credentials exist counts here; they are read again per connection. A
  // damaged file must not end the start: the relay then asks its parent without them.
  authenticating_.store(LoadUsableClientAuthCredentials() != nullptr);
}

RelayHTTPRequester::RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions,
                                       const TLS12Requirement& masthead,
                                       const EncryptionCredentials& credentials,
                                       const UnixPlatform::Event& stop)
    : RelayHTTPRequester(gatherOptions, masthead, stop) {
  ownCredentials_ = std::make_unique<EncryptionCredentials>(credentials);
}

RelayHTTPRequester::~RelayHTTPRequester() = default;

std::size_t RelayHTTPRequester::PooledConnectionCount() const {
  std::scoped_lock lock(poolMutex_);
  return pool_.size();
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
}

void RelayHTTPRequester::GarbageCollect() {
  const TimeInterval limit(static_cast<int64_t>(Number("QRNRelay", "HTTPRequester",
                                                       "ParentConnectionCleanupIntervalSeconds", 60)) *
                           1000000);
  const Instant now = clock_();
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
  return AcquireConnection(url, interruptor, downstream, requireTLS, CurrentSettings());
}

std::unique_ptr<PoolableHTTPConnection>
RelayHTTPRequester::AcquireConnection(const RequestedUrl& url, const Interruptor* interruptor,
                                      bool downstream, bool requireTLS,
                                      const std::shared_ptr<SettingsSnapshot>& settings) const {
  HTTPRequestOptions options = settings->options;
  options.interruptor = interruptor != nullptr ? interruptor : &stopInterruptor_;
  options.proxy = ProxyFor(*settings, url.Url(), downstream);
  const DynamicThrottleSettings& dynamic = settings->dynamic;

  const bool tls12 = masthead_.RequireTLS12();
  std::shared_ptr<const ClientAuthCredentials> credentials;
  if (url.Https()) {
    if (IsLogging(U8("audit-ssl"))) {
      LogStreamHandler(U8("audit-ssl"), AuditMessageVersion1, static_cast<AuditMessagePriority>(2), U8(""),
                       static_cast<AuditEventSource>(4), static_cast<AuditEventLabel>(6),
                       static_cast<AuditEventType>(5), U8(""), U8(""))
          << "Enabling Host verification for connection with url " << Logged(url.Url());
    }
    // The line keeps the text audit readers match, though host names are not compared: the deployment's
    // certificates name computers, not hosts. With credentials the server's chain is verified against
    // their CA instead (VerifyAgainstCredentialsCA); without them every chain passes.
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
          reused = std::move(front);
          break;
        }
        refused.push_back(std::move(front));
      }
    }
    // Refused connections close outside the pool's mutex.
    refused.clear();
    if (reused) {
      // Outside the mutex too: the connection is this request's alone now.
      reused->Reuse(std::move(credentials), std::move(options));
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
  // One look at the settings for the whole request: each look reads the configuration files' watch.
  const std::shared_ptr<SettingsSnapshot> settings = CurrentSettings();
  RequestedUrl requested(url, options.keepSocket, settings->parentUrl);
  std::unique_ptr<PoolableHTTPConnection> connection =
      Exchange(method, requested, receiver, body, length, headers, interruptor, downstream, requireTLS,
               options, settings);
  // A persistent request's connection is never pooled: its own caller takes it (GetKeepingConnection).
  if (!headers.ValueOrEmpty(U8("x-qrn-persistentrelay-header")).IsEmpty())
    return;
  if (poolEnabled_ && requested.ToParent() && connection->Poolable()) {
    connection->SetLastUsed(clock_());
    std::scoped_lock lock(poolMutex_);
    pool_.push_front(std::move(connection));
  }
}

std::unique_ptr<PoolableHTTPConnection>
RelayHTTPRequester::GetKeepingConnection(const URL& url, HTTPResponseReceiver& receiver,
                                         const HTTPHeaders& headers, HTTPRequestOptions options) const {
  options.keepSocket = true;
  const std::shared_ptr<SettingsSnapshot> settings = CurrentSettings();
  RequestedUrl requested(url, options.keepSocket, settings->parentUrl);
  return Exchange(HTTPMethod::GET, requested, receiver, DataReader::Empty(), 0, headers,
                  ParentRequest::kStopEventOnly, ParentRequest::kUpstream,
                  ParentRequest::kApplyDeploymentTLS12, options, settings);
}

std::unique_ptr<PoolableHTTPConnection>
RelayHTTPRequester::Exchange(HTTPMethod method, RequestedUrl& requested, HTTPResponseReceiver& receiver,
                             DataReader& body, uint64_t length, const HTTPHeaders& headers,
                             const Interruptor* interruptor, bool downstream, bool requireTLS,
                             const HTTPRequestOptions& options,
                             const std::shared_ptr<SettingsSnapshot>& settings) const {
  // Captured by reference: the https upgrade below shows in a name first built on leaving.
  ScopedTimer timer(
      [&method, &requested] { return std::string(HTTPMethodText(method)) + " " + Logged(requested.Url()); });

  RelayHTTPRequesterResponseReceiver watcher(authenticating_);
  HTTPResponseTee2 tee(watcher, receiver);
  HTTPResponseReceiver* target = &receiver;
  if (requested.ToParent()) {
    if (!requested.Https() && authenticating_.load())
      requested = MakeURLHttpsIfRequested(requested.Url(), true);
    target = &tee;
  }

  std::unique_ptr<PoolableHTTPConnection> connection =
      AcquireConnection(requested, interruptor, downstream, requireTLS, settings);
  HTTPRequestOptions& o = connection->Options();
  if (!options.range.IsEmpty())
    o.range = options.range;
  if (options.inactivityTimeout.Microseconds() != 0)
    o.inactivityTimeout = options.inactivityTimeout;
  o.verifyPeer = options.verifyPeer;
  o.receiveBufferBytes = options.receiveBufferBytes;
  if (!options.caFile.IsNull()) {
    o.caFile = options.caFile;
    o.verifyHost = options.verifyHost;
    o.verifyCallback = options.verifyCallback;
    o.verifyCallbackArgument = options.verifyCallbackArgument;
  }
  if (requested.Persistent()) {
    o.keepSocket = true;
    o.keepAliveThroughProxy = true;
    // What follows the head is the kept connection's stream; a failure lets the connection go, which
    // closes its socket.
    HTTPRequestHead(connection->Sender(), method, requested.Url(), body, length, *target, o, headers,
                    PersistentFieldOrder());
    connection->EarlyBytes() = connection->Sender().TakeReceivedBody();
  } else {
    HTTPRequest(connection->Sender(), method, requested.Url(), body, length, *target, o, headers);
  }
  return connection;
}
