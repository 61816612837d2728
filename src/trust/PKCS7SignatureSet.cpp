/*
 * Turns the signatures of one message into verified signers and those into authorised chains.
 * VerifySigners pairs signer infos with matching certificates, and a pair that passes lands in
 * verified_, while origins_ grows in step to name its signature. AuthorizeSigners hands these to a
 * policy and keeps the chains it returns. Verified signers are bare pointers into signatures_ and
 * the certificate stacks, so a step that frees those has to drop or re-point the signers too. A
 * caught failure waits in lastError_ until ThrowAuthorizationError uses it.
 */
#include "trust/PKCS7SignatureSet.h"

#include <exception>
#include <utility>

#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoStacks.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/X509RevocationStore.h"
#include "formats/SignatureErrors.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

const ExceptionCopierRegistration<NoAuthorizedDigestAlgorithm> registerDigestRefused;
const ExceptionCopierRegistration<InvalidHashAlgorithmNID> registerUnknownDigest;

using CryptoStacks::At;
using CryptoStacks::Count;

// The type is tested before d.sign is read because d is a union: for another content type the same
// bytes are a pointer to something else.
bool IsSignedData(PKCS7* p7) {
  return p7 != nullptr && p7->type != nullptr && CryptoLib::OBJ_obj2nid(p7->type) == NID_pkcs7_signed &&
         p7->d.sign != nullptr;
}

// The signer infos of a signedData; null for anything else.
STACK_OF(PKCS7_SIGNER_INFO) * SignerInfos(PKCS7* p7) {
  return IsSignedData(p7) ? CryptoLib::PKCS7_get_signer_info(p7) : nullptr;
}

// Borrowed from the signature, and null also for a signedData that carries no certificates.
STACK_OF(X509) * OwnCertificates(PKCS7* p7) {
  return IsSignedData(p7) ? p7->d.sign->cert : nullptr;
}

// Position by address, not by content: an equal certificate held as another object does not count.
// -1 when absent.
template <class T>
int IndexOf(T* stack, const void* element) {
  for (int i = 0, n = Count(stack); i < n; ++i)
    if (At<void>(stack, i) == element)
      return i;
  return -1;
}

} // namespace

NoAuthorizedDigestAlgorithm::NoAuthorizedDigestAlgorithm(const UStringRef<UTF8>& algorithm) {
  AutoUString<UTF8> text = MakeUString(U8("Digest Algorithm \""));
  text += algorithm;
  text += U8("\" not allowed or invalid");
  text_ = text;
}

UStringRef<UTF8> NoAuthorizedDigestAlgorithm::uwhat() const {
  return text_.Ref();
}

PKCS7SignatureSet::PKCS7SignatureSet(const PKCS7SignatureSet& other) {
  CopyFrom(other);
}

PKCS7SignatureSet& PKCS7SignatureSet::operator=(const PKCS7SignatureSet& other) {
  // Without this test a self-assignment would clear the very signatures it is about to copy.
  if (this != &other) {
    Clear();
    CopyFrom(other);
  }
  return *this;
}

PKCS7SignatureSet::~PKCS7SignatureSet() = default;

void PKCS7SignatureSet::Add(AutoPKCS7 signature) {
  PKCS7* p7 = signature.Get();
  if (!IsSignedData(p7) || signatures_.size() >= kMaximumSignatures)
    return;
  // Zero means that the content is embedded in the signature instead of being streamed beside it.
  if (CryptoLib::PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr) == 0)
    return;
  // The empty slot keeps supporting_ as long as signatures_, since SupportingCertificates indexes
  // both with one number. It comes first so that a failing push_back leaves a spare slot, not a
  // signature without one.
  supporting_.emplace_back();
  signatures_.push_back(std::move(signature));
}

void PKCS7SignatureSet::AddContextualCertificates(STACK_OF(X509) * certificates) {
  if (X509StackCount(certificates) == 0)
    return;
  // Merged stacks made earlier do not gain these certificates; VerifySigners resets them before it
  // pairs signers again.
  if (contextual_.Get() == nullptr)
    contextual_ = DuplicateX509Stack(certificates);
  else
    PushX509(contextual_, certificates);
}

void PKCS7SignatureSet::ClearContextualCertificates() {
  // Signers found in the contextual stack would point into freed memory.
  for (std::size_t i = verified_.size(); i-- > 0;) {
    // Walking from the back keeps the indexes still to visit valid after an erase. Both vectors
    // lose the same position, so that origins_[i] goes on describing verified_[i].
    if (contextual_.Get() != nullptr && verified_[i].supportingStack == contextual_.Get()) {
      verified_.erase(verified_.begin() + static_cast<std::ptrdiff_t>(i));
      origins_.erase(origins_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  contextual_.Reset();
}

// The stack is borrowed and is one of three: the signature's own, the contextual one, or a merge
// of both that is built once and then reused. CopyFrom recognises a signer's stack by comparing it
// with these same three, so a fourth source would need a case there.
STACK_OF(X509) * PKCS7SignatureSet::SupportingCertificates(uint32_t signature) {
  if (signature >= signatures_.size())
    return nullptr;
  STACK_OF(X509)* own = OwnCertificates(signatures_[signature].Get());
  if (own == nullptr)
    return contextual_.Get();
  if (X509StackCount(contextual_.Get()) == 0)
    return own;
  if (supporting_[signature].Get() == nullptr)
    supporting_[signature] = Merge(own, contextual_.Get());
  return supporting_[signature].Get();
}

void PKCS7SignatureSet::VerifySigners(const HashSet& hashes) {
  // Signers go first because they may point into the merged stacks that are reset next.
  verified_.clear();
  origins_.clear();
  for (AutoX509Stack& merged : supporting_)
    merged.Reset(); // the contextual certificates may have changed since
  uint32_t checks = 0;
  for (uint32_t s = 0; s < signatures_.size(); ++s) {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = SignerInfos(signatures_[s].Get());
    for (int i = 0, n = Count(infos); i < n; ++i) {
      PKCS7_SIGNER_INFO* info = At<PKCS7_SIGNER_INFO>(infos, i);
      if (info == nullptr)
        continue;
      STACK_OF(X509)* stack = nullptr;
      try {
        stack = SupportingCertificates(s);
      } catch (...) {
        // A merge that fails costs only this signer info; the loop goes on with the next.
        Record();
        continue;
      }
      // The search does not stop at the first match, so one signer info gives several verified
      // signers when several matching certificates pass.
      for (int c = 0, m = Count(stack); c < m; ++c) {
        X509* certificate = At<X509>(stack, c);
        if (certificate == nullptr || !Matches(info, certificate))
          continue;
        // The count runs across all signatures, and reaching the limit ends the whole
        // verification; signers found so far stay. With five matching pairs per signature, twelve
        // signatures use 60 checks, the thirteenth gets four more, and its fifth pair returns
        // here.
        if (checks == kMaximumSignatureChecks)
          return;
        ++checks;
        VerifySigner(s, info, certificate, stack, hashes);
      }
    }
  }
}

void PKCS7SignatureSet::VerifySigner(uint32_t signature, PKCS7_SIGNER_INFO* signerInfo, X509* certificate,
                                     STACK_OF(X509) * stack, const HashSet& hashes) {
  PKCS7* p7 = signatures_[signature].Get();
  if (!IsSignedData(p7) || signerInfo == nullptr || certificate == nullptr ||
      signerInfo->digest_alg == nullptr)
    return;
  const long nid = CryptoLib::OBJ_obj2nid(signerInfo->digest_alg->algorithm);
  const OpenSSLHashReceiver* receiver = hashes.Get(nid);
  // Without a digest of the content for this algorithm there is nothing to compare. The signer is
  // left out and no cause is recorded.
  if (receiver == nullptr || receiver->Bio() == nullptr)
    return;
  try {
    const UStringRef<UTF8> name = LookupHashAlgorithmName(nid);
    if (!AllowableHashAlgorithms::The().IsSignatureAlgorithm(name)) {
      lastError_ = std::make_unique<CaughtExceptionOfType<NoAuthorizedDigestAlgorithm>>(
          NoAuthorizedDigestAlgorithm(name));
      return;
    }
    // No result of these two calls is looked at: a refusal has to arrive as an exception, and
    // reaching the push below is what makes a signer verified.
    SignatureVerify(receiver->Bio(), p7, signerInfo, certificate);
    VerifyMultiSignatures(SignerInfos(p7), signerInfo,
                          HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256), stack);
    verified_.push_back({certificate, stack, signerInfo});
    origins_.push_back({signature});
  } catch (...) {
    Record();
  }
}

void PKCS7SignatureSet::AuthorizeSigners(const PKCS7SignaturePolicy& policy) {
  authorised_.clear();
  // One flag per signature, because several signers of the same signature share its lists; the
  // first one authorised has them stored.
  std::vector<bool> listsStored(signatures_.size(), false);
  for (std::size_t i = 0; i < verified_.size(); ++i) {
    try {
      AutoX509Stack chain = policy.AuthorizeSigner(verified_[i]);
      // A policy that returns no chain refuses the signer without leaving a cause.
      if (chain.Get() == nullptr)
        continue;
      authorised_.push_back(std::move(chain));
      // Only now may the signature's lists change what the store revokes: a message that merely parsed
      // could otherwise fill it, and its own list could refuse its own signer.
      const uint32_t s = origins_[i].signature;
      if (!listsStored[s]) {
        listsStored[s] = true;
        StoreRevocations(signatures_[s].Get(), verified_[i].supportingStack, X509RevocationStore::The());
      }
    } catch (...) {
      Record();
    }
  }
}

void PKCS7SignatureSet::ThrowAuthorizationError() {
  // One authorised signer is enough: failures of the others stay in lastError_ and are not thrown.
  if (!verified_.empty() && !authorised_.empty())
    return;
  // Ownership of the cause moves into the exception, so a second call ends in one of the plain
  // exceptions below.
  if (lastError_)
    throw NoAuthorizedSignature(AutoPtr<CaughtException>(lastError_.release()));
  if (verified_.empty())
    throw NoVerifiedSignature();
  throw NoAuthorizedSignature();
}

void PKCS7SignatureSet::Clear() {
  authorised_.clear();
  verified_.clear();
  origins_.clear();
  supporting_.clear();
  signatures_.clear();
  // A later message must not carry this one's cause.
  lastError_.reset();
}

// Call it only inside a catch block: the bare throw needs an exception in flight and would
// otherwise terminate the process. If copying fails, the earlier cause stays.
void PKCS7SignatureSet::Record() noexcept {
  try {
    // A library failure's text is read from the thread's error queue on first use: read now, it names this
    // failure's reasons, not whatever the queue holds when the cause is shown.
    try {
      throw;
    } catch (const std::exception& e) {
      (void)e.what();
    } catch (...) {
    }
    AutoPtr<CaughtException> copy = CopyCurrentException();
    // The latest failure replaces an earlier one, so the cause shown is that of the last recorded
    // failure.
    lastError_.reset(copy.Release());
  } catch (...) {
  }
}

// Only appends to the vectors, so the set must be empty apart from the contextual certificates,
// which are replaced here.
void PKCS7SignatureSet::CopyFrom(const PKCS7SignatureSet& other) {
  for (const AutoPKCS7& p7 : other.signatures_)
    signatures_.push_back(DuplicatePKCS7(p7.Get()));
  contextual_.Reset();
  if (other.contextual_.Get() != nullptr)
    contextual_ = DuplicateX509Stack(other.contextual_.Get());
  // Empty slots are copied as well, to keep the indexes in line with signatures_.
  for (const AutoX509Stack& merged : other.supporting_)
    supporting_.push_back(merged.Get() == nullptr ? AutoX509Stack() : DuplicateX509Stack(merged.Get()));
  // Each signer by position: the signature, the stack it was found in (the signature's own, the contextual
  // one or the merged one), the certificate within that stack, the signer info within the signature.
  for (std::size_t i = 0; i < other.verified_.size(); ++i) {
    const X509Signer& from = other.verified_[i];
    const uint32_t s = other.origins_[i].signature;
    PKCS7* source = other.signatures_[s].Get();
    PKCS7* copy = signatures_[s].Get();
    STACK_OF(X509)* stack = nullptr;
    if (from.supportingStack == nullptr)
      continue;
    if (from.supportingStack == OwnCertificates(source))
      stack = OwnCertificates(copy);
    else if (from.supportingStack == other.contextual_.Get())
      stack = contextual_.Get();
    else if (from.supportingStack == other.supporting_[s].Get())
      stack = supporting_[s].Get();
    // A certificate at position 2 of the source's own stack becomes the one at position 2 of the
    // copy's own stack; the signer info is carried over in the same way.
    const int certificate = IndexOf(from.supportingStack, from.certificate);
    const int info = IndexOf(SignerInfos(source), from.signerInfo);
    // A signer that cannot be placed is left out, since its old pointers would lead into the other
    // set.
    if (stack == nullptr || certificate < 0 || info < 0)
      continue;
    X509Signer to{X509StackAt(stack, certificate), stack, At<PKCS7_SIGNER_INFO>(SignerInfos(copy), info)};
    if (to.certificate == nullptr || to.signerInfo == nullptr)
      continue;
    verified_.push_back(to);
    origins_.push_back({s});
  }
  for (const AutoX509Stack& chain : other.authorised_)
    authorised_.push_back(DuplicateX509Stack(chain.Get()));
}

void SignatureSet::AuthorizeSigners(const SignatureAcceptancePolicy& policy) {
  // The cast has to be dynamic: SignatureAcceptancePolicy is a virtual base, from which
  // static_cast cannot go down. Another kind of policy gives null.
  if (const auto* pkcs7 = dynamic_cast<const PKCS7SignaturePolicy*>(&policy))
    PKCS7SignatureSet::AuthorizeSigners(*pkcs7);
}
