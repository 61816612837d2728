// The "kvsites" endpoint on a real server on loopback, curl and a raw socket as clients: files below the
// document root's "kvsites" folder, the refusals, and no plug-in thread for any of it.

#include "sitefiles/SiteFileDownloadPlugIn.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <thread>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "net/LoopbackListenSupport.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::RunCommand;

class SiteFileDownloadPlugInTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Site files are named in the deployment's content-file encoding.
    // Local names stay UTF-8, as the relay's start makes them.
    std::setlocale(LC_ALL, "C.UTF-8");
    InitializeEncoding("windows-1252", false);
    // A request thread would be refused at once: the endpoint must never need one.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("HTTPServer"),
                                                    U8("ThreadLimit"), U8("kvsites"), U8("0")));
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    std::filesystem::create_directories(root_ / "kvsites/a");
    TestSupport::WriteFileBytes(root_ / "kvsites/a/b.txt", content_);
    TestSupport::WriteFileBytes(root_ / "kvsites/a/\xC3\xA9.txt", "accent");
    TestSupport::WriteFileBytes(root_ / "secret.txt", "outside");
    TestSupport::WriteFileBytes(root_ / "kvsites/x", "inside x");
  }
  void TearDown() override {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
  }
  void Start() {
    auto plugIn = std::make_unique<SiteFileDownloadPlugIn>();
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    thread_ = std::thread([this] {
      server_->Run();
      DoThreadExitRoutines();
    });
  }
  // "{status} {body}" through curl.
  std::string Curl(const std::string& target, const std::string& options = "") const {
    return RunCommand("curl -s --path-as-is --max-time 20 -o - -w ' %{http_code}' " + options +
                      " 'http://127.0.0.1:" + std::to_string(port_) + target + "'")
        .output;
  }

  const std::string content_ = std::string(4096, 'k') + "end";
  TestSupport::SettingsRoot settings_;
  TestSupport::InstalledServerLogger serverLog_;
  TestSupport::TempDir root_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  SiteFileDownloadPlugIn* plugIn_ = nullptr;
  EventMaster stop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(SiteFileDownloadPlugInTest, AGetSendsTheFileBelowTheRootsKvsitesFolder) {
  Start();
  EXPECT_EQ(plugIn_->ThreadLimit(), 0u);
  EXPECT_EQ(Curl("/kvsites/a/b.txt"), content_ + " 200");
  // The path is mapped as written: the endpoint's name matches in any case, the folder does not.
  const std::string upper = Curl("/KVSITES/a/b.txt");
  EXPECT_EQ(upper.substr(upper.size() - 3), "404");
  // Not UTF-8 once decoded: read in the content-file encoding, which names the same file.
  EXPECT_EQ(Curl("/kvsites/a/%E9.txt"), "accent 200");
  EXPECT_EQ(Curl("/kvsites/a/%C3%A9.txt"), "accent 200");
  EXPECT_EQ(plugIn_->RunningThreads(), 0u);
  EXPECT_EQ(serverLog_.Starting("critical", ""), 0u) << serverLog_.All();
}

TEST_F(SiteFileDownloadPlugInTest, OtherMethodsAndUnsafePathsAreRefused) {
  Start();
  struct Case {
    std::string target;
    std::string options;
    std::string status;
  };
  const Case cases[] = {
      {"/kvsites/a/b.txt", "-X POST --data-binary body", "405"},
      {"/kvsites/a/b.txt", "-X PUT --data-binary body", "405"},
      {"/kvsites/a/b.txt", "-X DELETE", "405"},
      {"/kvsites/a/%2e%2e/%2e%2e/secret.txt", "", "400"},
      {"/kvsites/a/../../secret.txt", "", "400"},
      {"/kvsites/a/%2e%2e%2f%2e%2e%2fsecret.txt", "", "400"},
      {"/kvsites/a/b.txt%00.png", "", "400"},
      {"/kvsites/%00", "", "400"},
      {"/kvsites/a/missing.txt", "", "404"},
  };
  // A name that could leave the folder or cut a name short is refused before any lookup (400).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.options);
    const std::string out = Curl(c.target, c.options);
    EXPECT_EQ(out.substr(out.size() - 3), c.status) << out;
    EXPECT_EQ(out.find("outside"), std::string::npos);
    EXPECT_EQ(out.find(content_), std::string::npos);
  }
  EXPECT_EQ(plugIn_->RunningThreads(), 0u);
}

TEST_F(SiteFileDownloadPlugInTest, NoFileServingGets501) {
  configuration_.ServeFiles = false;
  Start();
  for (const char* options : {"", "-X POST --data-binary body"}) {
    SCOPED_TRACE(options);
    const std::string out = Curl("/kvsites/a/b.txt", options);
    EXPECT_EQ(out.substr(out.size() - 3), "501");
    EXPECT_EQ(out.find(content_), std::string::npos);
  }
}

} // namespace
