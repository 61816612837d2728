#pragma once

// The relay's requester toward its parent relay or root server, which every component that talks upward (and
// to child relays) uses. Requests to the parent's authority reuse kept-open connections from a pool, most
// recently returned first, and switch to https while the parent demands authentication, which the parent's
// own answers tell (a 403 turns it on, "x-kelvar-authenticating: false" off). Every connection's options
// (user agent, time-outs, proxy, throttle, TLS client certificate and server verification) are composed from
// the current settings for each request, the TLS 1.2 floor from the deployment masthead it is given. No mutex
// is held while a request is on the wire. The persistent connection to the parent is
// RelayPersistentConnection, which makes its request through this one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Time.h"
#include "crypto/EncryptionCredentials.h"
#include "net/HTTPRequester.h"
#include "net/HTTPResponseReceiver.h"
#include "net/HTTPThrottleSettings.h"
#include "net/URL.h"
#include "net/URLInfo.h"
#include "platform/Event.h"
#include "platform/ThreadGroup.h"
#include "relay/ParentRequestSettings.h"
#include "relay/PoolableHTTPConnection.h"
#include "relay/TLS12Requirement.h"
#include "tasks/TaskScheduler.h"
#include "trust/ClientAuthCredentials.h"

// Names for the positional arguments of requests (HTTPRequester's Get, Post and Request, AcquireConnection).
namespace ParentRequest {
// No interruptor of the caller's own: the requester's stop event ends the request.
inline constexpr const Interruptor* kStopEventOnly = nullptr;
// The deployment's TLS 1.2 requirement applies to the connection.
inline constexpr bool kApplyDeploymentTLS12 = true;
// Toward the parent, not a child: the upstream proxy settings apply.
inline constexpr bool kUpstream = false;
} // namespace ParentRequest

class RelayHTTPRequester : public HTTPRequester {
public:
  // The request URL with the facts computed once; the parent URL is read from the local agent's settings
  // when it is built. Views its own texts, so it is never copied.
  class RequestedUrl {
  public:
    RequestedUrl(const URL& url, bool persistent);
    // With the parent URL as read before.
    RequestedUrl(const URL& url, bool persistent, const URL& parentUrl);
    RequestedUrl(const RequestedUrl&) = delete;
    RequestedUrl& operator=(const RequestedUrl&) = delete;

    // Replaces the URL and recomputes the facts; the parent URL stays.
    RequestedUrl& operator=(const URL& url);
    void CacheValues();
    bool MatchesUHost(const UStringRef<UTF8>& host) const;
    // Both have an authority, and user information, host and port as written are equal once decoded.
    static bool AuthorityMatch(const URLInfo& a, const URLInfo& b);
    // An https connection carries either scheme to its authority, an http one http only.
    bool IsConnectionUsable(const PoolableHTTPConnection* connection) const;

    const URL& Url() const noexcept { return url_; }
    const URLInfo& Info() const noexcept { return info_; }
    bool ToParent() const noexcept { return toParent_; }
    bool Https() const noexcept { return https_; }
    bool Persistent() const noexcept { return persistent_; }

  private:
    URL url_;
    URLInfo info_;
    URL parentUrl_;
    URLInfo parentInfo_;
    bool toParent_ = false;
    bool https_ = false;
    bool persistent_ = false;
  };

  // masthead: asked for its TLS 1.2 requirement at every connection. clock: the pool's last-used times and
  // idle limit (a test gives its own).
  RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, const TLS12Requirement& masthead,
                     const UnixPlatform::Event& stop, std::function<Instant()> clock = &Instant::Now);
  // With copies of the credentials' certificate and key, which the request path does not use.
  RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, const TLS12Requirement& masthead,
                     const EncryptionCredentials& credentials, const UnixPlatform::Event& stop);
  ~RelayHTTPRequester() override;

  // The pool's clean-up task "GarbageCollectParentConnections", when the pool is enabled.
  void ScheduleTasks(TaskScheduler& scheduler);
  // Destroys every pooled connection idle longer than "ParentConnectionCleanupIntervalSeconds".
  void GarbageCollect();

  // A GET whose connection stays open for its caller (the persistent connection's request): the response
  // head goes to the receiver, what came after it waits in the connection's EarlyBytes. Never pooled; a
  // failure passes to the caller and closes the connection.
  std::unique_ptr<PoolableHTTPConnection> GetKeepingConnection(const URL& url, HTTPResponseReceiver& receiver,
                                                               const HTTPHeaders& headers,
                                                               HTTPRequestOptions options) const;

  // Connections toward children in a DMZ are not supported here.
  void OpenDMZConnection(const URL& url);
  void OpenDMZConnections() {}
  void GarbageCollectDMZConnections() {}
  bool IsDMZChildConnectionOpen(const URL&) const { return false; }

  bool PoolEnabled() const noexcept { return poolEnabled_; }
  // Whether parent requests must use https now.
  bool Authenticating() const noexcept { return authenticating_.load(); }

  // Inspection, for tests.
  std::size_t PooledConnectionCount() const;

  // A fresh or pooled connection with the options of this request.
  std::unique_ptr<PoolableHTTPConnection> AcquireConnection(const RequestedUrl& url,
                                                            const Interruptor* interruptor, bool downstream,
                                                            bool requireTLS) const;

protected:
  void RequestImpl(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver, DataReader& body,
                   uint64_t length, const HTTPHeaders& headers, const Interruptor* interruptor,
                   bool downstream, bool requireTLS, const HTTPRequestOptions& options) const override;

private:
  // What a request's options take from the settings, composed again only when a configuration file or a
  // setting changed (ConfigurationGeneration): reading each setting stats every configuration file.
  struct SettingsSnapshot {
    uint64_t generation = 0;
    URL parentUrl;
    HTTPRequestOptions options;
    // The proxy text for upstream and for downstream requests, each composed on first use.
    std::optional<CopiedUString<UTF8>> proxy[2];
    DynamicThrottleSettings dynamic;
    HTTPThrottleSettings throttle;
    ClientAuthCredentialsCache::Files credentialFiles;
  };
  std::shared_ptr<SettingsSnapshot> CurrentSettings() const;
  // AcquireConnection with the settings the request already took.
  std::unique_ptr<PoolableHTTPConnection>
  AcquireConnection(const RequestedUrl& url, const Interruptor* interruptor, bool downstream, bool requireTLS,
                    const std::shared_ptr<SettingsSnapshot>& settings) const;
  CopiedUString<UTF8> ProxyFor(SettingsSnapshot& snapshot, const URL& url, bool downstream) const;

  // The request and its answer; the connection is returned to the caller, who pools or closes it.
  std::unique_ptr<PoolableHTTPConnection> Exchange(HTTPMethod method, RequestedUrl& requested,
                                                   HTTPResponseReceiver& receiver, DataReader& body,
                                                   uint64_t length, const HTTPHeaders& headers,
                                                   const Interruptor* interruptor, bool downstream,
                                                   bool requireTLS, const HTTPRequestOptions& options,
                                                   const std::shared_ptr<SettingsSnapshot>& settings) const;

  const ThrottleSettingsSource& gatherOptions_;
  const TLS12Requirement& masthead_;
  const std::function<Instant()> clock_;
  EventInterruptor stopInterruptor_;
  // Set by the parent's answers on any request thread.
  mutable std::atomic<bool> authenticating_{false};
  mutable std::mutex poolMutex_;
  mutable std::list<std::unique_ptr<PoolableHTTPConnection>> pool_;
  const bool poolEnabled_;
  std::unique_ptr<EncryptionCredentials> ownCredentials_;
  // Parsed again only when one of their files changed.
  mutable ClientAuthCredentialsCache credentials_;
  mutable std::mutex settingsMutex_;
  mutable std::shared_ptr<SettingsSnapshot> settings_;
};

// Watches the parent's answers for the authentication flag: a 403 sets it, a "x-kelvar-authenticating" field
// of exactly "false" clears it.
class RelayHTTPRequesterResponseReceiver : public HTTPResponseReceiver {
public:
  explicit RelayHTTPRequesterResponseReceiver(std::atomic<bool>& flag) : flag_(flag) {}
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void ReceiveEnd() override;

private:
  std::atomic<bool>& flag_;
  CopiedUString<UTF8> value_;
  TextCollector collector_;
};
