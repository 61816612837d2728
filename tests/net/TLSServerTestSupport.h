#pragma once

// OpenSSL's DH object API is deprecated in 3.0; the test compares the group with the library's named one.
#define OPENSSL_SUPPRESS_DEPRECATED

// The fixture of TLSServerTest: a server on loopback (TLS or mixed) that records what each connection saw,
// for openssl s_client and a python3 client to talk to. Kept apart so that the test file opens with its
// tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "crypto/CryptoTestSetUp.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/DiffieHellman.h"
#include "net/ServerSockets.h"
#include "net/TLSCipherList.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace TLSServerTesting {

using TestSupport::NamedLogCapture;
using TestSupport::Ref;
using TestSupport::RunCommand;

inline TestSupport::TestCertificates* TestCertificates() {
  return TestSupport::TLSTestEnvironment::Certificates();
}

inline FileLocation Location(const std::string& path) {
  return FileLocation(Ref(path));
}

inline TLSCipherListText List(const std::string& text) {
  const char* b = text.data();
  return TLSCipherListText(MakeUString(UStringRef<Local8Bit>(b, b + text.size())), false);
}

inline AutoSSL_CTX ContextFromFiles(bool requireTLS12,
                                    const std::string& list = TLSCipherList::cDefaultCiphersCString) {
  return CreateSSLContext(Location(TestCertificates()->certificate), Location(TestCertificates()->key),
                          List(list), requireTLS12);
}

// What the server side saw of one connection.
struct Seen {
  std::string data;
  std::string endedWith; // class of the exception that ended it, or "" when the server answered
  bool tls = false;
  bool pendingAfterSmallRead = false;
  int zeroReadsAfterHandshake = 0;
};

// Accepts connections on 127.0.0.1 and reads each until the peer goes. With answer set, a request head gets
// an HTTP answer whose body says whether the connection was TLS.
class TestServer {
public:
  TestServer(ssl_ctx_st* context, bool mixedMode, bool answer, uint32_t readSize = 4096)
      : context_(context), answer_(answer), readSize_(readSize) {
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    settings.AllowSSLMixedMode = mixedMode;
    server_.reset(new ServerSocket(IPAddressUnified(127, 0, 0, 1), settings));
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    port_ = ntohs(a.in4.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Waits until count connections have ended.
  std::vector<Seen> Ended(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_.size() >= count)
          return ended_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

private:
  struct Connection {
    std::unique_ptr<ConnectedSocket> socket;
    Seen seen;
  };

  void Loop() {
    std::vector<std::unique_ptr<Connection>> open;
    while (!stop_) {
      SocketSet set;
      set.AddReadSocket(server_->Descriptor());
      for (auto& c : open)
        set.AddReadSocket(c->socket->Descriptor());
      set.Select(TimeInterval(10000));
      if (set.ReadyForRead(server_->Descriptor())) {
        auto c = std::make_unique<Connection>();
        c->socket.reset(new ConnectedSocket(server_->Accept(context_)));
        open.push_back(std::move(c));
      }
      for (auto it = open.begin(); it != open.end();) {
        Connection& c = **it;
        bool done = false;
        if (set.ReadyForRead(c.socket->Descriptor()) || c.socket->IsSSLPending())
          done = Pump(c);
        if (done) {
          std::lock_guard<std::mutex> lock(mutex_);
          ended_.push_back(c.seen);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // True when the connection has ended.
  bool Pump(Connection& c) {
    try {
      std::vector<unsigned char> bytes(readSize_);
      Buffer buffer(bytes.data(), bytes.data() + bytes.size());
      const uint32_t n = c.socket->Read(buffer);
      c.seen.tls = c.socket->IsSSL();
      if (n == 0 && c.socket->IsSSL() && SSL_is_init_finished(c.socket->Session()))
        ++c.seen.zeroReadsAfterHandshake;
      if (n == readSize_ && readSize_ < 4096 && c.socket->IsSSLPending())
        c.seen.pendingAfterSmallRead = true;
      c.seen.data.append(reinterpret_cast<char*>(bytes.data()), n);
      if (answer_ && c.seen.data.find("\r\n\r\n") != std::string::npos) {
        const std::string body = c.seen.tls ? "tls" : "plain";
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        ConstBuffer out(response.data(), response.data() + response.size());
        while (!out.IsEmpty())
          if (c.socket->Write(out) == 0)
            SelectWriteSocket(c.socket->Descriptor(), TimeInterval(10000));
        c.socket->Reset();
        return true;
      }
      return false;
    } catch (const std::exception& e) {
      c.seen.endedWith = DemangledClassName(typeid(e));
      return true;
    }
  }

  ssl_ctx_st* context_;
  bool answer_;
  uint32_t readSize_;
  std::unique_ptr<ServerSocket> server_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> ended_;
  std::thread thread_;
};

inline TestSupport::CommandResult SClient(uint16_t port, const std::string& options) {
  return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                    " </dev/null");
}

inline int RunClient(const std::string& mode, uint16_t port) {
  return RunCommand("python3 " + TestSupport::SupportFile("tls_handshake_client.py") + " " + mode + " " +
                    std::to_string(port))
      .status;
}

} // namespace TLSServerTesting
