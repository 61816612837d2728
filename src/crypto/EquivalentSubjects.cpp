#include "crypto/EquivalentSubjects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/Ascii.h"
#include "core/Base64.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLHolders.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/X509Certificate.h"

namespace {

#if __has_include("crypto/EquivalentCertificates.inc")
const char* const builtInCertificates[] = {
#include "crypto/EquivalentCertificates.inc"
};
#else
// Builds without the generated list (the fuzz build) have no pairs.
const char* const builtInCertificates[] = {nullptr};
#endif

std::vector<std::string>& TestCertificates() {
  static std::vector<std::string> texts;
  return texts;
}

class EquivalentSubjectHolder {
public:
  EquivalentSubjectHolder() {
    std::vector<std::string> texts = TestCertificates();
    if (texts.empty())
      for (const char* text : builtInCertificates)
        if (text != nullptr)
          texts.emplace_back(text);
    for (const std::string& text : texts) {
      const std::vector<unsigned char> der =
          Base64Decode(ConstData(text.data(), static_cast<uint32_t>(text.size())));
      certificates_.push_back(CreateX509(ConstData(der.data(), static_cast<uint32_t>(der.size()))));
      if (certificates_.size() % 2 == 0)
        pairs.emplace_back(certificates_[certificates_.size() - 2].Get(), certificates_.back().Get());
    }
  }

  std::vector<std::pair<X509*, X509*>> pairs;

private:
  std::vector<AutoX509> certificates_;
};

std::atomic<EquivalentSubjectHolder*> built{nullptr};

EquivalentSubjectHolder& Table() {
  // A construction that throws is tried again by the next caller.
  static EquivalentSubjectHolder holder;
  built.store(&holder, std::memory_order_release);
  return holder;
}

// The callbacks never let an exception into the library: without a table they compare without pairs.
const EquivalentSubjectHolder* TryTable() noexcept {
  if (EquivalentSubjectHolder* holder = built.load(std::memory_order_acquire))
    return holder;
  try {
    return &Table();
  } catch (...) {
    return nullptr;
  }
}

// A set-up that switches into FIPS mode builds the table right after the switch, with the FIPS
// implementations; every other process builds it on first use.
[[maybe_unused]] const bool fipsHookInstalled =
    (SetOpenSSLFIPSSwitchHook(&InitializeEquivalentSubjectHolder), true);

const char* const operatorPrefixes[] = {"CustomActions:", "CustomRetrievedProperties:"};

int Lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

bool IsOperatorEntry(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* value = CryptoLib::X509_NAME_ENTRY_get_data(entry);
  if (value == nullptr || CryptoLib::ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING)
    return false;
  const unsigned char* bytes = CryptoLib::ASN1_STRING_get0_data(value);
  const std::size_t length = static_cast<std::size_t>(CryptoLib::ASN1_STRING_length(value));
  for (const char* prefix : operatorPrefixes) {
    // strncmp over the shorter of the two, a NUL ending the comparison.
    const std::size_t n = std::min(length, std::strlen(prefix));
    bool agree = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != static_cast<unsigned char>(prefix[i])) {
        agree = false;
        break;
      }
      if (bytes[i] == 0)
        break;
    }
    if (agree)
      return true;
  }
  return false;
}

int ComparePrintable(const ASN1_STRING* a, const ASN1_STRING* b) {
  const unsigned char* pa = CryptoLib::ASN1_STRING_get0_data(a);
  const unsigned char* ea = pa + CryptoLib::ASN1_STRING_length(a);
  const unsigned char* pb = CryptoLib::ASN1_STRING_get0_data(b);
  const unsigned char* eb = pb + CryptoLib::ASN1_STRING_length(b);
  const ByteSet& space = Ascii::CWhiteSpace();
  const ConstData ta = Trim(ConstData(pa, ea), space);
  const ConstData tb = Trim(ConstData(pb, eb), space);
  pa = ta.begin();
  ea = ta.end();
  pb = tb.begin();
  eb = tb.end();
  while (pa < ea && pb < eb) {
    const int ca = Lower(*pa);
    const int cb = Lower(*pb);
    if (ca != cb)
      return ca - cb;
    ++pa;
    ++pb;
    if (pa < ea && pb < eb && space.Contains(*pa) && space.Contains(*pb)) {
      while (pa < ea && space.Contains(*pa))
        ++pa;
      while (pb < eb && space.Contains(*pb))
        ++pb;
    }
  }
  return static_cast<int>((ea - pa) - (eb - pb));
}

int CompareValues(const X509_NAME_ENTRY* ea, const X509_NAME_ENTRY* eb) {
  const ASN1_STRING* a = CryptoLib::X509_NAME_ENTRY_get_data(ea);
  const ASN1_STRING* b = CryptoLib::X509_NAME_ENTRY_get_data(eb);
  const int typeA = CryptoLib::ASN1_STRING_type(a);
  const int typeB = CryptoLib::ASN1_STRING_type(b);
  if (typeA != typeB)
    return typeA - typeB;
  if (typeA == V_ASN1_PRINTABLESTRING)
    return ComparePrintable(a, b);
  const int lengthA = CryptoLib::ASN1_STRING_length(a);
  const int lengthB = CryptoLib::ASN1_STRING_length(b);
  if (lengthA != lengthB)
    return lengthA - lengthB;
  const unsigned char* da = CryptoLib::ASN1_STRING_get0_data(a);
  const unsigned char* db = CryptoLib::ASN1_STRING_get0_data(b);
  if (lengthA == 0)
    return 0;
  if (typeA == V_ASN1_IA5STRING &&
      CryptoLib::OBJ_obj2nid(CryptoLib::X509_NAME_ENTRY_get_object(ea)) == NID_pkcs9_emailAddress) {
    for (int i = 0; i < lengthA; ++i)
      if (Lower(da[i]) != Lower(db[i]))
        return Lower(da[i]) - Lower(db[i]);
    return 0;
  }
  return std::memcmp(da, db, static_cast<std::size_t>(lengthA));
}

// Every member of a pair sorts as the pair's first subject.
const X509_NAME* SortingName(const EquivalentSubjectHolder* table, const X509_NAME* name) {
  if (table != nullptr)
    for (const auto& [first, second] : table->pairs) {
      const X509_NAME* firstSubject = CryptoLib::X509_get_subject_name(first);
      if (QRN_x509_name_cmp_internal(name, firstSubject) == 0 ||
          QRN_x509_name_cmp_internal(name, CryptoLib::X509_get_subject_name(second)) == 0)
        return firstSubject;
    }
  return name;
}

struct AuthorityKeyIdentifier {
  AUTHORITY_KEYID* value = nullptr;
  ~AuthorityKeyIdentifier() {
    if (value != nullptr)
      CryptoLib::AUTHORITY_KEYID_free(value);
  }
};

AutoX509 Reencoded(X509* certificate) {
  if (CryptoLib::i2d_re_X509_tbs(certificate, nullptr) <= 0)
    throw WriteX509Failed();
  const SizedAutoArray<unsigned char> der = WriteX509(certificate);
  return CreateX509(ConstData(der.Start(), der.Count()));
}

// The certificate's authority key identifier names the issuer's issuer by a name that is only equivalent to
// the issuer's own issuer name: a copy naming it exactly is checked instead. The library keeps the decoded
// identifier cached and const, so the copy gets a new extension and a fresh decoding.
bool RepairedAuthorityKeyIdentifierMatches(X509* certificate, X509* issuer) {
  AuthorityKeyIdentifier akid;
  akid.value = static_cast<AUTHORITY_KEYID*>(
      CryptoLib::X509_get_ext_d2i(certificate, NID_authority_key_identifier, nullptr, nullptr));
  if (akid.value == nullptr || akid.value->issuer == nullptr)
    return false;
  const X509_NAME* named = nullptr;
  for (int i = 0, n = CryptoLib::OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(akid.value->issuer)); i < n;
       ++i) {
    const GENERAL_NAME* name = static_cast<const GENERAL_NAME*>(
        CryptoLib::OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(akid.value->issuer), i));
    if (name != nullptr && name->type == GEN_DIRNAME) {
      named = name->d.directoryName;
      break;
    }
  }
  X509_NAME* issuersIssuer = CryptoLib::X509_get_issuer_name(issuer);
  if (named == nullptr || QRN_x509_name_cmp(named, issuersIssuer) != 0)
    return false;

  GENERAL_NAMES* replacement = reinterpret_cast<GENERAL_NAMES*>(CryptoLib::OPENSSL_sk_new_null());
  GENERAL_NAME* directory = CryptoLib::GENERAL_NAME_new();
  X509_NAME* copy = CryptoLib::X509_NAME_dup(issuersIssuer);
  if (replacement == nullptr || directory == nullptr || copy == nullptr) {
    if (copy != nullptr)
      CryptoLib::X509_NAME_free(copy);
    if (directory != nullptr)
      CryptoLib::GENERAL_NAME_free(directory);
    if (replacement != nullptr)
      CryptoLib::GENERAL_NAMES_free(replacement);
    return false;
  }
  CryptoLib::GENERAL_NAME_set0_value(directory, GEN_DIRNAME, copy);
  if (CryptoLib::OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(replacement), directory) == 0) {
    CryptoLib::GENERAL_NAME_free(directory);
    CryptoLib::GENERAL_NAMES_free(replacement);
    return false;
  }
  CryptoLib::GENERAL_NAMES_free(akid.value->issuer);
  akid.value->issuer = replacement;

  AutoX509 repaired = DuplicateX509(certificate);
  if (CryptoLib::X509_add1_ext_i2d(repaired, NID_authority_key_identifier, akid.value, 0,
                                   X509V3_ADD_REPLACE) != 1)
    return false;
  AutoX509 fresh = Reencoded(repaired);
  return CryptoLib::X509_check_issued(issuer, fresh) == X509_V_OK;
}

} // namespace

void InitializeEquivalentSubjectHolder() {
  Table();
}

bool EquivalentSubjectHolderBuilt() {
  return built.load(std::memory_order_acquire) != nullptr;
}

void TestSupport::SetEquivalentCertificatesForTesting(std::vector<std::string> base64Certificates) {
  TestCertificates() = std::move(base64Certificates);
}

int QRN_x509_name_cmp_internal(const X509_NAME* a, const X509_NAME* b) {
  const int na = a == nullptr ? 0 : CryptoLib::X509_NAME_entry_count(a);
  const int nb = b == nullptr ? 0 : CryptoLib::X509_NAME_entry_count(b);
  if (na <= 0)
    return na - nb;
  int skippedA = 0;
  int skippedB = 0;
  for (int i = 0; i < nb - skippedB && i < na - skippedA; ++i) {
    int indexA = na - 1 - (i + skippedA);
    const X509_NAME_ENTRY* ea = CryptoLib::X509_NAME_get_entry(a, indexA);
    while (indexA >= 0 && IsOperatorEntry(ea)) {
      ++skippedA;
      if (--indexA >= 0)
        ea = CryptoLib::X509_NAME_get_entry(a, indexA);
    }
    int indexB = nb - 1 - (i + skippedB);
    const X509_NAME_ENTRY* eb = CryptoLib::X509_NAME_get_entry(b, indexB);
    while (indexB >= 0 && IsOperatorEntry(eb)) {
      ++skippedB;
      if (--indexB >= 0)
        eb = CryptoLib::X509_NAME_get_entry(b, indexB);
    }
    // A name whose remaining entries are all operator attributes: nothing before entry 0 is read.
    if (indexA < 0 || indexB < 0)
      break;
    if (const int values = CompareValues(ea, eb))
      return values;
    if (const int sets = CryptoLib::X509_NAME_ENTRY_set(ea) - CryptoLib::X509_NAME_ENTRY_set(eb))
      return sets;
    if (const int types = CryptoLib::OBJ_cmp(CryptoLib::X509_NAME_ENTRY_get_object(ea),
                                             CryptoLib::X509_NAME_ENTRY_get_object(eb)))
      return types;
  }
  return (na - skippedA) - (nb - skippedB);
}

int QRN_x509_name_cmp(const X509_NAME* a, const X509_NAME* b) {
  if (const EquivalentSubjectHolder* table = TryTable())
    for (const auto& [first, second] : table->pairs) {
      const X509_NAME* s1 = CryptoLib::X509_get_subject_name(first);
      const X509_NAME* s2 = CryptoLib::X509_get_subject_name(second);
      if ((QRN_x509_name_cmp_internal(a, s1) == 0 || QRN_x509_name_cmp_internal(a, s2) == 0) &&
          (QRN_x509_name_cmp_internal(b, s1) == 0 || QRN_x509_name_cmp_internal(b, s2) == 0))
        return 0;
    }
  return QRN_x509_name_cmp_internal(a, b);
}

int QRN_x509_object_cmp(const X509_OBJECT* const* a, const X509_OBJECT* const* b) {
  const int typeA = CryptoLib::X509_OBJECT_get_type(*a);
  const int typeB = CryptoLib::X509_OBJECT_get_type(*b);
  if (typeA != typeB)
    return typeA - typeB;
  if (typeA == X509_LU_X509) {
    const EquivalentSubjectHolder* table = TryTable();
    const X509_NAME* na =
        SortingName(table, CryptoLib::X509_get_subject_name(CryptoLib::X509_OBJECT_get0_X509(*a)));
    const X509_NAME* nb =
        SortingName(table, CryptoLib::X509_get_subject_name(CryptoLib::X509_OBJECT_get0_X509(*b)));
    return QRN_x509_name_cmp_internal(na, nb);
  }
  if (typeA == X509_LU_CRL)
    return CryptoLib::X509_CRL_cmp(CryptoLib::X509_OBJECT_get0_X509_CRL(*a),
                                   CryptoLib::X509_OBJECT_get0_X509_CRL(*b));
  return 0;
}

int QRN_check_issued(X509_STORE_CTX* /*context*/, X509* certificate, X509* issuer) {
  try {
    if (certificate == nullptr || issuer == nullptr)
      return 0;
    X509_NAME* subject = CryptoLib::X509_get_subject_name(issuer);
    const X509_NAME* issuerName = CryptoLib::X509_get_issuer_name(certificate);
    AutoX509 copy;
    X509* checked = certificate;
    if (CryptoLib::X509_NAME_cmp(subject, issuerName) != 0 && QRN_x509_name_cmp(subject, issuerName) == 0) {
      AutoX509 renamed = DuplicateX509(certificate);
      SetIssuerName(renamed, subject);
      // Setting a name does not mark the certificate changed: without re-encoding, the old form would be
      // written again. A fresh decoding then drops what the library derived from the old issuer name.
      copy = Reencoded(renamed);
      checked = copy;
    }
    const int result = CryptoLib::X509_check_issued(issuer, checked);
    if (result == X509_V_OK)
      return 1;
    if (result == X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH &&
        RepairedAuthorityKeyIdentifierMatches(checked, issuer))
      return 1;
    // The library of today has no issuer-check callback flag (X509_V_FLAG_CB_ISSUER_CHECK is 0) and no
    // setter of the context's current issuer, so a rejection is not reported through the verify callback.
    return 0;
  } catch (...) {
    return 0;
  }
}
