#pragma once

// Where reports are encrypted to and decrypted with. The deployment publishes the certificate reports travel
// encrypted to as the "Encryption-Certificate" part of its signed masthead; its authority comes from its
// place in that masthead, so the only check made on it is whether a revocation list the masthead's own site
// owner signed withdraws it. The private keys that open such reports are "*.pvk" files an operator puts into
// the relay's keys directory: a clear PEM key followed by its certificate.
//
// Everything here is a free function or works on its own objects, so it may run on any thread.

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/OpenSSLHolders.h"
#include "crypto/X509RevocationStore.h"
#include "platform/FileLocation.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/PKCS7SignatureSet.h"

// A masthead verified but without an "Encryption-Certificate" part, or with an empty one.
class NoEncryptionCertificateFound : public DebuggableException {};

// A revocation list may withdraw the encryption certificate only when the certificate that signed it
// carries the name of one of the masthead's site owners and chains, in exactly three certificates, to the
// registrar and root the masthead itself was signed under.
class EncryptionCertificateRevocationPolicy : public IndirectRevocationPolicy {
public:
  explicit EncryptionCertificateRevocationPolicy(const SignatureSet& signatures);
  ~EncryptionCertificateRevocationPolicy() override;
  EncryptionCertificateRevocationPolicy(const EncryptionCertificateRevocationPolicy&) = delete;
  EncryptionCertificateRevocationPolicy& operator=(const EncryptionCertificateRevocationPolicy&) = delete;

  // The certificate is not consulted. Verification errors and a revoked member of the issuer's chain pass.
  bool IndirectRevocationIsAuthorized(X509* certificate, X509_CRL* crl) const override;

private:
  // The roots, registrars and owners of the authorised signer chains; time errors forgiven.
  AutoX509_STORE store_;
  AutoX509Stack owners_;
};

// The masthead file read as UTF-8 text.
AutoX509 LoadEncryptionCertificate(const FileLocation& masthead);
AutoX509 LoadEncryptionCertificate(const UStringRef<UTF8>& masthead);
// The file read in the process's local encoding.
AutoX509 LoadEncryptionCertificateAndSignatures(const FileLocation& masthead, SignatureSet& signatures);
// Verifies the masthead (enterprise and action-site kinds; its verified and authorised signatures go to
// `signatures`), takes the first PEM certificate of its "Encryption-Certificate" part and checks it with
// VerifyEncryptionCertificate against the process-wide store. The reading's and the verification's errors
// pass; NoEncryptionCertificateFound once the signatures were verified.
AutoX509 LoadEncryptionCertificateAndSignatures(const UStringRef<UTF8>& masthead, SignatureSet& signatures);
// CertificateIndirectlyRevoked when a stored list the policy of these signatures accepts revokes it.
void VerifyEncryptionCertificate(X509* certificate, const SignatureSet& signatures,
                                 const X509RevocationStore& store);

// LoadEncryptionCertificate(masthead) for a caller that asks often (every report configuration built): the
// file is read on every call, but the masthead is verified and its certificate decoded only when its bytes,
// its path or the allowed signature algorithms differ from the last good load. Otherwise the kept signer
// chains and certificate are looked up in the revocation store again, so a revocation stored since is seen
// at the next call (any hit falls back to the full load, for that load's own failure), and a new reference to
// the kept certificate is handed out. Failures are not kept: a bad masthead is read and verified each call.
// Safe from any thread; full loads run one at a time.
class MastheadEncryptionCertificate {
public:
  MastheadEncryptionCertificate();
  ~MastheadEncryptionCertificate();
  MastheadEncryptionCertificate(const MastheadEncryptionCertificate&) = delete;
  MastheadEncryptionCertificate& operator=(const MastheadEncryptionCertificate&) = delete;

  AutoX509 Load(const FileLocation& masthead);

  // The one the relay's report hooks use.
  static MastheadEncryptionCertificate& The();

private:
  struct Verified;
  std::shared_ptr<const Verified> Kept() const;
  // The kept certificate when it was loaded from these bytes and nothing it rests on was revoked since.
  static AutoX509 StillGood(const Verified* verified, const std::string& path, const UStringRef<UTF8>& text,
                            const HashAlgorithms& algorithms);

  std::mutex loadLock_;         // held through a full load
  mutable std::mutex keptLock_; // only to take or replace kept_
  std::shared_ptr<const Verified> kept_;
};

// The native setting "Encryption Keys Directory" of "PostResults" taken whole, else Storage/"Encryption
// Keys". Not created here.
FileLocation RelayEncryptionCredentialsDirectory();

// Appends the credentials of every "*.pvk" entry of the directory, in byte order of the names; the list is
// not cleared. An entry that cannot be read is logged at "critical" ("Could not load encryption key from
// {path}: {diagnostic}") and skipped. A key file that group or others may read is loaded all the same
// (refusing it would stop decryption) with the critical line "Encryption key {path} is readable by other
// users", once per file and change of it. Never throws for a bad key file; a missing directory gives nothing.
void LoadPossibleRecipientsFromDirectory(std::vector<EncryptionCredentials>& keys,
                                         const FileLocation& directory);
