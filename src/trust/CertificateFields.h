#pragma once

// The deployment's properties of its own certificates (owners, registrars, operators, relays, computers):
// subject entries of type "name" (2.5.4.41) written head, colon, value ("GatherURL:https://..."). Here are
// their readers, the roles' positions in a verified chain (leaf first), the publishing-right test and the
// built-in trust anchors. Values are views into the certificate's own entry, compared byte for byte.

#include <openssl/x509.h>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/OpenSSLHolders.h"

class PKCS7SignatureSet;

class CertificateNotAuthorizedToPublish : public DebuggableException {};

// The first "name" entry whose value starts with the head, without the head; empty when none (later entries
// with the same head are never seen) and for a null certificate or request. An empty head takes the first
// entry whole.
ConstData FirstNameWithHead(X509* certificate, ConstData head);
ConstData FirstNameWithHead(X509_REQ* request, ConstData head);

ConstData CommonName(X509* certificate);
ConstData GatherURL(X509* certificate);
ConstData Server(X509* certificate);
ConstData HashName(X509* certificate);
// The "Hash:" list's known algorithms; empty when absent.
HashAlgorithmSet Hash(X509* certificate);
ConstData SiteName(X509* certificate);
ConstData AdministratorType(X509* certificate);
ConstData RegistrarLimitations(X509* certificate);
// True when the field is empty or absent, else only for "Enable" ("Administrator" for IsAdministrator).
bool CustomActions(X509* certificate);
bool CustomRetrievedProperties(X509* certificate);
bool IsAdministrator(X509* certificate);
// The common name starts with "ServerSigningCertificate".
bool IsServerSigningCertificate(X509* certificate);

// For a chain of n: elements n-1, n-2, n-3; null outside the chain. Not owned.
X509* RootCertificate(STACK_OF(X509) * chain);
X509* RegistrarCertificate(STACK_OF(X509) * chain);
X509* OwnerCertificate(STACK_OF(X509) * chain);
// Of the set's first authorised signer chain; null when it has none.
X509* OwnerCertificate(const PKCS7SignatureSet& set);

// A chain of 3 or 4 whose owner is the owner of one of the set's authorised signer chains: the same
// certificate, or one issued again with the same serial number, key and "GatherURL:" field.
bool IsCertificateAuthorizedToPublish(const PKCS7SignatureSet& set, STACK_OF(X509) * chain);
void CheckCertificateAuthorizedToPublish(const PKCS7SignatureSet& set, STACK_OF(X509) * chain);

// The built-in roots, compiled in at configure time: a new certificate at each call.
AutoX509 KelvarCertificate();
AutoX509 Kelvar4096Certificate();
// Test roots and the test registrar are never trusted: empty holders, and false.
AutoX509 TestRootCertificate();
AutoX509 TestRegistrarCertificate();
bool TestCertificatesEnabled();
