/*
 * Draws random bytes through one function, Fill, which either fills the whole request or throws;
 * the number functions build on it, while the digest functions run on OpenSSLHashReceiver. A test
 * source takes the library's place inside Fill, so it reaches every draw made here.
 */
#include "crypto/SecureRandom.h"

#include <atomic>
#include <climits>
#include <mutex>

#include "core/Base64.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLInitialization.h"

namespace {

std::mutex sourceMutex;
// Checked first so that production draws take no lock.
std::atomic<bool> hasTestSource{false};
std::function<int(unsigned char*, int)>& TestSource() {
  static std::function<int(unsigned char*, int)> source;
  return source;
}

void Fill(unsigned char* bytes, unsigned int count) {
  if (count == 0)
    return;
  // RAND_bytes takes an int length.
  if (count > static_cast<unsigned int>(INT_MAX))
    throw RAND_bytesFailed();
  int result;
  if (hasTestSource.load()) {
    // Held while the source runs, so it cannot be replaced mid-call; a source must therefore not
    // ask these functions for random bytes itself. The flag was read outside the lock and may be
    // stale, hence the second check of the source.
    std::lock_guard<std::mutex> lock(sourceMutex);
    const auto& source = TestSource();
    result = source ? source(bytes, static_cast<int>(count))
                    : CryptoLib::RAND_bytes(bytes, static_cast<int>(count));
  } else {
    result = CryptoLib::RAND_bytes(bytes, static_cast<int>(count));
  }
  if (result != 1)
    throw RAND_bytesFailed();
}

} // namespace

void SecureRandomTesting::SetByteSource(std::function<int(unsigned char*, int)> source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  hasTestSource.store(static_cast<bool>(source));
  TestSource() = std::move(source);
}

std::vector<unsigned char> SecureRandomBytes(unsigned int count) {
  std::vector<unsigned char> bytes(count);
  Fill(bytes.data(), count);
  return bytes;
}

uint32_t SecureRandom32() {
  unsigned char b[4];
  Fill(b, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint32_t SecureRandom32(uint32_t max) {
  const uint32_t r = SecureRandom32();
  // With max 10, a draw of 2147483648 is half the range and gives 5.
  return static_cast<uint32_t>(static_cast<double>(r) / 4294967296.0 * static_cast<double>(max));
}

uint64_t SecureRandom64() {
  unsigned char b[8];
  Fill(b, 8);
  uint64_t value = 0;
  for (unsigned char byte : b)
    value = (value << 8) | byte;
  return value;
}

uint64_t SecureRandom64(unsigned long long max) {
  const uint64_t n = static_cast<uint64_t>(max) + 1;
  // For the largest 64-bit max, n wraps to 0 and every draw is valid as it comes.
  if (n == 0)
    return SecureRandom64();
  // With max 9, n is 10 and a bucket holds 1844674407370955161 draws. Ten buckets end at
  // 18446744073709551609; the six draws above that give quotient 10 and are repeated, so each
  // result stays equally likely.
  const uint64_t bucket = UINT64_MAX / n;
  for (;;) {
    const uint64_t q = SecureRandom64() / bucket;
    if (q < n)
      return q;
  }
}

RAND_bytesFailed::~RAND_bytesFailed() = default;

OpenSSLHashValue HashData(ConstData data, const EVP_MD* digest) {
  OpenSSLHashReceiver receiver;
  receiver(digest);
  receiver.Start();
  receiver.Receive(data);
  receiver.ReceiveEnd();
  return receiver.Value();
}

OpenSSLHashValue HashData(ConstData data, long nid) {
  return HashData(data, GetEVP_MD(nid));
}

AutoUString<UTF8> SHA1Base64(ConstData data) {
  CheckOpenSSLInitialized();
  const OpenSSLHashValue digest = HashData(data, SHA1());
  AutoUString<UTF8> text = Base64EncodeU(digest);
  // 20 bytes are six groups of three and two left over, so the text ends in exactly one pad
  // character, the one cut here.
  text.SetEnd(text.end() - 1);
  return text;
}

AutoUString<UTF8> SHA1Base64(const UStringRef<UTF8>& text) {
  return SHA1Base64(ConstData(text.begin(), text.end()));
}

AutoUString<UTF8> SHA1Base64Salted(ConstData data, ConstData salt) {
  std::vector<unsigned char> joined(data.Start(), data.Start() + data.Length());
  joined.insert(joined.end(), salt.Start(), salt.Start() + salt.Length());
  return SHA1Base64(ConstData(joined.data(), static_cast<uint32_t>(joined.size())));
}

AutoUString<UTF8> SHA1Base64Salted(const UStringRef<UTF8>& text, const UStringRef<UTF8>& salt) {
  return SHA1Base64Salted(ConstData(text.begin(), text.end()), ConstData(salt.begin(), salt.end()));
}
