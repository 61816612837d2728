#pragma once

// The built-in pairs of CA certificates whose subject names count as the same name, and the three routines
// the crypto library calls in place of its own that honour this: name comparison (which also steps over the
// operator-attribute entries), the comparison of a store's objects, and the issuer check.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

// Builds the table now; a later call does nothing. Throws when a built-in certificate does not decode.
void InitializeEquivalentSubjectHolder();
// True once the table exists (InitializeEquivalentSubjectHolder succeeded or a comparison built it).
bool EquivalentSubjectHolderBuilt();

namespace TestSupport {
// Replaces the built-in certificates (Base64 of DER, two per pair, in pair order) for a test process; only
// before the table's first use.
void SetEquivalentCertificatesForTesting(std::vector<std::string> base64Certificates);
} // namespace TestSupport

extern "C" {
// 0 when equal, else the sign orders the names. Without the table, equivalence is not honoured.
int QRN_x509_name_cmp(const X509_NAME* a, const X509_NAME* b);
// For a store's object list; the members of a pair sort as the pair's first subject, so a search by one finds
// a certificate stored under the other.
int QRN_x509_object_cmp(const X509_OBJECT* const* a, const X509_OBJECT* const* b);
// 1 when issuer issued certificate, a pair-equivalent issuer name included; else 0.
int QRN_check_issued(X509_STORE_CTX* context, X509* certificate, X509* issuer);
}

// The comparison without the table.
int QRN_x509_name_cmp_internal(const X509_NAME* a, const X509_NAME* b);
