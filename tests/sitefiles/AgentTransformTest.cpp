/*
 * Checks that a transform record survives writing and reading, and that content pushed through the
 * matching encoder and decoder comes back unchanged. A record is a zero byte, a type byte (0
 * plain, 1 compressed, 2 encrypted) and, for type 2, a 16-byte IV and a 32-byte key. Encode and
 * Decode bind a coder to a collecting receiver, then drive Start, the pieces and ReceiveEnd
 * through the receiver they get back. The openssl tool judges the cipher text independently, so a
 * mistake shared by encoder and decoder would still show.
 */
#include "sitefiles/AgentTransform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Hex.h"
#include "crypto/BIO.h"
#include "sitefiles/CompressedFile.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

Bytes Pattern(std::size_t n, uint32_t seed) {
  const std::string s = TestSupport::PatternBytes(n, seed);
  return Bytes(s.begin(), s.end());
}

ConstData View(const Bytes& b) {
  return ConstData(b.data(), static_cast<uint32_t>(b.size()));
}

TEST(AgentTransform, RecordsAreTypeAndForEncryptionIVAndKey) {
  const Bytes iv = Pattern(16, 1), key = Pattern(32, 2);
  // The explicit length 2 is needed because a std::string built from the bare literal would stop
  // at its first zero byte and be empty.
  EXPECT_EQ(WriteSTDFileTransform(STDFileTransform::Plain()), std::string("\0\0", 2));
  EXPECT_EQ(WriteSTDFileTransform(STDFileTransform::Compressed()), std::string("\0\1", 2));
  const std::string encrypted = WriteSTDFileTransform(STDFileTransform::Encrypted(View(iv), View(key)));
  EXPECT_EQ(encrypted,
            std::string("\0\2", 2) + std::string(iv.begin(), iv.end()) + std::string(key.begin(), key.end()));

  // Each record reads back to its transform, and nothing is left.
  for (const STDFileTransform& t : {STDFileTransform::Plain(), STDFileTransform::Compressed(),
                                    STDFileTransform::Encrypted(View(iv), View(key))}) {
    const std::string record = WriteSTDFileTransform(t);
    ConstBuffer in(View(record));
    EXPECT_EQ(ReadSTDFileTransform(in), t);
    EXPECT_TRUE(in.IsEmpty());
  }
}

TEST(AgentTransform, MalformedRecordsRaiseTheirTexts) {
  // The record is a std::string because its zero bytes have to survive, which a plain C string
  // would not allow.
  struct Case {
    std::string record;
    const char* message;
  };
  // The cases follow the order of the checks: first byte, presence of the type, known type, then
  // length. An encrypted record needs 16 + 32 = 48 bytes after its two leading ones, so 47 is the
  // longest that still fails, and a missing IV is reported with the key's text as well.
  const Case cases[] = {
      {"", "Invalid agent-transform (incompatible version)"},
      {std::string("\1\0", 2), "Invalid agent-transform (incompatible version)"},
      {std::string("\0", 1), "Invalid agent-transform (type is missing)"},
      {std::string("\0\3", 2), "Invalid agent-transform (unknown type)"},
      {std::string("\0\xff", 2), "Invalid agent-transform (unknown type)"},
      {std::string("\0\2", 2), "Invalid agent-transform (encryption key size is too short)"},
      {std::string("\0\2", 2) + std::string(47, 'k'),
       "Invalid agent-transform (encryption key size is too short)"},
  };
  for (const Case& c : cases) {
    ConstBuffer in(View(c.record));
    try {
      ReadSTDFileTransform(in);
      ADD_FAILURE() << "no error for " << HexEncode(View(c.record));
    } catch (const InvalidSTDFileTransform& e) {
      EXPECT_STREQ(e.what(), c.message) << HexEncode(View(c.record));
    }
  }
}

TEST(AgentTransform, ReadingTakesOnlyTheRecord) {
  const std::string tail(12, 't');
  std::string record = std::string("\0\2", 2);
  // The bytes count from 0 to 47, so a field read from a shifted position cannot compare equal:
  // the IV must be 0 to 15 and the key 16 to 47.
  for (int i = 0; i < 48; ++i)
    record.push_back(static_cast<char>(i));
  const std::string input = record + tail;
  ConstBuffer in(View(input));
  const STDFileTransform t = ReadSTDFileTransform(in);
  EXPECT_EQ(t.type, STDFileTransform::encrypted);
  EXPECT_EQ(t.iv, Bytes(record.begin() + 2, record.begin() + 18));
  EXPECT_EQ(t.key, Bytes(record.begin() + 18, record.begin() + 50));
  EXPECT_EQ(MakeString(in.Remaining()), tail);

  const std::string plainInput("\0\0rest", 6);
  ConstBuffer plain(View(plainInput));
  EXPECT_EQ(ReadSTDFileTransform(plain), STDFileTransform::Plain());
  EXPECT_EQ(MakeString(plain.Remaining()), "rest");
}

TEST(AgentTransform, CopiesAndMovesKeepTheirOwnBytes) {
  const Bytes iv = Pattern(16, 3), key = Pattern(32, 4);
  STDFileTransform a = STDFileTransform::Encrypted(View(iv), View(key));
  STDFileTransform b = a;
  // Flipping a bit changes the byte whatever its value, so a and b must differ unless they share
  // storage.
  b.key[0] ^= 1;
  EXPECT_NE(a, b);
  STDFileTransform c;
  c = std::move(b);
  EXPECT_EQ(c.key[0], key[0] ^ 1);
  EXPECT_EQ(b, STDFileTransform::Plain()); // NOLINT(bugprone-use-after-move): the moved-from state is plain
  // Here the target already holds an encrypted transform, so assignment has to replace old bytes
  // and not just fill an empty object.
  c = a;
  EXPECT_EQ(c, a);
}

// The piece size must not be 0, or the loop would never advance. Empty content skips the loop and
// sends just Start and ReceiveEnd. The counters require the target to see exactly one start and
// one end, however many pieces went in.
std::string Encode(const STDFileTransform& t, const std::string& plain, std::size_t piece) {
  STDFileEncoder encoder;
  TestSupport::CollectingReceiver out;
  DataReceiver& in = encoder(out, t);
  in.Start();
  for (std::size_t at = 0; at < plain.size(); at += piece)
    in.Receive(View(plain.substr(at, piece)));
  in.ReceiveEnd();
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  return out.data;
}

// Errors from the decoder leave through here unchanged, which the test with another key relies on.
std::string Decode(const STDFileTransform& t, const std::string& coded, std::size_t piece) {
  STDFileDecoder decoder;
  TestSupport::CollectingReceiver out;
  DataReceiver& in = decoder(out, t);
  in.Start();
  for (std::size_t at = 0; at < coded.size(); at += piece)
    in.Receive(View(coded.substr(at, piece)));
  in.ReceiveEnd();
  return out.data;
}

// The command-line tool is the oracle for the cipher text; the decoder must give the content back.
TEST(AgentTransform, EncryptedContentIsWhatTheToolDecrypts) {
  TestSupport::TempDir dir;
  const Bytes iv = Pattern(16, 5), key = Pattern(32, 6);
  const STDFileTransform t = STDFileTransform::Encrypted(View(iv), View(key));
  // Padding always adds 1 to 16 bytes, so a multiple of 16 grows by a whole block: 1 gives 16, 16
  // gives 32 and 17 gives 32. The piece sizes 4099 and 777 are not multiples of 16, so cipher
  // blocks straddle the pieces.
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{1} << 20}) {
    const std::string plain = TestSupport::PatternBytes(n, static_cast<uint32_t>(n));
    const std::string coded = Encode(t, plain, 4099);
    EXPECT_EQ(coded.size(), (n / 16 + 1) * 16) << n;
    TestSupport::WriteFileBytes(dir / "coded", coded);
    const std::string opened =
        TestSupport::CommandOutput("openssl enc -d -aes-256-cbc -K " + HexEncode(View(key)) + " -iv " +
                                   HexEncode(View(iv)) + " -in " + (dir / "coded"));
    EXPECT_TRUE(opened == plain) << n;
    EXPECT_TRUE(Decode(t, coded, 777) == plain) << n;
  }
}

TEST(AgentTransform, ADecoderWithAnotherKeyFailsAtTheEnd) {
  const Bytes iv = Pattern(16, 7), key = Pattern(32, 8);
  Bytes otherKey = key;
  otherKey[31] ^= 0x80;
  // CBC itself does not notice a wrong key; the damage shows in the padding of the last block.
  // About one wrong key in 256 still yields valid padding by chance, so other seeds or content
  // here could make the expected exception disappear.
  const std::string coded =
      Encode(STDFileTransform::Encrypted(View(iv), View(key)), std::string(100, 'x'), 100);
  EXPECT_THROW(Decode(STDFileTransform::Encrypted(View(iv), View(otherKey)), coded, 100), FlushBIOFailed);
}

TEST(AgentTransform, CompressedContentIsTheWrapperAndComesBack) {
  // The run of 70000 equal letters makes the size comparison below hold even if the pattern half
  // does not shrink at all.
  const std::string plain = TestSupport::PatternBytes(70000, 9) + std::string(70000, 'a');
  const std::string coded = Encode(STDFileTransform::Compressed(), plain, 1000);
  ASSERT_GE(coded.size(), 12u);
  EXPECT_TRUE(View(coded).StartsWith(CompressedFileSignature()));
  EXPECT_LT(coded.size(), plain.size());
  // Every split of the head, the signature cut included.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{4096}})
    EXPECT_TRUE(Decode(STDFileTransform::Compressed(), coded, piece) == plain) << piece;
}

// The decoder cannot judge the signature until it has eight bytes, so it must release what it held
// back. "##SC001" is the hardest case: seven matching bytes in pieces of 3, 3 and 1, and then the
// end instead of the zero byte.
TEST(AgentTransform, CompressedDecoderPassesOtherContentThrough) {
  for (const std::string& content :
       {std::string(), std::string("short"), std::string("##SC001"), TestSupport::PatternBytes(5000, 10)})
    EXPECT_TRUE(Decode(STDFileTransform::Compressed(), content, 3) == content) << content.size();
}

TEST(AgentTransform, PlainPassesStraightToTheTarget) {
  STDFileEncoder encoder;
  STDFileDecoder decoder;
  TestSupport::CollectingReceiver out;
  // Comparing addresses shows that no adapter is put in between: the caller feeds the target
  // itself.
  EXPECT_EQ(&encoder(out, STDFileTransform::Plain()), &out);
  EXPECT_EQ(&decoder(out, STDFileTransform::Plain()), &out);
}

TEST(AgentTransform, OneEncoderServesOneStreamAfterAnother) {
  STDFileEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    // The target lives for one round, so the second binding happens after the first target is gone
    // and must not touch it.
    TestSupport::CollectingReceiver out;
    StartReceiveAndEnd(encoder(out, STDFileTransform::Compressed()), ConstData("again and again"));
    EXPECT_EQ(Decode(STDFileTransform::Compressed(), out.data, 64), "again and again") << round;
  }
}

} // namespace
