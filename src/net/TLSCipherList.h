#pragma once

// The one process-wide TLS cipher list (OpenSSL cipher-list syntax) that the HTTPS server's context is built
// from, the fixed texts that the TLS context builders of the server and of the HTTP client fall back on, and
// the listing of the suites a context really offers, for the server's start-up log.
//
// The shared list is constant-initialised (its lock by the static initialiser, its text absent until a first
// SetCipherList, absent meaning the default), so code of any file may use it during static initialisation or
// at exit. Contexts copy the list when they are built: a change reaches new contexts only.

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/ReadWriteLock.h"

class TLSCipherList {
public:
  // "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP": no anonymous, static-DH or RSA key exchange.
  static const UStringRef<UTF8> cDefaultCipherList;
  static const UStringRef<Local8Bit> cDefaultCiphersRef;
  static const char* const cDefaultCiphersCString;
  // The default without "!kRSA": RSA key exchange stays allowed, for older peers.
  static const char* const cBroaderCiphersCString;

  static TLSCipherList gTLSCipherList;

  constexpr TLSCipherList() noexcept = default;
  TLSCipherList(const TLSCipherList&) = delete;
  TLSCipherList& operator=(const TLSCipherList&) = delete;

  // Empty text restores the default. The text is not checked: an unusable list shows only when a context is
  // built from it. Transcoding to the local 8-bit encoding (which may throw) happens before the lock.
  void SetCipherList(const UStringRef<UTF8>& text);
  AutoUString<UTF8> GetCipherList() const;
  // As the TLS library takes it.
  AutoUString<Local8Bit> GetLocalCipherList() const;

private:
  // Declared before the lock, so that at exit the lock goes first and the text after it.
  std::unique_ptr<const CopiedUString<Local8Bit>> list_; // null: the default
  mutable ReaderWriterLock lock_;
};

// The names of the suites a connection of the context would offer, in the library's preference order (views
// of the library's static names); empty without a context.
std::vector<UStringRef<UTF8>> GetAllTLSCiphers(ssl_ctx_st* context);
