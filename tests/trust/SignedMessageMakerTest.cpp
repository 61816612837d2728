#include "trust/SignedMessageMaker.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <string>
#include <vector>

#include "crypto/X509TestSupport.h"
#include "formats/MessageEventLog.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "formats/SignatureErrors.h"
#include "support/TestSupport.h"

namespace {

using FormatsTest::FeedLines;
using FormatsTest::LoggedLines;
using TestSupport::Bytes;
using TestSupport::OpenSSL;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Trimmed(const std::string& s) {
  return s.substr(0, s.find_first_of(" \n"));
}

// Messages signed by the command-line tool's S/MIME signer over one part, made once for the suite.
class SignedMessageMakerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    const std::string d = dir->Path();
    for (const char* base : {"", "2"})
      OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=Signer" +
              std::string(base) + " -days 2 -keyout " + d + "/k" + base + ".pem -out " + d + "/c" + base +
              ".pem");
    TestSupport::WriteFileBytes(d + "/part.txt", kPart);
    TestSupport::WriteFileBytes(d + "/part-crlf.txt", Replace(kPart, "\n", "\r\n"));
    message = new std::string(Sign("-md sha256"));
  }
  static void TearDownTestSuite() {
    delete message;
    delete dir;
  }

  static std::string Sign(const std::string& options, const std::string& signer = "") {
    const std::string d = dir->Path();
    OpenSSL("smime -sign " + options + " -signer " + d + "/c" + signer + ".pem -inkey " + d + "/k" + signer +
            ".pem -in " + d + "/part.txt -out " + d + "/m.eml");
    return TestSupport::ReadFileBytes(d + "/m.eml");
  }

  // "openssl dgst" of the part with CR LF breaks and no final one.
  static std::string ToolDigest(const std::string& algorithm) {
    return Trimmed(OpenSSL("dgst -" + algorithm + " -r " + dir->Path() + "/part-crlf.txt"));
  }

  static std::string Boundary(const std::string& m) {
    const size_t at = m.find("boundary=\"") + 10;
    return m.substr(at, m.find('"', at) - at);
  }

  struct Read {
    std::string lines;
    std::string text; // the lines joined with LF
    std::string sha256;
    uint32_t signatures = 0;
    uint32_t verified = 0;
  };

  static Read ReadMessage(const std::string& m, uint32_t piece = 0, SignatureSet* kept = nullptr) {
    Read read;
    LoggedLines log(read.lines);
    StringReceiver bytes(read.text);
    LineFlattener flattener(LineFlattener::lf, bytes);
    struct Both : LineReceiver {
      LineReceiver* a;
      LineReceiver* b;
      void Start(unsigned long long p) override { a->Start(p), b->Start(p); }
      void Receive(ConstData d) override { a->Receive(d), b->Receive(d); }
      void ReceiveLineBreak(Range<unsigned long long> r) override {
        a->ReceiveLineBreak(r), b->ReceiveLineBreak(r);
      }
      void ReceiveEnd(unsigned long long p) override { a->ReceiveEnd(p), b->ReceiveEnd(p); }
    } both;
    both.a = &log;
    both.b = &flattener;
    SignatureSet own;
    SignatureSet& set = kept != nullptr ? *kept : own;
    SignedMessageMaker maker;
    MessageMaker parser;
    FeedLines(parser(maker(both, set)), Bytes(m), piece);
    if (!read.lines.empty() && maker.Digests()->Get(NID_sha256) != nullptr) {
      const AutoUString<UTF8> hex = maker.Digests()->Get(NID_sha256)->Value().AsHexUString();
      read.sha256.assign(hex.Ref().begin(), hex.Ref().end());
    }
    read.signatures = set.SignatureCount();
    read.verified = set.VerifiedSignerCount();
    return read;
  }

  static constexpr const char* kPart = "Content-Type: text/plain\n\nfirst line\n--not the boundary\n\tlast";
  static TestSupport::TempDir* dir;
  static std::string* message;
};

TestSupport::TempDir* SignedMessageMakerTest::dir = nullptr;
std::string* SignedMessageMakerTest::message = nullptr;

// The tool's output: a preamble line, a quoted micalg, an application/x-pkcs7-signature part in base64.
TEST_F(SignedMessageMakerTest, ToolMessageStreamsItsFirstPartAndVerifies) {
  ASSERT_NE(message->find("This is an S/MIME signed message"), std::string::npos);
  ASSERT_NE(message->find("micalg=\"sha-256\""), std::string::npos);
  const std::string sha256 = ToolDigest("sha256");
  ASSERT_EQ(sha256.size(), 64u);
  for (uint32_t piece : {0u, 1u, 7u}) {
    const Read read = ReadMessage(*message, piece);
    EXPECT_EQ(read.text, kPart) << piece;
    EXPECT_EQ(read.sha256, sha256) << piece;
    EXPECT_EQ(read.signatures, 1u);
    EXPECT_EQ(read.verified, 1u);
  }
  // LF-only breaks: the same lines, the same digest, still verified.
  const std::string lf = Replace(*message, "\r\n", "\n");
  ASSERT_EQ(lf.find('\r'), std::string::npos);
  const Read read = ReadMessage(lf, 5);
  EXPECT_EQ(read.text, kPart);
  EXPECT_EQ(read.sha256, sha256);
  EXPECT_EQ(read.verified, 1u);
  // A break after the content's last line belongs to the delimiter: a second one is content.
  const std::string extra = Replace(lf, "\tlast\n", "\tlast\n\n");
  EXPECT_EQ(ReadMessage(extra).text, std::string(kPart) + "\n");
  EXPECT_EQ(ReadMessage(extra).verified, 0u);
}

TEST_F(SignedMessageMakerTest, TwoMicalgAlgorithmsAreBothComputed) {
  const std::string sha1Signed = Sign("-md sha1");
  for (const std::string& m : {*message, sha1Signed}) {
    const std::string both = Replace(Replace(m, "micalg=\"sha-256\"", "micalg=\"sha1, sha-256\""),
                                     "micalg=\"sha1\"", "micalg=\"sha-256,sha1\"");
    ASSERT_NE(both, m);
    SignatureSet set;
    const Read read = ReadMessage(both, 0, &set);
    EXPECT_EQ(read.sha256, ToolDigest("sha256"));
    EXPECT_EQ(read.verified, 1u);
  }
  // The digests only of what micalg names: a SHA-1 signer under micalg sha-256 does not verify.
  EXPECT_EQ(ReadMessage(Replace(sha1Signed, "micalg=\"sha1\"", "micalg=\"sha-256\"")).verified, 0u);
}

// The content reaches the reader before the signers are checked: a tampered message streams every line.
TEST_F(SignedMessageMakerTest, TamperedContentStreamsThenFailsAuthorization) {
  const std::string tampered = Replace(*message, "first line", "first lime");
  SignatureSet set;
  const Read read = ReadMessage(tampered, 3, &set);
  EXPECT_EQ(read.text, Replace(kPart, "first line", "first lime"));
  EXPECT_EQ(read.signatures, 1u);
  EXPECT_EQ(read.verified, 0u);
  EXPECT_THROW(set.ThrowAuthorizationError(), NoAuthorizedSignature);
}

// One maker and one set serve message after message: nothing of one carries over to the next.
TEST_F(SignedMessageMakerTest, MakerAndSetAreReused) {
  const std::string tampered = Replace(*message, "first line", "first lime");
  const std::string sha1 = Sign("-md sha1");
  const std::string plain = Replace(*message, "multipart/signed", "text/plain");
  SignatureSet set;
  SignedMessageMaker maker;
  MessageMaker parser;
  std::string lines;
  LoggedLines log(lines);
  const std::vector<std::pair<const std::string*, uint32_t>> sequence = {
      {message, 1}, {&tampered, 0}, {&sha1, 1}, {message, 1}};
  for (const auto& [m, verified] : sequence) {
    FeedLines(parser(maker(log, set)), Bytes(*m), 3);
    EXPECT_EQ(set.SignatureCount(), 1u);
    EXPECT_EQ(set.VerifiedSignerCount(), verified);
    // Only the micalg digests of this message.
    EXPECT_EQ(maker.Digests()->Get(NID_sha256) != nullptr, m != &sha1);
  }
  EXPECT_THROW(FeedLines(parser(maker(log, set)), Bytes(plain)), NotASignedMessage);
  EXPECT_EQ(set.SignatureCount(), 0u);
}

TEST_F(SignedMessageMakerTest, SignatureParts) {
  const std::string boundary = Boundary(*message);
  const std::string close = "--" + boundary + "--";
  const size_t closeAt = message->find(close);
  ASSERT_NE(closeAt, std::string::npos);
  // The other signer's signature part, moved under this message's boundary.
  const std::string other = Sign("-md sha256", "2");
  const size_t otherStart = other.find("--" + Boundary(other) + "\n", other.find(Boundary(other) + "\n") + 1);
  std::string otherPart = other.substr(otherStart, other.find("--" + Boundary(other) + "--") - otherStart);
  otherPart = Replace(otherPart, Boundary(other), boundary);
  const std::string twoSignatures = message->substr(0, closeAt) + otherPart + "--" + boundary +
                                    "\nContent-Type: text/plain\n\nnot a signature\n" + close + "\n";
  EXPECT_EQ(ReadMessage(twoSignatures).verified, 2u);

  // Field names in any case; the encoding's value exactly as the decoders spell it.
  EXPECT_EQ(
      ReadMessage(Replace(*message, "Content-Transfer-Encoding:", "CONTENT-TRANSFER-ENCODING:")).verified,
      1u);
  const Read capital = ReadMessage(
      Replace(*message, "Content-Transfer-Encoding: base64", "Content-Transfer-Encoding: Base64"));
  EXPECT_EQ(capital.signatures, 0u);
  EXPECT_EQ(capital.text, kPart);

  // A signedData holding its content is no detached signature.
  const std::string d = dir->Path();
  OpenSSL("smime -sign -nodetach -md sha256 -outform DER -signer " + d + "/c.pem -inkey " + d +
          "/k.pem -in " + d + "/part.txt -out " + d + "/attached.der");
  const std::string attached = OpenSSL("base64 -in " + d + "/attached.der");
  const size_t bodyAt = message->find("\n\n", message->find("smime.p7s\"\n")) + 2;
  const std::string nodetach = message->substr(0, bodyAt) + attached + "\n" + message->substr(closeAt);
  EXPECT_EQ(ReadMessage(nodetach).signatures, 0u);
}

TEST_F(SignedMessageMakerTest, WhatIsNotASignedMessageFailsBeforeTheBody) {
  const std::string mixed = Replace(*message, "multipart/signed", "multipart/mixed");
  std::string lines;
  LoggedLines log(lines);
  SignatureSet set;
  SignedMessageMaker maker;
  MessageMaker parser;
  EXPECT_THROW(FeedLines(parser(maker(log, set)), Bytes(mixed)), NotASignedMessage);
  EXPECT_EQ(lines, "");

  // No delimiter in the body: no Start for the content reader, no signer.
  const size_t bodyAt = message->find("\n\n") + 2;
  const Read none = ReadMessage(message->substr(0, bodyAt) + "only\ntext\n");
  EXPECT_EQ(none.lines, "");
  EXPECT_EQ(none.signatures, 0u);
}

// Behind a MultipartSplitter, the remover passes exactly the lines the maker gives its content reader.
TEST_F(SignedMessageMakerTest, SignatureRemoverPassesTheSameLines) {
  class Remove : public MessageReceiver {
  public:
    explicit Remove(LineReceiver& content) : remover_(content) {}
    void Start(unsigned long long) override { type_.Reset(MIMEType::textPlain); }
    DataReceiver& StartField(unsigned long long, ConstData name) override {
      return name == ConstData("content-type") ? fields_(type_) : DataReceiver::Ignore();
    }
    void EndField(unsigned long long) override {}
    LineReceiver& StartBody(unsigned long long) override {
      const ConstData b = type_.boundary.Written();
      return splitter_(remover_, UStringRef<UTF8>(b.Start(), b.Start() + b.Length()));
    }
    void ReceiveEnd(unsigned long long) override {}

  private:
    ContentTypeReceiver type_;
    StructuredFieldMaker fields_;
    SignatureRemover remover_;
    MultipartSplitter splitter_;
  };
  for (uint32_t piece : {0u, 2u}) {
    std::string lines;
    LoggedLines log(lines);
    Remove remove(log);
    MessageMaker parser;
    FeedLines(parser(remove), Bytes(*message), piece);
    EXPECT_EQ(lines, ReadMessage(*message, piece).lines);
    EXPECT_NE(lines.find("last|"), std::string::npos);
  }
}

// Only 1 MiB of one signature's DER is collected: a larger part adds no signer and holds no more memory.
TEST_F(SignedMessageMakerTest, OversizedSignaturePartIsDropped) {
  const size_t bodyAt = message->find("\n\n", message->find("smime.p7s\"\n")) + 2;
  const std::string closeDelimiter = "--" + Boundary(*message) + "--";
  const std::string signature = message->substr(bodyAt, message->find(closeDelimiter) - bodyAt);
  std::string big;
  // The genuine signature first, then 2 MiB of base64 filler (padding-free groups of four).
  big = signature;
  const std::string line = std::string(76, 'A') + "\n";
  while (big.size() < 2 * 1024 * 1024 * 4 / 3)
    big += line;
  const std::string oversized =
      message->substr(0, bodyAt) + big + message->substr(message->find(closeDelimiter));

  SignatureSet set;
  SignedMessageMaker maker;
  MessageMaker parser;
  std::string lines;
  LoggedLines log(lines);
  LineMaker maker2(parser(maker(log, set)));
  maker2.Start();
  size_t most = 0;
  for (size_t at = 0; at < oversized.size(); at += 4096) {
    maker2.Receive(ConstData(oversized.data() + at,
                             static_cast<uint32_t>(std::min<size_t>(4096, oversized.size() - at))));
    most = std::max(most, maker.Signatures().Signature().HeldBytes());
  }
  maker2.ReceiveEnd();
  EXPECT_LE(most, PKCS7SignatureMaker::kMaximumSignatureBytes);
  EXPECT_EQ(maker.Signatures().Signature().HeldBytes(), 0u);
  EXPECT_EQ(set.SignatureCount(), 0u);
  // The same message with the genuine signature alone verifies.
  EXPECT_EQ(ReadMessage(*message).verified, 1u);
}

} // namespace
