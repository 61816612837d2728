#include "crypto/X509CRL.h"

#include <openssl/asn1.h>

#include <exception>
#include <mutex>
#include <tuple>
#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/DERSetOf.h"
#include "crypto/Keys.h"
#include "crypto/PrivateObjects.h"

namespace {

OPENSSL_STACK* Plain(STACK_OF(X509_CRL) * stack) noexcept {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

void FreeCRL(void* crl) {
  CryptoLib::X509_CRL_free(static_cast<X509_CRL*>(crl));
}

// A time as a comparable tuple; false when the library cannot read it.
bool ReadCRLTime(const ASN1_TIME* time, std::tuple<int, int, int, int, int, int>& out) {
  // A null time would read as the present moment.
  if (time == nullptr)
    return false;
  struct tm parts {};
  if (CryptoLib::ASN1_TIME_to_tm(time, &parts) != 1)
    return false;
  out = {parts.tm_year, parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
  return true;
}

SizedAutoArray<unsigned char> EncodeCRL(X509_CRL* crl) {
  const int length = CryptoLib::i2d_X509_CRL(crl, nullptr);
  if (length <= 0)
    throw WriteX509_CRLStackFailed();
  SizedAutoArray<unsigned char> out = CreateArray<unsigned char>(static_cast<uint32_t>(length));
  unsigned char* at = out.Start();
  if (CryptoLib::i2d_X509_CRL(crl, &at) != length)
    throw WriteX509_CRLStackFailed();
  return out;
}

// The supporting-certificates extension's value is a certificate stack in its DER form.
void* NewCertificates() {
  return CryptoLib::OPENSSL_sk_new_null();
}

void FreeCertificates(void* stack) {
  AutoX509Stack::DisposeX509Stack(static_cast<STACK_OF(X509)*>(stack));
}

void* DecodeCertificates(void*, const unsigned char** in, long length) {
  // Called from the library's C code: nothing may be thrown through it.
  try {
    if (in == nullptr || *in == nullptr || length < 0 || static_cast<unsigned long>(length) > 0xFFFFFFFFul)
      return nullptr;
    ConstBuffer buffer(ConstData(*in, static_cast<uint32_t>(length)));
    AutoX509Stack certificates = CreateX509Stack();
    ReadX509Stack(buffer, certificates);
    *in = buffer.Next();
    return certificates.Release();
  } catch (...) {
    return nullptr;
  }
}

int EncodeCertificates(const void* value, unsigned char** out) {
  try {
    auto* stack = static_cast<STACK_OF(X509)*>(const_cast<void*>(value));
    const uint32_t size = X509StackWrittenSizeBound(stack);
    if (size == 0 || size > 0x7FFFFFFFu)
      return -1;
    if (out == nullptr)
      return static_cast<int>(size);
    Buffer buffer(Data(*out, size));
    WriteX509Stack(buffer, stack);
    if (buffer.WrittenLength() != size)
      return -1;
    *out += size;
    return static_cast<int>(size);
  } catch (...) {
    return -1;
  }
}

X509V3_EXT_METHOD& SupportingCertificatesMethod() {
  static X509V3_EXT_METHOD method = [] {
    X509V3_EXT_METHOD m{};
    m.ext_flags = 0;
    m.it = nullptr;
    m.ext_new = &NewCertificates;
    m.ext_free = &FreeCertificates;
    m.d2i = &DecodeCertificates;
    m.i2d = &EncodeCertificates;
    return m;
  }();
  return method;
}

} // namespace

void DisposeX509_CRLHandle::Dispose(X509_CRL* crl) const noexcept {
  AutoX509_CRL::DisposeX509_CRL(crl);
}

void DisposeX509_CRLStackHandle::Dispose(STACK_OF(X509_CRL) * stack) const noexcept {
  AutoX509_CRLStack::DisposeX509_CRLStack(stack);
}

void DisposeX509_REVOKEDHandle::Dispose(X509_REVOKED* entry) const noexcept {
  if (entry != nullptr)
    CryptoLib::X509_REVOKED_free(entry);
}

void AutoX509_CRL::DisposeX509_CRL(X509_CRL* crl) noexcept {
  if (crl != nullptr)
    CryptoLib::X509_CRL_free(crl);
}

void AutoX509_CRLStack::DisposeX509_CRLStack(STACK_OF(X509_CRL) * stack) noexcept {
  if (stack != nullptr)
    CryptoLib::OPENSSL_sk_pop_free(Plain(stack), &FreeCRL);
}

AutoX509_CRL CreateX509_CRL() {
  AutoX509_CRL crl(CryptoLib::X509_CRL_new());
  if (crl.Get() == nullptr)
    throw CreateX509_CRL_Failed();
  return crl;
}

AutoX509_CRL DuplicateX509_CRL(X509_CRL* crl) {
  AutoX509_CRL copy(crl == nullptr ? nullptr : CryptoLib::X509_CRL_dup(crl));
  if (copy.Get() == nullptr)
    throw DuplicateX509_CRL_Failed();
  return copy;
}

void SetIssuerName(X509_CRL* crl, X509_NAME* name) {
  if (crl == nullptr || CryptoLib::X509_CRL_set_issuer_name(crl, name) != 1)
    throw SetCRLIssuerName_Failed();
}

void SetLastUpdate(X509_CRL* crl, ASN1_TIME* time) {
  if (crl == nullptr || CryptoLib::X509_CRL_set1_lastUpdate(crl, time) != 1)
    throw SetCRLLastUpdate_Failed();
}

AutoAuthorityKeyID KeyIDExtension(X509_CRL* crl) {
  if (crl == nullptr)
    return AutoAuthorityKeyID();
  return AutoAuthorityKeyID(static_cast<AUTHORITY_KEYID*>(
      CryptoLib::X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
}

void AddExtension(X509_CRL* crl, X509_EXTENSION* extension) {
  if (crl == nullptr || extension == nullptr || CryptoLib::X509_CRL_add_ext(crl, extension, -1) != 1)
    throw AddCRLExtension_Failed();
}

void DeleteExtensionsByNID(X509_CRL* crl, int nid) {
  const ASN1_OBJECT* object = CryptoLib::OBJ_nid2obj(nid);
  if (object == nullptr || crl == nullptr)
    throw DeleteCRLExtensionsByNID_Failed();
  // Downwards, so that the indexes still to visit stay valid.
  for (int i = CryptoLib::X509_CRL_get_ext_count(crl) - 1; i >= 0; --i) {
    X509_EXTENSION* extension = CryptoLib::X509_CRL_get_ext(crl, i);
    if (extension != nullptr &&
        CryptoLib::OBJ_cmp(CryptoLib::X509_EXTENSION_get_object(extension), object) == 0)
      AutoX509Extension::DisposeX509Extension(CryptoLib::X509_CRL_delete_ext(crl, i));
  }
}

void AddX509_REVOKED(X509_CRL* crl, AutoX509_REVOKED& entry) {
  if (crl == nullptr || entry.Get() == nullptr || CryptoLib::X509_CRL_add0_revoked(crl, entry.Get()) != 1)
    throw AddX509_REVOKED_Failed();
  entry.Release();
}

void Sort(X509_CRL* crl) {
  if (crl == nullptr || CryptoLib::X509_CRL_sort(crl) != 1)
    throw SortCRL_Failed();
}

void Sign(X509_CRL* crl, EVP_PKEY* key, const EVP_MD* digest) {
  if (crl == nullptr || key == nullptr || CryptoLib::X509_CRL_sign(crl, key, digest) <= 0)
    throw SignCRL_Failed();
}

bool IsSignedBy(X509_CRL* crl, EVP_PKEY* key) {
  if (crl == nullptr || key == nullptr)
    return false;
  const bool signedBy = CryptoLib::X509_CRL_verify(crl, key) > 0;
  if (!signedBy)
    CryptoLib::ERR_clear_error();
  return signedBy;
}

X509* FindIssuingCertificate(X509_CRL* crl, STACK_OF(X509) * certificates) {
  if (crl == nullptr)
    return nullptr;
  X509_NAME* issuer = CryptoLib::X509_CRL_get_issuer(crl);
  AutoAuthorityKeyID keyID = KeyIDExtension(crl);
  const ASN1_OCTET_STRING* id = keyID.Get() == nullptr ? nullptr : keyID.Get()->keyid;
  const int count = X509StackCount(certificates);
  for (int i = 0; i < count; ++i) {
    try {
      X509* candidate = X509StackAt(certificates, i);
      if (candidate == nullptr ||
          CryptoLib::X509_NAME_cmp(CryptoLib::X509_get_subject_name(candidate), issuer) != 0)
        continue;
      if (id != nullptr) {
        CacheExtensions(candidate);
        const ASN1_OCTET_STRING* subjectKeyID = CryptoLib::X509_get0_subject_key_id(candidate);
        if (subjectKeyID != nullptr && CryptoLib::ASN1_OCTET_STRING_cmp(subjectKeyID, id) != 0)
          continue;
      }
      AutoEVP_PKEY key = GetPublicKey(candidate);
      if (IsSignedBy(crl, key.Get()))
        return candidate;
    } catch (...) {
    }
  }
  return nullptr;
}

bool ShouldReplace(X509_CRL* newCRL, X509_CRL* oldCRL) {
  std::tuple<int, int, int, int, int, int> newTime, oldTime;
  if (newCRL == nullptr || !ReadCRLTime(CryptoLib::X509_CRL_get0_lastUpdate(newCRL), newTime))
    return false;
  if (oldCRL == nullptr || !ReadCRLTime(CryptoLib::X509_CRL_get0_lastUpdate(oldCRL), oldTime))
    return true;
  return oldTime < newTime;
}

uint32_t X509_CRLWrittenSizeBound(X509_CRL* crl) {
  const int length = crl == nullptr ? 0 : CryptoLib::i2d_X509_CRL(crl, nullptr);
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

void WriteX509_CRL(Buffer& buffer, X509_CRL* crl) {
  const uint32_t size = X509_CRLWrittenSizeBound(crl);
  if (buffer.FreeLength() < size)
    std::terminate();
  if (size == 0)
    return;
  unsigned char* at = buffer.Next();
  const int written = CryptoLib::i2d_X509_CRL(crl, &at);
  if (written != static_cast<int>(size))
    std::terminate();
  buffer.Advance(size);
}

void ReadX509_CRL(ConstBuffer& buffer, X509_CRL* crl) {
  const unsigned char* at = buffer.Next();
  X509_CRL* into = crl;
  if (crl == nullptr || at == nullptr ||
      CryptoLib::d2i_X509_CRL(&into, &at, static_cast<long>(buffer.RemainingLength())) == nullptr)
    throw ReadX509_CRLFailed();
}

AutoX509_CRLStack CreateX509_CRLStack() {
  AutoX509_CRLStack stack(reinterpret_cast<STACK_OF(X509_CRL)*>(CryptoLib::OPENSSL_sk_new_null()));
  if (stack.Get() == nullptr)
    throw CreateX509_CRLStackFailed();
  return stack;
}

AutoX509_CRLStack DuplicateX509_CRLStack(STACK_OF(X509_CRL) * stack) {
  AutoX509_CRLStack copy = CreateX509_CRLStack();
  for (int i = 0; i < X509_CRLStackCount(stack); ++i) {
    AutoX509_CRL crl = DuplicateX509_CRL(X509_CRLStackAt(stack, i));
    AddX509_CRL(copy, crl);
  }
  return copy;
}

int X509_CRLStackCount(STACK_OF(X509_CRL) * stack) {
  if (stack == nullptr)
    return 0;
  const int count = CryptoLib::OPENSSL_sk_num(Plain(stack));
  return count > 0 ? count : 0;
}

X509_CRL* X509_CRLStackAt(STACK_OF(X509_CRL) * stack, int index) {
  if (index < 0 || index >= X509_CRLStackCount(stack))
    return nullptr;
  return static_cast<X509_CRL*>(CryptoLib::OPENSSL_sk_value(Plain(stack), index));
}

uint32_t X509_CRLStackWrittenSizeBound(STACK_OF(X509_CRL) * stack) {
  if (stack == nullptr)
    return 0;
  uint64_t content = 0;
  for (int i = 0; i < X509_CRLStackCount(stack); ++i)
    content += X509_CRLWrittenSizeBound(X509_CRLStackAt(stack, i));
  return DERSetOf::WrittenSizeForContent(content);
}

void WriteX509_CRLStack(Buffer& buffer, STACK_OF(X509_CRL) * stack) {
  if (stack == nullptr)
    throw WriteX509_CRLStackFailed();
  if (buffer.FreeLength() < X509_CRLStackWrittenSizeBound(stack))
    std::terminate();
  std::vector<SizedAutoArray<unsigned char>> encodings;
  for (int i = 0; i < X509_CRLStackCount(stack); ++i)
    if (X509_CRL* crl = X509_CRLStackAt(stack, i))
      encodings.push_back(EncodeCRL(crl));
  std::vector<ConstData> elements;
  elements.reserve(encodings.size());
  for (const auto& encoding : encodings)
    elements.emplace_back(encoding.Start(), encoding.Count());
  DERSetOf::Write(buffer, std::move(elements));
}

std::string WriteX509_CRLStackString(STACK_OF(X509_CRL) * stack) {
  const uint32_t size = X509_CRLStackWrittenSizeBound(stack);
  if (size == 0)
    return std::string();
  std::string out(size, '\0');
  Buffer buffer(Data(out.data(), size));
  WriteX509_CRLStack(buffer, stack);
  out.resize(buffer.WrittenLength());
  return out;
}

void ReadX509_CRLStack(ConstBuffer& buffer, STACK_OF(X509_CRL) * stack) {
  if (stack == nullptr)
    throw ReadX509_CRLStackFailed();
  ConstBuffer at = buffer;
  std::vector<ConstData> elements;
  if (!DERSetOf::Read(at, elements))
    throw ReadX509_CRLStackFailed();
  for (const ConstData& element : elements) {
    const unsigned char* start = element.Start();
    AutoX509_CRL crl(CryptoLib::d2i_X509_CRL(nullptr, &start, static_cast<long>(element.Length())));
    if (crl.Get() == nullptr || start != element.End())
      throw ReadX509_CRLStackFailed();
    if (CryptoLib::OPENSSL_sk_push(Plain(stack), crl.Get()) <= 0)
      throw ReadX509_CRLStackFailed();
    crl.Release();
  }
}

void AddX509_CRL(AutoX509_CRLStack& stack, AutoX509_CRL& crl) {
  if (stack.Get() == nullptr || crl.Get() == nullptr ||
      CryptoLib::OPENSSL_sk_push(Plain(stack.Get()), crl.Get()) <= 0)
    throw AddX509_CRLFailed();
  crl.Release();
}

AutoX509_CRL RemoveX509_CRL(AutoX509_CRLStack& stack, X509_CRL* crl) {
  for (int i = 0; i < X509_CRLStackCount(stack.Get()); ++i)
    if (X509_CRLStackAt(stack.Get(), i) == crl && crl != nullptr)
      return AutoX509_CRL(static_cast<X509_CRL*>(CryptoLib::OPENSSL_sk_delete(Plain(stack.Get()), i)));
  throw RemoveX509_CRLFailed();
}

int SupportingCertificatesExtension() {
  static const int nid = [] {
    X509V3_EXT_METHOD& method = SupportingCertificatesMethod();
    method.ext_nid = KelvarSupportingCertificatesNID();
    return RegisterX509ExtensionType(&method);
  }();
  return nid;
}

AutoX509Stack GetSupportingCertificates(X509_CRL* crl) {
  if (crl == nullptr)
    throw GetCRLSupportingCertificatesFailed();
  const int nid = SupportingCertificatesExtension();
  return AutoX509Stack(
      static_cast<STACK_OF(X509)*>(CryptoLib::X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr)));
}

AutoX509Extension MakeSupportingCertificatesExtension(STACK_OF(X509) * certificates) {
  return MakeX509Extension(SupportingCertificatesExtension(), false, certificates);
}

void AddSupportingCertificatesExtension(X509_CRL* crl, STACK_OF(X509) * certificates) {
  AutoX509Extension extension = MakeSupportingCertificatesExtension(certificates);
  AddExtension(crl, extension.Get());
}

void DeleteSupportingCertificates(X509_CRL* crl) {
  DeleteExtensionsByNID(crl, SupportingCertificatesExtension());
}
