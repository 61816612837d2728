// A site version of 10,000 files (1 GiB in all, in the page cache) checked against its list, and the
// many-version cache path, each timed in turn with its command-line peer:
// - VerifySiteContent of the version's folder against `sha1sum -c` of the same list;
// - every file copied from the hash cache into a new site folder (ApplyManyDifferenceArchive with an archive
//   that holds nothing, every file being cached) and the cached copies checked, against
//   `cp --reflink=never` of the cache into a new folder and `sha1sum -c` there.
// The ratio is the peer's time over ours (at least 1.0 is the goal). Run from the build directory (the
// crypto library is opened from ./cryptolib, or QRN_BENCH_CRYPTO_DIR); the files go below /var/tmp.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "gather/SiteContent.h"
#include "sitefiles/DirectoryArchive.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 10000;
constexpr std::size_t kFileSize = (std::size_t{1} << 30) / kFiles;

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

std::string Name(std::size_t i) {
  std::string n = std::to_string(i);
  return "f" + std::string(5 - n.size(), '0') + n;
}

// The cache folder holding every file under its cache name, a site folder holding the same, the list (in
// memory and as sha1sum's input) and an archive with no entry. Made once, removed at exit.
struct Version {
  Version() {
    std::string pattern = "/var/tmp/qrn-bench-site-XXXXXX";
    root = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    fs::create_directories(root + "/cache");
    fs::create_directories(root + "/site");
    fs::create_directories(root + "/unpack");
    BenchSupport::InitializeCrypto();
    std::mt19937_64 random(7);
    std::vector<uint64_t> words(kFileSize / 8 + 1);
    std::ofstream sums(root + "/list.sha1", std::ios::binary);
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (uint64_t& w : words)
        w = random();
      const std::string name = Name(i);
      for (const char* folder : {"/cache/", "/site/"}) {
        std::ofstream out(root + folder + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kFileSize));
      }
      const OpenSSLHashValue sha1 =
          HashFile(BenchSupport::Location(root + "/cache/" + name), GetEVP_MD(HashAlgorithmNID::kSHA1), 0);
      const AutoUString<UTF8> hex = sha1.AsHexUString();
      sums << std::string(reinterpret_cast<const char*>(hex.Ref().begin()), hex.Ref().SizeInUnits()) << "  "
           << name << "\n";
      STDFileItem item;
      item.type = STDFileItem::ClientFileType();
      item.name = FileName(Ref(name));
      item.url = URL(Ref("http://host/files/" + name));
      item.size = kFileSize;
      item.hashes = {sha1};
      item.haURLName = Ref(name);
      list.AddItem(item);
    }
    const FileWritingPath file(BenchSupport::Location(root + "/empty"), FileWritingPath::OpenNewFile{});
    ArchiveWriter empty(file, ArchiveWriter::Uncompressed, ArchiveWriter::Below4GiB);
    empty.End();
  }
  ~Version() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string root;
  STDFileList list{0};
};

const Version& TheVersion() {
  static const Version version;
  return version;
}

void EmptyFolder(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
}

void BM_VerifySiteContentVersusSha1sum(benchmark::State& state) {
  const Version& v = TheVersion();
  const HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  const std::string peer = "cd '" + v.root + "/site' && sha1sum -c --quiet ../list.sha1";
  if (!BenchSupport::RunQuietly(peer))
    state.SkipWithError("sha1sum failed");
  const auto [ours, theirs] = BenchSupport::TimeInTurn(
      state,
      [&] {
        if (!VerifySiteContent(v.list, nullptr, BenchSupport::Location(v.root + "/site"), algorithms))
          state.SkipWithError("the check failed");
      },
      [&] {
        if (!BenchSupport::RunQuietly(peer))
          state.SkipWithError("sha1sum failed");
      });
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sha1sum_s"] = theirs / n;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_VerifySiteContentVersusSha1sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ManyVersionCachePathVersusCpAndSha1sum(benchmark::State& state) {
  const Version& v = TheVersion();
  const HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  const GatherSHA1Cache cache(BenchSupport::Location(v.root + "/cache"));
  ManyDifferencePlaces places;
  places.unpackLocation = BenchSupport::Location(v.root + "/unpack");
  places.unpackLimit = 1u << 20;
  places.cache = &cache;
  places.cacheFolder = BenchSupport::Location(v.root + "/cache");
  places.siteFolder = BenchSupport::Location(v.root + "/ours");
  const STDFileList none(0);
  const std::string peer = "cp --reflink=never '" + v.root + "'/cache/* '" + v.root + "/theirs/' && cd '" +
                           v.root + "/theirs' && sha1sum -c --quiet ../list.sha1";
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EmptyFolder(v.root + "/ours");
    EmptyFolder(v.root + "/theirs");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (!ApplyManyDifferenceArchive(BenchSupport::Location(v.root + "/empty"), places, none, v.list,
                                    algorithms) ||
        !VerifySiteContent(v.list, &cache, places.siteFolder, algorithms))
      state.SkipWithError("the cache path failed");
    ours += BenchSupport::Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!BenchSupport::RunQuietly(peer))
      state.SkipWithError("cp or sha1sum failed");
    theirs += BenchSupport::Seconds(start);
  }
  EmptyFolder(v.root + "/ours");
  EmptyFolder(v.root + "/theirs");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["cp_sha1sum_s"] = theirs / n;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_ManyVersionCachePathVersusCpAndSha1sum)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
