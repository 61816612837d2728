#include "downloads/DownloadPings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace DownloadManagerTesting;

const ActionID kAction(12);

// Every QueueDownloads call, as made; a second intake (the real manager) may be fed the same.
class RecordingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<T>& /*targets*/) override {
    ADD_FAILURE() << "asked upstream";
  }
  void QueueDownloads(const std::vector<T>& targets, DownloadWhen when) override {
    calls.emplace_back(targets, when);
    if (forward != nullptr)
      forward->QueueDownloads(targets, when);
  }
  std::vector<std::pair<std::vector<T>, DownloadWhen>> calls;
  DownloadIntake* forward = nullptr;
};

class DownloadPingsTest : public ManagerFixture {
protected:
  T Indexed(uint32_t n) const {
    const std::string content = "indexed " + std::to_string(n);
    return T::Indexed(kAction, n, Url("http://files/i" + std::to_string(n)), DigestOf(content),
                      content.size());
  }
  void RecordList(uint32_t count) {
    std::vector<T> targets;
    for (uint32_t n = 1; n <= count; ++n)
      targets.push_back(Indexed(n));
    check_->SetIndexedDownloads(kAction, targets);
    for (uint32_t n = 1; n <= count; ++n)
      check_->SetHash(kAction, n, DigestOf("indexed " + std::to_string(n)));
    check_->MarkCompleted(T::URLRequest(kAction));
  }
  std::vector<std::string> Urls(const std::vector<T>& targets) const {
    std::vector<std::string> urls;
    for (const T& t : targets)
      urls.push_back(Str(t.Url()->UTextWithFragment()));
    return urls;
  }

  RecordingIntake intake_;
};

TEST_F(DownloadPingsTest, TheCRCIsBZIP2OfTheDigestBytes) {
  const std::string bytes = "123456789";
  const OpenSSLHashValue value(TextView::Bytes(bytes), HashAlgorithmNID::kMD5);
  EXPECT_EQ(DownloadState::HashCRC(value), 0xFC891918u);
}

TEST_F(DownloadPingsTest, AnIndexedPingRestartsWhatTheActionStillNeeds) {
  log_.Take("debug");
  EXPECT_FALSE(ProcessIndexedDownloadPing(ActionID(99), settings_, *cache_, intake_));
  EXPECT_TRUE(intake_.calls.empty()) << "never asked for";
  EXPECT_EQ(log_.Take("debug"), (std::vector<std::string>{"Download ping: Action 99"}));

  // The list asked for and not here yet: the list is what is fetched.
  check_->MarkFailed(T::URLRequest(ActionID(13)), DownloadError(DownloadError::Generic, U8("x")));
  EXPECT_FALSE(ProcessIndexedDownloadPing(ActionID(13), settings_, *cache_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  ASSERT_EQ(intake_.calls[0].first.size(), 1u);
  EXPECT_TRUE(intake_.calls[0].first[0] == T::URLRequest(ActionID(13)));
  EXPECT_TRUE(intake_.calls[0].second == DownloadWhen::Immediately);
  intake_.calls.clear();

  RecordList(2);
  Cache("indexed 1");
  EXPECT_FALSE(ProcessIndexedDownloadPing(kAction, settings_, *cache_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  EXPECT_EQ(Urls(intake_.calls[0].first), (std::vector<std::string>{"http://files/i1", "http://files/i2"}));
  EXPECT_TRUE(intake_.calls[0].second == DownloadWhen::Immediately);
  intake_.calls.clear();

  Cache("indexed 2");
  EXPECT_TRUE(ProcessIndexedDownloadPing(kAction, settings_, *cache_, intake_));
  EXPECT_TRUE(intake_.calls.empty());
}

TEST_F(DownloadPingsTest, ADynamicPingRestartsOnlyTheSubmittedAndTheFailed) {
  Set("_QRNGather_Download_RetryMinutes", "60");
  const T failed = Dynamic(1);
  const OpenSSLHashValue hash = failed.Hashes()[0];
  const T downloading = T::Dynamic(ActionID(5), hash, 6, Url("http://downloading/1"));
  const T submitted = T::Dynamic(ActionID(6), hash, 6, Url("http://submitted/1"));
  const T fresh = T::Dynamic(ActionID(7), hash, 6, Url("http://new/1"));
  const T old = T::Dynamic(ActionID(8), hash, 6, Url("http://old/1"));
  check_->MarkFailed(failed, DownloadError(DownloadError::Generic, U8("x")));
  check_->MarkQueued(downloading);
  check_->MarkDownloading(downloading);
  check_->MarkRequestSubmitted(submitted);
  check_->MarkNew(fresh);
  check_->MarkFailed(old, DownloadError(DownloadError::Generic, U8("x")));
  const std::string db = Str(settings_.DownloadStateLocation().PathRef());
  ASSERT_EQ(TestSupport::RunCommand("sqlite3 '" + db + "' \"update DYNAMIC_DOWNLOADS set " +
                                    "LastUpdate=LastUpdate-8*86400 where URL='http://old/1'\"")
                .status,
            0);
  const uint32_t crc = DownloadState::HashCRC(hash);

  intake_.forward = manager_.get();
  log_.Take("debug");
  EXPECT_FALSE(ProcessDynamicDownloadPing(crc, settings_, *cache_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  std::vector<std::string> urls = Urls(intake_.calls[0].first);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://files/1", "http://submitted/1"}));
  EXPECT_TRUE(intake_.calls[0].second == DownloadWhen::Immediately);
  const std::vector<std::string> lines = log_.Take("debug");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Dynamic download ping: CRC = " + std::to_string(crc));
  EXPECT_EQ(lines.size(), 5u) << "one line for each of the four recent rows";

  // Left alone by the ping; the pass would retry them itself.
  ASSERT_EQ(TestSupport::RunCommand("sqlite3 '" + db + "' \"delete from DYNAMIC_DOWNLOADS where URL in " +
                                    "('http://old/1','http://new/1')\"")
                .status,
            0);
  // The first download of the digest settles both (the second finds the file cached); the failed one is
  // not held back by its retry interval.
  for (std::size_t pass = 1; pass <= 3; ++pass) {
    manager_->DoWork();
    ASSERT_TRUE(downloader_.AwaitReports(downloader_.Starts().size()));
  }
  EXPECT_EQ(downloader_.Starts().size(), 1u);
  EXPECT_EQ(State(failed), "COMPLETED");
  EXPECT_EQ(State(submitted), "COMPLETED");
  EXPECT_EQ(State(downloading), "DOWNLOADING");
}

TEST_F(DownloadPingsTest, APingNamesItsDownloadsWithoutUserInformation) {
  const T failed = T::Dynamic(ActionID(1), DigestOf("file 1"), 6, Url("http://u:secret@files/1"));
  check_->MarkFailed(failed, DownloadError(DownloadError::Generic, U8("x")));
  log_.Take("debug");
  EXPECT_FALSE(
      ProcessDynamicDownloadPing(DownloadState::HashCRC(failed.Hashes()[0]), settings_, *cache_, intake_));
  const std::vector<std::string> lines = log_.Take("debug");
  // Dynamic(1) is the same download at http://files/1.
  const std::string named =
      "Dynamic download ping: {" + Str(DownloadRequestTargetToText(Dynamic(1)).Ref()) + "}";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), named), 1) << testing::PrintToString(lines);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DownloadPingsTest, ADynamicPingWhoseMatchIsCachedAnswersTrue) {
  const T target = Dynamic(1);
  check_->MarkFailed(target, DownloadError(DownloadError::Generic, U8("x")));
  Cache(ContentOf(target));
  EXPECT_TRUE(
      ProcessDynamicDownloadPing(DownloadState::HashCRC(target.Hashes()[0]), settings_, *cache_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  EXPECT_TRUE(intake_.calls[0].first.empty());

  intake_.calls.clear();
  log_.Take("debug");
  EXPECT_FALSE(ProcessDynamicDownloadPing(123, settings_, *cache_, intake_));
  EXPECT_TRUE(intake_.calls.empty());
  EXPECT_EQ(log_.Take("debug"), (std::vector<std::string>{"Dynamic download ping: CRC = 123",
                                                          "Received dynamic download notification for "
                                                          "unknown CRC: 123"}));
}

} // namespace
