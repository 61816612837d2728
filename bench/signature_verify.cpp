// A masthead-sized signed message (64 KiB of content, "openssl cms -sign" with SHA-256 by a leaf under an
// intermediate and a root, RSA 2048) checked the way every masthead is: the content's HashSet, then Add,
// VerifySigners, AuthorizeSigners and ThrowAuthorizationError under a policy trusting the root, against
// CMS_verify of the same DER, content and root in process (what "openssl cms -verify" calls). Both parse
// the DER each time. The "ratio" counter is the library's time over ours (at least 0.8 is the goal); the
// command-line tool's time for one whole run is printed too. Run from the build directory (the crypto
// library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "CMSVerifyOracle.h"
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
  BenchSupport::TempDir temp{"qrn-bench-sig"};
  const std::string& dir = temp.Path();
  std::string der, content;
  std::unique_ptr<BenchSupport::CMSVerifyOracle> oracle;
  bool ok = false;

  Fixture() {
    BenchSupport::InitializeCrypto();
    if (dir.empty())
      return;
    content.resize(65536);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
    std::ofstream(dir + "/content", std::ios::binary) << content;
    std::ofstream(dir + "/ext.cnf")
        << "[inter]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
        << "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    const std::string o = "openssl ", d = dir + "/";
    // A key and a certificate for name, issued by issuer with the extensions of name's section.
    const auto issue = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                           int serial) {
      return BenchSupport::RunQuietly(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                      name + ".key") &&
             BenchSupport::RunQuietly(o + "req -new -key " + d + name + ".key -subj /CN=" + subject +
                                      " -out " + d + name + ".csr") &&
             BenchSupport::RunQuietly(o + "x509 -req -in " + d + name + ".csr -CA " + d + issuer +
                                      ".pem -CAkey " + d + issuer + ".key -days 2 -set_serial " +
                                      std::to_string(serial) + " -extfile " + d + "ext.cnf -extensions " +
                                      name + " -out " + d + name + ".pem");
    };
    ok = BenchSupport::RunQuietly(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                                  "root.key") &&
         BenchSupport::RunQuietly(o + "req -x509 -new -key " + d + "root.key -subj /CN=Root -days 2 -out " +
                                  d + "root.pem") &&
         issue("inter", "Intermediate", "root", 2) && issue("leaf", "Signer", "inter", 3) &&
         BenchSupport::RunQuietly(o + "cms -sign -binary -outform DER -md sha256 -in " + d +
                                  "content -signer " + d + "leaf.pem -inkey " + d + "leaf.key -certfile " +
                                  d + "inter.pem -out " + d + "signed.der");
    if (!ok)
      return;
    der = BenchSupport::ReadWholeFile(d + "signed.der");
    oracle = std::make_unique<BenchSupport::CMSVerifyOracle>(d + "root.pem", 0);
    ok = oracle->Root() != nullptr;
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

void BM_SignedMessageAgainstCMSVerify(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the message could not be made");
    return;
  }
  const RootPolicy policy(f.oracle->Root());
  const auto library = [&f] { return f.oracle->VerifyDetachedDER(f.der, f.content); };
  if (!Ours(f, policy) || !library()) {
    state.SkipWithError("the message does not verify");
    return;
  }
  const auto [ours, theirs] = BenchSupport::TimeCallsAgainstLibrary(
      state, kChecks, [&] { return Ours(f, policy); }, library);
  const double tool = BenchSupport::MeanSecondsOfCommand(
      "openssl cms -verify -binary -inform DER -in " + f.dir + "/signed.der -content " + f.dir +
          "/content -CAfile " + f.dir + "/root.pem -purpose smimesign -out /dev/null",
      20);
  std::printf("64 KiB, SHA-256, leaf-intermediate-root: ours %.1f us, CMS_verify %.1f us, ratio %.2f; "
              "openssl cms -verify %.2f ms a run\n",
              ours, theirs, theirs / ours, tool * 1e3);
}
BENCHMARK(BM_SignedMessageAgainstCMSVerify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
