#pragma once

// Kept-open connections for the tests of the persistent-connection table and its ping component: a TLS
// listener on 127.0.0.1 with the executable's test certificates (register TestSupport::TLSTestEnvironment),
// whose accepted connections are read up to their request head by the server's own reader, so the table
// gets the request record it gets in the relay; and python3 TLS clients (support/kept_connection_client.py)
// that send the head and then record everything that arrives, through the TLS session, in a file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RecordingServerLogger.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/Sockets.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/TextTestSupport.h"

namespace KeptConnectionTesting {

class KeptListener {
public:
  KeptListener() {
    const TestSupport::TestCertificates* certificates = TestSupport::TLSTestEnvironment::Certificates();
    if (certificates == nullptr)
      return;
    context_ = CreateSSLContext(FileLocation(TestSupport::Ref(certificates->certificate)),
                                FileLocation(TestSupport::Ref(certificates->key)), false);
    configuration_.SetDefaults();
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    server_ = std::make_unique<ServerSocket>(IPAddressUnified(127, 0, 0, 1), settings);
  }
  KeptListener(const KeptListener&) = delete;
  KeptListener& operator=(const KeptListener&) = delete;

  uint16_t Port() const {
    if (!server_)
      return 0;
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    return ntohs(a.in4.sin_port);
  }

  // The next connection with its request head read; null when none came or its head did not.
  std::shared_ptr<HTTPRequestParameters> Accept() {
    if (!server_ || !SelectReadSocket(server_->Descriptor(), TimeInterval(60 * 1000000LL)))
      return nullptr;
    ReadingHTTPConnection reading(server_->Accept(context_.Get()), configuration_, logger_, TimeMark::Now(),
                                  ConstData());
    std::shared_ptr<HTTPRequestParameters> record = reading.Parameters();
    const TimeMark deadline = TimeMark::Now() + TimeInterval(60 * 1000000LL);
    while (!reading.IsComplete() && TimeMark::Now() < deadline)
      if (record->socket.IsSSLPending() || SelectReadSocket(record->socket.Descriptor(), TimeInterval(10000)))
        reading.Read(TimeMark::Now());
    return reading.HeadComplete() ? record : nullptr;
  }

private:
  AutoSSL_CTX context_;
  HTTPServerConfiguration configuration_;
  TestSupport::RecordingServerLogger logger_;
  std::unique_ptr<ServerSocket> server_;
};

// One python3 client; killed and reaped when it goes, its file with it.
class KeptClient {
public:
  // headers: "Name: value" lines of its request.
  KeptClient(uint16_t port, const std::vector<std::string>& headers) {
    std::vector<std::string> arguments{"python3", TestSupport::SupportFile("kept_connection_client.py"),
                                       std::to_string(port), "127.0.0.1", out_};
    arguments.insert(arguments.end(), headers.begin(), headers.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : arguments)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
  }
  ~KeptClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;

  // Everything read so far.
  std::string Received() const { return ReadIfThere(out_); }
  // Waits (generously) until at least count bytes arrived; what arrived.
  std::string WaitFor(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string got = Received();
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = Received();
    }
    return got;
  }
  // "closed" or "reset" once the connection ended, else "".
  std::string End() const { return ReadIfThere(out_ + ".end"); }

private:
  static std::string ReadIfThere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TestSupport::TempDir dir_;
  std::string out_ = dir_ / "received";
  pid_t pid_ = -1;
};

} // namespace KeptConnectionTesting
