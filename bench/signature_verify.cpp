// A masthead-sized signed message (64 KiB of content, "openssl cms -sign" with SHA-256 by a leaf under an
// intermediate and a root, RSA 2048) checked the way every masthead is: the content's HashSet, then Add,
// VerifySigners, AuthorizeSigners and ThrowAuthorizationError under a policy trusting the root, against
// CMS_verify of the same DER, content and root in process (what "openssl cms -verify" calls). Both parse
// the DER each time. The "ratio" counter is the library's time over ours (at least 0.8 is the goal); the
// command-line tool's time for one whole run is printed too. Run from the build directory (the crypto
// library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/BIO.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PKCS7.h"
#include "formats/SignatureErrors.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

constexpr int kChecks = 200;

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

class RootPolicy : public PKCS7SignaturePolicy {
public:
  explicit RootPolicy(X509* root) { AddTrustedCertificate(root); }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

struct Fixture {
  std::string dir, der, content;
  X509* root = nullptr;
  bool ok = false;

  Fixture() {
    BenchSupport::InitializeCrypto();

    char pattern[] = "/tmp/qrn-bench-sig-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      return;
    dir = pattern;
    content.resize(65536);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
    std::ofstream(dir + "/content", std::ios::binary) << content;
    std::ofstream(dir + "/ext.cnf")
        << "[inter]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
        << "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    const std::string o = "openssl ", d = dir + "/";
    ok = BenchSupport::RunQuietly(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                  "root.key") &&
         BenchSupport::RunQuietly(o + "req -x509 -new -key " + d + "root.key -subj /CN=Root -days 2 -out " +
                                  d + "root.pem") &&
         BenchSupport::RunQuietly(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                  "inter.key") &&
         BenchSupport::RunQuietly(o + "req -new -key " + d + "inter.key -subj /CN=Intermediate -out " + d +
                                  "inter.csr") &&
         BenchSupport::RunQuietly(o + "x509 -req -in " + d + "inter.csr -CA " + d + "root.pem -CAkey " + d +
                                  "root.key -days 2 " + "-set_serial 2 -extfile " + d +
                                  "ext.cnf -extensions inter -out " + d + "inter.pem") &&
         BenchSupport::RunQuietly(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                  "leaf.key") &&
         BenchSupport::RunQuietly(o + "req -new -key " + d + "leaf.key -subj /CN=Signer -out " + d +
                                  "leaf.csr") &&
         BenchSupport::RunQuietly(o + "x509 -req -in " + d + "leaf.csr -CA " + d + "inter.pem -CAkey " + d +
                                  "inter.key -days 2 " + "-set_serial 3 -extfile " + d +
                                  "ext.cnf -extensions leaf -out " + d + "leaf.pem") &&
         BenchSupport::RunQuietly(o + "cms -sign -binary -outform DER -md sha256 -in " + d +
                                  "content -signer " + d + "leaf.pem -inkey " + d + "leaf.key -certfile " +
                                  d + "inter.pem -out " + d + "signed.der");
    if (!ok)
      return;
    der = BenchSupport::ReadWholeFile(d + "signed.der");
    const std::string pem = BenchSupport::ReadWholeFile(d + "root.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ok = root != nullptr;
  }

  ~Fixture() {
    X509_free(root);
    if (!dir.empty())
      BenchSupport::RunQuietly("rm -rf " + dir);
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

bool Ours(const Fixture& f, const RootPolicy& policy) {
  HashSet hashes;
  hashes(HashAlgorithmSet(HashAlgorithmNID::kSHA256));
  hashes.Start();
  hashes.Receive(View(f.content));
  hashes.ReceiveEnd();
  SignatureSet set;
  AutoBIO in = NewBIO(View(f.der));
  set.Add(ReadPKCS7(in));
  set.VerifySigners(hashes);
  set.AuthorizeSigners(policy);
  try {
    set.ThrowAuthorizationError();
    return true;
  } catch (const NoAuthorizedSignature&) {
    return false;
  }
}

bool Library(const Fixture& f, X509_STORE* store) {
  BIO* in = BIO_new_mem_buf(f.der.data(), static_cast<int>(f.der.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO* data = BIO_new_mem_buf(f.content.data(), static_cast<int>(f.content.size()));
  const bool verified = cms != nullptr && CMS_verify(cms, nullptr, store, data, nullptr, CMS_BINARY) == 1;
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  BIO_free(in);
  return verified;
}

void BM_SignedMessageAgainstCMSVerify(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the message could not be made");
    return;
  }
  const RootPolicy policy(f.root);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, f.root);
  if (!Ours(f, policy) || !Library(f, store)) {
    state.SkipWithError("the message does not verify");
    X509_STORE_free(store);
    return;
  }
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        for (int i = 0; i < kChecks; ++i)
          benchmark::DoNotOptimize(Ours(f, policy));
      },
      [&] {
        for (int i = 0; i < kChecks; ++i)
          benchmark::DoNotOptimize(Library(f, store));
      });
  X509_STORE_free(store);
  const double tool = BenchSupport::MeanSecondsOfCommand(
      "openssl cms -verify -binary -inform DER -in " + f.dir + "/signed.der -content " + f.dir +
          "/content -CAfile " + f.dir + "/root.pem -purpose smimesign -out /dev/null",
      20);
  const double n = static_cast<double>(state.iterations()) * kChecks;
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["library_us"] = theirs / n * 1e6;
  state.counters["ratio"] = theirs / ours;
  std::printf("64 KiB, SHA-256, leaf-intermediate-root: ours %.1f us, CMS_verify %.1f us, ratio %.2f; "
              "openssl cms -verify %.2f ms a run\n",
              ours / n * 1e6, theirs / n * 1e6, theirs / ours, tool * 1e3);
}
BENCHMARK(BM_SignedMessageAgainstCMSVerify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
