/*
 * Posts target lists over real HTTP to the download request plug-in, running in a server on a
 * loopback port, and compares the replies with what the manager recorded and asked upstream. The
 * fixture builds the plug-in on the settings, cache and manager of its base fixture and runs the
 * server in a thread of its own. Requests go out through curl, or through a python client where
 * many must be open at once. An answer only shows what the plug-in said, so the tests call
 * DoWork() before they look at states and upstream batches.
 */
#include "downloads/DownloadRequestPlugIn.h"

#include <boost/ptr_container/ptr_vector.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/LoopbackListenSupport.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace DownloadManagerTesting;
using TestSupport::RunCommand;

constexpr uint64_t kBodyLimit = 1048576;

// The body limit is read once per process.
class BodyLimitEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // These scratch settings need to last only until the assertion below has made the first read.
    TestSupport::SettingsRoot settings;
    RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                         U8("BodySizeLimit"), 1);
    ASSERT_EQ(HTTPBodySizeLimit(), kBodyLimit);
  }
};
// Registered during static initialisation, so before any test runs; googletest owns the object and
// deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BodyLimitEnvironment);

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

std::string Line(const T& target) {
  return Str(DownloadRequestTargetToText(target).Ref());
}

class DownloadRequestPlugInTest : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    Set("_QRNGather_Download_MaxDownloadJobs", "0"); // queued targets stay visible as QUEUED
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = NullOr<FileLocation>();
    configuration_.UseKeepAlive = true;
    auto plugIn = std::make_unique<DownloadRequestPlugIn>(settings_, *cache_, *manager_);
    // Taken before the move: the registry owns the plug-in from then on, and the thread limit test
    // still has to ask it for its counts.
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    // The port is known only once the sockets are open, and it has to be in the configuration
    // before the server is constructed from it.
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, serverStop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  // The event ends Run(), the join waits for it, and only then may the server and the base
  // fixture's objects go. joinable() covers a SetUp that failed before the thread was started,
  // since googletest calls TearDown even then.
  void TearDown() override {
    serverStop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    ManagerFixture::TearDown();
  }

  // The empty Expect header stops curl from waiting for a 100 Continue before it sends a large
  // body.
  Reply Send(const std::string& curlArguments) {
    const std::string out = RunCommand("curl -s --max-time 120 -H Expect: -o " + (work_ / "body") +
                                       " -w '%{http_code} %{content_type}' " + curlArguments)
                                .output;
    Reply reply;
    // With "200 text/plain" the first three characters are the status, the fourth is the space,
    // and the type starts at offset 4. curl prints 000 when no response came, which reads as
    // status 0.
    reply.status = std::stoi(out.substr(0, 3));
    reply.type = out.size() > 4 ? out.substr(4) : "";
    reply.body = TestSupport::Exists(work_ / "body") ? TestSupport::ReadFileBytes(work_ / "body") : "";
    return reply;
  }
  Reply Post(const std::string& body, const std::string& path = "DownloadRequest") {
    TestSupport::WriteFileBytes(work_ / "request", body);
    // --data-binary keeps line ends as they are, which a line-based request needs; plain --data
    // would strip them from the file.
    return Send("--data-binary @" + (work_ / "request") + " " + Url(path));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir work_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  DownloadRequestPlugIn* plugIn_ = nullptr;
  UnixPlatform::Event serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(DownloadRequestPlugInTest, OnlyPostsAreTaken) {
  for (const char* path : {"DownloadRequest", "cgi-bin/DownloadRequest"}) {
    const Reply get = Send(Url(path));
    EXPECT_EQ(get.status, 405) << path;
    EXPECT_EQ(get.body, "Only HTTP POSTs are allowed.");
    // A method name in lower case never reaches an endpoint: the server refuses it first.
    EXPECT_EQ(Send("-X post " + Url(path)).status, 501);
    const Reply empty = Post("0\n", path);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.type, "text/plain; charset=UTF-8");
    EXPECT_EQ(empty.body, "0\n");
  }
}

TEST_F(DownloadRequestPlugInTest, AnswersFromTheCacheAndQueuesWhatIsMissing) {
  for (const char* path : {"DownloadRequest", "cgi-bin/DownloadRequest"}) {
    SCOPED_TRACE(path);
    // The second pass uses ids 11 to 13 instead of 1 to 3, because cache and records of the first
    // pass are still there.
    const int base = path[0] == 'c' ? 10 : 0;
    const T recorded = Dynamic(base + 1);
    const T unrecorded = Dynamic(base + 2);
    const T missing = Dynamic(base + 3);
    Cache(ContentOf(recorded));
    Cache(ContentOf(unrecorded));
    check_->MarkCompleted(recorded);
    upstream_.batches.clear();
    // Line ends are mixed on purpose of coverage: \n, \r\n and none after the last line. The
    // missing target is sent twice and gets two answer lines, but is asked upstream once.
    const Reply reply =
        Post("0\n" + Line(recorded) + "\n" + Line(unrecorded) + "\r\n" + Line(missing) + "\n" + Line(missing),
             path);
    ASSERT_EQ(reply.status, 200);
    const auto answer = [](const T& t, const char* status) {
      return "aid=1,index=null,sha1=" + t.Hashes()[0].AsHexString() + ",status=" + status + "\n";
    };
    EXPECT_EQ(reply.body, "0\n" + answer(recorded, "Available") + answer(unrecorded, "Available") +
                              answer(missing, "InProcess") + answer(missing, "InProcess"));
    manager_->DoWork();
    EXPECT_EQ(State(recorded), "COMPLETED") << "not queued";
    EXPECT_EQ(State(unrecorded), "QUEUED") << "queued here, so that a record is made";
    ASSERT_EQ(upstream_.batches.size(), 1u);
    EXPECT_EQ(upstream_.batches[0].size(), 1u) << "asked of the parent once";
    EXPECT_TRUE(upstream_.batches[0][0] == missing);
  }
}

TEST_F(DownloadRequestPlugInTest, ARefusedBodyQueuesNothing) {
  const T first = Dynamic(1);
  const T second = Dynamic(2);
  // Empties the recorder, so that the count at the end covers these two posts alone.
  log_.Take("debug");
  const std::string bad = "aid=1,index=2,sha1=null,size=null,url=u,md4=00";
  const struct {
    std::string body;
    int status;
    const char* answer;
  } cases[] = {
      {"0\n" + Line(first) + "\n" + Line(second) + "\n" + bad + "\n", 500,
       "The download request could not be read."},
      {"0\n" + Line(first) + "\n" + std::string(kBodyLimit, 'x'), 413, "The download request is too large."},
  };
  for (const auto& c : cases) {
    const Reply reply = Post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  manager_->DoWork();
  EXPECT_TRUE(upstream_.batches.empty());
  EXPECT_EQ(State(first), "none");
  EXPECT_EQ(State(second), "none");
  // The detail stays in the relay's own debug log.
  const std::vector<std::string> debug = log_.Take("debug");
  EXPECT_EQ(std::count_if(
                debug.begin(), debug.end(),
                [](const std::string& l) { return l.find("DownloadRequestPlugIn: ") != std::string::npos; }),
            1);
}

TEST_F(DownloadRequestPlugInTest, PastTheThreadLimitOnePostIsTurnedAway) {
  ASSERT_EQ(plugIn_->ThreadLimit(), 250u);
  std::string body = "0\n";
  // Each line is 76 bytes, so the body has 2 + 10000 * 76 = 760002 bytes and stays under the
  // limit.
  for (uint32_t n = 0; n < 10000; ++n) {
    char hex[41];
    std::snprintf(hex, sizeof hex, "%08x%032x", n, 0);
    body += "aid=1,index=null,sha1=" + std::string(hex) + ",size=1,url=u\n";
  }
  ASSERT_LT(body.size(), kBodyLimit);
  TestSupport::WriteFileBytes(work_ / "big", body);
  const std::string go = work_ / "go";
  std::string output;
  std::thread client([&] {
    output = RunCommand("python3 " + TestSupport::SupportFile("held_posts.py") + " " + std::to_string(port_) +
                        " 250 DownloadRequest " + (work_ / "big") + " " + go)
                 .output;
  });
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
  while (plugIn_->RunningThreads() < 250 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // process, and the go file would never be written.
  EXPECT_EQ(plugIn_->RunningThreads(), 250u);
  TestSupport::WriteFileBytes(go, "");
  client.join();
  EXPECT_EQ(output, "answered 250 busy 1 other 0\n");
  manager_->DoWork();
  ASSERT_EQ(upstream_.batches.size(), 1u);
  // 250 posts named the same 10000 targets, yet each target is asked for once.
  EXPECT_EQ(upstream_.batches[0].size(), 10000u);
}

} // namespace
