// The server loop with many clients at once and with clients that send their heads slowly (python3 peers on
// loopback): the connection limit under a crowd, the deadline of a request head over plain TCP and TLS, and
// a probe answered at once while slow clients hold connections.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "httpserver/HTTPServerTestSupport.h"

namespace {

using namespace HTTPServerTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Sockets only: the server keeps small files it served open for the next answers.
std::size_t OpenSockets() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    n += ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
         std::string(target).rfind("socket:", 0) == 0;
  }
  ::closedir(d);
  return n;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

class ServerAtScale : public ServerLoop {
protected:
  void StartTLS() {
    configuration_.UseSSLFlag = true;
    configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
    configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
    Start();
  }
  std::vector<std::string> SlowHead(bool tls, double interval, const std::string& head) {
    return Words(PythonFile("slow_head.py", std::to_string(port_) + (tls ? " 1 " : " 0 ") +
                                                std::to_string(interval) + " " + TestSupport::Hex(head))
                     .output);
  }
  // The debug lines of closes (a time-out's, or a response's end).
  std::size_t Closes() { return logger_.Starting("debug", "Closing HTTP connection on 127.0.0.1"); }
};

TEST_F(ServerAtScale, ACrowdBeyondTheLimitGetsExactlyTheLimitHeldAndTheRestLater) {
  configuration_.MaxConnections = 2048;
  Start();
  const std::size_t before = OpenSockets();
  const double quiet = std::chrono::duration<double>(TestSupport::Scaled(std::chrono::seconds(1))).count();
  const std::vector<std::string> r =
      Words(PythonFile("crowd.py", std::to_string(port_) + " 2500 2048 " + std::to_string(quiet)).output);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[1], "2048");
  // The rest waited in the backlog: all answered once the held ones went.
  EXPECT_EQ(std::stoi(r[3]) + std::stoi(r[7]), 452);
  EXPECT_EQ(r[7], "0");
  EXPECT_EQ(r[5], "0");
  // Every connection the client closed is released.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (OpenSockets() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(OpenSockets(), before);
}

// Closes due 2 s after the first byte may come late on a loaded machine; a deadline that moved with every
// byte would not close the slow heads below before they end, about 8 s in.
constexpr double kLate = 4.0;

TEST_F(ServerAtScale, ASlowHeadIsClosedReadTimeOutAfterItsFirstByte) {
  configuration_.ReadTimeOut = TimeInterval(2000000);
  Start();
  // A byte every 100 ms would keep an idle check that counts from the last byte satisfied for ever.
  const std::vector<std::string> never =
      SlowHead(false, 0.1, "GET /f1 HTTP/1.1\r\nX-Slow: " + std::string(60, 'a'));
  ASSERT_EQ(never.size(), 2u);
  EXPECT_EQ(never[0], "closed");
  EXPECT_GE(std::stod(never[1]), 2.0);
  EXPECT_LE(std::stod(never[1]), kLate);
  EXPECT_GE(Closes(), 1u);
  // One that completes in time is served, and its kept connection, silent, closes after ReadTimeOut.
  const std::vector<std::string> served = SlowHead(false, 0.05, "GET /f2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(served.size(), 4u);
  EXPECT_EQ(served[served.size() - 2], "idle-closed-after");
  EXPECT_EQ(served[0] + " " + served[1], "HTTP/1.1 200");
  EXPECT_GE(std::stod(served.back()), 1.9);
  EXPECT_LE(std::stod(served.back()), kLate);
}

TEST_F(ServerAtScale, OverTLSTheHandshakeCountsTowardTheHeadDeadline) {
  configuration_.ReadTimeOut = TimeInterval(2000000);
  StartTLS();
  const std::vector<std::string> never =
      SlowHead(true, 0.1, "GET /f1 HTTP/1.1\r\nX-Slow: " + std::string(60, 'a'));
  ASSERT_EQ(never.size(), 2u);
  EXPECT_EQ(never[0], "closed");
  EXPECT_GE(std::stod(never[1]), 2.0);
  EXPECT_LE(std::stod(never[1]), kLate);
  const std::vector<std::string> served = SlowHead(true, 0.05, "GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(served.size(), 4u);
  EXPECT_EQ(served[served.size() - 2], "idle-closed-after");
  EXPECT_EQ(served[0] + " " + served[1], "HTTP/1.1 200");
  EXPECT_GE(std::stod(served.back()), 1.9);
  EXPECT_LE(std::stod(served.back()), kLate);
  // A client that stops in the middle of its handshake.
  const double stalled = std::stod(PythonFile("stalled_handshake.py", std::to_string(port_)).output);
  EXPECT_GE(stalled, 2.0);
  EXPECT_LE(stalled, kLate);
  EXPECT_GE(Closes(), 1u);
}

TEST_F(ServerAtScale, AProbeIsAnsweredAtOnceWhileSlowHeadsHoldConnections) {
  configuration_.ReadTimeOut = TimeInterval(5000000);
  Start();
  const std::vector<std::string> r = Words(PythonFile("probe.py", std::to_string(port_) + " 200 3").output);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_GT(std::stoi(r[0]), 20);
  EXPECT_EQ(r[1], r[0]);
  // At once: far below the slow heads' 5 s, with room for a loaded machine's late passes.
  EXPECT_LT(std::stod(r[2]), 50.0 * TestSupport::TimeScale());
}

TEST_F(ServerAtScale, ThePortOpensOnlyOnceGeneratedCredentialsAreMade) {
  configuration_.AllowSSLMixedMode = true;
  configuration_.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  // The server binds the port itself; held here all along, no other test gets it meanwhile.
  const TestSupport::HeldPort held;
  port_ = held.Port();
  configuration_.PortNumber = port_;
  std::atomic<bool> made{false};
  thread_ = std::thread([this, &made] {
    try {
      server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_);
      made = true;
      server_->Run();
    } catch (...) {
      failed_ = true;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = TestSupport::ConnectFrom("127.0.0.1", port_, 0);
    if (fd < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);
  // Listening came after the credentials: they are made by the time a client gets in, so the first one is
  // answered without waiting for them.
  EXPECT_EQ(logger_.Starting("debug", "Generated the server's TLS credentials in "), 1u);
  ::close(fd);
  EXPECT_EQ(Curl(Url("/f1")), "body-1");
  EXPECT_TRUE(made);
  EXPECT_EQ(logger_.Starting("debug", "Generated the server's TLS credentials in "), 1u);
}

// The write time-out counts from a response's last progress: a reader that stops is closed WriteTimeOut
// later, however long it read before; one that waits for its throttle for longer is not idle.
class StalledReaders : public ServerAtScale, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledReaders, AreClosedWriteTimeOutAfterTheirLastProgress) {
  const bool tls = GetParam();
  TestSupport::WriteFileBytes(root_ / "big", std::string(64 << 20, 'b'));
  TestSupport::WriteFileBytes(root_ / "slow", std::string(5000, 's'));
  configuration_.WriteTimeOut = TimeInterval(1000000);
  if (tls)
    StartTLS();
  else
    Start();
  const std::string port = std::to_string(port_) + (tls ? " 1 " : " 0 ");
  // Reading for longer than the time-out, then stalled: the buffers between hold less than half a second
  // of the reading, so the last progress came less than that before the stop.
  const std::string output = PythonFile("stalled_reader.py", port + "/big 1.5").output;
  const std::vector<std::string> stalled = Words(output);
  ASSERT_EQ(stalled.size(), 3u) << output;
  EXPECT_EQ(stalled[0], "HTTP/1.1-200-OK");
  EXPECT_GT(std::stoul(stalled[1]), 1000000u);
  ASSERT_NE(stalled[2], "open");
  EXPECT_GE(std::stod(stalled[2]), 0.5);
  EXPECT_LE(std::stod(stalled[2]), 3.0); // a loaded machine's passes come late
  // 1024 bytes per second, in bursts of 2048: two seconds between bursts.
  const std::string get = "'GET %s HTTP/1.1\\r\\nHost: x\\r\\n";
  std::string script = TestSupport::SupportText("stalled_reader.py");
  script.replace(script.find(get), get.size(), get + "x-qrn-download-bytespersecond: 1024\\r\\n");
  EXPECT_EQ(Python(script, port + "/slow 20").output, "done 5000\n");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, StalledReaders, ::testing::Bool());

TEST_F(ServerAtScale, PipelinedRequestsOverTLSAreAllAnswered) {
  // Records far larger than a read: the session holds decrypted requests that no readiness wait can see.
  StartTLS();
  std::string script = TestSupport::SupportText("pipelined_requests.py");
  const std::string plain = "s = socket.create_connection(('127.0.0.1', port))";
  script.replace(
      script.find(plain), plain.size(),
      "import ssl\nc = ssl.create_default_context(); c.check_hostname = False; "
      "c.verify_mode = ssl.CERT_NONE\ns = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))");
  // All sent before any answer is read (one session is not for two threads): few enough to fit the buffers.
  const std::string threaded = "threading.Thread(target=send, daemon=True).start()";
  script.replace(script.find(threaded), threaded.size(), "send()");
  EXPECT_EQ(Python(script, std::to_string(port_) + " 200").output, "200\n");
}

} // namespace
