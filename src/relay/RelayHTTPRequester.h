#pragma once

// The relay's requester toward its parent relay or root server, which every component that talks upward (and
// to child relays) uses. Requests to the parent's authority reuse kept-open connections from a pool, most
// recently returned first, and switch to https while the parent demands authentication, which the parent's
// own answers tell (a 403 turns it on, "x-kelvar-authenticating: false" off). Every connection's options
// (user agent, time-outs, proxy, throttle, TLS client certificate and server verification) are composed from
// the current settings for each request. No mutex is held while a request is on the wire.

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
#include "relay/RelayPersistentHandler.h"
#include "tasks/TaskScheduler.h"
#include "trust/ClientAuthCredentials.h"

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

  // No persistent connection to the parent.
  RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, const UnixPlatform::Event& stop);
  // The relay's form: its computer ID, and the persistent-connection settings read.
  RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, uint64_t computerID,
                     const UnixPlatform::Event& stop);
  // With copies of the credentials' certificate and key, which the request path does not use.
  RelayHTTPRequester(const ThrottleSettingsSource& gatherOptions, const EncryptionCredentials& credentials,
                     const UnixPlatform::Event& stop);
  ~RelayHTTPRequester() override;

  // The pool's clean-up task "GarbageCollectParentConnections", when the pool is enabled; with "OpenParent"
  // the persistent connection's event task, woken at once.
  void ScheduleTasks(TaskScheduler& scheduler);

  // A request for the persistent connection to the parent at url (made https) naming computerID: recorded
  // for the next attempts, and the task woken. Waits while an attempt runs.
  void OpenRelayPersistentConnection(const URL& url, unsigned long long computerID);
  // The event task: attempts until the parent answers 200 or 404, or the retry limit is reached; returns
  // at once when the stop event (or schedulerStop, when given) is set.
  void OpenRelayPersistentConnectionTask(const UnixPlatform::Event* schedulerStop = nullptr);
  // One attempt under the persistent mutex: the parent's status, 500 when the attempt failed.
  HTTP::StatusCode OpenRelayPersistentConnection();
  // After the stop: the handlers' connections end and their threads are waited for.
  void StopPersistentConnection();
  // Handlers whose threads still read (the current one and replaced ones), for tests.
  std::size_t ReadingPersistentHandlers() const;
  const UnixPlatform::Event& PersistentOpenEvent() const noexcept { return openEvent_; }
  // Destroys every pooled connection idle longer than "ParentConnectionCleanupIntervalSeconds".
  void GarbageCollect();

  // Connections toward children in a DMZ are not supported here.
  void OpenDMZConnection(const URL& url);
  void OpenDMZConnections() {}
  void GarbageCollectDMZConnections() {}
  bool IsDMZChildConnectionOpen(const URL&) const { return false; }

  bool PoolEnabled() const noexcept { return poolEnabled_; }
  bool OpenParent() const noexcept { return openParent_; }
  uint8_t RetryLimit() const noexcept { return retryLimit_; }
  uint32_t RetryIntervalSeconds() const noexcept { return retryInterval_; }
  uint64_t ComputerID() const noexcept { return computerID_; }
  // Whether parent requests must use https now.
  bool Authenticating() const;
  // The connection of the last request that carried "x-qrn-persistentrelay-header", taken over.
  std::unique_ptr<PoolableHTTPConnection> TakePersistentConnection();

  // Inspection and the clock, for tests.
  std::size_t PooledConnectionCount() const;
  void SetClockForTesting(std::function<Instant()> clock);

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
  CopiedUString<UTF8> ProxyFor(SettingsSnapshot& snapshot, const URL& url, bool downstream) const;

  void ReadPoolSetting();
  void ReadPersistentSettings();
  Instant Now() const;

  const ThrottleSettingsSource& gatherOptions_;
  EventInterruptor stopInterruptor_;
  mutable std::mutex authenticationMutex_;
  mutable bool authenticating_ = false;
  mutable std::mutex poolMutex_;
  mutable std::list<std::unique_ptr<PoolableHTTPConnection>> pool_;
  bool poolEnabled_ = true;
  std::unique_ptr<EncryptionCredentials> ownCredentials_;
  const UnixPlatform::Event& stop_;
  uint64_t computerID_ = 0;
  // Held for a whole persistent attempt; guards the pending request and the handlers.
  mutable std::mutex persistentMutex_;
  struct PendingPersistentRequest {
    URL url;
    uint64_t computerID = 0;
  };
  std::optional<PendingPersistentRequest> pendingPersistent_;
  UnixPlatform::Event openEvent_;
  std::unique_ptr<RelayPersistentHandler> persistentHandler_;
  // Replaced handlers, reading their own connections until these end; reclaimed once their threads ended.
  std::list<std::unique_ptr<RelayPersistentHandler>> replacedHandlers_;
  // Guards the held connection alone: a request inside an attempt stores it.
  mutable std::mutex heldMutex_;
  mutable std::unique_ptr<PoolableHTTPConnection> persistentConnection_;
  bool openParent_ = false;
  uint8_t retryLimit_ = 0;
  uint32_t retryInterval_ = 0;
  // Parsed again only when one of their files changed.
  mutable ClientAuthCredentialsCache credentials_;
  mutable std::mutex settingsMutex_;
  mutable std::shared_ptr<SettingsSnapshot> settings_;
  mutable std::mutex clockMutex_;
  std::function<Instant()> clock_;
};

// Watches the parent's answers for the authentication flag: a 403 sets it, a "x-kelvar-authenticating" field
// of exactly "false" clears it.
class RelayHTTPRequesterResponseReceiver : public HTTPResponseReceiver {
public:
  RelayHTTPRequesterResponseReceiver(std::mutex& mutex, bool& flag) : mutex_(mutex), flag_(flag) {}
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void ReceiveEnd() override;

private:
  std::mutex& mutex_;
  bool& flag_;
  CopiedUString<UTF8> value_;
  TextCollector collector_;
};
