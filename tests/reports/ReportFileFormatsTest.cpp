/*
 * Checks the writers of plain ##SN001 files and encrypted ##SE001 files, the reader of the
 * encrypted form and the encryptor for several recipients. Each writer is bound with operator() to
 * an output, then driven by Start, Receive and ReceiveEnd in that order; the tests compare the
 * bytes that come out with fixed layouts, feed them back through the reader, or hand them to the
 * openssl command-line tool. The encrypted tests share one temporary directory, whose keys and
 * certificates are made once for the suite. Both forms open with an 8-byte signature, so offsets
 * into a message behind it are counted from 8.
 */
#include "reports/forward/ReportFileFormats.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "crypto/ASN1Reading.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "formats/FormatError.h"
#include "platform/FileLocation.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/EnvelopeLayoutSupport.h"

namespace {

using TestSupport::FromHex;
using TestSupport::Hex;
using TestSupport::ReadRest;
using TestSupport::TrickleReader;

// The view owns nothing. A temporary such as the result of substr lives until the end of the full
// expression, so it may be viewed inside the call that consumes it, but the view must not be kept
// longer.
ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

FileLocation Location(const std::string& path) {
  return FileLocation(TestSupport::Utf8(path));
}

// The second argument changes with the size, so that contents of different lengths are not simply
// asked for with the same value.
std::string Plaintext(std::size_t size) {
  return TestSupport::PatternBytes(size, 40503u + static_cast<uint32_t>(size));
}

// ---- ##SN001 ----------------------------------------------------------------

class UncompressedFileTest : public ::testing::Test {
protected:
  // The content written through the writer into a new file from `start` on, in pieces of 2 bytes.
  std::string WriteToFile(UncompressedFileWriter& writer, const std::string& name, const std::string& content,
                          const std::string& before = "") {
    const std::string path = dir / name;
    TestSupport::WriteFileBytes(path, before);
    {
      FileWritingPath file(Location(path), FileWritingPath::OpenExistingFile());
      // The start offset is the length of what the file already holds, so the new content goes
      // behind it. The inner scope ends the file object before the bytes are read back.
      DataReceiver& in = writer(file, before.size());
      in.Start();
      // "abc" arrives as "ab" and "c", so the CRC has to be carried across calls. Empty content
      // makes no Receive call at all.
      for (std::size_t at = 0; at < content.size(); at += 2)
        in.Receive(View(content.substr(at, 2)));
      in.ReceiveEnd();
    }
    return TestSupport::ReadFileBytes(path);
  }

  TestSupport::TempDir dir;
};

TEST_F(UncompressedFileTest, ExactBytes) {
  struct Case {
    std::string content;
    std::string crc;
  };
  // The field holds the CRC-32 in its unreflected form, highest byte first: "123456789" gives
  // fc891918, where the reflected CRC known from zip would give cbf43926. No content gives zero.
  const Case cases[] = {
      {"abc", "648cbb73"},
      {"", "00000000"},
      {"123456789", "fc891918"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    UncompressedFileWriter writer;
    const std::string file = WriteToFile(writer, "f", c.content);
    // The layout is 8 signature bytes ("##SN001" and a zero byte), the CRC in bytes 8 to 11, and
    // the content from byte 12.
    EXPECT_EQ(Hex(file), "2323534e30303100" + c.crc + Hex(c.content));

    // To a plain receiver nothing can be patched: the field stays zero, the length the same.
    TestSupport::CollectingReceiver out;
    UncompressedFileWriter streamed;
    DataReceiver& in = streamed(out);
    in.Start();
    in.Receive(View(c.content));
    in.ReceiveEnd();
    EXPECT_EQ(Hex(out.data), "2323534e30303100"
                             "00000000" +
                                 Hex(c.content));
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
  }
  UncompressedFileWriter writer;
  // Signature and CRC field are written even without content: 8 + 4 = 12 bytes.
  EXPECT_EQ(WriteToFile(writer, "empty", "").size(), 12u);
}

// One writer object may be bound again and again. Each binding has to begin a new CRC; if the
// state of "123456789" were carried on, the second file would not show the value of "abc" alone.
TEST_F(UncompressedFileTest, ASecondFileStartsTheCRCAgain) {
  UncompressedFileWriter writer;
  EXPECT_EQ(Hex(WriteToFile(writer, "one", "123456789").substr(8, 4)), "fc891918");
  EXPECT_EQ(Hex(WriteToFile(writer, "two", "abc").substr(8, 4)), "648cbb73");
  // Bound to a stream in between, and to a file again.
  TestSupport::CollectingReceiver out;
  // The writer is itself the receiver that operator() returns, so after binding it can be driven
  // directly.
  writer(out).Start();
  writer.Receive(ConstData("xyz"));
  writer.ReceiveEnd();
  EXPECT_EQ(Hex(WriteToFile(writer, "three", "abc").substr(8, 4)), "648cbb73");
}

TEST_F(UncompressedFileTest, TheCRCGoesWhereTheFileStarts) {
  UncompressedFileWriter writer;
  // With 5 bytes in front, the CRC belongs at 5 + 8 = 13. A writer that patched at the absolute
  // position 8 would damage the signature and leave the field zero.
  const std::string file = WriteToFile(writer, "offset", "abc", "HEAD!");
  EXPECT_EQ(file, "HEAD!" + FromHex("2323534e30303100 648cbb73") + "abc");
}

// A writer has no output until operator() has been called, so Start must throw instead of writing.
TEST_F(UncompressedFileTest, UnboundIsRefused) {
  UncompressedFileWriter writer;
  EXPECT_THROW(writer.Start(), ReportFileWriterUnbound);
  EncryptedFileWriter encrypted;
  EXPECT_THROW(encrypted.Start(), ReportFileWriterUnbound);
}

// ---- ##SE001 ----------------------------------------------------------------

// Keys and certificates made once with the command-line tool: the recipient a, and b, a stranger.
class EncryptedFileTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so the RSA keys are not generated anew for every
  // test. The directory must exist before Path is used. Each .pvk file is the unencrypted key
  // followed by its certificate, the form in which Credentials reads both from one file.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    for (const char* name : {"a", "b"}) {
      const std::string n = name;
      Tool("req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + n + " -keyout " + Path(n + ".key") +
           " -out " + Path(n + ".crt"));
      TestSupport::WriteWholeFile(Path(n + ".pvk"), TestSupport::ReadWholeFile(Path(n + ".key")) +
                                                        TestSupport::ReadWholeFile(Path(n + ".crt")));
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir / name; }
  // Standard error is merged into the output, so a failing command shows its message. A wrong exit
  // status marks the test as failed but does not stop it; callers that expect the tool to refuse
  // pass that status.
  static std::string Tool(const std::string& arguments, int expected = 0) {
    const auto result = TestSupport::RunTool("openssl " + arguments + " 2>&1");
    EXPECT_EQ(result.status, expected) << arguments << "\n" << result.output;
    return result.output;
  }
  static EncryptionCredentials Credentials(const std::string& name) {
    return ReadEncryptionCredentials(Location(Path(name + ".pvk")));
  }

  // Our ##SE001 file of the content, given in pieces of `piece` bytes (0: in one call).
  static std::string Encrypt(const std::string& content, std::size_t piece = 0, const std::string& to = "a") {
    // Kept in a local so that the certificate behind the raw pointer given to the writer lives
    // until ReceiveEnd.
    const EncryptionCredentials recipient = Credentials(to);
    TestSupport::CollectingReceiver out;
    EncryptedFileWriter writer;
    DataReceiver& in = writer(out, recipient.certificate.Get(), CryptoLib::EVP_aes_256_cbc());
    in.Start();
    // Zero needs its own branch, as a loop with step 0 would never advance. The branches also
    // differ for empty content: here Receive is called once with no bytes, below not at all.
    if (piece == 0) {
      in.Receive(View(content));
    } else {
      for (std::size_t at = 0; at < content.size(); at += piece)
        in.Receive(View(content.substr(at, piece)));
    }
    in.ReceiveEnd();
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
    return out.data;
  }

  static std::string Decrypt(const std::string& file, const std::vector<EncryptionCredentials>& keys,
                             uint32_t step = 65536) {
    // The extra bytes behind the message show whether the reader stops at its end or reads too
    // far.
    TrickleReader source(file + "after", step);
    EncryptedFileReader reader;
    // Binding already takes the signature and looks for a matching recipient, so a wrong signature
    // or missing key throws here and not at the first read.
    DataReader& content = reader(keys, source);
    std::string out;
    while (!content.Finished()) {
      BufferOfSize<4096> b;
      content >> b;
      out += MakeString(b.Written());
    }
    // Right behind the message.
    EXPECT_EQ(ReadRest(source), "after");
    return out;
  }

  // Shared by all tests of the suite, so a test that writes a file name used before overwrites it.
  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* EncryptedFileTest::dir = nullptr;

// The headers of the cipher text's chunks (04 and the length bytes), checking that 00 00 and four closing
// pairs follow them and nothing else.
std::vector<std::string> ChunkHeaders(const std::string& file, std::size_t& cipherText) {
  const std::string message = file.substr(8);
  std::size_t at = TestSupport::HeaderLength(message);
  EXPECT_EQ(Hex(message.substr(at, 2)), "a080");
  at += 2;
  std::vector<std::string> headers;
  cipherText = 0;
  while (at < message.size() && message[at] == '\x04') {
    // Five bytes hold a length byte and up to four more. What the reader leaves over tells how
    // many belonged to the length: for 04 82 04 00 it takes 82 04 00 and leaves 2, so lengthBytes
    // is 3, the header is "04820400" and the length is 1024.
    const std::string lengthField = message.substr(at + 1, 5);
    ConstDataReader lengthReader(View(lengthField));
    const unsigned long length = ReadASN1Length(lengthReader);
    const std::size_t lengthBytes = 5 - ReadRest(lengthReader).size();
    headers.push_back(Hex(message.substr(at, 1 + lengthBytes)));
    at += 1 + lengthBytes + length;
    cipherText += length;
  }
  // Ten zero bytes are five end-of-contents pairs, one for each of the nested elements of
  // indefinite length.
  EXPECT_EQ(Hex(message.substr(at)), "00000000000000000000");
  return headers;
}

TEST_F(EncryptedFileTest, ExactLayout) {
  struct Case {
    std::size_t size;
    std::vector<std::string> chunks;
  };
  // Padding always adds 1 to 16 bytes, and the cipher text is cut into chunks of 1024. So 2000
  // bytes become 126 blocks, 2016 bytes, in chunks of 1024 and 992 (03e0), while 1024 bytes need a
  // second chunk for a block of padding alone. The pieces in which the content arrives must not
  // show in the chunks.
  const Case cases[] = {
      {0, {"0410"}},  {1024, {"04820400", "0410"}}, {2000, {"04820400", "048203e0"}}, {15, {"0410"}},
      {16, {"0420"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " piece " + std::to_string(piece));
      const std::string file = Encrypt(Plaintext(c.size), piece);
      // Signature, ContentInfo of indefinite length, the envelopedData identifier, its [0],
      // EnvelopedData, version 0 and the tag of the recipient set. The comparison stops at that
      // tag, since the length behind it depends on the recipient.
      EXPECT_EQ(Hex(file.substr(0, 29)), "2323534530303100"
                                         "3080"
                                         "06092a864886f70d010703"
                                         "a080"
                                         "3080"
                                         "020100"
                                         "31");
      const std::string message = file.substr(8);
      const std::size_t header = TestSupport::HeaderLength(message);
      // Counted back from the end of the header: the algorithm takes 31 bytes (2 + 11 + 2 + 16 of
      // IV), and the sequence start with the data identifier 13 more, hence 44.
      EXPECT_EQ(Hex(message.substr(header - 44, 13)), "3080"
                                                      "06092a864886f70d010701");
      EXPECT_EQ(Hex(message.substr(header - 31, 15)), "301d060960864801650304012a0410");
      std::size_t cipherText = 0;
      EXPECT_EQ(ChunkHeaders(file, cipherText), c.chunks);
      EXPECT_EQ(cipherText, (c.size / 16 + 1) * 16);
    }
  }
}

TEST_F(EncryptedFileTest, KeyAndIVAreNewForEveryFile) {
  const std::string one = Encrypt("same");
  const std::string two = Encrypt("same");
  const std::size_t header = TestSupport::HeaderLength(one.substr(8));
  // An assertion that ends the test, because the offsets below fit both files only if their
  // headers are equally long. The IV is the last 16 bytes of the header.
  ASSERT_EQ(header, TestSupport::HeaderLength(two.substr(8)));
  EXPECT_NE(one.substr(8 + header - 16, 16), two.substr(8 + header - 16, 16));
  EXPECT_NE(one.substr(8 + header), two.substr(8 + header));
}

TEST_F(EncryptedFileTest, RoundTripWhateverThePieces) {
  // The stranger's credentials come first, so the reader has to search the list for the recipient
  // instead of taking the first entry.
  const std::vector<EncryptionCredentials> keys = {Credentials("b"), Credentials("a")};
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1023},
                                 std::size_t{1025}, std::size_t{70000}}) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4097}}) {
      for (const uint32_t step : {1u, 65536u}) {
        SCOPED_TRACE("size " + std::to_string(size) + " piece " + std::to_string(piece) + " step " +
                     std::to_string(step));
        const std::string plain = Plaintext(size);
        // Comparing inside EXPECT_TRUE keeps large binary strings out of the failure message.
        EXPECT_TRUE(Decrypt(Encrypt(plain, piece), keys, step) == plain);
      }
    }
  }
}

TEST_F(EncryptedFileTest, ThePeerDecryptsOurFiles) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(size);
    const std::string plain = Plaintext(size);
    const std::string file = Encrypt(plain, 5000);
    // The tool knows only the DER message, so the 8 signature bytes are left off. The stranger's
    // attempt below expects 4, the status with which openssl smime reports a failed decryption.
    TestSupport::WriteWholeFile(Path("ours.der"), file.substr(8));
    Tool("smime -decrypt -binary -inform DER -in " + Path("ours.der") + " -recip " + Path("a.crt") +
         " -inkey " + Path("a.key") + " -out " + Path("ours.out"));
    EXPECT_TRUE(TestSupport::ReadWholeFile(Path("ours.out")) == plain);
    // The stranger's key does not open it.
    Tool("smime -decrypt -binary -inform DER -in " + Path("ours.der") + " -recip " + Path("b.crt") +
             " -inkey " + Path("b.key") + " -out " + Path("ours.out"),
         4);
  }
}

TEST_F(EncryptedFileTest, ThePeerShowsTheIndefiniteLayout) {
  const std::string file = Encrypt(Plaintext(2000));
  TestSupport::WriteWholeFile(Path("layout.der"), file.substr(8));
  const std::string shown = Tool("asn1parse -inform DER -i -in " + Path("layout.der"));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t end = shown.find('\n', at);
    lines.push_back(shown.substr(at, end - at));
    at = end == std::string::npos ? shown.size() : end + 1;
  }
  // Counts lines that contain both strings. An empty second string is found in every line, so it
  // leaves the first as the sole condition.
  const auto count = [&](const std::string& a, const std::string& b) {
    std::size_t n = 0;
    for (const std::string& line : lines)
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
  };
  // ContentInfo, its [0], EnvelopedData, EncryptedContentInfo and the encrypted content's [0].
  EXPECT_EQ(count("l=inf  cons:", "SEQUENCE"), 3u) << shown;
  EXPECT_EQ(count("l=inf  cons:", "cont [ 0 ]"), 2u) << shown;
  EXPECT_EQ(count("l=1024 prim:", "OCTET STRING"), 1u) << shown;
  EXPECT_EQ(count("l= 992 prim:", "OCTET STRING"), 1u) << shown;
  EXPECT_EQ(count("EOC", ""), 5u) << shown;
  EXPECT_EQ(count("pkcs7-envelopedData", ""), 1u) << shown;
  EXPECT_EQ(count("aes-256-cbc", ""), 1u) << shown;
}

TEST_F(EncryptedFileTest, WeReadThePeersStreamedFiles) {
  const std::vector<EncryptionCredentials> keys = {Credentials("a")};
  for (const std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(size);
    const std::string plain = Plaintext(size);
    TestSupport::WriteWholeFile(Path("plain"), plain);
    // With -stream the tool writes indefinite lengths and picks its own chunk sizes, so the reader
    // is tried on segments our writer did not choose. -binary keeps the tool from converting line
    // ends in the content.
    Tool("smime -encrypt -binary -aes256 -stream -outform DER -in " + Path("plain") + " -out " +
         Path("theirs.der") + " " + Path("a.crt"));
    const std::string file =
        MakeString(EncryptedFileSignature()) + TestSupport::ReadWholeFile(Path("theirs.der"));
    EXPECT_TRUE(Decrypt(file, keys, 1000) == plain);
  }
}

TEST_F(EncryptedFileTest, EmptySegmentsDoNotCutTheContentShort) {
  const std::string plain = Plaintext(3000);
  const std::string file = Encrypt(plain);
  // Past the signature, the header and the a0 80 that opens the encrypted content, which is where
  // the first chunk begins. 3000 bytes encrypt to 3008, that is chunks of 1024, 1024 and 960.
  std::size_t at = 8 + TestSupport::HeaderLength(file.substr(8)) + 2;
  // 04 00 before the first chunk, and behind each of the three.
  std::string changed = file.substr(0, at) + FromHex("0400");
  for (int chunk = 0; chunk < 3; ++chunk) {
    const std::size_t end = TestSupport::ElementEnd(file, at);
    changed += file.substr(at, end - at) + FromHex("0400");
    at = end;
  }
  changed += file.substr(at);
  // Four insertions of two bytes. A segment of length zero yields no data but is not the end; only
  // 00 00 is.
  ASSERT_EQ(changed.size(), file.size() + 8);
  EXPECT_TRUE(Decrypt(changed, {Credentials("a")}, 7) == plain);
}

TEST_F(EncryptedFileTest, Refusals) {
  const std::string file = Encrypt("content");
  const std::vector<EncryptionCredentials> keys = {Credentials("a")};
  // Another signature, one that differs only in its last digit, and an ##SN001 file.
  for (const std::string& other :
       {FromHex("2323534330303100") + file.substr(8), FromHex("2323534530303200") + file.substr(8),
        FromHex("2323534e30303100 648cbb73") + "abc"}) {
    TrickleReader source(other, 3);
    EncryptedFileReader reader;
    EXPECT_THROW(reader(keys, source), FormatError);
    // The 8 bytes were taken, and nothing more.
    EXPECT_EQ(ReadRest(source), other.substr(8));
  }
  // Fewer bytes than a signature count as missing data, not as a wrong format.
  for (const std::size_t length : {std::size_t{0}, std::size_t{7}}) {
    TrickleReader source(file.substr(0, length), 3);
    EncryptedFileReader reader;
    EXPECT_THROW(reader(keys, source), NoMoreData);
  }
  TrickleReader source(file, 65536);
  EncryptedFileReader reader;
  // The file is well formed here, so the lack of a fitting key has an exception of its own.
  EXPECT_THROW(reader({Credentials("b")}, source), NoMatchingRecipient);
}

// Fails every call after `allowed` bytes, with an exception of its own.
class FullDisk : public DataReceiver {
public:
  explicit FullDisk(std::size_t allowed) : allowed_(allowed) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    // A call that does not fit is refused whole and before it is counted, so taken never exceeds
    // allowed_: with 30 allowed and 29 taken, a call of 2 bytes throws and taken stays 29.
    if (taken + bytes.Length() > allowed_)
      throw std::length_error("disk full");
    taken += bytes.Length();
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  std::size_t taken = 0;

private:
  std::size_t allowed_;
};

TEST_F(EncryptedFileTest, TheOutputsFailureReachesTheCaller) {
  const EncryptionCredentials recipient = Credentials("a");
  const std::string content = Plaintext(10000);
  // Key and IV differ from run to run but their lengths do not, so the size of one file holds for
  // the next. The closing pairs take 10 bytes: total - 12 runs out just before the end of the last
  // chunk, total - 1 within the last pair.
  const std::size_t total = Encrypt(content).size();
  // In the header, among the chunks (when the cipher passes them on), and in the closing bytes.
  for (const std::size_t allowed :
       {std::size_t{4}, std::size_t{30}, std::size_t{3000}, total - 12, total - 1}) {
    SCOPED_TRACE(allowed);
    FullDisk out(allowed);
    EncryptedFileWriter writer;
    DataReceiver& in = writer(out, recipient.certificate.Get(), CryptoLib::EVP_aes_256_cbc());
    // Which of the three calls throws depends on the limit and on when the cipher passes bytes on,
    // so they are tested together. The receiver's own exception type has to come through the
    // encryption unchanged.
    EXPECT_THROW(
        {
          in.Start();
          in.Receive(View(content));
          in.ReceiveEnd();
        },
        std::length_error);
    EXPECT_LE(out.taken, allowed);
  }
}

TEST_F(EncryptedFileTest, TheEncryptorServesEveryRecipient) {
  AutoX509Stack both = CreateX509Stack();
  PushX509(both, Credentials("a").certificate.Get());
  PushX509(both, Credentials("b").certificate.Get());
  const std::string plain = Plaintext(3000);
  std::string message;
  StringReceiver out(message);
  // Takes a stack of certificates and writes the bare message without the ##SE001 signature, so
  // the tool can read it as it is and the signature is put in front for our reader below.
  PKCS7Encryptor encryptor;
  DataReceiver& in = encryptor(out, both.Get(), CryptoLib::EVP_aes_256_cbc());
  in.Start();
  in.Receive(View(plain));
  in.ReceiveEnd();
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    TestSupport::WriteWholeFile(Path("both.der"), message);
    const std::string n = name;
    Tool("smime -decrypt -binary -inform DER -in " + Path("both.der") + " -recip " + Path(n + ".crt") +
         " -inkey " + Path(n + ".key") + " -out " + Path("both.out"));
    EXPECT_TRUE(TestSupport::ReadWholeFile(Path("both.out")) == plain);
    // Each recipient's credentials are given alone, so each must be able to open the same message
    // without the other's key.
    EXPECT_TRUE(Decrypt(MakeString(EncryptedFileSignature()) + message, {Credentials(n)}) == plain);
  }
}

} // namespace
