// The relay's start-up routine driven inside the test program rather than through the binary: a forked
// child runs the service shell and its run function (RunRelayService and the chain below it) over a
// temporary system root until its port answers; a stop signal then ends the routine in order. The child
// holds the process-wide state a start sets up (signals, the stop event, the storage directory, the
// instance lock, the crypto library), so this process stays as it was.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/Lines.h"
#include "platform/FileOperations.h"
#include "platform/StoragePath.h"
#include "startup/RunRelayService.h"
#include "startup/SystemService.h"
#include "startup/internal/ServiceSignals.h"
#include "support/FileTestSupport.h"
#include "support/LogTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::Join;
using TestSupport::Loc;
using TestSupport::LogTexts;

std::string ClientSetting(const std::string& section, const std::string& name, const std::string& value) {
  return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_" + section + "_" + name +
         "]\nvalue = " + value + "\n\n";
}

std::size_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text)
      return i;
  return texts.size();
}

// Where the child writes the names of the threads left once the run function has returned.
std::string gThreadsLeftFile;

// The run function, then the kernel's names of the threads still there, one a line.
void RunAndListThreadsLeft() {
  RunRelayService();
  std::string names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    try {
      names += TestSupport::ReadFileBytes(entry.path() / "comm");
    } catch (...) {
      // The thread ended while listed.
    }
  }
  TestSupport::WriteFileBytes(gThreadsLeftFile, names);
}

class StartupRoutineTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* d : {"var", "var/opt", "var/opt/QRNRelay", "var/opt/QRNRelay/wwwrootqrn",
                          "var/opt/QRNClient", "var/log", "var/tmp", "store"})
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0755), 0) << d;
    TestSupport::WriteFileBytes(root_ / "var/opt/QRNRelay/wwwrootqrn/index.html", kPage);
    // A deployment masthead that verifies under the build's test deployment: a start needs one.
    TestSupport::MastheadFixtures make(deployment_.Path());
    make.Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4567");
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\n",
        {{"Content-Type: text/plain\r\n", "The deployment."}});
    TestSupport::WriteFileBytes(root_ / "ActionSite.avdm", make.Sign(content, "owner", {"registrar"}));
    TestSupport::WriteFileBytes(
        root_ / "var/opt/QRNRelay/qrnrelay.config",
        "[Software\\Kelvar\\Razedaredu Riraro\\GlobalOptions]\nStoragePath = " + root_ / "store" + "\n\n" +
            ClientSetting("HTTPServer", "PortNumber", std::to_string(port_.Port())) +
            ClientSetting("HTTPServer", "BindAddressList", "127.0.0.1"));
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // The child: what main does before the service shell, then the shell in the foreground.
  [[noreturn]] void RunRelayInChild() {
    ServiceSignals::BlockStopSignals();
    FixProcessLocale();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    ::setenv("QRNClientActionMastheadPath", (root_ / "ActionSite.avdm").c_str(), 1);
    // The crypto library is opened from beside the executable: here the build tree's links to it.
    StoragePath::SetExecutableLocation(FileLocation(U8(QRN_TEST_CRYPTO_LIB_DIR)));
    gThreadsLeftFile = root_ / "threads-left";
    SystemService service(U8("QRNRelay"), U8("Kelvar Enterprise QRNRelay"), &RunAndListThreadsLeft, &Stop);
    char name[] = "StartupRoutineTest";
    char foreground[] = "-noservice";
    char* argv[] = {name, foreground, nullptr};
    std::exit(service.RegisterService(2, argv));
  }

  // The exit status; -1 when the child did not end within the limit, 256 + the signal when one ended it.
  int WaitForEnd(Clock::duration limit) {
    const auto end = Clock::now() + TestSupport::Scaled(limit);
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool ChildAlive() {
    int status = 0;
    return ::waitpid(child_, &status, WNOHANG) == 0;
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_.Port()) + "/" + path;
  }

  std::vector<std::string> Log() const { return LogTexts(root_ / "var/log/QRNRelay.log"); }

  static constexpr const char* kPage = "<html>served by the routine</html>\n";
  TestSupport::TempDir root_;
  TestSupport::TempDir deployment_;
  // Held until the relay binds it too: connections are refused until it listens.
  TestSupport::HeldPort port_;
  pid_t child_ = 0;
};

TEST_F(StartupRoutineTest, ServesUntilTheStopRequestAndThenShutsDownInOrder) {
  child_ = ::fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0)
    RunRelayInChild();

  // Listening: the file below the server root comes back through the relay's server.
  std::string body;
  const auto deadline = Clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
  while (Clock::now() < deadline && ChildAlive()) {
    const TestSupport::CommandResult fetched =
        TestSupport::RunCommand("curl -s --max-time 20 " + Url("index.html"));
    if (fetched.status == 0) {
      body = fetched.output;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every request passed the epoch check, and with it the refresh of the masthead the routine built.
  ASSERT_EQ(body, kPage) << Join(Log());
  const auto code = [this](const std::string& path) {
    return TestSupport::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + Url(path))
        .output;
  };
  // The components before the server were built over the temporary root: the connectivity file the download
  // directory got is served.
  EXPECT_EQ(code("kvmirror/downloads/ConnectivityTest"), "200");
  // A folder is answered 404: the server serves files by name only.
  EXPECT_EQ(code(""), "404");

  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(std::chrono::seconds(60)), 0) << Join(Log());
  const std::vector<std::string> texts = Log();
  const std::size_t stop = IndexOf(texts, "QRN Relay received stop request");
  const std::size_t shutdown = IndexOf(texts, "QRN Relay shutting down");
  ASSERT_LT(stop, texts.size()) << Join(texts);
  ASSERT_LT(shutdown, texts.size()) << Join(texts);
  EXPECT_LT(stop, shutdown) << Join(texts);
  // Every component's threads ended with it: only the process's first thread and the service shell's stop
  // thread are left.
  std::vector<std::string> left = SplitLines(TestSupport::ReadFileBytes(root_ / "threads-left"));
  std::sort(left.begin(), left.end());
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own threads carry the process's name too: under it only the named ones count.
  left.erase(std::unique(left.begin(), left.end()), left.end());
#endif
  EXPECT_EQ(left, (std::vector<std::string>{"ServiceStop", "startup_Startup"})) << Join(left);
}

} // namespace
