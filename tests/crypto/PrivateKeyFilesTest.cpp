#include "crypto/PrivateKeyFiles.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/FileBIO.h"
#include "crypto/Keys.h"
#include "crypto/PEMText.h"
#include "crypto/X509TestSupport.h"
#include "platform/FileErrors.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Entries;
using TestSupport::ModeOf;
using TestSupport::OpenSSL;
using TestSupport::ReadWholeFile;
using TestSupport::WriteWholeFile;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

UStringRef<UTF8> Phrase(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::char_traits<char>::length(text));
}

bool Reads(const std::string& path, const char* phrase) {
  return TestSupport::RunTool("openssl pkey -in " + path + " -passin pass:" + phrase + " -noout 2>/dev/null")
             .status == 0;
}

class PrivateKeyFilesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = new TestSupport::TempDir;
    TestSupport::MakeECKey(*fixtures / "key.pem");
    TestSupport::MakeCertificate(*fixtures / "key.pem", "/CN=a", *fixtures / "cert.pem");
    OpenSSL("genrsa -traditional -out " + *fixtures / "rsa.pem" + " 1024");
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  static std::string Fixture(const std::string& name) { return ReadWholeFile(*fixtures / name); }
  static AutoEVP_PKEY Key() { return TestSupport::LoadKey(*fixtures / "key.pem"); }

  static TestSupport::TempDir* fixtures;
  TestSupport::TempDir dir;
};
TestSupport::TempDir* PrivateKeyFilesTest::fixtures = nullptr;

TEST_F(PrivateKeyFilesTest, KeyFilesAreEncryptedPKCS8UnderTheirPhrase) {
  AutoEVP_PKEY key = Key();
  const std::string path = dir / "key.pem";
  WriteWholeFile(path, "old\n");
  ::chmod(path.c_str(), 0644);
  WritePrivateKey(key, Location(path), Phrase("P"));
  EXPECT_EQ(ReadWholeFile(path).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"key.pem"});
  EXPECT_TRUE(Reads(path, "P"));
  EXPECT_FALSE(Reads(path, "Q"));
  EXPECT_NE(OpenSSL("asn1parse -in " + path).find("aes-256-cbc"), std::string::npos);

  AutoEVP_PKEY back = ReadEVP_PKEY(Location(path), Phrase("P"));
  EXPECT_EQ(EVP_PKEY_eq(back, key), 1);
  EXPECT_THROW(ReadEVP_PKEY(Location(path), Phrase("Q")), ReadPrivateKeyFailed);
  EXPECT_THROW(ReadEVP_PKEY(Location(dir / "missing.pem"), Phrase("P")), BIO_read_filenameFailed);
  // An encrypted key needs a phrase.
  EXPECT_THROW(WritePrivateKey(key, Location(path), Phrase("")), WritePrivateKeyFailed);
  EXPECT_TRUE(Reads(path, "P"));
  EXPECT_THROW(WritePrivateKey(key, Location(dir / "missing/key.pem"), Phrase("P")),
               BIO_write_filenameFailed);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"key.pem"});
  ERR_clear_error();
}

TEST_F(PrivateKeyFilesTest, PhraseChecksRaiseOrAnswer) {
  const std::string path = dir / "key.pem";
  WritePrivateKey(Key(), Location(path), Phrase("P"));
  EXPECT_TRUE(OpenSSLUtility::IsValidPrivateKeyPassword(Location(path), Phrase("P")));
  EXPECT_THROW(OpenSSLUtility::IsValidPrivateKeyPassword(Location(path), Phrase("Q")), ReadPrivateKeyFailed);
  EXPECT_TRUE(OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(path), Phrase("P")));
  EXPECT_FALSE(OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(path), Phrase("Q")));
  EXPECT_FALSE(OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(dir / "missing"), Phrase("P")));
  ERR_clear_error();
}

// The key file of another tool, encrypted under the ISO-8859-1 bytes of "Prüf".
struct LocaleCase {
  std::string key;
  std::string locale;
  std::string locpath;
};

int ReadUnderLocale(void* arg) {
  const auto* c = static_cast<const LocaleCase*>(arg);
  if (!c->locpath.empty())
    ::setenv("LOCPATH", c->locpath.c_str(), 1);
  if (std::setlocale(LC_ALL, c->locale.c_str()) == nullptr)
    return 77;
  try {
    AutoEVP_PKEY key = ReadEVP_PKEY(Location(c->key), Phrase("Pr\xc3\xbc"
                                                             "f"));
    return key.Get() != nullptr ? 0 : 1;
  } catch (const ReadPrivateKeyFailed&) {
    return 2;
  } catch (...) {
    return 3;
  }
}

TEST_F(PrivateKeyFilesTest, TheSecondAttemptUsesTheLocalesBytes) {
  WriteWholeFile(dir / "phrase", std::string("\x50\x72\xFC\x66"));
  const std::string key = dir / "latin1.pem";
  OpenSSL("pkcs8 -topk8 -v2 aes-256-cbc -passout file:" + dir / "phrase" + " -in " + *fixtures / "key.pem" +
          " -out " + key);
  const std::string locales = dir / "locales";
  ASSERT_EQ(::mkdir(locales.c_str(), 0700), 0);
  if (TestSupport::RunTool("localedef -i de_DE -f ISO-8859-1 " + locales + "/de_DE.ISO-8859-1 2>&1").status >
      1)
    GTEST_SKIP() << "localedef cannot build an ISO-8859-1 locale here";
  LocaleCase latin1{key, "de_DE.ISO-8859-1", locales};
  const int status = TestSupport::RunInChild({}, &ReadUnderLocale, &latin1);
  ASSERT_NE(status, 77) << "the built locale does not load";
  EXPECT_EQ(status, 0);
  LocaleCase utf8{key, "C.UTF-8", ""};
  EXPECT_EQ(TestSupport::RunInChild({}, &ReadUnderLocale, &utf8), 2);
}

TEST_F(PrivateKeyFilesTest, AChangeNeedsTheOldPhraseAndKeepsModeAndOwner) {
  const std::string path = dir / "key.pem";
  WritePrivateKey(Key(), Location(path), Phrase("P"));
  const std::string before = ReadWholeFile(path);
  EXPECT_THROW(OpenSSLUtility::ChangePrivateKeyPassword(Location(path), Phrase("wrong"), Phrase("N")),
               ReadPrivateKeyFailed);
  EXPECT_EQ(ReadWholeFile(path), before);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"key.pem"});

  ::chmod(path.c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }
  OpenSSLUtility::ChangePrivateKeyPassword(Location(path), Phrase("P"), Phrase("N"));
  EXPECT_TRUE(Reads(path, "N"));
  EXPECT_FALSE(Reads(path, "P"));
  EXPECT_EQ(ModeOf(path), 0640u);
  struct stat st = {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"key.pem"});

  // A clear traditional key becomes an encrypted PKCS#8 one.
  const std::string rsa = dir / "rsa.pem";
  WriteWholeFile(rsa, Fixture("rsa.pem"));
  ASSERT_EQ(ReadWholeFile(rsa).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  OpenSSLUtility::ChangePrivateKeyPassword(Location(rsa), Phrase(""), Phrase("N"));
  EXPECT_EQ(ReadWholeFile(rsa).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(Reads(rsa, "N"));
  EXPECT_NE(OpenSSL("asn1parse -in " + rsa).find("aes-256-cbc"), std::string::npos);
  ERR_clear_error();
}

// In a private mount namespace, a tmpfs of a few pages, filled: the change fails and keeps the old file.
int ChangeOnAFullDisk(void* arg) {
  const std::string& root = *static_cast<const std::string*>(arg);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16k") != 0)
    return 77;
  const std::string target = root + "/key.pem";
  TestSupport::WriteWholeFile(target, TestSupport::ReadWholeFile(root + "/../key.enc"));
  const std::string old = TestSupport::ReadWholeFile(target);
  FILE* filler = std::fopen((root + "/filler").c_str(), "w");
  while (filler != nullptr && std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
  }
  if (filler != nullptr)
    std::fclose(filler);
  try {
    OpenSSLUtility::ChangePrivateKeyPassword(Location(target), Phrase("P"), Phrase("N"));
    return 1;
  } catch (const FileIOError&) {
  }
  if (TestSupport::ReadWholeFile(target) != old)
    return 2;
  if (TestSupport::Entries(root) != std::vector<std::string>{"filler", "key.pem"})
    return 3;
  return 0;
}

TEST_F(PrivateKeyFilesTest, AChangeOnAFullDiskKeepsTheOldFile) {
  WritePrivateKey(Key(), Location(*fixtures / "key.enc"), Phrase("P"));
  std::string mountPoint = *fixtures / "full";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  const int status = TestSupport::RunInChild({}, &ChangeOnAFullDisk, &mountPoint);
  ::rmdir(mountPoint.c_str());
  if (status == 77)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
  EXPECT_EQ(status, 0);
}

TEST_F(PrivateKeyFilesTest, SecureKeyFilesAreClearAndPrivate) {
  AutoEVP_PKEY key = Key();
  const std::string path = dir / "secure.pem";
  WriteWholeFile(path, "old\n");
  ::chmod(path.c_str(), 0644);
  WriteSecurePrivateKey(key, Location(path), false);
  const std::string text = ReadWholeFile(path);
  EXPECT_EQ(text, WritePrivateKeyString(key));
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"secure.pem"});
  AutoEVP_PKEY back = ReadSecurePrivateKey(Location(path), true);
  EXPECT_EQ(EVP_PKEY_eq(back, key), 1);

  // A failed move (the target is a directory) leaves no temporary file.
  const std::string directory = dir / "adir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  EXPECT_THROW(WriteSecurePrivateKey(key, Location(directory), false), FileIOError);
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"adir", "secure.pem"}));

  WriteWholeFile(dir / "rsa.pem", Fixture("rsa.pem"));
  EXPECT_NE(ReadSecurePrivateKey(Location(dir / "rsa.pem"), false).Get(), nullptr);
  WritePrivateKey(key, Location(dir / "enc.pem"), Phrase("P"));
  EXPECT_THROW(ReadSecurePrivateKey(Location(dir / "enc.pem"), false), ReadPrivateKeyFailed);
  EXPECT_THROW(ReadSecurePrivateKey(Location(dir / "missing.pem"), false), FileNotFoundError);
  ERR_clear_error();
}

TEST_F(PrivateKeyFilesTest, CredentialsFilesHoldTheKeyThenTheCertificate) {
  EncryptionCredentials credentials;
  credentials.privateKey = Key();
  credentials.certificate = TestSupport::LoadCertificate(*fixtures / "cert.pem");
  const std::string path = dir / "server.pvk";
  WriteEncryptionCredentials(credentials, Location(path));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadWholeFile(path), WritePrivateKeyString(credentials.privateKey) + Fixture("cert.pem"));
  EXPECT_EQ(OpenSSL("pkey -in " + path), WritePrivateKeyString(credentials.privateKey));
  EXPECT_EQ(OpenSSL("x509 -in " + path), Fixture("cert.pem"));
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"server.pvk"});

  WriteWholeFile(path, ReadWholeFile(path) + "trailing text\n-----BEGIN garbage\n");
  EncryptionCredentials back = ReadEncryptionCredentials(Location(path));
  EXPECT_EQ(EVP_PKEY_eq(back.privateKey, credentials.privateKey), 1);
  EXPECT_EQ(TestSupport::DER(back.certificate), TestSupport::DER(credentials.certificate));

  // The key is read first: the library's reader passes over the certificate to the key, and then no
  // certificate follows.
  WriteWholeFile(dir / "swapped.pvk", Fixture("cert.pem") + Fixture("key.pem"));
  EXPECT_THROW(ReadEncryptionCredentials(Location(dir / "swapped.pvk")), PEMReadX509Failed);
  WriteWholeFile(dir / "enc.pvk",
                 OpenSSL("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:P -in " + *fixtures / "key.pem") +
                     Fixture("cert.pem"));
  EXPECT_THROW(ReadEncryptionCredentials(Location(dir / "enc.pvk")), ReadPrivateKeyFailed);
  WriteWholeFile(dir / "nocert.pvk", Fixture("key.pem"));
  EXPECT_THROW(ReadEncryptionCredentials(Location(dir / "nocert.pvk")), PEMReadX509Failed);
  EXPECT_THROW(ReadEncryptionCredentials(Location(dir / "missing.pvk")), BIO_read_filenameFailed);
  EXPECT_THROW(WriteEncryptionCredentials(credentials, Location(dir / "missing/server.pvk")),
               BIO_write_filenameFailed);
  ERR_clear_error();
}

// A child that rewrites the key file in a loop is killed at random moments: the file always reads whole.
void KillWhileRewriting(const std::string& path, bool secure) {
  AutoEVP_PKEY key = TestSupport::LoadKey(path + ".clear");
  if (secure)
    WriteSecurePrivateKey(key, Location(path), false);
  else
    WritePrivateKey(key, Location(path), Phrase("A"));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // An earlier round may have been killed after either phrase.
      bool toB = OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(path), Phrase("A"));
      for (;; toB = !toB) {
        try {
          if (secure)
            WriteSecurePrivateKey(key, Location(path), false);
          else
            OpenSSLUtility::ChangePrivateKeyPassword(Location(path), Phrase(toB ? "A" : "B"),
                                                     Phrase(toB ? "B" : "A"));
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    if (secure) {
      EXPECT_NE(ReadSecurePrivateKey(Location(path), false).Get(), nullptr) << round;
    } else {
      EXPECT_TRUE(OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(path), Phrase("A")) ||
                  OpenSSLUtility::TryIsValidPrivateKeyPassword(Location(path), Phrase("B")))
          << round;
    }
  }
}

TEST_F(PrivateKeyFilesTest, AKilledRewriteLeavesTheOldOrTheNewFile) {
  WriteWholeFile(dir / "key.pem.clear", Fixture("key.pem"));
  KillWhileRewriting(dir / "key.pem", false);
  KillWhileRewriting(dir / "key.pem", true);
  ERR_clear_error();
}

} // namespace
