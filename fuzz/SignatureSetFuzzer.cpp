// Signed messages through a signature set, from Add to ThrowAuthorizationError. The first input byte picks
// the form: even, the rest is a whole DER signedData (the seed is "openssl cms -sign" of the fixed content by
// the fixed signer); odd, the rest is the value of a multiple-signatures attribute that a SHA-256 signer info
// carries, signed in process beside a SHA-1 one. The fixed root is the policy's only anchor.
// What must hold: no crash or leak; a signer is never authorised once its signed attributes or signature
// bytes differ from the genuine seed's; a value that does not read never lets its signer verify.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "crypto/BIO.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/PKCS7.h"
#include "crypto/SignedAttributes.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509RevocationStore.h"
#include "formats/SignatureErrors.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

// Test material only: a throw-away P-256 hierarchy made for this target.
const char kRootPEM[] = "-----BEGIN CERTIFICATE-----\n"
                        "MIIBazCCARKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAlGdXp6IFJv\n"
                        "b3QwIBcNMjYxMjI3MTA1NzMzWhgPMjEyNjEyMDMxMDU3MzNaMBQxEjAQBgNVBAMM\n"
                        "CUZ1enogUm9vdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABFNU/7TrYO3jAO3N\n"
                        "O6twELX/64BCf8wAXQyv9zHroVi7BJ+hdlOQ/mDHxzdQrSNGWofFe/WnjHc9I3yd\n"
                        "Z+dfcj2jUzBRMB0GA1UdDgQWBBQHKAHwKQMXBM7xt9IZYtYdwxZFVzAfBgNVHSME\n"
                        "GDAWgBQHKAHwKQMXBM7xt9IZYtYdwxZFVzAPBgNVHRMBAf8EBTADAQH/MAoGCCqG\n"
                        "SM49BAMCA0cAMEQCIE8rlNi43ejnYVrAa5Ymof6+HYlFJ81Hz+KBvQgyT9GBAiAb\n"
                        "8ycpvciN6zaKqEBs2Ep2C3FbXoWP8QqnvDgpjKIN+Q==\n"
                        "-----END CERTIFICATE-----\n";

const char kLeafPEM[] = "-----BEGIN CERTIFICATE-----\n"
                        "MIIBdTCCARugAwIBAgIBAjAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAlGdXp6IFJv\n"
                        "b3QwIBcNMjYxMjI3MTA1NzM0WhgPMjEyNjEyMDMxMDU3MzRaMBYxFDASBgNVBAMM\n"
                        "C0Z1enogU2lnbmVyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEmmI54kT3PyoP\n"
                        "2yC8cuWUWdglosQTgTButHMu3I0j5ePslhD0UkpmGj0z2lbMP9ffi0YY39+HDkWC\n"
                        "oZpYwrEGiaNaMFgwCQYDVR0TBAIwADALBgNVHQ8EBAMCB4AwHQYDVR0OBBYEFGsu\n"
                        "orLedVZN65Z/V46dTX1f404UMB8GA1UdIwQYMBaAFAcoAfApAxcEzvG30hli1h3D\n"
                        "FkVXMAoGCCqGSM49BAMCA0gAMEUCIF9ruqaTUIWTR9tlSWYFJ9ARdvPBaj1K6wnW\n"
                        "RQY4+t2DAiEAqKjyNEAzZQCaoLGrhh7bRezTc9j4PxwxOTuOs1VAib0=\n"
                        "-----END CERTIFICATE-----\n";

const char kLeafKeyPEM[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQge4gBJ6C7dI+PlybJ\n"
                           "odQDRqgsYpfVvtAjg7JotF3pUm+hRANCAASaYjniRPc/Kg/bILxy5ZRZ2CWixBOB\n"
                           "MG60cy7cjSPl4+yWEPRSSmYaPTPaVsw/19+LRhjf34cORYKhmljCsQaJ\n"
                           "-----END PRIVATE KEY-----\n";

const char kSeedHex[] =
    "3082031f06092a864886f70d010702a08203103082030c020101310d300b0609608648016503040201300b06092a8648"
    "86f70d010701a0820179308201753082011ba003020102020102300a06082a8648ce3d04030230143112301006035504"
    "030c0946757a7a20526f6f743020170d3236313232373130353733345a180f32313236313230333130353733345a3016"
    "3114301206035504030c0b46757a7a205369676e65723059301306072a8648ce3d020106082a8648ce3d030107034200"
    "049a6239e244f73f2a0fdb20bc72e59459d825a2c41381306eb4732edc8d23e5e3ec9610f4524a661a3d33da56cc3fd7"
    "df8b4618dfdf870e4582a19a58c2b10689a35a305830090603551d1304023000300b0603551d0f040403020780301d06"
    "03551d0e041604146b2ea2b2de75564deb967f578e9d4d7d5fe34e14301f0603551d23041830168014072801f0290317"
    "04cef1b7d21962d61dc3164557300a06082a8648ce3d040302034800304502205f6bbaa69350859347db6549660527d0"
    "1176f3c16a3d4aeb09d6450638fadd83022100a8a8f234403365009aa0b1ab861edb45ecd373d8f83f1c31393b8eb355"
    "4089bd3182016c30820168020101301930143112301006035504030c0946757a7a20526f6f74020102300b0609608648"
    "016503040201a081e4301806092a864886f70d010903310b06092a864886f70d010701301c06092a864886f70d010905"
    "310f170d3236313232373130353733345a302f06092a864886f70d01090431220420eeebedaa2cda8216aa14837c50b6"
    "097482b782a171af462c6d2eacd495847724307906092a864886f70d01090f316c306a300b060960864801650304012a"
    "300b0609608648016503040116300b0609608648016503040102300a06082a864886f70d0307300e06082a864886f70d"
    "030202020080300d06082a864886f70d0302020140300706052b0e030207300d06082a864886f70d0302020128300a06"
    "082a8648ce3d04030204483046022100bf2071503cca78098a8dd9c53cd044a219e15bdc0372c5138b6b372091861262"
    "022100f6ab2c82c302168dfaf130987ea34621d813e179c959cfaf59c78fd79b168ff8";

const char kContent[] = "QRN fuzz signed content\n";

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

std::string AttributesDER(STACK_OF(X509_ATTRIBUTE) * attributes) {
  std::string out(static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(attributes)), '\0');
  Buffer buffer(Data(out.data(), static_cast<uint32_t>(out.size())));
  WriteX509AttributeStack(buffer, attributes);
  out.resize(buffer.WrittenLength());
  return out;
}

std::string Signature(PKCS7_SIGNER_INFO* info) {
  const ConstData d = AsConstData(info->enc_digest);
  return std::string(reinterpret_cast<const char*>(d.Start()), d.Length());
}

class AnchorPolicy : public PKCS7SignaturePolicy {
public:
  explicit AnchorPolicy(X509* root) {
    AddTrustedCertificate(root);
    IgnoreTimeErrors();
  }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

struct Fixture {
  X509* root = nullptr;
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  AnchorPolicy* policy = nullptr;
  std::string genuineAttributes, genuineSignature;
};

X509* ReadCertificate(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  FuzzSupport::Check(certificate != nullptr);
  return certificate;
}

const Fixture& TheFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    f.root = ReadCertificate(kRootPEM);
    f.leaf = ReadCertificate(kLeafPEM);
    BIO* bio = BIO_new_mem_buf(kLeafKeyPEM, -1);
    f.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    FuzzSupport::Check(f.key != nullptr);
    f.policy = new AnchorPolicy(f.root);
    std::string seed;
    for (const char* p = kSeedHex; p[0] != '\0' && p[1] != '\0'; p += 2)
      seed += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    AutoBIO in = NewBIO(View(seed));
    AutoPKCS7 p7 = ReadPKCS7(in);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.Get()), 0);
    f.genuineAttributes = AttributesDER(info->auth_attr);
    f.genuineSignature = Signature(info);
    return f;
  }();
  return fixture;
}

OpenSSLHashValue DigestOf(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return OpenSSLHashValue(ConstData(out, length), EVP_MD_get_type(md));
}

// Add, verify against the content's digests, authorise; whether the outcome was success.
bool Check(SignatureSet& set, AutoPKCS7 p7) {
  set.Add(std::move(p7));
  HashSet hashes;
  hashes(HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256));
  hashes.Start();
  hashes.Receive(ConstData(kContent, sizeof kContent - 1));
  hashes.ReceiveEnd();
  set.VerifySigners(hashes);
  set.AuthorizeSigners(*TheFixture().policy);
  try {
    set.ThrowAuthorizationError();
    return true;
  } catch (const NoAuthorizedSignature& e) {
    (void)e.what();
    return false;
  }
}

void WholeMessage(ConstData der) {
  AutoPKCS7 p7;
  try {
    AutoBIO in = NewBIO(der);
    p7 = ReadPKCS7(in);
  } catch (const ReadPKCS7Failed&) {
    return;
  }
  SignatureSet set;
  if (!Check(set, std::move(p7)))
    return;
  const Fixture& f = TheFixture();
  for (uint32_t i = 0; i < set.VerifiedSignerCount(); ++i) {
    PKCS7_SIGNER_INFO* info = set.VerifiedSigner(i).signerInfo;
    FuzzSupport::Check(AttributesDER(info->auth_attr) == f.genuineAttributes);
    FuzzSupport::Check(Signature(info) == f.genuineSignature);
  }
}

void MultipleSignaturesValue(ConstData value) {
  const Fixture& f = TheFixture();
  const std::string content(kContent, sizeof kContent - 1);
  AutoPKCS7 p7 = CreatePKCS7();
  SetType(p7, NID_pkcs7_signed);
  ContentNew(p7, NID_pkcs7_data);
  SetDetached(p7, true);
  AddCertificate(p7, f.leaf);
  AddSigner(p7, SignAttributeStack(MakeSignatureAttributeStack(DigestOf(content, EVP_sha1()), NID_pkcs7_data,
                                                               NewASN1UTCTimeNow()),
                                   f.leaf, f.key, EVP_sha1()));
  AutoX509AttributeStack attributes =
      MakeSignatureAttributeStack(DigestOf(content, EVP_sha256()), NID_pkcs7_data, NewASN1UTCTimeNow());
  AddAttribute(attributes, NewOctetStringX509Attribute(MultipleSignaturesNID(), value));
  AddSigner(p7, SignAttributeStack(std::move(attributes), f.leaf, f.key, EVP_sha256()));
  PKCS7_SIGNER_INFO* strong = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.Get()), 1);

  bool reads = true;
  try {
    AutoASN1OctetString string = NewASN1OctetString(value);
    (void)DeserializePKCS7MultipleSignaturesAttribute(string.Get());
  } catch (const DeserializePKCS7MultipleSignaturesAttributeFailed&) {
    reads = false;
  }
  SignatureSet set;
  FuzzSupport::Check(Check(set, std::move(p7))); // the SHA-1 signer always passes
  for (uint32_t i = 0; i < set.VerifiedSignerCount(); ++i)
    FuzzSupport::Check(reads || set.VerifiedSigner(i).signerInfo != strong);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 65536)
    return 0;
  // The lists a message carries must not pile up across inputs.
  X509RevocationStore::The().Clear();
  const ConstData rest(data + 1, static_cast<uint32_t>(size - 1));
  if ((data[0] & 1) == 0)
    WholeMessage(rest);
  else
    MultipleSignaturesValue(rest);
  return 0;
}
