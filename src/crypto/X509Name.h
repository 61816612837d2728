#pragma once

// Distinguished names of certificates: an owner of the crypto library's name object and the appending of
// entries, as the generated server identity builds its one-entry subject and issuer.

#include <openssl/x509.h>

#include "core/Holders.h"
#include "core/Text.h"
#include "crypto/OpenSSLError.h"

class CreateX509_NAME_Failed : public OpenSSLError {};
class AddX509_NAME_Entry_Failed : public OpenSSLError {};

struct DisposeX509_NAMEHandle {
  void Dispose(X509_NAME* name) const noexcept;
};

class AutoX509_NAME : public Owned<X509_NAME*, DisposeX509_NAMEHandle> {
public:
  using Owned::Owned;
  static void DisposeX509_NAME(X509_NAME* name) noexcept;
};

// An empty name.
AutoX509_NAME CreateX509_NAME();
// Appends one entry of the type; the bytes are taken as single-byte characters and the library picks the
// stored string type from its global mask. set 0 makes the entry a relative distinguished name of its own.
void AddEntry(X509_NAME* name, int nid, const UStringRef<USAscii>& value, int set);
