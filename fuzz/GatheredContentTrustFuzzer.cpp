// The trust checks of gathered content over peer bytes. The first input byte picks what the rest is:
//   0: the action site's "ComputersRevoked.crl", through the update with a fixed masthead (one authorised
//      signer made in process), then the same list re-signed by that signer so that the store keeps it and
//      indexes what it carries; a computer certificate is then asked about;
//   1: a DER grant certificate, through GrantsRole and IsRoleAuthorizedByCertificate of both custom-site
//      roles under the fixed masthead;
//   2: a DER signer info, through GetQRNActionAuthorization and CheckQRNActionAuthorization.
// What must hold: no crash or leak; the check throws exactly when the reading with "not required" is false;
// a list that does not read adds nothing.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "crypto/ActionAuthorization.h"
#include "crypto/CertificateStore.h"
#include "crypto/PKCS7.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509RevocationStore.h"
#include "trust/ComputersRevoked.h"
#include "trust/CustomSiteRoles.h"
#include "trust/CustomSiteSignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

const char kContent[] = "masthead content\n";

class AcceptingPolicy : public PKCS7SignaturePolicy {
public:
  explicit AcceptingPolicy(X509* anchor) { AddTrustedCertificate(anchor); }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

struct Fixed {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509) * stack = nullptr;
  X509_STORE* trusted = nullptr;
  PKCS7SignatureSet masthead;
  std::string directory;
};

Fixed& TheFixed() {
  static Fixed* fixed = [] {
    auto* f = new Fixed;
    f->key = EVP_EC_gen("P-256");
    f->certificate = X509_new();
    X509_set_version(f->certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(f->certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(f->certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(f->certificate), 86400);
    X509_NAME* name = X509_get_subject_name(f->certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz owner"),
                               -1, -1, 0);
    X509_set_issuer_name(f->certificate, name);
    X509_set_pubkey(f->certificate, f->key);
    FuzzSupport::Check(X509_sign(f->certificate, f->key, EVP_sha256()) > 0);
    f->stack = sk_X509_new_null();
    sk_X509_push(f->stack, f->certificate);
    f->trusted = X509_STORE_new();
    X509_STORE_add_cert(f->trusted, f->certificate);

    BIO* content = BIO_new_mem_buf(kContent, sizeof kContent - 1);
    PKCS7* p7 = PKCS7_sign(f->certificate, f->key, nullptr, content, PKCS7_DETACHED | PKCS7_BINARY);
    BIO_free(content);
    FuzzSupport::Check(p7 != nullptr);
    f->masthead.Add(AutoPKCS7(p7));
    HashSet hashes;
    DataReceiver& receiver = hashes(HashAlgorithmSet(HashAlgorithmNID::kSHA256));
    receiver.Start();
    receiver.Receive(ConstData(kContent, sizeof kContent - 1));
    receiver.ReceiveEnd();
    f->masthead.VerifySigners(hashes);
    f->masthead.AuthorizeSigners(AcceptingPolicy(f->certificate));
    FuzzSupport::Check(f->masthead.AuthorizedSignerCount() == 1);

    f->directory = FuzzSupport::ScratchDirectory("qrn-fuzz-revoked-");
    return f;
  }();
  return *fixed;
}

class FixedMasthead : public ActionMastheadSource {
public:
  const PKCS7SignatureSet& LoadVerifiedSignatures() override { return TheFixed().masthead; }
};

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

void RevokedComputers(const uint8_t* data, size_t size) {
  Fixed& f = TheFixed();
  const std::string file = f.directory + "/ComputersRevoked.crl";
  FILE* out = std::fopen(file.c_str(), "wb");
  FuzzSupport::Check(out != nullptr);
  FuzzSupport::Check(size == 0 || std::fwrite(data, 1, size, out) == size);
  std::fclose(out);

  X509RevocationStore& store = X509RevocationStore::The();
  store.Clear();
  FixedMasthead masthead;
  UpdateComputersRevokedCRL(true, Location(f.directory), masthead, store);
  AutoX509_CRL crl = ReadComputersRevokedCRLFile(Location(file), nullptr);
  bool reads = true;
  try {
    AutoX509_CRL again = CreateX509_CRL();
    ConstBuffer in(ConstData(data, static_cast<uint32_t>(size)));
    ReadX509_CRL(in, again.Get());
  } catch (const ReadX509_CRLFailed&) {
    reads = false;
  }
  if (!reads)
    FuzzSupport::Check(store.IsEmpty());
  (void)IsComputerIndirectlyRevoked(f.certificate, f.trusted);
  try {
    // Re-signed by the masthead's signer: kept, and its carried bodies indexed.
    SetIssuerName(crl.Get(), X509_get_subject_name(f.certificate));
    Sign(crl.Get(), f.key, EVP_sha256());
    store.Add(crl.Get(), f.stack);
    (void)IsComputerIndirectlyRevoked(f.certificate, f.trusted);
  } catch (const SetCRLIssuerName_Failed&) {
  } catch (const SignCRL_Failed&) {
  } catch (const DuplicateX509_CRL_Failed&) {
    // Signed again, a list whose fields were never well formed no longer reads back.
  }
  store.Clear();
}

void Grant(const uint8_t* data, size_t size) {
  Fixed& f = TheFixed();
  AutoX509 grant;
  try {
    grant = CreateX509(ConstData(data, static_cast<uint32_t>(size)));
  } catch (...) {
    return;
  }
  const CustomSiteRoleAuthorizationPolicy policy(f.masthead, f.trusted);
  STACK_OF(X509)* extra = sk_X509_new_null();
  sk_X509_push(extra, f.certificate);
  sk_X509_push(extra, grant.Get());
  for (const QRNRole& role : {CustomSiteOwnerRole(U8("s")), CustomSiteUserRole(U8("s"))}) {
    (void)GrantsRole(grant.Get(), role);
    try {
      (void)IsRoleAuthorizedByCertificate(role, policy, f.stack, extra, grant.Get());
    } catch (...) {
      // Verification and revocation errors of a grantor chain are the caller's to count as "no".
    }
    (void)IsRoleAuthorized(role, policy, f.stack, extra);
  }
  sk_X509_free(extra);
}

void SignerInfo(const uint8_t* data, size_t size) {
  ConstBuffer in(ConstData(data, static_cast<uint32_t>(size)));
  AutoPKCS7SignerInfo signer;
  try {
    signer = ReadPKCS7SignerInfo(in);
  } catch (const ReadPKCS7SignerInfoFailed&) {
    return;
  }
  const bool optional = GetQRNActionAuthorization(signer.Get(), true);
  const bool required = GetQRNActionAuthorization(signer.Get(), false);
  FuzzSupport::Check(optional || !required);
  bool denied = false;
  try {
    CheckQRNActionAuthorization(signer.Get(), false);
  } catch (const ActionAuthorizationDenied&) {
    denied = true;
  }
  FuzzSupport::Check(denied == !optional);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 65536)
    return 0;
  switch (data[0] % 3) {
  case 0:
    RevokedComputers(data + 1, size - 1);
    break;
  case 1:
    Grant(data + 1, size - 1);
    break;
  default:
    SignerInfo(data + 1, size - 1);
    break;
  }
  return 0;
}
