// The whole diagnostics page (settings read, report configuration made, site map copied, every section
// written) with 1,000 gathered sites, against python3 building the same text from the plain values with
// html.escape and str.join. The "ratio" counter is python's best time over ours.
//
// As on a deployed relay, a masthead location is known and a certificate loader installed (here one that
// hands out a reference to a certificate made once, as the relay's loader does): the page's report
// configuration then loads a certificate rather than logging that it could not. Run from the build directory
// (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "SettingsBenchSupport.h"
#include "crypto/BIO.h"
#include "crypto/X509Certificate.h"
#include "diagnostics/RelayDiagnosticsPage.h"
#include "gather/GatherOptionsManager.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "relay/DeploymentMasthead.h"
#include "reports/PostFileOptionsManager.h"

namespace {

std::string Text(const AutoUString<UTF8>& text) {
  const UStringRef<UTF8> ref = text.Ref();
  return std::string(reinterpret_cast<const char*>(ref.begin()), ref.SizeInUnits());
}

void BM_DiagnosticsPageAgainstPython(benchmark::State& state) {
  BenchSupport::SettingsRoot settings("qrn-bench-diagnostics");
  BenchSupport::TempDir storage("qrn-bench-diagnostics-storage");
  if (settings.Root().empty() || storage.Path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  BenchSupport::InitializeCrypto();
  const std::string certificateFile = storage.Path() + "/certificate.pem";
  if (!BenchSupport::RunQuietly(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Reports -keyout " + storage.Path() +
          "/key.pem -out " + certificateFile)) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  const std::string pem = BenchSupport::ReadWholeFile(certificateFile);
  const AutoBIO bio = NewBIO(ConstData(reinterpret_cast<const unsigned char*>(pem.data()),
                                       reinterpret_cast<const unsigned char*>(pem.data()) + pem.size()));
  const AutoX509 certificate = PEMReadX509(bio.Get());
  ::setenv("QRNClientActionMastheadPath", (storage.Path() + "/ActionSite.afxm").c_str(), 1);
  SetEncryptionCertificateLoader(
      [&certificate](const FileLocation&) { return ReferenceX509(certificate.Get()); });
  RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("GlobalOptions"),
                                      U8("StoragePath"), EncodingCast<UStringRef<UTF8>>(storage.Path()));
  URLToGatherIDMap sites(BenchSupport::Location(storage.Path()));
  for (int i = 0; i < 1000; ++i) {
    const std::string url =
        "http://sites.example/site" + std::to_string(i) + "/a&b<" + std::to_string(i) + ">";
    sites.GetOrAddID(URL(EncodingCast<UStringRef<UTF8>>(url)));
  }
  HTTPServerConfiguration server;
  server.SetDefaults();
  const GatherOptionsManager gather;
  const PostFileOptionsManager postFile;
  const RelayDiagnosticsComponents components{&server, &gather, &postFile, &sites};
  BufferDirCounter reports;
  BufferDirCounter fast;
  const std::string token = "bench+token/=";

  std::string page;
  double best = 1e9;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    page = Text(RelayDiagnosticsOut(reports, fast, EncodingCast<UStringRef<UTF8>>(token), components));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  SetEncryptionCertificateLoader(nullptr);
  ::unsetenv("QRNClientActionMastheadPath");
  const std::string file = storage.Path() + "/page.html";
  std::ofstream(file) << page;
  const double python = BenchSupport::RunAndReadNumber("python3 " + std::string(QRN_BENCH_TOOLS) +
                                                       "/diagnostics_page_build.py " + file + " 200");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
  state.counters["python_s"] = python;
  state.counters["ratio"] = python / best;
  std::printf("page of %zu bytes, ours %.6f s, python3 %.6f s, ratio %.2f\n", page.size(), best, python,
              python / best);
}
BENCHMARK(BM_DiagnosticsPageAgainstPython)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace
