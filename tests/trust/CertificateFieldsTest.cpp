/*
 * Checks how fields are read from certificate subjects, how a chain's positions are found, who may
 * publish under a masthead signature, and which certificates are built in. The suite copies the
 * root and registrar with their keys into one temporary directory and issues an owner and two
 * signers there. Tests issue more certificates beside them and load each by its base name. The
 * publishing test signs a content file, verifies and authorises the signature under a policy that
 * trusts the copied root, then asks whether other chains match the signer's owner.
 */
#include "trust/CertificateFields.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/X509Stack.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"
#include "text/Exceptions.h"
#include "trust/PKCS7SignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignatureTestSupport.h"
#include "trust/internal/BuiltInCertificates.h"

namespace {

using TestSupport::LoadCertificate;
using TestSupport::Text;

// Splits the build's colon-separated list, so "a:b" gives "a" and "b" and no path may contain a
// colon. The order counts: the last test reads index 0 and 1 as the two roots and 2 to 4 as the
// registrars.
std::vector<std::string> ConfiguredFiles() {
  std::vector<std::string> files;
  std::stringstream list(QRN_TEST_MASTHEAD_CERTIFICATES);
  for (std::string file; std::getline(list, file, ':');)
    files.push_back(file);
  return files;
}

// Trusts the one root and accepts every chain to it.
class AcceptingPolicy : public PKCS7SignaturePolicy {
public:
  explicit AcceptingPolicy(X509* root) { AddTrustedCertificate(root); }

protected:
  // The method returns nothing, so coming back without an exception is what accepts the signer.
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

// Registrars, owners and signers issued by the maker script under a copy of the build's test deployment.
class CertificateFieldsTest : public ::testing::Test {
protected:
  // The steps build on one another: the root and registrar must be in the directory before the
  // owner is issued, and the owner before its two signers. The number 4242 is the owner's serial,
  // which the publishing test gives again to its reissued certificates.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    const std::vector<std::string> files = ConfiguredFiles();
    ASSERT_EQ(files.size(), 5u);
    // Keeps the directory of the first file, as "/x/y" from "/x/y/z"; the copied files are
    // expected to lie there.
    const std::string deployment = files[0].substr(0, files[0].rfind('/'));
    Run("cp " + deployment + "/root.pem " + deployment + "/root.key " + deployment + "/registrar.pem " +
        deployment + "/registrar.key " + dir->Path());
    Make("issue registrar owner '/CN=o/O=Org/name=GatherURL:a/name=GatherURL:b/name=Type:Operator' 2048 4242 "
         "30");
    Make("leaf owner signer '/CN=signer'");
    Make("leaf owner other '/CN=other signer'");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static void Run(const std::string& command) {
    // Error output is merged into the captured text so that a failure message shows it.
    const TestSupport::ToolResult result = TestSupport::RunTool(command + " 2>&1");
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
  }
  static void Make(const std::string& arguments) {
    // Puts the directory in as the script's second argument: "leaf owner signer" runs as "leaf",
    // the directory, "owner signer". The second substr keeps the space it starts at, and arguments
    // without a space would make it throw.
    Run(std::string("sh ") + QRN_TEST_MASTHEAD_SCRIPT + " " + arguments.substr(0, arguments.find(' ')) + " " +
        dir->Path() + arguments.substr(arguments.find(' ')));
  }
  static AutoX509 Load(const std::string& base) { return LoadCertificate(*dir / (base + ".pem")); }
  // A certificate of the subject under the registrar.
  static AutoX509 Owner(const std::string& base, const std::string& subject) {
    // The subject is passed in single quotes, so it may hold spaces and commas but no single
    // quote.
    Make("issue registrar " + base + " '" + subject + "'");
    return Load(base);
  }

  // Keeps the order of the names. The functions under test tell certificates apart by position, so
  // callers list the leaf first and the root last.
  static AutoX509Stack Chain(const std::vector<std::string>& bases) {
    AutoX509Stack chain = CreateX509Stack();
    for (const std::string& base : bases)
      PushX509(chain, Load(base).Get());
    return chain;
  }

  // A set whose one authorised signer is "signer" (chain signer, owner, registrar, root).
  static void SignedSet(PKCS7SignatureSet& set) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script signs it.
    std::ofstream(*dir / "content") << "masthead content\n";
    Make("sign signer " + *dir / "content" + " " + *dir / "signed.der" + " owner registrar");
    set.Add(TestSupport::ParsePKCS7(TestSupport::ReadWholeFile(*dir / "signed.der")));
    HashSet hashes;
    // Must be the very text written above, final newline included, or the signature would not
    // verify.
    TestSupport::Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), "masthead content\n");
    set.VerifySigners(hashes);
    AutoX509 root = Load("root");
    set.AuthorizeSigners(AcceptingPolicy(root.Get()));
    ASSERT_EQ(set.AuthorizedSignerCount(), 1u);
    ASSERT_EQ(X509StackCount(set.AuthorizedSigner(0)), 4);
  }

  static TestSupport::TempDir* dir;
};

TestSupport::TempDir* CertificateFieldsTest::dir = nullptr;

TEST_F(CertificateFieldsTest, NameFieldsByTheirHeads) {
  AutoX509 owner = Load("owner");
  // The owner has two gather URLs, and the first one in the subject is the one read.
  EXPECT_EQ(Text(GatherURL(owner.Get())), "a");
  EXPECT_EQ(Text(AdministratorType(owner.Get())), "Operator");
  EXPECT_FALSE(IsAdministrator(owner.Get()));
  EXPECT_EQ(Text(CommonName(owner.Get())), "o");
  EXPECT_EQ(Text(FirstNameWithHead(owner.Get(), ConstData(""))), "GatherURL:a");
  EXPECT_TRUE(Server(owner.Get()).Length() == 0);
  // The owner has no CustomActions field, so absence permits them; below, "enable" refuses them
  // and "Enable" permits them, so the value's case counts.
  EXPECT_TRUE(CustomActions(owner.Get()));
  EXPECT_TRUE(CustomRetrievedProperties(owner.Get()));

  // Heads are matched by case too: "gatherurl:x" is not a gather URL. An administrator is a
  // certificate whose type says so or, as with the next one, that has no type at all.
  AutoX509 lower = Owner("lower", "/CN=l/name=gatherurl:x/name=CustomActions:enable/name=Type:Administrator");
  EXPECT_EQ(GatherURL(lower.Get()).Length(), 0u);
  EXPECT_FALSE(CustomActions(lower.Get()));
  EXPECT_TRUE(IsAdministrator(lower.Get()));

  AutoX509 plain = Owner("plain", "/CN=ServerSigningCertificate 7/name=CustomActions:Enable/name=Sitename:s");
  EXPECT_TRUE(IsAdministrator(plain.Get()));
  EXPECT_TRUE(CustomActions(plain.Get()));
  EXPECT_TRUE(IsServerSigningCertificate(plain.Get()));
  EXPECT_FALSE(IsServerSigningCertificate(owner.Get()));
  EXPECT_EQ(Text(SiteName(plain.Get())), "s");
  EXPECT_EQ(GatherURL(nullptr).Length(), 0u);
  // A null certificate reads like one without fields, hence an administrator by the same default.
  EXPECT_TRUE(IsAdministrator(nullptr));
  EXPECT_FALSE(IsServerSigningCertificate(nullptr));
}

TEST_F(CertificateFieldsTest, HashFieldNamesKnownAlgorithms) {
  AutoX509 hashed = Owner("hashed", "/CN=h/name=Hash:SHA256, sha1,md4");
  EXPECT_EQ(Text(HashName(hashed.Get())), "SHA256, sha1,md4");
  // Names are split at commas, with spaces and letter case ignored, and the unknown md4 is dropped
  // without an error. The text above still returns the whole field.
  EXPECT_TRUE(Hash(hashed.Get()) == HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256));
  EXPECT_TRUE(Hash(Load("owner").Get()) == HashAlgorithmSet());
}

TEST_F(CertificateFieldsTest, RequestSubjectsReadAlike) {
  Run("openssl req -new -key " + *dir / "owner.key" +
      " -subj '/CN=r/name=GatherURL:a/name=GatherURL:b' -out " + *dir / "request.pem");
  FILE* file = std::fopen((*dir / "request.pem").c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509_REQ* request = PEM_read_X509_REQ(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(Text(FirstNameWithHead(request, ConstData("GatherURL:"))), "a");
  EXPECT_EQ(FirstNameWithHead(request, ConstData("Type:")).Length(), 0u);
  X509_REQ_free(request);
  // The cast picks the overload for requests, since a bare nullptr would fit the one for
  // certificates as well.
  EXPECT_EQ(FirstNameWithHead(static_cast<X509_REQ*>(nullptr), ConstData("")).Length(), 0u);
}

TEST_F(CertificateFieldsTest, ChainPositions) {
  // Positions count from the root end: root last, registrar before it, owner third from the end.
  // The signer in front shifts nothing, and a chain of two has no owner.
  AutoX509Stack chain = Chain({"signer", "owner", "registrar", "root"});
  EXPECT_EQ(Text(CommonName(RootCertificate(chain.Get()))), "QRN Test Root");
  EXPECT_EQ(Text(CommonName(RegistrarCertificate(chain.Get()))), "ActionSite Registrar: Test");
  EXPECT_EQ(Text(CommonName(OwnerCertificate(chain.Get()))), "o");
  AutoX509Stack two = Chain({"registrar", "root"});
  EXPECT_EQ(OwnerCertificate(two.Get()), nullptr);
  EXPECT_EQ(RootCertificate(nullptr), nullptr);
}

TEST_F(CertificateFieldsTest, PublishingNeedsTheOwnerOfAnAuthorisedSigner) {
  PKCS7SignatureSet set;
  SignedSet(set);
  EXPECT_EQ(Text(CommonName(OwnerCertificate(set))), "o");

  // The owner may publish, alone or with one certificate below it. Five certificates are refused
  // even with the right owner third from the end, and plainowner is refused although its name,
  // organisation and first gather URL agree.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"registrar", "root"}, false},
      {{"other", "signer", "owner", "registrar", "root"}, false},
      {{"owner", "registrar", "root"}, true},
      {{"other", "owner", "registrar", "root"}, true},
      {{"other", "plainowner", "registrar", "root"}, false}};
  // Has to be issued before the loop, which loads it by name for the last case.
  Owner("plainowner", "/CN=o/O=Org/name=GatherURL:a");
  for (const auto& [bases, authorised] : cases) {
    AutoX509Stack chain = Chain(bases);
    EXPECT_EQ(IsCertificateAuthorizedToPublish(set, chain.Get()), authorised) << bases.size() << bases[1];
  }

  // Issued again: the same serial, key and gather URL with new dates match; another key or URL does not.
  Make("issue registrar reissued '/CN=o2/name=GatherURL:a' 2048 4242 90 " + *dir / "owner.key");
  // No key file is passed here, unlike for the other two, so the subject and serial agree while
  // the key differs. The first one passes with another common name, which shows that the whole
  // subject is not compared.
  Make("issue registrar rekeyed '/CN=o/O=Org/name=GatherURL:a/name=GatherURL:b/name=Type:Operator' 2048 4242 "
       "90");
  Make("issue registrar moved '/CN=o/name=GatherURL:b' 2048 4242 90 " + *dir / "owner.key");
  for (const auto& [base, authorised] :
       {std::pair<std::string, bool>{"reissued", true}, {"rekeyed", false}, {"moved", false}}) {
    AutoX509Stack chain = Chain({base, "registrar", "root"});
    EXPECT_EQ(IsCertificateAuthorizedToPublish(set, chain.Get()), authorised) << base;
  }

  PKCS7SignatureSet none;
  AutoX509Stack ownerChain = Chain({"owner", "registrar", "root"});
  EXPECT_FALSE(IsCertificateAuthorizedToPublish(none, ownerChain.Get()));
  EXPECT_EQ(OwnerCertificate(none), nullptr);
  EXPECT_NO_THROW(CheckCertificateAuthorizedToPublish(set, ownerChain.Get()));
}

TEST_F(CertificateFieldsTest, RefusalKeepsItsClassAcrossThreads) {
  PKCS7SignatureSet none;
  AutoX509Stack chain = Chain({"owner", "registrar", "root"});
  AutoPtr<CaughtException> copy;
  std::thread([&] {
    try {
      CheckCertificateAuthorizedToPublish(none, chain.Get());
    } catch (...) {
      // Has to run inside the handler, while the exception is still current. The join makes the
      // copy ready before the main thread throws it again.
      copy = CopyCurrentException();
    }
  }).join();
  EXPECT_THROW(ConsumeAndThrowACopy(std::move(copy)), CertificateNotAuthorizedToPublish);
}

TEST_F(CertificateFieldsTest, BuiltInCertificatesAreTheConfiguredFiles) {
  const std::vector<std::string> files = ConfiguredFiles();
  ASSERT_EQ(files.size(), 5u);
  AutoX509 root = KelvarCertificate();
  AutoX509 again = KelvarCertificate();
  ASSERT_TRUE(root.Get() != nullptr && again.Get() != nullptr);
  // Each call builds its own object, so releasing one leaves the other intact.
  EXPECT_NE(root.Get(), again.Get());
  EXPECT_EQ(TestSupport::DER(root.Get()), TestSupport::ReadWholeFile(files[0]));
  EXPECT_EQ(TestSupport::DER(Kelvar4096Certificate().Get()), TestSupport::ReadWholeFile(files[1]));
  const BuiltInCertificate registrars[] = {BuiltInCertificate::ActionSiteRegistrar,
                                           BuiltInCertificate::ActionSiteRegistrarEval,
                                           BuiltInCertificate::ActionSiteRegistrar4096};
  // The registrars follow the two roots in the list, so i = 0 reads files[2] and i = 2 reads
  // files[4].
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Text(BuiltInCertificateDER(registrars[i])), TestSupport::ReadWholeFile(files[2 + i])) << i;
  EXPECT_EQ(TestRootCertificate().Get(), nullptr);
  EXPECT_EQ(TestRegistrarCertificate().Get(), nullptr);
  EXPECT_FALSE(TestCertificatesEnabled());
}

} // namespace
