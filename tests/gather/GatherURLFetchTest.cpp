// The gather fetches against the python3 gather parent through the real parent requester: what goes out, what
// reaches the handler and the target file, and how each failure of the transfer is reported.

#include "gather/GatherURLFetch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "gather/DirectoryHeaderHandler.h"
#include "gather/GatherParentSupport.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "support/FileTestSupport.h"

namespace {

using GatherParentTesting::GatherParent;
using GatherParentTesting::RefusingPort;
using ParentRequestTesting::Environment;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class GatherURLFetchTest : public ParentRequestTesting::ParentRequestTest {
protected:
  void SetUp() override {
    ParentRequestTest::SetUp();
    SetParent(parent_.Url(""));
    requester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, stop_);
  }

  std::string Target(const std::string& name = "body") const { return files_ / name; }

  GatherParent parent_{pki_.serverCertificate, pki_.serverKey};
  TestSupport::TempDir files_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  HTTPRequestOptions options_;
};

TEST_F(GatherURLFetchTest, AnyAnsweredStatusFillsTheTargetAndReachesTheHandler) {
  for (const char* scheme : {"http", "https"}) {
    for (const int status : {200, 404}) {
      SCOPED_TRACE(std::string(scheme) + " " + std::to_string(status));
      parent_.AnswerAll(R"({"status": )" + std::to_string(status) +
                        R"(, "body": "listing text", "fields": [["x-qrngather-fullsite-size", "77"]]})");
      DirectoryHeaderHandler handler;
      GetURL(URL(Ref(parent_.Url("/files/list", scheme))), Loc(Target()), handler, stop_, *requester_,
             options_);
      EXPECT_EQ(handler.Status(), static_cast<uint32_t>(status));
      EXPECT_EQ(handler.fullsiteSize, 77u);
      EXPECT_EQ(handler.ContentLength(), 12u);
      EXPECT_EQ(TestSupport::ReadFileBytes(Target()), "listing text");
    }
  }
  EXPECT_EQ(parent_.Requests().back().tls, 1);
}

TEST_F(GatherURLFetchTest, EachTransferFailureKeepsItsCodeAndNamesTheURLWithoutItsUserInformation) {
  const RefusingPort refusing;
  struct Case {
    std::string name;
    std::string url;
    std::string answer;
    int code;
  };
  const Case cases[] = {
      {"refused", "http://user:secret@127.0.0.1:" + std::to_string(refusing.Port()) + "/site/file", "{}", 7},
      {"unknown host", "http://no-such-host.invalid/site/file", "{}", 6},
      {"stalled body", parent_.Url("/site/stalled"), R"({"bodysize": 4000, "stall": true})", 28},
      {"reset mid-body", parent_.Url("/site/reset"), R"({"bodysize": 200000, "reset": true})", 56},
  };
  // The stall ends by the inactivity time-out.
  options_.inactivityTimeout = TimeInterval(1000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent_.AnswerAll(c.answer);
    DirectoryHeaderHandler handler;
    try {
      GetURL(URL(Ref(c.url)), Loc(Target()), handler, stop_, *requester_, options_);
      ADD_FAILURE() << "no failure";
    } catch (const GatherURLFailure& e) {
      EXPECT_EQ(e.Code(), c.code);
      std::string shown = c.url;
      const std::size_t at = shown.find("user:secret@");
      if (at != std::string::npos)
        shown.erase(at, 12);
      const std::string message = Str(e.uwhat());
      EXPECT_EQ(message.rfind("GetURL failure on " + shown + ": ", 0), 0u) << message;
      EXPECT_GT(message.size(), ("GetURL failure on " + shown + ": ").size()) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
  }
}

TEST_F(GatherURLFetchTest, AFailureWhileTheServiceStopsIsACancellation) {
  const RefusingPort refusing;
  UnixPlatform::Event stopping;
  stopping.SetEvent();
  parent_.AnswerAll(R"({"bodysize": 200000, "reset": true})");
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x", parent_.Url("/site/reset")}) {
    SCOPED_TRACE(url);
    DirectoryHeaderHandler handler;
    EXPECT_THROW(GetURL(URL(Ref(url)), Loc(Target()), handler, stopping, *requester_, options_),
                 GatherCancelled);
  }
  // A fetch that succeeds is no failure, stop or not.
  parent_.AnswerAll(R"({"body": "ok"})");
  DirectoryHeaderHandler handler;
  GetURL(URL(Ref(parent_.Url("/site/ok"))), Loc(Target()), handler, stopping, *requester_, options_);
  EXPECT_EQ(TestSupport::ReadFileBytes(Target()), "ok");
}

TEST_F(GatherURLFetchTest, ATargetThatCannotBeCreatedFailsWithCodeTwoAfterTheHandlerSawTheHead) {
  parent_.AnswerAll(R"({"body": "data", "fields": [["x-qrngather-fullsite-url", "/full"]]})");
  DirectoryHeaderHandler handler;
  try {
    GetURL(URL(Ref(parent_.Url("/site/file"))), Loc(files_ / "missing/dir/file"), handler, stop_, *requester_,
           options_);
    ADD_FAILURE() << "no failure";
  } catch (const GatherURLFailure& e) {
    EXPECT_EQ(e.Code(), 2);
    EXPECT_EQ(Str(e.uwhat()).rfind("GetURL failure on " + parent_.Url("/site/file") + ": ", 0), 0u);
  }
  EXPECT_EQ(Str(handler.fullsiteUrl.Ref()), "/full");
}

TEST_F(GatherURLFetchTest, AnEmptyTargetWritesNoFileAndStillHandsTheHeadOn) {
  parent_.AnswerAll(R"({"body": "counted only", "fields": [["x-qrn-http-local-addr", "/files/"]]})");
  DirectoryHeaderHandler handler;
  GetURL(URL(Ref(parent_.Url("/site/file"))), FileLocation(), handler, stop_, *requester_, options_);
  EXPECT_EQ(Str(handler.httpLocalAddr.Ref()), "/files/");
  EXPECT_TRUE(TestSupport::Entries(files_.Path()).empty());
}

TEST_F(GatherURLFetchTest, AnAnswerHeadOverItsLimitFailsTheFetch) {
  const std::string value(1000, 'v');
  std::string fields;
  for (int i = 0; i < 70; ++i)
    fields +=
        std::string(i == 0 ? "" : ", ") + R"(["x-filler-)" + std::to_string(i) + R"(", ")" + value + R"("])";
  parent_.AnswerAll(R"({"body": "data", "fields": [)" + fields + "]}");
  DirectoryHeaderHandler handler;
  EXPECT_THROW(
      GetURL(URL(Ref(parent_.Url("/site/big"))), Loc(Target()), handler, stop_, *requester_, options_),
      GatherURLFailure);
  EXPECT_EQ(handler.Status(), 0u);
  // Just below the limit the head goes through.
  fields.clear();
  for (int i = 0; i < 60; ++i)
    fields +=
        std::string(i == 0 ? "" : ", ") + R"(["x-filler-)" + std::to_string(i) + R"(", ")" + value + R"("])";
  parent_.AnswerAll(R"({"body": "data", "fields": [)" + fields + "]}");
  GetURL(URL(Ref(parent_.Url("/site/big"))), Loc(Target()), handler, stop_, *requester_, options_);
  EXPECT_EQ(handler.Status(), 200u);
}

TEST_F(GatherURLFetchTest, TheListingRequestCarriesItsLinesInOrderAndTheTimeAfterTheQuery) {
  parent_.AnswerAll(R"({"body": "listing"})");
  DirectoryHeaderHandler handler;
  handler.SetRequestFrom(SiteGatherParams());
  const std::time_t before = std::time(nullptr);
  GetURLDirectory(URL(Ref(parent_.Url("/cgi-bin/list?url=a&b=c"))), Loc(Target()), handler, stop_,
                  *requester_, options_);
  const std::time_t after = std::time(nullptr);
  const auto requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& target = requests[0].target;
  const std::string prefix = "/cgi-bin/list?url=a&b=c&Time=";
  ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
  const long long time = std::stoll(target.substr(prefix.size()));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  // The lines go out as header fields, names lower-cased and sorted; their order is the handler's test.
  std::vector<std::string> ours;
  for (const auto& [name, value] : requests[0].headers)
    if (name.rfind("x_", 0) == 0 || name == "pragma" || name == "cache-control")
      ours.push_back(name + ": " + value);
  const std::vector<std::string> expected = {
      "cache-control: no-cache",         "pragma: no-cache",
      "x_kelvar_client_site_version: 0", "x_kelvar_client_valid: true",
      "x_kelvar_directory: signed",      "x_kelvar_last_server_date: <enterprisemirror>"};
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(requests[0].Header("user-agent").rfind("(Kelvar QRNGather ", 0), 0u)
      << requests[0].Header("user-agent");
}

TEST_F(GatherURLFetchTest, APrefixTakesTheURLsLastComponent) {
  parent_.AnswerAll(R"({"body": "file"})");
  struct Case {
    std::string url;
    std::string prefix;
    std::string target;
  };
  const Case cases[] = {
      {parent_.Url("/sites/one/abc123"), "", "/sites/one/abc123"},
      {"http://elsewhere.invalid/sites/two/def456", parent_.Url("/files/"), "/files/def456"},
      {"nofolder", parent_.Url("/files/"), "/files/nofolder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GetURL(URL(Ref(c.url)), Loc(Target()), Ref(c.prefix), stop_, *requester_, options_);
    const auto requests = parent_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().Header("user-agent").rfind("(Kelvar QRNGather ", 0), 0u);
  }
}

TEST(GatherURLTimeTest, TheTimeGoesAfterTheQueryAndBeforeTheFragment) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/p", "http://h/p?Time=5"},
      {"http://h/p?a=1", "http://h/p?a=1&Time=5"},
      {"http://h/p?", "http://h/p?Time=5"},
      {"http://h/p?a=1#frag", "http://h/p?a=1&Time=5#frag"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Str(WithTimeParameter(URL(Ref(c.url)), 5).UTextWithFragment()), c.expected) << c.url;
}

} // namespace
