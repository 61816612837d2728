/*
 * Builds OpenSSL server contexts and wraps the session calls so that failures arrive as typed
 * exceptions. The server overloads share one path: check that the library is initialised, make a
 * context, load certificate and key if given, set the cipher list, then apply the common settings.
 * Accept, read, peek and write share another: empty the error queue and errno, call, save errno,
 * pass the result to ThrowSSLError and only then move a buffer's cursor. Classify and
 * ThrowClosedOrSocketError sort such results and map them to the socket exceptions.
 */
#include "net/TLSContext.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "crypto/OpenSSLInitialization.h"
#include "crypto/SecureRandom.h"
#include "net/DiffieHellman.h"
#include "net/ServerLog.h"
#include "net/Sockets.h"
#include "net/TLSCipherList.h"

void DisposeSSL_CTX::Dispose(ssl_ctx_st* context) const noexcept {
  if (context != nullptr)
    SSL_CTX_free(context);
}

void DisposeSSL::Dispose(ssl_st* session) const noexcept {
  if (session != nullptr)
    SSL_free(session);
}

namespace {

void Require(int result) {
  if (result <= 0)
    throw OpenSSLError();
}

AutoSSL_CTX NewServerContext() {
  return CreateSSLContext(TLS_server_method());
}

// The hardening every context with a cipher list gets, after the list.
void ApplyCommonSettings(ssl_ctx_st* context, bool requireTLS12) {
  // Named options only: the raw option words of older libraries switch on weakening options here. A TCP
  // close without close_notify then reads as the end of the session.
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_SINGLE_DH_USE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sets only the floor, TLS 1.2 or TLS 1.0; the highest version stays the library's choice.
  Require(SSL_CTX_set_min_proto_version(context, requireTLS12 ? TLS1_2_VERSION : TLS1_VERSION));
  AutoEVP_PKEY group = DiffieHellman::RFC7919_ffdhe3072_PKEY();
  Require(SSL_CTX_set0_tmp_dh_pkey(context, group.Get()));
  // The context owns the group only once the call has succeeded: released earlier, a failure would
  // leak it, and kept, it would be freed twice.
  group.Release();
  // Elliptic curves: the library's own choice is always on.
  const std::vector<unsigned char> id = SecureRandomBytes(16);
  // Each context gets its own 16 bytes, within the library's limit of 32, so a session made under
  // one context is not resumed under another.
  Require(SSL_CTX_set_session_id_context(context, id.data(), static_cast<unsigned int>(id.size())));
}

// The built-in lists must always work: their failure is a plain OpenSSLError.
void SetBuiltInList(ssl_ctx_st* context, const char* list) {
  // Governs TLS 1.2 and below; the TLS 1.3 suites are set by a separate call and keep the
  // library's default.
  Require(SSL_CTX_set_cipher_list(context, list));
}

void SetCallersList(ssl_ctx_st* context, const TLSCipherListText& list) {
  if (SSL_CTX_set_cipher_list(context, list.CString()) == 0)
    throw SetSSLCipherListFailure();
}

TLSCipherListText DefaultList() {
  return TLSCipherListText(MakeUString(TLSCipherList::cDefaultCiphersRef), false);
}

bool Exists(const FileLocation& location) {
  struct stat status;
  return ::stat(location.LibPath().CString(), &status) == 0;
}

} // namespace

AutoSSL_CTX CreateSSLContext(const ssl_method_st* method) {
  AutoSSL_CTX context(SSL_CTX_new(method));
  if (context.Get() == nullptr)
    throw OpenSSLError();
  return context;
}

AutoSSL_CTX CreateSSLContext(bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  SetBuiltInList(context, TLSCipherList::cDefaultCiphersCString);
  ApplyCommonSettings(context, requireTLS12);
  return context;
}

AutoSSL_CTX CreateBroadSSLContext(bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  SetBuiltInList(context, TLSCipherList::cBroaderCiphersCString);
  ApplyCommonSettings(context, requireTLS12);
  return context;
}

AutoSSL_CTX CreateSSLContext(const TLSCipherListText& cipherList, bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  SetCallersList(context, cipherList);
  ApplyCommonSettings(context, requireTLS12);
  return context;
}

AutoSSL_CTX CreateSSLContext(const EncryptionCredentials& credentials, bool requireTLS12) {
  return CreateSSLContext(credentials, DefaultList(), requireTLS12);
}

AutoSSL_CTX CreateSSLContext(const EncryptionCredentials& credentials, const TLSCipherListText& cipherList,
                             bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  // The certificate goes first, so that SSL_CTX_use_PrivateKey compares the key with it and fails
  // on a mismatch. The context takes its own references; credentials keeps its objects.
  Require(SSL_CTX_use_certificate(context, credentials.certificate.Get()));
  Require(SSL_CTX_use_PrivateKey(context, credentials.privateKey.Get()));
  SetCallersList(context, cipherList);
  ApplyCommonSettings(context, requireTLS12);
  return context;
}

AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, const FileLocation& key, bool requireTLS12) {
  return CreateSSLContext(certificate, key, DefaultList(), requireTLS12);
}

AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, const FileLocation& key,
                             const TLSCipherListText& cipherList, bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  const auto certificatePath = certificate.LibPath();
  const auto keyPath = key.LibPath();
  ServerLog::Debug(
      U8("Attempting to load certificate and private key file assuming PEM encoding/formatting..."));
  try {
    Require(SSL_CTX_use_certificate_chain_file(context, certificatePath.CString()));
    // Without a key file the certificate file must hold the key as well, as a combined PEM file
    // does.
    const char* keySource = Exists(key) ? keyPath.CString() : certificatePath.CString();
    Require(SSL_CTX_use_PrivateKey_file(context, keySource, SSL_FILETYPE_PEM));
  } catch (const OpenSSLError&) {
    // Entries left by the first attempt would otherwise still be queued when later calls are
    // examined.
    ERR_clear_error();
    ServerLog::Debug(
        U8("Attempting to load certificate and private key file assuming ASN1 / DER encoding..."));
    // A DER file holds one certificate, so no chain is loaded this way. A failure from here on
    // leaves the function in place of the first one.
    Require(SSL_CTX_use_certificate_file(context, certificatePath.CString(), SSL_FILETYPE_ASN1));
    Require(SSL_CTX_use_PrivateKey_file(context, keyPath.CString(), SSL_FILETYPE_PEM));
  }
  Require(SSL_CTX_check_private_key(context));
  SetCallersList(context, cipherList);
  ApplyCommonSettings(context, requireTLS12);
  ServerLog::Debug(U8("Certificate and Private Key load successful"));
  return context;
}

AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, EVP_PKEY* key, bool requireTLS12) {
  return CreateSSLContext(certificate, key, DefaultList(), requireTLS12);
}

AutoSSL_CTX CreateSSLContext(const FileLocation& certificate, EVP_PKEY* key,
                             const TLSCipherListText& cipherList, bool requireTLS12) {
  CheckOpenSSLInitialized();
  AutoSSL_CTX context = NewServerContext();
  Require(SSL_CTX_use_certificate_chain_file(context, certificate.LibPath().CString()));
  Require(SSL_CTX_use_PrivateKey(context, key));
  Require(SSL_CTX_check_private_key(context));
  SetCallersList(context, cipherList);
  ApplyCommonSettings(context, requireTLS12);
  return context;
}

AutoSSL CreateSSL(ssl_ctx_st* context) {
  // The session holds its own reference to the context, so the caller may free the context first.
  AutoSSL session(SSL_new(context));
  if (session.Get() == nullptr)
    throw SSL_new_Failed();
  return session;
}

// The session does not own the descriptor: freeing it leaves the socket open, to be closed by its
// owner.
void SSLSetFD(ssl_st* session, int descriptor) {
  if (SSL_set_fd(session, descriptor) == 0)
    throw SSL_set_fd_Failed();
}

void SSLAccept(ssl_st* session) {
  // SSL_get_error consults this thread's error queue, and Classify can read an errno of 0 as a
  // closed connection, so leftovers of earlier calls would be misread.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_accept(session);
  const int errorNumber = errno;
  ThrowSSLError<SSL_accept_Failed>(session, result, errorNumber);
}

uint32_t SSLRead(ssl_st* session, Buffer& buffer) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read(session, buffer.Next(), static_cast<int>(buffer.FreeLength()));
  const int errorNumber = errno;
  ThrowSSLError<SSL_read_Failed>(session, result, errorNumber);
  // A result of 0 or less that ThrowSSLError lets through counts as no bytes, and the cursor
  // stays.
  const uint32_t count = result > 0 ? static_cast<uint32_t>(result) : 0;
  buffer.Advance(count);
  return count;
}

uint32_t SSLPeek(ssl_st* session, Buffer& buffer) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_peek(session, buffer.Next(), static_cast<int>(buffer.FreeLength()));
  const int errorNumber = errno;
  ThrowSSLError<SSL_peek_Failed>(session, result, errorNumber);
  const uint32_t count = result > 0 ? static_cast<uint32_t>(result) : 0;
  // The bytes stay in the session: the cursor passes this copy, and the next SSLRead delivers them
  // again.
  buffer.Advance(count);
  return count;
}

uint32_t SSLWrite(ssl_st* session, ConstBuffer& buffer) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write(session, buffer.Next(), static_cast<int>(buffer.RemainingLength()));
  const int errorNumber = errno;
  ThrowSSLError<SSL_write_Failed>(session, result, errorNumber);
  const uint32_t count = result > 0 ? static_cast<uint32_t>(result) : 0;
  // A write that made no progress leaves the cursor alone, so the next call offers the same bytes,
  // as OpenSSL requires of a repeated write.
  buffer.Advance(count);
  return count;
}

namespace TLSDetail {

Outcome Classify(ssl_st* session, int result, int errorNumber) noexcept {
  switch (SSL_get_error(session, result)) {
  case SSL_ERROR_NONE:
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    return Outcome::Progress;
  case SSL_ERROR_ZERO_RETURN:
    return Outcome::Closed;
  case SSL_ERROR_SYSCALL:
    // An empty queue leaves errno to decide: 0 is a connection that just ended, ECONNRESET a
    // SocketFailure. With entries queued it is the library's own Failure.
    if (ERR_peek_error() == 0)
      return errorNumber == 0 ? Outcome::Closed : Outcome::SocketFailure;
    return Outcome::Failure;
  default:
    return Outcome::Failure;
  }
}

void ThrowClosedOrSocketError(Outcome outcome, int errorNumber) {
  // A number of 0 has no error to map, so it too is reported as closed.
  if (outcome == Outcome::Closed || errorNumber == 0)
    throw SocketClosedError();
  ThrowSocketError(errorNumber);
}

} // namespace TLSDetail
