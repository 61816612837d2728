#include "crypto/Keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/CryptoToolSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Ref;

using TestSupport::ReadWholeFile;
using TestSupport::RunTool;

struct StringWriter : DataWriter {
  DataWriter& operator<<(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    return *this;
  }
  std::string text;
};

// Key files made once by the command-line tool: a clear PKCS#8 key, the same key in the traditional RSA form
// and encrypted with PBES2/AES-256-CBC, its public key and a certificate of it.
class KeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    const std::string key = *dir / "key.pem";
    ASSERT_EQ(
        RunTool("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null")
            .status,
        0);
    ASSERT_EQ(RunTool("openssl rsa -in " + key + " -traditional -out " + (*dir / "trad.pem") + " 2>/dev/null")
                  .status,
              0);
    ASSERT_EQ(RunTool("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + key + " -passout pass:secret -out " +
                      (*dir / "enc.pem"))
                  .status,
              0);
    ASSERT_EQ(RunTool("openssl pkey -in " + key + " -pubout -out " + (*dir / "pub.pem")).status, 0);
    ASSERT_EQ(RunTool("openssl req -x509 -key " + key + " -subj /CN=k -days 1 -out " + (*dir / "cert.pem") +
                      " 2>/dev/null")
                  .status,
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string File(const std::string& name) { return ReadWholeFile(*dir / name); }

  static std::string PublicPEM(EVP_PKEY* key) {
    StringWriter out;
    AutoBIO bio = NewWritingBIO(out);
    PEMWritePublicKey(bio.Get(), key);
    return out.text;
  }

  static AutoEVP_PKEY Read(const std::string& name, const std::string& phrase) {
    const std::string pem = File(name);
    AutoBIO bio = NewBIO(Bytes(pem));
    return ReadPrivateKey(bio.Get(), Ref(phrase));
  }

  static TestSupport::TempDir* dir;
};
TestSupport::TempDir* KeysTest::dir = nullptr;

TEST_F(KeysTest, ReadsEncryptedAndClearKeys) {
  const std::string expected = File("pub.pem");
  EXPECT_EQ(PublicPEM(Read("enc.pem", "secret")), expected);
  for (const std::string phrase : {"", "secret", "anything"}) {
    EXPECT_EQ(PublicPEM(Read("trad.pem", phrase)), expected);
    EXPECT_EQ(PublicPEM(Read("key.pem", phrase)), expected);
  }
  for (const std::string& phrase : {std::string("Secret"), std::string(), std::string(1025, 's')})
    EXPECT_THROW(Read("enc.pem", phrase), ReadPrivateKeyFailed) << phrase.size();

  AutoBIO garbage = NewBIO(ConstData("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_THROW(ReadPrivateKey(garbage.Get(), ConstData()), ReadPrivateKeyFailed);
}

TEST_F(KeysTest, ReadsThroughAReadingBIO) {
  const std::string pem = File("enc.pem");
  struct Chunks : DataReader {
    explicit Chunks(std::string t) : text(std::move(t)) {}
    void Reset() override { at = 0; }
    bool Finished() const override { return at >= text.size(); }
    DataReader& operator>>(Buffer& b) override {
      const std::size_t n = std::min<std::size_t>({7, b.FreeLength(), text.size() - at});
      b << ConstData(text.data() + at, static_cast<uint32_t>(n));
      at += n;
      return *this;
    }
    using DataReader::operator>>;
    std::string text;
    std::size_t at = 0;
  } reader(pem);
  AutoBIO bio = NewReadingBIO(reader);
  EXPECT_EQ(PublicPEM(ReadPrivateKey(bio.Get(), ConstData("secret"))), File("pub.pem"));
}

TEST_F(KeysTest, WrittenKeysReadBackWithTheTool) {
  AutoEVP_PKEY key = Read("key.pem", "");
  StringWriter clear;
  {
    AutoBIO bio = NewWritingBIO(clear);
    WritePrivateKey(bio.Get(), key.Get(), nullptr, Ref("ignored"));
  }
  EXPECT_EQ(clear.text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  TestSupport::WriteWholeFile(*dir / "out.pem", clear.text);
  EXPECT_EQ(RunTool("openssl pkey -in " + (*dir / "out.pem") + " -pubout").output, File("pub.pem"));

  StringWriter encrypted;
  {
    AutoBIO bio = NewWritingBIO(encrypted);
    WritePrivateKey(bio.Get(), key.Get(), CryptoLib::EVP_aes_256_cbc(), Ref("phrase"));
  }
  EXPECT_EQ(encrypted.text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  TestSupport::WriteWholeFile(*dir / "out-enc.pem", encrypted.text);
  EXPECT_EQ(RunTool("openssl pkey -in " + (*dir / "out-enc.pem") + " -passin pass:phrase -pubout").output,
            File("pub.pem"));
  // An encryption without a phrase fails instead of asking on the terminal.
  StringWriter unused;
  AutoBIO unusedBIO = NewWritingBIO(unused);
  EXPECT_THROW(WritePrivateKey(unusedBIO.Get(), key.Get(), CryptoLib::EVP_aes_256_cbc(), Ref("")),
               WritePrivateKeyFailed);
  EXPECT_NE(RunTool("openssl pkey -in " + (*dir / "out-enc.pem") + " -passin pass:wrong -pubout 2>/dev/null")
                .status,
            0);
}

TEST_F(KeysTest, PublicKeys) {
  const std::string pub = File("pub.pem");
  AutoBIO bio = NewBIO(Bytes(pub));
  AutoEVP_PKEY key = PEMReadPublicKey(bio.Get());
  EXPECT_EQ(PublicPEM(key.Get()), pub);
  const std::string privatePEM = File("key.pem");
  AutoBIO notKey = NewBIO(Bytes(privatePEM));
  EXPECT_THROW(PEMReadPublicKey(notKey.Get()), PEMReadPublicKeyFailed);

  const std::string cert = File("cert.pem");
  AutoBIO certBIO = NewBIO(Bytes(cert));
  AutoX509 certificate(CryptoLib::PEM_read_bio_X509(certBIO.Get(), nullptr, nullptr, nullptr));
  ASSERT_NE(certificate.Get(), nullptr);
  EXPECT_EQ(PublicPEM(GetPublicKey(certificate.Get()).Get()), pub);
}

TEST_F(KeysTest, CopiesAndNewKeys) {
  EXPECT_EQ(DuplicatePrivateKey(nullptr).Get(), nullptr);
  AutoEVP_PKEY key = Read("key.pem", "");
  AutoEVP_PKEY copy = DuplicatePrivateKey(key.Get());
  ASSERT_NE(copy.Get(), key.Get());
  key.Reset();
  EXPECT_EQ(PublicPEM(copy.Get()), File("pub.pem"));

  AutoEVP_PKEY made = CreatePrivateKey(2048);
  StringWriter out;
  {
    AutoBIO bio = NewWritingBIO(out);
    WritePrivateKey(bio.Get(), made.Get(), nullptr, Ref(""));
  }
  TestSupport::WriteWholeFile(*dir / "made.pem", out.text);
  const std::string text = RunTool("openssl pkey -in " + (*dir / "made.pem") + " -noout -text").output;
  EXPECT_NE(text.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << text.substr(0, 80);
  EXPECT_NE(text.find("publicExponent: 65537 (0x10001)"), std::string::npos);
  EXPECT_THROW(CreatePrivateKey(0x100000000ul), CreatePrivateKeyFailed);
  EXPECT_NE(CreateEmptyPublicKey().Get(), nullptr);
}

// The making of a key is asked again and again whether to go on; the first no ends it, and a yes throughout
// makes the key as without asking.
TEST_F(KeysTest, MakingAKeyStopsWhenAskedTo) {
  int asked = 0;
  EXPECT_THROW(CreatePrivateKey(4096, [&] { return ++asked < 5; }), CreatePrivateKeyStopped);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(CryptoLib::ERR_peek_error(), 0u) << "the stop leaves no error queued for the thread's next call";

  asked = 0;
  AutoEVP_PKEY made = CreatePrivateKey(1024, [&] { return ++asked > 0; });
  ASSERT_NE(made.Get(), nullptr);
  EXPECT_GT(asked, 1);
  StringWriter out;
  {
    AutoBIO bio = NewWritingBIO(out);
    WritePrivateKey(bio.Get(), made.Get(), nullptr, Ref(""));
  }
  TestSupport::WriteWholeFile(*dir / "asked.pem", out.text);
  const std::string text = RunTool("openssl pkey -in " + (*dir / "asked.pem") + " -noout -text").output;
  EXPECT_NE(text.find("Private-Key: (1024 bit, 2 primes)"), std::string::npos) << text.substr(0, 80);
}

// FIPS properties on without a FIPS provider: the encrypted key's algorithms are not offered, the clear key
// still reads. Run in a child, as the properties stay for the process.
TEST_F(KeysTest, FIPSPropertiesRefuseEncryptedKeys) {
  EXPECT_EXIT(
      {
        if (CryptoLib::EVP_default_properties_enable_fips(nullptr, 1) != 1)
          std::exit(3);
        int outcome = 1;
        try {
          Read("enc.pem", "secret");
        } catch (const DisabledForFIPSReadFailed&) {
          outcome = 0;
        } catch (...) {
          outcome = 2;
        }
        try {
          Read("trad.pem", "");
        } catch (...) {
          outcome = 4;
        }
        std::exit(outcome);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
