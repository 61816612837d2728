/*
 * Keys, certificates and a content file are made once per suite in a shared directory, and the
 * tests sign, write, read back and verify PKCS #7 messages with them. SignedData is the common
 * path: it digests the content, puts the digest into signed attributes, signs those and adds the
 * signer to a detached message. The result is judged both by the openssl command line tool and by
 * the library's own readers and verifiers. Further tests cover ownership, output buffers and
 * exceptions when a step fails.
 */
#include "crypto/SignerInfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Streams.h"
#include "crypto/Digest.h"
#include "crypto/PKCS7.h"
#include "crypto/SignedAttributes.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::Bytes;
using TestSupport::OpenSSL;

// The directory is static so that keys are generated once for a whole suite. PKCS7Test inherits
// this set-up and runs it anew as a suite of its own, with a directory of its own.
class SignerInfoTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeRSAKey(*dir / "rsa.pem");
    TestSupport::MakeCertificate(*dir / "rsa.pem", "/CN=RSA Signer", *dir / "rsa.crt");
    TestSupport::MakeECKey(*dir / "ec.pem");
    TestSupport::MakeCertificate(*dir / "ec.pem", "/CN=EC Signer", *dir / "ec.crt");
    // The i / 256 term shifts the pattern by one in each 256-byte stretch: byte 0 is 0 and byte
    // 256 is 1. Without it the content would repeat every 256 bytes.
    std::string content(65536, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 + i / 256);
    TestSupport::WriteWholeFile(*dir / "content", content);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static OpenSSLHashValue DigestOf(const std::string& bytes, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
    return OpenSSLHashValue(ConstData(out, length), EVP_MD_get_type(md));
  }

  // A detached signedData of the file, with the signer's certificate, signed by SignAttributeStack.
  static AutoPKCS7 SignedData(const std::string& name, const EVP_MD* md) {
    AutoX509 certificate = TestSupport::LoadCertificate(*dir / (name + ".crt"));
    AutoEVP_PKEY key = TestSupport::LoadKey(*dir / (name + ".pem"));
    const std::string content = TestSupport::ReadWholeFile(*dir / "content");
    AutoPKCS7 p7 = CreatePKCS7();
    // The type has to be set first, because content, certificates and signers live in the part of
    // the structure it creates. Detaching follows the content, since it acts on what was attached.
    SetType(p7, NID_pkcs7_signed);
    ContentNew(p7, NID_pkcs7_data);
    SetDetached(p7, true);
    AddCertificate(p7, certificate);
    AutoPKCS7SignerInfo signer = SignAttributeStack(
        MakeSignatureAttributeStack(DigestOf(content, md), NID_pkcs7_data, NewASN1UTCTimeNow()), certificate,
        key, md);
    AddSigner(p7, signer);
    EXPECT_EQ(signer.Get(), nullptr);
    return p7;
  }

  static TestSupport::TempDir* dir;
};

TestSupport::TempDir* SignerInfoTest::dir = nullptr;

TEST_F(SignerInfoTest, SignedDataVerifiesWithTheCommandLineTool) {
  struct Case {
    const char* key;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{"rsa", EVP_sha256()}, Case{"ec", EVP_sha384()}}) {
    AutoPKCS7 p7 = SignedData(c.key, c.md);
    TestSupport::WriteWholeFile(*dir / "signed.der", WritePKCS7(p7));
    // -binary keeps line ends in the content from being translated before hashing. -noverify skips
    // only the check of the signer's certificate; signature and digest are still checked against
    // the detached content.
    const TestSupport::ToolResult result =
        TestSupport::RunTool("openssl cms -verify -binary -inform DER -in " + *dir / "signed.der" +
                             " -content " + *dir / "content" + " -noverify -out /dev/null 2>&1");
    EXPECT_EQ(result.status, 0) << c.key << "\n" << result.output;
    // A different content does not verify: the signature covers the digest.
    TestSupport::WriteWholeFile(*dir / "other", "other");
    const TestSupport::ToolResult wrong =
        TestSupport::RunTool("openssl cms -verify -binary -inform DER -in " + *dir / "signed.der" +
                             " -content " + *dir / "other" + " -noverify -out /dev/null 2>&1");
    EXPECT_NE(wrong.status, 0) << c.key;
  }
}

TEST_F(SignerInfoTest, KeyOfAnotherCertificateIsRefused) {
  AutoX509 certificate = TestSupport::LoadCertificate(*dir / "rsa.crt");
  AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "ec.pem");
  const OpenSSLHashValue digest = DigestOf("x", EVP_sha256());
  EXPECT_THROW(SignAttributeStack(MakeSignatureAttributeStack(digest, NID_pkcs7_data, NewASN1UTCTimeNow()),
                                  certificate, key, EVP_sha256()),
               CertificateDoesNotMatchPrivateKey);
}

TEST_F(SignerInfoTest, SignedHashNeedsRoomForTheLargestSignature) {
  for (const char* name : {"rsa", "ec"}) {
    AutoEVP_PKEY key = TestSupport::LoadKey(*dir / (std::string(name) + ".pem"));
    const unsigned long size = MaximumSignedHashSize(key);
    std::vector<unsigned char> bytes(size, 0x5A);
    // An EC signature varies in length, so room for the largest is demanded up front, and one byte
    // less is refused even if the actual signature might fit. The 0x5A fill shows that nothing was
    // written.
    Buffer tight(Data(bytes.data(), static_cast<uint32_t>(size - 1)));
    EXPECT_THROW(MakeSignedHash(tight, ConstData("data", 4), EVP_sha256(), key), MakeSignedHashFailed);
    EXPECT_EQ(tight.WrittenLength(), 0u);
    EXPECT_EQ(bytes, std::vector<unsigned char>(size, 0x5A));

    Buffer room(Data(bytes.data(), static_cast<uint32_t>(size)));
    MakeSignedHash(room, ConstData("data", 4), EVP_sha256(), key);
    // The length is not compared with the maximum, as an EC signature may come out shorter.
    ASSERT_GT(room.WrittenLength(), 0u);
    EXPECT_NO_THROW(VerifySignedHash(ConstData("data", 4), room.Written(), EVP_sha256(), key));
    EXPECT_THROW(VerifySignedHash(ConstData("date", 4), room.Written(), EVP_sha256(), key),
                 VerifySignedHashFailed);
    const ConstData truncated(room.Start(), room.WrittenLength() - 1);
    EXPECT_THROW(VerifySignedHash(ConstData("data", 4), truncated, EVP_sha256(), key),
                 VerifySignedHashFailed);
  }
}

TEST_F(SignerInfoTest, SignerInfosReadBackToBack) {
  AutoPKCS7 first = SignedData("rsa", EVP_sha256());
  AutoPKCS7 second = SignedData("ec", EVP_sha256());
  PKCS7_SIGNER_INFO* a = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(first), 0);
  PKCS7_SIGNER_INFO* b = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(second), 0);
  std::vector<unsigned char> bytes(PKCS7SignerInfoWrittenSizeBound(a) + PKCS7SignerInfoWrittenSizeBound(b));
  Buffer out(Data(bytes.data(), static_cast<uint32_t>(bytes.size())));
  WritePKCS7SignerInfo(out, a);
  const uint32_t firstLength = out.WrittenLength();
  WritePKCS7SignerInfo(out, b);
  EXPECT_TRUE(out.IsFull());

  ConstBuffer in(out.Written());
  AutoPKCS7SignerInfo readA = ReadPKCS7SignerInfo(in);
  // Reading the first must stop exactly where the second begins, or the next read would start in
  // the wrong place. The pointers can be compared because the input runs over the output's own
  // memory.
  EXPECT_EQ(in.Next(), out.Start() + firstLength);
  AutoPKCS7SignerInfo readB = ReadPKCS7SignerInfo(in);
  EXPECT_TRUE(in.IsEmpty());
  AutoX509 ec = TestSupport::LoadCertificate(*dir / "ec.crt");
  AutoX509 rsa = TestSupport::LoadCertificate(*dir / "rsa.crt");
  EXPECT_TRUE(Matches(readA, rsa));
  EXPECT_FALSE(Matches(readA, ec));
  EXPECT_TRUE(Matches(readB, ec));
  EXPECT_THROW(ReadPKCS7SignerInfo(in), ReadPKCS7SignerInfoFailed);
  EXPECT_FALSE(Matches(nullptr, ec));
  AutoPKCS7SignerInfo empty(PKCS7_SIGNER_INFO_new());
  EXPECT_FALSE(Matches(empty, ec));
}

class PKCS7Test : public SignerInfoTest {};

TEST_F(PKCS7Test, TypesAreChecked) {
  AutoPKCS7 signedData = SignedData("rsa", EVP_sha256());
  EXPECT_NE(GetSigned(signedData), nullptr);
  EXPECT_THROW(GetEnveloped(signedData), WrongPKCS7Type);

  OpenSSL("cms -encrypt -binary -outform DER -in " + *dir / "content" + " -out " + *dir / "enveloped.der " +
          *dir / "rsa.crt");
  const std::string enveloped = TestSupport::ReadWholeFile(*dir / "enveloped.der");
  AutoBIO bio = NewBIO(Bytes(enveloped));
  AutoPKCS7 p7 = ReadPKCS7(bio);
  EXPECT_THROW(GetSigned(p7), WrongPKCS7Type);
  EXPECT_NE(GetEnveloped(p7), nullptr);
  // An enveloped message has no signers, which gives an empty stack here, while GetSigned throws.
  EXPECT_EQ(X509StackCount(GetSigners(p7, nullptr)), 0);
  AutoPKCS7 untyped = CreatePKCS7();
  EXPECT_THROW(GetSigned(untyped), WrongPKCS7Type);
  // Nothing is expected beyond the call returning: an exception would fail the test, so a message
  // without a type has to be tolerated.
  SetDetached(untyped, true);

  AutoBIO garbage = NewBIO(ConstData("\x30\x03\x02\x01", 4));
  EXPECT_THROW(ReadPKCS7(garbage), ReadPKCS7Failed);
}

TEST_F(PKCS7Test, WrittenBytesReadBackAndNameTheirSigner) {
  AutoPKCS7 p7 = SignedData("ec", EVP_sha256());
  const std::string der = WritePKCS7(p7);
  // WritePKCS7 must match OpenSSL's own encoder byte for byte. The null pointer makes i2d_PKCS7
  // allocate the output, hence the OPENSSL_free.
  unsigned char* direct = nullptr;
  const int length = i2d_PKCS7(p7, &direct);
  EXPECT_EQ(der, std::string(reinterpret_cast<char*>(direct), static_cast<std::size_t>(length)));
  OPENSSL_free(direct);
  AutoBIO bio = NewBIO(Bytes(der));
  AutoPKCS7 read = ReadPKCS7(bio);
  AutoX509ReferenceStack signers = GetSigners(read, nullptr);
  ASSERT_EQ(X509StackCount(signers), 1);
  AutoX509 ec = TestSupport::LoadCertificate(*dir / "ec.crt");
  EXPECT_EQ(X509_cmp(X509StackAt(signers, 0), ec), 0);
  AutoPKCS7 copy = DuplicatePKCS7(read);
  EXPECT_EQ(WritePKCS7(copy), der);
}

TEST_F(PKCS7Test, FailedAddSignerLeavesItWithTheCaller) {
  AutoX509 certificate = TestSupport::LoadCertificate(*dir / "rsa.crt");
  AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "rsa.pem");
  AutoPKCS7 untyped = CreatePKCS7();
  AutoPKCS7SignerInfo signer = CreateSignerInfo(certificate, key, EVP_sha256());
  PKCS7_SIGNER_INFO* held = signer.Get();
  AutoPKCS7SignerInfo argument(signer.Release());
  // A message without a type has no signer list, so adding fails. The signer had already moved
  // into the by-value parameter, so after a failure the caller's holder is empty and cannot be
  // used for another try.
  EXPECT_THROW(AddSigner(untyped, argument), PKCS7AddSignerFailed);
  EXPECT_EQ(argument.Get(), nullptr); // freed by the by-value holder, not by the structure
  (void)held;
  // A null stack means nothing to add, and must not throw even on a message without a type.
  AddCertificates(untyped, nullptr);
}

TEST_F(PKCS7Test, ChangedContentFailsVerificationAndTheFailureCrossesThreads) {
  AutoPKCS7 p7 = SignedData("rsa", EVP_sha256());
  AutoX509 certificate = TestSupport::LoadCertificate(*dir / "rsa.crt");
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  std::string content = TestSupport::ReadWholeFile(*dir / "content");
  auto verify = [&](const std::string& bytes) {
    // The content is detached, so it is supplied as the source of the chain. The memory BIO does
    // not copy it, so bytes must outlive the chain, which is gone when this lambda returns.
    BIO* chain = PKCS7_dataInit(p7, BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_NE(chain, nullptr);
    AutoBIODeque deque{AutoBIO(chain)};
    char sink[4096];
    // Reading to the end drives the content through the digest stage. Verification takes the
    // digest from there and would see an incomplete one if reading stopped early.
    while (BIO_read(chain, sink, sizeof sink) > 0) {
    }
    SignatureVerify(chain, p7, signer, certificate);
  };
  EXPECT_NO_THROW(verify(content));
  content[1000] ^= 1;
  AutoPtr<CaughtException> caught;
  try {
    verify(content);
    ADD_FAILURE() << "verified";
  } catch (const PKCS7SignatureVerifyFailed&) {
    caught = CopyCurrentException();
  }
  ASSERT_NE(caught.Get(), nullptr);
  bool sameClass = false;
  // The copy taken inside the handler is thrown again on a second thread. The catch-all is needed
  // because an exception leaving a thread function ends the process. Joining first lets sameClass
  // be read without a race.
  std::thread([&] {
    try {
      caught->ThrowACopy();
    } catch (const PKCS7SignatureVerifyFailed&) {
      sameClass = true;
    } catch (...) {
    }
  }).join();
  EXPECT_TRUE(sameClass);
}

// Never reports its end, so whoever pulls data runs into the exception.
class ThrowingReader : public DataReader {
public:
  void Reset() override {}
  bool Finished() const override { return false; }
  DataReader& operator>>(Buffer&) override { throw NoMoreData(); }
};

TEST_F(PKCS7Test, ThrowingReaderUnderDecodeFailsOnlyTheRead) {
  OpenSSL("cms -encrypt -binary -outform DER -in " + *dir / "content" + " -out " + *dir / "env.der " +
          *dir / "rsa.crt");
  const std::string enveloped = TestSupport::ReadWholeFile(*dir / "env.der");
  AutoBIO bio = NewBIO(Bytes(enveloped));
  AutoPKCS7 p7 = ReadPKCS7(bio);
  AutoX509 certificate = TestSupport::LoadCertificate(*dir / "rsa.crt");
  AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "rsa.pem");
  ThrowingReader reader;
  AutoBIODeque chain = PKCS7DataDecode(p7, key, reader, certificate);
  char sink[256];
  // BIO_read is a C function, so the reader's exception must become a failed read on the way and
  // not pass through OpenSSL's frames.
  EXPECT_LE(BIO_read(chain, sink, sizeof sink), 0);
}

} // namespace
