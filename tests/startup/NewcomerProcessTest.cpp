// What a newcomer meets: README.md's run command as written (bash scripts/run_relay.sh, with the build
// directory of this test so that nothing is rebuilt) in a private root and network, started as the job that
// Ctrl-C reaches. It says when the relay serves, the curl of README.md answers then over HTTP and HTTPS,
// Ctrl-C ends it with status 0, and the log holds the ready line and none of the noise a newcomer used to
// see. A second run is the second instance README.md describes. The masthead a run of another build signed
// is signed again; one the script did not sign is never touched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "startup/RelayProcessTestSupport.h"

namespace {

using namespace RelayProcessTesting;

const char kReady[] = "Listening on port 52311 (HTTP and HTTPS)";
const char kTry[] = "Try: curl http://127.0.0.1:52311/index.html";
const char kMasthead[] = "opt/QRNRelay/ActionSite.avdm";

class NewcomerProcessTest : public RelayProcessTest {
protected:
  void Prepare() override {
    privateNetwork_ = true;
    // The run script writes its own configuration and masthead, and names the masthead in its own file.
    std::filesystem::remove(root_ / "opt/QRNRelay/qrnrelay.config");
    std::filesystem::remove(root_ / kMasthead);
    std::filesystem::remove_all(root_ / "opt/QRNRelay/store");
    environment_ = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + root_.Path(),
                    std::string("BUILD_DIR=") + QRN_BUILD_DIR};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name))
        environment_.push_back(std::string(name) + "=" + value);
  }

  // The script's job is its own process group, the relay in it: whatever a failed test leaves goes with it.
  void TearDown() override {
    for (const pid_t group : groups_)
      ::kill(-group, SIGKILL);
    RelayProcessTest::TearDown();
  }

  pid_t RunScript(const std::string& tag) {
    const pid_t pid =
        StartCommand({"bash", std::string(QRN_SOURCE_DIR) + "/scripts/run_relay.sh"}, tag, true);
    groups_.push_back(pid);
    return pid;
  }

  std::vector<pid_t> groups_;

  std::string Out(const std::string& tag) const {
    try {
      return TestSupport::ReadFileBytes(root_ / (tag + ".out"));
    } catch (...) {
      return "";
    }
  }

  // Waits until the script's output holds the text (or the script ended).
  bool WaitForOutput(pid_t pid, const std::string& tag, const std::string& text) {
    const auto end = Clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
    while (Clock::now() < end) {
      if (Out(tag).find(text) != std::string::npos)
        return true;
      if (!Alive(pid))
        return Out(tag).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The command's output in the script's network.
  std::string InNetworkOf(pid_t pid, const std::string& command) { return Output(InNetwork(pid) + command); }

  // Ctrl-C: SIGINT to the whole job.
  int Interrupt(pid_t pid) {
    ::kill(-pid, SIGINT);
    return WaitForEnd(pid, std::chrono::seconds(static_cast<int>(60 * TestSupport::TimeScale())));
  }

  void ExpectQuietLog() {
    const auto texts = Log();
    for (const char* noise : {"Socket shutdown error", "SocketBusyError", "Uncaught exception in plugin"})
      EXPECT_EQ(Find(texts, noise), std::string::npos) << noise << "\n" << Join(texts);
  }
};

TEST_F(NewcomerProcessTest, TheRunCommandSaysWhenItServesAndStopsQuietly) {
  const pid_t pid = RunScript("run");
  ASSERT_TRUE(WaitForOutput(pid, "run", std::string(kTry) + "\n"))
      << Out("run") << Errors("run") << Join(Log());
  const std::string out = Out("run");
  // The hint follows the ready line and comes nowhere before it.
  const std::size_t ready = out.find(std::string(kReady) + "\n");
  ASSERT_NE(ready, std::string::npos) << out;
  EXPECT_EQ(out.find("Try: curl"), out.find(kTry, ready)) << out;
  EXPECT_EQ(out.find("curl"), out.find("Try: curl") + 5) << out;
  EXPECT_NE(out.find("curl -k https://127.0.0.1:52311/index.html"), std::string::npos) << out;
  // README.md's curl, at once.
  const std::string page = InNetworkOf(pid, "curl -s http://127.0.0.1:52311/index.html");
  EXPECT_NE(page.find("<title>QRNRelay</title>"), std::string::npos) << page;
  EXPECT_EQ(InNetworkOf(pid, "curl -s -k https://127.0.0.1:52311/index.html"), page);
  EXPECT_EQ(Interrupt(pid), 0) << Errors("run") << Join(Log());
  auto texts = Log();
  EXPECT_EQ(Count(texts, kReady), 1u) << Join(texts);
  // The default configuration logs no debug lines.
  EXPECT_EQ(Find(texts, "Opening socket with IP address"), std::string::npos) << Join(texts);
  ExpectQuietLog();

  // The operator turns on the debug lines as the default configuration shows.
  const std::string config = root_ / "opt/QRNRelay/qrnrelay.config";
  ASSERT_EQ(std::system(("sed -i -e '/_QRNRelay_Log_Verbose]$/,/^# value/s/^# //' " + config).c_str()), 0);
  ::unlink(LogPath().c_str());
  const pid_t again = RunScript("again");
  ASSERT_TRUE(WaitForOutput(again, "again", std::string(kTry) + "\n")) << Out("again") << Errors("again");
  ASSERT_TRUE(WaitForLog("Opening socket with IP address")) << Join(Log());
  // Clients that go away with a reset, before and after their request.
  const std::string resets =
      "python3 -c 'import socket, struct\n"
      "for n in range(6):\n"
      "    s = socket.create_connection((\"127.0.0.1\", 52311))\n"
      "    if n % 2: s.sendall(b\"GET /index.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n\"); s.recv(1)\n"
      "    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack(\"ii\", 1, 0))\n"
      "    s.close()\n"
      "print(\"done\")'";
  EXPECT_EQ(InNetworkOf(again, resets), "done");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(InNetworkOf(again, "curl -s -k https://127.0.0.1:52311/index.html"), page);
  // A registration with no parent to go to: reset without an answer (curl's empty reply), one named line.
  EXPECT_EQ(InNetworkOf(again, "curl -s -o /dev/null -w '%{http_code}' "
                               "'http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe"
                               "?RequestType=RegisterMe&ClientVersion=10.0.1.2'"),
            "000");
  ASSERT_TRUE(
      WaitForLog("Registration not forwarded: the local agent's parent setting __Relay_Control_Server1 "
                 "is empty"))
      << Join(Log());

  // README.md's second instance: the terminal's text and status 0, the log's line; the first serves on.
  const pid_t second = RunScript("second");
  EXPECT_EQ(WaitForEnd(second), 0) << Errors("second");
  EXPECT_NE(Errors("second").find("QRNService is already running.\n"), std::string::npos) << Errors("second");
  EXPECT_EQ(Out("second").find(kReady), std::string::npos) << Out("second");
  EXPECT_TRUE(WaitForLog("Another instance of QRNRelay is already running! Exiting.")) << Join(Log());
  EXPECT_EQ(InNetworkOf(again, "curl -s http://127.0.0.1:52311/index.html"), page);

  EXPECT_EQ(Interrupt(again), 0) << Errors("again") << Join(Log());
  texts = Log();
  EXPECT_EQ(Count(texts, kReady), 1u) << Join(texts);
  EXPECT_EQ(Count(texts, "QRN Relay received stop request"), 1u) << Join(texts);
  EXPECT_EQ(Find(texts, "Registration not forwarded"), Find(texts, "Registration not forwarded: the local"));
  ExpectQuietLog();
}

// A masthead another build's run signed under its own test roots, and one that no run of the script made.
TEST_F(NewcomerProcessTest, OnlyAMastheadTheScriptSignedIsSignedAgain) {
  TestSupport::TempDir other;
  const std::string signer =
      "cd " + other.Path() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout registrar.key -out registrar.pem -days 30 "
      "-subj '/CN=Another Build Registrar' 2>/dev/null"
      " && openssl req -newkey rsa:2048 -nodes -keyout owner.key -out owner.csr "
      "-subj '/CN=Test Deployment Owner/O=QRN Test/name=Server:root.example' 2>/dev/null"
      " && openssl x509 -req -in owner.csr -CA registrar.pem -CAkey registrar.key -CAcreateserial -days 30 "
      "-out owner.pem 2>/dev/null";
  ASSERT_EQ(std::system(signer.c_str()), 0);
  const auto sign = [&](const std::string& text) {
    TestSupport::WriteFileBytes(
        other / "content.txt",
        "x-vendik-site-gather-url: http://root.example:52311/cgi-bin/kvgather/actionsite\r\n"
        "x-vendik-site-name: ActionSite\r\nx-vendik-site-serial-number: 1\r\n"
        "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
        "boundary=\"PARTS\"\r\n\r\n--PARTS\r\nContent-Type: text/plain\r\n\r\n" +
            text + "\r\n--PARTS--\r\n");
    EXPECT_EQ(
        std::system(("cd " + other.Path() +
                     " && openssl smime -sign -md sha256 -in content.txt -signer owner.pem -inkey owner.key "
                     "-certfile registrar.pem -out masthead")
                        .c_str()),
        0);
    return TestSupport::ReadFileBytes(other / "masthead");
  };

  // Not the script's: it says so and leaves the file as it was; the relay refuses it and ends with status 1.
  const std::string foreign = sign("The deployment.");
  TestSupport::WriteFileBytes(root_ / kMasthead, foreign);
  const pid_t refused = RunScript("foreign");
  EXPECT_EQ(WaitForEnd(refused, std::chrono::seconds(static_cast<int>(120 * TestSupport::TimeScale()))), 1)
      << Out("foreign") << Errors("foreign");
  EXPECT_NE(Errors("foreign").find("script did not sign it, so it stays as it is"), std::string::npos)
      << Errors("foreign");
  EXPECT_EQ(TestSupport::ReadFileBytes(root_ / kMasthead), foreign);
  EXPECT_NE(Find(Log(), "Error detected during RelayRun() :NoAuthorizedSignature"), std::string::npos)
      << Join(Log());
  ::unlink(LogPath().c_str());

  // The script's own for another build: signed again for this one, and the relay serves.
  TestSupport::WriteFileBytes(root_ / kMasthead, sign("The test deployment of this build."));
  const pid_t pid = RunScript("resigned");
  ASSERT_TRUE(WaitForOutput(pid, "resigned", std::string(kTry) + "\n"))
      << Out("resigned") << Errors("resigned") << Join(Log());
  EXPECT_NE(
      Out("resigned").find("was signed for another build's test roots: signing it again for this build"),
      std::string::npos)
      << Out("resigned");
  EXPECT_EQ(Interrupt(pid), 0) << Errors("resigned") << Join(Log());
  EXPECT_EQ(Find(Log(), "Error detected during RelayRun()"), std::string::npos) << Join(Log());
}

} // namespace
