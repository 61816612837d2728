#include "reports/forward/ReportEncryptionKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CRLTestSupport.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Stack.h"
#include "relay/DeploymentMasthead.h"
#include "reports/ReportKeysTestSupport.h"
#include "trust/GatheredContentTestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace {

using TestSupport::CriticalLines;

FileLocation Loc(const std::string& path) {
  return FileLocation(TestSupport::TextRef(path.c_str()));
}

UStringRef<UTF8> Ref(const std::string& text) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(text.data()),
                          reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

const char* const kOwner = "/CN=Action Owner/O=Org/name=Server:root.example";
const char* const kCertificatePart = "Content-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n";

// An action-site deployment: its owner signs the mastheads and publishes revocation lists; "Report CA"
// issued the report-encryption certificates (serials 0x77 and 0x78).
class ReportEncryptionKeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    d = new TestSupport::Deployment;
    d->Make(std::string("issue registrar owner '") + kOwner + "' 2048 0x4567");
    // The owner's name on a certificate the owner issued: one level too deep to speak for the owner.
    d->Make(std::string("issue owner subowner '") + kOwner + "' 2048 0x4568");
    reportCA = new TestSupport::TestCA(*d / "report-ca", "/CN=Report CA");
    encryption = reportCA->Issue("/CN=report encryption", 0x77);
    other = reportCA->Issue("/CN=other encryption", 0x78);
  }
  static void TearDownTestSuite() {
    delete reportCA;
    delete d;
  }
  void SetUp() override { X509RevocationStore::The().Clear(); }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  // A masthead of the action site signed by its owner, with these parts.
  static std::string Masthead(const std::vector<TestSupport::MastheadPartText>& parts) {
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\n",
        parts);
    TestSupport::WriteWholeFile(*d / "masthead-content.txt", content);
    TestSupport::Deployment::Run("openssl smime -sign -md sha256 -in " + *d / "masthead-content.txt" +
                                 " -signer " + *d / "owner.pem" + " -inkey " + *d / "owner.key" +
                                 " -certfile " + *d / "registrar.pem" + " -out " + *d / "masthead.txt");
    return TestSupport::ReadWholeFile(*d / "masthead.txt");
  }
  static std::string WithCertificate(const std::string& pemFile) {
    return Masthead({{"Content-Type: text/plain\r\n", "The deployment."},
                     {kCertificatePart, TestSupport::ReadWholeFile(pemFile)}});
  }

  // A list signed by the key, carrying Report CA's list of 0x77, with the supporting certificates; offered
  // to the process-wide store with them as candidate signers.
  static void StoreCarrier(const std::string& signer, const std::vector<std::string>& supporting) {
    AutoX509_CRL body = TestSupport::LoadCRL(reportCA->GenCRL({"77"}, "20240101000000Z"));
    AutoX509_CRL carrier = TestSupport::LoadCRL(d->GenCRL(signer, {}, "20240201000000Z"));
    AddQRNIndirectRevocationExtension(carrier.Get(), body.Get());
    AutoX509Stack certificates = CreateX509Stack();
    for (const std::string& base : supporting)
      PushX509(certificates, d->Load(base).Get());
    AddSupportingCertificatesExtension(carrier.Get(), certificates.Get());
    AutoEVP_PKEY key = d->Key(signer);
    Sign(carrier.Get(), key.Get(), EVP_sha256());
    X509RevocationStore::The().Add(carrier.Get(), certificates.Get());
  }

  static std::string DERFile(const std::string& pemFile) {
    return TestSupport::DER(TestSupport::LoadCertificate(pemFile).Get());
  }

  static TestSupport::Deployment* d;
  static TestSupport::TestCA* reportCA;
  static std::string encryption, other;
  TestSupport::TempDir dir;
};

TestSupport::Deployment* ReportEncryptionKeysTest::d = nullptr;
TestSupport::TestCA* ReportEncryptionKeysTest::reportCA = nullptr;
std::string ReportEncryptionKeysTest::encryption, ReportEncryptionKeysTest::other;

TEST_F(ReportEncryptionKeysTest, CertificateComesFromTheVerifiedMastheadPart) {
  const std::string text = WithCertificate(encryption);
  TestSupport::WriteWholeFile(dir / "masthead.afxm", text);
  const AutoX509 fromFile = LoadEncryptionCertificate(Loc(dir / "masthead.afxm"));
  ASSERT_NE(fromFile.Get(), nullptr);
  EXPECT_EQ(TestSupport::DER(fromFile.Get()), DERFile(encryption));

  SignatureSet signatures;
  const AutoX509 fromText = LoadEncryptionCertificateAndSignatures(Ref(text), signatures);
  EXPECT_EQ(TestSupport::DER(fromText.Get()), DERFile(encryption));
  ASSERT_EQ(signatures.AuthorizedSignerCount(), 1u);
  EXPECT_EQ(TestSupport::SubjectOf(X509StackAt(signatures.AuthorizedSigner(0), 0)),
            TestSupport::SubjectOf(d->Load("owner").Get()));

  // A byte of the signed content changed: the verification fails before any part is looked at.
  std::string tampered = text;
  tampered.replace(tampered.find("The deployment."), 15, "The deploymenT.");
  EXPECT_THROW(LoadEncryptionCertificate(Ref(tampered)), std::exception);
  try {
    LoadEncryptionCertificate(Ref(tampered));
  } catch (const NoEncryptionCertificateFound&) {
    ADD_FAILURE() << "the part was looked at before the signature";
  } catch (...) {
  }
}

TEST_F(ReportEncryptionKeysTest, MissingEmptyOrUnreadablePartAfterTheSignaturesWereVerified) {
  struct Case {
    const char* label;
    std::vector<TestSupport::MastheadPartText> parts;
    bool noCertificate; // else the PEM reader's own error
  };
  const Case cases[] = {
      {"no part", {{"Content-Type: text/plain\r\n", "The deployment."}}, true},
      {"empty part", {{"Content-Type: text/plain\r\n", "The deployment."}, {kCertificatePart, ""}}, true},
      {"not PEM", {{kCertificatePart, "no certificate here"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SignatureSet signatures;
    const std::string text = Masthead(c.parts);
    if (c.noCertificate)
      EXPECT_THROW(LoadEncryptionCertificateAndSignatures(Ref(text), signatures),
                   NoEncryptionCertificateFound);
    else
      EXPECT_THROW(LoadEncryptionCertificateAndSignatures(Ref(text), signatures), PEMReadX509Failed);
    EXPECT_EQ(signatures.AuthorizedSignerCount(), 1u);
  }
}

TEST_F(ReportEncryptionKeysTest, OnlyTheOwnersListUnderTheMastheadsRootsRevokesTheCertificate) {
  const std::string text = WithCertificate(encryption);
  // Under the owner's own name but one level down: four certificates never speak for the owner.
  StoreCarrier("subowner", {"subowner", "owner", "registrar"});
  EXPECT_NE(LoadEncryptionCertificate(Ref(text)).Get(), nullptr);

  StoreCarrier("owner", {"owner", "registrar"});
  EXPECT_THROW(LoadEncryptionCertificate(Ref(text)), CertificateIndirectlyRevoked);
  // The list names 0x77 only.
  EXPECT_NE(LoadEncryptionCertificate(Ref(WithCertificate(other))).Get(), nullptr);
}

TEST_F(ReportEncryptionKeysTest, PolicyAcceptsExactlyThreeCertificatesWithTheOwnersName) {
  SignatureSet signatures;
  LoadEncryptionCertificateAndSignatures(Ref(WithCertificate(encryption)), signatures);
  const EncryptionCertificateRevocationPolicy policy(signatures);
  const auto carrier = [](const std::string& signer, const std::vector<std::string>& supporting) {
    AutoX509_CRL crl = TestSupport::LoadCRL(d->GenCRL(signer, {}, "20240301000000Z"));
    AutoX509Stack certificates = CreateX509Stack();
    for (const std::string& base : supporting)
      PushX509(certificates, d->Load(base).Get());
    AddSupportingCertificatesExtension(crl.Get(), certificates.Get());
    AutoEVP_PKEY key = d->Key(signer);
    Sign(crl.Get(), key.Get(), EVP_sha256());
    return crl;
  };
  const AutoX509 certificate = TestSupport::LoadCertificate(encryption);
  EXPECT_TRUE(policy.IndirectRevocationIsAuthorized(certificate.Get(),
                                                    carrier("owner", {"owner", "registrar"}).Get()));
  EXPECT_FALSE(policy.IndirectRevocationIsAuthorized(
      certificate.Get(), carrier("subowner", {"subowner", "owner", "registrar"}).Get()));
  // The registrar chains in two certificates and has another name; a list without supporting certificates
  // has no issuer to check.
  EXPECT_FALSE(
      policy.IndirectRevocationIsAuthorized(certificate.Get(), carrier("registrar", {"registrar"}).Get()));
  EXPECT_FALSE(policy.IndirectRevocationIsAuthorized(certificate.Get(), carrier("owner", {}).Get()));
}

TEST_F(ReportEncryptionKeysTest, TheDeploymentMastheadGivesTheCertificateThroughTheInstalledLoader) {
  const std::string path = dir / "ActionSite.afxm";
  TestSupport::WriteWholeFile(path, WithCertificate(encryption));
  const char* saved = std::getenv("QRNClientActionMastheadPath");
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("QRNClientActionMastheadPath", path.c_str(), 1);
  SetEncryptionCertificateLoader(
      [](const FileLocation& masthead) { return LoadEncryptionCertificate(masthead); });
  const AutoX509 certificate = TheDeploymentMasthead().EncryptionCertificate();
  SetEncryptionCertificateLoader(nullptr);
  if (saved != nullptr)
    ::setenv("QRNClientActionMastheadPath", savedText.c_str(), 1);
  else
    ::unsetenv("QRNClientActionMastheadPath");
  ASSERT_NE(certificate.Get(), nullptr);
  EXPECT_EQ(TestSupport::DER(certificate.Get()), DERFile(encryption));
}

class KeysDirectoryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    scratch = new TestSupport::TempDir;
    a = TestSupport::KeyFileText(*scratch, "a");
    b = TestSupport::KeyFileText(*scratch, "b");
  }
  static void TearDownTestSuite() { delete scratch; }

  std::vector<std::string> Loaded() const {
    std::vector<EncryptionCredentials> keys;
    LoadPossibleRecipientsFromDirectory(keys, Loc(dir.Path()));
    std::vector<std::string> names;
    for (const EncryptionCredentials& key : keys) {
      EXPECT_NE(key.privateKey.Get(), nullptr);
      EXPECT_EQ(X509_check_private_key(key.certificate.Get(), key.privateKey.Get()), 1);
      names.push_back(TestSupport::SubjectOf(key.certificate.Get()));
    }
    return names;
  }

  static TestSupport::TempDir* scratch;
  static std::string a, b;
  TestSupport::TempDir dir;
  CriticalLines lines;
};

TestSupport::TempDir* KeysDirectoryTest::scratch = nullptr;
std::string KeysDirectoryTest::a, KeysDirectoryTest::b;

TEST_F(KeysDirectoryTest, EveryReadablePvkInNameOrderBadOnesLoggedAndSkipped) {
  TestSupport::WriteKeyFile(dir / "a.pvk", a);
  TestSupport::WriteKeyFile(dir / "b.txt", b);
  TestSupport::WriteKeyFile(dir / "c.pvk", "not PEM at all\n");
  EXPECT_EQ(Loaded(), std::vector<std::string>{"/CN=a"});
  const std::vector<std::string> logged = CriticalLines::Take();
  ASSERT_EQ(logged.size(), 1u);
  const std::string prefix = "Could not load encryption key from " + dir / "c.pvk" + ": ";
  EXPECT_EQ(logged[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(logged[0].size(), prefix.size());

  // Name order, not the order of creation; a certificate before the key, or a key alone, does not read.
  TestSupport::WriteKeyFile(dir / "b.pvk", a);
  TestSupport::WriteKeyFile(dir / "a.pvk", b);
  const std::string keyOnly = a.substr(0, a.find("-----BEGIN CERTIFICATE"));
  const std::string certificateFirst = a.substr(keyOnly.size()) + keyOnly;
  TestSupport::WriteKeyFile(dir / "c.pvk", keyOnly);
  TestSupport::WriteKeyFile(dir / "d.pvk", certificateFirst);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"/CN=b", "/CN=a"}));
  EXPECT_EQ(CriticalLines::Take().size(), 2u);

  // The list is appended to.
  std::vector<EncryptionCredentials> keys(1);
  LoadPossibleRecipientsFromDirectory(keys, Loc(dir / "missing"));
  EXPECT_EQ(keys.size(), 1u);
  LoadPossibleRecipientsFromDirectory(keys, Loc(dir.Path()));
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(KeysDirectoryTest, KeyReadableByOthersLoadsWithOneLinePerChange) {
  TestSupport::WriteKeyFile(dir / "open.pvk", a, 0644);
  TestSupport::WriteKeyFile(dir / "closed.pvk", b, 0600);
  const std::string line = "Encryption key " + dir / "open.pvk" + " is readable by other users";
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"/CN=b", "/CN=a"}));
  EXPECT_EQ(CriticalLines::Take(), std::vector<std::string>{line});
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_TRUE(CriticalLines::Take().empty());
  // Readable by the group only, after a change of the bits: said again.
  ASSERT_EQ(::chmod((dir / "open.pvk").c_str(), 0640), 0);
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_EQ(CriticalLines::Take(), std::vector<std::string>{line});
  ASSERT_EQ(::chmod((dir / "open.pvk").c_str(), 0600), 0);
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_TRUE(CriticalLines::Take().empty());
}

} // namespace
