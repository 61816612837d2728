// The connectivity test of the gather main loop against the python3 gather parent through the real parent
// requester: which requests go out for which settings, the result word stored, the verdict, and the debug
// line of an answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ClientSettings.h"
#include "config/SubsectionStore.h"
#include "gather/GatherMain.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherParentSupport.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "support/NamedLogRecorder.h"

namespace {

using GatherParentTesting::GatherParent;
using GatherParentTesting::RefusingPort;
using ParentRequestTesting::Environment;
using TestSupport::Ref;
using TestSupport::Str;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class GatherConnectivityTest : public ParentRequestTesting::ParentRequestTest {
protected:
  void SetUp() override {
    ParentRequestTest::SetUp();
    requester_ = std::make_unique<RelayHTTPRequester>(options_, tls12_, stop_);
  }

  static void Flag(const char* key, bool on) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(on ? "1" : "0")));
  }
  static void Mirror(const std::string& url) {
    ASSERT_TRUE(UnixPlatform::GatherServiceSettingStore().SetString(U8("DownloadMirror URL"), Ref(url)));
  }
  static void External(const std::string& url) {
    SetSetting("QRNGather", "ConnectivityTest", "ExternalURL", url);
  }
  void Answers(int mirror, int external) const {
    parent_.Script(R"({"answers": {"ConnectivityTest": {"status": )" + std::to_string(mirror) +
                   R"(}, "qrnsupport": {"status": )" + std::to_string(external) +
                   R"(}, "*": {"status": 599}}})");
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : parent_.Requests())
      targets.push_back(request.target);
    return targets;
  }

  GatherParent parent_{pki_.serverCertificate, pki_.serverKey};
  GatherOptionsManager options_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  TestSupport::NamedLogRecorder log_;
};

TEST_F(GatherConnectivityTest, ResultWordVerdictAndRequestsForEachSetting) {
  const std::string mirror = parent_.Url("/mirror");
  const std::string external = parent_.Url("/cgi-bin/kvgather/qrnsupport");
  struct Case {
    const char* name;
    bool parent;
    std::string mirror;
    bool internet;
    std::string external;
    int mirrorStatus;
    int externalStatus;
    uint32_t word;
    bool verdict;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"both sources off", false, mirror, false, external, 200, 200, 0, false, {}},
      {"parent on, no mirror URL", true, "", false, external, 200, 200, 1, false, {}},
      {"mirror answers 200", true, mirror, false, "", 200, 200, 7, true, {"/mirror/ConnectivityTest"}},
      {"mirror answers 404", true, mirror, false, "", 404, 200, 3, false, {"/mirror/ConnectivityTest"}},
      {"mirror answers 204", true, mirror, false, "", 204, 200, 3, false, {"/mirror/ConnectivityTest"}},
      {"mirror answers 500", true, mirror, false, "", 500, 200, 3, false, {"/mirror/ConnectivityTest"}},
      {"mirror URL ending in a slash",
       true,
       mirror + "/",
       false,
       "",
       200,
       200,
       7,
       true,
       {"/mirror/ConnectivityTest"}},
      {"internet on without an external URL", false, mirror, true, "", 200, 200, 8, false, {}},
      {"parent off, external answers",
       false,
       mirror,
       true,
       external,
       200,
       200,
       24,
       true,
       {"/cgi-bin/kvgather/qrnsupport"}},
      {"external fails, mirror answers",
       true,
       mirror,
       true,
       external,
       200,
       404,
       15,
       true,
       {"/mirror/ConnectivityTest", "/cgi-bin/kvgather/qrnsupport"}},
      {"mirror fails, external answers",
       true,
       mirror,
       true,
       external,
       500,
       200,
       27,
       true,
       {"/mirror/ConnectivityTest", "/cgi-bin/kvgather/qrnsupport"}},
      {"both answer",
       true,
       mirror,
       true,
       external,
       200,
       200,
       31,
       true,
       {"/mirror/ConnectivityTest", "/cgi-bin/kvgather/qrnsupport"}},
      {"no mirror URL, external answers",
       true,
       "",
       true,
       external,
       200,
       200,
       25,
       true,
       {"/cgi-bin/kvgather/qrnsupport"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag("_QRNGather_Download_CheckParentFlag", c.parent);
    Flag("_QRNGather_Download_CheckInternetFlag", c.internet);
    Mirror(c.mirror);
    External(c.external);
    Answers(c.mirrorStatus, c.externalStatus);
    const std::size_t before = parent_.Requests().size();
    options_.SetConnectivityTestResult(0xDEAD);

    EXPECT_EQ(CheckConnectivity(options_, *requester_), c.verdict);
    EXPECT_EQ(options_.GetConnectivityTestResult(), c.word);
    std::vector<std::string> targets = Targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(targets, c.targets);
  }
}

TEST_F(GatherConnectivityTest, AMirrorURLEndingInABackslashGainsOnlyTheName) {
  Flag("_QRNGather_Download_CheckInternetFlag", false);
  Mirror(parent_.Url("/mirror\\"));
  Answers(200, 200);
  CheckConnectivity(options_, *requester_);
  const std::vector<std::string> targets = Targets();
  ASSERT_EQ(targets.size(), 1u);
  // However the transfer library writes the backslash, no slash came between it and the name.
  EXPECT_EQ(targets[0].rfind("ConnectivityTest"), targets[0].size() - 16);
  EXPECT_EQ(targets[0].find("/ConnectivityTest"), std::string::npos) << targets[0];
  EXPECT_EQ(targets[0].rfind("/mirror", 0), 0u) << targets[0];
}

TEST_F(GatherConnectivityTest, TheAnswersFieldsGoToTheDebugLog) {
  parent_.Script(R"({"answers": {"*": {"status": 200, "fields": [["X-Probe", "one"], ["X-Blank", ""]]}}})");
  const std::string url = parent_.Url("/mirror/ConnectivityTest");
  log_.Take();
  EXPECT_TRUE(RequestConnectivityTest(Ref(url), *requester_));
  const std::vector<std::string> debug = log_.Take("debug");
  ASSERT_EQ(debug.size(), 1u);
  const std::string& line = debug[0];
  EXPECT_EQ(line.rfind("ConnectionRequest to " + url + ". Response Headers are \n", 0), 0u) << line;
  EXPECT_NE(line.find("\nx-probe : one\n"), std::string::npos) << line;
  EXPECT_NE(line.find("\ncontent-length : 0\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("blank"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(GatherConnectivityTest, AFailedTransferOrABadURLIsAFailedTestNotAnException) {
  const RefusingPort refusing;
  const std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x",
                                         "not a url at all", ""};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    log_.Take();
    EXPECT_FALSE(RequestConnectivityTest(Ref(url), *requester_));
    const std::vector<std::string> debug = log_.Take("debug");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Exception testing connectivity: ", 0), 0u) << debug[0];
    EXPECT_GT(debug[0].size(), 32u);
  }
}

TEST_F(GatherConnectivityTest, TheExternalURLSettingIsEmptyByDefault) {
  EXPECT_EQ(Str(options_.GetConnectivityTestExternalUrl().Ref()), "");
  External("http://127.0.0.1:9/cgi-bin/kvgather/qrnsupport");
  EXPECT_EQ(Str(options_.GetConnectivityTestExternalUrl().Ref()),
            "http://127.0.0.1:9/cgi-bin/kvgather/qrnsupport");
}

} // namespace
