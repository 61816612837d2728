/*
 * Checks the record of a certificate and its private key: two PEM texts, each after its length,
 * with the key unencrypted. The suite makes two key pairs, a and b, once in a shared temporary
 * directory. Tests read records over credentials that hold b, so a part that was replaced, or
 * wrongly kept, can be told apart. Python takes one record to pieces without using the reading
 * code.
 */
#include "formats/EncryptionCredentialsSerialize.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamReaders.h"
#include "crypto/Keys.h"
#include "crypto/PEMText.h"
#include "crypto/X509TestSupport.h"
#include "formats/DataSerialize.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Bytes;

class EncryptionCredentialsSerializeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = new TestSupport::TempDir;
    // For each name the key file must exist first, since the certificate is made from it.
    for (const char* name : {"a", "b"}) {
      const std::string key = *fixtures / (std::string(name) + ".key");
      TestSupport::MakeECKey(key);
      TestSupport::MakeCertificate(key, std::string("/CN=") + name, *fixtures / (std::string(name) + ".pem"));
    }
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  static EncryptionCredentials Credentials(const std::string& name) {
    EncryptionCredentials credentials;
    credentials.certificate = TestSupport::LoadCertificate(*fixtures / (name + ".pem"));
    credentials.privateKey = TestSupport::LoadKey(*fixtures / (name + ".key"));
    return credentials;
  }
  static std::string Record(const EncryptionCredentials& credentials) {
    std::string record;
    StringReceiver receiver(record);
    receiver.Start();
    DataSerialize(receiver, credentials);
    return record;
  }
  static void ExpectSame(const EncryptionCredentials& actual, const EncryptionCredentials& expected) {
    EXPECT_EQ(TestSupport::DER(actual.certificate), TestSupport::DER(expected.certificate));
    // EVP_PKEY_eq returns 1 for equal keys, but 0 or a negative number otherwise, so a plain truth
    // test would accept errors.
    EXPECT_EQ(EVP_PKEY_eq(actual.privateKey, expected.privateKey), 1);
  }

  static TestSupport::TempDir* fixtures;
};
TestSupport::TempDir* EncryptionCredentialsSerializeTest::fixtures = nullptr;

TEST_F(EncryptionCredentialsSerializeTest, TheRecordIsTheCertificateThenTheClearKey) {
  const EncryptionCredentials a = Credentials("a");
  const std::string record = Record(a);
  TestSupport::TempDir dir;
  TestSupport::WriteWholeFile(dir / "record", record);
  // The script reads n at offset 0, the certificate from 4, m at 4+n and the key from 8+n. Its
  // assert fails on any byte beyond that.
  const TestSupport::ToolResult parts =
      TestSupport::RunTool("python3 -c 'import struct,sys\n"
                           "d=open(sys.argv[1],\"rb\").read()\n"
                           "n,=struct.unpack_from(\"<I\",d,0); c=d[4:4+n]\n"
                           "m,=struct.unpack_from(\"<I\",d,4+n); k=d[8+n:8+n+m]\n"
                           "assert 8+n+m==len(d)\n"
                           "sys.stdout.write(c.decode()+\"|\"+k.decode())' " +
                           (dir / "record"));
  ASSERT_EQ(parts.status, 0);
  EXPECT_EQ(parts.output, PEMWriteX509String(a.certificate) + "|" + WritePrivateKeyString(a.privateKey));
  // The header of an encrypted PEM key contains this word, so its absence shows the key is in the
  // clear.
  EXPECT_EQ(parts.output.find("ENCRYPTED"), std::string::npos);

  EncryptionCredentials back = Credentials("b");
  ConstDataReader reader(Bytes(record));
  DataSerialize(reader, back);
  ExpectSame(back, a);
  EXPECT_TRUE(reader.Finished());
}

TEST_F(EncryptionCredentialsSerializeTest, ACutRecordLeavesTheTargetAsItWas) {
  const std::string record = Record(Credentials("a"));
  const EncryptionCredentials b = Credentials("b");
  // Cuts run from an empty record to one byte short. Many of them fall after the complete
  // certificate, where the target still must not have taken it.
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    EncryptionCredentials target = b;
    const std::string part = record.substr(0, cut);
    ConstDataReader reader(Bytes(part));
    EXPECT_THROW(DataSerialize(reader, target), NoMoreData) << cut;
    ExpectSame(target, b);
  }
}

TEST_F(EncryptionCredentialsSerializeTest, ABadPartKeepsBothOldParts) {
  const EncryptionCredentials a = Credentials("a");
  const EncryptionCredentials b = Credentials("b");
  const std::string encrypted =
      TestSupport::OpenSSL("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:P -in " + *fixtures / "a.key");
  // In the two key cases the certificate is good and is read first, so storing it before the key
  // has been parsed would break the test. An encrypted key fails like plain rubbish, as the read
  // is given no passphrase.
  const struct {
    std::string certificate, key;
    bool keyFails;
  } cases[] = {
      {PEMWriteX509String(a.certificate), "not a key", true},
      {PEMWriteX509String(a.certificate), encrypted, true},
      {"not a certificate", WritePrivateKeyString(a.privateKey), false},
  };
  for (const auto& c : cases) {
    std::string record;
    StringReceiver receiver(record);
    receiver.Start();
    // Two strings written in a row have the same layout as a credentials record, which lets bad
    // parts be put in.
    DataSerialize(receiver, c.certificate);
    DataSerialize(receiver, c.key);
    EncryptionCredentials target = b;
    ConstDataReader reader(Bytes(record));
    if (c.keyFails)
      EXPECT_THROW(DataSerialize(reader, target), ReadPrivateKeyFailed);
    else
      EXPECT_THROW(DataSerialize(reader, target), PEMReadX509Failed);
    ExpectSame(target, b);
  }
  // Failed OpenSSL calls leave entries in the thread's error queue, where later code could take
  // them for its own.
  ERR_clear_error();
}

} // namespace
