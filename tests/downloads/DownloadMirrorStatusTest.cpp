#include "downloads/DownloadMirrorStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "downloads/DownloadPings.h"
#include "formats/XMLWriter.h"

namespace {

using namespace DownloadManagerTesting;
using A = DownloadMirrorActionStatus;

const ActionID kAction(12);

// "null" or the number, for comparisons that print.
template <class N>
std::string Show(const NullOr<N>& value) {
  return value ? std::to_string(*value) : "null";
}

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

class DownloadMirrorStatusTest : public ManagerFixture {
protected:
  static std::string Content(ActionID action, uint32_t n) {
    return "indexed " + std::to_string(action.Value()) + "/" + std::to_string(n);
  }
  static T Indexed(ActionID action, uint32_t n, bool sized = true) {
    const std::string content = Content(action, n);
    return T::Indexed(
        action, n, Url("http://files/" + std::to_string(action.Value()) + "/" + std::to_string(n)),
        DigestOf(content), sized ? NullOr<unsigned long long>(content.size()) : NullOr<unsigned long long>());
  }
  // The action's list of count files, received.
  std::vector<T> RecordList(ActionID action, uint32_t count, bool sized = true) {
    std::vector<T> targets;
    for (uint32_t n = 1; n <= count; ++n)
      targets.push_back(Indexed(action, n, sized));
    check_->SetIndexedDownloads(action, targets);
    for (uint32_t n = 1; n <= count; ++n)
      check_->SetHash(action, n, DigestOf(Content(action, n)));
    check_->MarkCompleted(T::URLRequest(action));
    return targets;
  }
  void Downloading(const T& target) {
    check_->MarkQueued(target);
    check_->MarkDownloading(target);
  }
  void Completed(const T& target) {
    Downloading(target);
    check_->MarkCompleted(target);
  }
  void Failed(const T& target, Instant when, const NullOr<DownloadError>& error) {
    check_->UpdateStatus(target, S(S::FAILED, when, 0, error));
  }
  A Status(ActionID action) { return GetActionStatus(action, settings_, *cache_, *check_); }
  static std::string ErrorOf(const A& status) { return Str(status.error.Ref()); }

  RecordingIntake intake_;
};

TEST_F(DownloadMirrorStatusTest,
       AnActiveDownloadMakesTheActionInProgressAndTheFailedOneStillReportsItsError) {
  const std::vector<T> list = RecordList(kAction, 3);
  Downloading(list[0]);
  Failed(list[1], Instant::Now(), DownloadError(DownloadError::Generic, U8("refused by peer")));
  // The third: failed, but nothing recorded about why.
  Failed(list[2], Instant::Now(), NullOr<DownloadError>());

  const A status = Status(kAction);
  EXPECT_EQ(status.state, A::InProgress);
  EXPECT_TRUE(status.isActive);
  ASSERT_EQ(status.downloads.size(), 3u);
  EXPECT_EQ(ErrorOf(status), "Error downloading {" + Str(DownloadRequestTargetToText(list[1]).Ref()) +
                                 "}: refused by peer\r\nError downloading {" +
                                 Str(DownloadRequestTargetToText(list[2]).Ref()) + "}: (unspecified)\r\n");
  // No progress file yet: nothing downloaded of the known total.
  EXPECT_EQ(Show(status.downloads[0].bytesDownloaded), "0");
  EXPECT_EQ(Show(status.downloads[0].totalBytes), std::to_string(Content(kAction, 1).size()));
  TestSupport::WriteFileBytes(Progress(list[0]), "partial");
  EXPECT_EQ(Show(Status(kAction).downloads[0].bytesDownloaded), "7");

  // Without the active one the failures decide.
  check_->MarkFailed(list[0], DownloadError(DownloadError::Generic, U8("x")));
  const A failed = Status(kAction);
  EXPECT_EQ(failed.state, A::Failed);
  EXPECT_FALSE(failed.isActive);
}

TEST_F(DownloadMirrorStatusTest, ACompleteCachedActionIsReadyAndOneMissingFileMakesItPending) {
  const std::vector<T> list = RecordList(kAction, 2);
  for (uint32_t n = 1; n <= 2; ++n) {
    Completed(list[n - 1]);
    Cache(Content(kAction, n));
  }
  const A ready = Status(kAction);
  EXPECT_EQ(ready.state, A::Ready);
  ASSERT_EQ(ready.downloads.size(), 2u);
  for (const DownloadMirrorDownload& download : ready.downloads) {
    EXPECT_TRUE(download.available);
    EXPECT_EQ(Show(download.bytesDownloaded), Show(download.totalBytes));
    EXPECT_TRUE(download.minutesToNextRetry.IsNull());
  }
  EXPECT_TRUE(ErrorOf(ready).empty());

  const ActionID other(13);
  const std::vector<T> second = RecordList(other, 2);
  Completed(second[0]);
  Completed(second[1]);
  Cache(Content(other, 1));
  const A pending = Status(other);
  EXPECT_EQ(pending.state, A::Pending);
  EXPECT_FALSE(pending.downloads[1].available);
  EXPECT_TRUE(pending.downloads[1].bytesDownloaded.IsNull());
}

TEST_F(DownloadMirrorStatusTest, MinutesToTheNextRetryCountFromTheStatusTime) {
  const std::vector<T> list = RecordList(kAction, 4);
  const Instant now = Instant::Now();
  const TimeInterval interval = settings_.RetryInterval();
  Failed(list[0], now - interval - 5 * TimeInterval::Second(), NullOr<DownloadError>());
  Failed(list[1], now - interval + 90 * TimeInterval::Second(), NullOr<DownloadError>());
  Failed(list[2], now, NullOr<DownloadError>());
  check_->SetMaxRetryCount(list[2]);
  Failed(list[3], now + 3630 * TimeInterval::Second(), NullOr<DownloadError>());

  const A status = Status(kAction);
  ASSERT_EQ(status.downloads.size(), 4u);
  EXPECT_EQ(Show(status.downloads[0].minutesToNextRetry), "1") << "due: shows 1";
  EXPECT_EQ(Show(status.downloads[1].minutesToNextRetry), "2") << "90 s left";
  EXPECT_TRUE(status.downloads[2].minutesToNextRetry.IsNull()) << "no retries left";
  EXPECT_EQ(Show(status.downloads[3].minutesToNextRetry),
            std::to_string(interval.Microseconds() / 60000000 + 60 + 1))
      << "a status time ahead of the clock";
  EXPECT_EQ(status.downloads[0].retryLimit, settings_.RetryLimit());
  EXPECT_TRUE(status.date == now + 3630 * TimeInterval::Second()) << "the latest status time";
}

TEST_F(DownloadMirrorStatusTest, AnIndexedTargetWithoutSizeTakesTheRecordedContentLength) {
  const std::vector<T> list = RecordList(kAction, 2, false);
  Downloading(list[0]);
  Downloading(list[1]);
  check_->SetContentLength(kAction, 1, 4242);
  const A status = Status(kAction);
  EXPECT_EQ(Show(status.downloads[0].totalBytes), "4242");
  EXPECT_TRUE(status.downloads[1].totalBytes.IsNull());
  // Counts only when both are known.
  EXPECT_EQ(Show(status.downloads[1].bytesDownloaded), "0");
}

TEST_F(DownloadMirrorStatusTest, IndexedThenRecentDynamicDownloadsAndOnlyThoseWithAStatus) {
  const std::vector<T> list = RecordList(kAction, 2);
  check_->MarkFailed(list[1], DownloadError(DownloadError::Generic, U8("x")));
  const T dynamic = T::Dynamic(kAction, DigestOf("dyn"), 3, Url("http://dyn/1"));
  check_->MarkRequestSubmitted(dynamic);
  const A status = Status(kAction);
  ASSERT_EQ(status.downloads.size(), 3u) << "NEW records of a list are reported too";
  EXPECT_TRUE(status.downloads[0].target == list[0]);
  EXPECT_TRUE(status.downloads[1].target == list[1]);
  EXPECT_TRUE(status.downloads[2].target == dynamic);
  EXPECT_EQ(Show(status.downloads[2].totalBytes), "3");
}

TEST_F(DownloadMirrorStatusTest, AnActionWithoutDownloadRecordsIsJudgedByItsListAndLeftOutOfTheReport) {
  check_->MarkCompleted(T::URLRequest(ActionID(40)));
  const A complete = Status(ActionID(40));
  EXPECT_EQ(complete.state, A::Ready);
  EXPECT_TRUE(complete.date == Instant::Jan_1_1970_GMT());
  EXPECT_TRUE(complete.downloads.empty());
  check_->MarkFailed(T::URLRequest(ActionID(41)), DownloadError(DownloadError::Generic, U8("x")));
  EXPECT_EQ(Status(ActionID(41)).state, A::Pending) << "the list's own failure is not among the downloads";

  std::vector<A> report(1);
  CreateDownloadReport(report, settings_, *cache_, *check_);
  EXPECT_EQ(report.size(), 1u) << "an empty state adds nothing";

  for (const uint32_t id : {30u, 4u, 12u})
    RecordList(ActionID(id), 1);
  report.clear();
  report.emplace_back();
  CreateDownloadReport(report, settings_, *cache_, *check_);
  ASSERT_EQ(report.size(), 4u) << "appended, not replaced";
  EXPECT_EQ(report[0].action.Value(), 0u);
  std::vector<uint32_t> gathered;
  for (std::size_t i = 1; i < report.size(); ++i)
    gathered.push_back(report[i].action.Value());
  std::vector<uint32_t> expected;
  for (const ActionID id : check_->GetAllActionIDs())
    expected.push_back(id.Value());
  EXPECT_EQ(gathered, expected) << "the state's order";
}

TEST_F(DownloadMirrorStatusTest, TheDefaultRecords) {
  const A status;
  EXPECT_EQ(status.action.Value(), 0u);
  EXPECT_EQ(status.state, A::Failed);
  EXPECT_TRUE(status.date == Instant::Jan_1_1904_GMT());
  EXPECT_EQ(status.date.Microseconds(), -2082844800000000LL);
  const DownloadMirrorDownload download;
  EXPECT_EQ(download.status.GetState(), S::NEW);
  EXPECT_EQ(download.retryLimit, 0u);
  EXPECT_TRUE(download.bytesDownloaded.IsNull() && download.totalBytes.IsNull() &&
              download.minutesToNextRetry.IsNull());
}

TEST_F(DownloadMirrorStatusTest, ARetryQueuesTheFailedDownloadsOfTheActionAtOnce) {
  EXPECT_FALSE(ProcessDownloadMirrorRetry(kAction, settings_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  EXPECT_TRUE(intake_.calls[0].first.empty());

  const std::vector<T> list = RecordList(kAction, 3);
  Downloading(list[0]);
  check_->MarkFailed(list[2], DownloadError(DownloadError::Generic, U8("x")));
  const T dynamicFailed = T::Dynamic(kAction, DigestOf("dyn 1"), 5, Url("http://dyn/1"));
  const T dynamicWaiting = T::Dynamic(kAction, DigestOf("dyn 2"), 5, Url("http://dyn/2"));
  check_->MarkFailed(dynamicFailed, DownloadError(DownloadError::Generic, U8("x")));
  check_->MarkRequestSubmitted(dynamicWaiting);
  const T otherAction = Indexed(ActionID(13), 1);
  RecordList(ActionID(13), 1);
  check_->MarkFailed(otherAction, DownloadError(DownloadError::Generic, U8("x")));

  intake_.calls.clear();
  EXPECT_TRUE(ProcessDownloadMirrorRetry(kAction, settings_, intake_));
  ASSERT_EQ(intake_.calls.size(), 1u);
  EXPECT_EQ(intake_.calls[0].first, (std::vector<T>{list[2], dynamicFailed}));
  EXPECT_TRUE(intake_.calls[0].second == DownloadWhen::Immediately);
}

TEST_F(DownloadMirrorStatusTest, ARetriedDownloadStartsAtTheNextPassWithoutWaitingForTheInterval) {
  const T target = Dynamic(3);
  check_->MarkFailed(target, DownloadError(DownloadError::Generic, U8("x")));
  manager_->DoWork();
  EXPECT_TRUE(downloader_.Starts().empty()) << "its interval has not passed";

  intake_.forward = manager_.get();
  EXPECT_TRUE(ProcessDownloadMirrorRetry(ActionID(1), settings_, intake_));
  manager_->DoWork();
  ASSERT_TRUE(downloader_.AwaitReports(1));
  EXPECT_EQ(downloader_.Starts(), std::vector<T>{target});
}

// The record forms, through the real writer.
TEST(DownloadMirrorStatusXMLTest, TheStateTextsAndAValueOutsideThemIsAFailedRequirement) {
  UStringBuilder<UTF8> out;
  XMLWriter writer(out, XMLWriter::XMLFormatStyle{XMLWriter::Compact});
  writer.BeginDocument(XMLWriter::NoEncoding);
  for (const A::EnumState state : {A::Failed, A::Ready, A::InProgress, A::Pending}) {
    writer.BeginElement("S");
    XMLSave(writer, state);
    writer.EndElement();
  }
  writer.EndDocument(XMLWriter::NoFinalLineBreak);
  const std::string text = Str(out.Finish().Ref());
  EXPECT_NE(text.find("<S>Failed</S><S>Ready</S><S>InProgress</S><S>Pending</S>"), std::string::npos) << text;

  UStringBuilder<UTF8> more;
  XMLWriter second(more, XMLWriter::XMLFormatStyle{XMLWriter::Compact});
  second.BeginDocument(XMLWriter::NoEncoding);
  EXPECT_ANY_THROW(XMLSave(second, static_cast<A::EnumState>(4)));
}

} // namespace
