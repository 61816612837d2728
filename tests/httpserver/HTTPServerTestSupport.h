#pragma once

// The fixture of HTTPServerTest: a server loop on loopback with a recording logger and test plug-ins,
// and the clients no one here wrote (curl, openssl s_client, python3) that it is measured against. Kept apart
// so that the test file opens with its tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoTestSetUp.h"
#include "httpserver/GeneratedServerCredentials.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "net/HTTPResponseReceiver.h"
#include "net/LoopbackListenSupport.h"
#include "net/SocketAddress.h"
#include "support/FileTestSupport.h"
#include "support/KeyPool.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"
#include "support/ThreadTestSupport.h"
#include "text/Exceptions.h"

namespace HTTPServerTesting {

// An endpoint's answer as "curl -i" printed it: the status, the client status header and the body.
struct CurlAnswer {
  std::string status;       // "" when no answer came
  std::string clientStatus; // "x-kelvar-itclient-status", "" without it
  std::string body;
};

inline CurlAnswer ReadCurlAnswer(const std::string& out) {
  CurlAnswer answer;
  const std::size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos)
    return answer;
  answer.status = out.substr(9, 3);
  answer.body = out.substr(head + 4);
  const std::string field = "x-kelvar-itclient-status: ";
  const std::size_t at = out.find(field);
  if (at != std::string::npos && at < head)
    answer.clientStatus = out.substr(at + field.size(), out.find("\r\n", at) - at - field.size());
  return answer;
}

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::RunCommand;
using TestSupport::Str;

inline TestSupport::TestCertificates* certificates = nullptr;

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

// A copy in the directory of the pair a server in mixed mode makes for itself, made once for the build tree's
// tests (support/KeyPool.h) by the server's own maker: a server given it reads it rather than making a
// 4096-bit key at each start.
inline FileLocation PooledGeneratedCredentials(const std::string& directory) {
  const std::string pool = TestSupport::KeyPoolDirectory();
  ::mkdir(pool.c_str(), 0755);
  bool made = false;
  (void)StoredGeneratedCredentials(Loc(pool + "/GeneratedServerCredentials.pem"), ConstData("Kelvar Server"),
                                   made);
  const std::string copy = directory + "/GeneratedServerCredentials.pem";
  TestSupport::WriteFileBytes(copy, TestSupport::ReadFileBytes(pool + "/GeneratedServerCredentials.pem"));
  ::chmod(copy.c_str(), 0600);
  return Loc(copy);
}

inline bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

inline std::size_t Count(const std::string& s, const std::string& part) {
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
      : HTTPPlugIn(Ref(path), ThreadPerRequest), body_(std::move(body)) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override { body_(*interface); }

private:
  std::function<void(HTTPPlugInInterface&)> body_;
};

inline void Answer(HTTPPlugInInterface& interface, const std::string& body) {
  StartReceiveAndEnd(interface.response, PlainTextHTTPResponse(Ref(body)));
}

// Plug-in threads wait at it until the test opens it (or the wait ends by itself).
using Gate = TestSupport::CountingGate;

// Runs a python3 script (written to a file of its own) with the arguments.
inline TestSupport::CommandResult Python(const std::string& script, const std::string& arguments) {
  static TestSupport::TempDir scripts;
  // Atomic: clients on several threads run scripts at once, and two must never share a file.
  static std::atomic<int> made{0};
  const std::string file = scripts / ("script" + std::to_string(++made) + ".py");
  TestSupport::WriteFileBytes(file, script);
  const TestSupport::CommandResult result = RunCommand("python3 " + file + " " + arguments);
  ::unlink(file.c_str());
  return result;
}

// Runs a python3 peer of tests/support with the arguments.
inline TestSupport::CommandResult PythonFile(const std::string& name, const std::string& arguments) {
  return RunCommand("python3 " + TestSupport::SupportFile(name) + " " + arguments);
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
  // The server closed the connection within the wait (milliseconds).
  bool ClosedWithin(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, waitMs) > 0 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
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
  void Listen() { port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings()); }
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
  // Starts the server on its thread with select standing in for the readiness wait of each pass; a busy
  // wait is retried without a pause.
  void StartWithWaits(std::function<void(SocketSet&, TimeInterval)> select) {
    Listen();
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    HTTPServerWaits waits;
    waits.select = std::move(select);
    waits.pause = [](const UnixPlatform::Event&, TimeInterval) { return false; };
    server_->SetWaitsForTesting(waits);
    Run();
  }
  // A server of the test's own over a fresh listening socket, to be run on the test's thread: select stands
  // in for the readiness wait of each pass and pause for the pause between retries of a busy one; either ends
  // the run by setting stop, the server's stop event.
  std::unique_ptr<HTTPServer>
  ServerWithWaits(EventMaster& stop, std::function<void(SocketSet&, TimeInterval)> select,
                  std::function<bool(const UnixPlatform::Event&, TimeInterval)> pause) {
    logger_.Clear();
    sockets_.clear();
    Listen();
    auto server = std::make_unique<HTTPServer>(configuration_, registry_, stop, &sockets_);
    HTTPServerWaits waits;
    waits.select = std::move(select);
    waits.pause = std::move(pause);
    server->SetWaitsForTesting(waits);
    return server;
  }
  void Register(const char* path, std::function<void(HTTPPlugInInterface&)> body) {
    registry_.Register(std::make_unique<TestPlugIn>(path, std::move(body)));
  }

  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The quiet that ends the exchange grows with the machine's load: a loaded loop answers or closes late.
  RawResult Raw(const std::string& request, double wait = 2.0, const char* from = "127.0.0.1") {
    const TestSupport::CommandResult r =
        PythonFile("raw_request.py", "127.0.0.1 " + std::to_string(port_) + " " + from + " " +
                                         TestSupport::Hex(request) + " " +
                                         std::to_string(wait * TestSupport::TimeScale()));
    RawResult result;
    const std::size_t line = r.output.find('\n');
    result.state = r.output.substr(0, line);
    result.response = line == std::string::npos ? "" : r.output.substr(line + 1);
    return result;
  }
  std::string Curl(const std::string& arguments) {
    return RunCommand("curl -s --max-time 20 " + arguments).output;
  }
  // The lines of the level that begin with one of the prefixes, counted once there is one or the deadline
  // has passed: the loop logs from its own thread, which a loaded machine may hold back for seconds.
  std::size_t AwaitStarting(const std::string& level, std::initializer_list<const char*> prefixes,
                            int seconds = 30) {
    const auto deadline =
        std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(seconds));
    for (;;) {
      std::size_t n = 0;
      for (const char* prefix : prefixes)
        n += logger_.Starting(level, prefix);
      if (n > 0 || std::chrono::steady_clock::now() >= deadline)
        return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
  // Every request passes the hooks above.
  bool MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) override {
    return false;
  }
  // Only the loop thread touches it while the server runs.
  std::vector<std::shared_ptr<HTTPRequestParameters>> taken;
  std::atomic<int> seen{0};
};

inline std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string Body(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

} // namespace HTTPServerTesting
