/*
 * Checks that a computer certificate counts as revoked when a list signed by the action masthead's
 * owner carries its issuer's list naming it. Carrier builds such a file: an outer list with the
 * issuer's list and supporting certificates as extensions. UpdateComputersRevokedCRL reads it from
 * the site directory, takes the owner from the verified masthead and fills the process-wide
 * X509RevocationStore. Revoked then asks about one certificate against a chosen trusted root.
 * Every test starts and ends with that store empty.
 */
#include "trust/ComputersRevoked.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/CertificateStore.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"
#include "trust/GatheredContentTestSupport.h"

namespace {

using TestSupport::LoadCertificate;
using TestSupport::LoadCRL;

FileLocation Location(const std::string& path) {
  return FileLocation(TestSupport::TextRef(path.c_str()));
}

// The deployment's action masthead, signed by the owner and verified at each load like the real one.
class TestMasthead : public ActionMastheadSource {
public:
  // Signs once, at construction. Each load checks this signature against the content file as it is
  // then, so a later change to the file makes the load fail. The deployment is held by reference
  // and must outlive this object.
  explicit TestMasthead(const TestSupport::Deployment& d)
      : d_(d), signature_(d.Sign("owner", {"registrar"})) {}

  const PKCS7SignatureSet& LoadVerifiedSignatures() override {
    // Counted on entry, so a load that goes on to throw is counted too.
    ++loads;
    // The set is a member used again by each load; without clearing, signatures would pile up. The
    // returned reference therefore shows the latest load only.
    set_.Clear();
    // The set gets a duplicate, which keeps the original for the next load.
    set_.Add(AutoPKCS7(PKCS7_dup(signature_.Get())));
    d_.Verify(set_, TestSupport::ReadWholeFile(d_ / "content"));
    AutoX509 root = d_.Load("root");
    AutoX509 root4096 = d_.Load("root4096");
    set_.AuthorizeSigners(TestSupport::AcceptingPolicy(root.Get(), root4096.Get()));
    // Authorising does not itself report a refusal to the caller; this call turns it into the
    // exception that the test with changed content expects.
    set_.ThrowAuthorizationError();
    return set_;
  }

  int loads = 0;

private:
  const TestSupport::Deployment& d_;
  AutoPKCS7 signature_;
  SignatureSet set_;
};

// The masthead's owner publishes the revocations of CA-Y, the issuer of computer certificates.
class ComputersRevokedTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    d = new TestSupport::Deployment;
    d->Make(
        "issue registrar owner '/CN=Action Owner/O=Org/name=GatherURL:action-site/name=Server:action' 2048 "
        "4242");
    caY = new TestSupport::TestCA(*d / "y", "/CN=CA-Y");
    // The serial 0x51 is the "51" on the list that Carrier embeds, while 0x52 is not listed. Both
    // strings hold the path of a certificate file.
    computer = caY->Issue("/CN=computer 51", 0x51);
    other = caY->Issue("/CN=computer 52", 0x52);
    foreign = new TestSupport::TestCA(*d / "foreign", "/CN=Foreign");
    // The owner's name, another key.
    impostor = new TestSupport::TestCA(*d / "impostor", "/CN=Action Owner/O=Org/name=GatherURL:action-site/"
                                                        "name=Server:action");
  }
  // Frees in reverse order of creation. The authorities keep their files below the deployment's
  // directory, so the deployment goes last.
  static void TearDownTestSuite() {
    delete impostor;
    delete foreign;
    delete caY;
    delete d;
  }
  void SetUp() override {
    X509RevocationStore::The().Clear();
    site = std::make_unique<TestSupport::TempDir>();
  }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  // A list by the key that carries CA-Y's list of computer 51, with the supporting certificates.
  static std::string Carrier(const std::string& keyFile, const std::string& crlFile,
                             const std::vector<std::string>& supporting) {
    // The inner list comes from CA-Y and names serial 51; it is what actually revokes the
    // computer. The outer list read next has no entries of its own in these tests and serves as
    // the envelope.
    AutoX509_CRL body = LoadCRL(caY->GenCRL({"51"}, "20240101000000Z"));
    AutoX509_CRL carrier = LoadCRL(crlFile);
    AddQRNIndirectRevocationExtension(carrier.Get(), body.Get());
    AutoX509Stack certificates = CreateX509Stack();
    for (const std::string& pem : supporting)
      PushX509(certificates, LoadCertificate(pem).Get());
    AddSupportingCertificatesExtension(carrier.Get(), certificates.Get());
    AutoEVP_PKEY key = TestSupport::LoadKey(keyFile);
    // Comes after both extensions, because the signature covers them and a later change would
    // invalidate it.
    Sign(carrier.Get(), key.Get(), EVP_sha256());
    return TestSupport::DER(carrier.Get());
  }
  // The valid case: the owner signs and the list brings the owner and registrar certificates
  // along. The root is left out and has to come from the trusted store.
  static std::string ByOwner() {
    return Carrier(*d / "owner.key", d->GenCRL("owner", {}, "20240201000000Z"),
                   {*d / "owner.pem", *d / "registrar.pem"});
  }

  std::string File() const { return *site / "ComputersRevoked.crl"; }

  // With withRoot false the store trusts only root4096, to which the owner's chain does not lead,
  // so a stored list has no effect.
  bool Revoked(const std::string& pem, bool withRoot = true) const {
    AutoX509_STORE trusted = NewX509_STORE();
    AutoX509 root = d->Load(withRoot ? "root" : "root4096");
    AddToX509_STOREIfNecessary(trusted.Get(), root.Get());
    AutoX509 certificate = LoadCertificate(pem);
    return IsComputerIndirectlyRevoked(certificate.Get(), trusted.Get());
  }

  static TestSupport::Deployment* d;
  static TestSupport::TestCA* caY;
  static TestSupport::TestCA* foreign;
  static TestSupport::TestCA* impostor;
  static std::string computer, other;
  std::unique_ptr<TestSupport::TempDir> site;
};

TestSupport::Deployment* ComputersRevokedTest::d = nullptr;
TestSupport::TestCA* ComputersRevokedTest::caY = nullptr;
TestSupport::TestCA* ComputersRevokedTest::foreign = nullptr;
TestSupport::TestCA* ComputersRevokedTest::impostor = nullptr;
std::string ComputersRevokedTest::computer, ComputersRevokedTest::other;

TEST_F(ComputersRevokedTest, ListOfTheMastheadOwnerRevokesTheListedComputer) {
  TestSupport::WriteWholeFile(File(), ByOwner());
  TestMasthead masthead(*d);
  // The flag says whether the file list names the revocation file. The location is the site
  // directory, not the file itself.
  UpdateComputersRevokedCRL(true, Location(site->Path()), masthead);
  EXPECT_EQ(masthead.loads, 1);
  EXPECT_FALSE(X509RevocationStore::The().IsEmpty());
  EXPECT_TRUE(Revoked(computer));
  EXPECT_FALSE(Revoked(other));
  // The carrier's signer must chain to the roots the server trusts.
  EXPECT_FALSE(Revoked(computer, false));
}

TEST_F(ComputersRevokedTest, NothingChangesWithoutAFileOrWhenItDoesNotRead) {
  TestMasthead masthead(*d);
  UpdateComputersRevokedCRL(true, Location(site->Path()), masthead);
  // Without a file the masthead is not even loaded, which spares its verification.
  EXPECT_EQ(masthead.loads, 0);
  EXPECT_TRUE(X509RevocationStore::The().IsEmpty());

  // Not in the file list: the file is not looked at.
  TestSupport::WriteWholeFile(File(), ByOwner());
  UpdateComputersRevokedCRL(false, Location(site->Path()), masthead);
  EXPECT_EQ(masthead.loads, 0);
  EXPECT_TRUE(X509RevocationStore::The().IsEmpty());

  const std::string valid = ByOwner();
  // An empty file, plain text and a valid list short of its last byte. The traced size tells them
  // apart, such as 10 for the text.
  for (const std::string& bytes :
       {std::string(), std::string("not a list"), valid.substr(0, valid.size() - 1)}) {
    SCOPED_TRACE(bytes.size());
    TestSupport::WriteWholeFile(File(), bytes);
    std::vector<std::string> lines;
    AutoX509_CRL read = ReadComputersRevokedCRLFile(Location(File()), [&](const UStringRef<UTF8>& text) {
      lines.emplace_back(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
    });
    // A failed read gives an empty list instead of null, recognisable by an issuer name without
    // entries, so callers need no null check.
    ASSERT_NE(read.Get(), nullptr);
    EXPECT_EQ(X509_NAME_entry_count(X509_CRL_get_issuer(read.Get())), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Failed to read the ComputersRevoked.crl."});
    // The logging callback is optional; null drops the message.
    EXPECT_NO_THROW(ReadComputersRevokedCRLFile(Location(File()), nullptr));
    UpdateComputersRevokedCRL(true, Location(site->Path()), masthead);
    EXPECT_TRUE(X509RevocationStore::The().IsEmpty());
  }

  // No file: an empty list and nothing logged.
  std::vector<std::string> lines;
  // A missing file is a normal state, unlike an unreadable one, so any call of the callback counts
  // as a failure here.
  AutoX509_CRL none = ReadComputersRevokedCRLFile(
      Location(*site / "absent.crl"), [&](const UStringRef<UTF8>&) { lines.emplace_back("called"); });
  ASSERT_NE(none.Get(), nullptr);
  EXPECT_TRUE(lines.empty());
}

// Lists are judged at two points. One that no carried or masthead certificate verifies is dropped
// at the update, while one with a valid signer of unknown origin is stored and has no effect at
// the lookup.
TEST_F(ComputersRevokedTest, ListsOfOtherKeysRevokeNothing) {
  TestMasthead masthead(*d);
  // The owner's name but another key, carrying the owner's certificates: no candidate verifies it.
  TestSupport::WriteWholeFile(File(), Carrier(impostor->KeyFile(), impostor->GenCRL({}, "20240201000000Z"),
                                              {*d / "owner.pem", *d / "registrar.pem"}));
  UpdateComputersRevokedCRL(true, Location(site->Path()), masthead);
  EXPECT_TRUE(X509RevocationStore::The().IsEmpty());
  EXPECT_FALSE(Revoked(computer));

  // A foreign authority that carries its own certificate: kept by the store, but it chains to no trusted
  // root.
  TestSupport::WriteWholeFile(
      File(), Carrier(foreign->KeyFile(), foreign->GenCRL({}, "20240201000000Z"), {foreign->CertFile()}));
  UpdateComputersRevokedCRL(true, Location(site->Path()), masthead);
  // The store was empty until this second update, so the entry can only be the foreign list.
  EXPECT_FALSE(X509RevocationStore::The().IsEmpty());
  EXPECT_FALSE(Revoked(computer));
}

TEST_F(ComputersRevokedTest, MastheadThatNoLongerVerifiesAddsNothing) {
  TestSupport::WriteWholeFile(File(), ByOwner());
  TestMasthead masthead(*d);
  const std::string content = TestSupport::ReadWholeFile(*d / "content");
  TestSupport::WriteWholeFile(*d / "content", content + "changed\n");
  // The masthead was signed over the old text, so its verification fails now, and the exception
  // passes through the update before anything is stored.
  EXPECT_THROW(UpdateComputersRevokedCRL(true, Location(site->Path()), masthead), NoAuthorizedSignature);
  // The deployment is shared by the whole suite, so the content is put back before the checks.
  TestSupport::WriteWholeFile(*d / "content", content);
  EXPECT_TRUE(X509RevocationStore::The().IsEmpty());
  EXPECT_FALSE(Revoked(computer));
}

} // namespace
