// A 50 MiB signed message (lines of letters, "openssl smime -sign -md sha256" by a P-256 signer) read from
// its file by a SignedMessageMaker, as a masthead or a file list is read: lines through a MessageMaker, the
// content digested and dropped, the signature collected, the signer verified; against "openssl smime -verify
// -noverify -in m.eml -out /dev/null" on the same file. The "ratio" counter is the tool's time over ours (at
// least 0.8 is the goal). Run from the build directory (the crypto library is opened from ./cryptolib, or
// QRN_BENCH_CRYPTO_DIR); needs the openssl tool. Build without sanitizers for figures worth reading.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "formats/MessageMaker.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignedMessageMaker.h"

namespace {

constexpr std::size_t kContentBytes = 50u << 20;

struct Fixture {
  BenchSupport::TempDir temp{"qrn-bench-smime"};
  const std::string& dir = temp.Path();
  std::string message;
  bool ok = false;

  Fixture() {
    const char* dirEnv = std::getenv("QRN_BENCH_CRYPTO_DIR");
    const std::string path = dirEnv != nullptr ? dirEnv : "cryptolib";
    const auto* b = reinterpret_cast<const uint8_t*>(path.data());
    const FileLocation directory(UStringRef<UTF8>(b, b + path.size()));
    InitializeOpenSSL(false, &directory);
    if (dir.empty())
      return;
    const std::string d = dir + "/";
    std::ofstream(d + "part.txt", std::ios::binary) << "Content-Type: text/plain\n\n"
                                                    << BenchSupport::MakeLines(kContentBytes, 53, "\n");
    ok = BenchSupport::RunQuietly(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=Signer -days 2 "
             "-keyout " +
             d + "k.pem -out " + d + "c.pem") &&
         BenchSupport::RunQuietly("openssl smime -sign -md sha256 -signer " + d + "c.pem -inkey " + d +
                                  "k.pem -in " + d + "part.txt -out " + d + "m.eml");
    message = d + "m.eml";
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The file in 64 KiB reads; the number of verified signers.
uint32_t Ours(const std::string& path) {
  SignatureSet signatures;
  SignedMessageMaker maker;
  MessageMaker parser;
  LineMaker lines(parser(maker(LineReceiver::Ignore(), signatures)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  std::vector<unsigned char> buffer(1 << 16);
  lines.Start();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0)
      break;
    lines.Receive(ConstData(buffer.data(), static_cast<uint32_t>(n)));
  }
  ::close(fd);
  lines.ReceiveEnd();
  return signatures.VerifiedSignerCount();
}

void BM_SignedMessageMakerAgainstSmimeVerify(benchmark::State& state) {
  Fixture& f = TheFixture();
  const std::string tool = "openssl smime -verify -noverify -in " + f.message + " -out /dev/null";
  if (!f.ok || Ours(f.message) != 1 || !BenchSupport::RunQuietly(tool)) {
    state.SkipWithError("the message could not be made or does not verify");
    return;
  }
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state, [&] { benchmark::DoNotOptimize(Ours(f.message)); },
      [&] { benchmark::DoNotOptimize(BenchSupport::RunQuietly(tool)); });
  const double runs = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / runs;
  state.counters["smime_s"] = theirs / runs;
  state.counters["ratio"] = theirs / ours;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentBytes));
}

BENCHMARK(BM_SignedMessageMakerAgainstSmimeVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
