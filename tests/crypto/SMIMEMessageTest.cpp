/*
 * Checks how signed text becomes an S/MIME multipart message: row layout, boundary, micalg value,
 * Base64 signature block, the change of line breaks to CR LF, and signing as a whole. The layout
 * tests pass a plain data PKCS#7 where a signature would go, since the writer only has to encode
 * it. StrictReceiver collects the output, and Rows, Boundary and MaskBoundary take it apart so
 * that messages with different boundaries can be compared. The signing tests use a real key and
 * certificate and let the openssl tool verify the result.
 */
#include "crypto/SMIMEMessage.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/Base64.h"
#include "crypto/Keys.h"
#include "crypto/MultipleSignaturesTestSupport.h"
#include "crypto/X509TestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "text/NamedEncoding.h"

namespace {

using TestSupport::StrictReceiver;

using namespace SigningTestNames;

// ^------[0-9A-F]{32}$
bool IsBoundaryLine(const std::string& line) {
  // The 38 characters are the two hyphens of a delimiter line, the four that begin the boundary,
  // and 32 hexadecimal digits. Lower-case digits are refused.
  if (line.size() != 38 || line.compare(0, 6, "------") != 0)
    return false;
  for (std::size_t i = 6; i < line.size(); ++i)
    if (!((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'F')))
      return false;
  return true;
}

UStringRef<UTF8> Utf8(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

template <class S>
std::string Str(const S& s) {
  // Takes the unit count as a byte count, which holds for the one-byte units used here.
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

// A data-type PKCS#7 whose content is the bytes.
AutoPKCS7 DataPKCS7(const std::string& content) {
  AutoPKCS7 p7 = CreatePKCS7();
  // The type has to be set first: that is what gives d.data an octet string to fill.
  SetType(p7, NID_pkcs7_data);
  ASN1_OCTET_STRING_set(p7.Get()->d.data, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size()));
  return p7;
}

std::string Message(const std::string& text, PKCS7* signature,
                    const HashAlgorithmSet& algorithms = HashAlgorithmSet(kSHA1)) {
  StrictReceiver receiver;
  OpenSSLUtility::WriteMIMESignedString(receiver, Utf8(text), signature, algorithms);
  return receiver.data;
}

std::string Base64Block(PKCS7* signature) {
  StrictReceiver receiver;
  OpenSSLUtility::WriteBase64(receiver, signature);
  return receiver.data;
}

// The message split at CR LF.
std::vector<std::string> Rows(const std::string& message) {
  // A lone LF does not split, so a Base64 block with its LF line ends stays one row. What follows
  // the last CR LF becomes a final row, which is empty when the message ends in CR LF.
  std::vector<std::string> rows;
  std::size_t at = 0;
  for (std::size_t next; (next = message.find("\r\n", at)) != std::string::npos; at = next + 2)
    rows.push_back(message.substr(at, next - at));
  rows.push_back(message.substr(at));
  return rows;
}

std::string Boundary(const std::string& message) {
  // The 10 skips the search text itself, up to and including its quote; the value then runs to the
  // next quote.
  const std::size_t at = message.find("boundary=\"") + 10;
  return message.substr(at, message.find('"', at) - at);
}

std::string MaskBoundary(std::string message) {
  const std::string boundary = Boundary(message);
  // As long as a real boundary, 4 + 32 = 36 characters, so masking shifts nothing. X is not a
  // hexadecimal digit, so the mask cannot match the boundary again and the search from the start
  // comes to an end.
  const std::string mask = "----" + std::string(32, 'X');
  for (std::size_t at; (at = message.find(boundary)) != std::string::npos;)
    message.replace(at, boundary.size(), mask);
  return message;
}

TEST(WriteMIMESignedString, RowsAgainstTheGoldenMessage) {
  AutoPKCS7 signature = DataPKCS7("golden");
  StrictReceiver receiver;
  OpenSSLUtility::WriteMIMESignedString(receiver, U8("t"), signature);
  EXPECT_EQ(receiver.starts, 1);
  EXPECT_EQ(receiver.ends, 1);
  EXPECT_EQ(receiver.outside, 0);
  const std::string message = receiver.data;
  EXPECT_EQ(MaskBoundary(message), ReadWholeFile(std::string(QRN_TEST_SUPPORT_DIR) +
                                                 "/../crypto/support/SMIMESignedMessage.golden"));
  const std::vector<std::string> rows = Rows(message);
  ASSERT_EQ(rows.size(), 15u); // the 14 rows and nothing after the last CR LF
  EXPECT_EQ(rows[14], "");
  EXPECT_EQ(Boundary(message).size(), 36u);
  for (std::size_t row : {5u, 7u})
    EXPECT_TRUE(IsBoundaryLine(rows[row])) << rows[row];
  // The closing delimiter is a boundary line with two more hyphens, 40 characters in all. The size
  // check keeps the subtraction below from wrapping around.
  ASSERT_GE(rows[13].size(), 2u);
  EXPECT_TRUE(IsBoundaryLine(rows[13].substr(0, rows[13].size() - 2))) << rows[13];
  EXPECT_EQ(rows[13].substr(rows[13].size() - 2), "--");

  // A new boundary each time, and nothing else differs.
  const std::string again = Message("t", signature);
  EXPECT_NE(Boundary(again), Boundary(message));
  EXPECT_EQ(MaskBoundary(again), MaskBoundary(message));
}

TEST(WriteMIMESignedString, EveryTextTypeWritesItsUnits) {
  AutoPKCS7 signature = DataPKCS7("x");
  // UTF-8 bytes with a lone LF, passed under three encoding types. The messages must agree byte
  // for byte: a conversion would alter the two bytes of the accented letter, and a line-break
  // change would alter the LF.
  const std::string text = "caf\xc3\xa9\nline";
  StrictReceiver local, named;
  OpenSSLUtility::WriteMIMESignedString(local, EncodingCast<UStringRef<Local8Bit>>(text), signature);
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  OpenSSLUtility::WriteMIMESignedString(
      named,
      UStringRef<IANANamedTextEncoding>(b, b + text.size(), IANANamedTextEncoding(ConstData("ISO-8859-1"))),
      signature);
  EXPECT_EQ(MaskBoundary(local.data), MaskBoundary(Message(text, signature)));
  EXPECT_EQ(MaskBoundary(named.data), MaskBoundary(Message(text, signature)));
  EXPECT_NE(local.data.find("\r\n" + text + "\r\n"), std::string::npos);
}

TEST(WriteMIMESignedString, TextPartEdges) {
  AutoPKCS7 signature = DataPKCS7("x");
  {
    const std::vector<std::string> rows = Rows(Message("", signature));
    // Row 6, the empty text's CR LF, row 8.
    EXPECT_TRUE(IsBoundaryLine(rows[5]));
    EXPECT_EQ(rows[6], "");
    EXPECT_EQ(rows[7], rows[5]);
  }
  {
    // The text's own CR LF is kept and the writer adds another, so the row after "a" is empty and
    // the delimiter moves to row index 8.
    const std::vector<std::string> rows = Rows(Message("a\r\n", signature));
    EXPECT_EQ(rows[6], "a");
    EXPECT_EQ(rows[7], ""); // the empty line before the closing delimiter
    EXPECT_EQ(rows[8], rows[5]);
  }
}

TEST(GetHashAlgorithmString, MicalgFromSHA1AndSHA256Only) {
  // The set of kSHA256, kSHA1 and kSHA512 gives "SHA1,SHA256": the order of the arguments does not
  // matter and SHA-512 is left out. When no name remains, the message still carries micalg, with
  // an empty value.
  const struct {
    HashAlgorithmSet set;
    std::string micalg;
  } cases[] = {
      {HashAlgorithmSet(kSHA1), "SHA1"},
      {HashAlgorithmSet(kSHA256), "SHA256"},
      {HashAlgorithmSet(kSHA1, kSHA256), "SHA1,SHA256"},
      {HashAlgorithmSet(kSHA256, kSHA1, kSHA512), "SHA1,SHA256"},
      {HashAlgorithmSet(kSHA512), ""},
      {HashAlgorithmSet(), ""},
  };
  AutoPKCS7 signature = DataPKCS7("x");
  for (const auto& c : cases) {
    EXPECT_EQ(OpenSSLUtility::GetHashAlgorithmString(c.set), c.micalg);
    EXPECT_NE(Message("t", signature, c.set).find("micalg=\"" + c.micalg + "\"; boundary="),
              std::string::npos)
        << c.micalg;
  }
}

TEST(WriteBase64, LinesOf64EachEndedByLF) {
  // 79 content bytes make a 96-byte DER form, a multiple of 48.
  AutoPKCS7 p96 = DataPKCS7(std::string(79, 'a'));
  ASSERT_EQ(WritePKCS7(p96.Get()).size(), 96u);
  const std::string block96 = Base64Block(p96);
  // 96 bytes encode to 128 characters without padding, which is two lines of 64; their two LFs
  // make 130.
  ASSERT_EQ(block96.size(), 130u);
  EXPECT_EQ(block96[64], '\n');
  EXPECT_EQ(block96[129], '\n');
  EXPECT_EQ(block96.find('\n'), 64u);
  EXPECT_EQ(block96.find('='), std::string::npos);
  const std::string message96 = Message("t", p96);
  // The CR LF before the next delimiter comes on top of the block's own last LF.
  EXPECT_NE(message96.find(block96 + "\r\n--"), std::string::npos);

  AutoPKCS7 p97 = DataPKCS7(std::string(80, 'a'));
  ASSERT_EQ(WritePKCS7(p97.Get()).size(), 97u);
  const std::string block97 = Base64Block(p97);
  // The one byte beyond two full lines becomes two characters and two padding signs; with the LF
  // that adds 5 to 130.
  ASSERT_EQ(block97.size(), 135u);
  EXPECT_EQ(block97.substr(0, 130).find('='), std::string::npos);
  EXPECT_EQ(block97.substr(130, 2).find('\n'), std::string::npos);
  EXPECT_EQ(block97.substr(132), "==\n");
  // Decoding takes the block with its line breaks and must give back the DER form unchanged.
  const std::vector<unsigned char> decoded = Base64Decode(Bytes(block97));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), WritePKCS7(p97.Get()));
}

TEST(MIMEProduceHashAndNormString, LineBreaksBecomeCRLF) {
  // CR LF counts as one break, while a lone CR or LF is a break by itself, so the first input has
  // three breaks and not four. The digest receiver must get the same bytes as the returned text,
  // or a signature would not match the text sent.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"}, {"abc", "abc"}, {"", ""}, {"\n\n", "\r\n\r\n"}, {"x\r", "x\r\n"},
  };
  for (const auto& c : cases) {
    StrictReceiver digests;
    const AutoUString<UTF8> text = OpenSSLUtility::MIMEProduceHashAndNormString(Utf8(c.in), digests);
    EXPECT_EQ(Str(text), c.out);
    EXPECT_EQ(digests.data, c.out);
    EXPECT_EQ(digests.starts, 1);
    EXPECT_EQ(digests.ends, 1);
  }
  StrictReceiver digests;
  // A lone 0xE9 is a letter in ISO-8859-1 but malformed as UTF-8. It must pass through untouched
  // while the LF changes, and the result must keep the encoding name.
  const std::string in = "caf\xe9\ndone";
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  const AutoUString<IANANamedTextEncoding> named = OpenSSLUtility::MIMEProduceHashAndNormString(
      UStringRef<IANANamedTextEncoding>(b, b + in.size(), IANANamedTextEncoding(ConstData("ISO-8859-1"))),
      digests);
  EXPECT_EQ(Str(named), "caf\xe9\r\ndone");
  EXPECT_EQ(digests.data, "caf\xe9\r\ndone");
  EXPECT_EQ(MakeString(named.Encoding().Name()), "ISO-8859-1");
}

class MIMESignStringTest : public ::testing::Test {
protected:
  // The key and certificate are made once for the suite and stay on disk; SetUp loads objects of
  // its own from them for each test.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(*dir / "key.pem");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Signer", *dir / "cert.pem");
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override {
    certificate = TestSupport::LoadCertificate(*dir / "cert.pem");
    key = TestSupport::LoadKey(*dir / "key.pem");
  }

  static TestSupport::TempDir* dir;
  AutoX509 certificate;
  AutoEVP_PKEY key;
};

TestSupport::TempDir* MIMESignStringTest::dir = nullptr;

TEST_F(MIMESignStringTest, SignsTheCRLFForm) {
  const std::string lf = "first\nsecond\n\nlast";
  const std::string crlf = "first\r\nsecond\r\n\r\nlast";
  const AutoUString<UTF8> message =
      OpenSSLUtility::MIMESignString(Utf8(lf), certificate.Get(), key, nullptr, UStringRef<UTF8>(), false);
  const std::string bytes = Str(message);
  const std::vector<std::string> rows = Rows(bytes);
  // Row index 5 is the first delimiter. Finding the text directly between it and its repeat shows
  // that this part holds the CR LF form and nothing else.
  EXPECT_NE(bytes.find(rows[5] + "\r\n" + crlf + "\r\n" + rows[5] + "\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("micalg=\"SHA1\""), std::string::npos);
  const std::string file = *dir / "message.eml";
  WriteWholeFile(file, bytes);
  // The -noverify option skips the check of the signer's certificate chain, so the test
  // certificate need not lead to a known root; the signature over the text is still checked.
  EXPECT_EQ(TestSupport::RunTool("openssl smime -verify -noverify -in " + file + " -out " + dir->Path() +
                                 "/verified 2>&1")
                .status,
            0);
  EXPECT_EQ(ReadWholeFile(*dir / "verified"), crlf);

  // The message digest is that of the CR LF form, as the tool computes it.
  TestSupport::OpenSSL("smime -pk7out -in " + file + " -out " + dir->Path() + "/sig.pem");
  WriteWholeFile(*dir / "crlf", crlf);
  // With -r the digest comes first on the line, and the 20 bytes of SHA-1 make 40 hexadecimal
  // digits.
  const std::string digest = TestSupport::OpenSSL("dgst -sha1 -r " + dir->Path() + "/crlf").substr(0, 40);
  const std::string pem = ReadWholeFile(*dir / "sig.pem");
  AutoBIO bio = NewBIO(Bytes(pem));
  AutoPKCS7 p7(PEM_read_bio_PKCS7(bio.Get(), nullptr, nullptr, nullptr));
  ASSERT_NE(p7.Get(), nullptr);
  // The result points into p7, which owns the attribute and must outlive it. Index 0 picks the
  // first signer.
  ASN1_TYPE* md = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.Get()), 0),
                                             NID_pkcs9_messageDigest);
  ASSERT_NE(md, nullptr);
  const OpenSSLHashValue value(ConstData(ASN1_STRING_get0_data(md->value.octet_string),
                                         static_cast<uint32_t>(ASN1_STRING_length(md->value.octet_string))),
                               kSHA1);
  EXPECT_EQ(value.AsHexString(), digest);
}

TEST_F(MIMESignStringTest, ListFormUnitesTheSigners) {
  // A single signer with two algorithms, so the micalg value has to name both.
  const SignerList signers = {{certificate.Get(), HashAlgorithmSet(kSHA1, kSHA256)}};
  const AutoUString<UTF8> message =
      OpenSSLUtility::MIMESignString(U8("one\ntwo"), signers, key, nullptr, U8("site"), false);
  const std::string bytes = Str(message);
  EXPECT_NE(bytes.find("micalg=\"SHA1,SHA256\""), std::string::npos);
  const std::string file = *dir / "list.eml";
  WriteWholeFile(file, bytes);
  EXPECT_EQ(
      TestSupport::RunTool("openssl smime -verify -noverify -in " + file + " -out /dev/null 2>&1").status, 0);

  // The named-encoding form gives the same bytes but for boundary and signature, in the text's encoding.
  const std::string text = "one\ntwo";
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  const AutoUString<IANANamedTextEncoding> named = OpenSSLUtility::MIMESignString(
      UStringRef<IANANamedTextEncoding>(b, b + text.size(), IANANamedTextEncoding(ConstData("ISO-8859-1"))),
      signers, key, nullptr, U8("site"), false);
  EXPECT_EQ(MakeString(named.Encoding().Name()), "ISO-8859-1");
  // The LF became CR LF before the text was written, so the two words fall into separate rows; a
  // kept LF would leave them together in one.
  EXPECT_EQ(Rows(Str(named))[6], "one");
  EXPECT_EQ(Rows(Str(named))[7], "two");
}

TEST_F(MIMESignStringTest, AFailedSignatureGivesNoMessage) {
  // A fresh key that does not belong to the certificate: signing must throw instead of returning a
  // message.
  AutoEVP_PKEY other = CreatePrivateKey(2048);
  EXPECT_THROW(
      OpenSSLUtility::MIMESignString(U8("t"), certificate.Get(), other, nullptr, UStringRef<UTF8>(), false),
      CertificateDoesNotMatchPrivateKey);
}

} // namespace
