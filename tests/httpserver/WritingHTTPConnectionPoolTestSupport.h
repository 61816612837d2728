#pragma once

// The fixture of WritingHTTPConnectionPoolTest: the server loop in small on loopback, queueing its answers
// in a pool, and a python3 client that reads them raw. Kept apart so that the test file opens with its tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RecordingServerLogger.h"
#include "httpserver/WritingHTTPConnectionPool.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/Sockets.h"
#include "net/URLInfo.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace WritingHTTPConnectionPoolTesting {

using TestSupport::Ref;
using TestSupport::Str;

class Environment : public ::testing::Environment {
public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

using RecordingLogger = TestSupport::RecordingServerLogger;

// The debug lines that start with prefix.
inline std::vector<std::string> DebugStarting(RecordingLogger& logger, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& l : logger.Lines("debug"))
    if (l.compare(0, prefix.size(), prefix) == 0)
      found.push_back(l);
  return found;
}

using TestSupport::Hex;

using Handler =
    std::function<void(WritingHTTPConnectionPool&, const std::shared_ptr<HTTPRequestParameters>&)>;
using Inspector = std::function<void(WritingHTTPConnectionPool&)>;

// For sh: one word, whatever the text holds.
inline std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The server loop in small: accepts on 127.0.0.1, reads each request head, hands the complete request to
// the handler (which queues the answer in the pool) and pumps the pool on every pass, until the client
// commands have ended and the pool is empty. Free of test assertions, so a child process can run it too.
class LoopbackServer {
public:
  LoopbackServer(const HTTPServerConfiguration& configuration, HTTPServerLogger& logger)
      : configuration_(configuration), logger_(logger) {
    ServerSocketSettings s;
    s.PortNumber = 0;
    server_ = std::make_unique<ServerSocket>(TryUTextToIPAddress(U8("127.0.0.1")), s);
  }

  uint16_t Port() const {
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  WritingHTTPConnectionPool& Pool() {
    if (!pool_)
      pool_ = std::make_unique<WritingHTTPConnectionPool>(configuration_);
    return *pool_;
  }

  // Each command runs on its own thread (for a minute at most); inspect sees the pool after every pass.
  // False when the minute ran out first.
  bool Serve(const std::vector<std::string>& commands, const Handler& handler,
             std::vector<TestSupport::CommandResult>& results, const Inspector& inspect = {}) {
    WritingHTTPConnectionPool& pool = Pool();
    results.assign(commands.size(), TestSupport::CommandResult());
    std::atomic<std::size_t> running{commands.size()};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < commands.size(); ++i)
      clients.emplace_back([&, i] {
        results[i] = TestSupport::RunCommand("timeout 60 sh -c " + Quoted(commands[i]));
        --running;
      });
    std::list<std::unique_ptr<ReadingHTTPConnection>> reading;
    const TimeMark deadline = TimeMark::Now() + TimeInterval(60000000);
    try {
      while ((running > 0 || !pool.IsEmpty()) && TimeMark::Now() < deadline) {
        SocketSet set;
        set.AddReadSocket(server_->Descriptor());
        for (const auto& r : reading)
          set.AddReadSocket(r->Parameters()->socket.Descriptor());
        pool.AddSocketsForSelect(set);
        set.Select(TimeInterval(10000));
        const TimeMark now = TimeMark::Now();
        if (set.ReadyForRead(server_->Descriptor()))
          reading.push_back(std::make_unique<ReadingHTTPConnection>(server_->Accept(nullptr), configuration_,
                                                                    logger_, now, ConstData()));
        for (auto it = reading.begin(); it != reading.end();) {
          ReadingHTTPConnection& r = **it;
          if (set.ReadyForRead(r.Parameters()->socket.Descriptor()))
            r.Read(now);
          if (!r.IsComplete()) {
            ++it;
            continue;
          }
          if (r.HeadComplete())
            handler(pool, r.Parameters());
          it = reading.erase(it);
        }
        pool.PumpSockets(set, now);
        if (inspect)
          inspect(pool);
      }
    } catch (...) {
      for (auto& t : clients)
        t.join();
      throw;
    }
    for (auto& t : clients)
      t.join();
    return pool.IsEmpty();
  }

private:
  const HTTPServerConfiguration& configuration_;
  HTTPServerLogger& logger_;
  std::unique_ptr<ServerSocket> server_;
  std::unique_ptr<WritingHTTPConnectionPool> pool_;
};

// Serves files through the URL-path form.
inline Handler Files(bool attachment = false, const IANANamedTextEncoding& encoding = GetUTF8Encoding()) {
  return [attachment, encoding](WritingHTTPConnectionPool& pool,
                                const std::shared_ptr<HTTPRequestParameters>& request) {
    pool.SendFile(request, URLInfo(request->url).Path(), encoding, attachment);
  };
}

class PoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    HTTPServerLogger::Install(&logger_);
    configuration_.SetDefaults();
    configuration_.ServerRootPath = FileLocation(Ref(root_.Path()));
    server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
  }
  void TearDown() override {
    server_.reset();
    HTTPServerLogger::Install(nullptr);
  }

  std::vector<TestSupport::CommandResult> Serve(const std::vector<std::string>& commands,
                                                const Handler& handler, const Inspector& inspect = {}) {
    std::vector<TestSupport::CommandResult> results;
    EXPECT_TRUE(server_->Serve(commands, handler, results, inspect));
    return results;
  }
  std::string Base() const { return server_->Base(); }
  // python3 sending the request bytes and printing what came back.
  std::string Raw(const std::string& request) const {
    return "python3 " + TestSupport::SupportFile("raw_exchange_client.py") + " " +
           std::to_string(server_->Port()) + " " + Hex(request);
  }
  std::string File(const std::string& name, const std::string& bytes) {
    TestSupport::WriteFileBytes(root_ / name, bytes);
    return root_ / name;
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir work_;
  RecordingLogger logger_;
  HTTPServerConfiguration configuration_;
  std::unique_ptr<LoopbackServer> server_;
};

struct RawAnswer {
  std::string statusLine;
  std::vector<std::string> fields; // in order, "name: value"
  std::string body;
  std::string date;
  int Count(const std::string& field) const {
    return static_cast<int>(std::count(fields.begin(), fields.end(), field));
  }
  int CountNamed(const std::string& name) const {
    int n = 0;
    for (const std::string& f : fields)
      n += f.compare(0, name.size() + 1, name + ":") == 0;
    return n;
  }
};

inline RawAnswer ParseRaw(const std::string& output) {
  RawAnswer a;
  const std::size_t sep = output.find("\n--\n");
  if (sep == std::string::npos)
    return a;
  const std::string head = output.substr(0, sep) + "\r\n";
  for (std::size_t at = 0, crlf; (crlf = head.find("\r\n", at)) != std::string::npos; at = crlf + 2)
    (at == 0 ? a.statusLine : a.fields.emplace_back()) = head.substr(at, crlf - at);
  const std::size_t nl = output.find('\n', sep + 4);
  const std::string hex = output.substr(sep + 4, nl - sep - 4);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    a.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  if (nl != std::string::npos)
    a.date = output.substr(nl + 1, output.find('\n', nl + 1) - nl - 1);
  return a;
}

inline std::string Get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// For a child process (TestSupport::RunInChild), as the daemon's user: root reads every file, so the child
// gives up root first (10 when it cannot), then serves a temporary directory made from name (11 when it
// cannot) while serve fills it and asks (its result is returned). The directory is removed afterwards.
using RootServing = std::function<int(const std::string& root, LoopbackServer&)>;
inline int ServeTemporaryRootAsNonRoot(const std::string& name, const RootServing& serve) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
    return 10;
  std::string root = "/tmp/" + name + "-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr)
    return 11;
  RecordingLogger logger;
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.ServerRootPath = FileLocation(Ref(root));
  int rc = 0;
  {
    LoopbackServer server(configuration, logger);
    rc = serve(root, server);
  }
  HTTPServerLogger::Install(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return rc;
}

} // namespace WritingHTTPConnectionPoolTesting
