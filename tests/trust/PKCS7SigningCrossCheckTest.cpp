// Signatures and S/MIME messages made by the crypto layer's signing, read back with the multipart/signed
// splitter and checked by the signature set, links between signer infos included.

#include <cxxabi.h>
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/Base64.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/MultipleSignaturesTestSupport.h"
#include "crypto/PKCS7Signing.h"
#include "crypto/SMIMEMessage.h"
#include "crypto/X509Stack.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "formats/SignatureErrors.h"
#include "support/TestSupport.h"
#include "trust/PKCS7SignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignatureTestSupport.h"

namespace {

using namespace SigningTestNames;

class RootPolicy : public PKCS7SignaturePolicy {
public:
  // Trusts the given root and leaves CheckAuthorization empty, so this class itself turns no
  // signer away. A rejection in Check therefore comes from the base policy or from the signature
  // set.
  explicit RootPolicy(X509* root) { AddTrustedCertificate(root); }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

FileLocation Location(const std::string& path) {
  // The UTF-8 string reference takes uint8_t pointers, hence the cast; the range ends at
  // path.size(), before the terminating null.
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

// Collects a part's lines with the very break bytes of the message.
class PartBytes : public LineReceiver {
public:
  // Keeps a reference, not a copy: the message has to live for as long as lines are still being
  // received.
  explicit PartBytes(const std::string& message) : message_(message) {}
  // Counted because an empty part and a part that never started both leave bytes empty.
  void Start(unsigned long long) override { ++starts; }
  void Receive(ConstData piece) override { bytes += MakeString(piece); }
  // The range gives offsets into the whole message, end excluded, so the original break can be
  // copied from there. A break at 9 to 11 yields substr(9, 2), a CRLF, while one at 9 to 10 yields
  // a single character.
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override {
    bytes += message_.substr(lineBreak.first, lineBreak.last - lineBreak.first);
  }
  void ReceiveEnd(unsigned long long) override {}
  std::string bytes;
  int starts = 0;

private:
  const std::string& message_;
};

// The signed part and the signature's DER form of a multipart/signed message, as the splitter gives them.
struct Split : MultipartSignedReceiver {
  // All receiving is finished when the constructor returns, so a temporary string may be passed as
  // the message. After that only the collected strings may be used, not the receivers.
  explicit Split(const std::string& message) : content(message), signature(message) {
    MultipartSignedSplitter splitter;
    MessageMaker maker;
    // The receivers are nested: bytes enter the line maker, go on through the message maker to the
    // splitter, and the splitter calls back into this object for a receiver for each of the two
    // parts.
    LineMaker lines(maker(splitter(*this)));
    StartReceiveAndEnd(lines, Bytes(message));
    // The part's own header ends at its first empty line.
    std::size_t body = signature.bytes.find("\r\n\r\n");
    // The CRLF form is tried first and skips four characters, the bare LF form two. With "A:
    // b\r\n\r\nTUk=" the find gives 4 and the body starts at 8. The empty line stays with the
    // header, so signatureHeader ends in it.
    body = body == std::string::npos ? signature.bytes.find("\n\n") + 2 : body + 4;
    signatureHeader = signature.bytes.substr(0, body);
    const std::string base64 = signature.bytes.substr(body);
    const std::vector<unsigned char> der = Base64Decode(Bytes(base64));
    signatureDER.assign(der.begin(), der.end());
  }
  // The returned receiver gets the lines of the signed part. The algorithms are kept so that a
  // test can compare them with those it signed with, or verify with just these.
  LineReceiver& StartSignedPart(HashAlgorithmSet set) override {
    micalg = set;
    return content;
  }
  LineReceiver& StartSignaturePart() override { return signature; }

  PartBytes content, signature;
  HashAlgorithmSet micalg;
  std::string signatureHeader, signatureDER;
};

class PKCS7SigningCrossCheckTest : public ::testing::Test {
protected:
  // Shared by the whole suite, so the keys and certificates of the hierarchy are made once. The
  // directory has to exist before the hierarchy that is built in it, and teardown goes the other
  // way round.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    pki = new TestSupport::TestHierarchy(dir->Path());
  }
  static void TearDownTestSuite() {
    delete pki;
    delete dir;
  }
  void SetUp() override {
    // Loaded anew for each test. Only the intermediate goes into extra: the policy in Check is
    // given nothing but the root, so the link between leaf and root has to travel in the
    // signature.
    leaf = LoadCertificate(pki->rsaLeaf + ".pem");
    inter = LoadCertificate(pki->inter + ".pem");
    root = LoadCertificate(pki->Root());
    key = TestSupport::LoadKey(pki->rsaLeaf + ".key");
    extra = CreateX509Stack();
    PushX509(extra, inter.Get());
  }

  // Add, verify against the content's digests, authorise under the root; the number of authorised signers,
  // or the exception's cause re-thrown.
  uint32_t Check(const std::string& der, const std::string& content, const HashAlgorithmSet& algorithms) {
    // The order matters: signatures are added, then verified against the digests, then authorised.
    // Only digests of the given algorithms are supplied, so the same signature with SHA-1 and
    // SHA-256 signer infos counts 2 for both algorithms and 1 for either alone.
    SignatureSet set;
    set.Add(TestSupport::ParsePKCS7(der));
    HashSet hashes;
    TestSupport::Digest(hashes, algorithms, content);
    set.VerifySigners(hashes);
    RootPolicy policy(root.Get());
    set.AuthorizeSigners(policy);
    try {
      set.ThrowAuthorizationError();
    } catch (const NoAuthorizedSignature& e) {
      // Unwrapped so that a test can expect the specific error, such as
      // VerifyMultiSignaturesFailed. Without a cause the outer exception itself goes on.
      if (e.Cause() != nullptr)
        e.Cause()->ThrowACopy();
      throw;
    }
    return set.AuthorizedSignerCount();
  }

  static TestSupport::TempDir* dir;
  static TestSupport::TestHierarchy* pki;
  AutoX509 leaf, inter, root;
  AutoEVP_PKEY key;
  AutoX509Stack extra;
};

TestSupport::TempDir* PKCS7SigningCrossCheckTest::dir = nullptr;
TestSupport::TestHierarchy* PKCS7SigningCrossCheckTest::pki = nullptr;

TEST_F(PKCS7SigningCrossCheckTest, LinkedSignerInfosPassTheSignatureSet) {
  const std::string content = pki->Content();
  const HashAlgorithmSet both(kSHA1, kSHA256);
  HashSet hashes;
  TestSupport::Digest(hashes, both, content);
  // Run once with an empty site and once with a named one, as the links have to hold in both
  // cases.
  for (const UStringRef<UTF8>& site : {UStringRef<UTF8>(), U8("site")}) {
    // One certificate with two algorithms gives two signer infos, which is why a single leaf
    // counts as 2 below.
    AutoPKCS7 p7 = OpenSSLUtility::Sign({{leaf.Get(), both}}, key, hashes, extra, site, false);
    EXPECT_EQ(Check(WritePKCS7(p7.Get()), content, both), 2u);
    EXPECT_EQ(Check(WritePKCS7(p7.Get()), content, HashAlgorithmSet(kSHA1)), 1u);

    // A changed attribute of the SHA-256 signer info: the SHA-1 one's record of it no longer holds.
    PKCS7_SIGNER_INFO* s256 = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.Get()), 1);
    ASSERT_EQ(OBJ_obj2nid(s256->digest_alg->algorithm), NID_sha256);
    // 86400 seconds after the epoch is 2 January 1970, so the attribute surely differs from the
    // one signed. The signer info takes ownership of the new time value.
    PKCS7_add_signed_attribute(s256, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, 86400));
    // Only the SHA-1 digest is supplied and the SHA-1 signer info was not touched, so the failure
    // has to come from its link to the changed one.
    EXPECT_THROW(Check(WritePKCS7(p7.Get()), content, HashAlgorithmSet(kSHA1)), VerifyMultiSignaturesFailed);
  }
}

// The tool's signature over the content with each digest in turn, the second's signer info joined to the
// first's: the tool signs with one digest a call.
std::string ToolSignedWithBothDigests(const TestSupport::TestHierarchy& pki, const std::string& base) {
  // This message brings the intermediate along for both signer infos; the second is made with
  // -nocerts because nothing but its signer info is used.
  AutoPKCS7 first = TestSupport::ParsePKCS7(pki.Sign(base, "-md sha1 -certfile " + pki.inter + ".pem"));
  AutoPKCS7 second = TestSupport::ParsePKCS7(pki.Sign(base, "-md sha256 -nocerts"));
  // Moved over: the first message owns it from here on.
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_delete(PKCS7_get_signer_info(second.Get()), 0);
  // PKCS7_add_signer also enters the info's digest algorithm in the message's list, which named
  // only SHA-1 until now.
  EXPECT_EQ(PKCS7_add_signer(first.Get(), info), 1);
  return WritePKCS7(first.Get());
}

TEST_F(PKCS7SigningCrossCheckTest, EveryKeyKindSignsWithTwoDigestsVerifiedHereAndByTheTool) {
  const std::string content = pki->Content();
  const HashAlgorithmSet both(kSHA1, kSHA256);
  HashSet hashes;
  TestSupport::Digest(hashes, both, content);
  const struct {
    const char* base;
    const char* key;
  } kinds[] = {
      {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
      {"rsa4096", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096"},
      {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
      {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
  };
  // Each kind gets a fresh leaf from the same intermediate, so extra and the root serve for all of
  // them.
  for (const auto& kind : kinds) {
    const std::string base = pki->interCA->IssueWithKey(kind.base, kind.base, "leaf", kind.key);
    const AutoX509 signer = LoadCertificate(base + ".pem");
    const AutoEVP_PKEY signerKey = TestSupport::LoadKey(base + ".key");
    const AutoPKCS7 made =
        OpenSSLUtility::Sign({{signer.Get(), both}}, signerKey, hashes, extra, UStringRef<UTF8>(), false);
    // The tool's two signer infos come from separate calls and so hold no record of each other.
    // The set has to accept them as well as the linked ones.
    const struct {
      const char* by;
      std::string der;
    } signatures[] = {{"this signer", WritePKCS7(made.Get())},
                      {"the tool", ToolSignedWithBothDigests(*pki, base)}};
    for (const auto& signature : signatures) {
      const std::string name = std::string(kind.base) + " signed by " + signature.by;
      const std::string file = *dir / "both.der";
      TestSupport::WriteWholeFile(file, signature.der);
      // The content is detached and passed by -content; -binary keeps its line ends from being
      // translated. Standard error joins the output so that a failure shows the tool's reason.
      const TestSupport::ToolResult tool =
          TestSupport::RunTool("openssl cms -verify -binary -inform DER -in " + file + " -content " +
                               (*dir / "content") + " -CAfile " + pki->Root() + " -out /dev/null 2>&1");
      EXPECT_EQ(tool.status, 0) << name << "\n" << tool.output;
      try {
        EXPECT_EQ(Check(signature.der, content, both), 2u) << name;
        EXPECT_EQ(Check(signature.der, content, HashAlgorithmSet(kSHA256)), 1u) << name;
      } catch (...) {
        // Catches whatever type is thrown and reports its name, so that one failing combination
        // does not hide the rest. The type can be asked for only inside the handler.
        ADD_FAILURE() << name << ": " << abi::__cxa_current_exception_type()->name();
      }
    }
  }
}

TEST_F(PKCS7SigningCrossCheckTest, SignedBinaryFileReadBackBySplitterAndSet) {
  // Bare LF breaks, an empty line, a line that starts like a boundary and a last line without a
  // break: each would show if signing or splitting altered the bytes.
  const std::string text = "first line\nsecond line\n\n--not a boundary\nlast";
  const std::string input = *dir / "input", output = *dir / "signed.eml";
  TestSupport::WriteWholeFile(input, text);
  SignerList signers = {{leaf.Get(), HashAlgorithmSet(kSHA1, kSHA256)}};
  OpenSSLUtility::SignBinaryFile(Location(input), Location(output), signers, key, extra, nullptr, false);
  const std::string message = ReadWholeFile(output);
  const Split split(message);
  EXPECT_EQ(split.content.bytes, text);
  EXPECT_EQ(split.micalg, HashAlgorithmSet(kSHA1, kSHA256));
  EXPECT_EQ(Check(split.signatureDER, split.content.bytes, split.micalg), 2u);
  EXPECT_EQ(Check(split.signatureDER, split.content.bytes, HashAlgorithmSet(kSHA256)), 1u);
}

TEST_F(PKCS7SigningCrossCheckTest, WrittenMessagesSplitBackUnchanged) {
  const HashAlgorithmSet both(kSHA1, kSHA256);
  // Covers no content at all, a final line break, and text that ends without one. The break before
  // the boundary must not be counted as content in any of them.
  for (const std::string text : {"", "a\r\n", "one\r\ntwo", "t"}) {
    HashSet hashes;
    TestSupport::Digest(hashes, both, text);
    AutoPKCS7 p7 = OpenSSLUtility::Sign({{leaf.Get(), both}}, key, hashes, extra, UStringRef<UTF8>(), false);
    std::string message;
    StringReceiver receiver(message);
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    OpenSSLUtility::WriteMIMESignedString(receiver, UStringRef<UTF8>(b, b + text.size()), p7, both);
    const Split split(message);
    // For the empty text this is what shows that the signed part was delivered at all.
    EXPECT_EQ(split.content.starts, 1);
    EXPECT_EQ(split.content.bytes, text);
    // Compared inside EXPECT_TRUE so that a mismatch does not print binary data.
    EXPECT_TRUE(split.signatureDER == WritePKCS7(p7.Get()));
    EXPECT_EQ(split.signatureHeader, "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n"
                                     "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n");
    EXPECT_EQ(split.micalg, both);
    EXPECT_EQ(Check(split.signatureDER, split.content.bytes, both), 2u) << text;
  }

  // The one-call form signs what its message carries.
  const AutoUString<UTF8> message = OpenSSLUtility::MIMESignString(
      U8("one\ntwo\rthree"), SignerList{{leaf.Get(), both}}, key, extra, U8("site"), false);
  // The text was given with a bare LF and a bare CR, and both come back as CRLF. The signature
  // verifies over the converted text, so the digest must be taken after the conversion.
  const Split split(std::string(reinterpret_cast<const char*>(message.begin()), message.SizeInUnits()));
  EXPECT_EQ(split.content.bytes, "one\r\ntwo\r\nthree");
  EXPECT_EQ(Check(split.signatureDER, split.content.bytes, both), 2u);
}

} // namespace
