#pragma once

// The signatures of one signed message and what became of them. The message parser clears the set for each
// message and adds every detached signedData of its signature part; once the signed content has streamed
// through a HashSet, VerifySigners checks each signer against those digests, AuthorizeSigners asks the
// document's policy about each verified signer, and ThrowAuthorizationError turns the outcome into success
// or one exception. The authorised chains (leaf first, root last) are then read with AuthorizedSigner.
//
// A set belongs to one thread. A failure of one signer never throws: it is kept as the last error and the
// signer left out; ThrowAuthorizationError prefers it as the cause. The lists a signature carries reach the
// process-wide revocation store only once a signer of that signature is authorised.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "crypto/PKCS7.h"
#include "crypto/X509Stack.h"
#include "text/Exceptions.h"
#include "trust/PKCS7SignaturePolicy.h"

// A signer's digest is not an allowed signature algorithm. uwhat(): 'Digest Algorithm "md5" not allowed or
// invalid'; what(): the class name.
class NoAuthorizedDigestAlgorithm : public DebuggableException {
public:
  explicit NoAuthorizedDigestAlgorithm(const UStringRef<UTF8>& algorithm);
  UStringRef<UTF8> uwhat() const override;

private:
  CopiedUString<UTF8> text_;
};

class PKCS7SignatureSet {
public:
  // Documents come from the parent: a set keeps this many signatures (Add drops the rest) and VerifySigners
  // makes at most this many signature checks (signer infos times matching certificates).
  static constexpr uint32_t kMaximumSignatures = 16;
  static constexpr uint32_t kMaximumSignatureChecks = 64;

  PKCS7SignatureSet() = default;
  // Deep: signatures, stacks and chains duplicated, verified signers re-pointed into the copy by position;
  // the last error is not copied.
  PKCS7SignatureSet(const PKCS7SignatureSet& other);
  PKCS7SignatureSet& operator=(const PKCS7SignatureSet& other);
  virtual ~PKCS7SignatureSet();

  // Keeps a detached signedData; anything else (and a null holder) is dropped and freed by the holder.
  void Add(AutoPKCS7 signature);
  // Offered to every later verification; the first call keeps a duplicate, later ones append. Empty or null
  // changes nothing.
  void AddContextualCertificates(STACK_OF(X509) * certificates);
  void ClearContextualCertificates();

  void VerifySigners(const HashSet& hashes);
  void AuthorizeSigners(const PKCS7SignaturePolicy& policy);
  // Returns when a signer is both verified and authorised; else NoAuthorizedSignature with the last error as
  // its cause (moved out of the set), NoVerifiedSignature when nothing verified, NoAuthorizedSignature.
  void ThrowAuthorizationError();

  // Indexes are not checked: callers stay below the counts.
  X509Signer VerifiedSigner(uint32_t index) const { return verified_[index]; }
  STACK_OF(X509) * AuthorizedSigner(uint32_t index) const { return authorised_[index].Get(); }
  uint32_t VerifiedSignerCount() const { return static_cast<uint32_t>(verified_.size()); }
  uint32_t AuthorizedSignerCount() const { return static_cast<uint32_t>(authorised_.size()); }
  uint32_t SignatureCount() const { return static_cast<uint32_t>(signatures_.size()); }

  // Drops chains, signers, stacks, signatures and the last error; the contextual certificates stay.
  void Clear();

private:
  struct Origin {
    uint32_t signature = 0; // index in signatures_
  };

  STACK_OF(X509) * SupportingCertificates(uint32_t signature);
  void VerifySigner(uint32_t signature, PKCS7_SIGNER_INFO* signerInfo, X509* certificate,
                    STACK_OF(X509) * stack, const HashSet& hashes);
  void Record() noexcept;
  void CopyFrom(const PKCS7SignatureSet& other);

  std::vector<AutoPKCS7> signatures_;
  AutoX509Stack contextual_;
  // Signatures' certificates merged with the contextual ones, one per signature, made on first need; at the
  // signature's index (null until then).
  std::vector<AutoX509Stack> supporting_;
  std::vector<X509Signer> verified_;
  std::vector<Origin> origins_; // beside verified_
  std::vector<AutoX509Stack> authorised_;
  std::unique_ptr<CaughtException> lastError_;
};

class SignatureSet : public PKCS7SignatureSet {
public:
  SignatureSet() = default;
  // Only a PKCS7SignaturePolicy acts; any other leaves the set unchanged.
  void AuthorizeSigners(const SignatureAcceptancePolicy& policy);
  using PKCS7SignatureSet::AuthorizeSigners;
};
