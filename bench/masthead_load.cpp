// MastheadItem::Load of an action masthead of about 100 KiB (a 64 KiB Base64 icon, 300 operators) signed by
// "openssl smime -sign -md sha256" under the build's test deployment, against what "openssl cms -verify"
// calls for the same file in process: SMIME_read_CMS and CMS_verify with the same root, purpose any. Both
// read the file from disk each time. The "ratio" counter is the library's time over ours (at least 0.8 is
// the goal); the command-line tool's time for one whole run is printed too. Run from the build directory
// (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool and a
// build configured with the test deployment.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "trust/MastheadItem.h"

namespace {

constexpr int kLoads = 50;

struct Fixture {
  std::string dir, masthead;
  X509* root = nullptr;
  bool ok = false;

  Fixture() {
    BenchSupport::InitializeCrypto();
    const std::string deployment = QRN_BENCH_MASTHEAD_DEPLOYMENT;
    if (deployment.empty())
      return;
    char pattern[] = "/tmp/qrn-bench-masthead-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      return;
    dir = pattern;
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
    const std::string pem = BenchSupport::ReadWholeFile(d + "root.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ok = ok && root != nullptr;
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

bool Library(const Fixture& f, X509_STORE* store) {
  BIO* in = BIO_new_file(f.masthead.c_str(), "rb");
  BIO* content = nullptr;
  CMS_ContentInfo* cms = in != nullptr ? SMIME_read_CMS(in, &content) : nullptr;
  BIO* out = BIO_new(BIO_s_null());
  const bool verified = cms != nullptr && CMS_verify(cms, nullptr, store, content, out, 0) == 1;
  CMS_ContentInfo_free(cms);
  BIO_free(out);
  BIO_free(content);
  BIO_free(in);
  return verified;
}

void BM_MastheadLoadAgainstCMSVerify(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("the masthead could not be made (no test deployment in this build?)");
    return;
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, f.root);
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  if (!Ours(f) || !Library(f, store)) {
    state.SkipWithError("the masthead does not verify");
    X509_STORE_free(store);
    return;
  }
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        for (int i = 0; i < kLoads; ++i)
          benchmark::DoNotOptimize(Ours(f));
      },
      [&] {
        for (int i = 0; i < kLoads; ++i)
          benchmark::DoNotOptimize(Library(f, store));
      });
  X509_STORE_free(store);
  const double tool = BenchSupport::MeanSecondsOfCommand(
      "openssl cms -verify -purpose any -CAfile " + f.dir + "/root.pem -in " + f.masthead + " -out /dev/null",
      20);
  const double n = static_cast<double>(state.iterations()) * kLoads;
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["library_us"] = theirs / n * 1e6;
  state.counters["ratio"] = theirs / ours;
  std::printf(
      "masthead of %zu bytes: MastheadItem::Load %.1f us, SMIME_read_CMS+CMS_verify %.1f us, ratio %.2f; "
      "openssl cms -verify %.2f ms a run\n",
      BenchSupport::ReadWholeFile(f.masthead).size(), ours / n * 1e6, theirs / n * 1e6, theirs / ours,
      tool * 1e3);
}
BENCHMARK(BM_MastheadLoadAgainstCMSVerify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
