// SHA-256 of a 1 GiB file in the page cache: HashFile against the command-line sha256sum on the same file.
// Both are timed in one benchmark so the ratio (ours over the peer's throughput; at least 0.9 is the goal)
// comes out as a counter. Run from the build directory (the crypto library is opened from ./cryptolib, or
// QRN_BENCH_CRYPTO_DIR).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLInitialization.h"

namespace {

constexpr std::size_t kFileSize = std::size_t{1} << 30;

// Made once and removed at exit.
const std::string& BenchFile() {
  static const BenchSupport::BenchDataFile data(kFileSize, "qrn-bench-digest");
  return data.file;
}

void SetUp() {
  BenchSupport::InitializeCrypto();
}

void BM_HashFileSHA256VersusSha256sum(benchmark::State& state) {
  SetUp();
  const std::string& path = BenchFile();
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  const FileLocation location(UStringRef<UTF8>(b, b + path.size()));
  const std::string peer = "sha256sum '" + path + "' > /dev/null";
  // Warm the page cache.
  if (std::system(peer.c_str()) != 0)
    state.SkipWithError("sha256sum failed");
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state, [&] { benchmark::DoNotOptimize(HashFile(location, SHA256(), 0)); },
      [&] {
        if (std::system(peer.c_str()) != 0)
          state.SkipWithError("sha256sum failed");
      });
  const double n = static_cast<double>(state.iterations());
  state.counters["HashFile_GiB_per_s"] = n / ours;
  state.counters["sha256sum_GiB_per_s"] = n / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_HashFileSHA256VersusSha256sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
