#pragma once

// The CRL extensions of an embedded list body (crypto/IndirectRevocation.h). A body is held as a list
// object, so these take the body's holder: the overloads for whole lists (crypto/X509CRL.h) raise the
// list's classes, these the body's.

#include "crypto/IndirectRevocation.h"
#include "crypto/OpenSSLError.h"
#include "crypto/X509Extensions.h"

class AddCRL_INFOExtension_Failed : public OpenSSLError {};

// The decoded authority key identifier among the body's CRL extensions; empty for a null body, when there
// is none, or when it does not decode.
AutoAuthorityKeyID KeyIDExtension(const AutoX509_CRL_INFO& body);
// Appends a copy to the body's CRL extensions.
void AddExtension(const AutoX509_CRL_INFO& body, X509_EXTENSION* extension);
