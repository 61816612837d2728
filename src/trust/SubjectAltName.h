#pragma once

// The subject alternative names of a certificate as one text, as the trust rules and the logs show them:
// "DNS:name" and "IP:address" entries joined by commas in the extension's order. Other name types are left
// out. It lives here rather than with the certificate wrappers because addresses are written by the
// network layer's address text.

#include <openssl/x509.h>

#include "core/UString.h"
#include "crypto/OpenSSLError.h"

// A missing entry, a DNS name that cannot be converted or holds a zero byte, or an IP address of neither 4
// nor 16 bytes.
class GetSubjectAltName_Failed : public OpenSSLError {};

// Empty for a null certificate and for one without the extension.
AutoUString<UTF8> SubjectAltName(X509* certificate);
