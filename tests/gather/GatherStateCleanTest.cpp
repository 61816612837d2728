#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gather/GatherState.h"
#include "gather/GatherStateTestSupport.h"
#include "text/TimeText.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers

const TimeInterval kDay = 86400 * TimeInterval::Second();

// Sites no longer gathered: their parent query failed and nobody asked for them within the days.
class GatherStateCleanTest : public GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    // The parent question has no parent to go to, so it fails at once and sets the site's flag.
    Set("__Relay_Control_Server1", "");
  }

  // The site's expected-version question fails: its query flag is set.
  void FailPolling(const std::string& url) {
    state_->GetExpectedVersionOfSite(URL(Ref(url)), false);
    ASSERT_TRUE(StatusOf(map_->GetID(URL(Ref(url)))).ExpectedVersionQuery()) << url;
  }
  // The site was last asked for that long ago.
  void RequestedAgo(const std::string& url, TimeInterval ago) {
    Advance(TimeInterval() - ago);
    state_->MarkRequestedGather(URL(Ref(url)));
    Advance(ago);
  }
  void MakeFolder(const std::string& name) const { fs::create_directories(ContentPath() + "/" + name); }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(ContentPath()))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::set<uint32_t> IDs() const {
    std::set<uint32_t> ids;
    for (const auto& [id, status] : state_->Statuses())
      ids.insert(id);
    return ids;
  }
  static std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.rfind(prefix, 0) == 0)
        found.push_back(line.substr(prefix.size()));
    return found;
  }
  std::string LocalTimeText(const Instant& when) const {
    return Str(Ref(TimeToText(when, TimeZone::Local()).AsConstData()));
  }
};

TEST_F(GatherStateCleanTest, FailingSitesNotRequestedWithinTheDaysAreForgotten) {
  struct Row {
    const char* tag;
    bool failing;
    int daysAgo; // -1: never requested
    bool removed;
  };
  // Site IDs follow the order: the 8-day site is 5.
  const std::vector<Row> sites = {
      {"six", true, 6, false},   {"clear", false, 400, false}, {"fresh", true, 0, false},
      {"never", true, -1, true}, {"eight", true, 8, true},
  };
  std::vector<uint32_t> ids;
  for (const Row& site : sites) {
    const std::string url = Site(site.tag);
    if (site.daysAgo < 0) {
      state_->GetOrInitializeStatus(URL(Ref(url)));
      ASSERT_EQ(StatusOf(map_->GetID(URL(Ref(url)))).LastRequested(), Instant());
    } else {
      Committed(url, 12);
      RequestedAgo(url, site.daysAgo * kDay);
    }
    if (site.failing)
      FailPolling(url);
    ids.push_back(map_->GetID(URL(Ref(url))));
  }
  ASSERT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  const std::set<std::string> kept = {"enterprisemirror_1_12", "manymirror_2_7",
                                      "enterprisemirror_50_3", "manymirror_50_1",
                                      "enterprisemirror_3_12", "gathercache"};
  for (const std::string& name : kept)
    MakeFolder(name);
  for (const char* name : {"enterprisemirror_5_11", "enterprisemirror_5_12", "manymirror_5_3_99",
                           "manymirror_4_1", "enterprisemirror_4_"})
    MakeFolder(name);
  TestSupport::WriteFileBytes(ContentPath() + "/enterprisemirror_5_12/file", "content");
  const Instant fiveRequested = StatusOf(5).LastRequested();
  log_.Take();

  state_->CleanNonGatheredSites(7);

  EXPECT_EQ(IDs(), (std::set<uint32_t>{1, 2, 3}));
  for (size_t i = 0; i < sites.size(); ++i)
    EXPECT_EQ(map_->GetID(URL(Ref(Site(sites[i].tag)))), sites[i].removed ? 0u : ids[i]) << sites[i].tag;
  std::set<std::string> left = kept;
  EXPECT_EQ(Entries(), left);
  EXPECT_TRUE(Critical().empty());

  // The state file and the map file were written without the removed sites.
  Make();
  EXPECT_EQ(IDs(), (std::set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(URLToGatherIDMap(inbox_).GetID(URL(Ref(Site("eight")))), 0u);
  EXPECT_EQ(URLToGatherIDMap(inbox_).GetID(URL(Ref(Site("six")))), 1u);

  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(Starting(lines, "RelaySiteClean Site ID: "), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(Starting(lines, "RelaySiteClean Site failing polling: "),
            (std::vector<std::string>{"1", "0", "1", "1", "1"}));
  EXPECT_EQ(Starting(lines, "RelaySiteClean Marked for remove: "),
            (std::vector<std::string>{Site("never"), Site("eight")}));
  EXPECT_EQ(Starting(lines, "RelaySiteClean delete pattern: "),
            (std::vector<std::string>{"enterprisemirror_4_*", "manymirror_4_*", "enterprisemirror_5_*",
                                      "manymirror_5_*"}));
  const std::string content = ContentPath() + "/";
  EXPECT_EQ(Starting(lines, "RelaySiteClean task: Erasing "),
            (std::vector<std::string>{content + "enterprisemirror_4_", content + "manymirror_4_1",
                                      content + "enterprisemirror_5_11", content + "enterprisemirror_5_12",
                                      content + "manymirror_5_3_99"}));
  // The block of one site, in its order.
  const std::vector<std::string> five = {
      "RelaySiteClean Site ID: 5",
      "RelaySiteClean Site folder: " + content + "enterprisemirror_5_12",
      "RelaySiteClean Site failing polling: 1",
      "RelaySiteClean Site last requested gather: " + LocalTimeText(fiveRequested),
      "RelaySiteClean Marked for remove: " + Site("eight"),
  };
  const auto at = std::find(lines.begin(), lines.end(), five[0]);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(std::vector<std::string>(at, at + std::min<std::ptrdiff_t>(5, lines.end() - at)), five);
}

TEST_F(GatherStateCleanTest, NothingMarkedStillWritesTheStateFile) {
  const uint32_t id = Committed(Site("site"), 3);
  FailPolling(Site("site"));
  MakeFolder("enterprisemirror_1_3");
  fs::remove(StateFile());
  const std::set<std::string> before = Entries();

  state_->CleanNonGatheredSites(7);
  EXPECT_TRUE(fs::exists(StateFile()));
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(IDs(), std::set<uint32_t>{id});
  EXPECT_TRUE(Starting(Debug(), "RelaySiteClean delete pattern: ").empty());
}

TEST_F(GatherStateCleanTest, ALinkInTheContentFolderLosesOnlyTheLink) {
  Committed(Site("site"), 9);
  RequestedAgo(Site("site"), 30 * kDay);
  FailPolling(Site("site"));
  const TestSupport::TempDir outside;
  TestSupport::WriteFileBytes(outside / "keep", "outside");
  fs::create_directory_symlink(outside.Path(), ContentPath() + "/enterprisemirror_1_9");
  fs::create_directory_symlink(outside / "gone", ContentPath() + "/manymirror_1_2");
  log_.Take();

  state_->CleanNonGatheredSites(7);
  EXPECT_FALSE(fs::symlink_status(ContentPath() + "/enterprisemirror_1_9").type() !=
               fs::file_type::not_found);
  // A dangling link of the site goes too.
  EXPECT_EQ(fs::symlink_status(ContentPath() + "/manymirror_1_2").type(), fs::file_type::not_found);
  EXPECT_EQ(TestSupport::ReadFileBytes(outside / "keep"), "outside");
  EXPECT_TRUE(IDs().empty());
  EXPECT_TRUE(Critical().empty());
}

TEST_F(GatherStateCleanTest, AGatherOfAnotherSiteRunningMeanwhileCommits) {
  const std::string old = Site("old");
  Committed(old, 4);
  RequestedAgo(old, 10 * kDay);
  FailPolling(old);
  MakeFolder("enterprisemirror_1_4");

  // Site 2's gather has begun and writes its folder around the clean-up.
  const uint32_t running = Queue(Site("running"), VersionOrCRC());
  ASSERT_EQ(running, 2u);
  ASSERT_TRUE(state_->PopSiteGatherRequest());
  MakeFolder("enterprisemirror_2_6");
  TestSupport::WriteFileBytes(ContentPath() + "/enterprisemirror_2_6/first", "1");
  state_->CleanNonGatheredSites(7);
  TestSupport::WriteFileBytes(ContentPath() + "/enterprisemirror_2_6/second", "2");
  state_->SuccessfulSiteGather(running, U8("done"), 6, {}, VersionOrCRC(), Folder(running, 6));

  EXPECT_EQ(IDs(), std::set<uint32_t>{running});
  EXPECT_EQ(StatusOf(running).CommittedVersion(), 6u);
  EXPECT_EQ(TestSupport::ReadFileBytes(ContentPath() + "/enterprisemirror_2_6/first"), "1");
  EXPECT_FALSE(fs::exists(ContentPath() + "/enterprisemirror_1_4"));
}

TEST_F(GatherStateCleanTest, AFailureEndsTheCleanUpWithOneCriticalLine) {
  // Site 1 is fine to remove; site 2 has lost its URL from the map behind the state's back; site 3 would
  // come after it.
  for (const char* tag : {"a", "b", "c"}) {
    Committed(Site(tag), 1);
    RequestedAgo(Site(tag), 10 * kDay);
    FailPolling(Site(tag));
    MakeFolder("enterprisemirror_" + std::to_string(map_->GetID(URL(Ref(Site(tag))))) + "_1");
  }
  map_->RemoveURL(URL(Ref(Site("b"))));
  fs::remove(StateFile());
  log_.Take();

  EXPECT_NO_THROW(state_->CleanNonGatheredSites(7));
  EXPECT_EQ(IDs(), std::set<uint32_t>{3});
  EXPECT_EQ(map_->GetID(URL(Ref(Site("a")))), 0u);
  EXPECT_EQ(map_->GetID(URL(Ref(Site("c")))), 3u);
  // No state file written, no folder deleted.
  EXPECT_FALSE(fs::exists(StateFile()));
  for (const char* name : {"enterprisemirror_1_1", "enterprisemirror_2_1", "enterprisemirror_3_1"})
    EXPECT_TRUE(fs::exists(ContentPath() + "/" + name)) << name;
  const std::vector<std::string> critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_NE(critical[0].find("NoSuchGatherSiteID"), std::string::npos) << critical[0];
}

TEST_F(GatherStateCleanTest, AVeryLargeLimitRemovesNothing) {
  Committed(Site("site"), 1);
  FailPolling(Site("site"));
  state_->CleanNonGatheredSites(4294967295u);
  EXPECT_EQ(IDs(), std::set<uint32_t>{1});
  // The wall clock may not have moved since the request: strictly older is asked for.
  Advance(TimeInterval::Second());
  state_->CleanNonGatheredSites(0);
  EXPECT_TRUE(IDs().empty());
}

} // namespace
