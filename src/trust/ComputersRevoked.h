#pragma once

// Revoked computers. The deployment withdraws computer certificates through an indirect revocation: an
// ordinary list, signed by a key the masthead's signers vouch for, that carries in private extensions the
// bodies of other issuers' lists (crypto/IndirectRevocation.h). The action site delivers it as
// "ComputersRevoked.crl"; after each gather of that site the file goes to the process-wide revocation store,
// and the HTTPS server asks IsComputerIndirectlyRevoked of each client certificate.
//
// The file list and the masthead's location live above this library: the caller says whether the list
// names the file and hands in the deployment's action masthead as a source that loads and verifies it.

#include <openssl/x509.h>

#include <functional>

#include "core/Text.h"
#include "core/UString.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"
#include "platform/FileLocation.h"

class PKCS7SignatureSet;

// A carrying list may revoke computers when its signer, found among the certificates it carries, chains to
// the trusted store and nothing in that chain is revoked. The certificate itself is not examined.
class ComputersRevokedPolicy : public IndirectRevocationPolicy {
public:
  // Not owned.
  explicit ComputersRevokedPolicy(X509_STORE* trusted) : trusted_(trusted) {}
  ~ComputersRevokedPolicy() override;
  // Verification and revocation errors pass; the store's index counts them as "no".
  bool IndirectRevocationIsAuthorized(X509* certificate, X509_CRL* crl) const override;

private:
  X509_STORE* trusted_;
};

// Under the process-wide store's lock. The store is used on this thread while the lock is held, and its
// issuer check and object order are those of crypto/CertificateStore.h's BuildVerifiedChain for good.
bool IsComputerIndirectlyRevoked(X509* certificate, X509_STORE* trusted);

using ComputersRevokedLog = std::function<void(const UStringRef<UTF8>&)>;

// The list in the file, or a new empty list when there is no file, it is 4 GiB or larger, or it cannot be
// read or decoded; the last two tell the log (when given) "Failed to read the ComputersRevoked.crl.".
// An empty list has no issuer and no signature: the store never keeps it.
AutoX509_CRL ReadComputersRevokedCRLFile(const FileLocation& location, const ComputersRevokedLog& log);

// The deployment's action masthead (types action site and evaluation action site).
class ActionMastheadSource {
public:
  virtual ~ActionMastheadSource();
  // Loads and verifies it again; its error passes. The set stays valid until the next call.
  virtual const PKCS7SignatureSet& LoadVerifiedSignatures() = 0;
};

// After a gather of the action site: when the site's file list names "ComputersRevoked.crl" and the file is
// in the version's directory, offers the list to the store with every certificate of the masthead's
// authorised signer chains as candidate signers. A masthead that fails to load or verify adds nothing and
// its error passes. An unreadable file is logged at "debug".
void UpdateComputersRevokedCRL(bool fileListNamesIt, const FileLocation& siteDirectory,
                               ActionMastheadSource& masthead,
                               X509RevocationStore& store = X509RevocationStore::The());
