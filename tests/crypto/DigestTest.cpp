/*
 * Checks digests of files, memory and streams against the openssl command-line tool and known
 * values, together with the value type that carries a digest and its algorithm number. File tests
 * write bytes to a temporary directory, hash them through the library and compare the hex text
 * with the tool's. The remaining tests cover the order of calls on a receiver, parsing of hex,
 * comparison of values, lookup of algorithms by number or name, and unpadded Base64 tokens. The
 * lookup registers a digest on its first request, and one test makes many threads do so at once in
 * a fresh process.
 */
#include "crypto/Digest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Hex.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/SecureRandom.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

using TestSupport::RunTool;

// Built from pointers into s, so the string has to outlive the use of the reference.
UStringRef<UTF8> Name(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// The hex digest the command-line tool prints for a file ("-r" gives "<hex> *<file>").
std::string ToolDigest(const std::string& algorithm, const std::string& path) {
  const auto result = RunTool("openssl dgst -" + algorithm + " -r '" + path + "'");
  EXPECT_EQ(result.status, 0);
  return result.output.substr(0, result.output.find(' '));
}

std::string PatternBytes(std::size_t n) {
  return TestSupport::PatternBytes(n, 2463534242u);
}

// The name is spelled as the tool's option and nid is libcrypto's number for the same digest; the
// Registry test confirms that the numbers match the digests returned.
struct Algorithm {
  const char* name;
  long nid;
};
const Algorithm kAlgorithms[] = {{"md5", 4},      {"sha1", 64},    {"sha224", 675},
                                 {"sha256", 672}, {"sha384", 673}, {"sha512", 674}};

TEST(DigestTest, FilesAgreeWithTheTool) {
  TestSupport::TempDir dir;
  // Covers empty input, a single byte, both sides of 2048 bytes, and 10 << 20 = 10485760 bytes,
  // which cannot pass in one small read.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2048}, std::size_t{2049}, std::size_t{10} << 20}) {
    const std::string path = dir / ("f" + std::to_string(size));
    TestSupport::WriteWholeFile(path, PatternBytes(size));
    const FileLocation location(Name(path));
    for (const auto& a : kAlgorithms) {
      SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(size) + " bytes");
      const OpenSSLHashValue value = HashFile(location, GetEVP_MD(a.nid), 0);
      EXPECT_EQ(value.AsHexString(), ToolDigest(a.name, path));
      EXPECT_EQ(value.GetAlgorithm(), a.nid);
      // The one-call form over the same bytes.
      EXPECT_EQ(HashData(Bytes(TestSupport::ReadWholeFile(path)), a.nid), value);
    }
  }
}

TEST(DigestTest, FileRangesAgreeWithTheTool) {
  TestSupport::TempDir dir;
  const std::string path = dir / "range";
  TestSupport::WriteWholeFile(path, PatternBytes(10000));
  const FileLocation location(Name(path));
  // With bs=1, dd counts skip and count in bytes, so they can be compared directly with file
  // offsets.
  const auto tool = [&](const std::string& dd) {
    const auto r = RunTool("dd if='" + path + "' bs=1 " + dd + " status=none | openssl dgst -sha256 -r");
    return r.output.substr(0, r.output.find(' '));
  };
  EXPECT_EQ(HashFile(location, SHA256(), 3000).AsHexString(), tool("skip=3000"));
  // The last argument is the offset where reading stops, not a length: 2149 - 100 = 2049 bytes,
  // the count given to dd. Left out, it means the end of the file.
  EXPECT_EQ(HashFile(location, SHA256(), 100, 2149).AsHexString(), tool("skip=100 count=2049"));
  EXPECT_EQ(HashFile(location, SHA256(), 0), HashFile(location, SHA256(), 0, 10000));
  // Past the end: the digest of nothing.
  EXPECT_EQ(HashFile(location, SHA256(), 20000), HashData(ConstData(), 672));
}

TEST(DigestTest, HashSetGivesEveryAskedDigestInOnePass) {
  TestSupport::TempDir dir;
  const std::string path = dir / "set";
  TestSupport::WriteWholeFile(path, PatternBytes(5000));
  HashSet set;
  HashFile(FileLocation(Name(path)), HashAlgorithmSet(64, 672), set);
  ASSERT_NE(set.Get(64), nullptr);
  ASSERT_NE(set.Get(672), nullptr);
  // An algorithm that was not asked for has no receiver, so Get returns null and callers must test
  // for it.
  EXPECT_EQ(set.Get(4), nullptr);
  EXPECT_EQ(set.Get(64)->Value().AsHexString(), ToolDigest("sha1", path));
  EXPECT_EQ(set.Get(672)->Value().AsHexString(), ToolDigest("sha256", path));

  HashSet none;
  // A set with no algorithms accepts the whole sequence of stream calls and simply produces
  // nothing.
  none(HashAlgorithmSet());
  none.Start();
  none.Receive(Bytes("ignored"));
  none.ReceiveEnd();
  for (const auto& a : kAlgorithms)
    EXPECT_EQ(none.Get(a.nid), nullptr);
}

TEST(DigestTest, ReceiverStates) {
  OpenSSLHashReceiver receiver;
  // The order is: choose the algorithm, Start, pass data, ReceiveEnd, then read Value. Leaving the
  // data out gives the digest of empty input.
  receiver(672);
  receiver.Start();
  receiver.ReceiveEnd();
  const OpenSSLHashValue first = receiver.Value();
  EXPECT_EQ(first.AsHexString(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(first.Length(), 32u);
  // Reading the value does not consume it, so a second read gives the same digest.
  EXPECT_EQ(receiver.Value(), first);

  // Started again, the receiver digests a new stream, in pieces.
  receiver.Start();
  // Both ways of passing data feed one stream, so the expected digest is that of "abc".
  receiver << Bytes("ab");
  receiver.Receive(Bytes("c"));
  receiver.ReceiveEnd();
  EXPECT_EQ(receiver.Value().AsHexString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Without a digest nothing can start.
  OpenSSLHashReceiver none;
  // Choosing an unsupported number raises nothing by itself; the error appears at Start.
  none(3L);
  EXPECT_THROW(none.Start(), NewDigestBIOFailed);
  EXPECT_THROW(HashData(Bytes("x"), 3L), NewDigestBIOFailed);
}

TEST(DigestTest, HexText) {
  const std::string lower = "a9993e364706816aba3e25717850c26c9cd0d89d";
  std::string upper = lower;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digits of either case parse to the same value, and text is given back in lower case.
  for (const std::string& text : {lower, upper}) {
    const OpenSSLHashValue v = MakeOpenSSLHashValueFromHex(Bytes(text), 64);
    EXPECT_EQ(v.Length(), 20u);
    EXPECT_EQ(v.GetAlgorithm(), 64);
    EXPECT_EQ(v.AsHexString(), lower);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(v.AsHexUString().begin()), v.AsHexUString().SizeInUnits()),
        lower);
    EXPECT_EQ(MakeOpenSSLHashValueFromHex(Bytes(text), U8("SHA-1")), v);
  }
  EXPECT_EQ(MakeOpenSSLHashValueFromHex(Bytes(lower), 64), HashData(Bytes("abc"), 64));

  struct Bad {
    std::string text;
    long nid;
  };
  // The digit count must be exactly twice the digest size, so SHA-1 needs 40: 39 and 41 both fail,
  // and so do 40 digits offered as SHA-256, which needs 64. The last two entries have the right
  // length but contain a space or a "g". Wrong length and wrong character raise the same
  // exception.
  const Bad bad[] = {{lower.substr(0, 39), 64},
                     {lower + "0", 64},
                     {std::string(130, 'a'), 674},
                     {lower, 672},
                     {std::string(), 64},
                     {lower.substr(0, 38) + " 0", 64},
                     {lower.substr(0, 39) + "g", 64}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_THROW(MakeOpenSSLHashValueFromHex(Bytes(b.text), b.nid), InvalidHexDigit);
    EXPECT_TRUE(TryMakeOpenSSLHashValueFromHex(Bytes(b.text), b.nid).IsNull());
  }
  // An unknown algorithm has its own exception, distinct from bad digits, whereas the Try form
  // reports both as a null value.
  EXPECT_THROW(MakeOpenSSLHashValueFromHex(Bytes(lower), 3), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(MakeOpenSSLHashValueFromHex(Bytes(lower), U8("sha3")), OpenSSLBadHashValueAlgorithm);
  EXPECT_TRUE(TryMakeOpenSSLHashValueFromHex(Bytes(lower), U8("sha3")).IsNull());
  EXPECT_FALSE(TryMakeOpenSSLHashValueFromHex(Bytes(std::string(128, 'F')), 674).IsNull());
}

TEST(DigestTest, ValueEqualityOrderAndAlgorithms) {
  // The same 32 bytes under two algorithms are unequal, yet neither is less than the other.
  // Ordering therefore cannot stand in for equality when algorithms are mixed. The constructor
  // also takes 32 bytes for SHA-1, so it does not tie the length to the algorithm.
  const std::string bytes(32, '\x11');
  const OpenSSLHashValue a(Bytes(bytes), 64), b(Bytes(bytes), 672);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  // Bytes are compared from the left and a prefix sorts before the longer value: 01 is less than
  // 01 00, and 01 ff is less than 02.
  EXPECT_TRUE(OpenSSLHashValue(ConstData("\x01"), 64) < OpenSSLHashValue(ConstData("\x01\x00"), 64));
  EXPECT_TRUE(OpenSSLHashValue(ConstData("\x01\xff"), 64) < OpenSSLHashValue(ConstData("\x02"), 64));

  const OpenSSLHashValue empty;
  // A value without an algorithm is not equal even to itself, so == cannot be used to find empty
  // values.
  EXPECT_FALSE(empty == empty);
  EXPECT_TRUE(empty.AsHexUString().IsEmpty());
  EXPECT_THROW(empty.GetAlgorithm(), OpenSSLNoAlgorithm);
  EXPECT_THROW(empty.GetAlgorithmName(), InvalidHashAlgorithmNID);

  // A signature name is accepted as an alias for its digest, and the value then reports the plain
  // digest name.
  OpenSSLHashValue v(Bytes(bytes), U8("rsa-sha256"));
  EXPECT_EQ(v.GetAlgorithm(), 672);
  const auto name = v.GetAlgorithmName();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.begin()), name.SizeInUnits()), "sha256");
  // The capacity is 64 bytes. One byte more leaves the value with length 0 instead of throwing, so
  // callers have to look at the length.
  v.SetData(Bytes(std::string(65, 'x')));
  EXPECT_EQ(v.Length(), 0u);
  v.SetData(Bytes(std::string(64, 'x')));
  EXPECT_EQ(v.Length(), 64u);

  try {
    // An unknown name is turned into number 0, which is what the message shows.
    OpenSSLHashValue bad(U8("sha3"));
    FAIL();
  } catch (const OpenSSLBadHashValueAlgorithm& e) {
    EXPECT_STREQ(e.what(), "Bad OpenSSLHashValue algorithm NID (0)");
  }
  EXPECT_THROW(OpenSSLHashValue(Bytes(bytes), 3L), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(v.SetAlgorithm(0L), OpenSSLBadHashValueAlgorithm);
  // The refused change left the earlier algorithm in place.
  EXPECT_EQ(v.GetAlgorithm(), 672);
}

TEST(DigestTest, Registry) {
  EXPECT_EQ(GetEVP_MD(0L), nullptr);
  EXPECT_EQ(GetEVP_MD(U8("sha3")), nullptr);
  // Name, number and accessor give the same pointer, so digests can be compared by address.
  EXPECT_EQ(GetEVP_MD(U8("SHA-256")), SHA256());
  EXPECT_EQ(GetEVP_MD(672L), SHA256());
  EXPECT_EQ(DefaultNonSecurityHash(), SHA256());
  EXPECT_STREQ(DefaultNonSecurityHashName(), "sha256");
  for (const auto& a : kAlgorithms)
    EXPECT_EQ(CryptoLib::EVP_MD_get_type(GetEVP_MD(a.nid)), a.nid);
}

// In a fresh process of this program (the "threadsafe" style runs only this test there), so that SHA-384 is
// asked for the first time by 16 threads at once however many digests the other tests registered here.
TEST(DigestTest, FirstRequestsRaceToOneRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 needs 16 equal, non-null pointers and a
  // registration count that rose by exactly one.
  EXPECT_EXIT(
      {
        const unsigned before = EVPInitializerTesting::RegistrationCount();
        std::vector<const EVP_MD*> seen(16);
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
          threads.emplace_back([&seen, i] { seen[i] = SHA384(); });
        for (auto& t : threads)
          t.join();
        bool same = true;
        for (auto* p : seen)
          same = same && p == seen[0] && p != nullptr;
        std::exit(same && EVPInitializerTesting::RegistrationCount() == before + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DigestTest, SHA1Tokens) {
  const auto text = [](const AutoUString<UTF8>& s) {
    return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
  };
  // The salt is appended to the data before hashing, so "abc" with "de" gives the token of
  // "abcde".
  EXPECT_EQ(text(SHA1Base64Salted(U8("abc"), U8("de"))), "A95sVwv+JL/DKMzXyka3bq2vQzQ");
  EXPECT_EQ(text(SHA1Base64(U8("abcde"))), "A95sVwv+JL/DKMzXyka3bq2vQzQ");
  EXPECT_EQ(text(SHA1Base64Salted(Bytes("abc"), ConstData())), text(SHA1Base64(Bytes("abc"))));
  // A SHA-1 digest of 20 bytes takes 28 Base64 characters including one "=", so the unpadded token
  // has 27 whatever the input length. The first pass, with i = 0, covers empty input.
  for (int i = 0; i < 50; ++i) {
    const auto bytes = SecureRandomBytes(static_cast<unsigned>(i));
    const std::string token = text(SHA1Base64(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    ASSERT_EQ(token.size(), 27u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
  }
  EXPECT_EQ(HashData(ConstData(), SHA256()).AsHexString(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
