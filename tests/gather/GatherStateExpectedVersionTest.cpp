// The expected versions of the gather state against the python3 gather parent: when the parent is asked, what
// a failed question leaves, the walks over all sites, the root question's fall-back, and the site file
// locations.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gather/GatherParentSupport.h"
#include "gather/GatherStateTestSupport.h"
#include "gather/RootVersionQuery.h"
#include "platform/FileName.h"
#include "platform/Thread.h"
#include "relay/RequesterTestEnvironment.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using GatherParentTesting::GatherParent;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The constant
// exists only to make the registration run during static initialization, before the tests start.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ParentRequestTesting::Environment);

// The interval counts microseconds: 31 minutes are 1,860,000,000, and two days no longer fit in 32
// bits. A negative n lets Advance set the clock back.
TimeInterval Minutes(int64_t n) {
  return TimeInterval(n * 60 * 1000000);
}

// Makes a scripted server the relay that the state asks. Tests change its script midway and count
// its requests, which tells a stored value from a newly asked one.
class GatherStateExpectedVersionTest : public GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"),
                                                    U8("Control"), U8("Server1"), Ref(parent_.Url(""))));
    Versions(12);
  }
  // The parent's answers from now on.
  void Versions(uint32_t version) const {
    // The CRC question also has "-siteversion" in its target, so it gets the same number as the
    // version question. The root question gets letters in place of a number, and "*" answers
    // everything else without fields.
    parent_.Script(
        R"({"answers": {"-siteversion": {"fields": [["X-QRN-SITEVERSION", ")" + std::to_string(version) +
        R"("]]}, "-rootversion": {"fields": [["x-qrn-rootserver-siteversion", "abc"]]}, "*": {}}})");
  }
  void Failing() const { parent_.Script(R"({"answers": {"*": {"status": 500}}})"); }
  // How many questions of each kind the parent has had.
  int Asked(const std::string& what = "-siteversion") const {
    // Counts all requests since the fixture began, by substring, so the default count includes the
    // CRC questions.
    int n = 0;
    for (const auto& r : parent_.Requests())
      n += r.target.find(what) != std::string::npos ? 1 : 0;
    return n;
  }
  int AskedCRC() const { return Asked("useCRC=1"); }

  GatherParent parent_;
};

TEST_F(GatherStateExpectedVersionTest, AStoredValueIsAskedForOncePerPollingPeriod) {
  Committed(kExternal, 5);
  const URL site(Ref(kExternal));
  // After the load every expected time is the earliest instant: the first call asks.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  EXPECT_EQ(Asked(), 1);
  Versions(13);
  // The polling period ends between 29 and 31 minutes: at 29 the stored 12 still stands although
  // the parent already says 13.
  Advance(Minutes(29));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  EXPECT_EQ(Asked(), 1);
  Advance(Minutes(2));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 13u);
  EXPECT_EQ(Asked(), 2);
  // The cached form never asks, however old the value.
  Advance(Minutes(600));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, true), 13u);
  EXPECT_EQ(Asked(), 2);
  // A clock set back puts the stored time in the future: stale.
  Advance(Minutes(-700));
  // The clock is now at 31 + 600 - 700 = -69 minutes, 100 before the last answer's stamp. Judged
  // by age alone, the value would look fresh until the clock caught up.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 13u);
  EXPECT_EQ(Asked(), 3);
  EXPECT_FALSE(StatusOf(map_->GetID(site)).ExpectedVersionQuery());
}

TEST_F(GatherStateExpectedVersionTest, TheCRCIsAskedForAndTimedOnItsOwn) {
  Committed(kExternal, 5);
  const URL site(Ref(kExternal));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  // The version was stored a moment ago, yet this call asks, because the CRC has its own stamp,
  // still at the earliest instant.
  EXPECT_EQ(state_->GetExpectedManyVersionCRCOfSite(site, false), 12u);
  EXPECT_EQ(AskedCRC(), 1);
  EXPECT_EQ(state_->GetExpectedManyVersionCRCOfSite(site, false), 12u);
  EXPECT_EQ(Asked(), 2);
  const SiteGatherStatus status = StatusOf(map_->GetID(site));
  EXPECT_EQ(status.ExpectedVersion(), 12u);
  EXPECT_EQ(status.ExpectedManyVersionCRC(), 12u);
}

TEST_F(GatherStateExpectedVersionTest, AFailedQuestionKeepsTheOldValueAndTheNextCallAsksAgain) {
  Committed(kExternal, 5);
  const URL site(Ref(kExternal));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  Advance(Minutes(31));
  Failing();
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  // The failed attempt counts as a question, and the caller gets the old 12 instead of an
  // exception.
  EXPECT_EQ(Asked(), 2);
  const SiteGatherStatus failed = StatusOf(map_->GetID(site));
  EXPECT_TRUE(failed.ExpectedVersionQuery());
  EXPECT_EQ(Critical().size(), 1u);
  // The time was put back: no waiting for the next period.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  EXPECT_EQ(Asked(), 3);
  Versions(20);
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 20u);
  EXPECT_FALSE(StatusOf(map_->GetID(site)).ExpectedVersionQuery());
}

TEST_F(GatherStateExpectedVersionTest, AnUnknownSiteRaisesWithoutAsking) {
  EXPECT_THROW(state_->GetExpectedVersionOfSite(URL(U8("http://unknown.example/site")), false),
               NoSiteIDMatchesURL);
  EXPECT_EQ(Asked(), 0);
}

TEST_F(GatherStateExpectedVersionTest, TheWalksTakeOnlySitesWithACommittedLocation) {
  const std::string gathered = Site("Gathered");
  Committed(kExternal, 5);
  Committed(gathered, 2);
  // A site that is only queued has no committed location, so both walks pass over it.
  Queue(Site("OnlyQueued"), VersionOrCRC());
  const auto versions = state_->GetExpectedVersionsOfSites();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.at(CopiedUString<UTF8>(Ref(kExternal))), 12u);
  EXPECT_EQ(versions.at(CopiedUString<UTF8>(Ref(gathered))), 12u);
  // One question for each committed site. The CRC walk below has to ask twice more, since its
  // stamps are separate.
  EXPECT_EQ(Asked(), 2);
  const auto crcs = state_->GetExpectedManyVersionCRCsOfSites();
  EXPECT_EQ(crcs.size(), 2u);
  EXPECT_EQ(AskedCRC(), 2);
}

TEST_F(GatherStateExpectedVersionTest, TheCompositeWalkAsksOnlyForSitesRequestedWithinTheThreshold) {
  const std::string recent = Site("Recent");
  Committed(kExternal, 5);
  Committed(recent, 2);
  // Both values of the external site asked for, then two days without a request for it.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(URL(Ref(kExternal)), false), 12u);
  EXPECT_EQ(state_->GetExpectedManyVersionCRCOfSite(URL(Ref(kExternal)), false), 12u);
  // 2880 minutes put the external site past the request threshold; only the other site is then
  // marked as requested.
  Advance(Minutes(2 * 1440));
  state_->MarkRequestedGather(URL(Ref(recent)));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(URL(Ref(recent)), false), 12u);
  EXPECT_EQ(state_->GetExpectedManyVersionCRCOfSite(URL(Ref(recent)), false), 12u);
  // Longer than the polling period, so the recent site's values go stale too. Without this step
  // the walk would return its stored 12s and ask nothing.
  Advance(Minutes(40));
  Versions(50);
  const int before = Asked();
  const std::size_t seen = parent_.Requests().size();
  const auto composite = state_->GetExpectedCompositeVersionsOfSites();
  ASSERT_EQ(composite.size(), 2u);
  // A site past the threshold keeps its place in the result with its stale values: 12, although
  // the parent now says 50.
  EXPECT_EQ(composite.at(CopiedUString<UTF8>(Ref(kExternal))), std::make_pair(12u, 12u));
  EXPECT_EQ(composite.at(CopiedUString<UTF8>(Ref(recent))), std::make_pair(50u, 50u));
  EXPECT_EQ(Asked() - before, 2);
  const auto requests = parent_.Requests();
  for (std::size_t i = seen; i < requests.size(); ++i)
    EXPECT_NE(requests[i].target.find("Recent"), std::string::npos) << requests[i].target;
}

TEST_F(GatherStateExpectedVersionTest, ARootAnswerOfLettersGivesTheExpectedValue) {
  Committed(kExternal, 5);
  const URL site(Ref(kExternal));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  Critical();
  // "abc" is no number, so the call logs one critical line and returns the stored expected version
  // instead of raising.
  EXPECT_EQ(GetCurrentVersionFromRoot(site, false, *state_, *requester_), 12u);
  EXPECT_EQ(Asked("-rootversion"), 1);
  // The stored value was fresh: the fall-back did not ask again.
  EXPECT_EQ(Asked("-siteversion"), 1);
  const auto critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].rfind("GetCurrentVersionFromRoot Error: ", 0), 0u) << critical[0];
  // 77 differs from the stored 12, so the result below can only come from the root's answer.
  // Passing true there asks for the CRC.
  parent_.Script(R"({"answers": {"-rootversion": {"fields": [["x-qrn-rootserver-siteversion", "77"]]}}})");
  EXPECT_EQ(GetCurrentVersionFromRoot(site, true, *state_, *requester_), 77u);
  EXPECT_NE(parent_.Requests().back().target.find("&useCRC=1"), std::string::npos);
}

TEST_F(GatherStateExpectedVersionTest, SiteFilesLieInTheManyVersionFolderAndTheCommittedFolder) {
  ManyVersionOfSize<128u> many;
  many[0] = 3;
  many[1] = 1;
  uint32_t id = 0;
  // Twelve sites give the last one the two-digit ID 12, and it alone gets a many version that is
  // not zero. The paths below are built from that ID, hence the ASSERT.
  for (int i = 1; i <= 12; ++i)
    id = Committed(Site("S" + std::to_string(i)), 4, i == 12 ? many : ManyVersionOfSize<128u>());
  ASSERT_EQ(id, 12u);
  const URL site(Ref(Site("S12")));
  const std::string folder = ContentPath() + "/manydirlists_12";
  ASSERT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(Str(state_->GetManyDirFolder(12).PathRef()), folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const std::string sha1 = Str(ManyVersionToSHA1(many).Ref());
  const std::string committed = Str(Folder(12, 4).PathRef());
  struct Case {
    FileLocation location;
    std::string expected;
  };
  // The many version folder belongs to the site, so its file names carry the SHA1 of the many
  // version. The committed folder is already that of one version, here 4, and its file names are
  // fixed.
  const Case cases[] = {
      {state_->GetFullSiteLocation(site), folder + "/__fullsite_" + sha1},
      {state_->GetCurrentManyVersionFileListLocation(site, true), folder + "/__mdirlistc_" + sha1},
      {state_->GetCurrentManyVersionFileListLocation(site, false), folder + "/__mdirlist_" + sha1},
      {state_->GetCurrentManyVersionAllDiffsLocation(site), folder + "/__alldiffs_" + sha1},
      {state_->GetDiffSiteLocation(site, U8("2,1")), folder + "/__diffsite_2,1_to_" + sha1},
      {state_->GetCurrentSingleVersionFileListLocation(site, true), committed + "/__sdirlistc"},
      {state_->GetCurrentSingleVersionFileListLocation(site, false), committed + "/__sdirlist"},
      {state_->GetSingleFullSiteLocation(site), committed + "/__fullsite"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Str(c.location.PathRef()), c.expected);
  // A name that would climb out of the folder is refused.
  EXPECT_THROW(state_->GetDiffSiteLocation(site, U8("x/../../../y")), IllegalFileName);
  EXPECT_THROW(state_->GetFullSiteLocation(URL(U8("http://unknown.example/s"))), NoSiteIDMatchesURL);
}

TEST_F(GatherStateExpectedVersionTest, WhileTheParentIsAskedTheStateServesOthersFromTheStoredValue) {
  Committed(kExternal, 5);
  const URL site(Ref(kExternal));
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  Advance(Minutes(31));
  const TestSupport::TempDir gate;
  // The parent holds its answer until this file exists, so the test decides how long the question
  // stays open.
  const std::string release = gate / "release";
  parent_.Script(R"({"answers": {"-siteversion": {"until": ")" + release +
                 R"(", "fields": [["x-qrn-siteversion", "30"]]}}})");
  // A platform thread, as the server's are: its per-thread values go when it ends.
  uint32_t answer = 0;
  // The body captures by reference: answer and site must outlive the thread, and answer is read
  // only after the join.
  TestSupport::FunctionBody body([&] { answer = state_->GetExpectedVersionOfSite(site, false); });
  const UnixPlatform::Thread asking = UnixPlatform::CreateThread(body);
  // Once the parent holds the question, the state is free and the fresh stamp stops a second question.
  while (Asked() < 2)
    std::this_thread::yield();
  // If the state stayed locked during the question, this call and the two after it would block,
  // and the release file would never be written.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, false), 12u);
  EXPECT_EQ(state_->GetStatus(site).committedVersion, 5u);
  Queue(Site("Other"), VersionOrCRC());
  EXPECT_EQ(Asked(), 2);
  TestSupport::WriteFileBytes(release, "");
  UnixPlatform::JoinThread(asking);
  EXPECT_EQ(answer, 30u);
  // The late answer was stored as well as returned, so the cached form gives 30.
  EXPECT_EQ(state_->GetExpectedVersionOfSite(site, true), 30u);
}

} // namespace
