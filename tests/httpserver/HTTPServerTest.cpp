// The server loop on loopback, against clients no one here wrote (curl, openssl s_client, python3 for raw,
// slow, pipelined and idle clients). 127.0.0.2 counts as a client from elsewhere.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/Exceptions.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoTestSetUp.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "net/SocketAddress.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::RunCommand;
using TestSupport::Str;

TestSupport::TestCertificates* certificates = nullptr;

class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
    certificates = new TestSupport::TestCertificates;
    ASSERT_TRUE(certificates->made) << "openssl could not make the test certificates";
  }
  void TearDown() override {
    delete certificates;
    certificates = nullptr;
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

UStringRef<UTF8> U(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::size_t Count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
    ++n;
  return n;
}

using RecordingLogger = TestSupport::InstalledServerLogger;

// An endpoint whose body the test gives.
class TestPlugIn : public HTTPPlugIn {
public:
  TestPlugIn(const char* path, std::function<void(HTTPPlugInInterface&)> body)
      : HTTPPlugIn(U(path), ThreadPerRequest), body_(std::move(body)) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override { body_(*interface); }

private:
  std::function<void(HTTPPlugInInterface&)> body_;
};

void Answer(HTTPPlugInInterface& interface, const std::string& body) {
  StartReceiveAndEnd(interface.response, PlainTextHTTPResponse(U(body)));
}

// A gate that plug-in threads wait at until the test opens it (or the wait ends by itself).
class Gate {
public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++arrived_;
    condition_.notify_all();
  }
  bool WaitOpen(int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::seconds(seconds), [this] { return open_; });
  }
  bool WaitArrived(int count, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::seconds(seconds), [&] { return arrived_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
  int arrived_ = 0;
};

// One raw exchange: sends the bytes (hex), reads until the server closes or nothing comes for the wait, and
// prints "closed", "open" or "reset" on the first line, then what came.
const char* const kRaw = R"(
import socket, sys
host, port, source, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[5])
s = socket.socket()
s.bind((source, 0))
s.connect((host, port))
s.sendall(bytes.fromhex(sys.argv[4]))
s.settimeout(wait)
data, state = b'', 'open'
try:
    while True:
        b = s.recv(65536)
        if not b:
            state = 'closed'
            break
        data += b
except socket.timeout:
    pass
except ConnectionResetError:
    state = 'reset'
print(state)
sys.stdout.write(data.decode('latin-1'))
)";

// count GETs of /f0 ... /f9 in turn, all sent before the answers are read, on one connection; prints the
// number of answers that came in order with the right body.
const char* const kPipeline = R"(
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(30)
def send():
    s.sendall(b''.join(b'GET /f%d HTTP/1.1\r\nHost: x\r\n\r\n' % (i % 10) for i in range(count)))
threading.Thread(target=send, daemon=True).start()
buf, good = b'', 0
try:
    for i in range(count):
        while b'\r\n\r\n' not in buf:
            b = s.recv(1 << 20)
            if not b:
                raise EOFError
            buf += b
        head, buf = buf.split(b'\r\n\r\n', 1)
        length = 0
        for line in head.split(b'\r\n')[1:]:
            name, value = line.split(b':', 1)
            if name.strip().lower() == b'content-length':
                length = int(value)
        while len(buf) < length:
            b = s.recv(1 << 20)
            if not b:
                raise EOFError
            buf += b
        body, buf = buf[:length], buf[length:]
        if not head.startswith(b'HTTP/1.1 200') or body != b'body-%d' % (i % 10):
            break
        good += 1
except Exception as e:
    print('failed', type(e).__name__)
print(good)
)";

// Downloads path from the source address and prints the bytes received and the seconds the body took.
const char* const kTimedGet = R"(
import socket, sys, time
port, source, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.bind((source, 0))
s.connect(('127.0.0.1', port))
s.settimeout(60)
start = time.monotonic()
s.sendall(b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
data = b''
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
head, body = data.split(b'\r\n\r\n', 1)
print(len(body), time.monotonic() - start)
)";

// Runs a python3 script (written to a file of its own) with the arguments.
TestSupport::CommandResult Python(const std::string& script, const std::string& arguments) {
  static TestSupport::TempDir* scripts = new TestSupport::TempDir;
  // Atomic: clients on several threads run scripts at once, and two must never share a file.
  static std::atomic<int> made{0};
  const std::string file = *scripts / ("script" + std::to_string(++made) + ".py");
  TestSupport::WriteFileBytes(file, script);
  const TestSupport::CommandResult result = RunCommand("python3 " + file + " " + arguments);
  ::unlink(file.c_str());
  return result;
}

struct RawResult {
  std::string state;
  std::string response;
};

// A blocking client that connects and then does nothing until it goes.
class IdleClient {
public:
  // A receive buffer given keeps a large answer from fitting into the socket buffers.
  IdleClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0)
      : fd_(TestSupport::ConnectFrom(from, port, receiveBuffer)), connected_(fd_ >= 0) {}
  ~IdleClient() { Close(); }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // What arrives within the wait (milliseconds), until the server closes.
  std::string Receive(int waitMs) {
    std::string out;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
        return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0)
        return out;
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && StartsWith(out, "HTTP/1.1") &&
          out.size() >= out.find("\r\n\r\n") + 4 + BodyLength(out))
        return out;
    }
  }
  // Resets the connection instead of closing it.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

private:
  static std::size_t BodyLength(const std::string& response) {
    const std::size_t at = response.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(response.substr(at + 16));
  }
  int fd_ = -1;
  bool connected_ = false;
};

class ServerLoop : public ::testing::Test {
protected:
  ServerLoop() {
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = Loc(logs_.Path());
    configuration_.UseKeepAlive = true;
    configuration_.ServeFiles = true;
    configuration_.PortNumber = 0;
    for (int i = 0; i < 10; ++i)
      TestSupport::WriteFileBytes(root_ / ("f" + std::to_string(i)), "body-" + std::to_string(i));
  }
  ~ServerLoop() override { Stop(); }

  // Listens on 127.0.0.1, on a port of the system's choice.
  void Listen() {
    ServerSocketSettings settings = configuration_.SocketSettings();
    settings.PortNumber = 0;
    sockets_.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(sockets_.back().Descriptor(), &a.sa, &length);
    port_ = ntohs(a.in4.sin_port);
  }
  template <class Server = HTTPServer>
  void Start() {
    if (sockets_.empty())
      Listen();
    configuration_.PortNumber = port_;
    server_ = std::make_unique<Server>(configuration_, registry_, stop_, &sockets_);
    Run();
  }
  void Run() {
    thread_ = std::thread([this] {
      try {
        server_->Run();
      } catch (...) {
        failed_ = true;
      }
      ran_ = true;
    });
  }
  void Stop() {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
  }
  void Register(const char* path, std::function<void(HTTPPlugInInterface&)> body) {
    registry_.Register(std::make_unique<TestPlugIn>(path, std::move(body)));
  }

  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  RawResult Raw(const std::string& request, double wait = 2.0, const char* from = "127.0.0.1") {
    const TestSupport::CommandResult r =
        Python(kRaw, "127.0.0.1 " + std::to_string(port_) + " " + from + " " + TestSupport::Hex(request) +
                         " " + std::to_string(wait));
    RawResult result;
    const std::size_t line = r.output.find('\n');
    result.state = r.output.substr(0, line);
    result.response = line == std::string::npos ? "" : r.output.substr(line + 1);
    return result;
  }
  std::string Curl(const std::string& arguments) {
    return RunCommand("curl -s --max-time 20 " + arguments).output;
  }
  std::string AccessLog() const {
    std::string all;
    for (const std::string& name : TestSupport::Entries(logs_.Path()))
      all += TestSupport::ReadFileBytes(logs_ / name);
    return all;
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir root_;
  TestSupport::TempDir logs_;
  RecordingLogger logger_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster stop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  std::atomic<bool> ran_{false};
  std::atomic<bool> failed_{false};
  uint16_t port_ = 0;
};

// Refuses the paths under /forbidden and takes those under /external without answering.
class HookedServer : public HTTPServer {
public:
  using HTTPServer::HTTPServer;
  bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn*) override {
    return !StartsWith(Str(request->url.UTextWithFragment()), "/forbidden");
  }
  bool ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>& request, const std::atomic<bool>&,
                              const HTTPServerConfiguration&) override {
    if (!StartsWith(Str(request->url.UTextWithFragment()), "/external"))
      return false;
    taken.push_back(request);
    return true;
  }
  void OnNewRequest(const std::shared_ptr<HTTPRequestParameters>&) override { ++seen; }
  // Only the loop thread touches it while the server runs.
  std::vector<std::shared_ptr<HTTPRequestParameters>> taken;
  std::atomic<int> seen{0};
};

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string Body(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(ServerLoop, DispatchesToPlugInsFilesAndErrorAnswers) {
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "plug-in answer"); });
  Start<HookedServer>();
  const struct {
    std::string request;
    std::string status;
    std::string body; // empty: not checked
  } cases[] = {
      {"GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "plug-in answer"},
      {"GET /TEST/echo/below HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "plug-in answer"},
      {"GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "body-3"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /f3 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /forbidden/f3 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const RawResult r = Raw(c.request);
    EXPECT_EQ(StatusLine(r.response), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(Body(r.response), c.body);
    }
  }
  // Taken by the hook: no answer at all, and no access-log line.
  const RawResult taken = Raw("GET /external/x HTTP/1.1\r\nHost: x\r\n\r\n", 1.0);
  EXPECT_EQ(taken.state, "open");
  EXPECT_EQ(taken.response, "");
  Stop();
  const std::string log = AccessLog();
  EXPECT_EQ(Count(log, " GET /test/echo\n"), 1u) << log;
  EXPECT_EQ(Count(log, " GET /f3\n"), 1u) << log;
  EXPECT_EQ(Count(log, " POST /f3\n"), 1u) << log;
  EXPECT_EQ(Count(log, " -- 127.0.0.1 "), 6u) << log;
  EXPECT_EQ(log.find("external"), std::string::npos) << log;
  EXPECT_EQ(log.find(" GET x\n"), std::string::npos) << log;
}

TEST_F(ServerLoop, WithoutFileServingPathsWithoutPlugInGet501) {
  configuration_.ServeFiles = false;
  Start();
  EXPECT_EQ(StatusLine(Raw("GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n").response), "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(StatusLine(Raw("POST /f1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").response),
            "HTTP/1.1 501 Not Implemented");
}

TEST_F(ServerLoop, MalformedHeadsAreAnsweredAndTheirConnectionEnds) {
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"get / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"GET /f1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /f1 HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A second request follows at once: it must not be answered.
    const RawResult r = Raw(c.request + "GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n", 3.0);
    EXPECT_EQ(StatusLine(r.response), c.status);
    EXPECT_EQ(Count(r.response, "HTTP/1.1 "), 1u);
    EXPECT_EQ(r.state, "closed");
  }
}

TEST_F(ServerLoop, KeepAliveServesFurtherRequestsOnOneConnection) {
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "plug-in answer"); });
  Start();
  for (const std::string path : {"/test/echo", "/f2"}) {
    SCOPED_TRACE(path);
    const std::string out = RunCommand("curl -sv --max-time 20 " + Url(path) + " " + Url(path)).output;
    EXPECT_EQ(Count(out, "Re-using existing connection"), 1u) << out;
    EXPECT_EQ(Count(out, path == "/f2" ? "body-2" : "plug-in answer"), 2u) << out;
  }
  // Two requests in one send, the first to a plug-in: the second is answered after the first.
  const RawResult r =
      Raw("GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\nGET /f4 HTTP/1.1\r\nHost: x\r\n\r\n", 2.0);
  ASSERT_EQ(Count(r.response, "HTTP/1.1 200 OK"), 2u) << r.response;
  EXPECT_LT(r.response.find("plug-in answer"), r.response.find("body-4"));
}

// Records like the test logger, and tells the server whether it takes debug lines at all.
class SwitchableLogger : public TestSupport::InstalledServerLogger {
public:
  bool DebugEnabled() const override { return enabled; }
  std::atomic<bool> enabled{true};
};

// The lines made for every request (the request with its secrets masked, the closing of the connection)
// reach a logger that takes debug lines, and are not made for one that does not.
TEST_F(ServerLoop, PerRequestDebugLinesOnlyForALoggerThatTakesThem) {
  SwitchableLogger logger;
  Start();
  const std::string requestLine = "/f1?password=XXXXX&x=1 - 127.0.0.1";
  const std::string closing = "Closing HTTP connection on 127.0.0.1";
  for (const bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled ? "taken" : "not taken");
    logger.enabled = enabled;
    logger.Clear();
    EXPECT_EQ(Curl("'" + Url("/f1?password=secret&x=1") + "'"), "body-1");
    EXPECT_EQ(Body(Raw("GET /f2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").response), "body-2");
    // The closings are seen a little after the answers; a later answer shows the server has got that far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (enabled && logger.Starting("debug", closing) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!enabled) {
      EXPECT_EQ(Curl(Url("/f3")), "body-3");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (enabled) {
      EXPECT_TRUE(logger.Has("debug", requestLine)) << logger.All();
      EXPECT_TRUE(logger.Has("debug", "/f2 - 127.0.0.1")) << logger.All();
      EXPECT_GE(logger.Starting("debug", closing), 2u) << logger.All();
    } else {
      EXPECT_EQ(logger.Starting("debug", "/f"), 0u) << logger.All();
      EXPECT_EQ(logger.Starting("debug", closing), 0u) << logger.All();
    }
    // Nothing went to the fixture's own logger, which the server does not use.
    EXPECT_TRUE(logger_.Lines("debug").empty()) << logger_.All();
  }
  Stop();
  EXPECT_EQ(logger.Starting("debug", "secret"), 0u);
}

TEST_F(ServerLoop, TenThousandPipelinedRequestsAreAnsweredInOrder) {
  Start();
  const TestSupport::CommandResult r = Python(kPipeline, std::to_string(port_) + " 10000");
  EXPECT_EQ(r.output, "10000\n");
}

TEST_F(ServerLoop, IdleClientsHoldTheConnectionLimit) {
  configuration_.MaxConnections = 2;
  configuration_.ReadTimeOut = TimeInterval(2000000);
  Start();
  auto first = std::make_unique<IdleClient>(port_);
  IdleClient second(port_);
  ASSERT_TRUE(first->Connected() && second.Connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The system completes the third connection, but the server does not read it yet.
  IdleClient third(port_);
  third.Send("GET /f5 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.Receive(800), "");
  first.reset();
  EXPECT_EQ(Body(third.Receive(1500)), "body-5");
  // The other idle client times out and lets a fourth in.
  IdleClient fourth(port_);
  fourth.Send("GET /f6 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(fourth.Receive(5000)), "body-6");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(logger_.Has("debug", "Closing HTTP connection on 127.0.0.1"));
}

TEST_F(ServerLoop, SlowPlugInsHoldTheConnectionLimitUntilTheyRelease) {
  configuration_.MaxConnections = 2;
  Gate gate;
  std::atomic<int> released{0};
  Register("slow", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    if (released.fetch_add(1) == 0)
      gate.WaitOpen();
    Answer(i, "slow answer");
  });
  Register("slow2", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Answer(i, "second slow answer");
  });
  Start();
  IdleClient a(port_), b(port_);
  // Done, the first connection is dropped rather than kept: only that frees its place.
  a.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));
  b.Send("GET /slow2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(2));
  IdleClient c(port_);
  c.Send("GET /f7 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Receive(700), "");
  gate.Open();
  EXPECT_EQ(Body(a.Receive(2000)), "slow answer");
  EXPECT_EQ(Body(c.Receive(2000)), "body-7");
  EXPECT_EQ(Body(b.Receive(5000)), "second slow answer");
}

TEST_F(ServerLoop, TheStopEventEndsRunAndStopsRunningPlugIns) {
  Gate gate;
  std::atomic<bool> sawAbort{false};
  std::atomic<bool> finished{false};
  Register("wait", [&](HTTPPlugInInterface& i) {
    i.SetPluginTimeout(TimeInterval::Zero());
    gate.Arrive();
    try {
      // The client never sends the body: every read comes back empty until the server stops.
      for (;;) {
        unsigned char bytes[16];
        Buffer buffer(Data(bytes, sizeof bytes));
        i >> buffer;
      }
    } catch (const HTTPPlugInAbortException&) {
      sawAbort = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  });
  Start();
  IdleClient client(port_);
  client.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));
  const auto start = std::chrono::steady_clock::now();
  stop_.SetEvent();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(failed_);
  EXPECT_TRUE(server_->AbortFlag());
  server_.reset();
  EXPECT_TRUE(sawAbort);
  EXPECT_TRUE(finished);
}

TEST_F(ServerLoop, BusyWaitsAreRetriedThreeHundredAndOneTimes) {
  for (const int failures : {301, 302, 1000}) {
    SCOPED_TRACE(failures);
    logger_.Clear();
    EventMaster stop;
    sockets_.clear();
    Listen();
    HTTPServer server(configuration_, registry_, stop, &sockets_);
    int calls = 0;
    int pauses = 0;
    HTTPServerWaits waits;
    waits.select = [&](SocketSet&, TimeInterval) {
      if (++calls <= failures)
        throw SocketBusyError();
      stop.SetEvent();
    };
    waits.pause = [&](const UnixPlatform::Event&, TimeInterval interval) {
      EXPECT_EQ(interval, TimeInterval(100000));
      ++pauses;
      return false;
    };
    server.SetWaitsForTesting(waits);
    if (failures <= 301) {
      EXPECT_NO_THROW(server.Run());
      EXPECT_EQ(pauses, failures);
      EXPECT_EQ(logger_.Starting("critical", "SocketBusyError"), 0u);
    } else {
      EXPECT_THROW(server.Run(), SocketBusyError);
      EXPECT_EQ(calls, 302);
      EXPECT_TRUE(logger_.Has("critical", "SocketBusyError persisted for 30 seconds, exiting."));
    }
    EXPECT_EQ(logger_.Starting("debug", "SocketBusyError encountered, retrying for up to 30 seconds."), 1u);
    EXPECT_TRUE(server.AbortFlag());
  }
}

TEST_F(ServerLoop, AFailedPassInTheMiddleRestartsTheCount) {
  EventMaster stop;
  Listen();
  HTTPServer server(configuration_, registry_, stop, &sockets_);
  int calls = 0;
  HTTPServerWaits waits;
  waits.select = [&](SocketSet& set, TimeInterval timeout) {
    ++calls;
    // 300 failures, one good pass, 300 failures again, then stop.
    if (calls == 301) {
      set.Select(timeout);
      return;
    }
    if (calls > 601) {
      stop.SetEvent();
      return;
    }
    throw SocketBusyError();
  };
  waits.pause = [](const UnixPlatform::Event&, TimeInterval) { return false; };
  server.SetWaitsForTesting(waits);
  EXPECT_NO_THROW(server.Run());
  EXPECT_EQ(logger_.Starting("debug", "SocketBusyError encountered"), 2u);
}

TEST_F(ServerLoop, NoListeningSocketIsAnInitialisationError) {
  boost::ptr_vector<ServerSocket> none;
  EXPECT_THROW(HTTPServer(configuration_, registry_, stop_, &none), HTTPServerInitalizationError);
}

TEST_F(ServerLoop, DebugLineOfAnUnparsableTargetDropsNothing) {
  Register("p", [](HTTPPlugInInterface& i) { Answer(i, "answered"); });
  Start();
  // The authority's port is not a number: the sanitiser cannot rebuild the URL.
  const RawResult r = Raw("GET http://h:x/p?Password=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(r.response), "answered");
}

TEST_F(ServerLoop, FaultsEndOnlyTheirOwnConnection) {
  std::string big(8 << 20, 'x');
  TestSupport::WriteFileBytes(root_ / "big", big);
  Gate gate;
  Register("upload", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    ReadReader(i, DataReceiver::Ignore());
  });
  Start();
  // Mid-body: the plug-in reading the body sees the reset.
  {
    IdleClient client(port_);
    client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'b'));
    ASSERT_TRUE(gate.WaitArrived(1));
    client.Reset();
  }
  // Mid-response: the server's own writing connection sees it.
  {
    IdleClient client(port_, "127.0.0.1", 4096);
    client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(client.Receive(300).empty());
    client.Reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logger_.Starting("debug", "PumpSockets write error with client 127.0.0.1: ") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logger_.Starting("debug", "PumpSockets write error with client 127.0.0.1: "), 1u)
      << logger_.All();
  EXPECT_EQ(logger_.Starting("critical", "Uncaught exception in plugin upload with client 127.0.0.1: "), 1u)
      << logger_.All();
  // A client that connects and resets before sending anything.
  {
    IdleClient client(port_);
    client.Send("GET /f1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Reset();
  }
  EXPECT_EQ(Body(Raw("GET /f8 HTTP/1.1\r\nHost: x\r\n\r\n").response), "body-8");
  EXPECT_EQ(logger_.Starting("debug", "PumpSockets read error with client -- 127.0.0.1: "), 1u)
      << logger_.All();
}

TEST_F(ServerLoop, TLSFaultsEndOnlyTheirOwnConnection) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Start();
  // Not a method name at all on the TLS-only port, then one that starts like one.
  for (const std::string& garbage :
       {std::string("\x16\x03\x01\x00\x05hello", 10), std::string("GARBAGE\r\n\r\n")}) {
    logger_.Clear();
    const RawResult r = Raw(garbage, 2.0);
    EXPECT_NE(r.state, "open");
    EXPECT_EQ(logger_.Starting("audit-ssl", "OpenSSL connection failed 127.0.0.1: "), 1u) << logger_.All();
    EXPECT_EQ(logger_.Starting("debug", "OpenSSL connection failed -- 127.0.0.1: "), 1u) << logger_.All();
  }
  // A TLS client that closes without close_notify.
  logger_.Clear();
  const TestSupport::CommandResult closing = RunCommand(
      "python3 -c 'import socket, ssl, sys\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
      "s = c.wrap_socket(socket.create_connection((\"127.0.0.1\", int(sys.argv[1]))))\n"
      "s.sendall(b\"GET /f1 HTTP/1.1\")\n"
      "socket.socket.close(s)\n"
      "print(\"done\")' " +
      std::to_string(port_));
  ASSERT_EQ(closing.output, "done\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logger_.Lines("debug").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::size_t closed = logger_.Starting("debug", "Connection closed by remote host -- 127.0.0.1") +
                             logger_.Starting("debug", "OpenSSL read connection failed -- 127.0.0.1: ");
  EXPECT_EQ(closed, 1u) << logger_.All();
  // And the server still serves.
  EXPECT_EQ(Curl("-k " + Url("/f9", "https")), "body-9");
}

TEST_F(ServerLoop, HTTPSFromTheCertificateFile) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Start();
  EXPECT_EQ(Curl("-k " + Url("/f1", "https")), "body-1");
  EXPECT_EQ(Curl("--cacert " + certificates->certificate + " --resolve localhost:" + std::to_string(port_) +
                 ":127.0.0.1 https://localhost:" + std::to_string(port_) + "/f2"),
            "body-2");
  // Not mixed: plain HTTP gets no answer.
  EXPECT_EQ(Curl(Url("/f1")), "");
  EXPECT_EQ(logger_.Starting("debug", "HTTPS server on port " + std::to_string(port_) +
                                          " uses the following TLS ciphers: "),
            1u)
      << logger_.All();
}

TEST_F(ServerLoop, MixedModeWithoutFilesUsesGeneratedCredentials) {
  configuration_.AllowSSLMixedMode = true;
  configuration_.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  Start();
  EXPECT_EQ(Curl(Url("/f1")), "body-1");
  EXPECT_EQ(Curl("-k " + Url("/f2", "https")), "body-2");
  const std::string subject =
      RunCommand("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                 " 2>/dev/null | openssl x509 -noout -subject")
          .output;
  EXPECT_EQ(subject, "subject=CN = Kelvar Server\n");
  const std::vector<std::string> lines = logger_.Lines("debug");
  std::string ciphers;
  for (const std::string& l : lines)
    if (StartsWith(l, "HTTPS server bound to 127.0.0.1 on port " + std::to_string(port_) +
                          " uses the following TLS ciphers: "))
      ciphers = l.substr(l.rfind(": ") + 2);
  // The names the tool lists for the same list and the same security level.
  const std::string listed =
      RunCommand(
          "openssl ciphers -s 'HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP' | tr ':' ' ' | tr -d '\\n'")
          .output;
  EXPECT_EQ(ciphers, listed);
}

TEST_F(ServerLoop, ContextFailuresAreLoggedAndThrown) {
  Listen();
  {
    configuration_.AllowSSLMixedMode = true;
    configuration_.CipherList =
        CopiedUString<Local8Bit>(MakeUString(UStringRef<Local8Bit>("NOSUCHCIPHER", "NOSUCHCIPHER" + 12)));
    EXPECT_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_), SetSSLCipherListFailure);
    EXPECT_TRUE(logger_.Has("critical", "TLS cipher list leaves no available ciphers for HTTPServer."));
  }
  configuration_.SetDefaults();
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(root_ / "missing.pem");
  configuration_.SSLPrivateKeyFilePath = Loc(root_ / "missing.key");
  logger_.Clear();
  EXPECT_ANY_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_));
  EXPECT_EQ(
      logger_.Lines("critical"),
      std::vector<std::string>{
          "Cannot create the SSL context. SSLCertificateFilePath must be set to a valid full path name or "
          "Private key must be stored along with the certificate or SSLPrivateKeyFilePath must be set to "
          "a proper value."});
  // A certificate file whose key does not match it.
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->otherKey);
  logger_.Clear();
  EXPECT_ANY_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_));
  EXPECT_EQ(
      logger_.Lines("critical"),
      std::vector<std::string>{"Cannot create the SSL context. Private key must be stored along with the "
                               "certificate or SSLPrivateKeyFilePath must be set to a proper value."});
}

TEST_F(ServerLoop, ClientCertificatesAreAskedForAndAnyPasses) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Listen();
  server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
  server_->RequestClientCertificate();
  Run();
  // An unrelated self-signed certificate made now, and none at all.
  TestSupport::TempDir d;
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=client -days 2 -keyout " +
                       (d / "k") + " -out " + (d / "c"))
                .status,
            0);
  for (const std::string& options : {"-cert " + (d / "c") + " -key " + (d / "k"), std::string()}) {
    SCOPED_TRACE(options);
    const std::string out =
        RunCommand("printf 'GET /f3 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                   "openssl s_client -ign_eof -connect 127.0.0.1:" +
                   std::to_string(port_) + " " + options)
            .output;
    EXPECT_NE(out.find("body-3"), std::string::npos) << out;
    // The server sent a certificate request.
    EXPECT_NE(out.find("client certificate CA names sent"), std::string::npos) << out;
  }
}

TEST_F(ServerLoop, ThrottleLimitsClientsFromElsewhere) {
  configuration_.ThrottleKBPS = 100;
  TestSupport::WriteFileBytes(root_ / "mib", std::string(1 << 20, 'm'));
  TestSupport::WriteFileBytes(root_ / "half", std::string(1 << 19, 'h'));
  Start();
  auto timed = [&](const char* from, const char* path) {
    const std::string out = Python(kTimedGet, std::to_string(port_) + " " + from + " " + path).output;
    std::istringstream in(out);
    std::size_t bytes = 0;
    double seconds = 0;
    in >> bytes >> seconds;
    return std::make_pair(bytes, seconds);
  };
  // Loopback itself is never limited.
  const auto local = timed("127.0.0.1", "/mib");
  EXPECT_EQ(local.first, 1u << 20);
  EXPECT_LT(local.second, 2.0);
  const auto one = timed("127.0.0.2", "/mib");
  EXPECT_EQ(one.first, 1u << 20);
  EXPECT_NEAR(one.second, 10.24, 1.0);
  // Two at once share the limit: 512 KiB each at about 50 KiB/s.
  std::pair<std::size_t, double> a, b;
  std::thread other([&] { a = timed("127.0.0.2", "/half"); });
  b = timed("127.0.0.3", "/half");
  other.join();
  EXPECT_EQ(a.first, 1u << 19);
  EXPECT_EQ(b.first, 1u << 19);
  EXPECT_NEAR(a.second, 10.24, 1.0);
  EXPECT_NEAR(b.second, 10.24, 1.0);
}

// Serves in a child process whose descriptor limit drops to 64 on a word from the parent, while 100 idle
// clients connect; its critical lines come back through a pipe. Out of descriptors, the sanitizer's checks of
// virtual calls cannot look at memory (they need a pipe) and fail: every such check that the flood reaches
// is made once before the limit drops (a full request, and the accept failure itself), so that it is answered
// from the sanitizer's cache.
const char* const kDescriptorChild = "QRN_TEST_DESCRIPTOR_CHILD";

int ServeWithFewDescriptors(uint16_t port, int logFd, int stopFd, const std::string& root) {
  class PipeLogger : public HTTPServerLogger {
  public:
    explicit PipeLogger(int fd) : fd_(fd) {}
    void Critical(const UStringRef<UTF8>& line) override { Write("critical: " + Str(line)); }
    void Debug(const UStringRef<UTF8>&) override {}
    void AuditSSL(const UStringRef<UTF8>&) override {}

  private:
    void Write(const std::string& line) {
      const std::string l = line + "\n";
      if (::write(fd_, l.data(), l.size()) < 0)
        return;
    }
    int fd_;
  } logger(logFd);
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.ServerRootPath = Loc(root);
  HTTPPlugInRegistry registry;
  EventMaster stop;
  boost::ptr_vector<ServerSocket> sockets;
  ServerSocketSettings settings;
  settings.PortNumber = port;
  sockets.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
  HTTPServer server(configuration, registry, stop, &sockets);
  try {
    ThrowSocketError(EMFILE);
  } catch (...) {
    logger.Debug(MakeDiagnosticMessage().Ref());
  }
  std::atomic<bool> limited{false};
  std::thread watcher([&] {
    char c;
    while (::read(stopFd, &c, 1) > 0) {
      rlimit limit{64, 64};
      limited = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    stop.SetEvent();
  });
  server.Run();
  watcher.join();
  return limited ? 0 : 3;
}

// Runs the child's part instead of the tests when this program was started as the child.
class DescriptorChild : public ::testing::Environment {
public:
  void SetUp() override {
    const char* childArguments = std::getenv(kDescriptorChild);
    if (childArguments == nullptr)
      return;
    unsigned port = 0;
    int logFd = -1, stopFd = -1;
    char root[4096] = {0};
    if (std::sscanf(childArguments, "%u %d %d %4095s", &port, &logFd, &stopFd, root) != 4)
      _exit(2);
    int rc = 125;
    try {
      rc = ServeWithFewDescriptors(static_cast<uint16_t>(port), logFd, stopFd, root);
    } catch (...) {
    }
    _exit(rc);
  }
};
const auto* const descriptorChild = ::testing::AddGlobalTestEnvironment(new DescriptorChild);

TEST_F(ServerLoop, OutOfDescriptorsPausesAcceptingAndRecovers) {
  Listen();
  const uint16_t port = port_;
  sockets_.clear(); // the child listens on the port itself
  TestSupport::TempDir d;
  TestSupport::WriteFileBytes(d / "suppressions", "vptr:*\nvptr_check:*\n");
  int logPipe[2], stopPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  ASSERT_EQ(::pipe(stopPipe), 0);
  const std::string childArguments = std::to_string(port) + " " + std::to_string(logPipe[1]) + " " +
                                     std::to_string(stopPipe[0]) + " " + root_.Path();
  const std::string ubsan = "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + (d / "suppressions");
  const std::string childVariable = std::string(kDescriptorChild) + "=" + childArguments;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(logPipe[0]);
    ::close(stopPipe[1]);
    const char* argv[] = {"child", nullptr};
    const char* envp[] = {ubsan.c_str(), childVariable.c_str(), "ASAN_OPTIONS=detect_leaks=0", nullptr};
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  ::close(logPipe[1]);
  ::close(stopPipe[0]);
  // A full request once the child listens, then the limit drops.
  port_ = port;
  std::string first;
  for (int i = 0; i < 100 && first != "body-1"; ++i) {
    first = Curl(Url("/f1"));
    if (first != "body-1")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(first, "body-1");
  ASSERT_EQ(::write(stopPipe[1], "L", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 clients, connected and held for 2.5 s.
  const TestSupport::CommandResult r =
      RunCommand("python3 -c 'import socket, sys, time\n"
                 "s = []\n"
                 "for i in range(100):\n"
                 "    c = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
                 "    s.append(c)\n"
                 "time.sleep(2.5)\n"
                 "print(len(s))' " +
                 std::to_string(port));
  EXPECT_EQ(r.output, "100\n");
  // Serves again afterwards.
  std::string body;
  for (int i = 0; i < 50 && body != "body-2"; ++i) {
    body = Curl(Url("/f2"));
    if (body != "body-2")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, "body-2");
  ::close(stopPipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string lines;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(logPipe[0], buffer, sizeof buffer)) > 0)
    lines.append(buffer, static_cast<std::size_t>(n));
  ::close(logPipe[0]);
  // One line per pause of a second, not one per pass.
  const std::size_t pauses = Count(lines, "critical: PumpSockets accept error: ");
  EXPECT_GE(pauses, 1u) << lines;
  EXPECT_LE(pauses, 5u) << lines;
}

} // namespace
