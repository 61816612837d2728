/*
 * Checks gather requests that start from masthead files or concern the deployment's own site.
 * Signed files are made with one set of certificates for the whole suite, while the masthead
 * collection and the environment variable naming the deployment file belong to the process and are
 * cleared after each test. A request passes from the file through verification into the collection
 * and the state's queue, where the tests pop it and look at its fields. A file that fails on the
 * way must leave queue, statuses and collection empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gather/GatherState.h"
#include "gather/GatherStateTestSupport.h"
#include "relay/DeploymentMasthead.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadTestSupport.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using TestSupport::Ref;

const std::string kGather = "http://root.example:52311/cgi-bin/kvgather/actionsite";

// Requests made from masthead files: the site they name is queued with the deployment's serial number.
class GatherStateMastheadTest : public GatherStateFixture {
protected:
  static void SetUpTestSuite() {
    // The fixtures work inside this directory, so it is created first and deleted last.
    // Certificates are issued once and shared by the tests.
    dir_ = new TestSupport::TempDir;
    make_ = new TestSupport::MastheadFixtures(dir_->Path());
    make_->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4567");
  }
  static void TearDownTestSuite() {
    delete make_;
    delete dir_;
  }
  // Without this the next test would find the mastheads and the deployment path of the one before.
  void TearDown() override {
    GatherStateFixture::TearDown();
    MastheadCollection::The().MakeEmpty();
    ::unsetenv("QRNClientActionMastheadPath");
  }

  static std::string Signed(const std::string& gather, const std::string& serial) {
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: " + gather +
            "\r\nx-vendik-site-name: ActionSite\r\nx-vendik-site-serial-number: " + serial + "\r\n",
        {{"Content-Type: text/plain\r\n", "The deployment."}});
    return make_->Sign(content, "owner", {"registrar"});
  }

  static TestSupport::TempDir* dir_;
  static TestSupport::MastheadFixtures* make_;
};

TestSupport::TempDir* GatherStateMastheadTest::dir_ = nullptr;
TestSupport::MastheadFixtures* GatherStateMastheadTest::make_ = nullptr;

TEST_F(GatherStateMastheadTest, MastheadsQueueTheirSiteWithTheDeploymentSerialNumber) {
  const std::string deployment = make_->Write("deployment.avdm", Signed(kGather, "7"));
  ::setenv("QRNClientActionMastheadPath", deployment.c_str(), 1);
  // Reads the file named by the environment variable, which therefore has to be set first.
  TheDeploymentMasthead().Update();
  ASSERT_EQ(TheDeploymentMasthead().SerialNumber(), 7u);

  // Another file of the site, with its own serial number: the request takes the deployment's, and the
  // collection gets the masthead again.
  const std::string other = kGather;
  const std::string masthead = make_->Write("other.avdm", Signed(other, "9"));
  // Emptied so that finding the masthead afterwards proves the request itself added it.
  MastheadCollection::The().MakeEmpty();
  state_->QueueSiteGatherRequest(Ref(masthead));
  EXPECT_TRUE(MastheadCollection::The().ExistsMastheadWithGatherURL(URL(Ref(other))));
  std::unique_ptr<SiteGatherParams> request = state_->PopSiteGatherRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(Str(request->siteURL.Ref()), other);
  EXPECT_EQ(request->siteID, map_->GetID(URL(Ref(other))));
  EXPECT_FALSE(request->requestedVersion.HasValue());
  // 7 is the deployment's serial number; the 9 in the requested file is not used.
  EXPECT_EQ(request->deploymentSerialNumber, 7u);
  EXPECT_FALSE(request->webUserInterface);
  // Finishes the first gather before the same site is queued again.
  state_->GatheredSameVersion(request->siteID, request->requestedVersion, U8("same"));

  state_->QueueWebUISiteGather(Ref(masthead));
  request = state_->PopSiteGatherRequest();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->webUserInterface);
  EXPECT_EQ(request->deploymentSerialNumber, 7u);
}

TEST_F(GatherStateMastheadTest, AClientAskingForTheDeploymentsSiteUsesNoShareAndWaitsBehindNothing) {
  const std::string deployment = make_->Write("deployment.avdm", Signed(kGather, "7"));
  // The collection must know the deployment's site beforehand: that is what sets it apart from the
  // made-up ones.
  MastheadCollection::The().AddFromFile(FileLocation(Ref(deployment)),
                                        MastheadTypes::Enterprise | MastheadTypes::ActionSite);
  ASSERT_TRUE(MastheadCollection::The().ExistsMastheadWithGatherURL(URL(Ref(kGather))));
  const IPAddressUnified client(127, 0, 0, 2);
  // Exactly as many new sites as one address may name, so one more unknown site would exceed the
  // share.
  for (uint32_t i = 0; i < GatherState::kNewSitesPerClient; ++i)
    state_->QueueClientNamedSiteGather(URL(Ref(Site("madeup" + std::to_string(i)))), client);
  // The address's share is used up, yet the deployment's own site is queued, ahead of the made-up ones.
  state_->QueueClientNamedSiteGather(URL(Ref(kGather)), client);
  const std::unique_ptr<SiteGatherParams> request = state_->PopSiteGatherRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(Str(request->siteURL.Ref()), kGather);
  // The request is not marked as named by a client, and though queued last it is popped first.
  EXPECT_FALSE(request->clientNamed);
}

TEST_F(GatherStateMastheadTest, AMastheadThatDoesNotVerifyQueuesNothing) {
  const std::string content = TestSupport::MastheadFixtures::Content(
      "x-vendik-site-gather-url: " + kGather + "\r\nx-vendik-site-name: ActionSite\r\n",
      {{"Content-Type: text/plain\r\n", "The deployment."}});
  // The content is wrapped without a valid signature, so the file can be read but does not verify.
  const std::string unsigned_ =
      make_->Write("unsigned.avdm", TestSupport::MastheadFixtures::WrapUnverified(content));
  EXPECT_ANY_THROW(state_->QueueSiteGatherRequestFromMasthead(Ref(unsigned_), false));
  EXPECT_ANY_THROW(state_->QueueSiteGatherRequest(Ref(make_->Dir() + "/missing.avdm")));
  EXPECT_TRUE(state_->QueuedRequests().empty());
  // Not even a status record may remain, since both calls raise before the site is entered.
  EXPECT_TRUE(state_->Statuses().empty());
  EXPECT_FALSE(MastheadCollection::The().ExistsMastheadWithGatherURL(URL(Ref(kGather))));
}

} // namespace
