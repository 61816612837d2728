#pragma once

// Multipart/signed S/MIME messages: a text and its detached PKCS#7 signature ("smime.p7s", base64) in the
// RFC 1847 layout, and the one-call form that makes a text's line breaks CR LF, digests it, signs it and
// writes the message.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/PKCS7Signing.h"

namespace OpenSSLUtility {

// The message into the receiver, from its Start to its ReceiveEnd, under a new random boundary. The text's
// code units go out unchanged; the algorithms serve only for the micalg parameter. A failure leaves the
// receiver started with the rows written so far.
void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<UTF8>& text, PKCS7* signature,
                           HashAlgorithmSet algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA1));
void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<Local8Bit>& text, PKCS7* signature,
                           HashAlgorithmSet algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA1));
void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<IANANamedTextEncoding>& text,
                           PKCS7* signature,
                           HashAlgorithmSet algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA1));
// The signature's DER form in base64, lines of 64 characters each ended by LF, the last one too.
void WriteBase64(DataReceiver& receiver, PKCS7* signature);
// The micalg value: SHA1, SHA256, SHA1,SHA256 or empty; other digests add nothing.
std::string GetHashAlgorithmString(HashAlgorithmSet algorithms);

// The text with every CR, LF and CR LF made CR LF; the digest receiver is started, fed exactly those bytes
// and ended.
AutoUString<UTF8> MIMEProduceHashAndNormString(const UStringRef<UTF8>& text, DataReceiver& digests);
AutoUString<IANANamedTextEncoding> MIMEProduceHashAndNormString(const UStringRef<IANANamedTextEncoding>& text,
                                                                DataReceiver& digests);

// The whole message over the text made CR LF, signed as OpenSSLUtility::Sign signs; nothing on failure.
AutoUString<UTF8> MIMESignString(const UStringRef<UTF8>& text, const SignerList& signers, EVP_PKEY* key,
                                 STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite,
                                 bool omitCertificates);
AutoUString<IANANamedTextEncoding>
MIMESignString(const UStringRef<IANANamedTextEncoding>& text, const SignerList& signers, EVP_PKEY* key,
               STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite, bool omitCertificates);
AutoUString<UTF8> MIMESignString(const UStringRef<UTF8>& text, X509* certificate, EVP_PKEY* key,
                                 STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite,
                                 bool omitCertificates,
                                 HashAlgorithmSet algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA1));
AutoUString<IANANamedTextEncoding>
MIMESignString(const UStringRef<IANANamedTextEncoding>& text, X509* certificate, EVP_PKEY* key,
               STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite, bool omitCertificates,
               HashAlgorithmSet algorithms = HashAlgorithmSet(HashAlgorithmNID::kSHA1));

} // namespace OpenSSLUtility
