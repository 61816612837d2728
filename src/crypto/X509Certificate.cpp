/*
 * Turns refusals by OpenSSL's certificate calls into typed exceptions, while the comparisons and
 * signature checks answer with a bool instead. New certificates travel in owning holders; a raw
 * X509 pointer passed in is only borrowed. A certificate is built by creating it, setting its
 * fields and extensions, and signing last. Where a negative result is a normal answer, several
 * functions clear the library's error queue so that its reasons do not surface in an unrelated
 * failure. Writing measures the DER form first, then encodes into room already checked. The RSA
 * part cuts its input into pieces, runs them through one OAEP context and appends the results to
 * the caller's vector.
 */
#include "crypto/X509Certificate.h"

#include <openssl/obj_mac.h>

#include <climits>
#include <cstring>
#include <memory>

#include "crypto/CryptoFunctions.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509Name.h"

AutoX509 CreateX509() {
  AutoX509 certificate(CryptoLib::X509_new());
  if (certificate.Get() == nullptr)
    throw CreateX509Failed();
  return certificate;
}

AutoX509 CreateX509(ConstData der) {
  // The library moves the pointer it is given past the bytes it parsed, so it gets a local copy
  // and the caller's view stays as it was.
  const unsigned char* start = der.Start();
  AutoX509 certificate(CryptoLib::d2i_X509(nullptr, &start, static_cast<long>(der.Length())));
  if (certificate.Get() == nullptr)
    throw CreateX509Failed();
  return certificate;
}

AutoX509 DuplicateX509(X509* certificate) {
  if (certificate == nullptr)
    return AutoX509();
  AutoX509 copy(CryptoLib::X509_dup(certificate));
  if (copy.Get() == nullptr)
    throw DuplicateX509_Failed();
  return copy;
}

AutoX509 ReferenceX509(X509* certificate) {
  if (certificate == nullptr)
    return AutoX509();
  // The count goes up before a holder exists, so the new holder's release gives back this
  // reference and not the caller's.
  if (CryptoLib::X509_up_ref(certificate) != 1)
    throw DuplicateX509_Failed();
  return AutoX509(certificate);
}

long GetVersion(X509* certificate) {
  // Adds one to the stored value, while SetVersion stores its argument unchanged. A version read
  // here must be lowered by one before it goes back in: a version-3 certificate reads as 3 and is
  // stored as 2.
  return CryptoLib::X509_get_version(certificate) + 1;
}

void SetVersion(X509* certificate, long version) {
  if (CryptoLib::X509_set_version(certificate, version) == 0)
    throw SetX509Version_Failed();
}

void SetSerialNumber(X509* certificate, ASN1_INTEGER* serial) {
  if (CryptoLib::X509_set_serialNumber(certificate, serial) == 0)
    throw SetX509SerialNumber_Failed();
}

void SetIssuerName(X509* certificate, X509_NAME* name) {
  if (CryptoLib::X509_set_issuer_name(certificate, name) == 0)
    throw SetX509IssuerName_Failed();
}

void SetSubjectName(X509* certificate, X509_NAME* name) {
  if (CryptoLib::X509_set_subject_name(certificate, name) == 0)
    throw SetX509SubjectName_Failed();
}

void SetNotBefore(X509* certificate, ASN1_TIME* time) {
  if (CryptoLib::X509_set1_notBefore(certificate, time) == 0)
    throw SetX509NotBefore_Failed();
}

void SetNotAfter(X509* certificate, ASN1_TIME* time) {
  if (CryptoLib::X509_set1_notAfter(certificate, time) == 0)
    throw SetX509NotAfter_Failed();
}

void SetPublicKey(X509* certificate, EVP_PKEY* key) {
  if (CryptoLib::X509_set_pubkey(certificate, key) == 0)
    throw SetX509PublicKey_Failed();
}

ConstData FirstNameEntry(X509* certificate, int nid) {
  if (certificate == nullptr)
    return ConstData();
  return FirstNameEntry(CryptoLib::X509_get_subject_name(certificate), nid);
}

ConstData FirstCommonName(X509* certificate) {
  return FirstNameEntry(certificate, NID_commonName);
}

ConstData FirstOrganization(X509* certificate) {
  return FirstNameEntry(certificate, NID_organizationName);
}

int32_t SerialNumber(X509* certificate) {
  const ASN1_INTEGER* serial =
      certificate == nullptr ? nullptr : CryptoLib::X509_get_serialNumber(certificate);
  // A null certificate ends here too. It has to be an exception, because -1 is already an answer
  // for serial numbers that are too long.
  if (serial == nullptr)
    throw SerialNumberFailed();
  return AsLong(serial);
}

OpenSSLHashValue SHA1Hash(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The library answers from the fingerprint it caches in the certificate.
  CacheExtensions(certificate);
  // The null test may come after CacheExtensions because that function ignores null. 20 is the
  // length of a SHA-1 digest in bytes.
  if (certificate == nullptr ||
      CryptoLib::X509_digest(certificate, CryptoLib::EVP_sha1(), digest, &length) == 0 || length != 20)
    throw SHA1HashFailed();
  return OpenSSLHashValue(ConstData(digest, length), NID_sha1);
}

bool SerialNumbersAreEqual(X509* a, X509* b) {
  if (a == nullptr || b == nullptr)
    return false;
  const ASN1_INTEGER* sa = CryptoLib::X509_get_serialNumber(a);
  const ASN1_INTEGER* sb = CryptoLib::X509_get_serialNumber(b);
  // Compares the integers whole, whatever their length, so two different five-byte serial numbers
  // stay different here although SerialNumber reads both as -1.
  return sa != nullptr && sb != nullptr && CryptoLib::ASN1_INTEGER_cmp(sa, sb) == 0;
}

namespace {

struct DisposeCryptoBytes {
  void Dispose(unsigned char* bytes) const noexcept {
    // OPENSSL_free is a macro that adds the file and line to CRYPTO_free; a call through CryptoLib
    // names the function itself and so passes both by hand.
    if (bytes != nullptr)
      CryptoLib::CRYPTO_free(bytes, OPENSSL_FILE, OPENSSL_LINE);
  }
};
using AutoCryptoBytes = Owned<unsigned char*, DisposeCryptoBytes>;

} // namespace

bool PublicKeysAreEqual(X509* a, X509* b) {
  if (a == nullptr || b == nullptr)
    return false;
  X509_PUBKEY* ka = CryptoLib::X509_get_X509_PUBKEY(a);
  X509_PUBKEY* kb = CryptoLib::X509_get_X509_PUBKEY(b);
  if (ka == nullptr || kb == nullptr)
    return false;
  // Starting from null makes the library allocate the output buffer, which the caller must then
  // free with the library's own allocator.
  unsigned char* rawA = nullptr;
  unsigned char* rawB = nullptr;
  const int la = CryptoLib::i2d_X509_PUBKEY(ka, &rawA);
  // Each buffer goes into its holder right after its encoding, so both are freed on every way out,
  // whatever the lengths say.
  AutoCryptoBytes derA(rawA);
  const int lb = CryptoLib::i2d_X509_PUBKEY(kb, &rawB);
  AutoCryptoBytes derB(rawB);
  // A failed encoding gives a length of zero or less, and two failures could have equal lengths,
  // so la > 0 is tested first. Equal lengths then keep memcmp inside both buffers.
  return la > 0 && la == lb && std::memcmp(derA.Get(), derB.Get(), static_cast<std::size_t>(la)) == 0;
}

bool IdenticalForCertificateLookup(X509* a, X509* b) {
  if (a == nullptr || b == nullptr)
    return false;
  if (CryptoLib::X509_NAME_cmp(CryptoLib::X509_get_subject_name(a), CryptoLib::X509_get_subject_name(b)) !=
          0 ||
      CryptoLib::X509_NAME_cmp(CryptoLib::X509_get_issuer_name(a), CryptoLib::X509_get_issuer_name(b)) != 0 ||
      !SerialNumbersAreEqual(a, b))
    return false;
  CacheExtensions(a);
  CacheExtensions(b);
  const ASN1_OCTET_STRING* ka = CryptoLib::X509_get0_subject_key_id(a);
  const ASN1_OCTET_STRING* kb = CryptoLib::X509_get0_subject_key_id(b);
  // The key identifier can only separate certificates that both carry one. If a has one and b does
  // not, the equal names and serial number already decide for a match.
  return ka == nullptr || kb == nullptr || CryptoLib::ASN1_OCTET_STRING_cmp(ka, kb) == 0;
}

bool IsSignedBy(X509* certificate, EVP_PKEY* key) {
  if (certificate == nullptr || key == nullptr)
    return false;
  // The library answers 1 for a good signature, 0 for a bad one and may answer below zero on an
  // error. The comparison keeps a negative answer from turning into true.
  const bool signedBy = CryptoLib::X509_verify(certificate, key) > 0;
  // A refusal is an answer here, not a failure to report later.
  CryptoLib::ERR_clear_error();
  return signedBy;
}

bool CertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key) {
  if (certificate == nullptr || key == nullptr)
    return false;
  const bool matches = CryptoLib::X509_check_private_key(certificate, key) != 0;
  if (matches)
    return true;
  CryptoLib::ERR_clear_error();
  return false;
}

bool IsValidNow(X509* certificate) {
  if (certificate == nullptr)
    return false;
  // 0 is a time that cannot be read.
  const int started = CryptoLib::X509_cmp_current_time(CryptoLib::X509_get0_notBefore(certificate));
  const int ends = CryptoLib::X509_cmp_current_time(CryptoLib::X509_get0_notAfter(certificate));
  CryptoLib::ERR_clear_error();
  // The sign tells on which side of now a time lies: not-before yesterday gives -1 and not-after
  // tomorrow gives 1, which is valid. Strict comparisons make an unreadable time fail on either
  // side.
  return started < 0 && ends > 0;
}

void CheckCertificateMatchesPrivateKey(X509* certificate, EVP_PKEY* key) {
  if (!CertificateMatchesPrivateKey(certificate, key))
    throw CertificateDoesNotMatchPrivateKey();
}

void AddExtension(X509* certificate, X509_EXTENSION* extension) {
  if (CryptoLib::X509_add_ext(certificate, extension, -1) == 0)
    throw AddCertificateExtension_Failed();
}

void DeleteExtensionsByNID(X509* certificate, int nid) {
  const ASN1_OBJECT* object = CryptoLib::OBJ_nid2obj(nid);
  if (object == nullptr || certificate == nullptr)
    throw DeleteCertificateExtensionsByNID_Failed();
  // Runs from the last extension to the first because a deletion shifts the later ones down. With
  // matches at 1 and 2, it removes 2 and then 1; counting upwards, removing 1 would move the
  // second match into its place and step over it.
  for (int i = CryptoLib::X509_get_ext_count(certificate) - 1; i >= 0; --i) {
    X509_EXTENSION* extension = CryptoLib::X509_get_ext(certificate, i);
    if (extension != nullptr &&
        CryptoLib::OBJ_cmp(CryptoLib::X509_EXTENSION_get_object(extension), object) == 0) {
      // Deleting only detaches the extension and hands it to the caller, so the holder is what
      // frees it.
      AutoX509Extension removed(CryptoLib::X509_delete_ext(certificate, i));
    }
  }
}

void AddKeyUsageExtension(X509* certificate, unsigned long mask) {
  AutoX509Extension extension = MakeKeyUsageExtension(mask);
  // The certificate takes a copy, so the local holder still frees its own extension on return or
  // when this call throws.
  AddExtension(certificate, extension);
}

void Sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  // The answer is the signature's length, 0 on failure.
  if (CryptoLib::X509_sign(certificate, key, digest) == 0)
    throw SignX509_Failed();
}

uint32_t X509WrittenSizeBound(X509* certificate) {
  if (certificate == nullptr)
    return 0;
  // Without an output pointer the library only measures the encoding. A negative answer becomes 0,
  // which the writers treat as having no DER form.
  const int length = CryptoLib::i2d_X509(certificate, nullptr);
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

void WriteX509(Buffer& buffer, X509* certificate) {
  const uint32_t bound = X509WrittenSizeBound(certificate);
  if (bound == 0)
    throw WriteX509Failed();
  if (buffer.FreeLength() < bound)
    throw DataOverflow();
  // Encoding moves this local pointer, not the buffer's position. The buffer advances only after
  // the written length has been checked, so a failed call leaves its position alone.
  unsigned char* next = buffer.Next();
  const int written = CryptoLib::i2d_X509(certificate, &next);
  if (written <= 0 || static_cast<uint32_t>(written) > bound)
    throw WriteX509Failed();
  buffer.Advance(static_cast<uint32_t>(written));
}

SizedAutoArray<unsigned char> WriteX509(X509* certificate) {
  const uint32_t bound = X509WrittenSizeBound(certificate);
  if (bound == 0)
    throw WriteX509Failed();
  SizedAutoArray<unsigned char> bytes = CreateArray<unsigned char>(bound);
  Buffer buffer(Data(bytes.Start(), bound));
  WriteX509(buffer, certificate);
  // The array was made with exactly the measured length, so a shorter encoding would leave bytes
  // at its end that were never written.
  if (buffer.WrittenLength() != bound)
    throw WriteX509Failed();
  return bytes;
}

AutoX509 PEMReadX509(BIO* bio) {
  AutoX509 certificate = PEMTryReadX509(bio);
  if (certificate.Get() == nullptr)
    throw PEMReadX509Failed();
  return certificate;
}

AutoX509 PEMTryReadX509(BIO* bio) {
  return AutoX509(CryptoLib::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
}

void PEMWriteX509(BIO* bio, X509* certificate) {
  if (CryptoLib::PEM_write_bio_X509(bio, certificate) == 0)
    throw PEMWriteX509Failed();
}

void PEMWriteX509WithText(BIO* bio, X509* certificate) {
  const bool keyDecodes = CryptoLib::X509_get0_pubkey(certificate) != nullptr;
  // A key that does not decode is an answer here; its reasons must not reach a later failure's text.
  if (!keyDecodes)
    CryptoLib::ERR_clear_error();
  // Without this flag the dump would try to print the key that has just failed to decode.
  const unsigned long flags = keyDecodes ? 0 : X509_FLAG_NO_PUBKEY;
  CryptoLib::X509_print_ex(bio, certificate, 0, flags);
  PEMWriteX509(bio, certificate);
}

int32_t RandomSerialNumber() {
  unsigned char bytes[4];
  if (CryptoLib::RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    throw RandomSerialNumberFailed();
  // Each byte is widened to unsigned before shifting, since a first byte of 0x80 or more shifted
  // as an int would reach the sign bit. The bytes FF FF FF FE give 4294967294, returned as -2.
  const uint32_t value = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                         uint32_t(bytes[3]);
  return static_cast<int32_t>(value);
}

namespace {

// OAEP with SHA-1 adds 2 * 20 + 2 bytes to each piece.
constexpr uint32_t kOAEPOverhead = 42;

struct DisposeEVP_PKEY_CTX {
  void Dispose(EVP_PKEY_CTX* context) const noexcept {
    if (context != nullptr)
      CryptoLib::EVP_PKEY_CTX_free(context);
  }
};
using AutoEVP_PKEY_CTX = Owned<EVP_PKEY_CTX*, DisposeEVP_PKEY_CTX>;

// 512 bytes in place serve keys up to 4096 bits; larger keys take the heap.
class RSAScratch {
public:
  // start_ begins at the in-place array and moves to the heap only for larger sizes: a 2048-bit
  // key needs 256 bytes and stays in place, an 8192-bit key needs 1024 and does not. Because
  // start_ may point into the object itself, an instance must stay where it was built.
  explicit RSAScratch(uint32_t size) : size_(size) {
    if (size > sizeof inline_) {
      heap_.reset(new unsigned char[size]);
      start_ = heap_.get();
    }
  }
  unsigned char* Start() noexcept { return start_; }
  uint32_t Size() const noexcept { return size_; }

private:
  unsigned char inline_[512];
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char* start_ = inline_;
  uint32_t size_;
};

uint32_t RSAModulusLength(EVP_PKEY* key) {
  // Zero stands for a null key, a key of another type or a size that cannot be had; both callers
  // turn it into their own not-an-RSA-key exception.
  if (key == nullptr || CryptoLib::EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return 0;
  const int size = CryptoLib::EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<uint32_t>(size) : 0;
}

template <class Failure>
AutoEVP_PKEY_CTX OAEPContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  // The operation must be initialised before the padding is set, because the padding belongs to
  // the operation chosen by init. Failure lets encryption and decryption share these steps and
  // still raise their own classes.
  AutoEVP_PKEY_CTX context(CryptoLib::EVP_PKEY_CTX_new(key, nullptr));
  if (context.Get() == nullptr || init(context) <= 0 ||
      CryptoLib::EVP_PKEY_CTX_set_rsa_padding(context.Get(), RSA_PKCS1_OAEP_PADDING) <= 0)
    throw Failure();
  return context;
}

int EncryptInit(EVP_PKEY_CTX* context) {
  return CryptoLib::EVP_PKEY_encrypt_init(context);
}
int DecryptInit(EVP_PKEY_CTX* context) {
  return CryptoLib::EVP_PKEY_decrypt_init(context);
}

} // namespace

void RSAEncryptWithPublicKey(ConstData input, std::vector<unsigned char>& output, EVP_PKEY* key) {
  const uint32_t n = RSAModulusLength(key);
  if (n == 0)
    throw NotAnRSAPublicKey();
  // The key is checked before this, so a wrong key raises even for empty input; with a good key,
  // empty input appends nothing.
  if (input.IsEmpty())
    return;
  // Keeps the subtraction below from wrapping, and from giving a piece length of 0, with which the
  // loop would never advance.
  if (n <= kOAEPOverhead)
    throw RSAEncryptInputTooLong();
  RSAScratch scratch(n);
  AutoEVP_PKEY_CTX context = OAEPContext<RSA_public_encrypt_failed>(key, &EncryptInit);
  // For a 2048-bit key n is 256 and a piece holds 214 bytes, so 500 input bytes go as 214, 214 and
  // 72 and append 768 bytes.
  const uint32_t pieceLength = n - kOAEPOverhead;
  for (uint32_t at = 0; at < input.Length(); at += pieceLength) {
    const uint32_t length = input.Length() - at < pieceLength ? input.Length() - at : pieceLength;
    if (length + kOAEPOverhead - 1 >= n)
      throw RSAEncryptInputTooLong();
    if (scratch.Size() < n)
      throw RSAEncryptOutputTooShort();
    // Carries the room available into the call and the length produced out of it, so it is set
    // afresh for each piece.
    std::size_t written = scratch.Size();
    if (CryptoLib::EVP_PKEY_encrypt(context.Get(), scratch.Start(), &written, input.Start() + at, length) <=
        0)
      throw RSA_public_encrypt_failed();
    output.insert(output.end(), scratch.Start(), scratch.Start() + written);
  }
}

void RSADecryptWithPrivateKey(ConstData input, std::vector<unsigned char>& output, EVP_PKEY* key) {
  const uint32_t n = RSAModulusLength(key);
  if (n == 0)
    throw NotAnRSAPrivateKey();
  if (input.IsEmpty())
    return;
  RSAScratch scratch(n);
  AutoEVP_PKEY_CTX context = OAEPContext<RSA_private_decrypt_failed>(key, &DecryptInit);
  for (uint32_t at = 0; at < input.Length(); at += n) {
    // Ciphertext is cut at the full modulus length, not at the piece length used for encryption:
    // 768 bytes under a 256-byte modulus make three pieces.
    const uint32_t length = input.Length() - at < n ? input.Length() - at : n;
    if (scratch.Size() < n)
      throw RSADecryptOutputTooShort();
    std::size_t written = scratch.Size();
    if (CryptoLib::EVP_PKEY_decrypt(context.Get(), scratch.Start(), &written, input.Start() + at, length) <=
        0)
      throw RSA_private_decrypt_failed();
    // Decrypted pieces are shorter than the modulus, so only the reported length is appended and
    // not the whole scratch area.
    output.insert(output.end(), scratch.Start(), scratch.Start() + written);
  }
}
