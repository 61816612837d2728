/*
 * Exercises the two sources of report-encryption material: the certificate carried in a signed
 * masthead, and the key files in a directory. The first suite issues its certificates once, signs
 * mastheads with openssl and offers revocation lists to a process-wide store that is cleared
 * around each test. It checks plain loads, the revocation policy and
 * MastheadEncryptionCertificate, which keeps a decoded certificate but must behave like a fresh
 * load whenever the file or the store changes. The second suite loads key files and checks their
 * order, the ones skipped and the critical lines logged.
 */
#include "reports/forward/ReportEncryptionKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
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

// A view without a copy, so the string has to outlive it. A temporary passed inside a call is
// fine, since it lives until the end of the full expression.
UStringRef<UTF8> Ref(const std::string& text) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(text.data()),
                          reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

// Used for two certificates, the owner's and that of "subowner" beneath it, so the name alone
// cannot tell them apart.
const char* const kOwner = "/CN=Action Owner/O=Org/name=Server:root.example";
// The Content-ID marks the part from which the certificate is read; a masthead without such a part
// fails with NoEncryptionCertificateFound.
const char* const kCertificatePart = "Content-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n";

// An action-site deployment: its owner signs the mastheads and publishes revocation lists; "Report CA"
// issued the report-encryption certificates (serials 0x77 and 0x78).
class ReportEncryptionKeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Made once for the suite, since issuing needs new keys. The tests only read these
    // certificates, so sharing them is harmless.
    d = new TestSupport::Deployment;
    // The serial matters later: the revocation test names this certificate as 4567 in the
    // registrar's list.
    d->Make(std::string("issue registrar owner '") + kOwner + "' 2048 0x4567");
    // The owner's name on a certificate the owner issued: one level too deep to speak for the owner.
    d->Make(std::string("issue owner subowner '") + kOwner + "' 2048 0x4568");
    reportCA = new TestSupport::TestCA(*d / "report-ca", "/CN=Report CA");
    // Issue gives the path of a PEM file, not the certificate itself. DERFile and WithCertificate
    // both start from such a path.
    encryption = reportCA->Issue("/CN=report encryption", 0x77);
    other = reportCA->Issue("/CN=other encryption", 0x78);
  }
  static void TearDownTestSuite() {
    // Goes before d, because its directory lies inside the deployment's.
    delete reportCA;
    delete d;
  }
  // Lists offered by one test would otherwise revoke the certificates that the next one expects to
  // load.
  void SetUp() override { X509RevocationStore::The().Clear(); }
  void TearDown() override { X509RevocationStore::The().Clear(); }

  // A masthead of the action site signed by its owner, with these parts.
  static std::string Masthead(const std::vector<TestSupport::MastheadPartText>& parts) {
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\n",
        parts);
    // The content and the signed result use fixed file names in the deployment's directory and are
    // overwritten by each call. Masthead() must therefore not run on two threads at once; the
    // threaded test makes its texts beforehand.
    TestSupport::WriteWholeFile(*d / "masthead-content.txt", content);
    // The signed content stays readable in the output, which lets tests find and change "The
    // deployment." in it. The registrar's certificate travels along so that the signer's chain can
    // be built.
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
    // The inner list is Report CA's own and names 0x77. The outer one revokes nothing itself and
    // only carries it.
    AutoX509_CRL body = TestSupport::LoadCRL(reportCA->GenCRL({"77"}, "20240101000000Z"));
    AutoX509_CRL carrier = TestSupport::LoadCRL(d->GenCRL(signer, {}, "20240201000000Z"));
    AddQRNIndirectRevocationExtension(carrier.Get(), body.Get());
    AutoX509Stack certificates = CreateX509Stack();
    for (const std::string& base : supporting)
      PushX509(certificates, d->Load(base).Get());
    AddSupportingCertificatesExtension(carrier.Get(), certificates.Get());
    AutoEVP_PKEY key = d->Key(signer);
    // Signed last: both extensions belong to the signed content, so the signature that came with
    // the generated list no longer fits after they were added.
    Sign(carrier.Get(), key.Get(), EVP_sha256());
    X509RevocationStore::The().Add(carrier.Get(), certificates.Get());
  }

  // Certificates are compared by their DER bytes, which works between objects loaded separately.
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
  // Beyond the certificate, this form reports who signed: a single authorized signer, whose chain
  // starts with the owner.
  ASSERT_EQ(signatures.AuthorizedSignerCount(), 1u);
  EXPECT_EQ(TestSupport::SubjectOf(X509StackAt(signatures.AuthorizedSigner(0), 0)),
            TestSupport::SubjectOf(d->Load("owner").Get()));

  // A byte of the signed content changed: the verification fails before any part is looked at.
  std::string tampered = text;
  // The replacement has the same 15 characters, so only the content differs and not the layout of
  // the message.
  tampered.replace(tampered.find("The deployment."), 15, "The deploymenT.");
  EXPECT_THROW(LoadEncryptionCertificate(Ref(tampered)), std::exception);
  // The check above accepts any standard exception, so this second load tells them apart: a
  // complaint about a missing part would mean that the content was searched before its signature
  // was verified. The specific handler has to stand before the catch-all.
  try {
    LoadEncryptionCertificate(Ref(tampered));
  } catch (const NoEncryptionCertificateFound&) {
    ADD_FAILURE() << "the part was looked at before the signature";
  } catch (...) {
  }
}

// A missing part and an empty one count alike as no certificate, while a part with other text
// fails in the PEM reader. In each case the signatures have been verified before the failure.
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
    // New for each case, so that the count of 1 at the end belongs to this load alone.
    SignatureSet signatures;
    const std::string text = Masthead(c.parts);
    if (c.noCertificate)
      EXPECT_THROW(LoadEncryptionCertificateAndSignatures(Ref(text), signatures),
                   NoEncryptionCertificateFound);
    else
      EXPECT_THROW(LoadEncryptionCertificateAndSignatures(Ref(text), signatures), PEMReadX509Failed);
    // Filled in although the load threw: the caller can still learn who signed a masthead that
    // gives no certificate.
    EXPECT_EQ(signatures.AuthorizedSignerCount(), 1u);
  }
}

TEST_F(ReportEncryptionKeysTest, OnlyTheOwnersListUnderTheMastheadsRootsRevokesTheCertificate) {
  const std::string text = WithCertificate(encryption);
  // Under the owner's own name but one level down: four certificates never speak for the owner.
  StoreCarrier("subowner", {"subowner", "owner", "registrar"});
  // The store is not cleared after this step. The owner's list is added to it below, so the change
  // in outcome comes from that list alone.
  EXPECT_NE(LoadEncryptionCertificate(Ref(text)).Get(), nullptr);

  StoreCarrier("owner", {"owner", "registrar"});
  // The certificate is on Report CA's list, and the owner's signature on the carrier is what gives
  // that list effect here.
  EXPECT_THROW(LoadEncryptionCertificate(Ref(text)), CertificateIndirectlyRevoked);
  // The list names 0x77 only.
  EXPECT_NE(LoadEncryptionCertificate(Ref(WithCertificate(other))).Get(), nullptr);
}

TEST_F(ReportEncryptionKeysTest, PolicyAcceptsExactlyThreeCertificatesWithTheOwnersName) {
  SignatureSet signatures;
  // The returned certificate is not needed; the load is made for the signatures, from which the
  // policy learns the owner's name and the roots.
  LoadEncryptionCertificateAndSignatures(Ref(WithCertificate(encryption)), signatures);
  const EncryptionCertificateRevocationPolicy policy(signatures);
  // Like StoreCarrier, but without an inner list and without offering anything to the store: the
  // policy is asked directly, so the answer depends on the signer and the supporting certificates.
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
  // The accepted case: the owner, the registrar and the root above them make three certificates,
  // and the first bears the name of the masthead's signer.
  EXPECT_TRUE(policy.IndirectRevocationIsAuthorized(certificate.Get(),
                                                    carrier("owner", {"owner", "registrar"}).Get()));
  // The same name, but with the subowner below the owner the chain has four certificates. Name and
  // depth must both fit.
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
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("QRNClientActionMastheadPath", path.c_str(), 1);
  SetEncryptionCertificateLoader(
      [](const FileLocation& masthead) { return LoadEncryptionCertificate(masthead); });
  const AutoX509 certificate = TheDeploymentMasthead().EncryptionCertificate();
  // The loader and the variable are process-wide, so both are put back before the first ASSERT,
  // which would leave the test at once on failure.
  SetEncryptionCertificateLoader(nullptr);
  // An unset variable and an empty one are different states, so the pointer decides which to
  // restore and not the saved text.
  if (saved != nullptr)
    ::setenv("QRNClientActionMastheadPath", savedText.c_str(), 1);
  else
    ::unsetenv("QRNClientActionMastheadPath");
  ASSERT_NE(certificate.Get(), nullptr);
  EXPECT_EQ(TestSupport::DER(certificate.Get()), DERFile(encryption));
}

// The type of what a load throws; typeid(void) for none.
template <typename Loading>
std::type_index FailureOf(Loading&& load) {
  // Lets a test demand that two loads fail in the same way without naming the exception. Something
  // not derived from std::exception is not caught and goes on to the caller.
  try {
    load();
  } catch (const std::exception& e) {
    // Since e is a reference to a polymorphic class, typeid gives the type actually thrown and not
    // std::exception.
    return typeid(e);
  }
  return typeid(void);
}

// Replaced whole, as a deployment replaces it: a reader never sees half a file.
void ReplaceFile(const std::string& path, const std::string& text) {
  // The new file is written beside the old one because rename replaces its target in one step only
  // within a file system.
  TestSupport::WriteWholeFile(path + ".new", text);
  // Inside a helper, ASSERT leaves only this function: the test is marked as failed, but its
  // caller runs on.
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(ReportEncryptionKeysTest, KeptCertificateFollowsEveryChangeOfTheMastheadFile) {
  const std::string path = dir / "masthead.afxm";
  const std::string first = WithCertificate(encryption);
  const std::string second = WithCertificate(other);
  std::string tampered = first;
  tampered.replace(tampered.find("The deployment."), 15, "The deploymenT.");
  MastheadEncryptionCertificate kept;

  TestSupport::WriteWholeFile(path, first);
  const AutoX509 a = kept.Load(Loc(path));
  const AutoX509 b = kept.Load(Loc(path));
  ASSERT_NE(a.Get(), nullptr);
  EXPECT_EQ(TestSupport::DER(a.Get()), DERFile(encryption));
  // The pointers are compared, not the contents: both loads must hand out the very same decoded
  // object.
  EXPECT_EQ(a.Get(), b.Get()) << "the same bytes were decoded again";

  // Written over in place at once (the same second, the inode and the size kept): the bytes decide. A
  // masthead that no longer verifies fails as a fresh load does, each time; the good one comes back.
  ASSERT_EQ(tampered.size(), first.size());
  TestSupport::WriteWholeFile(path, tampered);
  // The plain load sets the standard; the kept certificate has to fail with the same type,
  // whatever it is.
  const std::type_index fresh = FailureOf([&] { LoadEncryptionCertificate(Loc(path)); });
  EXPECT_NE(fresh, std::type_index(typeid(void)));
  EXPECT_EQ(FailureOf([&] { kept.Load(Loc(path)); }), fresh);
  // Asked twice, since a first failure must not leave behind something the next call would return,
  // be it the old certificate or an empty one.
  EXPECT_EQ(FailureOf([&] { kept.Load(Loc(path)); }), fresh);
  TestSupport::WriteWholeFile(path, first);
  // The failures in between must not block recovery: once the good bytes are back, so is the
  // certificate.
  EXPECT_EQ(TestSupport::DER(kept.Load(Loc(path)).Get()), DERFile(encryption));
  TestSupport::WriteWholeFile(path, second);
  EXPECT_EQ(TestSupport::DER(kept.Load(Loc(path)).Get()), DERFile(other));

  // Another file with the same bytes is another masthead; a missing one is the file error.
  const std::string elsewhere = dir / "elsewhere.afxm";
  // The other path gets the bytes that were loaded last, and must still give their certificate.
  TestSupport::WriteWholeFile(elsewhere, second);
  EXPECT_EQ(TestSupport::DER(kept.Load(Loc(elsewhere)).Get()), DERFile(other));
  EXPECT_EQ(FailureOf([&] { kept.Load(Loc(dir / "missing.afxm")); }),
            FailureOf([&] { LoadEncryptionCertificate(Loc(dir / "missing.afxm")); }));
}

// Here the masthead file stays the same and only the revocation store changes. Matching file bytes
// alone must therefore not be enough to hand out the kept certificate.
TEST_F(ReportEncryptionKeysTest, RevocationStoredAfterTheLoadStopsTheKeptCertificate) {
  const std::string path = dir / "masthead.afxm";
  TestSupport::WriteWholeFile(path, WithCertificate(encryption));
  struct Case {
    const char* label;
    std::function<void()> revoke;
  };
  const Case cases[] = {
      {"the encryption certificate, by the owner's list",
       [] {
         StoreCarrier("owner", {"owner", "registrar"});
       }},
      {"the masthead's signer, by its registrar",
       [] {
         // Added as generated, without signing again, since no extension is put into it. It names
         // the owner's serial, so what fails here is the masthead's signer and not the encryption
         // certificate.
         AutoX509_CRL crl = TestSupport::LoadCRL(d->GenCRL("registrar", {"4567"}, "20240201000000Z"));
         AutoX509Stack certificates = CreateX509Stack();
         PushX509(certificates, d->Load("registrar").Get());
         X509RevocationStore::The().Add(crl.Get(), certificates.Get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the first case's list would still be in force, and the second case could not
    // even make its first load.
    X509RevocationStore::The().Clear();
    MastheadEncryptionCertificate kept;
    ASSERT_NE(kept.Load(Loc(path)).Get(), nullptr);
    // A list with no standing changes nothing.
    StoreCarrier("subowner", {"subowner", "owner", "registrar"});
    // A change in the store is not a reason to fail by itself: the subowner's list has no effect
    // on this certificate.
    ASSERT_NE(kept.Load(Loc(path)).Get(), nullptr);

    c.revoke();
    // Checked first, so that a revocation that never took effect is reported as such and not
    // blamed on the kept certificate.
    const std::type_index fresh = FailureOf([&] { LoadEncryptionCertificate(Loc(path)); });
    ASSERT_NE(fresh, std::type_index(typeid(void))) << "the revocation is not seen by a fresh load";
    EXPECT_EQ(FailureOf([&] { kept.Load(Loc(path)); }), fresh);
    EXPECT_EQ(FailureOf([&] { kept.Load(Loc(path)); }), fresh);
  }
}

// Six threads load through one object while the file is replaced eight times. Each load must give
// one of the two certificates, never a mixture and never an error.
TEST_F(ReportEncryptionKeysTest, ThreadsLoadingWhileTheMastheadChangesGetWholeCertificates) {
  const std::string path = dir / "masthead.afxm";
  const std::string texts[] = {WithCertificate(encryption), WithCertificate(other)};
  const std::string ders[] = {DERFile(encryption), DERFile(other)};
  TestSupport::WriteWholeFile(path, texts[0]);
  MastheadEncryptionCertificate kept;
  constexpr int kThreads = 6;
  constexpr int kSwaps = 8;
  // Counts the six threads and the main one, so that loading and replacing begin together.
  std::latch start(kThreads + 1);
  // One slot for each thread, read only after the joins, so neither vector needs a lock.
  std::vector<std::string> faults(kThreads);
  std::vector<AutoX509> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // 24 loads against 8 replacements, so that loads are likely to fall before, between and
      // after them.
      for (int i = 0; i < 3 * kSwaps; ++i) {
        try {
          AutoX509 certificate = kept.Load(Loc(path));
          const std::string der = TestSupport::DER(certificate.Get());
          if (der != ders[0] && der != ders[1])
            faults[t] = "a certificate of neither masthead";
          // One reference outlives the kept entry it came from.
          if (i == 0)
            held[t] = std::move(certificate);
        } catch (const std::exception& e) {
          // An exception that left the thread's function would end the whole process, so it is
          // noted as text and judged later.
          faults[t] = std::string("threw ") + typeid(e).name();
        }
      }
    });
  start.arrive_and_wait();
  for (int swap = 1; swap <= kSwaps; ++swap)
    ReplaceFile(path, texts[swap % 2]);
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[t], "") << "thread " << t;
    const std::string der = TestSupport::DER(held[t].Get());
    EXPECT_TRUE(der == ders[0] || der == ders[1]) << "thread " << t;
  }
  // Every thread is done: the last bytes written are what is handed out.
  EXPECT_EQ(TestSupport::DER(kept.Load(Loc(path)).Get()), ders[kSwaps % 2]);
}

// Loads key files from a directory that holds only what the test put there; the key texts are made
// once, in a separate scratch directory.
class KeysDirectoryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    scratch = new TestSupport::TempDir;
    a = TestSupport::KeyFileText(*scratch, "a");
    b = TestSupport::KeyFileText(*scratch, "b");
  }
  static void TearDownTestSuite() { delete scratch; }

  // Loads the directory and returns the subjects in the order delivered, after checking that each
  // private key belongs to its certificate. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value.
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
  // Has a good key but the wrong extension: it is neither loaded nor logged, so the only line
  // below is about c.pvk.
  TestSupport::WriteKeyFile(dir / "b.txt", b);
  TestSupport::WriteKeyFile(dir / "c.pvk", "not PEM at all\n");
  EXPECT_EQ(Loaded(), std::vector<std::string>{"/CN=a"});
  const std::vector<std::string> logged = CriticalLines::Take();
  ASSERT_EQ(logged.size(), 1u);
  const std::string prefix = "Could not load encryption key from " + dir / "c.pvk" + ": ";
  EXPECT_EQ(logged[0].substr(0, prefix.size()), prefix);
  // Something must follow the prefix, so the line gives a reason as well as the path; its wording
  // is left open.
  EXPECT_GT(logged[0].size(), prefix.size());

  // Name order, not the order of creation; a certificate before the key, or a key alone, does not read.
  TestSupport::WriteKeyFile(dir / "b.pvk", a);
  // The contents are crossed over: a.pvk now holds key b and b.pvk key a. The expected order b, a
  // therefore follows the file names and not the subjects.
  TestSupport::WriteKeyFile(dir / "a.pvk", b);
  // Cuts the text where the certificate begins. The front half is the key alone, and swapping the
  // halves gives the certificate first.
  const std::string keyOnly = a.substr(0, a.find("-----BEGIN CERTIFICATE"));
  const std::string certificateFirst = a.substr(keyOnly.size()) + keyOnly;
  TestSupport::WriteKeyFile(dir / "c.pvk", keyOnly);
  TestSupport::WriteKeyFile(dir / "d.pvk", certificateFirst);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"/CN=b", "/CN=a"}));
  // One line each for c.pvk and d.pvk; the two good files add none.
  EXPECT_EQ(CriticalLines::Take().size(), 2u);

  // The list is appended to.
  std::vector<EncryptionCredentials> keys(1);
  LoadPossibleRecipientsFromDirectory(keys, Loc(dir / "missing"));
  EXPECT_EQ(keys.size(), 1u);
  LoadPossibleRecipientsFromDirectory(keys, Loc(dir.Path()));
  EXPECT_EQ(keys.size(), 3u);
}

// A key that others can read is still loaded, and the log says so once for each state of the file
// and not at each load.
TEST_F(KeysDirectoryTest, KeyReadableByOthersLoadsWithOneLinePerChange) {
  TestSupport::WriteKeyFile(dir / "open.pvk", a, 0644);
  TestSupport::WriteKeyFile(dir / "closed.pvk", b, 0600);
  const std::string line = "Encryption key " + dir / "open.pvk" + " is readable by other users";
  // The order is closed.pvk, then open.pvk, hence b before a.
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"/CN=b", "/CN=a"}));
  EXPECT_EQ(CriticalLines::Take(), std::vector<std::string>{line});
  EXPECT_EQ(Loaded().size(), 2u);
  // Take() has emptied the list, so this shows that the second load, with unchanged bits, logged
  // nothing new.
  EXPECT_TRUE(CriticalLines::Take().empty());
  // Readable by the group only, after a change of the bits: said again.
  ASSERT_EQ(::chmod((dir / "open.pvk").c_str(), 0640), 0);
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_EQ(CriticalLines::Take(), std::vector<std::string>{line});
  // Closing the file to others also changes its bits, but there is nothing left to report, so no
  // line may appear.
  ASSERT_EQ(::chmod((dir / "open.pvk").c_str(), 0600), 0);
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_TRUE(CriticalLines::Take().empty());
}

} // namespace
