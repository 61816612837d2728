// Random bytes as the certificates a TLS client presents: DER certificates one after another, the first the
// client's own, the rest its chain. The computer ID is read from the first, then the whole is verified as
// the relay's server verifies a client (the chain built, then searched for the anchors), against a store of
// the test deployment's masthead root and registrar (QRN_FUZZ_MASTHEAD_DIR, default
// build/masthead-test-deployment, or the build tree's own beside the replay; the seeds chain to them) with
// the server's callback and issuer check. Only the numeral reader's failures may come out. Crypto comes from
// QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "crypto/CertificateStore.h"
#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/X509Stack.h"
#include "relayserver/RelayHTTPServer.h"
#include "trust/CertificateFields.h"

namespace {

struct Anchors {
  AutoX509_STORE store = NewX509_STORE();
  AutoX509Stack stack = CreateX509Stack();
  Anchors() {
    const char* dir = std::getenv("QRN_FUZZ_MASTHEAD_DIR");
    std::string base = dir != nullptr ? dir : "build/masthead-test-deployment";
    // The replay runs in the build tree's fuzz folder.
    if (dir == nullptr && !std::ifstream(base + "/root.der"))
      base = "../masthead-test-deployment";
    for (const char* name : {"/root.der", "/registrar.der"}) {
      std::ifstream file(base + name, std::ios::binary);
      const std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
      AutoX509 certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
      if (certificate.Get() == nullptr) {
        std::fprintf(stderr, "no trust anchor %s%s\n", base.c_str(), name);
        continue;
      }
      AddToX509_STOREIfNecessary(store.Get(), certificate.Get());
      PushX509(stack, certificate.Get());
    }
    PrepareClientCertificateStore(store.Get());
    ERR_clear_error();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  static Anchors* anchors = new Anchors;
  if (size > 65536)
    return 0;
  const unsigned char* cursor = data;
  const unsigned char* const end = data + size;
  AutoX509 leaf(d2i_X509(nullptr, &cursor, static_cast<long>(end - cursor)));
  if (leaf.Get() == nullptr) {
    ERR_clear_error();
    return 0;
  }
  AutoX509Stack presented = CreateX509Stack();
  for (int i = 0; i < 8 && cursor < end; ++i) {
    AutoX509 next(d2i_X509(nullptr, &cursor, static_cast<long>(end - cursor)));
    if (next.Get() == nullptr)
      break;
    PushX509(presented, next.Get());
  }
  ERR_clear_error();

  try {
    const uint64_t id = ComputerIDOfCertificate(leaf.Get());
    (void)id;
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  (void)IsServerSigningCertificate(leaf.Get());
  const AutoX509Stack chain =
      VerifiedClientChain(leaf.Get(), presented.Get(), anchors->store.Get(), anchors->stack.Get());
  (void)ChainPassesThrough(chain.Get(), anchors->stack.Get());
  ERR_clear_error();
  return 0;
}
