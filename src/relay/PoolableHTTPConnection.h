#pragma once

// One outgoing HTTP(S) connection of the parent requester: the URL it was opened for, the client
// credentials its options point into, the options, and the sender that holds the libcurl handles and with
// them the open TCP or TLS connection. It has one owner at a time (the pool, the request that uses it, or the
// persistent connection's handler) and is never moved: the sender reads the options by address.

#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/Time.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPRequestSender.h"
#include "net/URL.h"
#include "trust/ClientAuthCredentials.h"

class PoolableHTTPConnection {
public:
  PoolableHTTPConnection(const URL& url, std::shared_ptr<const ClientAuthCredentials> credentials,
                         const HTTPRequestOptions& options);
  PoolableHTTPConnection(const PoolableHTTPConnection&) = delete;
  PoolableHTTPConnection& operator=(const PoolableHTTPConnection&) = delete;
  // A kept socket (options' keepSocket) is closed here, once libcurl has let go of its TLS session.
  ~PoolableHTTPConnection();

  // New credentials and options for the next request on a reused connection; the sender applies them when
  // that request starts.
  void Reuse(std::shared_ptr<const ClientAuthCredentials> credentials, HTTPRequestOptions options);
  // The descriptor of the transfer's connection, -1 while none is known.
  int Socket() const noexcept { return sender_.Socket(); }
  // Ends a kept socket's connection for both sides now; its descriptor stays reserved until the connection
  // is destroyed, so libcurl's last calls on the session never reach a descriptor reused meanwhile. Safe
  // from any thread; later calls do nothing.
  void CloseSocket() noexcept;
  bool SocketClosed() const noexcept { return closed_.load(); }
  // Bytes of the kept connection's stream that arrived with the response head.
  std::string& EarlyBytes() noexcept { return earlyBytes_; }

  const URL& Url() const noexcept { return url_; }
  HTTPRequestOptions& Options() noexcept { return options_; }
  HTTPRequestSender& Sender() noexcept { return sender_; }
  Instant LastUsed() const noexcept { return lastUsed_; }
  // Whether it was acquired on the pool path, and so may go back to the pool.
  bool Poolable() const noexcept { return poolable_; }
  void SetPoolable(bool poolable) noexcept { poolable_ = poolable; }
  void SetLastUsed(Instant when) noexcept { lastUsed_ = when; }

private:
  struct KeptSocket {
    ~KeptSocket();
    int descriptor = -1;
  };

  // Before the sender, so destroyed after it.
  KeptSocket kept_;
  std::atomic<bool> closed_{false};
  std::string earlyBytes_;
  URL url_;
  std::shared_ptr<const ClientAuthCredentials> credentials_;
  HTTPRequestOptions options_;
  HTTPRequestSender sender_;
  Instant lastUsed_;
  bool poolable_ = false;
};

// The server verification of parent connections. With credentials the server's chain must lead to their CA
// certificate (the deployment's CA; a CA that is not self-signed is a trust anchor too); host names are not
// compared, since the deployment's certificates name computers. Without credentials every chain passes.
bool VerifyAgainstCredentialsCA(X509_STORE_CTX* context, void* caCertificate);
bool AcceptAnyChain(X509_STORE_CTX* context, void* unused);
