#include "crypto/X509RevocationStore.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Keys.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PKCS7.h"
#include "crypto/X509Certificate.h"
#include "text/Exceptions.h"

namespace {

const ASN1_STRING* IDOf(const CRLWithKeyID& entry) {
  return entry.keyID == nullptr ? nullptr : entry.keyID->keyid;
}

int CompareIDs(const ASN1_STRING* a, const ASN1_STRING* b) {
  if (a == nullptr || b == nullptr)
    return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  return CryptoLib::ASN1_OCTET_STRING_cmp(a, b);
}

struct SymmetricLess {
  bool operator()(const CRLWithKeyID& a, const ASN1_STRING* id) const { return a < id; }
  bool operator()(const ASN1_STRING* id, const CRLWithKeyID& b) const { return id < b; }
};

bool KeyIDMatches(X509* certificate, const ASN1_STRING* id) {
  CacheExtensions(certificate);
  const ASN1_OCTET_STRING* subjectKeyID = CryptoLib::X509_get0_subject_key_id(certificate);
  return subjectKeyID == nullptr || id == nullptr || CryptoLib::ASN1_OCTET_STRING_cmp(subjectKeyID, id) == 0;
}

bool Signed(X509* certificate, X509_CRL* crl) {
  AutoEVP_PKEY key = GetPublicKey(certificate);
  return key.Get() != nullptr && IsSignedBy(crl, key.Get());
}

AutoX509 FindCRLSigner(X509_CRL* crl, const ASN1_STRING* id, STACK_OF(X509) * certificates) {
  AutoX509Stack carried = GetSupportingCertificates(crl);
  for (STACK_OF(X509) * candidates : {carried.Get(), certificates}) {
    for (int i = 0; i < X509StackCount(candidates); ++i) {
      X509* candidate = X509StackAt(candidates, i);
      if (candidate != nullptr && KeyIDMatches(candidate, id) && Signed(candidate, crl))
        return DuplicateX509(candidate);
    }
  }
  return AutoX509();
}

void ReleaseVerifiedKey(const CRLWithKeyID& entry) noexcept {
  if (entry.verifiedBy != nullptr)
    CryptoLib::EVP_PKEY_free(entry.verifiedBy);
  entry.verifiedBy = nullptr;
}

} // namespace

bool operator<(const CRLWithKeyID& a, const CRLWithKeyID& b) {
  return CompareIDs(IDOf(a), IDOf(b)) < 0;
}
bool operator<(const CRLWithKeyID& a, const ASN1_STRING* id) {
  return CompareIDs(IDOf(a), id) < 0;
}
bool operator<(const ASN1_STRING* id, const CRLWithKeyID& b) {
  return CompareIDs(id, IDOf(b)) < 0;
}

X509RevocationStore& X509RevocationStore::The() {
  static X509RevocationStore store;
  return store;
}

X509RevocationStore::X509RevocationStore() {
  CheckOpenSSLInitialized();
  crls_ = CreateX509_CRLStack();
}

X509RevocationStore::~X509RevocationStore() {
  indirect_.Clear();
  FreeAuthorityIDs();
}

bool X509RevocationStore::SignedBy(X509* issuer, const CRLWithKeyID& entry) const {
  // A list is verified once per issuing key, not once per question.
  EVP_PKEY* key = issuer == nullptr ? nullptr : CryptoLib::X509_get0_pubkey(issuer);
  if (key == nullptr) {
    CryptoLib::ERR_clear_error();
    return false;
  }
  if (entry.verifiedBy != nullptr && CryptoLib::EVP_PKEY_eq(entry.verifiedBy, key) == 1)
    return true;
  if (!IsSignedBy(entry.crl, key))
    return false;
  if (CryptoLib::EVP_PKEY_up_ref(key) == 1) {
    ReleaseVerifiedKey(entry);
    entry.verifiedBy = key;
  }
  return true;
}

X509RevocationStore::Range X509RevocationStore::FindCRLsWithIDsMatching(const ASN1_STRING* id) {
  CRLWithKeyID* first = keyed_.data();
  CRLWithKeyID* last = keyed_.data() + keyed_.size();
  if (id == nullptr)
    return {first, last};
  return std::equal_range(first, last, id, SymmetricLess());
}

X509RevocationStore::ConstRange X509RevocationStore::FindCRLsWithIDsMatching(const ASN1_STRING* id) const {
  const CRLWithKeyID* first = keyed_.data();
  const CRLWithKeyID* last = keyed_.data() + keyed_.size();
  if (id == nullptr)
    return {first, last};
  return std::equal_range(first, last, id, SymmetricLess());
}

void X509RevocationStore::DeleteCRLs(CRLWithKeyID* first, CRLWithKeyID* last) noexcept {
  for (CRLWithKeyID* entry = first; entry != last; ++entry) {
    try {
      indirect_.RemoveIndirectRevocations(entry->crl);
      if (entry->keyID != nullptr)
        AutoAuthorityKeyID::DisposeAuthorityKeyID(entry->keyID);
      entry->keyID = nullptr;
      ReleaseVerifiedKey(*entry);
      AutoX509_CRL removed = RemoveX509_CRL(crls_, entry->crl);
    } catch (...) {
    }
  }
}

void X509RevocationStore::Add(X509_CRL* crl, STACK_OF(X509) * certificates) {
  CriticalSectionTokenPL token = lock_.GetToken();
  if (crl == nullptr)
    return;
  AutoAuthorityKeyID extension = KeyIDExtension(crl);
  const ASN1_STRING* id = extension.Get() == nullptr ? nullptr : extension.Get()->keyid;

  AutoX509 signer = FindCRLSigner(crl, id, certificates);
  if (signer.Get() == nullptr)
    return;
  // Copied before anything is dropped: a list that cannot be copied must not cost the store the ones it
  // supersedes.
  AutoX509_CRL copy = DuplicateX509_CRL(crl);
  const auto notSupersededBy = [&](const CRLWithKeyID& entry) {
    return !(Signed(signer.Get(), entry.crl) && ShouldReplace(crl, entry.crl));
  };
  const auto supersedesOrEqual = [&](const CRLWithKeyID& entry) {
    return Signed(signer.Get(), entry.crl) && !ShouldReplace(crl, entry.crl);
  };

  Range range = FindCRLsWithIDsMatching(id);
  CRLWithKeyID* dropped = std::stable_partition(range.first, range.second, notSupersededBy);
  DeleteCRLs(dropped, range.second);
  keyed_.erase(keyed_.begin() + (dropped - keyed_.data()), keyed_.begin() + (range.second - keyed_.data()));

  auto unkeyedDropped = std::partition(unkeyed_.begin(), unkeyed_.end(), notSupersededBy);
  DeleteCRLs(unkeyed_.data() + (unkeyedDropped - unkeyed_.begin()), unkeyed_.data() + unkeyed_.size());
  unkeyed_.erase(unkeyedDropped, unkeyed_.end());

  range = FindCRLsWithIDsMatching(id);
  if (std::any_of(range.first, range.second, supersedesOrEqual) ||
      std::any_of(unkeyed_.begin(), unkeyed_.end(), supersedesOrEqual))
    return;

  X509_CRL* held = copy.Get();
  AddX509_CRL(crls_, copy);
  try {
    if (id != nullptr) {
      keyed_.insert(keyed_.begin() + (range.second - keyed_.data()), CRLWithKeyID{held, extension.Get()});
      extension.Release();
    } else {
      unkeyed_.push_back(CRLWithKeyID{held, nullptr});
    }
    indirect_.AddIndirectRevocations(held);
  } catch (...) {
    // Keep every held list indexed: one that cannot be indexed leaves the store.
    indirect_.RemoveIndirectRevocations(held);
    const auto drop = [held](std::vector<CRLWithKeyID>& index) {
      for (auto it = index.begin(); it != index.end(); ++it)
        if (it->crl == held) {
          if (it->keyID != nullptr)
            AutoAuthorityKeyID::DisposeAuthorityKeyID(it->keyID);
          index.erase(it);
          return;
        }
    };
    drop(keyed_);
    drop(unkeyed_);
    AutoX509_CRL removed = RemoveX509_CRL(crls_, held);
    throw;
  }
}

bool X509RevocationStore::IsRevoked(X509* certificate, X509* issuer) const {
  CriticalSectionTokenPL token = lock_.GetToken();
  if (certificate == nullptr || issuer == nullptr)
    return false;
  CacheExtensions(certificate);
  CacheExtensions(issuer);
  const ASN1_STRING* id = CryptoLib::X509_get0_subject_key_id(issuer);
  AutoAuthorityKeyID authority;
  if (id == nullptr) {
    authority.Reset(static_cast<AUTHORITY_KEYID*>(
        CryptoLib::X509_get_ext_d2i(certificate, NID_authority_key_identifier, nullptr, nullptr)));
    id = authority.Get() == nullptr ? nullptr : authority.Get()->keyid;
  }
  ASN1_INTEGER* serial = CryptoLib::X509_get_serialNumber(certificate);
  const auto revokes = [&](const CRLWithKeyID& entry) {
    return RevokesSerialNumber(entry.crl, serial) && SignedBy(issuer, entry);
  };
  const ConstRange range = FindCRLsWithIDsMatching(id);
  return std::any_of(range.first, range.second, revokes) ||
         std::any_of(unkeyed_.begin(), unkeyed_.end(), revokes);
}

void X509RevocationStore::CheckRevocation(X509* certificate, X509* issuer) const {
  RegisterExceptionCopier<CertificateRevoked>();
  if (IsRevoked(certificate, issuer))
    throw CertificateRevoked();
}

bool X509RevocationStore::IsIndirectlyRevoked(X509* certificate,
                                              const IndirectRevocationPolicy& policy) const {
  CriticalSectionTokenPL token = lock_.GetToken();
  return indirect_.IsIndirectlyRevoked(certificate, policy);
}

void X509RevocationStore::CheckIndirectRevocation(X509* certificate,
                                                  const IndirectRevocationPolicy& policy) const {
  RegisterExceptionCopier<CertificateRevoked>();
  RegisterExceptionCopier<CertificateIndirectlyRevoked>();
  if (IsIndirectlyRevoked(certificate, policy))
    throw CertificateIndirectlyRevoked();
}

AutoX509_CRL X509RevocationStore::GetBestCRL(X509* issuer) const {
  CriticalSectionTokenPL token = lock_.GetToken();
  if (issuer == nullptr)
    return AutoX509_CRL();
  CacheExtensions(issuer);
  X509_CRL* best = nullptr;
  const auto consider = [&](const CRLWithKeyID& entry) {
    if (SignedBy(issuer, entry) && (best == nullptr || ShouldReplace(entry.crl, best)))
      best = entry.crl;
  };
  const ConstRange range = FindCRLsWithIDsMatching(CryptoLib::X509_get0_subject_key_id(issuer));
  std::for_each(range.first, range.second, consider);
  std::for_each(unkeyed_.begin(), unkeyed_.end(), consider);
  return best == nullptr ? AutoX509_CRL() : DuplicateX509_CRL(best);
}

AutoX509_CRLStack X509RevocationStore::GetRevocationStack() const {
  CriticalSectionTokenPL token = lock_.GetToken();
  return DuplicateX509_CRLStack(crls_.Get());
}

bool X509RevocationStore::IsEmpty() const {
  CriticalSectionTokenPL token = lock_.GetToken();
  return keyed_.empty() && unkeyed_.empty();
}

unsigned long X509RevocationStore::WrittenSizeBound() const {
  CriticalSectionTokenPL token = lock_.GetToken();
  return X509_CRLStackWrittenSizeBound(crls_.Get());
}

std::string X509RevocationStore::Write() const {
  CriticalSectionTokenPL token = lock_.GetToken();
  return WriteX509_CRLStackString(crls_.Get());
}

void X509RevocationStore::Write(Buffer& out) const {
  CriticalSectionTokenPL token = lock_.GetToken();
  WriteX509_CRLStack(out, crls_.Get());
}

void X509RevocationStore::Read(ConstBuffer& in) {
  CriticalSectionTokenPL token = lock_.GetToken();
  Clear(token);
  if (in.IsEmpty())
    return;
  try {
    ReadX509_CRLStack(in, crls_.Get());
    const int count = X509_CRLStackCount(crls_.Get());
    keyed_.reserve(static_cast<std::size_t>(count));
    unkeyed_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      X509_CRL* crl = X509_CRLStackAt(crls_.Get(), i);
      AutoAuthorityKeyID extension = KeyIDExtension(crl);
      if (extension.Get() != nullptr && extension.Get()->keyid != nullptr) {
        keyed_.push_back(CRLWithKeyID{crl, extension.Get()});
        extension.Release();
      } else {
        unkeyed_.push_back(CRLWithKeyID{crl, nullptr});
      }
      indirect_.AddIndirectRevocations(crl);
    }
    std::sort(keyed_.begin(), keyed_.end());
  } catch (...) {
    Clear(token);
    throw;
  }
}

void X509RevocationStore::Clear() {
  CriticalSectionTokenPL token = lock_.GetToken();
  Clear(token);
}

void X509RevocationStore::Clear(const CriticalSectionTokenPL&) {
  indirect_.Clear();
  FreeAuthorityIDs();
  keyed_.clear();
  unkeyed_.clear();
  crls_ = CreateX509_CRLStack();
}

void X509RevocationStore::FreeAuthorityIDs() noexcept {
  for (CRLWithKeyID& entry : keyed_) {
    if (entry.keyID != nullptr)
      AutoAuthorityKeyID::DisposeAuthorityKeyID(entry.keyID);
    entry.keyID = nullptr;
    ReleaseVerifiedKey(entry);
  }
  for (CRLWithKeyID& entry : unkeyed_)
    ReleaseVerifiedKey(entry);
}

bool IsRevoked(STACK_OF(X509) * chain, const X509RevocationStore& store) {
  const int count = X509StackCount(chain);
  for (int i = 0; i + 1 < count; ++i)
    if (store.IsRevoked(X509StackAt(chain, i), X509StackAt(chain, i + 1)))
      return true;
  return false;
}

void StoreRevocations(PKCS7* p7, STACK_OF(X509) * certificates, X509RevocationStore& store) {
  STACK_OF(X509_CRL)* crls = GetSigned(p7)->crl;
  const int count = X509_CRLStackCount(crls);
  for (int i = 0; i < count; ++i)
    store.Add(X509_CRLStackAt(crls, i), certificates);
}

void CheckRevocation(STACK_OF(X509) * chain, const X509RevocationStore& store) {
  RegisterExceptionCopier<CertificateRevoked>();
  if (IsRevoked(chain, store))
    throw CertificateRevoked();
}

AutoX509Stack VerifiedCarrierSignerChain(X509_STORE* trusted, X509_CRL* crl, const X509RevocationStore& store,
                                         AutoX509Stack* supporting) {
  AutoX509Stack certificates = GetSupportingCertificates(crl);
  if (certificates.Get() == nullptr)
    return AutoX509Stack();
  X509* issuer = FindIssuingCertificate(crl, certificates.Get());
  if (issuer == nullptr)
    return AutoX509Stack();
  AutoX509Stack chain = BuildVerifiedChain(trusted, issuer, certificates.Get(), X509_PURPOSE_ANY);
  CheckRevocation(chain.Get(), store);
  if (supporting != nullptr)
    *supporting = std::move(certificates);
  return chain;
}

bool IsIndirectlyRevoked(STACK_OF(X509) * chain, const IndirectRevocationPolicy& policy,
                         const X509RevocationStore& store) {
  const int count = X509StackCount(chain);
  for (int i = 0; i < count; ++i)
    if (store.IsIndirectlyRevoked(X509StackAt(chain, i), policy))
      return true;
  return false;
}

void CheckIndirectRevocation(STACK_OF(X509) * chain, const IndirectRevocationPolicy& policy,
                             const X509RevocationStore& store) {
  RegisterExceptionCopier<CertificateRevoked>();
  RegisterExceptionCopier<CertificateIndirectlyRevoked>();
  if (IsIndirectlyRevoked(chain, policy, store))
    throw CertificateIndirectlyRevoked();
}
