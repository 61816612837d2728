// ReadSTDFileList of a signed, wrapped site file list of 100,000 entries (about 30 MB plain) under a policy
// that trusts the signer's authority, against the command-line tools on the same file: python3's
// zlib.decompress of the wrapped bytes piped into "openssl smime -verify". Both are timed in turn in every
// iteration; the ratio is the tools' time over ours (above 1 means we are faster; goal: at least 1.0). Ours
// does more: it parses every entry into a list. Run from the build directory (the crypto library is opened
// from ./cryptolib, or QRN_BENCH_CRYPTO_DIR).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/PEMText.h"
#include "sitefiles/FileListReading.h"

namespace {

class TrustingPolicy : public PKCS7SignaturePolicy {
public:
  explicit TrustingPolicy(const std::string& pemFile) {
    const std::string pem = BenchSupport::ReadWholeFile(pemFile);
    AutoX509 ca = PEMReadX509String(ConstData(pem.data(), static_cast<uint32_t>(pem.size())));
    AddTrustedCertificate(ca.Get());
  }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

void WriteList(const std::string& path, int entries) {
  std::ofstream out(path, std::ios::binary);
  out << "Content-Type: multipart/x-directory2; boundary=\"entry-boundary\"\nversion: 12\nsource-versions: "
         "12\n"
         "fullsiteurl: http://parent/site/full\n\n";
  char line[512];
  for (int i = 0; i < entries; ++i) {
    const int n =
        std::snprintf(line, sizeof line,
                      "--entry-boundary\n\nname: folder%03d/file-%07d.dat\nurl: "
                      "http://parent/site/folder%03d/file-%07d.dat\n"
                      "type: FILE\nmodified: Tue, 01 Dec 2026 10:%02d:%02d +0000\nsize: %d\n"
                      "sha1: %08x%08x%08x%08x%08x\nhashinfo: sha256, %08x%08x%08x%08x%08x%08x%08x%08x\n"
                      "creation-versions: %d\nmodification-versions: 12\n",
                      i % 100, i, i % 100, i, i / 60 % 60, i % 60, i * 7, i, i + 1, i + 2, i + 3, i + 4, i, i,
                      i, i, i, i, i, i, 1 + i % 12);
    out.write(line, n);
  }
  out << "--entry-boundary--\n";
}

void BM_ReadSignedWrappedListVersusOpensslAndZlib(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  const BenchSupport::TempDir temp("qrn-bench-filelist");
  const std::string d = temp.Path();
  if (d.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const bool made =
      BenchSupport::RunQuietly(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
          "-days 2 -keyout " +
          d + "/ca.key -out " + d + "/ca.pem") &&
      (WriteList(d + "/list", 100000), true) &&
      BenchSupport::RunQuietly("openssl smime -sign -md sha256 -in " + d + "/list -signer " + d +
                               "/ca.pem -inkey " + d + "/ca.key -out " + d + "/signed") &&
      BenchSupport::RunQuietly("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                               "open(sys.argv[2],\"wb\").write(b\"##SC001\\0\"+bytes(4)+zlib.compress(d))' " +
                               d + "/signed " + d + "/wrapped");
  if (!made) {
    state.SkipWithError("could not make the signed list");
    return;
  }
  const std::string tools =
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],"
      "\"rb\").read()[12:]))' " +
      d + "/wrapped | openssl smime -verify -CAfile " + d + "/ca.pem -out /dev/null";
  if (!BenchSupport::RunQuietly(tools)) {
    state.SkipWithError("the tools did not verify the list");
    return;
  }
  const TrustingPolicy policy(d + "/ca.pem");
  const FileLocation file = BenchSupport::Location(d + "/wrapped");
  uint32_t count = 0;
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        STDFileList list(0);
        ReadSTDFileList(file, 0, list, policy, nullptr, nullptr);
        count = list.Count();
      },
      [&] {
        if (!BenchSupport::RunQuietly(tools))
          state.SkipWithError("the tools failed");
      });
  if (count != 100000)
    state.SkipWithError("the list lost entries");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["tools_s"] = theirs / n;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_ReadSignedWrappedListVersusOpensslAndZlib)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
