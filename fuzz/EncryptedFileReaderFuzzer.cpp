// Bytes from clients and child relays into the ##SE001 reader, with one fixed credential. The first byte
// chooses: the input as a file (with or without the signature in front); the input as a document, which
// our writer encrypts to the credential's certificate in pieces of random sizes and the reader must give
// back whole, from a buffer and from a source that gives 1 to 9 bytes at a time, leaving it right behind
// the message; or a file of ours, cut and changed where the input says. Every failure must be one of the
// reader's named classes, and no allocation of the program may pass 64 KiB and a little, whatever length a
// header declares. Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DecryptionFuzzSupport.h"
#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "crypto/ASN1Reading.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/PEMText.h"
#include "formats/FormatError.h"
#include "reports/forward/ReportFileFormats.h"
#include "support/LargestAllocation.h"

namespace {

using FuzzSupport::Check;
using TestSupport::largest;
using TestSupport::watching;

// A test identity of this target only (1024-bit, so that a run spends its time on the parsing).
const char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBALoA7D2ttnbiC6Xe
FgF3tbWJpXiU5fiClN++zwI/M9gRETLhxS88FGFIFX2xkaBt5DXhpSiaOaYGB0TS
u9ZibNvdv6UiUG5zTOcQvTYqgIMmj2lq/6Y5ZHXUCUB9re2oatAh4xPPTci0QBYE
6XFLNWYUu96uyWqBanXKpcIgiUfBAgMBAAECgYAgeKLFTbsp2+JurWuoC+7z5zi0
6UGQdbNpsBTRbpktYiVffZx/13wzU3M1AzfKCwUpBuBfSzU/L5Q7RpK2JW6dUza/
W8EhQc4OzSf/4PyZ9WvELBmP6KivS75J4Xg8fxKBEd/QiS2EL+4T9xhBuNFowTy+
6jSKUrcef15YP/0iMQJBAOZf0rgU4xOb1f49oVRS0uVnfnQlcVjWbePi5sJx3l6/
FmA+dq01iS57JpwD3dD5JD/nr6d/8/UXmRfjDlxAJWUCQQDOsZeZuadHGADpiHD9
ulfZBpZR8xxIB2uFyQH1AYaWgkKkbEj6fRZL7BhPAM+2CufvEHXZOkfScGpkeLye
uxEtAkBARmn3XDSC6w7IkY9qhHU89iQs6al3PNSKKWtywuxlCPGIRsU7zF0K7+c0
zktcG7cGcXDrzeJV9pCLPplqGaeVAkA1DDdQaOmZwXtadH4rYIvzU1F5Lt/vTJg3
+eLass2MC1p3QKNqRnhWe/2xKRAmNJ5aKOtWGTMdu2RS7Pnb8z7xAkB8H5YTSM9a
p7l4+fonn8aqUPgHeKncByJ6RVT4h7LlwVTXcw4t8GT3bdodt+iH8wm98Z2OOT/n
TOyVEhjQz94U
-----END PRIVATE KEY-----
)";
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIICCjCCAXOgAwIBAgIURX/ea0N+97ZXwGHqtQZrh02siJUwDQYJKoZIhvcNAQEL
BQAwFjEUMBIGA1UEAwwLZnV6eiByZXBvcnQwIBcNMjYxMjI4MjAwNjE0WhgPMjEy
NjEyMDQyMDA2MTRaMBYxFDASBgNVBAMMC2Z1enogcmVwb3J0MIGfMA0GCSqGSIb3
DQEBAQUAA4GNADCBiQKBgQC6AOw9rbZ24gul3hYBd7W1iaV4lOX4gpTfvs8CPzPY
EREy4cUvPBRhSBV9sZGgbeQ14aUomjmmBgdE0rvWYmzb3b+lIlBuc0znEL02KoCD
Jo9pav+mOWR11AlAfa3tqGrQIeMTz03ItEAWBOlxSzVmFLverslqgWp1yqXCIIlH
wQIDAQABo1MwUTAdBgNVHQ4EFgQUgQYyQ66GxXP/gkAf2+L5gHmbr6YwHwYDVR0j
BBgwFoAUgQYyQ66GxXP/gkAf2+L5gHmbr6YwDwYDVR0TAQH/BAUwAwEB/zANBgkq
hkiG9w0BAQsFAAOBgQA+OQM1VviVGfCclYudpLeWsm2b6Jmc9I/Y7mHseRC4ZVM2
4jdYLHCny+dYc8IF/uB1DIzz/UYQbu+pHmYAi5ZfBZ7u/vmGVfTErXzfiKI8GuqY
1bfV+WWPF+px7k1bYoEwRJoEr/s9PbI1T4fSjGcinUNmT28guQJLHnt8Yp1Wbg==
-----END CERTIFICATE-----
)";

struct Fixture {
  std::vector<EncryptionCredentials> keys;
  std::vector<unsigned char> room = std::vector<unsigned char>(65536);
};

const Fixture& TheFixture() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    f->keys.push_back(FuzzSupport::ReadCredentials(kKey, kCertificate));
    return f;
  }();
  return *fixture;
}

struct Outcome {
  std::string failure; // empty for a file read to its end
  std::string content;
};

// Into an outcome whose content has room for everything already.
template <class Rooms>
void Read(DataReader& source, Rooms rooms, Outcome& o) {
  const Fixture& f = TheFixture();
  auto* room = const_cast<unsigned char*>(f.room.data());
  o.failure = FuzzSupport::DecryptionFailure([&] {
    EncryptedFileReader reader;
    FuzzSupport::ReadInPieces(reader(f.keys, source), room, rooms, [&](const Buffer& b) {
      const uint32_t fits = std::min<uint32_t>(
          b.WrittenLength(), static_cast<uint32_t>(o.content.capacity() - o.content.size()));
      o.content.append(reinterpret_cast<const char*>(b.Start()), fits);
    });
  });
}

std::string Encrypt(ConstData content, uint32_t seed) {
  std::string file;
  StringReceiver out(file);
  EncryptedFileWriter writer;
  DataReceiver& in = writer(out, TheFixture().keys.front().certificate.Get(), CryptoLib::EVP_aes_256_cbc());
  in.Start();
  for (uint32_t at = 0; at < content.Length();) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t n = std::min<uint32_t>(1 + (seed >> 16) % 5000, content.Length() - at);
    in.Receive(ConstData(content.Start() + at, n));
    at += n;
  }
  in.ReceiveEnd();
  return file;
}

// Reads the file both ways. A changed content key makes the library decrypt with a random one (its defence
// against padding oracles), so two reads of a changed file may differ: only a sound file is compared.
void Run(const std::string& file, uint32_t seed, const std::string* document) {
  const ConstData bytes(file.data(), static_cast<uint32_t>(file.size()));
  Outcome first;
  Outcome second;
  // A content never holds more bytes than its file.
  first.content.reserve(file.size());
  second.content.reserve(file.size());
  ConstDataReader whole(bytes);
  FuzzSupport::PieceReader pieces(bytes, seed);
  largest = 0;
  watching = true;
  Read(
      whole, [] { return 65536u; }, first);
  if (document != nullptr)
    Read(
        pieces, [&] { return 1 + pieces.Next() % (pieces.Next() % 2 ? 16 : 65536); }, second);
  watching = false;
  Check(largest.load() <= 64 * 1024 + 1024);
  if (document == nullptr)
    return;
  Check(first.failure.empty() && second.failure.empty());
  Check(first.content == *document && second.content == *document);
  Check(whole.Finished() && pieces.Taken() == bytes.Length());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  TheFixture();
  if (size < 1 || size > (1u << 20))
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
  case 0:
    Run((data[0] & 8) != 0 ? MakeString(EncryptedFileSignature()) + rest : rest, seed, nullptr);
    break;
  case 1:
    Run(Encrypt(ConstData(rest.data(), static_cast<uint32_t>(rest.size())), seed), seed, &rest);
    break;
  default: {
    // A file of ours of the first bytes, cut at the next two bytes' position (none past its end), then
    // three bytes per change, a position and a new value.
    const std::size_t length = std::min<std::size_t>(rest.size(), 64);
    std::string file = Encrypt(ConstData(rest.data(), static_cast<uint32_t>(length)), seed);
    FuzzSupport::CutAndChange(file, reinterpret_cast<const unsigned char*>(rest.data()) + length,
                              rest.size() - length);
    Run(file, seed, nullptr);
    break;
  }
  }
  return 0;
}
