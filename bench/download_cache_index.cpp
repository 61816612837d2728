// Indexing one 1 GiB file of the download cache (both digests from one read) against sha1sum and then
// sha256sum run on the same file, as a cache without the tee would need. Both sides are timed in one
// benchmark so that the ratio (theirs over ours; at least 1.5 is the goal) comes out as a counter. Run from
// the build directory (the crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "downloads/DownloadCache.h"
#include "platform/Event.h"
#include "platform/FileItem.h"

namespace {

constexpr std::size_t kFileSize = std::size_t{1} << 30;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

void BM_IndexFileVersusSha1sumThenSha256sum(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  static const BenchSupport::BenchDataFile data(kFileSize, "qrn-bench-cache");
  const std::string peer =
      "sha1sum '" + data.file + "' > /dev/null && sha256sum '" + data.file + "' > /dev/null";
  // Warm the page cache.
  if (std::system(peer.c_str()) != 0)
    state.SkipWithError("sha1sum or sha256sum failed");
  DownloadCache cache(Loc(data.directory), Loc(data.directory + "/DownloadCache.db"), 0,
                      TimeInterval::Zero());
  const UnixPlatform::Event never;
  const FileItem item(Loc(data.file));
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state, [&] { cache.IndexFile(item, never); },
      [&] {
        if (std::system(peer.c_str()) != 0)
          state.SkipWithError("sha1sum or sha256sum failed");
      });
  if (cache.AllIndexedFiles().size() != 1)
    state.SkipWithError("the file was not indexed");
  const double n = static_cast<double>(state.iterations());
  state.counters["IndexFile_GiB_per_s"] = n / ours;
  state.counters["sha1sum_then_sha256sum_GiB_per_s"] = n / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_IndexFileVersusSha1sumThenSha256sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
