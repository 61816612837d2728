#pragma once

// One outgoing HTTP(S) connection of the parent requester: the URL it was opened for, the client
// credentials its options point into, the options, and the sender that holds the libcurl handles and with
// them the open TCP or TLS connection. It has one owner at a time (the pool, the request that uses it, or the
// requester's held persistent connection) and is never moved: the sender reads the options by address.

#include <openssl/x509_vfy.h>

#include <memory>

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

  // New credentials and options for the next request on a reused connection; the sender applies them when
  // that request starts.
  void Reuse(std::shared_ptr<const ClientAuthCredentials> credentials, const HTTPRequestOptions& options);
  // The descriptor of the transfer's connection, -1 while none is known.
  int Socket() const noexcept { return sender_.Socket(); }

  const URL& Url() const noexcept { return url_; }
  HTTPRequestOptions& Options() noexcept { return options_; }
  HTTPRequestSender& Sender() noexcept { return sender_; }
  Instant LastUsed() const noexcept { return lastUsed_; }
  // Whether it was acquired on the pool path, and so may go back to the pool.
  bool Poolable() const noexcept { return poolable_; }
  void SetPoolable(bool poolable) noexcept { poolable_ = poolable; }
  void SetLastUsed(Instant when) noexcept { lastUsed_ = when; }

private:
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
