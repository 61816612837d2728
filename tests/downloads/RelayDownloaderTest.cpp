#include "downloads/RelayDownloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "formats/XercesInitialization.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherParentSupport.h"
#include "platform/Event.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using GatherParentTesting::GatherParent;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;

std::string Content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

std::string Sum(const std::string& path, const char* tool) {
  return TestSupport::TrimmedCommandOutput(std::string(tool) + " '" + path + "' | cut -d' ' -f1");
}

bool PathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// What the downloader reported, as the manager would take it.
class RecordingResults : public DownloadResults {
public:
  void DownloadSuccessful(const T& /*target*/, const NullOr<OpenSSLHashValue>& hash) override {
    Record(CompletedDownload::Succeeded, hash, {});
  }
  void DownloadFailed(const T& /*target*/, const DownloadError& error) override {
    Record(CompletedDownload::Failed, {}, error);
  }
  void DownloadInterrupted(const T& /*target*/) override { Record(CompletedDownload::Interrupted, {}, {}); }

  struct Result {
    CompletedDownload::Result result;
    NullOr<OpenSSLHashValue> hash;
    std::string error;
  };
  // The one report of a download; fails the test when none came.
  Result Await() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, TestSupport::Scaled(std::chrono::seconds(60)),
                                  [&] { return !results_.empty(); }));
    if (results_.empty())
      return {CompletedDownload::Failed, {}, "<no report>"};
    Result r = results_.front();
    results_.erase(results_.begin());
    return r;
  }
  std::size_t Count() {
    const std::scoped_lock lock(mutex_);
    return results_.size();
  }

private:
  void Record(CompletedDownload::Result result, const NullOr<OpenSSLHashValue>& hash,
              const NullOr<DownloadError>& error) {
    const std::scoped_lock lock(mutex_);
    results_.push_back({result, hash, error ? Str(error->Text()) : std::string()});
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

class RelayDownloaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(root_.Path() + "/storage")));
    InitializeDownloadState(settings_, false);
    state_ = std::make_unique<DownloadState>(settings_);
    SetParent(parent_.Url(""));
    TestSupport::WriteFileBytes(origin_, content_);
    // The files' own URLs of these tests are on loopback.
    Set("_QRNGather_Download_AllowLocalAddressesFlag", "1");
  }
  void TearDown() override { threads_.JoinAll(); }

  static void SetParent(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"),
                                                    U8("Control"), U8("Server1"), Ref(url)));
  }
  static void Set(const char* name, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(name), Ref(value)));
  }
  static void SetTimeout(int seconds) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNGather"), U8("Download"),
                                                    U8("TimeoutSeconds"), Ref(std::to_string(seconds))));
  }
  OpenSSLHashValue Digest(const char* algorithm) const {
    const std::string tool = std::string(algorithm) + "sum";
    return MakeOpenSSLHashValueFromHex(TextView::Bytes(Sum(origin_, tool.c_str())), Ref(algorithm));
  }
  // An origin file answer on every path but the parent's, whose answer is given.
  void Script(const std::string& parentKey, const std::string& parentAnswer,
              const std::string& originAnswer) {
    parent_.Script(R"({"answers": {")" + parentKey + R"(": )" + parentAnswer + R"(, "f.bin": )" +
                   originAnswer + "}}");
  }
  std::string File() const { return R"("file": ")" + origin_ + R"(")"; }
  RecordingResults::Result Run(const T& target) {
    downloader_.StartDownload(target, Loc(progress_), threads_, interruptor_);
    return results_.Await();
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : parent_.Requests())
      targets.push_back(request.target + " " + request.Header("Range"));
    return targets;
  }

  TestSupport::SettingsRoot root_;
  GatherOptionsManager options_;
  RelayDownloadSettings settings_{options_};
  std::unique_ptr<DownloadState> state_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event stop_;
  RelayHTTPRequester http_{options_, tls12_, stop_};
  RecordingResults results_;
  RelayDownloader downloader_{settings_, results_, options_, stop_, http_};
  ThreadGroup threads_;
  ThreadInterruptor interruptor_;
  GatherParent parent_;
  TestSupport::TempDir files_;
  const std::string origin_ = files_ / "origin.bin";
  const std::string progress_ = files_ / "progress";
  const std::string content_ = Content(5000);
  const std::string originURL_ = parent_.Url("/files/f.bin");
};

TEST_F(RelayDownloaderTest, AParentMissGoesOnToTheOwnURLWithTheDigestComputedOnTheWay) {
  const T target = T::Dynamic(ActionID(4), Digest("sha256"), 5000, URL(Ref(originURL_)));
  Script(Digest("sha256").AsHexString(), R"({"status": 404})", "{" + File() + "}");
  const auto result = Run(target);
  ASSERT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
  ASSERT_FALSE(result.hash.IsNull());
  EXPECT_TRUE(*result.hash == Digest("sha256"));
  EXPECT_EQ(TestSupport::ReadFileBytes(progress_), content_);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/kvmirror/downloads/sha256/" +
                                                     Digest("sha256").AsHexString() + " bytes=0-",
                                                 "/files/f.bin bytes=0-"}));
}

TEST_F(RelayDownloaderTest, ATransferBrokenOffIsResumedFromTheNextSource) {
  const T target = T::Dynamic(ActionID(4), Digest("sha256"), 5000, URL(Ref(originURL_)));
  Script(Digest("sha256").AsHexString(), "{" + File() + R"(, "breakafter": 2500})",
         "{" + File() + R"(, "range": true})");
  const auto result = Run(target);
  ASSERT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
  EXPECT_TRUE(result.hash.IsNull()) << "a resumed file has no digest of this attempt";
  EXPECT_EQ(Sum(progress_, "sha256sum"), Sum(origin_, "sha256sum"));
  const auto targets = Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], "/files/f.bin bytes=2500-");
}

TEST_F(RelayDownloaderTest, EveryFailureMovesOnAndOnlyTheLastIsReported) {
  SetTimeout(2);
  const T target = T::Indexed(ActionID(42), 3, URL(Ref(originURL_)), Digest("sha1"), {});
  // The parent stalls past the inactivity limit; the origin is then asked and answers 503.
  Script("3", "{" + File() + R"(, "stall": true})", R"({"status": 503})");
  auto result = Run(target);
  ASSERT_EQ(result.result, CompletedDownload::Failed);
  EXPECT_EQ(result.error, "Unexpected HTTP response: 503 Service Unavailable");
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"/kvmirror/downloads/42/3 bytes=0-", "/files/f.bin bytes=2500-"}))
      << "the stalled half stays and is resumed";

  // The last source stalls: its time-out is the error (the transfer's error 28).
  Script("3", R"({"status": 404})", "{" + File() + R"(, "stall": true})");
  ::unlink(progress_.c_str());
  result = Run(target);
  ASSERT_EQ(result.result, CompletedDownload::Failed);
  EXPECT_NE(result.error.find("28"), std::string::npos) << result.error;
}

TEST_F(RelayDownloaderTest, TheFlagsChooseTheSourcesAndAListComesOnlyFromTheParent) {
  Set("_QRNGather_Download_CheckParentFlag", "0");
  Set("_QRNGather_Download_CheckInternetFlag", "0");
  const T indexed = T::Indexed(ActionID(42), 3, URL(Ref(originURL_)), Digest("sha1"), {});
  auto result = Run(indexed);
  EXPECT_EQ(result.result, CompletedDownload::Failed);
  EXPECT_EQ(result.error, "Unknown failure");
  EXPECT_TRUE(parent_.Requests().empty());

  parent_.Script(R"({"answers": {"dl_42": {"body": "+\r\n42\r\n"}}})");
  result = Run(T::URLRequest(ActionID(42)));
  ASSERT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
  EXPECT_EQ(Targets(), std::vector<std::string>{"/kvmirror/downloads/42/dl_42 bytes=0-"});
  EXPECT_EQ(TestSupport::ReadFileBytes(progress_), "+\r\n42\r\n");
}

TEST_F(RelayDownloaderTest, AFileFromOutsideWithoutDigestIsRefused) {
  const T indexed = T::Indexed(ActionID(42), 3, URL(Ref(originURL_)), {}, {});
  Script("3", R"({"status": 404})", "{" + File() + "}");
  auto result = Run(indexed);
  ASSERT_EQ(result.result, CompletedDownload::Failed);
  EXPECT_EQ(result.error, "No hash to verify the download");
  EXPECT_FALSE(PathExists(progress_));

  // From the parent it is the deployment's own file; a digest the state records counts as well.
  Script("3", "{" + File() + "}", R"({"status": 404})");
  result = Run(indexed);
  EXPECT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
  ::unlink(progress_.c_str());
  Script("3", R"({"status": 404})", "{" + File() + "}");
  state_->SetIndexedDownloads(ActionID(42), {indexed});
  state_->SetHash(ActionID(42), 3, Digest("sha1"));
  result = Run(indexed);
  EXPECT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
}

TEST_F(RelayDownloaderTest, AnOwnURLGoesOnlyToVerifiedHttpAndHttps) {
  Set("_QRNGather_Download_CheckParentFlag", "0");
  TestSupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.made);
  const GatherParent tlsOrigin(certificates.certificate, certificates.key);
  tlsOrigin.Script("{\"answers\": {\"*\": {" + File() + "}}}");
  struct Case {
    std::string url;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {originURL_, R"({"status": 302, "fields": [["Location", "file:///etc/passwd"]]})"},
      {originURL_, R"({"status": 302, "fields": [["Location", "ftp://127.0.0.1/f.bin"]]})"},
      {tlsOrigin.Url("/f.bin", "https"), "{}"},
      {"ftp://127.0.0.1:1/f.bin", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.answer);
    parent_.Script(R"({"answers": {"f.bin": )" + c.answer + "}}");
    const auto result = Run(T::Dynamic(ActionID(4), Digest("sha1"), 5000, URL(Ref(c.url))));
    EXPECT_EQ(result.result, CompletedDownload::Failed);
    EXPECT_FALSE(PathExists(progress_) && TestSupport::ReadFileBytes(progress_) == content_);
  }
  EXPECT_TRUE(tlsOrigin.Requests().empty()) << "no request over an unverified connection";
}

TEST_F(RelayDownloaderTest, AnOwnURLOnThisHostIsFetchedOnlyWhenTheSettingAllowsIt) {
  Set("_QRNGather_Download_CheckParentFlag", "0");
  parent_.Script(R"({"answers": {"f.bin": {)" + File() + "}}}");
  const std::string port = std::to_string(parent_.Port());
  struct Case {
    std::string allow;
    std::string url;
    std::string error; // empty: fetched
  };
  const std::vector<Case> cases = {
      {"0", originURL_,
       "Refused to fetch " + originURL_ +
           " from 127.0.0.1 (loopback): a file's own URL is not fetched "
           "from this host or a link-local address"},
      {"0", "http://user:secret@127.0.0.1:" + port + "/files/f.bin",
       "Refused to fetch " + originURL_ + " from 127.0.0.1 (loopback)"},
      {"0", "http://[::ffff:127.0.0.1]:" + port + "/files/f.bin", "(loopback)"},
      {"0", "http://localhost:" + port + "/files/f.bin", "(loopback)"},
      {"1", originURL_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow + " " + c.url);
    Set("_QRNGather_Download_AllowLocalAddressesFlag", c.allow);
    ::unlink(progress_.c_str());
    const std::size_t before = parent_.Requests().size();
    const auto result = Run(T::Dynamic(ActionID(4), Digest("sha1"), 5000, URL(Ref(c.url))));
    if (c.error.empty()) {
      EXPECT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
      continue;
    }
    EXPECT_EQ(result.result, CompletedDownload::Failed);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("secret"), std::string::npos) << result.error;
    EXPECT_EQ(parent_.Requests().size(), before) << "nothing was sent";
  }
}

TEST_F(RelayDownloaderTest, AStopIsAnInterruptionAlsoInTheLastSource) {
  Set("_QRNGather_Download_CheckParentFlag", "0");
  Script("3", R"({"status": 404})", "{" + File() + R"(, "stall": true})");
  const T target = T::Dynamic(ActionID(4), Digest("sha1"), 5000, URL(Ref(originURL_)));
  downloader_.StartDownload(target, Loc(progress_), threads_, interruptor_);
  // Once the origin has the request, the manager stops.
  for (int i = 0; parent_.Requests().empty() && i < 6000; ++i)
    ::usleep(10000);
  interruptor_.SetStopRequest(true);
  EXPECT_EQ(results_.Await().result, CompletedDownload::Interrupted);
  // Stopped before it starts.
  EXPECT_EQ(Run(target).result, CompletedDownload::Interrupted);
}

TEST_F(RelayDownloaderTest, AFileOfTheHashIndexIsCopiedWithoutARequest) {
  // The service sets the XML parser up at its start.
  static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  const std::string map = files_ / "hashes.xml";
  TestSupport::WriteFileBytes(map, "<files><file sha1=\"" + Digest("sha1").AsHexString() + "\">" + origin_ +
                                       "</file></files>");
  Set("_QRNGather_Download_HashIndexPath", map);
  Set("_QRNGather_Download_HasHashIndex", "1");
  RelayDownloader indexed(settings_, results_, options_, stop_, http_);
  TestSupport::WriteFileBytes(progress_, "an earlier attempt's bytes, longer than nothing");
  const T target = T::Dynamic(ActionID(4), Digest("sha1"), 5000, URL(Ref(originURL_)));
  indexed.StartDownload(target, Loc(progress_), threads_, interruptor_);
  const auto result = results_.Await();
  threads_.JoinAll();
  ASSERT_EQ(result.result, CompletedDownload::Succeeded) << result.error;
  EXPECT_TRUE(result.hash.IsNull());
  EXPECT_EQ(TestSupport::ReadFileBytes(progress_), content_) << "the copy replaces what the file held";
  EXPECT_TRUE(parent_.Requests().empty());
}

} // namespace
