// MastheadItem::Load of an action masthead of about 100 KiB (a 64 KiB Base64 icon, 300 operators) signed by
// "openssl smime -sign -md sha256" under the build's test deployment, against what "openssl cms -verify"
// calls for the same file in process: SMIME_read_CMS and CMS_verify with the same root, purpose any. Both
// read the file from disk each time. The "ratio" counter is the library's time over ours (at least 0.8 is
// the goal); the command-line tool's time for one whole run is printed too. Run from the build directory
// (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool and a
// build configured with the test deployment.

#include <benchmark/benchmark.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "CMSVerifyOracle.h"
#include "CryptoBenchSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "trust/MastheadItem.h"

namespace {

constexpr int kLoads = 50;

struct Fixture {
  BenchSupport::TempDir temp{"qrn-bench-masthead"};
  const std::string& dir = temp.Path();
  std::string masthead;
  std::unique_ptr<BenchSupport::CMSVerifyOracle> oracle;
  bool ok = false;

  Fixture() {
    BenchSupport::InitializeCrypto();
    const std::string deployment = QRN_BENCH_MASTHEAD_DEPLOYMENT;
    if (deployment.empty() || dir.empty())
      return;
    const std::string d = dir + "/";
    std::string icon(49152, '\0');
    for (std::size_t i = 0; i < icon.size(); ++i)
      icon[i] = static_cast<char>(i * 131 + i / 251);
    std::ofstream(d + "icon.raw", std::ios::binary) << icon;
    ok = BenchSupport::RunQuietly("cp " + deployment + "/root.pem " + deployment + "/registrar.pem " +
                                  deployment + "/registrar.key " + d) &&
         BenchSupport::RunQuietly("sh " QRN_BENCH_MASTHEAD_SCRIPT " issue " + dir +
                                  " registrar owner '/CN=Owner/O=Org/name=Server:host.example' 2048 4660") &&
         BenchSupport::RunQuietly("openssl base64 -in " + d + "icon.raw -out " + d + "icon.b64");
    if (!ok)
      return;
    std::string list = "version=2\r\n";
    for (int i = 1; i <= 300; ++i)
      list += ":seq=" + std::to_string(i) + ":cn=Operator%20" + std::to_string(i) +
              ":type=Operator:dbname=operator" + std::to_string(i) + ":actions=Enable:\r\n";
    std::string b64;
    for (char c : BenchSupport::ReadWholeFile(d + "icon.b64"))
      b64 += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string content =
        "x-vendik-site-gather-url: http://host.example:52311/cgi-bin/bfgather.exe/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\nx-vendik-site-masthead-version: 2\r\n"
        "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
        "boundary=\"PARTS\"\r\n\r\n"
        "--PARTS\r\nContent-Type: text/plain\r\nContent-ID: Operator-List\r\n\r\n" +
        list + "\r\n--PARTS\r\nContent-Type: image/x-BMP\r\n\r\n" + b64 +
        "\r\n--PARTS\r\nContent-Type: text/plain\r\n\r\nThe bench site.\r\n--PARTS--\r\n";
    std::ofstream(d + "content.txt", std::ios::binary) << content;
    masthead = d + "masthead.afxm";
    ok = BenchSupport::RunQuietly("openssl smime -sign -md sha256 -in " + d + "content.txt -signer " + d +
                                  "owner.pem -inkey " + d + "owner.key -certfile " + d +
                                  "registrar.pem -out " + masthead);
    oracle = std::make_unique<BenchSupport::CMSVerifyOracle>(d + "root.pem", X509_PURPOSE_ANY);
    ok = ok && oracle->Root() != nullptr;
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

bool Ours(const Fixture& f) {
  MastheadItem item;
  try {
    item.Load(BenchSupport::Location(f.masthead),
              MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite);
  } catch (const std::exception&) {
    return false;
  }
  return item.OperatorSet().Count() == 300 && item.HasIcon();
}

void BM_MastheadLoadAgainstCMSVerify(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the masthead could not be made (no test deployment in this build?)");
    return;
  }
  const auto library = [&f] { return f.oracle->VerifySMIMEFile(f.masthead); };
  if (!Ours(f) || !library()) {
    state.SkipWithError("the masthead does not verify");
    return;
  }
  const auto [ours, theirs] = BenchSupport::TimeCallsAgainstLibrary(
      state, kLoads, [&f] { return Ours(f); }, library);
  const double tool = BenchSupport::MeanSecondsOfCommand(
      "openssl cms -verify -purpose any -CAfile " + f.dir + "/root.pem -in " + f.masthead + " -out /dev/null",
      20);
  std::printf(
      "masthead of %zu bytes: MastheadItem::Load %.1f us, SMIME_read_CMS+CMS_verify %.1f us, ratio %.2f; "
      "openssl cms -verify %.2f ms a run\n",
      BenchSupport::ReadWholeFile(f.masthead).size(), ours, theirs, theirs / ours, tool * 1e3);
}
BENCHMARK(BM_MastheadLoadAgainstCMSVerify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
