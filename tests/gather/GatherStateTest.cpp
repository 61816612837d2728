#include "gather/GatherState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gather/GatherStateTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
namespace fs = std::filesystem;

class GatherStateTest : public GatherStateFixture {};

const char kIgnore[] = "QueueSiteGatherRequestImplementation, Not Queued--Ignore Integral Version Requests "
                       "For ManyVersion Sites: ";
const char kPending[] = "QueueSiteGatherRequestImplementation, Not Queued--Gather Pending: ";
const char kAlready[] = "QueueSiteGatherRequestImplementation, NOT Queued--Already Queued: ";
const char kQueued[] = "QueueSiteGatherRequestImplementation, Queued: ";

TEST_F(GatherStateTest, ManyVersionSitesRefuseIntegralVersionsOnly) {
  struct Case {
    std::string url;
    VersionOrCRC version;
    std::string line;
  };
  const Case cases[] = {
      {Site("actionsite"), VersionOrCRC::Integral(42), kIgnore + Site("actionsite")},
      {Site("opsite5"), VersionOrCRC::Integral(42), kIgnore + Site("opsite5")},
      {kServer, VersionOrCRC::Integral(42), kIgnore + kServer},
      {Site("actionsite"), VersionOrCRC::CRC(42), kQueued + Site("actionsite") + " isWebUISite=false"},
      {Site("actionsite"), VersionOrCRC(), kQueued + Site("actionsite") + " isWebUISite=false"},
      {kExternal, VersionOrCRC::Integral(42), kQueued + kExternal + " isWebUISite=false"},
  };
  for (const Case& c : cases) {
    const size_t before = QueueSize();
    Queue(c.url, c.version);
    EXPECT_EQ(Debug(), std::vector<std::string>{c.line}) << c.url << " " << Str(c.version.GetString());
    EXPECT_EQ(QueueSize(), before + (c.line.rfind(kQueued, 0) == 0 ? 1 : 0));
  }
}

TEST_F(GatherStateTest, TheSameVersionIsNotQueuedWhileQueuedOrRunningButAfterItsOutcome) {
  const uint32_t id = Queue(kExternal, VersionOrCRC::Integral(42));
  Debug();
  const std::string refused = kPending + kExternal + " (Integral: 42)";
  Queue(kExternal, VersionOrCRC::Integral(42));
  EXPECT_EQ(Debug(), std::vector<std::string>{refused});

  const std::unique_ptr<SiteGatherParams> running = state_->PopSiteGatherRequest();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->siteID, id);
  Queue(kExternal, VersionOrCRC::Integral(42));
  EXPECT_EQ(Debug(), std::vector<std::string>{refused});
  EXPECT_EQ(QueueSize(), 0u);

  state_->GatheredSameVersion(id, running->requestedVersion, U8("same"));
  Queue(kExternal, VersionOrCRC::Integral(42));
  EXPECT_EQ(QueueSize(), 1u);
  EXPECT_EQ(Debug().back(), kQueued + kExternal + " isWebUISite=false");
  // Another version of the same site is not held up by the pending one.
  Queue(kExternal, VersionOrCRC::Integral(43));
  EXPECT_EQ(QueueSize(), 2u);
}

TEST_F(GatherStateTest, RepairRequestsWaitOncePerSite) {
  const uint32_t id = Committed(kExternal, 6);
  // A repair of an unknown version (0), then one of the committed version: other versions, both repairs.
  state_->MissingSiteGather(Ref(kExternal), U8("missing"));
  EXPECT_EQ(QueueSize(), 1u);
  Debug();
  state_->CorruptedSiteGather(id, 0, U8("damaged"), true);
  EXPECT_EQ(Debug().back(), kAlready + kExternal + " (CRC: 6)");
  EXPECT_EQ(QueueSize(), 1u);
  // The same version again is already pending.
  state_->MissingSiteGather(Ref(kExternal), U8("missing"));
  EXPECT_EQ(Debug().back(), kPending + kExternal + " (CRC: 0)");

  const std::vector<SiteGatherParams> queued = state_->QueuedRequests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].forcedGather);
  EXPECT_TRUE(queued[0].repair);
  EXPECT_EQ(queued[0].committedVersion, 0u);
}

TEST_F(GatherStateTest, UnsubscribeRequestsLeaveNothingPending) {
  // Unsubscribe first: nothing becomes pending, so an ordinary request is a duplicate of the queued one.
  const uint32_t id = Queue(kExternal, VersionOrCRC::Integral(7));
  state_->PopSiteGatherRequest();
  state_->GatheredSameVersion(id, VersionOrCRC::Integral(7), U8("same"));
  Debug();
  state_->RequestUnsubscribe(URL(Ref(kExternal)));
  EXPECT_EQ(StatusOf(id).State(), SiteGatherStatus::GatherError);
  EXPECT_TRUE(StatusOf(id).PendingVersions().empty());
  state_->RequestUnsubscribe(URL(Ref(kExternal)));
  EXPECT_EQ(Debug().back(), kAlready + kExternal + " (Integral: 0)");
  Queue(kExternal, VersionOrCRC::Integral(0));
  EXPECT_EQ(Debug().back(), kAlready + kExternal + " (Integral: 0)");
  EXPECT_EQ(QueueSize(), 1u);
  EXPECT_TRUE(state_->QueuedRequests()[0].unsubscribe);

  // The other order: the ordinary request made the version pending.
  const std::string other = kServer + "OtherExternal";
  Queue(other, VersionOrCRC::Integral(0));
  state_->RequestUnsubscribe(URL(Ref(other)));
  EXPECT_EQ(Debug().back(), kPending + other + " (Integral: 0)");
  EXPECT_EQ(QueueSize(), 2u);
}

TEST_F(GatherStateTest, FirstRequestMakesIDAndStatusAndTheQueueIsFirstInFirstOut) {
  EXPECT_EQ(state_->PopSiteGatherRequest(), nullptr);
  const std::vector<std::string> urls = {kExternal, Site("actionsite"), Site("opsite3")};
  const std::vector<VersionOrCRC> versions = {VersionOrCRC::Integral(9), VersionOrCRC::CRC(5),
                                              VersionOrCRC()};
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(map_->GetID(URL(Ref(urls[i]))), 0u);
    const Instant before = Instant::Now();
    state_->QueueSiteGatherRequest(URL(Ref(urls[i] + "?x=1")), versions[i], 17, i == 1);
    const uint32_t id = map_->GetID(URL(Ref(urls[i])));
    ASSERT_NE(id, 0u);
    const SiteGatherStatus status = StatusOf(id);
    EXPECT_EQ(status.CurrentStatus(), SiteGatherStatus::GatherPending);
    EXPECT_EQ(status.PendingVersions(), std::set<VersionOrCRC>{versions[i]});
    EXPECT_GE(status.LastRequested(), before);
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::unique_ptr<SiteGatherParams> request = state_->PopSiteGatherRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(Str(request->siteURL.Ref()), urls[i] + "?x=1");
    EXPECT_EQ(request->siteID, map_->GetID(URL(Ref(urls[i]))));
    EXPECT_EQ(request->requestedVersion, versions[i]);
    EXPECT_EQ(request->deploymentSerialNumber, 17u);
    EXPECT_EQ(request->webUserInterface, i == 1);
  }
  EXPECT_EQ(state_->PopSiteGatherRequest(), nullptr);
}

TEST_F(GatherStateTest, SiteLockWaitsWithoutTheLockAndGivesUpAfterTenTries) {
  const uint32_t id = Queue(kExternal, VersionOrCRC::Integral(3));
  state_->PopSiteGatherRequest();
  // Each pause lets another thread use the gather state: the lock is not held while waiting.
  onSleep_ = [this] {
    auto other = std::async(std::launch::async, [this] { return state_->WebUISiteGathersRequested(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  state_->LockSiteForGather(id);
  EXPECT_EQ(sleeps_, std::vector<uint32_t>(10, 1000));
  EXPECT_EQ(Critical(), std::vector<std::string>{"Unable to load archive for site id " + std::to_string(id) +
                                                 ".  Unable to acquire lock after 10 seconds."});
  EXPECT_EQ(StatusOf(id).PendingVersions(), std::set<VersionOrCRC>{VersionOrCRC::Integral(3)});

  // The gather ends during the third pause: the next try takes the lock.
  sleeps_.clear();
  onSleep_ = [this, id] {
    if (sleeps_.size() == 3)
      std::async(std::launch::async, [this, id] {
        state_->FailedSiteGather(id, VersionOrCRC::Integral(3), U8("gone"));
      }).wait();
  };
  state_->LockSiteForGather(id);
  EXPECT_EQ(sleeps_.size(), 3u);
  EXPECT_EQ(StatusOf(id).PendingVersions(), std::set<VersionOrCRC>{VersionOrCRC()});
}

TEST_F(GatherStateTest, SiteLockOnAnIdleSiteHoldsOffEmptyVersionRequestsUntilTheUnpackingsOutcome) {
  const uint32_t id = Committed(kExternal, 4);
  state_->LockSiteForGather(id);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(StatusOf(id).CurrentStatus(), SiteGatherStatus::GatherPending);
  Queue(kExternal, VersionOrCRC());
  EXPECT_EQ(Debug(), std::vector<std::string>{kPending + kExternal + " (no expected version)"});
  // A specific version still queues.
  Queue(kExternal, VersionOrCRC::Integral(5));
  EXPECT_EQ(QueueSize(), 1u);

  state_->SuccessfulSiteGather(id, U8("unpacked"), 5, ConstManyVersionRef(), VersionOrCRC(), Folder(id, 5));
  Queue(kExternal, VersionOrCRC());
  EXPECT_EQ(QueueSize(), 2u);

  state_->LockSiteForGather(9999);
  EXPECT_EQ(Critical(), std::vector<std::string>{"Attempt to load archive for missing site id 9999."});
}

TEST_F(GatherStateTest, QueriesOfSitesAndTheirAgeAgainstTheUpstreamPeriod) {
  const uint32_t done = Committed(kExternal, 8);
  const Instant completed = StatusOf(done).LastCompleted();
  struct Case {
    TimeInterval sinceCompletion;
    bool upstream;
  };
  const TimeInterval minute = 60 * TimeInterval::Second();
  for (const Case& c : {Case{359 * minute, false}, Case{361 * minute, true},
                        Case{TimeInterval::Zero(), false}, Case{-5 * minute, true}}) {
    offset_ = (completed + c.sinceCompletion - Instant::Now()).Microseconds();
    EXPECT_EQ(state_->GetShouldGoUpstream(URL(Ref(kExternal))), c.upstream)
        << c.sinceCompletion.Microseconds();
  }
  offset_ = 0;
  // Queued but never committed: no completion at all, so always upstream, and no site to serve.
  const std::string fresh = kServer + "Fresh";
  Queue(fresh, VersionOrCRC::Integral(1));
  EXPECT_TRUE(state_->GetShouldGoUpstream(URL(Ref(fresh))));
  EXPECT_FALSE(state_->HasSite(URL(Ref(fresh))));
  EXPECT_TRUE(state_->TryGetCurrentLocationOrEmpty(URL(Ref(fresh))).IsEmpty());

  SiteGatherStatus copy;
  EXPECT_TRUE(state_->HasSite(URL(Ref(kExternal)), copy));
  EXPECT_EQ(copy.CommittedVersion(), 8u);
  EXPECT_EQ(state_->GetCurrentVersionOfSite(URL(Ref(kExternal))), 8u);
  EXPECT_EQ(Str(state_->GetCurrentLocation(done).PathRef()), Str(Folder(done, 8).PathRef()));

  const std::string unknown = kServer + "Unknown";
  log_.Take();
  const GatherMirrorStatus status = state_->GetStatus(URL(Ref(unknown)));
  EXPECT_EQ(status.status, 16u);
  EXPECT_EQ(Str(status.message.Ref()), "GetStatus: Unable to find site id for URL: " + unknown);
  EXPECT_EQ(status.committedVersion, 0u);
  EXPECT_EQ(status.lastRequested, Instant::Jan_1_1970_GMT());
  EXPECT_FALSE(state_->HasSite(URL(Ref(unknown))));
  EXPECT_THROW(state_->GetCurrentVersionOfSite(URL(Ref(unknown))), NoSiteIDMatchesURL);
  EXPECT_THROW(state_->GetGatherSiteID(URL(Ref(unknown))), NoSiteIDMatchesURL);
  EXPECT_EQ(Critical().back(), "Unable to find site id for URL: " + unknown);
  // An ID without status.
  const uint32_t bare = map_->GetOrAddID(URL(Ref(unknown)));
  EXPECT_THROW(state_->GetGatherSiteID(URL(Ref(unknown))), NoSiteIDMatchesURL);
  EXPECT_EQ(Critical().back(), "Unable to find site status for site id: " + std::to_string(bare));
  EXPECT_EQ(state_->GetOrInitializeStatus(URL(Ref(unknown))).CommittedVersion(), 0u);
  EXPECT_EQ(state_->GetGatherSiteID(URL(Ref(unknown))), bare);
}

// What one success does to a site committed at 9 (or many version 3,4): committed or not, written, told.
TEST_F(GatherStateTest, SuccessCommitsOnlyANewerVersion) {
  struct Case {
    const char* name;
    ManyVersionOfSize<128u> committedMany;
    uint32_t newVersion;
    ManyVersionOfSize<128u> newMany;
    bool isNew;
  };
  const Case cases[] = {
      {"same", {}, 9, {}, false},
      {"late", {}, 7, {}, false},
      {"newer", {}, 10, {}, true},
      {"dominated", Many({3, 4}), 0, Many({3, 2}), false},
      {"equal many", Many({3, 4}), 0, Many({3, 4}), false},
      {"conflict", Many({3, 4}), 0, Many({2, 5}), true},
      {"newer many", Many({3, 4}), 0, Many({3, 4, 1}), true},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = kServer + "Site" + std::to_string(n++);
    const uint32_t id = Committed(url, 9, c.committedMany);
    const SiteGatherStatus before = StatusOf(id);
    Queue(url, VersionOrCRC::Integral(11));
    fs::remove(StateFile());
    fs::remove(RevocationFile());
    state_->SuccessfulSiteGather(id, U8("gathered"), c.newVersion, c.newMany, VersionOrCRC::Integral(11),
                                 Folder(id, 11));
    const SiteGatherStatus after = StatusOf(id);
    EXPECT_TRUE(after.PendingVersions().empty());
    EXPECT_EQ(after.State(), SiteGatherStatus::GatherComplete);
    // The revocation store is saved whatever the outcome.
    EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), X509RevocationStore::The().Write());
    EXPECT_EQ(fs::exists(StateFile()), c.isNew);
    const std::vector<std::string> told = notifications_->Take();
    if (c.isNew) {
      EXPECT_EQ(after.CommittedVersion(), c.newVersion);
      EXPECT_EQ(after.CommittedManyVersion(), c.newMany);
      EXPECT_EQ(Str(after.CommittedLocation().PathRef()), Str(Folder(id, 11).PathRef()));
      EXPECT_EQ(told, std::vector<std::string>{"external " + url + " " + std::to_string(c.newVersion)});
    } else {
      EXPECT_EQ(after.CommittedVersion(), 9u);
      EXPECT_EQ(after.CommittedManyVersion(), before.CommittedManyVersion());
      EXPECT_EQ(Str(after.CommittedLocation().PathRef()), Str(before.CommittedLocation().PathRef()));
      EXPECT_TRUE(told.empty());
    }
  }
}

TEST_F(GatherStateTest, SameVersionSavesRevocationsAndFailureKeepsTheCommittedSite) {
  const uint32_t id = Committed(kExternal, 9, Many({1, 2}));
  Queue(kExternal, VersionOrCRC::Integral(10));
  fs::remove(RevocationFile());
  fs::remove(StateFile());
  state_->GatheredSameVersion(id, VersionOrCRC::Integral(10), U8("nothing new"));
  EXPECT_EQ(TestSupport::ReadFileBytes(RevocationFile()), X509RevocationStore::The().Write());
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_EQ(StatusOf(id).State(), SiteGatherStatus::GatherComplete);

  Queue(kExternal, VersionOrCRC::Integral(12));
  state_->FailedSiteGather(id, VersionOrCRC::Integral(12), U8("broken"));
  const SiteGatherStatus failed = StatusOf(id);
  EXPECT_EQ(failed.CurrentStatus(), SiteGatherStatus::GatherError);
  EXPECT_EQ(Str(failed.Message().Ref()), std::to_string(id) + ": broken");
  EXPECT_EQ(failed.CommittedVersion(), 9u);
  EXPECT_EQ(failed.CommittedManyVersion(), Many({1, 2}));
  EXPECT_EQ(Str(failed.CommittedLocation().PathRef()), Str(Folder(id, 9).PathRef()));
  EXPECT_FALSE(fs::exists(StateFile()));

  log_.Take();
  for (const char* name : {"GatheredSameVersion", "SuccessfulSiteGather", "FailedSiteGather",
                           "RetrySiteGather", "CorruptedSiteGather"}) {
    const std::string which = name;
    if (which == "GatheredSameVersion")
      state_->GatheredSameVersion(777, VersionOrCRC(), U8("m"));
    else if (which == "SuccessfulSiteGather")
      state_->SuccessfulSiteGather(777, U8("m"), 1, ConstManyVersionRef(), VersionOrCRC(), Folder(777, 1));
    else if (which == "FailedSiteGather")
      state_->FailedSiteGather(777, VersionOrCRC(), U8("m"));
    else if (which == "RetrySiteGather")
      state_->RetrySiteGather(777, VersionOrCRC(), U8("m"));
    else
      state_->CorruptedSiteGather(777, 0, U8("m"), false);
    EXPECT_EQ(Critical().back(), "Call to " + which + " with unknown site id: 777");
  }
  EXPECT_EQ(state_->Statuses().count(777), 0u);
}

TEST_F(GatherStateTest, ARevocationFileThatCannotBeWrittenLeavesTheGatherPending) {
  const uint32_t id = Committed(kExternal, 9);
  Queue(kExternal, VersionOrCRC::Integral(10));
  // A file where the store's folder goes: the save fails at once, also for root.
  const std::string folder = fs::path(RevocationFile()).parent_path();
  fs::remove_all(folder);
  TestSupport::WriteFileBytes(folder, "in the way");
  EXPECT_ANY_THROW(state_->SuccessfulSiteGather(id, U8("gathered"), 10, ConstManyVersionRef(),
                                                VersionOrCRC::Integral(10), Folder(id, 10)));
  EXPECT_ANY_THROW(state_->GatheredSameVersion(id, VersionOrCRC::Integral(10), U8("same")));
  const SiteGatherStatus status = StatusOf(id);
  EXPECT_EQ(status.CommittedVersion(), 9u);
  EXPECT_EQ(status.PendingVersions(), std::set<VersionOrCRC>{VersionOrCRC::Integral(10)});
  EXPECT_TRUE(notifications_->Take().empty());
  // The lock was released: the next outcome goes through.
  fs::remove(folder);
  state_->SuccessfulSiteGather(id, U8("gathered"), 10, ConstManyVersionRef(), VersionOrCRC::Integral(10),
                               Folder(id, 10));
  EXPECT_EQ(StatusOf(id).CommittedVersion(), 10u);
}

TEST_F(GatherStateTest, RetryQueuesTheLastRequestAgainWithItsFlags) {
  const uint32_t id = Queue(kExternal, VersionOrCRC::Integral(5), true);
  const std::unique_ptr<SiteGatherParams> first = state_->PopSiteGatherRequest();
  state_->RetrySiteGather(id, VersionOrCRC::Integral(5), U8("files in use"));
  const std::vector<SiteGatherParams> queued = state_->QueuedRequests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].requestedVersion, VersionOrCRC::Integral(5));
  EXPECT_TRUE(queued[0].webUserInterface);
  EXPECT_EQ(StatusOf(id).CurrentStatus(), SiteGatherStatus::GatherPending);
  EXPECT_EQ(Str(StatusOf(id).Message().Ref()), std::to_string(id) + ": files in use");
}

TEST_F(GatherStateTest, FailuresOfSitesNeverThereAreDebugUnlessTheSiteIsKnown) {
  struct Case {
    const char* setting; // nullptr: absent (true)
    const char* message;
    VersionOrCRC version;
    uint32_t expected;
    const char* log;
  };
  const Case cases[] = {
      {nullptr, "GetURL failure: http failure code 404", VersionOrCRC(), 0, "debug"},
      {nullptr, "GetURL failure: http failure code 404", VersionOrCRC(), 12, "critical"},
      {"1", "GetURL failure: http failure code 404", VersionOrCRC(), 0, "debug"},
      {"1", "the location does not exist.", VersionOrCRC::Integral(0), 0, "debug"},
      {"1", "GetURL failure: http failure code 404", VersionOrCRC(), 12, "critical"},
      {"1", "GetURL failure: http failure code 404", VersionOrCRC::Integral(3), 0, "critical"},
      {"1", "GetURL failure: http failure code 500", VersionOrCRC(), 0, "critical"},
      {"0", "GetURL failure: http failure code 500", VersionOrCRC(), 12, "debug"},
      {"0", "GetURL failure: http failure code 404", VersionOrCRC(), 12, "debug"},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " expected " + std::to_string(c.expected));
    if (c.setting != nullptr)
      Set("_QRNGather_Log_GatherFailedAsError", c.setting);
    const uint32_t id = Queue(kServer + "Failing" + std::to_string(n++), c.version);
    if (c.expected != 0) {
      // The expected version comes from an announcement for this site.
      state_->NewSiteVersionByHash(c.expected, BitwiseCRC(Str(map_->GetURL(id))), false);
      ASSERT_EQ(StatusOf(id).ExpectedVersion(), c.expected);
    }
    log_.Take();
    state_->FailedSiteGather(id, c.version, Ref(c.message));
    const std::string line = std::to_string(id) + ": " + c.message;
    EXPECT_EQ(log_.Take(c.log), std::vector<std::string>{line});
  }
}

TEST_F(GatherStateTest, FailureMessagesLoseTheUserInformationOfTheirURLs) {
  const uint32_t id = Queue(kExternal, VersionOrCRC::Integral(2));
  log_.Take();
  state_->FailedSiteGather(id, VersionOrCRC::Integral(2),
                           U8("GetURL failure on https://user:secret@parent.example:52311/x: refused"));
  const std::string clean =
      std::to_string(id) + ": GetURL failure on https://parent.example:52311/x: refused";
  EXPECT_EQ(Critical(), std::vector<std::string>{clean});
  EXPECT_EQ(Str(StatusOf(id).Message().Ref()), clean);
  state_->RetrySiteGather(id, VersionOrCRC::Integral(2), U8("again https://user:secret@parent.example/"));
  EXPECT_EQ(Debug().front(), std::to_string(id) + ": again https://parent.example/");
}

TEST_F(GatherStateTest, DamagedVersionsOlderThanTheCommittedOneAreNotRepaired) {
  struct Case {
    uint32_t damaged;
    bool queued;
  };
  uint32_t n = 0;
  for (const Case& c : {Case{5, false}, Case{0, true}, Case{6, true}, Case{7, true}}) {
    SCOPED_TRACE(c.damaged);
    const std::string url = kServer + "Damaged" + std::to_string(n++);
    const uint32_t id = Committed(url, 6);
    state_->CorruptedSiteGather(id, c.damaged, U8("bad file"), false);
    const std::vector<std::string> lines = Debug();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::to_string(id) + ": bad file");
    const std::vector<SiteGatherParams> queued = state_->QueuedRequests();
    if (!c.queued) {
      EXPECT_EQ(lines.back(), "Current version of the site 6 is not corrupted, discarding gather request");
      EXPECT_TRUE(queued.empty());
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].requestedVersion, VersionOrCRC::CRC(6));
    EXPECT_TRUE(queued[0].forcedGather);
    EXPECT_FALSE(queued[0].repair);
    EXPECT_EQ(StatusOf(id).CurrentStatus(), SiteGatherStatus::GatherPending);
    state_->PopSiteGatherRequest();
    state_->GatheredSameVersion(id, queued[0].requestedVersion, U8("ok"));
  }
}

TEST_F(GatherStateTest, AnnouncedVersionsQueueOnlyForSitesRequestedRecently) {
  const TimeInterval hour = 3600 * TimeInterval::Second();
  const uint32_t recent = Committed(kExternal, 3);
  const uint32_t old = Committed(kServer + "OldExternal", 3);
  // The old site was last requested 25 hours before the announcement, the recent one 23.
  Advance(2 * hour);
  state_->MarkRequestedGather(URL(Ref(kExternal)));
  Advance(23 * hour);
  log_.Take();

  EXPECT_FALSE(state_->NewSiteVersion(recent, 4, false));
  EXPECT_EQ(state_->QueuedRequests().size(), 1u);
  EXPECT_EQ(StatusOf(recent).ExpectedVersion(), 4u);
  EXPECT_TRUE(state_->NewSiteVersion(old, 4, false));
  EXPECT_EQ(StatusOf(old).ExpectedVersion(), 4u);
  EXPECT_EQ(Debug().back(),
            "NewSiteVersion, Not Queued Because Of elapsedTime, siteid = " + std::to_string(old));
  EXPECT_EQ(state_->QueuedRequests().size(), 1u);

  EXPECT_TRUE(state_->NewSiteVersion(recent, 4, false));
  EXPECT_EQ(Debug().back(), "NewSiteVersion, Not Queued Because Of Version match, version = 4 siteid = " +
                                std::to_string(recent));
  EXPECT_TRUE(state_->NewSiteVersion(4242, 4, false));

  // A last request in the future counts as stale.
  offset_ = 0;
  state_->MarkRequestedGather(URL(Ref(kExternal)));
  Advance(-hour);
  EXPECT_TRUE(state_->NewSiteVersion(recent, 5, false));
  EXPECT_EQ(StatusOf(recent).ExpectedVersion(), 5u);
}

TEST_F(GatherStateTest, AnnouncementsByHashAndForTheActionSite) {
  ASSERT_EQ(BitwiseCRC("123456789"), 0xFC891918u);
  const uint32_t external = Committed(kExternal, 3);
  const uint32_t action = Committed(Site("actionsite"), 0, Many({1}));
  log_.Take();

  const size_t before = QueueSize();
  EXPECT_TRUE(state_->NewSiteVersionByHash(9, BitwiseCRC(kExternal) ^ 1u, false));
  EXPECT_EQ(StatusOf(external).ExpectedVersion(), 3u);
  EXPECT_EQ(QueueSize(), before);
  EXPECT_FALSE(state_->NewSiteVersionByHash(9, BitwiseCRC(kExternal), false));
  EXPECT_EQ(StatusOf(external).ExpectedVersion(), 9u);
  EXPECT_EQ(state_->QueuedRequests().back().requestedVersion, VersionOrCRC::Integral(9));
  EXPECT_EQ(state_->QueuedRequests().back().committedVersion, 3u);

  // The action site is refused integral versions by the queueing rule, and takes a CRC.
  log_.Take();
  EXPECT_FALSE(state_->NewActionSiteVersion(77, false));
  EXPECT_EQ(Debug().back(), kIgnore + Site("actionsite"));
  EXPECT_EQ(QueueSize(), before + 1);
  EXPECT_FALSE(state_->NewActionSiteVersion(0xABCD, true));
  EXPECT_EQ(StatusOf(action).ExpectedManyVersionCRC(), 0xABCDu);
  EXPECT_EQ(state_->QueuedRequests().back().requestedVersion, VersionOrCRC::CRC(0xABCD));
  EXPECT_EQ(state_->QueuedRequests().back().currentManyVersion, Many({1}));
  EXPECT_TRUE(state_->NewActionSiteVersion(0xABCD, true));
  EXPECT_EQ(Debug().back(), "NewSiteVersion, Not Queued Because Of VersionCRC match, versionCRC = 43981");
}

TEST_F(GatherStateTest, ClientsAreToldByTheKindOfSite) {
  struct Case {
    std::string url;
    std::string call;
  };
  const Case cases[] = {
      {Site("actionsite"), "action 5,6"},
      {Site("opsite2"), "local " + Site("opsite2") + " 5,6"},
      {Site("CustomSite_Finance"), "local " + Site("CustomSite_Finance") + " 5,6"},
      {"http://relay.example:52311/", "local http://relay.example:52311/ 5,6"},
      {kExternal, "external " + kExternal + " 31"},
  };
  for (const Case& c : cases) {
    const uint32_t id = Queue(c.url, VersionOrCRC());
    state_->SuccessfulSiteGather(id, U8("new"), 31, Many({5, 6}), VersionOrCRC(), Folder(id, 31));
    EXPECT_EQ(notifications_->Take(), std::vector<std::string>{c.call}) << c.url;
    state_->NotifyClients(id);
    EXPECT_EQ(notifications_->Take(), std::vector<std::string>{c.call}) << c.url;
  }
  EXPECT_THROW(state_->NotifyClients(4242), NoSiteIDMatchesURL);
}

TimeObject Epoch(int64_t seconds) {
  return TimeObject(Instant::FromSeconds(seconds), TimeZone());
}

TEST_F(GatherStateTest, FirstEpochIsRecordedAndTheSameOneChangesNothing) {
  const uint32_t action = Committed(Site("actionsite"), 0, Many({2}));
  fs::create_directories(ContentPath() + "/manydirlists_" + std::to_string(action));
  fs::remove(StateFile());
  EXPECT_FALSE(state_->MaybeResetActionSiteEpoch(action, Epoch(1700000000)));
  EXPECT_EQ(state_->ActionSiteEpoch(), Epoch(1700000000));
  ASSERT_TRUE(fs::exists(StateFile()));
  EXPECT_NE(
      TestSupport::ReadFileBytes(StateFile()).find("ActionSiteEpoch=\"Tue, 14 Nov 2023 22:13:20 +0000\""),
      std::string::npos);
  EXPECT_TRUE(fs::exists(ContentPath() + "/manydirlists_" + std::to_string(action)));

  fs::remove(StateFile());
  EXPECT_FALSE(state_->MaybeResetActionSiteEpoch(action, Epoch(1700000000)));
  EXPECT_FALSE(fs::exists(StateFile()));

  // A change reported by an external site is refused before anything changes.
  const uint32_t external = Committed(kExternal, 4);
  fs::remove(StateFile());
  EXPECT_THROW(state_->MaybeResetActionSiteEpoch(external, Epoch(1800000000)), InvalidActionSiteEpoch);
  EXPECT_EQ(state_->ActionSiteEpoch(), Epoch(1700000000));
  EXPECT_EQ(state_->Statuses().size(), 2u);
  EXPECT_TRUE(fs::exists(ContentPath() + "/manydirlists_" + std::to_string(action)));
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_THROW(state_->MaybeResetActionSiteEpoch(4242, Epoch(1800000000)), NoSuchGatherSiteID);
}

TEST_F(GatherStateTest, ANewEpochForgetsEveryNonExternalSiteAndItsFolders) {
  const uint32_t action = Committed(Site("actionsite"), 0, Many({1}));
  const uint32_t op = Committed(Site("opsite4"), 0, Many({2}));
  const uint32_t external = Committed(kExternal, 5);
  ASSERT_FALSE(state_->MaybeResetActionSiteEpoch(action, Epoch(1700000000)));
  // A status whose ID has no URL any more.
  const uint32_t orphan = Committed(kServer + "Orphan", 2);
  map_->RemoveURLString(Ref(kServer + "Orphan"));

  const std::string a = std::to_string(action), e = std::to_string(external), o = std::to_string(op);
  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"enterprisemirror_" + a + "_120", false},
      {"EnterpriseMirror_" + e + "_5", true},
      {"manydirlists_" + a, false},
      {"manydirlists_", true},
      {"enterprisemirror_x_1", true},
      {"enterprisemirror_4242_1", true}, // an ID without URL
      {"manymirror_" + a + "_1", false},
      {"ManyMirror_" + o + "_7", false},
      {"manymirror_" + e + "_2", true},
      {"manymirror_", true},
      {"other_" + a, true},
  };
  for (const Entry& entry : entries) {
    fs::create_directories(ContentPath() + "/" + entry.name + "/inner");
    TestSupport::WriteFileBytes(ContentPath() + "/" + entry.name + "/inner/file", "x");
  }
  const std::string cache = Str(options_.GetGatherCacheLocation().PathRef());
  TestSupport::WriteFileBytes(cache + "/cached", "x");
  Queue(kExternal, VersionOrCRC::Integral(6));

  EXPECT_TRUE(state_->MaybeResetActionSiteEpoch(action, Epoch(1800000000)));
  for (const Entry& entry : entries)
    EXPECT_EQ(fs::exists(ContentPath() + "/" + entry.name), entry.stays) << entry.name;
  EXPECT_FALSE(fs::exists(cache));
  const std::map<uint32_t, SiteGatherStatus> statuses = state_->Statuses();
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses.count(external), 1u);
  EXPECT_EQ(statuses.count(orphan), 0u);
  EXPECT_EQ(map_->GetID(URL(Ref(Site("actionsite")))), 0u);
  EXPECT_EQ(map_->GetID(URL(Ref(Site("opsite4")))), 0u);
  EXPECT_EQ(map_->GetID(URL(Ref(kExternal))), external);
  EXPECT_EQ(state_->ActionSiteEpoch(), Epoch(1800000000));
  // The queue is not touched; the stored state has the new epoch and the external site only.
  EXPECT_EQ(QueueSize(), 1u);
  std::map<uint32_t, SiteGatherStatus> stored;
  TimeObject storedEpoch;
  LoadGatherStateXmlFromDisk(FileLocation(inbox_, U8("GatherState.xml")), stored, storedEpoch);
  EXPECT_EQ(storedEpoch, Epoch(1800000000));
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.count(external), 1u);

  // The forgotten sites come back under new IDs.
  Queue(Site("actionsite"), VersionOrCRC());
  EXPECT_GT(map_->GetID(URL(Ref(Site("actionsite")))), orphan);
}

// Eight threads queue, take and finish gathers of twenty sites while announcements and queries come in.
// Afterwards every pending version belongs to exactly one queued request and the other way round, and the
// stored state reads back as held in memory.
TEST_F(GatherStateTest, EightThreadsKeepQueueAndStatusesInStep) {
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i)
    urls.push_back(i % 4 == 0 ? Site("opsite" + std::to_string(i)) : kServer + "Ext" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> operations{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    while (!stop.load()) {
      const std::string& url = urls[pick(urls.size())];
      const VersionOrCRC version = pick(4) == 0   ? VersionOrCRC()
                                   : pick(2) == 0 ? VersionOrCRC::CRC(pick(5))
                                                  : VersionOrCRC::Integral(pick(5));
      switch (pick(6)) {
      case 0:
      case 1:
        state_->QueueSiteGatherRequest(URL(Ref(url)), version, 0, pick(2) == 0);
        break;
      case 2: {
        const std::unique_ptr<SiteGatherParams> request = state_->PopSiteGatherRequest();
        if (!request)
          break;
        const uint32_t id = request->siteID;
        switch (pick(4)) {
        case 0:
          state_->GatheredSameVersion(id, request->requestedVersion, U8("same"));
          break;
        case 1:
          state_->SuccessfulSiteGather(id, U8("new"), pick(100), Many({pick(9), pick(9)}),
                                       request->requestedVersion, Folder(id, 1));
          break;
        case 2:
          state_->FailedSiteGather(id, request->requestedVersion, U8("http failure code 404"));
          break;
        default:
          state_->RetrySiteGather(id, request->requestedVersion, U8("busy"));
          break;
        }
        break;
      }
      case 3:
        state_->NewSiteVersionByHash(pick(5), BitwiseCRC(url), pick(2) == 0);
        break;
      case 4:
        state_->CorruptedSiteGather(map_->GetID(URL(Ref(url))), pick(3), U8("damaged"), pick(2) == 0);
        break;
      default:
        state_->GetStatus(URL(Ref(url)));
        state_->HasSite(URL(Ref(url)));
        break;
      }
      ++operations;
    }
  };
  // Failures go to "debug", which nobody reads here: the lines would only slow the threads down.
  Set("_QRNGather_Log_GatherFailedAsError", "0");
  SetNamedLogLineFilter([](const UStringRef<UTF8>& name) noexcept { return Str(name) != "debug"; });
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back(worker, 1000 + t);
  // A count of operations rather than a time: a loaded machine under a sanitizer runs few a second.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
  while (operations.load() <= 1000u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& t : threads)
    t.join();
  SetNamedLogLineFilter(nullptr);
  EXPECT_GT(operations.load(), 1000u);

  // Every popped request got its outcome, so what is pending is exactly what waits.
  const std::vector<SiteGatherParams> queued = state_->QueuedRequests();
  std::map<uint32_t, std::multiset<VersionOrCRC>> waiting;
  for (const SiteGatherParams& request : queued)
    if (!request.unsubscribe)
      waiting[request.siteID].insert(request.requestedVersion);
  const std::map<uint32_t, SiteGatherStatus> statuses = state_->Statuses();
  for (const auto& [id, versions] : waiting) {
    ASSERT_EQ(statuses.count(id), 1u) << id;
    const std::set<VersionOrCRC> distinct(versions.begin(), versions.end());
    EXPECT_EQ(distinct.size(), versions.size()) << "two queued requests for one version of site " << id;
    EXPECT_EQ(statuses.at(id).PendingVersions(), distinct) << id;
  }
  for (const auto& [id, status] : statuses) {
    if (waiting.count(id) == 0) {
      EXPECT_TRUE(status.PendingVersions().empty()) << id;
    }
  }
  EXPECT_LE(statuses.size(), urls.size());

  ASSERT_TRUE(state_->WriteToDisk());
  std::map<uint32_t, SiteGatherStatus> stored;
  TimeObject epoch;
  LoadGatherStateXmlFromDisk(FileLocation(inbox_, U8("GatherState.xml")), stored, epoch);
  ASSERT_EQ(stored.size(), statuses.size());
  for (const auto& [id, status] : statuses) {
    ASSERT_EQ(stored.count(id), 1u) << id;
    EXPECT_EQ(stored.at(id).CommittedVersion(), status.CommittedVersion()) << id;
    EXPECT_EQ(stored.at(id).CommittedManyVersion(), status.CommittedManyVersion()) << id;
  }
}

} // namespace
