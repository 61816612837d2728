// Two streams of the crypto layer against the command-line tools on the same input, each pair timed in one
// benchmark so that the ratio (the tools' time over ours; above 1 means we are faster) comes out as a
// counter:
// - the mapped SHA-256/SHA-1 pair of a 1 GiB file with nothing known, in one read, against sha1sum followed
//   by sha256sum (goal: at least 1.0);
// - AES-256-CBC encryption of 256 MiB pushed in 64 KiB pieces into a receiver that drops it, against
//   "openssl enc -aes-256-cbc" of the file to /dev/null (goal: at least 0.8).
// Files are in the page cache (warmed by a first run of the tool). Run from the build directory (the crypto
// library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "OpensslEncBenchSupport.h"
#include "core/Hex.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/SymmetricCipher.h"
#include "trust/MappedHashValue.h"

namespace {

void SetUp() {
  BenchSupport::InitializeCrypto();
}

using BenchSupport::Location;

void BM_MappedDigestsVersusSha1sumAndSha256sum(benchmark::State& state) {
  SetUp();
  const BenchSupport::BenchDataFile data(std::size_t{1} << 30, "qrn-bench-mapped");
  const FileLocation location = Location(data.file);
  const std::string peer =
      "sha1sum '" + data.file + "' > /dev/null && sha256sum '" + data.file + "' > /dev/null";
  if (std::system(peer.c_str()) != 0)
    state.SkipWithError("sha1sum or sha256sum failed");
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        const MappedOpenSSLHashValue mapped(location, NullOr<OpenSSLHashValue>());
        benchmark::DoNotOptimize(mapped);
      },
      [&] {
        if (std::system(peer.c_str()) != 0)
          state.SkipWithError("sha1sum or sha256sum failed");
      });
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["tools_s"] = theirs / n;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_MappedDigestsVersusSha1sumAndSha256sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EncryptVersusOpensslEnc(benchmark::State& state) {
  SetUp();
  constexpr std::size_t kSize = std::size_t{256} << 20;
  constexpr std::size_t kPiece = 64 * 1024;
  const BenchSupport::BenchDataFile data(kSize, "qrn-bench-cipher");
  std::vector<unsigned char> plain(kSize);
  {
    std::ifstream in(data.file, std::ios::binary);
    in.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  const SymmetricKeyAndIV key(CryptoLib::EVP_aes_256_cbc());
  const std::string peer = BenchSupport::OpensslEncCommand(key, data.file);
  BenchSupport::RunOpensslEnc(state, peer);
  IgnoreDataReceiver sink;
  SymmetricCipher cipher;
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        DataReceiver& r = cipher(sink, key.cipher, key.key, key.iv, SymmetricCipher::Encrypting);
        r.Start();
        for (std::size_t at = 0; at < kSize; at += kPiece)
          r.Receive(ConstData(plain.data() + at, static_cast<uint32_t>(kPiece)));
        r.ReceiveEnd();
      },
      [&] { BenchSupport::RunOpensslEnc(state, peer); });
  BenchSupport::SetOpensslEncCounters(state, 256, ours, theirs);
}
BENCHMARK(BM_EncryptVersusOpensslEnc)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
