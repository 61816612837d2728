#include "relay/PoolableHTTPConnection.h"

#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"

PoolableHTTPConnection::PoolableHTTPConnection(const URL& url,
                                               std::shared_ptr<const ClientAuthCredentials> credentials,
                                               const HTTPRequestOptions& options)
    : url_(url), credentials_(std::move(credentials)), options_(options), sender_(options_) {}

PoolableHTTPConnection::~PoolableHTTPConnection() {
  if (options_.keepSocket)
    kept_.descriptor = sender_.Socket();
}

PoolableHTTPConnection::KeptSocket::~KeptSocket() {
  if (descriptor >= 0)
    ::close(descriptor);
}

void PoolableHTTPConnection::CloseSocket() noexcept {
  const int socket = sender_.Socket();
  if (socket < 0 || closed_.exchange(true))
    return;
  ::shutdown(socket, SHUT_RDWR);
}

void PoolableHTTPConnection::Reuse(std::shared_ptr<const ClientAuthCredentials> credentials,
                                   HTTPRequestOptions options) {
  // The options first: they may point into the new credentials, never into the old ones after this.
  options_ = std::move(options);
  credentials_ = std::move(credentials);
}

bool VerifyAgainstCredentialsCA(X509_STORE_CTX* context, void* caCertificate) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr || caCertificate == nullptr) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    return false;
  }
  try {
    AutoX509_STORE store = NewX509_STORE();
    AddToX509_STORE(store.Get(), static_cast<X509*>(caCertificate));
    X509_STORE_set_flags(store.Get(), X509_V_FLAG_PARTIAL_CHAIN);
    AutoX509_STORE_CTX check(store.Get(), leaf, X509_STORE_CTX_get0_untrusted(context));
    if (CryptoLib::X509_verify_cert(check.Get()) == 1)
      return true;
    X509_STORE_CTX_set_error(context, X509_STORE_CTX_get_error(check.Get()));
  } catch (...) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
  }
  return false;
}

bool AcceptAnyChain(X509_STORE_CTX*, void*) {
  return true;
}
