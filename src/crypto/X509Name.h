#pragma once

// Distinguished names and PKCS#10 certificate requests: owners of the crypto library's objects, the appending
// and reading of name entries, the steps that build and sign a request, and requests as PEM text. The
// generated server identity builds its one-entry subject and issuer here; the certificate wrappers read a
// subject's first entry of a type through FirstNameEntry.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "crypto/OpenSSLError.h"

class CreateX509_NAME_Failed : public OpenSSLError {};
class AddX509_NAME_Entry_Failed : public OpenSSLError {};
class CreateX509_REQFailed : public OpenSSLError {};
class SetX509_REQVersion_Failed : public OpenSSLError {};
class SetX509_REQSubjectName_Failed : public OpenSSLError {};
class SetX509_REQPublicKey_Failed : public OpenSSLError {};
class SignX509_REQ_Failed : public OpenSSLError {};
class PEMReadX509_REQ_Failed : public OpenSSLError {};
class PEMWriteX509_REQ_Failed : public OpenSSLError {};

struct DisposeX509_NAMEHandle {
  void Dispose(X509_NAME* name) const noexcept;
};
struct DisposeX509_REQHandle {
  void Dispose(X509_REQ* request) const noexcept;
};

class AutoX509_NAME : public Owned<X509_NAME*, DisposeX509_NAMEHandle> {
public:
  using Owned::Owned;
  static void DisposeX509_NAME(X509_NAME* name) noexcept;
};

class AutoX509_REQ : public Owned<X509_REQ*, DisposeX509_REQHandle> {
public:
  using Owned::Owned;
  static void DisposeX509_REQ(X509_REQ* request) noexcept;
  void swap(AutoX509_REQ& other) noexcept;
};

// An empty name.
AutoX509_NAME CreateX509_NAME();
// Appends one entry of the type; the bytes are taken as single-byte characters and the library picks the
// stored string type from its global mask. set 0 makes the entry a relative distinguished name of its own.
void AddEntry(X509_NAME* name, int nid, const UStringRef<USAscii>& value, int set);
// The stored bytes of the first entry of the type, in whatever string type it has; empty for a null name or
// when there is none. The view lives as long as the name, unchanged.
ConstData FirstNameEntry(X509_NAME* name, int nid);
// Whether a plain ASCII entry comes out as a PrintableString under the library's global string mask now.
bool CanCreateASCIIOnlySubjectNames();

AutoX509_REQ CreateX509_REQ();
// The number is stored unchanged: PKCS#10 requests carry 0.
void SetVersion(X509_REQ* request, long version);
// The request keeps its own copy.
void SetSubjectName(X509_REQ* request, X509_NAME* name);
// The key's public part.
void SetPublicKey(X509_REQ* request, EVP_PKEY* key);
// Covers the fields set before it.
void Sign(X509_REQ* request, EVP_PKEY* key, const EVP_MD* digest);

// The next request PEM block of the BIO.
AutoX509_REQ PEMReadX509_REQ(BIO* bio);
// One "CERTIFICATE REQUEST" PEM block ended by a line feed.
std::string PEMWriteX509_REQString(X509_REQ* request);
// The first request of the text; the bytes are not copied and must outlive the call.
AutoX509_REQ PEMReadX509_REQString(ConstData text);
