// Random bytes as a saved revocation store: what reads must write back to bytes that read into the same
// store again; what does not read must fail with the stack reader's own failure and leave the store empty.
// The same bytes as one list offered to a store (its carried certificates and embedded bodies decoded), then
// renamed to and re-signed by a fixed signer, so that the store keeps it and indexes it.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509) * stack = nullptr;
};

// One key and self-signed certificate for the whole run.
const Signer& FixedSigner() {
  static const Signer signer = [] {
    Signer s;
    s.key = EVP_EC_gen("P-256");
    s.certificate = X509_new();
    X509_set_version(s.certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(s.certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(s.certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(s.certificate), 86400);
    X509_NAME* name = X509_get_subject_name(s.certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz signer"), -1, -1, 0);
    X509_set_issuer_name(s.certificate, name);
    X509_set_pubkey(s.certificate, s.key);
    FuzzSupport::Check(X509_sign(s.certificate, s.key, EVP_sha256()) > 0);
    s.stack = sk_X509_new_null();
    sk_X509_push(s.stack, s.certificate);
    return s;
  }();
  return signer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSupport::OnCryptoInput(data, size, [&](ConstData input) {
    static X509RevocationStore* store = new X509RevocationStore;

    ConstBuffer in(input);
    try {
      store->Read(in);
      const std::string form = store->Write();
      FuzzSupport::Check(form.size() == store->WrittenSizeBound());
      X509RevocationStore again;
      ConstBuffer back(ConstData(form.data(), static_cast<uint32_t>(form.size())));
      again.Read(back);
      FuzzSupport::Check(again.Write() == form);
    } catch (const ReadX509_CRLStackFailed&) {
      FuzzSupport::Check(store->IsEmpty());
    }

    try {
      AutoX509_CRL crl = CreateX509_CRL();
      ConstBuffer one(input);
      ReadX509_CRL(one, crl.Get());
      store->Add(crl.Get(), nullptr);
      (void)GetSupportingCertificates(crl.Get());

      const Signer& signer = FixedSigner();
      SetIssuerName(crl.Get(), X509_get_subject_name(signer.certificate));
      Sign(crl.Get(), signer.key, EVP_sha256());
      store->Add(crl.Get(), signer.stack);
      (void)store->GetBestCRL(signer.certificate);
      (void)store->IsRevoked(signer.certificate, signer.certificate);
    } catch (const ReadX509_CRLFailed&) {
    } catch (const SetCRLIssuerName_Failed&) {
    } catch (const SignCRL_Failed&) {
    }
  });
}
