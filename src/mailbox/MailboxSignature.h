#pragma once

// The detached PKCS#7 signature of a mailbox directory list. Upstream signs the DER of four authenticated
// attributes (content type data, signing time, the list's digest, the intended site "mailboxsite{id}");
// the relay keeps only the signature bytes and rebuilds the whole PKCS#7 around them with the signer's
// certificate. A verifier re-encodes the attributes, so the rebuilt PKCS#7 verifies exactly when the
// relay's list digest, timestamp, computer ID and digest algorithm are upstream's: both sides build the
// attributes here.
//
// The signing time is a UTCTime through 2049 and a GeneralizedTime from 2050 on (RFC 5652); a UTCTime
// cannot hold those years.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "crypto/PKCS7.h"
#include "crypto/SignedAttributes.h"

// Content type, signing time, message digest, intended site; in this order on the stack (the DER sorts the
// SET OF).
AutoX509AttributeStack MakeMailboxSignatureAttributes(uint64_t computerID, const OpenSSLHashValue& digest,
                                                      Instant timestamp);

// 64 (SHA-1) while "sha1" is an allowed signature algorithm, else 672 (SHA-256).
long GetEffectiveMailboxHash();

// The signature over the attributes' DER with the key and the digest's algorithm; empty when that algorithm
// is not allowed for signatures.
std::vector<unsigned char> SignMailbox(uint64_t computerID, const OpenSSLHashValue& digest, Instant timestamp,
                                       EVP_PKEY* key);

// A signer info of the certificate (issuer and serial number, its key's signature algorithm) for the
// hasher's digest algorithm, holding the rebuilt attributes and the stored signature.
AutoPKCS7SignerInfo MakeMailboxSignerInfo(uint64_t computerID, const OpenSSLHashReceiver& hasher,
                                          Instant timestamp, X509* certificate, ConstData signature);
// Detached signed data with that one signer and the certificate; no content, no revocation lists. The
// hasher has just digested the list.
AutoPKCS7 MakeMailboxPKCS7(uint64_t computerID, const OpenSSLHashReceiver& hasher, Instant timestamp,
                           X509* certificate, ConstData signature);
