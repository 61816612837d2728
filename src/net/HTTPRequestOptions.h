#pragma once

// How one client transfer behaves: time-outs, identity, server verification, proxy, redirects, range,
// throttle, progress and cancellation. A sender keeps a pointer to the options it was built with and reads
// them at every request (a few fields only when it is built), so the options outlive the sender. Texts and
// the CA file are owned; the certificates, the key, the interruptor and the progress receiver are borrowed.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/Holders.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "net/HTTPThrottleSettings.h"
#include "platform/FileLocation.h"
#include "platform/ThreadGroup.h"

class ProgressReceiver {
public:
  virtual ~ProgressReceiver();
  // The share of the request body sent, 0.0 to 1.0.
  virtual void ReceiveProgress(double fraction);
};

// The proxy settings SetProxy reads; the parent relay's configuration implements it.
class ProxyInfo {
public:
  virtual ~ProxyInfo();
  virtual UStringRef<UTF8> GetProxyServer() const = 0;
  virtual UStringRef<UTF8> GetProxyUser() const = 0;
  virtual UStringRef<UTF8> GetProxyPass() const = 0;
  virtual int GetProxyPort() const = 0;
  virtual UStringRef<UTF8> GetProxyAuthMethod() const = 0;
  virtual UStringRef<UTF8> GetProxyExceptionList() const = 0;
  virtual bool GetProxyUseForDownstream() const = 0;
  virtual bool GetProxyUseSecureTunnel() const = 0;
};

struct HTTPRequestOptions {
  using VerifyCallback = bool (*)(X509_STORE_CTX* context, void* argument);
  using ConnectCheck = bool (*)(const sockaddr* address, socklen_t length, void* argument);

  // connectTimeout from "HTTPRequestSender" / "Connect" / "TimeoutSeconds" (default 10), read now.
  HTTPRequestOptions();

  // Fills proxy, proxyTunnel, proxyAuthMethods and noProxy; a server that is empty changes nothing.
  HTTPRequestOptions& SetProxy(const ProxyInfo& info);

  CopiedUString<UTF8> userAgent;
  // Without it a proxied request carries "Connection: close".
  bool keepAliveThroughProxy = false;
  // Read once, when a sender is built.
  TimeInterval connectTimeout;
  // Longest time without progress; NoTimeout switches the check off.
  TimeInterval inactivityTimeout = TimeInterval(30000000);
  // First and last byte offset joined by "-"; none when empty.
  CopiedUString<UTF8> range;
  const Interruptor* interruptor = &uninterruptor_;
  HTTPThrottleSettings throttle;
  CopiedUString<UTF8> userName;
  CopiedUString<UTF8> password;
  // Absent: libcurl's own trust (the system's certificate directory).
  NullOr<FileLocation> caFile;
  X509* clientCertificate = nullptr;
  X509* clientChainCertificate = nullptr;
  EVP_PKEY* clientPrivateKey = nullptr;
  // Replaces the library's chain verification when set.
  VerifyCallback verifyCallback = nullptr;
  void* verifyCallbackArgument = nullptr;
  bool verifyPeer = true;
  bool verifyHost = true;
  // One more trusted certificate for the TLS context's store.
  X509* trustedCertificate = nullptr;
  // "host:port", optionally with credentials as ProxyString makes them; empty: no proxy at all.
  CopiedUString<UTF8> proxy;
  bool proxyTunnel = false;
  // libcurl's comma-separated host list.
  CopiedUString<UTF8> noProxy;
  // Comma-separated out of basic, digest, negotiate, ntlm, digest_ie; empty: any.
  CopiedUString<UTF8> proxyAuthMethods;
  ProgressReceiver* progressReceiver = &unprogressReceiver_;
  // Read once, when a sender is built; at most 20 redirects.
  bool followRedirects = true;
  // TLS 1.2 or newer only.
  bool requireTLS12 = false;
  // Read by the parent-facing requester only: 1 or 2 make the URL https, 3 leaves it.
  int32_t httpsMode = 3;
  // Asked before every connection of a transfer (redirects and retries too); false: it is not made.
  ConnectCheck connectCheck = nullptr;
  void* connectCheckArgument = nullptr;
  // The caller takes the connection over after the exchange: libcurl never closes the socket.
  bool keepSocket = false;
  // The most libcurl reads at once. Larger reads mean fewer pumps per byte of a large body, but libcurl
  // allocates this buffer for every transfer: a caller whose answers are small asks for less.
  uint32_t receiveBufferBytes = 524288;

  static const TimeInterval NoTimeout;
  static const Interruptor uninterruptor_;
  static ProgressReceiver unprogressReceiver_;
};

// "{user}:{pass}@{server}" with user and password percent-encoded (unreserved bytes kept). A server text
// that begins with a scheme keeps it in front: "http://u:p@h:3128", the form libcurl parses.
AutoUString<UTF8> ProxyString(const UStringRef<UTF8>& user, const UStringRef<UTF8>& pass,
                              const UStringRef<UTF8>& server);

// Forwards a byte stream and reports the share passed of an announced total.
class ProgressMakingDataReceiver : public DataReceiver {
public:
  DataReceiver& operator()(DataReceiver& target, ProgressReceiver& progress, uint64_t total);

  // Reports 0.0.
  void Start() override;
  void Receive(ConstData data) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* target_ = nullptr;
  ProgressReceiver* progress_ = nullptr;
  uint64_t passed_ = 0;
  uint64_t total_ = 0;
};
