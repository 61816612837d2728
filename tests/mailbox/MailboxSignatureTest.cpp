/*
 * Exercises mailbox signing in three layers: the digest picked from the allowed algorithm lists,
 * the DER bytes of the signed attributes, and a whole PKCS#7 rebuilt around a signature made
 * elsewhere. The openssl command-line tool parses and verifies the results, so a mistake shared by
 * writer and reader still shows up. In the round trip one helper signs the digest of the written
 * document, another hashes the same records again and wraps the stored signature. Verification
 * succeeds only when both arrive at identical bytes. The allowed lists are process-wide, so a test
 * that changes them does so through a scoped object.
 */
#include "mailbox/MailboxSignature.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "core/TextView.h"
#include "crypto/SMIMEMessage.h"
#include "crypto/X509TestSupport.h"
#include "mailbox/MailboxDirList.h"
#include "support/TestSupport.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

using TestSupport::RunTool;

// The UTCTIME text 261214212328Z expected from the parser below is this very second, so the two
// have to change together.
const Instant kSigned = Instant::FromSeconds(1797283408); // Mon, 14 Dec 2026 21:23:28 +0000
const Instant kEpoch = Instant::FromSeconds(1767225600);

// The names passed in this file are string literals, which live as long as the program, so an
// entry that merely refers to its text stays valid.
HashAlgorithms List(std::initializer_list<const char*> names) {
  HashAlgorithms list;
  for (const char* name : names)
    list.push_back(TextView::Ref(name));
  return list;
}

// Sets the allowed signature algorithms for one test and puts the process-wide lists back after it.
class AllowedSignatures {
public:
  // The members are initialized before the body runs, so both lists are saved before the signature
  // list is replaced. SetAlgorithms takes the two lists together, which is why the download list
  // is handed back unchanged.
  explicit AllowedSignatures(std::initializer_list<const char*> names)
      : download_(AllowableHashAlgorithms::The().GetDownloadAlgorithms()),
        signature_(AllowableHashAlgorithms::The().GetSignatureAlgorithms()) {
    AllowableHashAlgorithms::The().SetAlgorithms(download_, List(names));
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
  // failing test does not leak its list into the next one.
  ~AllowedSignatures() { AllowableHashAlgorithms::The().SetAlgorithms(download_, signature_); }
  // A copy would restore the saved lists a second time, at whatever moment it was destroyed.
  AllowedSignatures(const AllowedSignatures&) = delete;
  AllowedSignatures& operator=(const AllowedSignatures&) = delete;

private:
  HashAlgorithms download_, signature_;
};

std::string AttributesDER(uint64_t computerID, const OpenSSLHashValue& digest, Instant timestamp) {
  AutoX509AttributeStack attributes = MakeMailboxSignatureAttributes(computerID, digest, timestamp);
  // The size is an upper bound, not the exact length, so the string is cut to WrittenLength after
  // the write; otherwise trailing zero bytes would follow the SET.
  std::string der(static_cast<std::size_t>(X509AttributeStackWrittenSizeBound(attributes)), '\0');
  Buffer buffer(Data(der.data(), static_cast<uint32_t>(der.size())));
  WriteX509AttributeStack(buffer, attributes);
  der.resize(buffer.WrittenLength());
  return der;
}

// The elements of a DER SET OF whose lengths are short or long form: each element's whole encoding.
std::vector<std::string> SetElements(const std::string& der) {
  // Reads the length at the given position and leaves the position on the first content byte.
  // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length bytes
  // that follow, so 82 01 2c gives 1 * 256 + 44 = 300. The casts matter where char is signed, and
  // at() throws on truncated input.
  const auto length = [&](std::size_t& at) {
    std::size_t n = static_cast<unsigned char>(der.at(at++));
    if (n < 0x80)
      return n;
    std::size_t value = 0;
    for (std::size_t bytes = n & 0x7f; bytes > 0; --bytes)
      value = value << 8 | static_cast<unsigned char>(der.at(at++));
    return value;
  };
  std::vector<std::string> elements;
  EXPECT_EQ(der.at(0), '\x31');
  std::size_t at = 1;
  const std::size_t end = length(at) + at;
  EXPECT_EQ(end, der.size());
  while (at < end) {
    const std::size_t start = at++;
    const std::size_t n = length(at);
    // The start stays on the tag, so the header is part of the element: a tag, one length byte and
    // 12 content bytes give a string of 14.
    elements.push_back(der.substr(start, at + n - start));
    at += n;
  }
  return elements;
}

// The numbers used throughout are OpenSSL NIDs: 64 is SHA-1 and 672 is SHA-256. The value is read
// only after the receiver has been ended.
OpenSSLHashValue DigestOf(const std::string& text, long nid) {
  OpenSSLHashReceiver hasher;
  StartReceiveAndEnd(hasher(nid), TextView::Bytes(text));
  return hasher.Value();
}

// SHA-1 is chosen whenever it is allowed, whatever its place in the list or its letter case. Every
// other list gives SHA-256, even one that does not name it and even an empty one.
TEST(MailboxSignatureTest, TheEffectiveHashFollowsTheAllowedSignatureAlgorithms) {
  struct Case {
    std::initializer_list<const char*> allowed;
    long nid;
  } cases[] = {
      {{"sha256", "sha1"}, 64},    {{"sha1"}, 64}, {{"SHA1"}, 64}, {{"sha256"}, 672},
      {{"sha384", "sha512"}, 672}, {{}, 672},
  };
  for (const Case& c : cases) {
    // Built inside the loop body, so the original lists are back before the next case saves them.
    AllowedSignatures allowed(c.allowed);
    EXPECT_EQ(GetEffectiveMailboxHash(), c.nid) << TextView::StdView(List(c.allowed).ToString().Ref());
  }
}

TEST(MailboxSignatureTest, TheAttributesAreTheFourInSetOfOrder) {
  const OpenSSLHashValue digest = DigestOf("list", 672);
  const std::string der = AttributesDER(5, digest, kSigned);
  const std::vector<std::string> elements = SetElements(der);
  ASSERT_EQ(elements.size(), 4u);
  // DER orders a SET OF by the encoded bytes. std::string compares char as unsigned, which is that
  // same order, and the strict comparison also rules out duplicates.
  for (std::size_t i = 1; i < elements.size(); ++i)
    EXPECT_LT(elements[i - 1], elements[i]) << i;
  // An octet string of exactly the twelve bytes of the tag.
  EXPECT_NE(der.find(std::string("\x04\x0c") + "mailboxsite5"), std::string::npos);
  EXPECT_NE(der.find(std::string(reinterpret_cast<const char*>(ConstData(digest).Start()), digest.Length())),
            std::string::npos);

  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "attributes.der", der);
  const TestSupport::ToolResult parsed =
      RunTool("openssl asn1parse -inform DER -in " + (dir / "attributes.der"));
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  for (const char* expected : {":contentType", ":pkcs7-data", ":signingTime", "UTCTIME", ":261214212328Z",
                               ":messageDigest", "OCTET STRING      :mailboxsite5\n"})
    EXPECT_NE(parsed.output.find(expected), std::string::npos) << expected << "\n" << parsed.output;
}

TEST(MailboxSignatureTest, SigningTimesFrom2050AreGeneralizedTimes) {
  struct Case {
    int64_t seconds;
    const char* type;
    // The leading colon keeps a short year from matching inside a long one: ":491231235959Z" does
    // not occur in ":19491231235959Z".
    const char* text;
  } cases[] = {
      {2524607999, "UTCTIME", ":491231235959Z"},
      {2524608000, "GENERALIZEDTIME", ":20500101000000Z"},
      {-631152001, "GENERALIZEDTIME", ":19491231235959Z"},
      {-631152000, "UTCTIME", ":500101000000Z"},
  };
  TestSupport::TempDir dir;
  for (const Case& c : cases) {
    TestSupport::WriteFileBytes(dir / "a.der",
                                AttributesDER(1, DigestOf("x", 64), Instant::FromSeconds(c.seconds)));
    const TestSupport::ToolResult parsed = RunTool("openssl asn1parse -inform DER -in " + (dir / "a.der"));
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    const std::size_t line = parsed.output.find(c.text);
    ASSERT_NE(line, std::string::npos) << c.seconds << "\n" << parsed.output;
    // Goes back to the start of the line that holds the time, so the type has to stand on that
    // line and not merely somewhere in the output.
    const std::size_t lineStart = parsed.output.rfind('\n', line);
    EXPECT_NE(parsed.output.substr(lineStart, line - lineStart).find(c.type), std::string::npos)
        << c.seconds << "\n"
        << parsed.output;
  }
}

TEST(MailboxSignatureTest, ADigestNotAllowedForSignaturesGivesNoSignature) {
  TestSupport::TempDir dir;
  TestSupport::MakeRSAKey(dir / "key.pem");
  const AutoEVP_PKEY key = TestSupport::LoadKey(dir / "key.pem");
  AllowedSignatures allowed({"sha256"});
  EXPECT_TRUE(SignMailbox(5, DigestOf("list", 64), kSigned, key).empty());
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  EXPECT_EQ(SignMailbox(5, DigestOf("list", 672), kSigned, key).size(), 256u);
}

// The relay's side: the list rebuilt from records and hashed, the PKCS#7 rebuilt around the stored
// signature; the command-line tool as the verifier.
class MailboxSignatureRoundTrip : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(*fixtures / "key.pem");
    TestSupport::MakeCertificate(*fixtures / "key.pem", "/CN=mailbox signer", *fixtures / "cert.pem");
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  void SetUp() override {
    MailboxFile file;
    file.FileID = 3;
    file.AddAttribute(U8("Name"), U8("a.bin"));
    file.AddAttribute(U8("Type"), U8("FILE"));
    files_[3] = file;
    references_ = {MailboxFileReference(3, ConstData("secret for five")),
                   MailboxFileReference(3, ConstData())};
    version_[0] = 4;
    version_[1] = 2;
  }

  std::string Document() const {
    std::string text;
    StringReceiver receiver(text);
    // The list's own time stays kSigned whatever timestamp a test signs with. A changed timestamp
    // therefore alters the attributes and leaves the document alone.
    WriteMailboxDirList(receiver, kEpoch, kSigned, version_, references_, files_);
    return text;
  }

  // Upstream: the digest of the document and the signature over the attributes.
  std::vector<unsigned char> Upstream(long nid, uint64_t computerID, Instant timestamp) const {
    const AutoEVP_PKEY key = TestSupport::LoadKey(*fixtures / "key.pem");
    return SignMailbox(computerID, DigestOf(Document(), nid), timestamp, key);
  }

  // The relay: the PKCS#7 rebuilt from its records, written as DER beside the document it hashed.
  void Rebuild(long nid, uint64_t computerID, Instant timestamp,
               const std::vector<unsigned char>& signature) {
    OpenSSLHashReceiver hasher;
    // Hashes the records directly instead of the finished text, with the same arguments as
    // Document(), so verification also proves that the two paths yield the same bytes.
    HashMailboxDirList(hasher, nid, kEpoch, kSigned, version_, references_, files_);
    const AutoX509 certificate = TestSupport::LoadCertificate(*fixtures / "cert.pem");
    const AutoPKCS7 p7 =
        MakeMailboxPKCS7(computerID, hasher, timestamp, certificate,
                         ConstData(signature.data(), static_cast<uint32_t>(signature.size())));
    // Detached means that the PKCS#7 carries no content, so the verifier has to be given the
    // document separately.
    EXPECT_EQ(PKCS7_get_detached(p7.Get()), 1);
    CheckQRNIntendedSite(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.Get()), 0),
                         TextView::Ref("mailboxsite" + std::to_string(computerID)), true);
    TestSupport::WriteFileBytes(dir_ / "list.txt", Document());
    TestSupport::WriteFileBytes(dir_ / "list.p7", WritePKCS7(p7));
    std::string message;
    StringReceiver receiver(message);
    const std::string document = Document();
    OpenSSLUtility::WriteMIMESignedString(receiver, TextView::Ref(document), p7, HashAlgorithmSet(nid));
    TestSupport::WriteFileBytes(dir_ / "message.txt", message);
  }

  // Needs an earlier Rebuild, which writes list.p7. The -noverify option skips the check of the
  // signer's certificate chain but not of the signature. Any failure of the tool counts as false,
  // so a negative expectation means something only beside a positive one.
  bool Verifies(const std::string& content) {
    TestSupport::WriteFileBytes(dir_ / "content.txt", content);
    const TestSupport::ToolResult result =
        RunTool("openssl smime -verify -noverify -binary -inform DER -in " + (dir_ / "list.p7") +
                " -content " + (dir_ / "content.txt") + " -out /dev/null 2>&1");
    return result.status == 0;
  }

  static inline TestSupport::TempDir* fixtures = nullptr;
  TestSupport::TempDir dir_;
  MailboxFileMap files_;
  std::vector<MailboxFileReference> references_;
  ManyVersionOfSize<128u> version_;
};

TEST_F(MailboxSignatureRoundTrip, TheRebuiltSignatureVerifiesOverTheDocumentOnly) {
  for (long nid : {64L, 672L}) {
    const std::vector<unsigned char> signature = Upstream(nid, 5, kSigned);
    // An empty signature would make the expected refusals below pass for the wrong reason.
    ASSERT_FALSE(signature.empty());
    Rebuild(nid, 5, kSigned, signature);
    const std::string document = Document();
    EXPECT_TRUE(Verifies(document)) << nid;
    for (std::size_t at : {std::size_t{0}, document.size() / 2, document.size() - 1}) {
      std::string changed = document;
      // Flipping the lowest bit guarantees a different byte at the first, middle and last
      // position.
      changed[at] ^= 1;
      EXPECT_FALSE(Verifies(changed)) << nid << " byte " << at;
    }
    // The whole S/MIME message as the agent gets it.
    const TestSupport::ToolResult message =
        RunTool("openssl smime -verify -noverify -in " + (dir_ / "message.txt") + " -out /dev/null 2>&1");
    EXPECT_EQ(message.status, 0) << message.output;
  }
}

// One signature serves all cases, and each case after the first changes a single input of the
// rebuild. The first is the control that shows the unchanged rebuild verifies.
TEST_F(MailboxSignatureRoundTrip, AnyRebuiltFieldThatDiffersIsRefused) {
  const std::vector<unsigned char> signature = Upstream(672, 5, kSigned);
  struct Case {
    const char* what;
    long nid;
    uint64_t computerID;
    Instant timestamp;
    bool verifies;
  } cases[] = {
      {"as signed", 672, 5, kSigned, true},
      {"a second later", 672, 5, kSigned + TimeInterval::Second(), false},
      {"a second earlier", 672, 5, kSigned - TimeInterval::Second(), false},
      {"another computer", 672, 6, kSigned, false},
      {"another digest", 64, 5, kSigned, false},
  };
  for (const Case& c : cases) {
    Rebuild(c.nid, c.computerID, c.timestamp, signature);
    EXPECT_EQ(Verifies(Document()), c.verifies) << c.what;
  }
}

TEST_F(MailboxSignatureRoundTrip, ASigningTimeFrom2050Verifies) {
  // This is 2 January 2050, where the signing time is a GeneralizedTime; signer and rebuild must
  // both switch to that form.
  const Instant later = Instant::FromSeconds(2524608000 + 86400);
  Rebuild(672, 5, later, Upstream(672, 5, later));
  EXPECT_TRUE(Verifies(Document()));
}

} // namespace
