// The site gather context against the python3 gather parent through the real parent requester: the listing
// fetch and what it takes from the answer, and the retries of the downloads.

#include "gather/SiteGatherContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "formats/SignatureErrors.h"
#include "gather/GatherParentSupport.h"
#include "gather/GatherStateTestSupport.h"
#include "gather/GatherURLFetch.h"
#include "gather/MastheadFromURL.h"
#include "platform/Thread.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadTestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using GatherParentTesting::GatherParent;
using GatherParentTesting::RefusingPort;

// Initialising this constant makes the call before main runs, early enough for googletest to set
// the environment up ahead of the tests. Googletest owns the object from then on, so it is not
// deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ParentRequestTesting::Environment);

class SiteGatherContextTest : public GatherStateFixture {
protected:
  // The base fixture goes first because the state and requester dereferenced below come from it.
  // The relay URL is set before the context is built, and parent_ can already give its address
  // since members are constructed before SetUp.
  void SetUp() override {
    GatherStateFixture::SetUp();
    Set("_QRNGather_Comm_ParentRelayURL", parent_.Url("/cgi-bin/kvgather/gather.exe"));
    request_.siteID = 7;
    request_.siteURL = Ref(Site("actionsite"));
    context_ =
        std::make_unique<SiteGatherContext>(request_, options_, stop_, *state_, *requester_, algorithms_);
  }
  std::string Target() const { return files_ / "target"; }
  // Joins the retry lines in the order they were logged, so one comparison checks their number,
  // order and wording. An empty result means that no retry was logged.
  std::string Retries() {
    std::string lines;
    for (const std::string& line : Debug())
      if (line.find("Retrying") != std::string::npos)
        lines += line + "\n";
    return lines;
  }

  GatherParent parent_;
  SiteGatherParams request_;
  HashAlgorithms algorithms_ = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  // Declared last and so destroyed first, before the request and the algorithms it was built from.
  std::unique_ptr<SiteGatherContext> context_;
};

TEST_F(SiteGatherContextTest, TheListingFillsTheOffersFromTheAnswerHead) {
  parent_.AnswerAll(R"({"body": "the list", "fields": [["x-qrn-http-local-addr", "/files/"],
      ["x-qrngather-fullsite-url", "/sites/full"], ["x-qrngather-alldiffs-url", "/sites/diffs?q=1"]]})");
  context_->GetNewDirectoryListing(Loc(Target()));
  EXPECT_EQ(TestSupport::ReadFileBytes(Target()), "the list");
  // The answer gave bare paths, so the expected values show them resolved against the parent's own
  // address.
  const std::string base = parent_.Url("");
  EXPECT_EQ(Str(context_->localAddressPrefix.Ref()), base + "/files/");
  EXPECT_EQ(Str(context_->fullSiteURL.UTextWithFragment()), base + "/sites/full");
  // The field held /sites/diffs?q=1, while the text expected here ends before the query.
  EXPECT_EQ(Str(context_->allDiffsURL.UTextWithFragment()), base + "/sites/diffs");
  EXPECT_EQ(Str(context_->singleFullSiteURL.UTextWithFragment()), "");
  // Without a single full site the plain files come from the local address.
  EXPECT_EQ(Str(context_->GetHTTPLocalURL().Ref()), Str(context_->localAddressPrefix.Ref()));
  const auto requests = parent_.Requests();
  // ASSERT leaves the test on failure, which keeps the lines below from indexing an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("/cgi-bin/kvgather/gather.exe?url="), std::string::npos);
  EXPECT_EQ(requests[0].Header("x_kelvar_directory"), "signed");
}

// Covers an empty answer both with and without the nolength mark. Either way the gather ends
// before the offers are taken, so the full site field in the head must leave fullSiteURL empty.
TEST_F(SiteGatherContextTest, AListingWithoutContentFinishesTheGatherEarly) {
  for (const char* answer :
       {R"({"fields": [["x-qrngather-fullsite-url", "/sites/full"]]})",
        R"({"nolength": true, "fields": [["x-qrngather-fullsite-url", "/sites/full"]]})"}) {
    SCOPED_TRACE(answer);
    parent_.AnswerAll(answer);
    EXPECT_THROW(context_->GetNewDirectoryListing(Loc(Target())), GatherFinishedEarly);
    EXPECT_EQ(Str(context_->fullSiteURL.UTextWithFragment()), "");
    EXPECT_EQ(Str(context_->localAddressPrefix.Ref()), "");
  }
}

// The arguments 2 and 1 mean two retries and a first wait of one second. The fetch is tried, waits
// 1, is tried again, waits 2, is tried a third time, and then the failure reaches the caller. The
// test therefore takes at least three seconds.
TEST_F(SiteGatherContextTest, ARefusedConnectionIsTriedAgainWithDoublingWaitsThenPassesOn) {
  const RefusingPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/site/file";
  Debug();
  try {
    context_->GetURLUsingProperProtocolWithRetries(2, 1, URL(Ref(url)), Loc(Target()), U8(""));
    ADD_FAILURE() << "a refused fetch succeeded";
  } catch (const GatherURLFailure& failure) {
    // libcurl's code for a connection that could not be made. The try block is there because
    // EXPECT_THROW would check the type but not this code.
    EXPECT_EQ(failure.Code(), 7);
  }
  EXPECT_EQ(Retries(), "cURL error code : 7. Retrying Get of URL " + url +
                           " after an interval of 1 seconds\n" + "cURL error code : 7. Retrying Get of URL " +
                           url + " after an interval of 2 seconds\n");
}

TEST_F(SiteGatherContextTest, TheRetryLineNamesTheURLWithoutUserInformation) {
  const RefusingPort refusing;
  const std::string hostAndPath = "127.0.0.1:" + std::to_string(refusing.Port()) + "/site/file";
  Debug();
  // An interval of 0 keeps the single retry from slowing the test. The user and password stand in
  // the URL that is fetched but must be absent from the logged line.
  EXPECT_THROW(context_->GetURLUsingProperProtocolWithRetries(
                   1, 0, URL(Ref("http://u:secret@" + hostAndPath)), Loc(Target()), U8("")),
               GatherURLFailure);
  EXPECT_EQ(Retries(), "cURL error code : 7. Retrying Get of URL http://" + hostAndPath +
                           " after an interval of 0 seconds\n");
}

TEST_F(SiteGatherContextTest, AFailureOfAnotherKindPassesAtOnce) {
  parent_.AnswerAll(R"({"body": "x"})");
  Debug();
  try {
    // The parent answers, but the target's folder does not exist, so the failure lies on the
    // writing side and another try would not help. A wrong retry would show up as a wait of 30
    // seconds and as a second request below.
    context_->GetURLUsingProperProtocolWithRetries(2, 30, URL(Ref(parent_.Url("/site/file"))),
                                                   Loc(files_ / "missing/target"), U8(""));
    ADD_FAILURE() << "a fetch into a missing folder succeeded";
  } catch (const GatherURLFailure& failure) {
    EXPECT_FALSE(IsRetriedTransferCode(failure.Code())) << failure.Code();
  }
  EXPECT_EQ(Retries(), "");
  EXPECT_EQ(parent_.Requests().size(), 1u);
}

// The first wait would last an hour, so the test can end in reasonable time just through the stop
// event.
TEST_F(SiteGatherContextTest, TheStopEventEndsARetryWaitAtOnce) {
  const RefusingPort refusing;
  const URL url(Ref("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/site/file"));
  std::string thrown;
  // Exceptions are caught inside the thread, because one that left it would end the whole process.
  // What was caught goes into thrown, which the test reads after the join and so without a race.
  std::thread gather([&] {
    try {
      context_->GetURLUsingProperProtocolWithRetries(2, 3600, url, Loc(Target()), U8(""));
    } catch (const GatherCancelled&) {
      thrown = "cancelled";
    } catch (const std::exception& e) {
      thrown = typeid(e).name();
    }
    DoThreadExitRoutines();
  });
  // The gather waits on the stop event once it is linked to it.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
  // The event is set once the wait has begun, so that the wait itself is what gets interrupted.
  // The deadline keeps the loop from hanging if the link does not appear; the event is then set
  // anyway and the checks below decide.
  while (stop_.LinkCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_.SetEvent();
  gather.join();
  EXPECT_EQ(thrown, "cancelled");
  // The retry line belongs to a wait that ran to its end, so an interrupted one leaves none.
  EXPECT_EQ(Retries(), "");
}

// The list of the action site is verified against its masthead, held in the collection: its owner's
// signature passes, another owner's fails the read and leaves the list as it was.
class SiteGatherContextListTest : public SiteGatherContextTest {
protected:
  // Runs once for the suite, so the tests share the issued certificates. Both signers come from
  // the same registrar, which means a refusal of the foreign one rests on who signed and not on
  // who issued the certificate.
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    make_ = new TestSupport::MastheadFixtures(dir_->Path());
    make_->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:relay.example", "0x5678");
    make_->Issue("registrar", "foreign", "/CN=Other Owner/name=GatherURL:other-b", "0x5679");
  }
  static void TearDownTestSuite() {
    // make_ was built on the path of dir_, so it goes before the folder does.
    delete make_;
    delete dir_;
  }
  // The collection is shared by the whole process, so it is emptied here and again in TearDown to
  // keep mastheads of one test out of another.
  void SetUp() override {
    SiteGatherContextTest::SetUp();
    MastheadCollection::The().MakeEmpty();
    // The gather URL in the masthead is the same Site("actionsite") that the base fixture puts
    // into the request; this is what ties the list to its masthead.
    const std::string masthead =
        make_->Sign(TestSupport::MastheadFixtures::Content("x-vendik-site-gather-url: " + Site("actionsite") +
                                                               "\r\nx-vendik-site-name: ActionSite\r\n",
                                                           {{"Content-Type: text/plain\r\n", "ActionSite"}}),
                    "owner", {"registrar"});
    MastheadItem item;
    item.Load(Loc(make_->Write("action.avdm", masthead)), MastheadTypes::ActionSite);
    MastheadCollection::The().Add(item);
  }
  void TearDown() override {
    MastheadCollection::The().MakeEmpty();
    SiteGatherContextTest::TearDown();
  }
  // Writes a signed list with one file and version 12, and returns its path. The signer's name is
  // part of the file name, so the two lists do not overwrite each other.
  static std::string SignedList(const std::string& signer) {
    const std::string list = "Content-Type: multipart/x-directory2; boundary=\"EB\"\nversion: 12\n\n--EB\n\n"
                             "name: a.txt\nurl: http://host/a.txt\ntype: FILE\n"
                             "modified: Tue, 01 Dec 2026 10:00:00 +0000\n--EB--\n";
    return make_->Write("list-" + signer, make_->Sign(list, signer, {"registrar"}));
  }

  static TestSupport::TempDir* dir_;
  static TestSupport::MastheadFixtures* make_;
};

TestSupport::TempDir* SiteGatherContextListTest::dir_ = nullptr;
TestSupport::MastheadFixtures* SiteGatherContextListTest::make_ = nullptr;

TEST_F(SiteGatherContextListTest, TheOwnersListIsReadAndAnotherOwnersRefused) {
  STDFileList list(0);
  FileListHeaderSet headers;
  context_->ParseAndVerifyFileList(Loc(SignedList("owner")), list, headers);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(Str(list[0].name.NameText().Ref()), "a.txt");
  EXPECT_EQ(list.version, 12u);

  // A fresh list, so the count of 0 below shows that the refused read added nothing. The foreign
  // list has the same text as the accepted one and differs in its signer.
  STDFileList refused(0);
  EXPECT_THROW(context_->ParseAndVerifyFileList(Loc(SignedList("foreign")), refused, headers),
               NoAuthorizedSignature);
  EXPECT_EQ(refused.Count(), 0u);

  // No masthead governs another server's site.
  MastheadCollection::The().MakeEmpty();
  // The owner's signature passed above, so it is the missing masthead that makes this read fail.
  EXPECT_THROW(context_->ParseAndVerifyFileList(Loc(SignedList("owner")), refused, headers),
               NoMastheadMatchesURL);
}

// Goes through all codes from 0 to 99, so a code added to the retried set by mistake fails here
// too. In libcurl the six are failures to resolve or connect, a timeout, and errors while sending
// or receiving.
TEST(IsRetriedTransferCode, OnlyTheConnectionFailuresAreRetried) {
  for (int32_t code = 0; code < 100; ++code)
    EXPECT_EQ(IsRetriedTransferCode(code),
              code == 5 || code == 6 || code == 7 || code == 28 || code == 55 || code == 56)
        << code;
}

} // namespace
