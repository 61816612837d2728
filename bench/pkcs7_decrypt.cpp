// Streamed decryption of a 256 MiB enveloped message (the peer's own streamed two-recipient layout,
// AES-256-CBC, 4096-byte chunks) into a receiver that drops it, in 64 KiB reads, against "openssl smime
// -decrypt" of the same file to /dev/null, timed in one benchmark so that the ratio (the tool's time over
// ours; above 1 means we are faster) comes out as a counter; goal at least 1.0. Ours reads the message from
// memory, and, in a second figure, from the file through the unbuffered file reader. The bare cipher text
// through "openssl enc -d -aes-256-cbc" is timed too, as the floor of the cipher itself. Files are in the
// page cache. Run from the build directory (the crypto library is opened from ./cryptolib, or
// QRN_BENCH_CRYPTO_DIR); needs the openssl tool.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/trust/EnvelopeLayoutSupport.h"
#include "BenchSupport.h"
#include "CryptoBenchSupport.h"
#include "core/Hex.h"
#include "core/StreamReaders.h"
#include "crypto/ASN1Decoding.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/OpenSSLInitialization.h"
#include "platform/FileReader.h"
#include "trust/PKCS7Decryptor.h"

namespace {

void SetUp() {
  BenchSupport::InitializeCrypto();
}

using BenchSupport::Seconds;

using BenchSupport::Location;

using BenchSupport::ReadWholeFile;
using TestSupport::ElementEnd;
using TestSupport::HeaderLength;
using TestSupport::kSetAt;

// The message, its bare cipher text, and the content key and IV in hexadecimal, for the peer's two
// decryptions.
struct Envelope {
  std::string message;
  std::string keyHex;
  std::string ivHex;
  bool ok = false;
};

// Made in directory, which holds the keys, certificates and the message's pieces.
Envelope MakeEnvelope(const std::string& plainFile, const std::string& directory) {
  Envelope e;
  if (directory.empty())
    return e;
  const std::string d = directory + "/";
  for (const char* name : {"a", "b"})
    if (!BenchSupport::RunQuietly(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + std::string(name) +
            " -keyout " + d + name + ".key -out " + d + name + ".crt"))
      return e;
  {
    std::ofstream pvk(d + "a.pvk", std::ios::binary);
    pvk << ReadWholeFile(d + "a.key") << ReadWholeFile(d + "a.crt");
  }
  if (!BenchSupport::RunQuietly("openssl smime -encrypt -binary -stream -outform DER -aes256 -in '" +
                                plainFile + "' -out " + d + "message " + d + "a.crt " + d + "b.crt"))
    return e;
  e.message = ReadWholeFile(d + "message");
  const std::size_t setEnd = ElementEnd(e.message, kSetAt);
  const std::size_t header = HeaderLength(e.message);
  e.ivHex = HexEncode(ConstData(e.message.data() + header - 16, 16));
  STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
  ASN1DecodeSet<PKCS7_RECIP_INFO>(
      ConstData(e.message.data() + kSetAt, static_cast<uint32_t>(setEnd - kSetAt)), recipients);
  PKCS7_RECIP_INFO* first = sk_PKCS7_RECIP_INFO_value(recipients, 0);
  {
    std::ofstream out(d + "key.enc", std::ios::binary);
    out.write(reinterpret_cast<const char*>(first->enc_key->data), first->enc_key->length);
  }
  sk_PKCS7_RECIP_INFO_pop_free(recipients, PKCS7_RECIP_INFO_free);
  if (!BenchSupport::RunQuietly("openssl pkeyutl -decrypt -inkey " + d + "a.key -in " + d + "key.enc -out " +
                                d + "key"))
    return e;
  const std::string key = ReadWholeFile(d + "key");
  e.keyHex = HexEncode(ConstData(key.data(), static_cast<uint32_t>(key.size())));
  // The chunks' bytes, joined.
  std::ofstream bare(d + "bare", std::ios::binary);
  std::size_t at = header + 2;
  while (at < e.message.size() && e.message[at] == 0x04) {
    const auto form = static_cast<unsigned char>(e.message[at + 1]);
    const std::size_t start = at + 2 + (form & 0x80 ? form & 0x7F : 0);
    const std::size_t end = ElementEnd(e.message, at);
    bare.write(e.message.data() + start, static_cast<std::streamsize>(end - start));
    at = end;
  }
  e.ok = true;
  return e;
}

// Pulls the whole content in 64 KiB reads into a receiver that drops it; the count of bytes.
uint64_t DecryptAll(const std::vector<EncryptionCredentials>& credentials, DataReader& source,
                    std::vector<unsigned char>& room) {
  PKCS7Decryptor decryptor;
  DataReader& reader = decryptor(credentials, source);
  IgnoreDataReceiver sink;
  uint64_t total = 0;
  sink.Start();
  while (!reader.Finished()) {
    Buffer b(Data(room.data(), static_cast<uint32_t>(room.size())));
    reader >> b;
    sink.Receive(b.Written());
    total += b.WrittenLength();
  }
  sink.ReceiveEnd();
  return total;
}

void BM_DecryptVersusSmimeDecrypt(benchmark::State& state) {
  SetUp();
  constexpr uint64_t kSize = uint64_t{256} << 20;
  const BenchSupport::BenchDataFile data(kSize, "qrn-bench-pkcs7-plain");
  const BenchSupport::TempDir directory("qrn-bench-pkcs7");
  const Envelope e = MakeEnvelope(data.file, directory.Path());
  if (!e.ok) {
    state.SkipWithError("the openssl tool could not make the envelope");
    return;
  }
  const std::string d = directory.Path() + "/";
  const std::string smime = "openssl smime -decrypt -binary -inform DER -in " + d + "message -recip " + d +
                            "a.crt -inkey " + d + "a.key -out /dev/null";
  const std::string enc =
      "openssl enc -d -aes-256-cbc -K " + e.keyHex + " -iv " + e.ivHex + " -in " + d + "bare -out /dev/null";
  if (!BenchSupport::RunQuietly(smime) || !BenchSupport::RunQuietly(enc))
    state.SkipWithError("the openssl tool could not decrypt");
  const std::vector<EncryptionCredentials> credentials = {ReadEncryptionCredentials(Location(d + "a.pvk"))};
  std::vector<unsigned char> room(64 * 1024);
  const FileReadingPath path(Location(d + "message"), false);
  double ours = 0, oursFromFile = 0, theirs = 0, bare = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ConstDataReader memory(ConstData(e.message.data(), static_cast<uint32_t>(e.message.size())));
    if (DecryptAll(credentials, memory, room) != kSize)
      state.SkipWithError("wrong plaintext length");
    ours += Seconds(start);
    start = std::chrono::steady_clock::now();
    FileReader file(path, 0);
    if (DecryptAll(credentials, file, room) != kSize)
      state.SkipWithError("wrong plaintext length");
    oursFromFile += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!BenchSupport::RunQuietly(smime))
      state.SkipWithError("openssl smime failed");
    theirs += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!BenchSupport::RunQuietly(enc))
      state.SkipWithError("openssl enc failed");
    bare += Seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MiB_per_s"] = 256 * n / ours;
  state.counters["ours_file_MiB_per_s"] = 256 * n / oursFromFile;
  state.counters["smime_MiB_per_s"] = 256 * n / theirs;
  state.counters["enc_bare_MiB_per_s"] = 256 * n / bare;
  state.counters["ratio"] = theirs / ours;
  state.counters["ratio_file"] = theirs / oursFromFile;
}
BENCHMARK(BM_DecryptVersusSmimeDecrypt)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
