#include "downloads/ServiceDownloadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "downloads/RelayDownloader.h"
#include "support/ServerTestSupport.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace DownloadManagerTesting;

TimeInterval Minutes(int64_t n) {
  return TimeInterval(n * 60000000);
}

std::vector<std::string> Texts(const std::vector<T>& targets) {
  std::vector<std::string> texts;
  for (const T& t : targets)
    texts.push_back(Str(DownloadRequestTargetToText(t).Ref()));
  return texts;
}

class ServiceDownloadManagerTest : public ManagerFixture {};

TEST_F(ServiceDownloadManagerTest, PassStepsRunInOrderAndAStopSkipsTheRest) {
  const std::string whitelist = Str(settings_.DownloadWhitelistLocation().PathRef());
  TestSupport::WriteFileBytes(whitelist, "a.*\n");
  ASSERT_EQ(TestSupport::RunCommand("touch -d '2020-01-01 00:00:00' '" + whitelist + "'").status, 0);
  Make();
  ASSERT_EQ(manager_->Whitelist().Size(), 1u);
  TestSupport::WriteFileBytes(whitelist, "a.*\nb.*\n");

  // The upgrade slice (step 9) sees the result settled in step 7 of its pass and the whitelist not yet
  // reloaded (step 10).
  const T t = Dynamic(1);
  std::vector<std::string> seen;
  manager_->SetStateUpgrade(
      [&] { seen.push_back(State(t) + " " + std::to_string(manager_->Whitelist().Size())); });
  downloader_.Script(t, {DownloadScript::Hold, "", ""});
  manager_->QueueDownloads({t}, DownloadWhen::Normal);
  manager_->DoWork(); // starts it
  downloader_.Release(t);
  ASSERT_TRUE(downloader_.AwaitReports(1));
  manager_->DoWork(); // settles it
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "DOWNLOADING 1");
  EXPECT_EQ(seen[1], "COMPLETED 2");
  EXPECT_EQ(manager_->Whitelist().Size(), 2u);

  // A stop set inside step 3 skips step 4 on.
  const T up = Dynamic(2);
  const T local = Dynamic(3);
  upstream_.onRequest = [this] { stop_.SetEvent(); };
  manager_->QueueUpstreamRequests({up});
  manager_->QueueDownloads({local}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_EQ(State(up), "REQUEST_SUBMITTED");
  EXPECT_EQ(State(local), "none");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(manager_->Suspended()) << "the interruptor's flag is set with the stop";

  // Once stopped, every pass does nothing.
  manager_->DoWork();
  EXPECT_EQ(State(local), "none");
  EXPECT_EQ(upstream_.batches.size(), 1u);
}

TEST_F(ServiceDownloadManagerTest, UpstreamTargetsGoInOneBatchAndAgainOnlyAfterTheInterval) {
  Set("_QRNGather_Download_MaxDownloadJobs", "0");
  Set("_QRNGather_Download_RetryMinutes", "3");
  const T list = T::URLRequest(ActionID(5));
  const T indexed = T::Indexed(ActionID(5), 1, Url("http://files/i"), {}, {});
  const T dynamic = Dynamic(4);
  const T plug = Dynamic(5, "plug");
  const T plugList = T::URLRequest(ActionID(6));
  manager_->QueueUpstreamRequests({dynamic, plug, indexed, list});
  manager_->QueueUpstreamRequests({list, plugList});
  manager_->DoWork();
  ASSERT_EQ(upstream_.batches.size(), 1u);
  std::vector<T> expected{dynamic, indexed, list, plugList};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Texts(upstream_.batches[0]), Texts(expected));
  for (const T& t : expected)
    EXPECT_EQ(State(t), "REQUEST_SUBMITTED");
  // The plug-in scheme is fetched here, never asked of the parent.
  EXPECT_EQ(State(plug), "QUEUED");
  EXPECT_EQ(Texts(manager_->Pending()), Texts({plug}));

  // Unanswered: asked again only once the retry interval has passed.
  manager_->QueueUpstreamRequests({dynamic, list});
  Advance(Minutes(2));
  manager_->DoWork();
  EXPECT_EQ(upstream_.batches.size(), 1u);
  manager_->QueueUpstreamRequests({dynamic, list});
  Advance(Minutes(1));
  manager_->DoWork();
  ASSERT_EQ(upstream_.batches.size(), 2u);
  EXPECT_EQ(upstream_.batches[1].size(), 2u);
}

TEST_F(ServiceDownloadManagerTest, QueueingFollowsTheRecordedState) {
  Set("_QRNGather_Download_MaxDownloadJobs", "0"); // nothing starts: QUEUED stays visible
  Set("_QRNGather_Download_RetryMinutes", "10");
  const T failed = Dynamic(1);
  const T failedLater = Dynamic(2);
  const T completedList = T::URLRequest(ActionID(9));
  const T completedFile = Dynamic(3);
  check_->MarkFailed(failed, DownloadError(DownloadError::Generic, U8("x")));
  check_->MarkFailed(failedLater, DownloadError(DownloadError::Generic, U8("x")));
  check_->MarkCompleted(completedList);
  check_->MarkCompleted(completedFile);

  manager_->QueueDownloads({failed}, DownloadWhen::Immediately);
  manager_->QueueDownloads({failedLater, completedList, completedFile}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_EQ(State(failed), "QUEUED");
  EXPECT_EQ(State(failedLater), "FAILED") << "waits for its interval";
  EXPECT_EQ(State(completedList), "COMPLETED") << "a received list is never fetched again";
  EXPECT_EQ(State(completedFile), "QUEUED");

  // Queued twice (both whens) in one interval: the second finds it QUEUED and leaves it.
  manager_->QueueDownloads({failed}, DownloadWhen::Normal);
  manager_->QueueDownloads({failed}, DownloadWhen::Immediately);
  manager_->QueueDownloads({failedLater}, DownloadWhen::Normal);
  Advance(Minutes(10));
  manager_->DoWork();
  EXPECT_EQ(State(failedLater), "QUEUED");
  EXPECT_EQ(Texts(manager_->Pending()), Texts({failed, completedFile, failedLater}));

  manager_->QueueDownloads({completedList}, DownloadWhen::Immediately);
  manager_->DoWork();
  EXPECT_EQ(State(completedList), "COMPLETED");
}

TEST_F(ServiceDownloadManagerTest, ACachedTargetCompletesWithoutAWorker) {
  const T t = Dynamic(7);
  Cache(ContentOf(t));
  check_->MarkCompleted(t);
  manager_->QueueDownloads({t}, DownloadWhen::Normal);
  log_.Take("debug");
  manager_->DoWork();
  EXPECT_EQ(State(t), "COMPLETED");
  EXPECT_TRUE(downloader_.Starts().empty());
  EXPECT_EQ(manager_->NumInProgress(), 0u);
  const std::vector<std::string> debug = log_.Take("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Download is already cached on disk."), debug.end());
  EXPECT_EQ(pings_->Take(), std::vector<std::string>{"dynamic " + t.Hashes()[0].AsHexString()});
}

TEST_F(ServiceDownloadManagerTest, StartsAreLimitedAndOneURLOrHashAtATime) {
  std::vector<T> five;
  for (int n = 1; n <= 5; ++n) {
    five.push_back(Dynamic(n));
    downloader_.Script(five.back(), {DownloadScript::Hold, "", ""});
  }
  Set("_QRNGather_Download_MaxDownloadJobs", "0");
  manager_->QueueDownloads(five, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_TRUE(downloader_.Starts().empty());
  EXPECT_EQ(manager_->Pending().size(), 5u);

  Set("_QRNGather_Download_MaxDownloadJobs", "2");
  manager_->DoWork();
  std::vector<T> order = five;
  std::sort(order.begin(), order.end());
  EXPECT_EQ(Texts(downloader_.Starts()), Texts({order[0], order[1]}));
  EXPECT_EQ(Texts(manager_->Pending()), Texts({order[2], order[3], order[4]}));
  EXPECT_EQ(manager_->NumInProgress(), 2u);
  EXPECT_EQ(State(order[0]), "DOWNLOADING");
  EXPECT_EQ(State(order[2]), "QUEUED");

  // One settles: the next in line takes its slot in the pass after the one that settled it.
  downloader_.Release(order[0]);
  ASSERT_TRUE(downloader_.AwaitReports(1));
  manager_->DoWork();
  EXPECT_EQ(State(order[0]), "COMPLETED");
  manager_->DoWork();
  EXPECT_EQ(Texts(downloader_.Starts()), Texts({order[0], order[1], order[2]}));
  for (const T& t : five)
    downloader_.Release(t);
  ASSERT_TRUE(downloader_.AwaitReports(3));
  manager_->DoWork();

  // Two indexed downloads of different actions with one URL, and two dynamic ones with one hash.
  Set("_QRNGather_Download_MaxDownloadJobs", "10");
  const T a = T::Indexed(ActionID(20), 1, Url("http://files/same"), {}, {});
  const T b = T::Indexed(ActionID(21), 1, Url("http://files/same"), {}, {});
  const T c = T::Dynamic(ActionID(22), DigestOf("file shared"), 11, Url("http://files/c"));
  const T d = T::Dynamic(ActionID(23), DigestOf("file shared"), 11, Url("http://files/d"));
  for (const T& t : {a, b, c, d})
    downloader_.Script(t, {DownloadScript::Hold, "file shared", ""});
  manager_->QueueDownloads({a, b, c, d}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_EQ(State(a), "DOWNLOADING");
  EXPECT_EQ(State(b), "QUEUED");
  EXPECT_EQ(State(c), "DOWNLOADING");
  EXPECT_EQ(State(d), "QUEUED");
  downloader_.Release(a);
  downloader_.Release(c);
  ASSERT_TRUE(downloader_.AwaitReports(7));
  manager_->DoWork();
  manager_->DoWork();
  EXPECT_EQ(State(b), "DOWNLOADING");
  // The file of c serves d: no second download of one hash.
  EXPECT_EQ(State(d), "COMPLETED");
  EXPECT_EQ(downloader_.Starts().size(), 8u);
  downloader_.Release(b);
  ASSERT_TRUE(downloader_.AwaitReports(8));
}

TEST_F(ServiceDownloadManagerTest, ResultsAreVerifiedIntoTheCache) {
  const T good = Dynamic(1);
  const T mismatch = T::Dynamic(ActionID(2), DigestOf("other"), 6, Url("http://files/2"));
  const T md5Mismatch = T::Dynamic(ActionID(3), DigestOf("other", "md5"), 6, Url("http://files/3"));
  const T sha512Good = T::Dynamic(ActionID(4), DigestOf("file 4", "sha512"), 6, Url("http://files/4"));
  const T sizeMismatch = T::Dynamic(ActionID(5), DigestOf("file 5"), 7, Url("http://files/5"));
  const T failed = Dynamic(6);
  downloader_.Script(failed, {DownloadScript::Fail, "", "the source is gone"});
  const std::vector<T> all{good, mismatch, md5Mismatch, sha512Good, sizeMismatch, failed};
  manager_->QueueDownloads(all, DownloadWhen::Normal);
  manager_->DoWork();
  ASSERT_TRUE(downloader_.AwaitReports(all.size()));
  manager_->DoWork();
  EXPECT_EQ(manager_->NumInProgress(), 0u);

  EXPECT_EQ(State(good), "COMPLETED");
  EXPECT_TRUE(cache_->HasFile(good.Hashes()[0]));
  EXPECT_EQ(State(sha512Good), "COMPLETED");
  for (const T& t : {mismatch, md5Mismatch, sizeMismatch}) {
    EXPECT_EQ(State(t), "FAILED");
    EXPECT_EQ(Status(t)->error->Code(), DownloadError::Generic);
  }
  EXPECT_EQ(Error(mismatch), "Error processing completed download: Requested sha1 " +
                                 mismatch.Hashes()[0].AsHexString() + " does not match actual sha1 " +
                                 DigestOf("file 2").AsHexString());
  EXPECT_EQ(Error(md5Mismatch).rfind("Error processing completed download: Requested md5 ", 0), 0u)
      << Error(md5Mismatch);
  EXPECT_EQ(Error(sizeMismatch),
            "Error processing completed download: Requested size 7 does not match actual size 6");
  EXPECT_EQ(State(failed), "FAILED");
  EXPECT_EQ(Error(failed), "the source is gone");
  for (const T& t : all)
    EXPECT_FALSE(TestSupport::Exists(Progress(t))) << Progress(t);
  const std::vector<std::string> pings = pings_->Take();
  EXPECT_EQ(pings.size(), 2u);
}

TEST_F(ServiceDownloadManagerTest, APluginFailureIsTriedOnceWithoutThePlugin) {
  const T again = Dynamic(1, "plug");
  const T twice = Dynamic(2, "plug");
  downloader_.Script(twice, {DownloadScript::Fail, "", "downloader error"});
  manager_->QueueDownloads({again, twice}, DownloadWhen::Normal);
  log_.Take("debug");
  // Both go to the plug-ins, which fail them at the batch start; the same pass settles the failures and
  // starts the downloader for each at once.
  manager_->DoWork();
  std::vector<T> both{again, twice};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Texts(plugins_.added), Texts(both));
  EXPECT_EQ(Texts(downloader_.Starts()), Texts(both));
  const std::vector<std::string> debug = log_.Take("debug");
  const std::string expected = "Plugin download failed: " + Texts({again})[0] +
                               "\r\nReason: plug-in error\r\nAttempting download without plugin";
  EXPECT_NE(std::find(debug.begin(), debug.end(), expected), debug.end());
  ASSERT_TRUE(downloader_.AwaitReports(2));
  manager_->DoWork();
  EXPECT_EQ(State(again), "COMPLETED");
  EXPECT_EQ(State(twice), "FAILED");
  EXPECT_EQ(Error(twice), "plug-in error");
  EXPECT_EQ(plugins_.added.size(), 2u);
  EXPECT_EQ(manager_->NumInProgress(), 0u);
}

// The url of a download may carry a password: what the downloader is given keeps it, no debug line does.
TEST_F(ServiceDownloadManagerTest, DebugLinesNameDownloadsWithoutUserInformation) {
  const auto withPassword = [](int n, const std::string& scheme) {
    const std::string content = "file " + std::to_string(n);
    return T::Dynamic(ActionID(1), DigestOf(content), content.size(),
                      Url(scheme + "://u:secret@files/" + std::to_string(n)));
  };
  const T done = withPassword(1, "http");
  const T failed = withPassword(2, "http");
  const T plugged = withPassword(3, "plug");
  downloader_.Script(failed, {DownloadScript::Fail, "", "the source is gone"});
  log_.Take("debug");
  manager_->QueueDownloads({done, failed, plugged}, DownloadWhen::Normal);
  manager_->DoWork();
  ASSERT_TRUE(downloader_.AwaitReports(3));
  manager_->DoWork();
  EXPECT_EQ(State(done), "COMPLETED");
  EXPECT_EQ(State(failed), "FAILED");
  EXPECT_EQ(State(plugged), "COMPLETED");
  std::vector<std::string> started = Texts(downloader_.Starts()), all = Texts({done, failed, plugged});
  std::sort(started.begin(), started.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(started, all);
  const std::vector<std::string> debug = log_.Take("debug");
  // The same downloads at http://files/1 and plug://files/3, as the lines must name them.
  const std::string bare = Texts({Dynamic(1)})[0], barePlugged = Texts({Dynamic(3, "plug")})[0];
  for (const std::string& line : {"Queueing download: {" + bare + "}", "Starting download: {" + bare + "}",
                                  "Processing successful download: {" + bare + "}",
                                  "DownloadState: download {" + bare +
                                      "} changed from "
                                      "QUEUED to DOWNLOADING",
                                  "Plugin download failed: " + barePlugged +
                                      "\r\nReason: plug-in error\r\nAttempting download without plugin"})
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                         [](const std::string& line) { return line.rfind("Download failed: ", 0) == 0; }),
            debug.end());
  for (const std::string& line : debug)
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ServiceDownloadManagerTest, SuspendLeavesRunningAndPendingSuspendedAndResumeQueuesThem) {
  const T running = Dynamic(1);
  // Same file as running: it waits in the pending list.
  const T waiting = T::Dynamic(ActionID(9), running.Hashes()[0], 6, Url("http://files/9"));
  const T plugged = Dynamic(3, "plug");
  downloader_.Script(running, {DownloadScript::Hold, "", ""});
  plugins_.hold = true;
  manager_->QueueDownloads({running, waiting, plugged}, DownloadWhen::Normal);
  manager_->DoWork();
  ASSERT_EQ(State(running), "DOWNLOADING");
  ASSERT_EQ(State(waiting), "QUEUED");
  ASSERT_EQ(State(plugged), "DOWNLOADING");

  // The plug-in reports a failure just before the suspend: no fallback worker may start after the join.
  plugins_.Forget();
  manager_->DownloadFailed(plugged, DownloadError(DownloadError::Generic, U8("plug-in error")));
  manager_->Suspend();
  EXPECT_TRUE(manager_->Suspended());
  EXPECT_EQ(State(running), "SUSPENDED");
  EXPECT_EQ(State(waiting), "SUSPENDED");
  EXPECT_EQ(State(plugged), "SUSPENDED");
  EXPECT_EQ(downloader_.Starts().size(), 1u);
  EXPECT_EQ(manager_->NumInProgress(), 0u);

  // The next start queues all three at once.
  Make();
  manager_->Resume();
  EXPECT_FALSE(manager_->Suspended());
  for (const T& t : {running, waiting, plugged})
    EXPECT_EQ(State(t), "QUEUED");
  manager_->DoWork();
  EXPECT_EQ(State(running), "DOWNLOADING");
  EXPECT_EQ(State(plugged), "DOWNLOADING");
  downloader_.Release(running);
  ASSERT_TRUE(downloader_.AwaitReports(2));
  manager_->DoWork();
  EXPECT_EQ(State(running), "COMPLETED");
  manager_->DoWork();
  EXPECT_EQ(State(waiting), "COMPLETED");
}

TEST_F(ServiceDownloadManagerTest, ADownloadListQueuesItsDownloadsOnlyForItsOwnAction) {
  Set("_QRNGather_Download_MaxDownloadJobs", "0");
  const T list = T::URLRequest(ActionID(5));
  const T empty = T::URLRequest(ActionID(6));
  const T foreign = T::URLRequest(ActionID(7));
  const std::string hex = DigestOf("file 1").AsHexString();
  downloader_.Script(list, {DownloadScript::Succeed, "+\r\n5\r\nhttp://files/1\r\nsha1:" + hex + "\r\n", ""});
  downloader_.Script(empty, {DownloadScript::Succeed, "-\r\n6\r\n", ""});
  downloader_.Script(foreign,
                     {DownloadScript::Succeed, "+\r\n5\r\nhttp://files/1\r\nsha1:" + hex + "\r\n", ""});
  Set("_QRNGather_Download_MaxDownloadJobs", "5");
  manager_->QueueDownloads({list, empty, foreign}, DownloadWhen::Normal);
  Set("_QRNGather_Download_MaxDownloadJobs", "5");
  manager_->DoWork();
  ASSERT_TRUE(downloader_.AwaitReports(3));
  Set("_QRNGather_Download_MaxDownloadJobs", "0");
  manager_->DoWork();
  EXPECT_EQ(State(list), "COMPLETED");
  const T first = T::Indexed(ActionID(5), 1, Url("http://files/1"), DigestOf("file 1"), {});
  EXPECT_EQ(State(first), "QUEUED");
  EXPECT_EQ(State(empty), "FAILED") << "retried like any failure";
  EXPECT_EQ(State(foreign), "FAILED");
  EXPECT_NE(Error(foreign).find("names action 5"), std::string::npos) << Error(foreign);
  EXPECT_EQ(check_->GetIndexedDownloads(ActionID(7)).size(), 0u);
}

TEST_F(ServiceDownloadManagerTest, DeleteAllServesEveryRequestWithOneDeletion) {
  Set("_QRNGather_Download_MaxDownloadJobs", "0");
  const T t = Dynamic(1);
  manager_->QueueDownloads({t}, DownloadWhen::Normal);
  manager_->DoWork();
  ASSERT_EQ(State(t), "QUEUED");
  TestSupport::WriteFileBytes(Progress(Dynamic(2)), "partial");
  UnixPlatform::Event first;
  UnixPlatform::Event second;
  manager_->QueueDeleteAllActions(first);
  manager_->QueueDeleteAllActions(second);
  manager_->DoWork();
  EXPECT_TRUE(first.IsSet());
  EXPECT_TRUE(second.IsSet());
  EXPECT_EQ(State(t), "none");
  EXPECT_TRUE(manager_->Pending().empty());
  EXPECT_FALSE(TestSupport::Exists(Progress(Dynamic(2))));
  EXPECT_TRUE(std::filesystem::is_directory(Str(settings_.DownloadProgressLocation().PathRef())));
  EXPECT_FALSE(manager_->Suspended());
}

TEST_F(ServiceDownloadManagerTest, TheWhitelistFollowsItsFile) {
  const std::string file = Str(settings_.DownloadWhitelistLocation().PathRef());
  const auto touch = [&](const char* when) {
    ASSERT_EQ(TestSupport::RunCommand("touch -d '" + std::string(when) + "' '" + file + "'").status, 0);
  };
  EXPECT_EQ(manager_->Whitelist().Size(), 0u);
  TestSupport::WriteFileBytes(file, "one\n");
  touch("2021-01-01 00:00:00");
  manager_->DoWork();
  EXPECT_EQ(manager_->Whitelist().Size(), 1u);
  // Changed within the same modification time: not read again.
  TestSupport::WriteFileBytes(file, "one\ntwo\n");
  touch("2021-01-01 00:00:00");
  manager_->DoWork();
  EXPECT_EQ(manager_->Whitelist().Size(), 1u);
  touch("2021-01-01 00:00:01");
  manager_->DoWork();
  EXPECT_EQ(manager_->Whitelist().Size(), 2u);
  std::filesystem::remove(file);
  log_.Take("debug");
  manager_->DoWork();
  EXPECT_EQ(manager_->Whitelist().Size(), 0u);
  const std::vector<std::string> debug = log_.Take("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Download whitelist file no longer exists, clearing cached whitelist"),
            debug.end());
  TestSupport::WriteFileBytes(file, "three\n");
  manager_->DoWork();
  EXPECT_EQ(manager_->Whitelist().Size(), 1u);
}

} // namespace

namespace {

TEST_F(ServiceDownloadManagerTest, PingsAreRateLimitedAndAnActionPingsWhenItIsWhole) {
  const T t = Dynamic(7);
  Cache(ContentOf(t));
  const std::string ping = "dynamic " + t.Hashes()[0].AsHexString();
  const struct {
    int64_t minutesLater;
    std::size_t pings;
  } steps[] = {{0, 1}, {5, 0}, {6, 1}};
  for (const auto& step : steps) {
    Advance(Minutes(step.minutesLater));
    manager_->QueueDownloads({t}, DownloadWhen::Normal);
    manager_->DoWork();
    ASSERT_EQ(State(t), "COMPLETED");
    EXPECT_EQ(pings_->Take().size(), step.pings) << step.minutesLater;
  }

  const T first = T::Indexed(ActionID(8), 1, Url("http://files/8a"), DigestOf("part a"), {});
  const T second = T::Indexed(ActionID(8), 2, Url("http://files/8b"), DigestOf("part b"), {});
  check_->SetIndexedDownloads(ActionID(8), {first, second});
  check_->MarkCompleted(T::URLRequest(ActionID(8)));
  Cache("part a");
  // A NEW record is retried in the same pass: the second part starts at once, and its worker holds it
  // until the test lets it report.
  downloader_.Script(second, {DownloadScript::Hold, "part b", ""});
  manager_->QueueDownloads({first}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_EQ(State(first), "COMPLETED");
  EXPECT_EQ(State(second), "DOWNLOADING");
  EXPECT_TRUE(pings_->Take().empty()) << "the action is not whole yet";
  downloader_.Release(second);
  ASSERT_TRUE(downloader_.AwaitReports(1));
  manager_->DoWork();
  EXPECT_EQ(State(second), "COMPLETED");
  EXPECT_EQ(pings_->Take(), std::vector<std::string>{"indexed 8"});
}

TEST_F(ServiceDownloadManagerTest, ADeletionOfEverythingEndsAWorkerWaitingForTheIndexer) {
  // The digest is not in the index, so the worker asks the indexer and waits; nothing answers.
  const std::string trigger = files_ / "reindex";
  Set("_QRNGather_Download_HasHashIndex", "1");
  Set("_QRNGather_Download_HashIndexPath", files_ / "hashes.xml");
  Set("_QRNGather_Indexer_TriggerPath", trigger);
  Set("_QRNGather_Indexer_WaitTime", "100000");
  RelayDownloader fetcher(settings_, *manager_, options_, stop_, *requester_);
  manager_->SetDownloader(&fetcher);
  manager_->QueueDownloads({Dynamic(1)}, DownloadWhen::Normal);
  manager_->DoWork();
  ASSERT_TRUE(TestSupport::Eventually([&] { return std::filesystem::exists(trigger); }));

  UnixPlatform::Event deleted;
  manager_->QueueDeleteAllActions(deleted);
  std::thread pass([this] { manager_->DoWork(); });
  const bool done = UnixPlatform::WaitForSingleEvent(
      deleted, TimeInterval(std::chrono::duration_cast<std::chrono::microseconds>(
                                TestSupport::Scaled(std::chrono::seconds(60)))
                                .count()));
  if (!done)
    stop_.SetEvent(); // lets the worker go, so that the pass ends
  pass.join();
  EXPECT_TRUE(done) << "the suspend waited for the indexer";
  manager_->SetDownloader(&downloader_);
}

TEST_F(ServiceDownloadManagerTest, WithoutADownloaderAStartFailsAndObsoleteRecordsGoOnce) {
  manager_->SetDownloader(nullptr);
  const T t = Dynamic(1);
  manager_->QueueDownloads({t}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_EQ(State(t), "FAILED");
  EXPECT_EQ(Error(t), "No downloader is installed.");
  EXPECT_EQ(manager_->NumInProgress(), 0u);

  const T old = Dynamic(2);
  check_->MarkFailed(old, DownloadError(DownloadError::Generic, U8("x")));
  manager_->SetObsoleteCutoff(Instant::Now() + TimeInterval(86400000000));
  manager_->DoWork();
  EXPECT_EQ(State(old), "none");
  EXPECT_EQ(State(t), "none");
  check_->MarkFailed(old, DownloadError(DownloadError::Generic, U8("x")));
  manager_->DoWork();
  EXPECT_EQ(State(old), "FAILED") << "each cut-off is used once";
}

} // namespace
