/*
 * Runs the forwarder that packs fast question results from a store in memory into an archive and
 * posts it to a scripted parent. A test typically adds results, sets the parent's answer, calls
 * RunPass and has the python3 reader describe the posted body. How a result is tagged decides
 * whether it joins the shared compressed section or gets a section of its own. After a failed post
 * the archive stays pending and goes out again before newer results. The store is shared by the
 * whole process, so what one test leaves there would reach the next.
 */
#include "reports/fastquery/PostFastResultsForwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/ForwarderTestSupport.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"

namespace {

using namespace ForwarderTesting;
using Store = RawFastQuestionResultCollection;

class PostFastResultsForwarderTest : public ForwarderTest {
protected:
  // The base sets the parent's URL. The store is cleared here as well as in TearDown, so a test
  // starts empty whatever ran before it.
  void SetUp() override {
    ForwarderTest::SetUp();
    Store::The().ClearCollection();
  }
  void TearDown() override { Store::The().ClearCollection(); }

  // The forwarder follows settings_ as it changes, so a test may alter a limit between two passes
  // of the same forwarder.
  std::unique_ptr<PostFastResultsForwarder> Make() {
    return std::make_unique<PostFastResultsForwarder>(locations_, settings_, stop_, flag_, requester_,
                                                      Clock());
  }
  static void Add(Store::NextResultActionType type, const std::string& text) {
    Store::The().AddRawFastQuestionResult({type, CopiedUString<UTF8>(Ref(text))});
  }
  // The reader's line for a section that is not compressed: its place in the archive, a space and
  // the bytes in hex. Line(1, "a") gives "1 61"; an empty result leaves just the place and the
  // space.
  static std::string Line(std::size_t place, const std::string& text) {
    return std::to_string(place) + " " + Hex(text) + "\n";
  }
};

TEST_F(PostFastResultsForwarderTest, NothingHeldPostsNothing) {
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(parent_.Count(), 0u);
  EXPECT_TRUE(forwarder->PendingArchive().empty());
  EXPECT_FALSE(Flag());
}

TEST_F(PostFastResultsForwarderTest, CompressedSectionFirstThenEachForwardedResult) {
  // The two kinds are interleaved on purpose. Both compressed results gather in section 0 as 0.0
  // and 0.1, and the forwarded ones follow as sections 1 and 2. The empty one still gets its
  // section.
  Add(Store::CompressInBatch, "result one");
  Add(Store::ForwardAsIs, "packed by a child");
  Add(Store::CompressInBatch, "result two");
  Add(Store::ForwardAsIs, "");
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  EXPECT_NE(parent_.Requests()[0].find(R"(["Content-type", "application/x-kelvar-itclient-query"])"),
            std::string::npos)
      << parent_.Requests()[0];
  // Written to memory, so the CRC field holds zero.
  EXPECT_EQ(Describe(parent_.BodyPath(1)), "SN001 crc=00000000\n0 compressed\n0.0 " + Hex("result one") +
                                               "\n0.1 " + Hex("result two") + "\n" +
                                               Line(1, "packed by a child") + Line(2, ""));
  EXPECT_TRUE(forwarder->PendingArchive().empty());
  EXPECT_EQ(Store::The().GetResultCollectionSize(), 0u);
}

// With nothing to compress, section 0 is not reserved: the forwarded results start at place 0, not
// 1.
TEST_F(PostFastResultsForwarderTest, OnlyForwardedResultsGiveNoCompressedSection) {
  Add(Store::ForwardAsIs, "a");
  Add(Store::ForwardAsIs, "b");
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(Describe(parent_.BodyPath(1)), "SN001 crc=00000000\n" + Line(0, "a") + Line(1, "b"));
}

TEST_F(PostFastResultsForwarderTest, AFailedPostIsRepeatedUnchangedAndNewResultsWait) {
  Add(Store::CompressInBatch, "before the failure");
  parent_.Status(503);
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_TRUE(Flag());
  EXPECT_TRUE(
      log_.Has("critical", "PostResultsForwarder ( HTTP Error 503 ): Parent relay is busy, backing off."))
      << ::testing::PrintToString(log_.Lines("critical")) << ::testing::PrintToString(log_.Lines("debug"));
  // A copy, taken now because the next successful pass empties the pending archive.
  const std::string pending = forwarder->PendingArchive();
  ASSERT_FALSE(pending.empty());

  // Added while an archive is pending; it must not slip into the repeat, whose bytes have to equal
  // the first post.
  Add(Store::ForwardAsIs, "arrived meanwhile");
  parent_.Accept();
  // Moves the clock past the wait that follows a failure, so that the next pass tries again.
  Advance(10);
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 2u);
  EXPECT_EQ(parent_.Body(2), parent_.Body(1));
  EXPECT_EQ(parent_.Body(2), pending);
  EXPECT_FALSE(Flag());

  // After a success no wait is needed: the clock stands still, yet this pass posts the result that
  // had to wait.
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 3u);
  EXPECT_EQ(Describe(parent_.BodyPath(3)), "SN001 crc=00000000\n" + Line(0, "arrived meanwhile"));
  EXPECT_EQ(Store::The().GetResultCollectionSize(), 0u);
}

TEST_F(PostFastResultsForwarderTest, TheBatchThatReachesTheLimitIsTheArchivesLast) {
  // Each result weighs its 300 bytes and 84 more in the store, and 315 bytes as a section. The first batch
  // takes three (1,152 >= 1,000); the body then holds 12 + 945 bytes, and a batch of 43 bytes more takes
  // one result, after which the body is past the limit.
  settings_.fastSizeLimit = 1000;
  std::vector<std::string> results;
  for (int n = 0; n < 10; ++n) {
    // 299 equal letters and "!" make 300 bytes. Each result has its own letter, so a lost or
    // reordered one shows in the description.
    results.push_back(std::string(299, static_cast<char>('a' + n)) + "!");
    Add(Store::ForwardAsIs, results.back());
  }
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  std::string expected = "SN001 crc=00000000\n";
  for (std::size_t n = 0; n < 4; ++n)
    expected += Line(n, results[n]);
  EXPECT_EQ(Describe(parent_.BodyPath(1)), expected);
  // Four of the ten have left; the other six still weigh 300 + 84 = 384 bytes each, 2,304 in all.
  EXPECT_EQ(Store::The().GetResultCollectionSize(), 6u * 384u);

  // A limit of 0 takes the whole store at once.
  settings_.fastSizeLimit = 0;
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(Store::The().GetResultCollectionSize(), 0u);
  expected = "SN001 crc=00000000\n";
  // Places count from 0 again in each archive, so result 4 is section 0 and result 9 is section 5.
  for (std::size_t n = 4; n < 10; ++n)
    expected += Line(n - 4, results[n]);
  EXPECT_EQ(Describe(parent_.BodyPath(2)), expected);
}

TEST_F(PostFastResultsForwarderTest, WithACertificateTheArchiveIsEncrypted) {
  TestSupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.made);
  settings_.certificate = certificates.certificate;
  // Held keys demand encryption; with a recipient at hand that demand is met and the post goes
  // out.
  settings_.keysHeld = true;
  Add(Store::CompressInBatch, "secret result");
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_EQ(parent_.Count(), 1u);
  ASSERT_EQ(parent_.Body(1).substr(0, 8), std::string("##SE001\0", 8));
  const std::string decrypted = root_ / "decrypted";
  // The first 8 bytes are the archive's own prefix, not part of the DER message, so they are cut
  // off before decryption.
  const TestSupport::CommandResult r = TestSupport::RunCommand(
      "tail -c +9 " + parent_.BodyPath(1) + " | openssl smime -decrypt -binary -inform DER -recip " +
      certificates.certificate + " -inkey " + certificates.key + " -out " + decrypted);
  ASSERT_EQ(r.status, 0) << r.output;
  // The decrypted archive is "bare": it lacks the SN001 head and CRC that a plain post carries.
  EXPECT_EQ(Describe(decrypted), "bare\n0 compressed\n0.0 " + Hex("secret result") + "\n");
}

TEST_F(PostFastResultsForwarderTest, HeldKeysWithoutACertificateLeaveTheResultsInTheStore) {
  settings_.keysHeld = true;
  Add(Store::CompressInBatch, "decrypted here");
  // Taken before the passes, so the check below shows that no result was removed, not even into a
  // pending archive.
  const uint64_t held = Store::The().GetResultCollectionSize();
  parent_.Accept();
  auto forwarder = Make();
  ASSERT_TRUE(forwarder->RunPass());
  ASSERT_TRUE(forwarder->RunPass());
  EXPECT_EQ(parent_.Count(), 0u);
  EXPECT_EQ(Store::The().GetResultCollectionSize(), held);
  EXPECT_TRUE(forwarder->PendingArchive().empty());
  EXPECT_TRUE(Flag());
  std::size_t lines = 0;
  for (const std::string& line : log_.Lines("critical"))
    lines += line == "Reports held: no encryption certificate in the masthead";
  // Two passes were held back but only the first logs it; the flag is set although no post was
  // tried.
  EXPECT_EQ(lines, 1u);
}

} // namespace
