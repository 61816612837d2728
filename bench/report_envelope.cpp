// Writing an encrypted report file: 64 MiB read from a file in 64 KiB pieces through the ##SE001 writer
// (AES-256-CBC, one recipient) into a file, against "openssl smime -encrypt -binary -aes256 -stream" of the
// same file, timed in one benchmark so that the ratio (the tool's time over ours; above 1 means we are
// faster) comes out as a counter; goal at least 1.0. Neither flushes its output to disk, both write new
// files, and the input is in the page cache. Our file is checked once, before the timing, by the tool's own
// decryption. Run from the build directory (the crypto library is opened from ./cryptolib, or
// QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "reports/forward/ReportFileFormats.h"

namespace {

using BenchSupport::Location;
using BenchSupport::Seconds;

constexpr uint64_t kSize = uint64_t{64} << 20;

// The plain file through the writer into a new file; the bytes written.
uint64_t WriteEncrypted(const FileReadingPath& plain, X509* recipient, const std::string& target,
                        std::vector<unsigned char>& room) {
  FileWritingPath out(Location(target), FileWritingPath::OpenNewFileOrAsNewFile());
  FileDataSink sink(FileDataSink::NoFlush);
  EncryptedFileWriter writer;
  DataReceiver& in = writer(sink(out, 0), recipient, CryptoLib::EVP_aes_256_cbc());
  FileReader source(plain, 0);
  in.Start();
  while (!source.Finished()) {
    Buffer b(Data(room.data(), static_cast<uint32_t>(room.size())));
    source >> b;
    in.Receive(b.Written());
  }
  in.ReceiveEnd();
  return sink.Position();
}

void BM_EncryptVersusSmimeEncrypt(benchmark::State& state) {
  BenchSupport::InitializeCrypto();
  const BenchSupport::BenchDataFile data(kSize, "qrn-bench-envelope-plain");
  const BenchSupport::TempDir directory("qrn-bench-envelope");
  if (data.file.empty() || directory.Path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string d = directory.Path() + "/";
  if (!BenchSupport::RunQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=a -keyout " +
                                d + "a.key -out " + d + "a.crt")) {
    state.SkipWithError("the openssl tool could not make a key");
    return;
  }
  const EncryptionCredentials credentials = [&] {
    std::ofstream pvk(d + "a.pvk", std::ios::binary);
    pvk << BenchSupport::ReadWholeFile(d + "a.key") << BenchSupport::ReadWholeFile(d + "a.crt");
    pvk.close();
    return ReadEncryptionCredentials(Location(d + "a.pvk"));
  }();
  const FileReadingPath plain(Location(data.file), false);
  std::vector<unsigned char> room(64 * 1024);

  // Ours must be what the tool reads back: the file without its 8-byte signature.
  WriteEncrypted(plain, credentials.certificate.Get(), d + "ours", room);
  if (!BenchSupport::RunQuietly("tail -c +9 " + d + "ours > " + d +
                                "ours.der && openssl smime -decrypt -binary "
                                "-inform DER -in " +
                                d + "ours.der -recip " + d + "a.crt -inkey " + d + "a.key -out " + d +
                                "ours.out && cmp -s " + d + "ours.out '" + data.file + "'")) {
    state.SkipWithError("the tool does not decrypt our file to the input");
    return;
  }
  const std::string smime = "openssl smime -encrypt -binary -aes256 -stream -outform DER -in '" + data.file +
                            "' -out " + d + "theirs " + d + "a.crt";
  double ours = 0;
  double theirs = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    // Both write new files: replacing one by truncation would make the file system write the old one back.
    ::unlink((d + "ours").c_str());
    ::unlink((d + "theirs").c_str());
    auto start = std::chrono::steady_clock::now();
    written = WriteEncrypted(plain, credentials.certificate.Get(), d + "ours", room);
    ours += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!BenchSupport::RunQuietly(smime))
      state.SkipWithError("openssl smime failed");
    theirs += Seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MiB_per_s"] = 64 * n / ours;
  state.counters["smime_MiB_per_s"] = 64 * n / theirs;
  state.counters["ours_file_bytes"] = static_cast<double>(written);
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_EncryptVersusSmimeEncrypt)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
