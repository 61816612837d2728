#include "crypto/PEMText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/Keys.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::OpenSSL;
using TestSupport::PEM;
using TestSupport::ReadWholeFile;
using TestSupport::WriteWholeFile;

class PEMTextTest : public TestSupport::ThreeCertificatesTest {};

TEST_F(PEMTextTest, StackRangesSelectHalfOpenAndEachBlockIsFollowedByALineFeed) {
  AutoX509 a = Certificate("a.pem"), b = Certificate("b.pem"), c = Certificate("c.pem");
  AutoX509Stack stack = CreateX509Stack();
  PushX509(stack, a);
  PushX509(stack, b);
  PushX509(stack, c);
  const std::string pa = PEM(a) + "\n", pb = PEM(b) + "\n", pc = PEM(c) + "\n";
  const struct {
    int first, last;
    std::string text;
  } cases[] = {
      {0, -1, pa + pb + pc}, {-3, 2, pa + pb}, {1, 100, pb + pc}, {2, 1, ""}, {3, 3, ""}, {0, 1, pa},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PEMWriteX509StackString(stack, {c.first, c.last}), c.text) << c.first << "," << c.last;
  AutoX509Stack empty = CreateX509Stack();
  EXPECT_EQ(PEMWriteX509StackString(empty, {0, -1}), "");

  // The text form puts each certificate's dump before its block.
  const std::string text = PEMWriteX509WithTextString(stack, {0, 2});
  const std::size_t firstDump = text.find("Subject:");
  const std::size_t firstBlock = text.find(PEM(a));
  const std::size_t secondDump = text.find("Subject:", firstDump + 1);
  const std::size_t secondBlock = text.find(PEM(b));
  ASSERT_NE(firstDump, std::string::npos);
  ASSERT_NE(secondBlock, std::string::npos);
  EXPECT_LT(firstDump, firstBlock);
  EXPECT_LT(firstBlock, secondDump);
  EXPECT_LT(secondDump, secondBlock);
  EXPECT_EQ(text.substr(text.size() - PEM(b).size() - 1), PEM(b) + "\n");
  EXPECT_EQ(text.find("Subject:", secondDump + 1), std::string::npos);
  EXPECT_NE(text.find("=a", firstDump), std::string::npos);
  EXPECT_EQ(PEMWriteX509WithTextString(a), text.substr(0, firstBlock + PEM(a).size()));
  EXPECT_EQ(PEMWriteX509String(a), PEM(a));
}

// A BIO that takes certificate blocks but refuses the one-byte separator.
int RefuseSingleBytes(BIO*, const char*, int length) {
  return length == 1 ? -1 : length;
}
long AnyControl(BIO*, int, long, void*) {
  return 1;
}

TEST_F(PEMTextTest, ARefusedSeparatorFailsTheStackWrite) {
  AutoX509 a = Certificate("a.pem");
  AutoX509Stack stack = CreateX509Stack();
  PushX509(stack, a);
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "refusing");
  BIO_meth_set_write(method, &RefuseSingleBytes);
  BIO_meth_set_ctrl(method, &AnyControl);
  BIO_meth_set_create(method, [](BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  });
  BIO* bio = BIO_new(method);
  ASSERT_NE(bio, nullptr);
  EXPECT_THROW(PEMWriteX509Stack(bio, stack, &PEMWriteX509, {0, -1}), PEMWriteX509Failed);
  BIO_free(bio);
  BIO_meth_free(method);
  ERR_clear_error();
}

TEST_F(PEMTextTest, PrivateKeyTextIsClearPKCS8AndEncryptedTextIsRefused) {
  AutoEVP_PKEY key = Key();
  const std::string text = WritePrivateKeyString(key);
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  WriteWholeFile(dir / "out.pem", text);
  EXPECT_EQ(OpenSSL("pkey -in " + dir / "out.pem"), text);
  AutoEVP_PKEY back = ReadPrivateKeyString(Bytes(text));
  ASSERT_NE(back.Get(), nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key), 1);

  const std::string encrypted =
      OpenSSL("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:P -in " + *fixtures / "key.pem");
  EXPECT_THROW(ReadPrivateKeyString(Bytes(encrypted)), ReadPrivateKeyFailed);
  const std::string certificate = Fixture("a.pem");
  EXPECT_THROW(ReadPrivateKeyString(Bytes(certificate)), ReadPrivateKeyFailed);
  ERR_clear_error();
}

TEST_F(PEMTextTest, PublicKeyTextIsTheToolsAndReadsBack) {
  AutoEVP_PKEY key = Key();
  const std::string text = PEMWritePublicKeyString(key);
  EXPECT_EQ(text, OpenSSL("pkey -pubout -in " + *fixtures / "key.pem"));
  AutoEVP_PKEY back = PEMReadPublicKeyString(Bytes(text));
  ASSERT_NE(back.Get(), nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key), 1);
  const std::string certificate = Fixture("a.pem");
  EXPECT_THROW(PEMReadPublicKeyString(Bytes(certificate)), PEMReadPublicKeyFailed);
  ERR_clear_error();
}

TEST_F(PEMTextTest, CertificateReadersTakeTheFirstOrEvery) {
  const std::string two = Fixture("a.pem") + Fixture("b.pem");
  EXPECT_EQ(TestSupport::DER(PEMReadX509String(Bytes(two))), TestSupport::DER(Certificate("a.pem")));
  const std::string three = two + "junk\n" + Fixture("c.pem");
  AutoX509Stack stack = PEMReadMultipleX509FromString(Bytes(three));
  ASSERT_EQ(X509StackCount(stack), 3);
  EXPECT_EQ(TestSupport::DER(X509StackAt(stack, 1)), TestSupport::DER(Certificate("b.pem")));
  const std::string none = "no certificate here\n";
  EXPECT_THROW(PEMReadMultipleX509FromString(Bytes(none)), PEMReadX509Failed);
  EXPECT_THROW(PEMReadX509String(Bytes(none)), PEMReadX509Failed);
  EXPECT_THROW(PEMReadX509String(ConstData()), PEMReadX509Failed);
  ERR_clear_error();
}

} // namespace
