/*
 * Tests decryption of streamed DER envelopes against messages made by the openssl command-line
 * tool. A test builds a message with Encrypt, often edits bytes at known offsets, and hands it
 * with credentials to a PKCS7Decryptor, whose call operator reads the header and picks the
 * recipient. ReadAll then draws the plaintext until Finished() is true. Sources with a known tail
 * show how many bytes were consumed, after success as well as after a refusal. The identities lie
 * in one directory shared by the suite, where each Encrypt call overwrites the files plain and
 * message.
 */
#include "trust/PKCS7Decryptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "crypto/ASN1Reading.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/PKCS7.h"
#include "crypto/X509Stack.h"
#include "formats/FormatError.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/EnvelopeLayoutSupport.h"

namespace {

using TestSupport::Hex;
using TestSupport::TrickleReader;

using TestSupport::FromHex;
using TestSupport::ReadRest;
// The size goes into the second argument, so contents of different lengths are made from different
// values. The same size must give the same bytes again, because the 64 KiB test encrypts
// Plaintext(20) and compares the result with a second call.
std::string Plaintext(std::size_t size) {
  return TestSupport::PatternBytes(size, 2463534242u + static_cast<uint32_t>(size));
}

// The way a consumer reads: until Finished() says so, into buffers of `room` bytes. Whatever came out before
// a failure, in the failing read too, is kept in `out`.
void ReadAll(DataReader& reader, uint32_t room, std::string& out) {
  std::vector<unsigned char> buffer(room);
  while (!reader.Finished()) {
    // A new Buffer over the same storage in each round, so that Written() covers this read alone.
    Buffer b(Data(buffer.data(), room));
    try {
      reader >> b;
    } catch (...) {
      // A failing read may already have put decrypted bytes into the buffer.
      // ADamagedLastBlockFailsAtTheEnd compares them, so they are saved before the exception goes
      // on.
      out += MakeString(b.Written());
      throw;
    }
    // A read that gives nothing is accepted just when it brought the end, as with empty content.
    // Otherwise the loop would spin for ever, so the assertion leaves the function, which it can
    // do because ReadAll returns void.
    ASSERT_TRUE(b.WrittenLength() > 0 || reader.Finished()) << "an unfinished reader gave nothing";
    out += MakeString(b.Written());
  }
}

// What was read before a failure is lost with the exception here, so tests that compare partial
// output call ReadAll themselves.
std::string Decrypt(const std::vector<EncryptionCredentials>& credentials, DataReader& source,
                    uint32_t room) {
  PKCS7Decryptor decryptor;
  std::string out;
  ReadAll(decryptor(credentials, source), room, out);
  return out;
}

using TestSupport::ElementEnd;
using TestSupport::HeaderLength;
using TestSupport::kSetAt;

// Keys and certificates for the suite, made once with the command-line tool: recipients a and b, a third
// certificate c, and a2, which has a's issuer but another serial number.
class PKCS7DecryptorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    // Serial numbers of one length, so that the tool's sorted recipient SET always has a before b.
    MakeIdentity("a", "/CN=a", "-set_serial 1001");
    MakeIdentity("b", "/CN=b", "-set_serial 1002");
    MakeIdentity("c", "/CN=c", "-set_serial 1003");
    // "req -x509" makes a self-signed certificate, so repeating the subject /CN=a also repeats a's
    // issuer name.
    MakeIdentity("a2", "/CN=a", "-set_serial 1004");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static void MakeIdentity(const std::string& name, const std::string& subject, const std::string& extra) {
    Tool("req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + subject + " " + extra + " -keyout " +
         (*dir / (name + ".key")) + " -out " + (*dir / (name + ".crt")));
    // Credentials() reads key and certificate from this one file, the key first. The separate .key
    // and .crt files serve the command-line tool.
    TestSupport::WriteWholeFile(*dir / (name + ".pvk"),
                                TestSupport::ReadWholeFile(*dir / (name + ".key")) +
                                    TestSupport::ReadWholeFile(*dir / (name + ".crt")));
  }
  static std::string Tool(const std::string& arguments) {
    const auto result = TestSupport::RunTool("openssl " + arguments + " 2>&1");
    // EXPECT and not ASSERT, since the function returns a value. A failed command is reported with
    // its error output, which 2>&1 merges in, and the test goes on.
    EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
    return result.output;
  }
  static std::string Path(const std::string& name) { return *dir / name; }

  // The peer's streamed envelope of the content for the named recipients, in that order.
  static std::string Encrypt(const std::string& content, const std::string& recipients = "a.crt b.crt",
                             const std::string& options = "-binary -stream -outform DER -aes256") {
    TestSupport::WriteWholeFile(Path("plain"), content);
    std::string certificates;
    for (std::size_t at = 0; at < recipients.size();) {
      // For "a.crt b.crt" the first space is at 5, which gives a.crt and sets at to 6. The next
      // find returns npos, min turns that into the length 11, which gives b.crt, and at = 12 ends
      // the loop.
      const std::size_t end = std::min(recipients.find(' ', at), recipients.size());
      certificates += " " + Path(recipients.substr(at, end - at));
      at = end + 1;
    }
    // Both file names are fixed, so callers work from the returned string and not from the file.
    // LayoutRefusals also signs whatever the last call left in plain.
    Tool("smime -encrypt " + options + " -in " + Path("plain") + " -out " + Path("message") + certificates);
    return TestSupport::ReadWholeFile(Path("message"));
  }

  // Loads from disk on each call, so a test can move the key out of one result or replace it
  // without touching another.
  static EncryptionCredentials Credentials(const std::string& name) {
    const std::string path = Path(name + ".pvk");
    const auto* b = reinterpret_cast<const uint8_t*>(path.data());
    return ReadEncryptionCredentials(FileLocation(UStringRef<UTF8>(b, b + path.size())));
  }

  static AutoX509 Certificate(const std::string& name) { return std::move(Credentials(name).certificate); }

  // Made before the first test and deleted after the last, so tests have to leave the identity
  // files in it unchanged.
  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* PKCS7DecryptorTest::dir = nullptr;

TEST_F(PKCS7DecryptorTest, ThePeersLayout) {
  const std::string message = Encrypt("abc");
  // 2 + 11 + 2 + 2 + 3 bytes stand before the SET tag, which puts kSetAt at 20: the indefinite
  // ContentInfo, the envelopedData OID, the [0] wrapper, the indefinite EnvelopedData and version
  // 0. The literal offsets 13 to 19 in LayoutRefusals rest on this.
  EXPECT_EQ(Hex(message.substr(0, kSetAt + 1)), "3080"
                                                "06092a864886f70d010703"
                                                "a080"
                                                "3080"
                                                "020100"
                                                "31");
  const std::size_t header = HeaderLength(message);
  // The last 44 header bytes are 2 for the indefinite EncryptedContentInfo, 11 for the data OID
  // and 2 + 29 for the algorithm identifier, whose length octet is 1d. The header therefore ends
  // right before the content's own tag.
  EXPECT_EQ(Hex(message.substr(header - 44, 15)), "3080"
                                                  "06092a864886f70d010701"
                                                  "301d");
  EXPECT_EQ(Hex(message.substr(header, 4)), "a0800410");
  // The three bytes of abc are padded to one block of 16. In front of it stand a0 80 and 04 10,
  // behind it five 00 00 pairs: the content's own and one for each of the four indefinite layers
  // around it.
  EXPECT_EQ(message.size(), header + 4 + 16 + 10);
  EXPECT_EQ(Hex(message.substr(message.size() - 10)), "00000000000000000000");
}

TEST_F(PKCS7DecryptorTest, ContentComesOutByteForByte) {
  const std::vector<EncryptionCredentials> credentials = {Credentials("a")};
  // No content, less than a block, exactly one block (which is followed by a whole block of
  // padding), 4096 and one less, and one byte over 1 MiB.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{(1u << 20) + 1}}) {
    const std::string plain = Plaintext(size);
    const std::string message = Encrypt(plain);
    for (const uint32_t step : {65536u, 1u}) {
      for (const uint32_t room : {1u, 7u, 4096u, 65536u}) {
        SCOPED_TRACE("size " + std::to_string(size) + " step " + std::to_string(step) + " room " +
                     std::to_string(room));
        // The Z stands for data that follows the message in the same source. A decryptor that read
        // ahead would swallow it.
        TrickleReader source(message + "Z", step);
        PKCS7Decryptor decryptor;
        std::string out;
        ReadAll(decryptor(credentials, source), room, out);
        EXPECT_TRUE(out == plain) << out.size();
        // The closing pairs were read, and nothing after them.
        EXPECT_EQ(ReadRest(source), "Z");
        EXPECT_TRUE(decryptor.Finished());
        // A read after the end gives no bytes and no exception.
        BufferOfSize<8> more;
        decryptor >> more;
        EXPECT_EQ(more.WrittenLength(), 0u);
      }
    }
  }
}

TEST_F(PKCS7DecryptorTest, FinishedOnlyAfterTheClosingPairs) {
  const std::string plain = Plaintext(100);
  const std::string message = Encrypt(plain);
  TrickleReader source(message + "Z", 65536);
  PKCS7Decryptor decryptor;
  decryptor({Credentials("b")}, source);
  std::string out(100, '\0');
  // The buffer has exactly the plaintext's length, so the reader gets no further read in which to
  // notice the end. The padding and the closing pairs must be consumed all the same.
  decryptor >> Data(reinterpret_cast<unsigned char*>(out.data()), 100);
  EXPECT_TRUE(out == plain);
  EXPECT_TRUE(decryptor.Finished());
  EXPECT_EQ(ReadRest(source), "Z");

  // Without them the end is not reached: the missing pairs are the source's NoMoreData.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    // Of the five pairs, a cut of 1 leaves half of the last, 2 drops it whole, and 7 leaves the
    // content's own pair and half of the next. The ciphertext is complete each time, so the whole
    // plaintext comes out before the failure.
    TrickleReader shortSource(message.substr(0, message.size() - cut), 65536);
    PKCS7Decryptor cutDecryptor;
    std::string got;
    EXPECT_THROW(ReadAll(cutDecryptor({Credentials("a")}, shortSource), 4096, got), NoMoreData) << cut;
    EXPECT_TRUE(got == plain);
  }
}

TEST_F(PKCS7DecryptorTest, TheMessagesFirstMatchingRecipientIsUsed) {
  const std::string plain = Plaintext(5000);
  const std::string message = Encrypt(plain);
  const auto run = [&](const std::vector<EncryptionCredentials>& credentials) {
    ConstDataReader source(ConstData(message.data(), static_cast<uint32_t>(message.size())));
    return Decrypt(credentials, source, 4096);
  };
  EXPECT_TRUE(run({Credentials("b"), Credentials("a")}) == plain);
  EXPECT_TRUE(run({Credentials("b")}) == plain);
  EXPECT_TRUE(run({Credentials("c"), Credentials("b")}) == plain);
  // Credentials in the reverse order of the recipients: a, the message's first, is chosen even so, as its
  // key (b's here) shows.
  EncryptionCredentials wrongKey = Credentials("a");
  // The b credentials on their own would decrypt this message, so the failure also shows that no
  // other recipient is tried once a has been chosen.
  wrongKey.privateKey = std::move(Credentials("b").privateKey);
  EXPECT_THROW(run({Credentials("b"), wrongKey}), PKCS7DataDecodeFailed);
  // The tool sorts the set (a before b); with the recipient infos swapped, b is the first.
  const std::size_t setEnd = ElementEnd(message, kSetAt);
  // Two recipient infos for 2048-bit keys take more than 255 bytes, so the SET's header is 31 82
  // and two length octets. Its first element starts at kSetAt + 4.
  const std::size_t firstEnd = ElementEnd(message, kSetAt + 4);
  // Swapping the two elements keeps their total size, so the SET's length octets remain right.
  const std::string swapped = message.substr(0, kSetAt + 4) + message.substr(firstEnd, setEnd - firstEnd) +
                              message.substr(kSetAt + 4, firstEnd - kSetAt - 4) + message.substr(setEnd);
  const auto runSwapped = [&](const std::vector<EncryptionCredentials>& credentials) {
    ConstDataReader source(ConstData(swapped.data(), static_cast<uint32_t>(swapped.size())));
    return Decrypt(credentials, source, 4096);
  };
  EXPECT_TRUE(runSwapped({Credentials("a"), Credentials("b")}) == plain);
  EncryptionCredentials bWithWrongKey = Credentials("b");
  bWithWrongKey.privateKey = std::move(Credentials("a").privateKey);
  EXPECT_THROW(runSwapped({Credentials("a"), bWithWrongKey}), PKCS7DataDecodeFailed);
  // In the unswapped message a is first, so the broken b credentials are not used.
  EXPECT_TRUE(run({Credentials("a"), bWithWrongKey}) == plain);

  // Credentials match by certificate even when their key is empty: a is chosen and fails, though b
  // could have decrypted.
  EncryptionCredentials noKey = Credentials("a");
  noKey.privateKey = AutoEVP_PKEY();
  EXPECT_THROW(run({Credentials("b"), noKey}), PKCS7DataDecodeFailed);
}

TEST_F(PKCS7DecryptorTest, NoMatchingRecipientLeavesTheSourceAfterTheHeader) {
  const std::string message = Encrypt("content");
  const std::size_t header = HeaderLength(message);
  // No credentials at all, a stranger's, a2 with a's issuer but another serial number, and
  // default-constructed ones. The a2 list shows that the issuer alone makes no match.
  const std::vector<std::vector<EncryptionCredentials>> lists = {
      {}, {Credentials("c")}, {Credentials("a2"), Credentials("c")}, {EncryptionCredentials()}};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    TrickleReader source(message, 1);
    PKCS7Decryptor decryptor;
    EXPECT_THROW(decryptor(lists[i], source), NoMatchingRecipient);
    // The header is read whole before the refusal, so what remains begins with the content's a0
    // 80.
    EXPECT_TRUE(ReadRest(source) == message.substr(header));
    // A consumer that went on anyway sees no end.
    EXPECT_THROW(decryptor.Finished(), NoMatchingRecipient);
  }
}

TEST_F(PKCS7DecryptorTest, LayoutRefusals) {
  const std::string message = Encrypt(Plaintext(40));
  const std::string definite = Encrypt("abc", "a.crt", "-binary -outform DER -aes256");
  ASSERT_EQ(Hex(definite.substr(0, 1)), "30");
  // These two checks make sure that the first case below meets a correct SEQUENCE tag and is
  // refused for its definite length.
  ASSERT_NE(Hex(definite.substr(1, 1)), "80");
  // Streamed only with the content inside.
  Tool("smime -sign -nodetach -binary -stream -outform DER -signer " + Path("a.crt") + " -inkey " +
       Path("a.key") + " -in " + Path("plain") + " -out " + Path("signed"));
  const std::string signedData = TestSupport::ReadWholeFile(Path("signed"));
  // The signed message begins like the envelope, with an indefinite SEQUENCE and an OID of nine
  // bytes, so its refusal after 2 + 11 = 13 bytes is due to the OID's value.
  ASSERT_EQ(Hex(signedData.substr(0, 4)), "30800609");
  // The SET's length keeps its value but is written as 85 00 00 00 and the two old octets. The
  // octet 85 is already refused, so reading stops at kSetAt + 2, before the five octets.
  std::string fiveOctets = message.substr(0, kSetAt) + FromHex("3185000000") + message.substr(kSetAt + 2, 2) +
                           message.substr(kSetAt + 4);
  struct Case {
    std::string name;
    std::string message;
    enum { Format, Decode } error;
    // The bytes read when it fails.
    std::size_t read;
  };
  // The read count is the position just behind the byte that is refused. The [0] tag at offset 13
  // fails after 14 bytes, the EnvelopedData length at 16 after 17 and the version's length at 18
  // after 19.
  const Case cases[] = {
      {"definite ContentInfo", definite, Case::Format, 2},
      {"signed data", signedData, Case::Format, 13},
      {"five length octets", fiveOctets, Case::Decode, kSetAt + 2},
      {"A1 for A0", message.substr(0, 13) + "\xA1" + message.substr(14), Case::Format, 14},
      {"definite EnvelopedData", message.substr(0, 16) + "\x81" + message.substr(17), Case::Format, 17},
      {"indefinite version", message.substr(0, 18) + "\x80" + message.substr(19), Case::Decode, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader source(c.message, 1);
    PKCS7Decryptor decryptor;
    if (c.error == Case::Format)
      EXPECT_THROW(decryptor({Credentials("a")}, source), FormatError);
    else
      EXPECT_THROW(decryptor({Credentials("a")}, source), ASN1Decode_Failed);
    EXPECT_EQ(ReadRest(source).size(), c.message.size() - c.read);
  }
}

TEST_F(PKCS7DecryptorTest, TruncationAtEveryByte) {
  const std::string message = Encrypt(Plaintext(40));
  const std::vector<EncryptionCredentials> credentials = {Credentials("a")};
  // The full length is left out, as it would succeed. A prefix may end in either of the two
  // exceptions caught below, and one of another type escapes and fails the test.
  for (std::size_t cut = 0; cut < message.size(); ++cut) {
    SCOPED_TRACE(cut);
    ConstDataReader source(ConstData(message.data(), static_cast<uint32_t>(cut)));
    try {
      Decrypt(credentials, source, 7);
      ADD_FAILURE() << "read to the end";
    } catch (const NoMoreData&) {
    } catch (const FormatError&) {
    }
  }
}

TEST_F(PKCS7DecryptorTest, AChangedClosingPairIsAFormatError) {
  const std::string plain = Plaintext(33);
  const std::string message = Encrypt(plain);
  // The content's own 00 00 and the four pairs behind it.
  for (std::size_t back = 1; back <= 10; ++back) {
    SCOPED_TRACE(back);
    std::string changed = message;
    // The last ten bytes are all zero. An odd back hits the second byte of a pair and an even one
    // the first, so 1 changes the message's last byte and 10 the first byte of the pair that ends
    // the content.
    changed[changed.size() - back] = '\x01';
    ConstDataReader source(ConstData(changed.data(), static_cast<uint32_t>(changed.size())));
    std::string out;
    PKCS7Decryptor decryptor;
    EXPECT_THROW(ReadAll(decryptor({Credentials("a")}, source), 4096, out), FormatError);
    // Asked again, with sound pairs still behind, it does not turn into an end.
    EXPECT_THROW(decryptor.Finished(), FormatError);
  }
}

// A reader that never ends, counting what it gave.
class EndlessReader : public DataReader {
public:
  explicit EndlessReader(std::string start) : start_(std::move(start)) {}
  void Reset() override {}
  bool Finished() const override { return false; }
  DataReader& operator>>(Buffer& b) override {
    const uint32_t n = b.FreeLength();
    // Fills each buffer completely, first from the start text and then with zeros, so a decryptor
    // that asks for more never meets an end or a short read.
    for (uint32_t i = 0; i < n; ++i)
      b.Put(given_ + i < start_.size() ? static_cast<unsigned char>(start_[given_ + i]) : 0);
    given_ += n;
    return *this;
  }
  using DataReader::operator>>;
  // Grows by the free room of each buffer passed in, so it tells how much was asked for.
  std::size_t given_ = 0;

private:
  std::string start_;
};

// Resident memory as Linux reports it. From a line such as "VmRSS:  5120 kB" the six characters of
// the label are skipped, and stol passes over the blanks and stops at the unit, giving 5120. The
// result is -1 if there is no such line.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

TEST_F(PKCS7DecryptorTest, HeaderElementsAreLimitedTo64KiB) {
  const std::string message = Encrypt(Plaintext(20));
  // The SET announces 7fffffff, or 2147483647, bytes. The string ends right behind these length
  // octets, after 20 + 6 = 26 bytes.
  const std::string huge = message.substr(0, kSetAt) + FromHex("31847fffffff");
  {
    TrickleReader source(huge + "12345678", 65536);
    PKCS7Decryptor decryptor;
    EXPECT_THROW(decryptor({Credentials("a")}, source), ASN1Decode_Failed);
    EXPECT_EQ(ReadRest(source), "12345678");
  }
  {
    // Behind it as much as the length promises: nothing of it is read.
    const long before = ResidentKiB();
    EndlessReader source(huge);
    PKCS7Decryptor decryptor;
    EXPECT_THROW(decryptor({Credentials("a")}, source), ASN1Decode_Failed);
    EXPECT_EQ(source.given_, huge.size());
    // Growth below 4 MiB shows that the promised 2 GiB were not brought into memory.
    EXPECT_LT(ResidentKiB() - before, 4096);
  }
  // The version as an INTEGER element of 64 KiB exactly still reads (1 + 4 + 65531 bytes), one byte more not.
  for (const std::size_t content : {std::size_t{65531}, std::size_t{65532}}) {
    SCOPED_TRACE(content);
    // For 65531, which is FFFB, this gives 02 83 FF FB and then the content, 01 followed by 65530
    // bytes of 07. The length octets are one short until the insert below.
    std::string integer = FromHex("0283") + static_cast<char>(content >> 8 & 0xFF) +
                          static_cast<char>(content & 0xFF) + "\x01" + std::string(content - 1, '\x07');
    // Puts the high octet in front, 02 83 00 FF FB, so that three length octets follow the 83.
    integer.insert(2, 1, '\0');
    // Takes the place of the version's three bytes 02 01 00 at 17 to 19. The smaller integer
    // decrypts although it is not 0, so the version's value is not held against a message.
    const std::string big = message.substr(0, 17) + integer + message.substr(kSetAt);
    ConstDataReader source(ConstData(big.data(), static_cast<uint32_t>(big.size())));
    if (content == 65531)
      EXPECT_TRUE(Decrypt({Credentials("a")}, source, 4096) == Plaintext(20));
    else
      EXPECT_THROW(Decrypt({Credentials("a")}, source, 4096), ASN1Decode_Failed);
  }
}

TEST_F(PKCS7DecryptorTest, ADamagedLastBlockFailsAtTheEnd) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{20}, std::size_t{4096}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string plain = Plaintext(size);
    // The changed block decrypts to noise whose padding still passes once in about 256 tries: the peer's
    // own decryption tells which messages fail, and one that does is taken.
    std::string changed;
    // Each Encrypt call uses a new random key, so a retry gets new noise. A message that the tool
    // still accepts is cleared and tried again, and after eight of those the assertion below
    // fails.
    for (int attempt = 0; attempt < 8 && changed.empty(); ++attempt) {
      changed = Encrypt(plain);
      // The last ten bytes are closing pairs, so the eleventh from the end is the last byte of
      // ciphertext. In CBC mode a change there garbles the final block and leaves the earlier ones
      // whole.
      changed[changed.size() - 11] ^= 0x01;
      TestSupport::WriteWholeFile(Path("changed"), changed);
      if (TestSupport::RunTool("openssl smime -decrypt -binary -inform DER -in " + Path("changed") +
                               " -recip " + Path("a.crt") + " -inkey " + Path("a.key") +
                               " -out /dev/null 2>/dev/null")
              .status == 0)
        changed.clear();
    }
    ASSERT_FALSE(changed.empty());
    for (const uint32_t room : {1u, 65536u}) {
      ConstDataReader source(ConstData(changed.data(), static_cast<uint32_t>(changed.size())));
      PKCS7Decryptor decryptor;
      std::string out;
      EXPECT_THROW(ReadAll(decryptor({Credentials("a")}, source), room, out), BIOReadFailed);
      // Every block but the last came out, and as it was.
      EXPECT_TRUE(out == plain.substr(0, size / 16 * 16)) << out.size();
      // No later call reports an end.
      EXPECT_THROW(decryptor.Finished(), BIOReadFailed);
    }
  }
}

TEST_F(PKCS7DecryptorTest, EncryptedTextHasAllRecipients) {
  const std::string message = Encrypt("x");
  const ConstData bytes(message.data(), static_cast<uint32_t>(message.size()));
  const auto stack = [&](std::initializer_list<const char*> names) {
    AutoX509Stack s = CreateX509Stack();
    for (const char* name : names)
      PushX509(s, Certificate(name).Get());
    return s;
  };
  // With no certificates asked for, as an empty or a null stack, the answer is true, yet the
  // header is still parsed, as the short and damaged inputs below show.
  EXPECT_TRUE(EncryptedTextHasAllRecipients(stack({}).Get(), bytes));
  EXPECT_TRUE(EncryptedTextHasAllRecipients(nullptr, bytes));
  EXPECT_TRUE(EncryptedTextHasAllRecipients(stack({"b", "a"}).Get(), bytes));
  // The check goes one way: the given certificates must be among the recipients, and a further
  // recipient such as b does not matter.
  EXPECT_TRUE(EncryptedTextHasAllRecipients(stack({"a"}).Get(), bytes));
  EXPECT_FALSE(EncryptedTextHasAllRecipients(stack({"a", "c"}).Get(), bytes));
  EXPECT_FALSE(EncryptedTextHasAllRecipients(stack({"a2"}).Get(), bytes));
  // The header alone is enough.
  EXPECT_TRUE(
      EncryptedTextHasAllRecipients(stack({"a", "b"}).Get(), bytes.BoundedHead(HeaderLength(message))));
  // Thirty bytes end inside the recipient SET, which starts at 20.
  EXPECT_THROW(EncryptedTextHasAllRecipients(stack({}).Get(), bytes.BoundedHead(30)), NoMoreData);
  std::string damaged = message;
  // Offset 1 is the outer length octet, and 82 in place of 80 makes that length definite.
  damaged[1] = '\x82';
  EXPECT_THROW(EncryptedTextHasAllRecipients(
                   stack({}).Get(), ConstData(damaged.data(), static_cast<uint32_t>(damaged.size()))),
               FormatError);
}

} // namespace
