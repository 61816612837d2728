/*
 * Cipher text is compared with the openssl tool, decrypted back, fed in pieces of many sizes and
 * damaged on purpose. A SymmetricCipher is bound to a next receiver, cipher, key, IV and
 * direction, and yields a receiver that takes Start, then Receive calls, then ReceiveEnd. Blocks
 * reach the next receiver along the way, but padding is judged only at ReceiveEnd, so a forwarded
 * end is what tells that decryption succeeded. Binding the same object again begins a fresh run.
 */
#include "crypto/SymmetricCipher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Hex.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/Digest.h"
#include "crypto/SecureRandom.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}
ConstData View(const Bytes& b) {
  return ConstData(b.data(), static_cast<uint32_t>(b.size()));
}
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

std::string Content(std::size_t n, uint32_t seed) {
  return TestSupport::PatternBytes(n, seed);
}

// Fixed key and IV, so that the wrong-key cases below fail the same way on every run.
SymmetricKeyAndIV FixedKey(unsigned char first) {
  // The constructor supplies vectors of the right lengths and the loops overwrite every byte.
  // FixedKey(1) gives a key starting 1, 4, 7 and an IV starting 1, 4, 11.
  SymmetricKeyAndIV k(CryptoLib::EVP_aes_256_cbc());
  for (std::size_t i = 0; i < k.key.size(); ++i)
    k.key[i] = static_cast<unsigned char>(first + 3 * i);
  for (std::size_t i = 0; i < k.iv.size(); ++i)
    k.iv[i] = static_cast<unsigned char>(first ^ (5 * i));
  return k;
}

std::string ToolEncrypt(const std::string& path, const SymmetricKeyAndIV& k) {
  // With the key and IV given in hex no password is involved, so the output has no salt header and
  // can be compared directly.
  const auto r = TestSupport::RunTool("openssl enc -aes-256-cbc -K " + HexEncode(View(k.key)) + " -iv " +
                                      HexEncode(View(k.iv)) + " -in '" + path + "'");
  EXPECT_EQ(r.status, 0);
  return r.output;
}

TEST(SymmetricCipherTest, AgreesWithTheToolAndDecryptsBack) {
  TestSupport::TempDir dir;
  const SymmetricKeyAndIV k(CryptoLib::EVP_aes_256_cbc());
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1u << 20}) {
    SCOPED_TRACE(size);
    const std::string plain = Content(size, 2463534242u + static_cast<uint32_t>(size));
    const std::string path = dir / ("p" + std::to_string(size));
    TestSupport::WriteWholeFile(path, plain);
    const Bytes cipher = Encrypt(View(plain), k);
    // Padding always adds 1 to 16 bytes, so whole blocks grow by a full one: 0 and 15 bytes give
    // 16, while 16 and 17 give 32.
    EXPECT_EQ(cipher.size(), 16 * (size / 16 + 1));
    EXPECT_TRUE(Str(cipher) == ToolEncrypt(path, k));
    EXPECT_TRUE(Str(Decrypt(View(cipher), k)) == plain);
  }
}

TEST(SymmetricCipherTest, KeysAndIVsAreFreshAndSized) {
  const SymmetricKeyAndIV a(CryptoLib::EVP_aes_256_cbc());
  const SymmetricKeyAndIV b(CryptoLib::EVP_aes_256_cbc());
  EXPECT_EQ(a.cipher, CryptoLib::EVP_aes_256_cbc());
  EXPECT_EQ(a.key.size(), 32u);
  EXPECT_EQ(a.iv.size(), 16u);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_THROW(SymmetricKeyAndIV(nullptr), SymmetricCipherSetUpFailed);
}

// Pieces of every size give the same cipher text, and whole blocks reach the output as they are made.
TEST(SymmetricCipherTest, PiecesOfAnySize) {
  const SymmetricKeyAndIV k = FixedKey(1);
  const std::string plain = Content(300000, 7);
  const Bytes whole = Encrypt(View(plain), k);
  for (std::size_t step : {1u, 7u, 16u, 4095u, 65536u}) {
    SCOPED_TRACE(step);
    for (auto direction : {SymmetricCipher::Encrypting, SymmetricCipher::Decrypting}) {
      // One arm is a temporary, so the conditional yields a new string either way; binding it to a
      // const reference keeps it alive for the whole loop body.
      const std::string& in = direction == SymmetricCipher::Encrypting ? plain : Str(whole);
      TestSupport::CollectingReceiver out;
      SymmetricCipher cipher;
      DataReceiver& r = cipher(out, k.cipher, k.key, k.iv, direction);
      r.Start();
      bool blocksOnTime = true;
      for (std::size_t at = 0; at < in.size(); at += step) {
        const std::size_t n = std::min(step, in.size() - at);
        r.Receive(ConstData(in.data() + at, static_cast<uint32_t>(n)));
        const std::size_t fed = at + n;
        const std::size_t got = out.data.size();
        // Encrypting holds only a partial block back; decrypting also the last whole one (it may be the
        // padding).
        const std::size_t least = direction == SymmetricCipher::Encrypting ? fed / 16 * 16
                                  : fed < 16                               ? 0
                                                                           : (fed / 16 - 1) * 16;
        // After 40 bytes, encrypting must have passed on at least 32 and decrypting at least 16.
        // Output also has to come in whole blocks and never exceed the input so far.
        if (got % 16 != 0 || got > fed || got < least)
          blocksOnTime = false;
      }
      EXPECT_TRUE(blocksOnTime);
      EXPECT_EQ(out.ends, 0);
      r.ReceiveEnd();
      EXPECT_EQ(out.starts, 1);
      EXPECT_EQ(out.ends, 1);
      EXPECT_TRUE(out.data == (direction == SymmetricCipher::Encrypting ? Str(whole) : plain));
    }
  }
}

TEST(SymmetricCipherTest, BadCipherTextFailsAtTheEndAndTheCipherStartsAgain) {
  // Only the padding gives a wrong key away: with random keys about one try in 256 would still end
  // in valid padding, which this fixed pair avoids.
  const SymmetricKeyAndIV right = FixedKey(1);
  const SymmetricKeyAndIV wrong = FixedKey(2);
  const std::string plain = Content(1000, 3);
  const std::string cipherText = Str(Encrypt(View(plain), right));
  struct Case {
    const char* what;
    std::string in;
    const SymmetricKeyAndIV* key;
  };
  // The 1000 bytes encrypt to 1008, so the cuts leave 15 and 1007 bytes, neither a whole number of
  // blocks.
  const Case cases[] = {{"wrong key", cipherText, &wrong},
                        {"cut to 15 bytes", cipherText.substr(0, 15), &right},
                        {"cut inside the last block", cipherText.substr(0, cipherText.size() - 1), &right}};
  SymmetricCipher cipher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::CollectingReceiver out;
    DataReceiver& r = cipher(out, c.key->cipher, c.key->key, c.key->iv, SymmetricCipher::Decrypting);
    r.Start();
    r.Receive(View(c.in));
    EXPECT_THROW(r.ReceiveEnd(), FlushBIOFailed);
    // Earlier blocks may already have reached the receiver; the missing end tells it not to rely
    // on them.
    EXPECT_EQ(out.ends, 0);
    // Ending again does not turn the failure into success.
    EXPECT_THROW(r.ReceiveEnd(), FlushBIOFailed);
    EXPECT_EQ(out.ends, 0);
    EXPECT_THROW(Decrypt(View(c.in), *c.key), FlushBIOFailed);

    // The same object, started again, drops the failed chain.
    TestSupport::CollectingReceiver good;
    DataReceiver& again = cipher(good, right.cipher, right.key, right.iv, SymmetricCipher::Decrypting);
    again.Start();
    again.Receive(View(cipherText));
    again.ReceiveEnd();
    EXPECT_EQ(good.ends, 1);
    EXPECT_TRUE(good.data == plain);
  }
}

TEST(SymmetricCipherTest, RefusesKeysAndIVsOfTheWrongLength) {
  const SymmetricKeyAndIV k = FixedKey(1);
  // OpenSSL takes key and IV as bare pointers and reads 32 and 16 bytes whatever their real size,
  // so lengths have to be checked beforehand. These are 31 and 17 bytes.
  Bytes shortKey(k.key.begin(), k.key.end() - 1);
  Bytes longIV = k.iv;
  longIV.push_back(0);
  TestSupport::CollectingReceiver out;
  SymmetricCipher cipher;
  EXPECT_THROW(cipher(out, k.cipher, shortKey, k.iv, SymmetricCipher::Encrypting).Start(),
               SymmetricCipherSetUpFailed);
  EXPECT_THROW(cipher(out, k.cipher, k.key, longIV, SymmetricCipher::Encrypting).Start(),
               SymmetricCipherSetUpFailed);
  EXPECT_THROW(cipher(out, nullptr, k.key, k.iv, SymmetricCipher::Encrypting).Start(),
               SymmetricCipherSetUpFailed);
  EXPECT_EQ(out.starts, 0);
  SymmetricKeyAndIV changed = k;
  // The members can be changed after construction, so Encrypt has to check them again.
  changed.key.pop_back();
  EXPECT_THROW(Encrypt(ConstData("x"), changed), SymmetricCipherSetUpFailed);
}

// The first two fields of statm are the total and the resident size in pages; a 4096-byte page
// counts as 4 KiB. If the file cannot be opened or parsed the result is 0.
long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 1 GiB through encryption and decryption chained into a digest: the digest of the input comes out and the
// memory in use stays where it was.
TEST(SymmetricCipherTest, StreamsInConstantMemory) {
  const SymmetricKeyAndIV k(CryptoLib::EVP_aes_256_cbc());
  OpenSSLHashReceiver outDigest;
  outDigest(SHA256());
  OpenSSLHashReceiver inDigest;
  inDigest(SHA256());
  SymmetricCipher decrypt;
  SymmetricCipher encrypt;
  // Data flows from encrypt to decrypt to outDigest. The inner call is bound first because its
  // receiver is the outer one's target, while inDigest gets the same pieces directly.
  DataReceiver& in = encrypt(decrypt(outDigest, k.cipher, k.key, k.iv, SymmetricCipher::Decrypting), k.cipher,
                             k.key, k.iv, SymmetricCipher::Encrypting);
  // 65549 bytes is no multiple of 16, so pieces and blocks do not line up. The loop sends 16381 of
  // them, just over 1 GiB.
  std::string piece = Content(65536 + 13, 11);
  in.Start();
  inDigest.Start();
  long before = 0;
  const std::size_t pieces = (std::size_t{1} << 30) / piece.size() + 1;
  for (std::size_t i = 0; i < pieces; ++i) {
    piece[i % piece.size()] ^= static_cast<char>(i);
    in.Receive(View(piece));
    inDigest.Receive(View(piece));
    // The baseline is taken after 65 pieces, about 4 MiB, when the chain is already running.
    // Growth below 1024 KiB over the rest rules out that the stream is being collected.
    if (i == 64)
      before = ResidentKiB();
  }
  in.ReceiveEnd();
  inDigest.ReceiveEnd();
  const long after = ResidentKiB();
  EXPECT_EQ(outDigest.Value(), inDigest.Value());
  EXPECT_LT(after - before, 1024) << before << " KiB before, " << after << " KiB after";
}

} // namespace
