#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "gather/GatherState.h"
#include "gather/GatherStateTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using TestSupport::Ref;
using TestSupport::Str;

const IPAddressUnified kFirst(127, 0, 0, 2);
const IPAddressUnified kSecond(127, 0, 0, 3);

class GatherStateClientSitesTest : public GatherStateFixture {
protected:
  // The ID the site has afterwards; 0 when the client's request was refused.
  uint32_t Named(const std::string& url, const IPAddressUnified& client = kFirst) {
    try {
      state_->QueueClientNamedSiteGather(URL(Ref(url)), client);
    } catch (const UnableToGenerateSiteID&) {
      return 0;
    }
    return map_->GetID(URL(Ref(url)));
  }
  std::vector<std::string> PoppedURLs() {
    std::vector<std::string> urls;
    while (const std::unique_ptr<SiteGatherParams> request = state_->PopSiteGatherRequest())
      urls.push_back(Str(request->siteURL.Ref()));
    return urls;
  }
  std::string MapFile() const { return Str(inbox_.PathRef()) + "/kvemapfile.xml"; }
  // Each rewrite renames a new file over the old one.
  ino_t MapInode() const {
    struct stat info {};
    EXPECT_EQ(::stat(MapFile().c_str(), &info), 0);
    return info.st_ino;
  }
};

TEST_F(GatherStateClientSitesTest, TheDeploymentsSitesGoAheadOfSitesOnlyAClientNamed) {
  Named(Site("madeup1"));
  Named(Site("madeup2"));
  Named(Site("madeup3"));
  Queue(Site("actionsite"), VersionOrCRC());
  // Named by the deployment while waiting: it moves up behind the deployment's earlier requests.
  Queue(Site("madeup2"), VersionOrCRC());
  // A client asking again for a site the deployment named, or for one that waits, changes no place.
  Named(Site("madeup2"));
  Named(Site("madeup1"));
  state_->QueueSiteGatherRequest(URL(Ref(Site("madeup4"))), VersionOrCRC(), 0, false);
  Named(Site("madeup5"));
  // The parent announcing a version names the site too.
  const uint32_t announced = Named(Site("madeup6"));
  EXPECT_FALSE(state_->NewSiteVersion(announced, 3, true));
  EXPECT_EQ(PoppedURLs(),
            (std::vector<std::string>{Site("actionsite"), Site("madeup2"), Site("madeup4"), Site("madeup6"),
                                      Site("madeup6"), Site("madeup1"), Site("madeup3"), Site("madeup5")}));
}

TEST_F(GatherStateClientSitesTest, AFailedFirstGatherOfASiteOnlyAClientNamedLeavesNoID) {
  struct Case {
    const char* name;
    bool deploymentNamesIt;
    bool gatheredOnce;
    bool keepsID;
  };
  const Case cases[] = {
      {"client only", false, false, false},
      {"named by the deployment too", true, false, true},
      {"gathered once", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Site(std::string("site-") + c.name);
    const uint32_t id = Named(url);
    ASSERT_NE(id, 0u);
    if (c.deploymentNamesIt)
      Queue(url, VersionOrCRC());
    ASSERT_TRUE(state_->PopSiteGatherRequest());
    if (c.gatheredOnce) {
      state_->SuccessfulSiteGather(id, U8("done"), 3, {}, VersionOrCRC(), Folder(id, 3));
      Queue(url, VersionOrCRC());
      ASSERT_TRUE(state_->PopSiteGatherRequest());
    }
    state_->FailedSiteGather(id, VersionOrCRC(), U8("http failure code 404"));
    EXPECT_EQ(map_->GetID(URL(Ref(url))), c.keepsID ? id : 0u);
    EXPECT_EQ(state_->HasStatus(id), c.keepsID);
    EXPECT_EQ(QueueSize(), 0u);
    if (!c.keepsID) {
      // Named again, it is asked again, under an ID never handed out before.
      const uint32_t again = Named(url);
      EXPECT_GT(again, id);
      EXPECT_EQ(QueueSize(), 1u);
      ASSERT_TRUE(state_->PopSiteGatherRequest());
    }
  }
}

TEST_F(GatherStateClientSitesTest, AnAddressIntroducesABoundedNumberOfNewSitesInAPeriod) {
  const uint32_t share = GatherState::kNewSitesPerClient;
  for (uint32_t i = 0; i < share; ++i)
    ASSERT_NE(Named(Site("first" + std::to_string(i))), 0u) << i;
  // Beyond the share: no ID, nothing queued; the address's known sites and other addresses go on.
  EXPECT_EQ(Named(Site("first-extra")), 0u);
  EXPECT_EQ(map_->GetID(URL(Ref(Site("first-extra")))), 0u);
  EXPECT_EQ(QueueSize(), share);
  EXPECT_NE(Named(Site("first0")), 0u);
  EXPECT_NE(Named(Site("second0"), kSecond), 0u);
  // The deployment's sites are never counted.
  Queue(Site("actionsite"), VersionOrCRC());
  EXPECT_NE(map_->GetID(URL(Ref(Site("actionsite")))), 0u);
  // A new period gives the address a new share.
  Advance(TimeInterval(GatherState::kNewSitesPeriodSeconds * 1000000 + 1000000));
  EXPECT_NE(Named(Site("first-later")), 0u);
}

TEST_F(GatherStateClientSitesTest, SitesOnlyClientsNamedHoldABoundedShareOfTheMap) {
  const std::size_t share = GatherState::kMaxClientNamedSites;
  std::size_t given = 0;
  for (unsigned char host = 2; given < share; ++host) {
    const IPAddressUnified client(127, 0, 1, host);
    for (uint32_t i = 0; i < GatherState::kNewSitesPerClient && given < share; ++i, ++given)
      ASSERT_NE(Named(Site(std::to_string(host) + "-" + std::to_string(i)), client), 0u) << given;
  }
  EXPECT_EQ(Named(Site("one-more"), IPAddressUnified(127, 0, 2, 1)), 0u);
  // A gathered site leaves the share, which takes another.
  const uint32_t id = map_->GetID(URL(Ref(Site("2-0"))));
  state_->SuccessfulSiteGather(id, U8("done"), 1, {}, VersionOrCRC(), Folder(id, 1));
  EXPECT_NE(Named(Site("one-more"), IPAddressUnified(127, 0, 2, 1)), 0u);
  EXPECT_EQ(Named(Site("two-more"), IPAddressUnified(127, 0, 2, 1)), 0u);
}

TEST_F(GatherStateClientSitesTest, NewIDsReachTheMapFileOnceAndBeforeTheirGatherStarts) {
  const ino_t before = MapInode();
  for (int i = 0; i < 50; ++i)
    ASSERT_NE(Named(Site("burst" + std::to_string(i))), 0u);
  EXPECT_EQ(MapInode(), before) << "the burst rewrote the map file";
  EXPECT_EQ(TestSupport::ReadFileBytes(MapFile()).find("burst"), std::string::npos);
  const std::unique_ptr<SiteGatherParams> first = state_->PopSiteGatherRequest();
  ASSERT_TRUE(first);
  EXPECT_NE(MapInode(), before);
  // The file holds every ID of the burst, the one to be gathered among them.
  {
    URLToGatherIDMap reloaded(inbox_);
    for (int i = 0; i < 50; ++i) {
      const URL url(Ref(Site("burst" + std::to_string(i))));
      EXPECT_EQ(reloaded.GetID(url), map_->GetID(url)) << i;
    }
    EXPECT_EQ(reloaded.GetID(URL(first->siteURL.Ref())), first->siteID);
  }
  const ino_t written = MapInode();
  // Nothing new: neither the next gathers nor the state file rewrite the map.
  ASSERT_TRUE(state_->PopSiteGatherRequest());
  ASSERT_TRUE(state_->WriteToDisk());
  EXPECT_EQ(MapInode(), written);
  // The state file names an ID only once the map file holds it.
  ASSERT_NE(Named(Site("late")), 0u);
  ASSERT_TRUE(state_->WriteToDisk());
  EXPECT_NE(TestSupport::ReadFileBytes(MapFile()).find(Site("late")), std::string::npos);
}

} // namespace
