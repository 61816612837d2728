#pragma once

// The fixed cipher-list texts (OpenSSL cipher-list syntax) that the TLS context builders of the server and of
// the HTTP client fall back on, and the listing of the suites a context really offers, for the server's
// start-up log.

#include <openssl/ssl.h>

#include <vector>

#include "core/Text.h"

class TLSCipherList {
public:
  // "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP": no anonymous, static-DH or RSA key exchange.
  static const UStringRef<UTF8> cDefaultCipherList;
  static const UStringRef<Local8Bit> cDefaultCiphersRef;
  static const char* const cDefaultCiphersCString;
  // The default without "!kRSA": RSA key exchange stays allowed, for older peers.
  static const char* const cBroaderCiphersCString;
};

// The names of the suites a connection of the context would offer, in the library's preference order (views
// of the library's static names); empty without a context.
std::vector<UStringRef<UTF8>> GetAllTLSCiphers(ssl_ctx_st* context);
