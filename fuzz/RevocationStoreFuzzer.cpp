// Random bytes as a saved revocation store: what reads must write back to bytes that read into the same
// store again; what does not read must fail with the stack reader's own failure and leave the store empty.
// The same bytes as one list offered to a store (its carried certificates and embedded bodies decoded).
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size > 65536)
    return 0;
  const ConstData input(data, static_cast<uint32_t>(size));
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
  } catch (const ReadX509_CRLFailed&) {
  }
  return 0;
}
