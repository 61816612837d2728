#include "reports/forward/PostResultsForwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "reports/ForwarderTestSupport.h"

namespace {

using namespace ForwarderTesting;
using TestSupport::PatternBytes;

constexpr int64_t kSecond = 1000000;

class PostResultsForwarderTest : public ForwarderTest {
protected:
  std::unique_ptr<PostResultsForwarder> Make() {
    return std::make_unique<PostResultsForwarder>(locations_, settings_, stop_, flag_, requester_, Clock());
  }
  std::vector<std::string> Forwarding() const { return Names(locations_.ForwardingDirectory()); }
  std::vector<std::string> Collection() const { return Names(locations_.NormalCollectionDirectory()); }
  std::vector<std::string> Debug() const { return Names(locations_.DebugDirectory()); }
  std::string ForwardingFile(const std::string& name) const {
    return ReadBytes(PathIn(locations_.ForwardingDirectory(), name));
  }
  std::size_t Criticals(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : log_.Lines("critical"))
      n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

TEST_F(PostResultsForwarderTest, EmptyDirectoriesPostNothingAndCountASuccess) {
  *flag_.Acquire() = true;
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(parent_.Count(), 0u);
  EXPECT_FALSE(Flag());
  EXPECT_FALSE(forwarder->Timer().IsFailing());
  EXPECT_EQ(forwarder->Timer().LastSuccess(), Now());
}

TEST_F(PostResultsForwarderTest, CollectionFilesBecomeSizeLimitedCompressedArchives) {
  const std::vector<std::string> reports = {PatternBytes(600000, 1), PatternBytes(600000, 2),
                                            PatternBytes(600000, 3)};
  for (const std::string& r : reports)
    Write(r);
  auto forwarder = Make();
  forwarder->ArchiveSingleResults();
  EXPECT_EQ(Collection(), std::vector<std::string>());
  const std::vector<std::string> archives = Forwarding();
  ASSERT_EQ(archives, (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  const std::string first = PathIn(locations_.ForwardingDirectory(), archives[0]);
  const std::string second = PathIn(locations_.ForwardingDirectory(), archives[1]);
  // The limit is tested before each file: two files reach it, the third forms the next batch.
  EXPECT_EQ(Describe(first).substr(0, 6), "SC001 ");
  EXPECT_NE(Describe(first).find(" ok\n"), std::string::npos) << "the CRC is patched in";
  const auto body = [](const std::string& d) { return d.substr(d.find('\n') + 1); };
  EXPECT_EQ(body(Describe(first)), "0 " + Hex(reports[0]) + "\n1 " + Hex(reports[1]) + "\n");
  EXPECT_EQ(body(Describe(second)), "0 " + Hex(reports[2]) + "\n");
}

TEST_F(PostResultsForwarderTest, AFileOverTheLimitFormsABatchAloneAndLimitZeroMovesNothing) {
  settings_.sizeLimit = 100;
  const std::string big = Write(PatternBytes(500, 4));
  const std::string small = Write("small report");
  auto forwarder = Make();
  forwarder->ArchiveSingleResults();
  ASSERT_EQ(Forwarding().size(), 2u);
  const auto body = [](const std::string& d) { return d.substr(d.find('\n') + 1); };
  EXPECT_EQ(body(Describe(PathIn(locations_.ForwardingDirectory(), Forwarding()[0]))),
            "0 " + Hex(big) + "\n");
  EXPECT_EQ(body(Describe(PathIn(locations_.ForwardingDirectory(), Forwarding()[1]))),
            "0 " + Hex(small) + "\n");

  settings_.sizeLimit = 0;
  Write("waits");
  parent_.Accept();
  for (int pass = 0; pass < 3; ++pass)
    ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(parent_.Count(), 0u);
  EXPECT_EQ(Collection().size(), 1u);
  EXPECT_EQ(Forwarding().size(), 2u);
}

TEST_F(PostResultsForwarderTest, AnAcceptedBatchIsAPlainReportFileOfTheArchivesAndIsDeleted) {
  const std::vector<std::string> reports = {"first report", PatternBytes(3000, 5), ""};
  for (const std::string& r : reports)
    Write(r);
  // A packed report from a child goes on unchanged, after the collection's archive.
  const std::string packed =
      Write(std::string("##SE001\0", 8) + "opaque", PostResultsWriter::ForwardingQueue);
  *flag_.Acquire() = true;
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  EXPECT_EQ(Forwarding(), std::vector<std::string>());
  EXPECT_EQ(Collection(), std::vector<std::string>());
  EXPECT_FALSE(Flag());
  const std::string described = Describe(parent_.BodyPath(1));
  // The forwarding directory holds the child's file (number 1) before the new archive (number 2).
  const std::string expectedTail =
      "1 compressed\n1.0 " + Hex(reports[0]) + "\n1.1 " + Hex(reports[1]) + "\n1.2 \n";
  EXPECT_EQ(described.substr(0, 6), "SN001 ");
  EXPECT_NE(described.find(" ok\n"), std::string::npos) << described;
  EXPECT_NE(described.find("\n0 " + Hex(packed) + "\n"), std::string::npos) << described;
  EXPECT_NE(described.find(expectedTail), std::string::npos) << described;
  EXPECT_NE(parent_.Requests()[0].find("\"POST\""), std::string::npos);
}

TEST_F(PostResultsForwarderTest, WithACertificateTheBatchIsEncryptedToIt) {
  TestSupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.made);
  settings_.certificate = certificates.certificate;
  settings_.keysHeld = true;
  const std::string report = Write(PatternBytes(5000, 6));
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  const std::string posted = parent_.Body(1);
  ASSERT_EQ(posted.substr(0, 8), std::string("##SE001\0", 8));
  const std::string decrypted = root_ / "decrypted";
  const TestSupport::CommandResult r = TestSupport::RunCommand(
      "tail -c +9 " + parent_.BodyPath(1) + " | openssl smime -decrypt -binary -inform DER -recip " +
      certificates.certificate + " -inkey " + certificates.key + " -out " + decrypted);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Describe(decrypted), "bare\n0 compressed\n0.0 " + Hex(report) + "\n");
  EXPECT_EQ(Forwarding(), std::vector<std::string>());
}

TEST_F(PostResultsForwarderTest, BusyParentKeepsTheBatchAndBacksOff) {
  Write("kept");
  parent_.Status(503);
  auto forwarder = Make();
  Advance(1);
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_TRUE(
      log_.Has("critical", "PostResultsForwarder ( HTTP Error 503 ): Parent relay is busy, backing off."));
  EXPECT_EQ(Forwarding().size(), 1u);
  EXPECT_TRUE(Flag());
  EXPECT_TRUE(forwarder->Timer().IsFailing());
  // The first failure after a success: a, plus a random part below min(a/2, b - a).
  EXPECT_GE(forwarder->Timer().NextTry(), Now() + TimeInterval(6 * kSecond));
  EXPECT_LT(forwarder->Timer().NextTry(), Now() + TimeInterval(9 * kSecond));

  // Outside discard mode a 500 counts like a 503; other statuses carry the diagnostic.
  parent_.Status(500);
  Advance(10);
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_TRUE(log_.Has("critical", "PostResultsForwarder ( HTTP Error 500 ): Server internal error."));
  parent_.Status(404);
  Advance(10);
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(Criticals("PostResultsForwarder ( HTTP Error 404 ): Unexpected HTTP response: 404"), 1u);
  EXPECT_EQ(Forwarding().size(), 1u);
  EXPECT_EQ(parent_.Count(), 3u);
  EXPECT_EQ(Debug(), std::vector<std::string>());
  EXPECT_TRUE(Flag());
  // Later failures: 1.25 to 1.75 times the time since the previous one, at least a.
  EXPECT_GE(forwarder->Timer().NextTry(), Now() + TimeInterval(12500000));
  EXPECT_LE(forwarder->Timer().NextTry(), Now() + TimeInterval(17500000));

  parent_.Accept();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_FALSE(Flag());
  EXPECT_EQ(Forwarding().size(), 0u);
}

TEST_F(PostResultsForwarderTest, RefusedConnectionIsACurlErrorAndKeepsTheBatch) {
  const TestSupport::HeldPort refusing;
  settings_.url =
      "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/cgi-bin/kventerprise/PostResults.exe";
  Write("kept");
  auto forwarder = Make();
  Advance(1);
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(Criticals("PostResultsForwarder ( CURL Error 7 ): "), 1u);
  EXPECT_EQ(Forwarding().size(), 1u);
  EXPECT_TRUE(Flag());
  EXPECT_TRUE(forwarder->Timer().IsFailing());
}

TEST_F(PostResultsForwarderTest, RetryTimerFollowsTheSettings) {
  struct Case {
    int64_t interval;
    int64_t timeout;
    int64_t firstFailure;
    int64_t failureAge;
    int64_t longest;
  };
  for (const Case c : {Case{3, 600, 6, 3600, 3600}, Case{200, 600, 300, 3600, 3600},
                       Case{3, 20000, 6, 86400, 86400}, Case{200, 20, 300, 120, 1500}}) {
    settings_.interval = TimeInterval(c.interval * kSecond);
    settings_.timeout = TimeInterval(c.timeout * kSecond);
    auto forwarder = Make();
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(forwarder->FirstFailureDelay(), TimeInterval(c.firstFailure * kSecond));
    EXPECT_EQ(forwarder->MaximumFailureAge(), TimeInterval(c.failureAge * kSecond));
    const RetryTimer& timer = forwarder->Timer();
    // Without jitter at its ends: a later failure waits at least a and at most b.
    EXPECT_EQ(timer.DelayAfterSubsequentFailure(TimeInterval(0)), TimeInterval(c.firstFailure * kSecond));
    EXPECT_EQ(timer.DelayAfterSubsequentFailure(TimeInterval(1000000 * kSecond)),
              TimeInterval(c.longest * kSecond));
    // The first pass comes c after the start, shortened by up to c/16.
    EXPECT_LE(timer.NextTry(), Now() + TimeInterval(c.interval * kSecond));
    EXPECT_GE(timer.NextTry(), Now() + TimeInterval(c.interval * kSecond - c.interval * kSecond / 16));
  }
}

TEST_F(PostResultsForwarderTest, DiscardModeKeepsTenDebugCopiesOfFailedPosts) {
  parent_.Status(503);
  auto forwarder = Make();
  Advance(3601);
  std::vector<std::string> expected;
  for (int n = 1; n <= 11; ++n) {
    Write("report " + std::to_string(n));
    ASSERT_TRUE(forwarder->RunPass());
    ASSERT_TRUE(forwarder->DiscardMode());
    Advance(1);
  }
  for (int n = 1; n <= 10; ++n)
    expected.push_back("http503-" + std::string(n < 10 ? "0" : "") + std::to_string(n));
  EXPECT_EQ(Debug(), expected);
  // The eleventh post replaced the first copy; a 503 keeps its batch even in discard mode.
  EXPECT_EQ(ReadBytes(PathIn(locations_.DebugDirectory(), "http503-01")), parent_.Body(11));
  EXPECT_EQ(ReadBytes(PathIn(locations_.DebugDirectory(), "http503-02")), parent_.Body(2));
  EXPECT_EQ(parent_.Count(), 11u);
  EXPECT_FALSE(Forwarding().empty());
  EXPECT_TRUE(Flag());
}

TEST_F(PostResultsForwarderTest, DiscardModeDeletesTheFirstFourBatchesOfAnHourOf500s) {
  parent_.Status(500);
  auto forwarder = Make();
  Advance(3601);
  const auto pass = [&](int n) {
    Write("report " + std::to_string(n));
    EXPECT_TRUE(forwarder->RunPass());
    return Forwarding().size();
  };
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(pass(n), 0u) << "500 number " << n << " discards its batch";
    EXPECT_EQ(Criticals("PostResultsForwarder: Deleting cache..."), static_cast<std::size_t>(n));
    Advance(60);
  }
  EXPECT_EQ(pass(5), 1u) << "the fifth keeps its batch";
  EXPECT_TRUE(Flag());
  EXPECT_EQ(forwarder->CountOf500Answers(), 5u);
  // An hour without a 500: the next one counts as the first again.
  Advance(3601);
  EXPECT_EQ(pass(6), 0u);
  EXPECT_EQ(forwarder->CountOf500Answers(), 1u);
  EXPECT_EQ(Debug().size(), 6u);
}

TEST_F(PostResultsForwarderTest, ABatchFileAlreadyGoneWhenDiscardedIsNoError) {
  Write("removed by someone else meanwhile");
  auto forwarder = Make();
  // Archived and posted; a 200 without the client status keeps it.
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(Forwarding().size(), 1u);
  const std::string batch = PathIn(locations_.ForwardingDirectory(), Forwarding()[0]);
  Advance(3601);
  parent_.Answer(R"({"status": 500, "until": ")" + root_ / "go" + R"("})");
  std::thread remover([&] {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
    while (parent_.Count() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::remove(batch);
    TestSupport::WriteFileBytes(root_ / "go", "");
  });
  const bool goesOn = forwarder->RunPass();
  remover.join();
  EXPECT_TRUE(goesOn);
  EXPECT_EQ(parent_.Count(), 2u);
  EXPECT_EQ(Criticals("PostResultsForwarder: Deleting cache..."), 1u);
  EXPECT_EQ(Criticals("PostResultsForwarder: cannot delete"), 0u);
  EXPECT_EQ(Forwarding().size(), 0u);
  EXPECT_EQ(forwarder->CountOf500Answers(), 1u);
}

TEST_F(PostResultsForwarderTest, AcceptedOnlyWithClientStatusOne) {
  const std::string report = Write("waits for a real acceptance");
  auto forwarder = Make();
  for (const char* answer :
       {R"({"status": 200})", R"({"status": 200, "headers": [["x-kelvar-itclient-status", "0"]]})",
        R"({"status": 200, "headers": [["x-kelvar-itclient-status", "11"]]})"}) {
    parent_.Answer(answer);
    *flag_.Acquire() = false;
    ASSERT_TRUE(forwarder->RunPass());
    EXPECT_EQ(Forwarding().size(), 1u) << answer;
    EXPECT_TRUE(Flag()) << answer;
    Advance(60);
  }
  EXPECT_EQ(Criticals("PostResultsForwarder: Forwarded results document rejected by parent."), 3u);
  EXPECT_EQ(parent_.Count(), 3u);
  EXPECT_EQ(parent_.Body(3), parent_.Body(1));

  // In discard mode a rejected batch goes, after its debug copy.
  parent_.Answer(R"({"status": 200, "headers": [["x-kelvar-itclient-status", "0"]]})");
  Advance(3601);
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(Forwarding().size(), 0u);
  EXPECT_EQ(Debug(), std::vector<std::string>{"http200-01"});
  EXPECT_EQ(ReadBytes(PathIn(locations_.DebugDirectory(), "http200-01")), parent_.Body(4));
}

TEST_F(PostResultsForwarderTest, HeldKeysWithoutACertificateKeepReportsUntilOneComes) {
  settings_.keysHeld = true;
  parent_.Accept();
  auto forwarder = Make();
  // Nothing waiting: nothing to hold, a plain success.
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_FALSE(Flag());

  const std::string report = Write("decrypted from a child");
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(forwarder->RunPass());
    Advance(3601);
  }
  EXPECT_EQ(parent_.Count(), 0u);
  EXPECT_EQ(Criticals("Reports held: no encryption certificate in the masthead"), 1u);
  EXPECT_EQ(Forwarding().size(), 1u) << "never discarded, not even in discard mode";
  EXPECT_TRUE(Flag());
  EXPECT_TRUE(forwarder->Timer().IsFailing());

  TestSupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.made);
  settings_.certificate = certificates.certificate;
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  EXPECT_EQ(parent_.Body(1).substr(0, 8), std::string("##SE001\0", 8));
  EXPECT_EQ(Forwarding().size(), 0u);
  EXPECT_FALSE(Flag());
}

TEST_F(PostResultsForwarderTest, NoParentURLYetPacksAndWaitsWithOneDebugLine) {
  settings_.url.clear();
  Write("waits for the agent's registration");
  auto forwarder = Make();
  for (int pass = 0; pass < 3; ++pass)
    ASSERT_TRUE(forwarder->RunPass());
  std::size_t lines = 0;
  for (const std::string& line : log_.Lines("debug"))
    lines += line == "Reports wait: no parent URL yet";
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(Collection().size(), 0u);
  EXPECT_EQ(Forwarding().size(), 1u);
  EXPECT_FALSE(Flag());

  settings_.url = parent_.Url();
  parent_.Accept();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(parent_.Count(), 1u);
  EXPECT_EQ(Forwarding().size(), 0u);
}

TEST_F(PostResultsForwarderTest, AStopDuringAPostEndsItAndKeepsTheBatch) {
  Write("in flight");
  parent_.Hold();
  PostResultsForwarder forwarder(locations_, settings_, stop_, flag_, requester_);
  // The platform's thread, which ends the thread-local state of the logs as the endpoint's does.
  std::optional<AutoThread> thread(AutoThread::CreateThread(forwarder));
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (parent_.Count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(parent_.Count(), 1u);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.SetEvent();
  thread.reset();
  // Within a second (the transfer polls the stop about every 200 ms), far below its own 30 s without data.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, TestSupport::Scaled(std::chrono::seconds(1)));
  EXPECT_EQ(Forwarding().size(), 1u);
  EXPECT_EQ(Criticals("PostResultsForwarder"), 0u);
  parent_.Release();
}

TEST_F(PostResultsForwarderTest, AStopBetweenPassesEndsTheThreadWithoutAnotherPass) {
  settings_.interval = TimeInterval(60 * kSecond);
  Write("first");
  parent_.Accept();
  PostResultsForwarder forwarder(locations_, settings_, stop_, flag_, requester_);
  std::optional<AutoThread> thread(AutoThread::CreateThread(forwarder));
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while ((parent_.Count() == 0 || !Forwarding().empty()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(parent_.Count(), 1u);
  Write("second");
  stop_.SetEvent();
  thread.reset();
  EXPECT_EQ(parent_.Count(), 1u);
  EXPECT_EQ(Collection().size(), 1u);
}

} // namespace
