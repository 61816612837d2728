/*
 * Embeds other issuers' revocation lists in extensions of a carrying list, reads them back, and
 * answers whether one of them revokes a certificate. DecodeCRLBody wraps bare TBSCertList bytes so
 * that the library's list decoder takes them, and the extension callbacks do the same conversions
 * for the library. The index decodes a carrying list's bodies, owns them and keeps them sorted by
 * issuer name, while the carrying lists stay borrowed. A lookup narrows by issuer, then tests the
 * serial number, then asks the policy.
 */
#include "crypto/IndirectRevocation.h"

#include <algorithm>

#include "crypto/CryptoFunctions.h"
#include "crypto/PrivateObjects.h"

namespace {

// The wrapping's signature: an algorithm identifier and an empty bit string, never verified.
constexpr unsigned char kWrapAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
constexpr unsigned char kWrapSignature[] = {0x03, 0x01, 0x00};

// Writes a DER length: one byte below 128, otherwise 0x80 plus the byte count and then the bytes,
// highest first. For 300 (0x12C) the loop gathers 2C, then 01, and the output is 82 01 2C.
void AppendLength(std::vector<unsigned char>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char bytes[8];
  int count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8)
    bytes[count++] = static_cast<unsigned char>(rest & 0xFF);
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0)
    out.push_back(bytes[--count]);
}

void* NewBody() {
  return CryptoLib::X509_CRL_new();
}

void FreeBody(void* body) {
  if (body != nullptr)
    CryptoLib::X509_CRL_free(static_cast<X509_CRL*>(body));
}

// Called from the library's C code, so no exception may leave it; null reports the failure. The
// input pointer moves past the value only on success.
void* DecodeBody(void*, const unsigned char** in, long length) {
  try {
    if (in == nullptr || *in == nullptr)
      return nullptr;
    AutoX509_CRL_INFO body = DecodeCRLBody(*in, length);
    if (body.Get() != nullptr)
      *in += length;
    return body.Release();
  } catch (...) {
    return nullptr;
  }
}

int EncodeBody(const void* value, unsigned char** out) {
  if (value == nullptr)
    return -1;
  return CryptoLib::i2d_re_X509_CRL_tbs(static_cast<X509_CRL*>(const_cast<void*>(value)), out);
}

X509V3_EXT_METHOD& IndirectRevocationMethod() {
  static X509V3_EXT_METHOD method = [] {
    X509V3_EXT_METHOD m{};
    m.ext_new = &NewBody;
    m.ext_free = &FreeBody;
    m.d2i = &DecodeBody;
    m.i2d = &EncodeBody;
    return m;
  }();
  return method;
}

bool HasCriticalExtension(X509_CRL* body) {
  for (int i = 0; i < CryptoLib::X509_CRL_get_ext_count(body); ++i)
    if (CryptoLib::X509_EXTENSION_get_critical(CryptoLib::X509_CRL_get_ext(body, i)) > 0)
      return true;
  return false;
}

bool HasCriticalExtension(X509_REVOKED* entry) {
  for (int i = 0; i < CryptoLib::X509_REVOKED_get_ext_count(entry); ++i)
    if (CryptoLib::X509_EXTENSION_get_critical(CryptoLib::X509_REVOKED_get_ext(entry, i)) > 0)
      return true;
  return false;
}

} // namespace

void DisposeX509_CRL_INFOHandle::Dispose(X509_CRL* body) const noexcept {
  if (body != nullptr)
    CryptoLib::X509_CRL_free(body);
}

bool RevokesSerialNumber(X509_CRL* body, ASN1_INTEGER* serial) {
  if (body == nullptr || serial == nullptr)
    return false;
  // The library's lookup sorts the entries once and searches them, instead of a walk per question.
  X509_REVOKED* entry = nullptr;
  if (CryptoLib::X509_CRL_get0_by_serial(body, &entry, serial) <= 0 || entry == nullptr)
    return false;
  // A critical extension can change what a list or entry means, for instance by naming another
  // issuer for the entry. Nothing here interprets one, so its presence means no revocation.
  return !HasCriticalExtension(body) && !HasCriticalExtension(entry);
}

std::vector<unsigned char> EncodeCRLBody(X509_CRL* body) {
  std::vector<unsigned char> out;
  if (body == nullptr)
    return out;
  const int length = CryptoLib::i2d_re_X509_CRL_tbs(body, nullptr);
  if (length <= 0)
    return out;
  out.resize(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  if (CryptoLib::i2d_re_X509_CRL_tbs(body, &at) != length)
    out.clear();
  return out;
}

AutoX509_CRL_INFO DecodeCRLBody(const unsigned char* der, long length) {
  if (der == nullptr || length <= 0 || length > 0x7FFFFFFFL)
    return AutoX509_CRL_INFO();
  // The body alone must be one element filling the value.
  std::vector<unsigned char> wrapped;
  const std::size_t content =
      static_cast<std::size_t>(length) + sizeof kWrapAlgorithm + sizeof kWrapSignature;
  // Six bytes hold the largest header: the tag, a count byte and four length bytes. A 300-byte
  // body plus the 18-byte tail makes 318 bytes of content, so the header is 30 82 01 3E and the
  // body starts at offset 4.
  wrapped.reserve(content + 6);
  wrapped.push_back(0x30);
  AppendLength(wrapped, content);
  const std::size_t bodyAt = wrapped.size();
  wrapped.insert(wrapped.end(), der, der + length);
  wrapped.insert(wrapped.end(), std::begin(kWrapAlgorithm), std::end(kWrapAlgorithm));
  wrapped.insert(wrapped.end(), std::begin(kWrapSignature), std::end(kWrapSignature));
  // A body whose own length stops short would let the wrapping's tail pass as its last fields.
  const unsigned char* probe = wrapped.data() + bodyAt;
  int tag = 0;
  int xclass = 0;
  long innerLength = 0;
  // Reads the header within the body's own bytes only. The content it declares must end exactly
  // where the body ends: a 300-byte body with a 4-byte header has to declare 296.
  const int info = CryptoLib::ASN1_get_object(&probe, &innerLength, &tag, &xclass, length);
  if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (info & V_ASN1_CONSTRUCTED) == 0 ||
      probe + innerLength != wrapped.data() + bodyAt + length)
    return AutoX509_CRL_INFO();
  const unsigned char* at = wrapped.data();
  AutoX509_CRL_INFO body(CryptoLib::d2i_X509_CRL(nullptr, &at, static_cast<long>(wrapped.size())));
  if (body.Get() == nullptr || at != wrapped.data() + wrapped.size()) {
    CryptoLib::ERR_clear_error();
    return AutoX509_CRL_INFO();
  }
  return body;
}

int QRNIndirectRevocationExtension() {
  // Runs once even when first calls coincide, and runs again on the next call if it throws. The
  // NID must be set before registration, because the library finds extension methods by it.
  static const int nid = [] {
    X509V3_EXT_METHOD& method = IndirectRevocationMethod();
    method.ext_nid = QRNIndirectRevocationNID();
    return RegisterX509ExtensionType(&method);
  }();
  return nid;
}

AutoX509Extension MakeQRNIndirectRevocationExtension(X509_CRL* body) {
  return MakeX509Extension(QRNIndirectRevocationExtension(), false, body);
}

void AddQRNIndirectRevocationExtension(X509_CRL* crl, X509_CRL* body) {
  AutoX509Extension extension = MakeQRNIndirectRevocationExtension(body);
  AddExtension(crl, extension.Get());
}

void DeleteQRNIndirectRevocationExtensions(X509_CRL* crl) {
  DeleteExtensionsByNID(crl, QRNIndirectRevocationExtension());
}

AutoX509_CRL_INFO GetFirstQRNIndirectRevocation(X509_CRL* crl, int& position) {
  // The library searches from the index after the given one, so -1 starts at 0. With matching
  // extensions at 2 and 5, the first call sets 2, the next sets 5, and a third finds nothing and
  // leaves 5.
  position = -1;
  return GetNextQRNIndirectRevocation(crl, position);
}

AutoX509_CRL_INFO GetNextQRNIndirectRevocation(X509_CRL* crl, int& position) {
  if (crl == nullptr)
    throw GetQRNIndirectRevocationFailed();
  const int nid = QRNIndirectRevocationExtension();
  const int at = CryptoLib::X509_CRL_get_ext_by_NID(crl, nid, position);
  if (at < 0)
    return AutoX509_CRL_INFO();
  // Moved before decoding: an empty result with a new position means a value that gave no body,
  // one with the old position means no further extension.
  position = at;
  X509_EXTENSION* extension = CryptoLib::X509_CRL_get_ext(crl, at);
  const ASN1_OCTET_STRING* value = CryptoLib::X509_EXTENSION_get_data(extension);
  if (value == nullptr)
    return AutoX509_CRL_INFO();
  return DecodeCRLBody(CryptoLib::ASN1_STRING_get0_data(value), CryptoLib::ASN1_STRING_length(value));
}

void IndirectRevocationIndex::Clear() noexcept {
  for (Entry& entry : entries_)
    DisposeX509_CRL_INFOHandle().Dispose(entry.body);
  entries_.clear();
}

void IndirectRevocationIndex::AddIndirectRevocations(X509_CRL* crl) {
  if (crl == nullptr)
    return;
  // All bodies are decoded into owning holders before the index is touched, so an exception on the
  // way leaves the index unchanged.
  std::vector<AutoX509_CRL_INFO> bodies;
  int position = -1;
  for (AutoX509_CRL_INFO body = GetFirstQRNIndirectRevocation(crl, position); body.Get() != nullptr;
       body = GetNextQRNIndirectRevocation(crl, position))
    bodies.push_back(std::move(body));
  if (bodies.empty())
    return;
  // With the room reserved, the pushes below cannot throw and leak a body already released from
  // its holder.
  entries_.reserve(entries_.size() + bodies.size());
  const std::size_t older = entries_.size();
  for (AutoX509_CRL_INFO& body : bodies)
    entries_.push_back(Entry{crl, body.Release()});
  const auto byIssuer = [](const Entry& a, const Entry& b) {
    return CryptoLib::X509_NAME_cmp(CryptoLib::X509_CRL_get_issuer(a.body),
                                    CryptoLib::X509_CRL_get_issuer(b.body)) < 0;
  };
  const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(older);
  // Only the new tail is sorted, then merged into the older, sorted part: A C with new D B becomes
  // A C B D, then A B C D. IsIndirectlyRevoked searches by this order.
  std::stable_sort(middle, entries_.end(), byIssuer);
  std::inplace_merge(entries_.begin(), middle, entries_.end(), byIssuer);
}

void IndirectRevocationIndex::RemoveIndirectRevocations(X509_CRL* crl) noexcept {
  // A stable partition leaves the kept entries in issuer order, so no new sort is needed, and
  // keeps the removed ones intact at the end, where their bodies can still be freed.
  const auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                          [crl](const Entry& entry) { return entry.crl != crl; });
  for (auto it = kept; it != entries_.end(); ++it)
    DisposeX509_CRL_INFOHandle().Dispose(it->body);
  entries_.erase(kept, entries_.end());
}

bool IndirectRevocationIndex::IsIndirectlyRevoked(X509* certificate,
                                                  const IndirectRevocationPolicy& policy) const {
  if (certificate == nullptr)
    return false;
  X509_NAME* issuer = CryptoLib::X509_get_issuer_name(certificate);
  ASN1_INTEGER* serial = CryptoLib::X509_get_serialNumber(certificate);
  struct ByName {
    bool operator()(const Entry& e, X509_NAME* name) const {
      return CryptoLib::X509_NAME_cmp(CryptoLib::X509_CRL_get_issuer(e.body), name) < 0;
    }
    bool operator()(X509_NAME* name, const Entry& e) const {
      return CryptoLib::X509_NAME_cmp(name, CryptoLib::X509_CRL_get_issuer(e.body)) < 0;
    }
  };
  const auto range = std::equal_range(entries_.begin(), entries_.end(), issuer, ByName());
  for (auto it = range.first; it != range.second; ++it) {
    try {
      // The policy is asked only after the serial number matches. One authorized match among
      // several bodies of the same issuer is enough.
      if (RevokesSerialNumber(it->body, serial) &&
          policy.IndirectRevocationIsAuthorized(certificate, it->crl))
        return true;
    } catch (...) {
    }
  }
  return false;
}
