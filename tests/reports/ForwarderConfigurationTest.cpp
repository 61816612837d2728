// The report forwarder over the real report configuration: its settings shape the retry timer, and the
// relay's decryption keys decide whether reports may leave in the clear while the masthead has no encryption
// certificate.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/CryptoTestSetUp.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/X509Certificate.h"
#include "relay/DeploymentMasthead.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/ForwarderTestSupport.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/ReportKeysTestSupport.h"
#include "reports/forward/PostResultsForwarder.h"

namespace {

using ForwarderTesting::ReportsParent;
using TestSupport::Loc;
using TestSupport::Ref;

// TimeInterval counts in microseconds, so a delay of 300 seconds is compared as 300 * 1000000.
constexpr int64_t kSecond = 1000000;

class ForwarderConfigurationTest : public ::testing::Test {
protected:
  // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
  // Ignored, it becomes an ordinary write error that the code under test can handle.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
  void SetUp() override {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"), Ref(storage_)));
    Client("ParentRelayURL", parent_.Url());
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // hadLocation_ keeps "unset" apart from "set but empty", so TearDown can restore either.
    const char* saved = std::getenv("QRNClientActionMastheadPath");
    hadLocation_ = saved != nullptr;
    savedLocation_ = hadLocation_ ? saved : "";
    ::setenv("QRNClientActionMastheadPath", (settings_.Path() + "/ActionSite.afxm").c_str(), 1);
    // The masthead carries no encryption certificate until a test gives it one.
    SetEncryptionCertificateLoader([this](const FileLocation&) {
      // certificate_ is read at every call, so a test switches the masthead's answer by setting
      // it. The credentials are a temporary that ends with this statement, hence the duplicate.
      return certificate_ ? DuplicateX509(ReadEncryptionCredentials(Loc(keyFile_)).certificate.Get())
                          : AutoX509();
    });
    // The key lies in scratch_, outside the storage directory, so at the start of a test the relay
    // holds no key.
    TestSupport::WriteKeyFile(keyFile_, TestSupport::KeyFileText(scratch_, "a"));
  }
  void TearDown() override {
    // The loader captured this fixture and must not outlive it.
    SetEncryptionCertificateLoader(nullptr);
    if (hadLocation_)
      ::setenv("QRNClientActionMastheadPath", savedLocation_.c_str(), 1);
    else
      ::unsetenv("QRNClientActionMastheadPath");
  }
  static void Client(const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("PostResults"), Ref(name), Ref(value)));
  }
  // The one configuration serves as both the file locations and the settings. The clock reads now_
  // at each call, so assigning now_ moves the forwarder's time.
  std::unique_ptr<PostResultsForwarder> Make(PostResultsConfiguration& configuration) {
    return std::make_unique<PostResultsForwarder>(configuration, configuration, stop_, flag_, requester_,
                                                  [this] { return now_; });
  }
  // Writes the bytes straight into the next numbered file of the collection queue, without the
  // intake's writer.
  std::string Store(PostResultsConfiguration& configuration, const std::string& report) {
    const std::string path = Str(configuration.NextNormalCollectionDirectoryFile());
    TestSupport::WriteFileBytes(path, report);
    return path;
  }
  static std::string Str(const FileLocation& l) { return EncodingCast<std::string>(l.PathRef()); }
  std::size_t Forwarding(PostResultsConfiguration& configuration) const {
    return TestSupport::Entries(Str(configuration.ForwardingDirectory())).size();
  }

  // Members are initialised in the order declared: storage_ needs settings_, keyFile_ needs
  // scratch_, and requester_ needs throttle_, tls12_ and requesterStop_. Keep each after what it
  // uses.
  TestSupport::SettingsRoot settings_;
  const std::string storage_ = settings_.Path() + "/storage";
  TestSupport::TempDir scratch_;
  const std::string keyFile_ = scratch_ / "a.pvk";
  bool certificate_ = false;
  ReportsParent parent_;
  UnixPlatform::Event stop_;
  UnixPlatform::Event requesterStop_;
  MutexGuarded<bool> flag_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
  Instant now_ = Instant::Now();
  TestSupport::NamedLogCapture log_;
  bool hadLocation_ = false;
  std::string savedLocation_;
};

TEST_F(ForwarderConfigurationTest, SettingsShapeTheRetryTimer) {
  Client("ResultTimeLimit", "200");
  Client("PostTimeoutSeconds", "20000");
  PostResultsConfiguration configuration;
  const auto forwarder = Make(configuration);
  EXPECT_EQ(forwarder->FirstFailureDelay(), TimeInterval(300 * kSecond));
  EXPECT_EQ(forwarder->MaximumFailureAge(), TimeInterval(86400 * kSecond));
  // An interval of 1,000,000 seconds, more than eleven days, comes back as 86,400: the delay
  // between tries is capped at one day.
  EXPECT_EQ(forwarder->Timer().DelayAfterSubsequentFailure(TimeInterval(1000000 * kSecond)),
            TimeInterval(86400 * kSecond));
  // The first try is due at most 200 seconds from now, the ResultTimeLimit set above. Only the
  // upper bound is checked, not the exact moment.
  EXPECT_LE(forwarder->Timer().NextTry(), now_ + TimeInterval(200 * kSecond));
}

TEST_F(ForwarderConfigurationTest, HeldKeysKeepReportsUntilTheMastheadGivesACertificate) {
  PostResultsConfiguration configuration;
  // TestLocations creates its directories in its constructor; with the real configuration the test
  // makes these two itself.
  ForceReportDirectoryExistence(configuration.TemporaryDirectory());
  ForceReportDirectoryExistence(configuration.ForwardingDirectory());
  const auto forwarder = Make(configuration);
  // Without keys, reports go plain.
  Store(configuration, "plain report");
  parent_.Accept();
  now_ = now_ + TimeInterval(kSecond);
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  // The length is explicit because the prefix ends in a NUL: seven characters and the NUL make 8
  // bytes. Built from the bare literal, the string would stop at 7 and never match.
  EXPECT_EQ(parent_.Body(1).substr(0, 8), std::string("##SN001\0", 8));

  // With a key the relay decrypts its children's reports: none of them leaves plain.
  const std::string keys = storage_ + "/Encryption Keys";
  // The key arrives while the forwarder is already running; neither it nor the configuration is
  // built anew.
  TestSupport::WriteKeyFile(keys + "/a.pvk", TestSupport::ReadFileBytes(keyFile_));
  Store(configuration, "decrypted from a child");
  // Two passes show that the hold lasts and that the second adds no further log line.
  for (int pass = 0; pass < 2; ++pass) {
    now_ = now_ + TimeInterval(kSecond);
    ASSERT_TRUE(forwarder->RunPass());
  }
  EXPECT_EQ(parent_.Count(), 1u);
  // The report has moved on to the forwarding directory and waits there, while the parent's count
  // stays at the one plain post.
  EXPECT_EQ(Forwarding(configuration), 1u);
  EXPECT_TRUE(*flag_.Acquire());
  std::size_t held = 0;
  for (const std::string& line : log_.Lines("critical"))
    held += line == "Reports held: no encryption certificate in the masthead";
  EXPECT_EQ(held, 1u);

  // Set before the reload, since the loader returns a certificate only once this is true.
  certificate_ = true;
  configuration.ReloadEncryptionCertFromMasthead();
  now_ = now_ + TimeInterval(kSecond);
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 2u);
  EXPECT_EQ(parent_.Body(2).substr(0, 8), std::string("##SE001\0", 8));
  const std::string decrypted = scratch_ / "decrypted";
  // tail -c +9 starts at the ninth byte and so drops the 8-byte prefix, leaving the DER message
  // for openssl. The key file holds both certificate and private key, so it serves for both
  // options.
  const TestSupport::CommandResult r = TestSupport::RunCommand(
      "tail -c +9 " + parent_.BodyPath(2) + " | openssl smime -decrypt -binary -inform DER -recip " +
      keyFile_ + " -inkey " + keyFile_ + " -out " + decrypted);
  ASSERT_EQ(r.status, 0) << r.output;
  // The held report is the one posted, without being stored again. Its bytes appear in hex, as the
  // reader prints every document.
  EXPECT_EQ(ForwarderTesting::Describe(decrypted),
            "bare\n0 compressed\n0.0 " + ForwarderTesting::Hex("decrypted from a child") + "\n");
  EXPECT_EQ(Forwarding(configuration), 0u);
  EXPECT_FALSE(*flag_.Acquire());
}

} // namespace
