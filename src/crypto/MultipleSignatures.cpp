/*
 * Builds, encodes, decodes and checks a signed attribute by which one signer info of a PKCS#7
 * message records another: its digest and signature algorithms and a hash over its signed
 * attributes. When writing, a hash value and NIDs fill a record, which is serialized into an
 * attribute. When checking, VerifyMultiSignatures finds such attributes in a signer info, decodes
 * each, looks for the signer info it names among the message's others and compares a freshly
 * computed hash with the recorded one. Records own their library objects through their holder.
 */
#include "crypto/MultipleSignatures.h"

#include <openssl/objects.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/TextView.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoStacks.h"
#include "crypto/EquivalentSubjects.h"
#include "crypto/PKCS7.h"
#include "crypto/PrivateObjects.h"
#include "text/Exceptions.h"

namespace {

using TextView::Bytes;

const ExceptionCopierRegistration<DeserializePKCS7MultipleSignaturesAttributeFailed>
    registerDeserializeFailed;
const ExceptionCopierRegistration<VerifyMultiSignaturesFailed> registerVerifyFailed;

using CryptoStacks::At;
using CryptoStacks::Count;

// NID_undef stands both for a missing algorithm and for an identifier the library does not know,
// so callers must not take two equal results as a match without ruling it out.
int AlgorithmNID(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr)
    return NID_undef;
  const ASN1_OBJECT* object = nullptr;
  CryptoLib::X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return object == nullptr ? NID_undef : CryptoLib::OBJ_obj2nid(object);
}

// An identifier of the NID with a NULL parameter.
void SetAlgorithm(X509_ALGOR* algorithm, long nid) {
  ASN1_OBJECT* object = CryptoLib::OBJ_nid2obj(static_cast<int>(nid));
  if (object == nullptr || CryptoLib::X509_ALGOR_set0(algorithm, object, V_ASN1_NULL, nullptr) == 0)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
}

void AppendDER(std::string& out, const X509_ALGOR* algorithm) {
  const int length = CryptoLib::i2d_X509_ALGOR(algorithm, nullptr);
  if (length <= 0)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  // The old end is kept as an offset because resize may move the string's memory. The encoder
  // advances the pointer it gets, so that pointer is a throwaway.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  auto* p = reinterpret_cast<unsigned char*>(&out[at]);
  if (CryptoLib::i2d_X509_ALGOR(algorithm, &p) != length)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
}

void AppendDER(std::string& out, const ASN1_OCTET_STRING* string) {
  const int length = CryptoLib::i2d_ASN1_OCTET_STRING(string, nullptr);
  if (length <= 0)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  auto* p = reinterpret_cast<unsigned char*>(&out[at]);
  if (CryptoLib::i2d_ASN1_OCTET_STRING(string, &p) != length)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
}

// A constructed SEQUENCE around the content, definite length.
std::string Sequence(const std::string& content) {
  // The length takes the shortest form, as DER requires: 40 bytes of content get the header 30 28,
  // 200 get 30 81 C8, and 300 get 30 82 01 2C. The loop meets the low byte first, hence the
  // insertion at the front.
  std::string out(1, '\x30');
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string bytes;
    for (std::size_t v = n; v != 0; v >>= 8)
      bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  return out + content;
}

// Reads a SEQUENCE header at p (not past end); p moves to its content, the content's end is returned.
const unsigned char* EnterSequence(const unsigned char*& p, const unsigned char* end) {
  long length = 0;
  int tag = 0, xclass = 0;
  // In the result, 0x80 marks a header that could not be read and bit 0 an indefinite length,
  // which would give no content end to return. For 30 05 at p, p moves on by 2 and the returned
  // end is 5 bytes further.
  const int result = CryptoLib::ASN1_get_object(&p, &length, &tag, &xclass, end - p);
  if ((result & 0x80) != 0 || (result & V_ASN1_CONSTRUCTED) == 0 || (result & 1) != 0 ||
      tag != V_ASN1_SEQUENCE || xclass != V_ASN1_UNIVERSAL || length > end - p) {
    CryptoLib::ERR_clear_error();
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  }
  return p + length;
}

// Moves p past the element and reads no further than end. The caller owns the result; storing it
// in a record's field at once lets the record free it if a later read throws.
X509_ALGOR* ReadAlgorithm(const unsigned char*& p, const unsigned char* end) {
  X509_ALGOR* algorithm = CryptoLib::d2i_X509_ALGOR(nullptr, &p, end - p);
  if (algorithm == nullptr)
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  return algorithm;
}

ASN1_OCTET_STRING* ReadOctetString(const unsigned char*& p, const unsigned char* end) {
  ASN1_OCTET_STRING* string = CryptoLib::d2i_ASN1_OCTET_STRING(nullptr, &p, end - p);
  if (string == nullptr)
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  return string;
}

bool IsMultipleSignatures(X509_ATTRIBUTE* attribute) {
  const ASN1_OBJECT* object =
      attribute == nullptr ? nullptr : CryptoLib::X509_ATTRIBUTE_get0_object(attribute);
  return object != nullptr && CryptoLib::OBJ_obj2nid(object) == MultipleSignaturesNID();
}

// The last certificate whose issuer and serial are the signer info's.
X509* LastMatching(STACK_OF(X509) * certificates, PKCS7_SIGNER_INFO* signer) {
  X509* found = nullptr;
  for (int i = 0, n = Count(certificates); i < n; ++i) {
    X509* certificate = At<X509>(certificates, i);
    if (Matches(signer, certificate))
      found = certificate;
  }
  return found;
}

// Whether the recorded signature algorithm is the one the other signer info holds. Messages signed earlier
// record the signing key's type, rsaEncryption, which stays accepted for an RSA signer whose info holds
// sha256WithRSAEncryption and the like; no EC message ever verified in that form.
bool NamesSignatureAlgorithm(int recorded, PKCS7_SIGNER_INFO* other, X509* otherCertificate) {
  // A recorded rsaEncryption therefore matches an RSA signer info holding sha256WithRSAEncryption,
  // but a recorded sha256WithRSAEncryption does not match one holding rsaEncryption.
  if (AlgorithmNID(other->digest_enc_alg) == recorded)
    return true;
  if (recorded != NID_rsaEncryption)
    return false;
  EVP_PKEY* key = CryptoLib::X509_get0_pubkey(otherCertificate);
  return key != nullptr && CryptoLib::EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

} // namespace

void DisposePKCS7MultipleSignaturesHandle::Dispose(PKCS7_MULTIPLE_SIGNATURES* record) const noexcept {
  AutoPKCS7MultipleSignaturesAttribute::DisposePKCS7MultipleSignaturesAttribute(record);
}

// A record can be dropped half filled when building or decoding throws, so each field must be
// either null or owned by the record.
void AutoPKCS7MultipleSignaturesAttribute::DisposePKCS7MultipleSignaturesAttribute(
    PKCS7_MULTIPLE_SIGNATURES* record) noexcept {
  if (record == nullptr)
    return;
  if (record->digestAlgorithm != nullptr)
    CryptoLib::X509_ALGOR_free(record->digestAlgorithm);
  if (record->signatureAlgorithm != nullptr)
    CryptoLib::X509_ALGOR_free(record->signatureAlgorithm);
  if (PKCS7_SIGNED_ATTRS_HASH* hash = record->signedAttrsHash) {
    if (hash->hashAlgorithm != nullptr)
      CryptoLib::X509_ALGOR_free(hash->hashAlgorithm);
    if (hash->hash != nullptr)
      CryptoLib::ASN1_OCTET_STRING_free(hash->hash);
    delete hash;
  }
  delete record;
}

int MultipleSignaturesNID() {
  static const int nid = [] {
    // 1.2.840.113549.1.9.16.2.28
    static unsigned char contents[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x1C};
    static const char name[] = "id-smime-aa-multipleSignatures";
    // Newer libraries know the identifier under a name of their own and report it by their NID; adding it
    // again would give a NID that no parsed attribute carries.
    ASN1_OBJECT* probe = CryptoLib::ASN1_OBJECT_create(NID_undef, contents, sizeof contents, name, name);
    if (probe == nullptr)
      throw AddObjectToOpenSSLTablesFailed();
    // The probe carries no NID of its own, which makes the library search its tables by the
    // encoded identifier. Only when that finds nothing is a new NID taken and the object added.
    const int known = CryptoLib::OBJ_obj2nid(probe);
    CryptoLib::ASN1_OBJECT_free(probe);
    if (known != NID_undef)
      return known;
    ASN1_OBJECT* object =
        CryptoLib::ASN1_OBJECT_create(CryptoLib::OBJ_new_nid(1), contents, sizeof contents, name, name);
    if (object == nullptr)
      throw AddObjectToOpenSSLTablesFailed();
    return AddObjectToOpenSSLTables(*object); // kept for the process: the tables know it by its address
  }();
  return nid;
}

AutoPKCS7MultipleSignaturesAttribute NewPKCS7MultipleSignaturesAttribute() {
  // The holder takes the record before the second allocation, so the record is freed if that one
  // throws.
  AutoPKCS7MultipleSignaturesAttribute record(new PKCS7_MULTIPLE_SIGNATURES);
  record.Get()->signedAttrsHash = new PKCS7_SIGNED_ATTRS_HASH;
  return record;
}

AutoPKCS7MultipleSignaturesAttribute NewPKCS7MultipleSignaturesAttribute(const OpenSSLHashValue& hash,
                                                                         long digestNID, long signatureNID) {
  AutoPKCS7MultipleSignaturesAttribute record = NewPKCS7MultipleSignaturesAttribute();
  PKCS7_MULTIPLE_SIGNATURES* r = record.Get();
  r->digestAlgorithm = CryptoLib::X509_ALGOR_new();
  r->signatureAlgorithm = CryptoLib::X509_ALGOR_new();
  r->signedAttrsHash->hashAlgorithm = CryptoLib::X509_ALGOR_new();
  if (r->digestAlgorithm == nullptr || r->signatureAlgorithm == nullptr ||
      r->signedAttrsHash->hashAlgorithm == nullptr)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  SetAlgorithm(r->digestAlgorithm, digestNID);
  SetAlgorithm(r->signatureAlgorithm, signatureNID);
  SetAlgorithm(r->signedAttrsHash->hashAlgorithm, hash.GetAlgorithm());
  // The octet string holds the digest's hex text, not its raw bytes. VerifyMultiSignature compares
  // against the same text, so the two must change together.
  const std::string hex = hash.AsHexString();
  r->signedAttrsHash->hash = NewASN1OctetString(Bytes(hex)).Release();
  return record;
}

AutoASN1OctetString SerializePKCS7MultipleSignaturesAttribute(const PKCS7_MULTIPLE_SIGNATURES* record) {
  if (record == nullptr || record->signedAttrsHash == nullptr)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  // The inner sequence comes first because its bytes become the content of an octet string in the
  // outer one. With 15-byte algorithm identifiers and 64 characters of hash text, the inner
  // content is 15 + 66 = 81 bytes, its sequence 83 and the wrapping octet string 85; the outer
  // content is then 15 + 15 + 85 = 115 and the result holds 117 bytes.
  std::string inner;
  AppendDER(inner, record->signedAttrsHash->hashAlgorithm);
  AppendDER(inner, record->signedAttrsHash->hash);
  AutoASN1OctetString wrapped = NewASN1OctetString(Bytes(Sequence(inner)));
  std::string outer;
  AppendDER(outer, record->digestAlgorithm);
  AppendDER(outer, record->signatureAlgorithm);
  AppendDER(outer, wrapped.Get());
  return NewASN1OctetString(Bytes(Sequence(outer)));
}

AutoPKCS7MultipleSignaturesAttribute DeserializePKCS7MultipleSignaturesAttribute(const ASN1_STRING* value) {
  if (value == nullptr)
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const ConstData content = AsConstData(value);
  const unsigned char* p = content.Start();
  const unsigned char* const outerEnd = EnterSequence(p, p + content.Length());
  AutoPKCS7MultipleSignaturesAttribute record = NewPKCS7MultipleSignaturesAttribute();
  PKCS7_MULTIPLE_SIGNATURES* r = record.Get();
  // The reads must follow the order in which SerializePKCS7MultipleSignaturesAttribute writes,
  // since each one starts where the last stopped.
  r->digestAlgorithm = ReadAlgorithm(p, outerEnd);
  r->signatureAlgorithm = ReadAlgorithm(p, outerEnd);
  AutoASN1OctetString wrapped(ReadOctetString(p, outerEnd));
  // Bytes left over inside the outer sequence make the value invalid.
  if (p != outerEnd)
    throw DeserializePKCS7MultipleSignaturesAttributeFailed();
  const ConstData innerBytes = AsConstData(wrapped.Get());
  const unsigned char* q = innerBytes.Start();
  const unsigned char* const innerEnd = EnterSequence(q, q + innerBytes.Length());
  r->signedAttrsHash->hashAlgorithm = ReadAlgorithm(q, innerEnd);
  r->signedAttrsHash->hash = ReadOctetString(q, innerEnd);
  return record;
}

AutoX509Attribute MakeX509Attribute(const PKCS7_MULTIPLE_SIGNATURES* record) {
  return NewX509Attribute(MultipleSignaturesNID(), SerializePKCS7MultipleSignaturesAttribute(record));
}

// Leaves this module's own attribute out of the hash. Otherwise two signers recording each other
// could not be written, each hash depending on the other. A hash meant for
// NewPKCS7MultipleSignaturesAttribute has to be computed over the same selection, or verification
// will not find it equal. The attributes are copied, so the signer's own stack stays as it is.
void HashAttributesForMultiSignature(STACK_OF(X509_ATTRIBUTE) * attributes, HashSet& hashSet,
                                     const HashAlgorithmSet& algorithms) {
  AutoX509AttributeStack kept = CreateX509AttributeStack();
  for (int i = 0, n = X509AttributeStackCount(attributes); i < n; ++i) {
    X509_ATTRIBUTE* attribute = X509AttributeStackAt(attributes, i);
    if (attribute != nullptr && !IsMultipleSignatures(attribute))
      AddAttribute(kept, DuplicateX509Attribute(attribute));
  }
  // The size is only an upper bound, so the hash below takes just the part of the buffer that was
  // written.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(kept.Get())));
  Buffer buffer(Data(bytes.data(), static_cast<uint32_t>(bytes.size())));
  WriteX509AttributeStack(buffer, kept.Get());
  hashSet(algorithms);
  hashSet.Start();
  hashSet.Receive(buffer.Written());
  hashSet.ReceiveEnd();
}

bool MultiSignatureMatches(PKCS7_SIGNER_INFO* signer, const PKCS7_MULTIPLE_SIGNATURES* record,
                           PKCS7_SIGNER_INFO* other, STACK_OF(X509) * certificates) {
  if (signer == nullptr || record == nullptr || other == nullptr)
    return false;
  X509* signerCertificate = LastMatching(certificates, signer);
  X509* otherCertificate = LastMatching(certificates, other);
  if (signerCertificate == nullptr || otherCertificate == nullptr)
    return false;
  // The two signer infos may use different certificates, but both must be among those given and
  // bear the same subject name.
  if (QRN_x509_name_cmp(CryptoLib::X509_get_subject_name(signerCertificate),
                        CryptoLib::X509_get_subject_name(otherCertificate)) != 0)
    return false;
  const int digest = AlgorithmNID(record->digestAlgorithm);
  const int signature = AlgorithmNID(record->signatureAlgorithm);
  // Unknown algorithms all map to NID_undef, so without the first two tests an unknown recorded
  // digest would equal an unknown one in the other signer info.
  return digest != NID_undef && signature != NID_undef && AlgorithmNID(other->digest_alg) == digest &&
         NamesSignatureAlgorithm(signature, other, otherCertificate);
}

bool VerifyMultiSignature(STACK_OF(PKCS7_SIGNER_INFO) * signerInfos, PKCS7_SIGNER_INFO* signer,
                          const PKCS7_MULTIPLE_SIGNATURES* record, STACK_OF(X509) * certificates) {
  if (record == nullptr || record->signedAttrsHash == nullptr || record->signedAttrsHash->hash == nullptr)
    return false;
  PKCS7_SIGNER_INFO* named = nullptr;
  // The search stops at the first signer info that matches, and its attributes alone decide the
  // result.
  for (int i = 0, n = Count(signerInfos); i < n && named == nullptr; ++i) {
    PKCS7_SIGNER_INFO* candidate = At<PKCS7_SIGNER_INFO>(signerInfos, i);
    if (MultiSignatureMatches(signer, record, candidate, certificates))
      named = candidate;
  }
  if (named == nullptr)
    return false;
  const long nid = AlgorithmNID(record->signedAttrsHash->hashAlgorithm);
  // The hash algorithm comes from the message, so it is checked for being known and available
  // before a hash is set up with it.
  if (!IsValidHashAlgorithmNID(nid) || GetEVP_MD(nid) == nullptr)
    return false;
  HashSet hashes;
  HashAttributesForMultiSignature(named->auth_attr, hashes, HashAlgorithmSet(nid));
  const OpenSSLHashReceiver* receiver = hashes.Get(nid);
  if (receiver == nullptr)
    return false;
  const std::string hex = receiver->Value().AsHexString();
  const ConstData recorded = AsConstData(record->signedAttrsHash->hash);
  return recorded == Bytes(hex);
}

// Returns true or throws; it never returns false. A null signer, or one without the attribute, has
// nothing to check and passes.
bool VerifyMultiSignatures(STACK_OF(PKCS7_SIGNER_INFO) * signerInfos, PKCS7_SIGNER_INFO* signer,
                           const HashAlgorithmSet& algorithms, STACK_OF(X509) * certificates) {
  if (signer == nullptr)
    return true;
  STACK_OF(X509_ATTRIBUTE)* attributes = signer->auth_attr;
  for (int i = 0, n = X509AttributeStackCount(attributes); i < n; ++i) {
    X509_ATTRIBUTE* attribute = X509AttributeStackAt(attributes, i);
    if (!IsMultipleSignatures(attribute))
      continue;
    ASN1_TYPE* value = CryptoLib::X509_ATTRIBUTE_get0_type(attribute, 0);
    // Only the attribute's first value is read. Its type is tested before the union member is
    // used, and an attribute without values throws as well.
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING)
      throw DeserializePKCS7MultipleSignaturesAttributeFailed();
    AutoPKCS7MultipleSignaturesAttribute record =
        DeserializePKCS7MultipleSignaturesAttribute(value->value.octet_string);
    // A record for a digest outside the caller's set is passed over, not failed: if the set holds
    // only SHA-256, a record naming a SHA-1 signer info is not checked.
    if (!algorithms.Contains(AlgorithmNID(record.Get()->digestAlgorithm)))
      continue;
    if (!VerifyMultiSignature(signerInfos, signer, record.Get(), certificates))
      throw VerifyMultiSignaturesFailed();
  }
  return true;
}
