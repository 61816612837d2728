#pragma once

// The TLS server contexts of the relay's HTTP server and the per-connection TLS calls. Every context gets the
// same hardening: no SSL 2 or 3 (TLS 1.0 at least, or TLS 1.2 at least with the switch), server cipher
// preference, the RFC 7919 3072-bit group for ephemeral DH, the library's own curve choice and a random
// session-id context. The session calls map the library's error state to nothing (want read or write),
// SocketClosedError, a socket error, or the call's own failure class.

#include <openssl/ssl.h>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/UString.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/OpenSSLError.h"
#include "platform/FileLocation.h"

struct DisposeSSL_CTX {
  void Dispose(ssl_ctx_st* context) const noexcept;
};
struct DisposeSSL {
  void Dispose(ssl_st* session) const noexcept;
};
using AutoSSL_CTX = Owned<ssl_ctx_st*, DisposeSSL_CTX>;
using AutoSSL = Owned<ssl_st*, DisposeSSL>;

// No cipher of a caller's list is available.
class SetSSLCipherListFailure : public OpenSSLError {};
class SSL_new_Failed : public OpenSSLError {};
class SSL_set_fd_Failed : public OpenSSLError {};
class SSL_accept_Failed : public OpenSSLError {};
class SSL_read_Failed : public OpenSSLError {};
class SSL_peek_Failed : public OpenSSLError {};
class SSL_write_Failed : public OpenSSLError {};

using TLSCipherListText = AutoNullTerminated<Local8Bit>;

// A bare context of the method: no certificate, no list, no hardening.
AutoSSL_CTX CreateSSLContext(const ssl_method_st* method);
// Hardened contexts without certificate: the default list, the broad list, or the caller's.
AutoSSL_CTX CreateSSLContext(bool requireTLS12);
AutoSSL_CTX CreateBroadSSLContext(bool requireTLS12);
AutoSSL_CTX CreateSSLContext(const TLSCipherListText& cipherList, bool requireTLS12);
// From certificate and key objects (the context takes its own references); no key-match check.
AutoSSL_CTX CreateSSLContext(const EncryptionCredentials& credentials, bool requireTLS12);
AutoSSL_CTX CreateSSLContext(const EncryptionCredentials& credentials, const TLSCipherListText& cipherList,
                             bool requireTLS12);
// From files: the certificate chain as PEM, the key as PEM from the key file or, when that file does not
// exist, from the certificate file; failing that, the certificate as DER with the key file as PEM. The key
// must match the certificate.
AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, const FileLocation& key, bool requireTLS12);
AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, const FileLocation& key,
                             const TLSCipherListText& cipherList, bool requireTLS12);
// From a PEM certificate chain file and a key object.
AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, EVP_PKEY* key, bool requireTLS12);
AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, EVP_PKEY* key,
                             const TLSCipherListText& cipherList, bool requireTLS12);

AutoSSL CreateSSL(ssl_ctx_st* context);
void SSLSetFD(ssl_st* session, int descriptor);
// A non-blocking accept may stop half-way; the handshake then goes on in later reads.
void SSLAccept(ssl_st* session);
// Into the free room; the write cursor advances by the count returned (0 when the library wants more).
uint32_t SSLRead(ssl_st* session, Buffer& buffer);
uint32_t SSLPeek(ssl_st* session, Buffer& buffer);
// From the unread part; the read cursor advances by the count.
uint32_t SSLWrite(ssl_st* session, ConstBuffer& buffer);

namespace TLSDetail {
enum class Outcome { Progress, Closed, SocketFailure, Failure };
// What a session call's result means; errorNumber is errno taken right after the call.
Outcome Classify(ssl_st* session, int result, int errorNumber) noexcept;
// SocketClosedError for Closed; for SocketFailure the socket error of errorNumber (SocketClosedError when it
// is 0: the peer's TCP close seen as end of file).
[[noreturn]] void ThrowClosedOrSocketError(Outcome outcome, int errorNumber);
} // namespace TLSDetail

// Nothing for want-read or want-write; SocketClosedError for a closed session (close_notify, or the peer's
// TCP close); the socket error of errno for a system failure without a queued TLS error; else F.
template <class F>
void ThrowSSLError(ssl_st* session, int result, int errorNumber) {
  const TLSDetail::Outcome outcome = TLSDetail::Classify(session, result, errorNumber);
  if (outcome == TLSDetail::Outcome::Progress)
    return;
  if (outcome == TLSDetail::Outcome::Failure)
    throw F();
  TLSDetail::ThrowClosedOrSocketError(outcome, errorNumber);
}
