#pragma once

// The fixture of the kept-connection tests: the relay's settings over a temporary root, a real registration
// list, the "debug" log recorded, and a TLS listener on 127.0.0.1 whose accepted connections (handshake
// done) become the requests the table takes over. The peers are python3 TLS clients
// (tests/support/kept_tls_client.py) placed at addresses 127.0.0.x, that write what they read to a file, or
// the relay's own reader of persistent messages over an OpenSSL client session.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "httpserver/HTTPRequestParameters.h"
#include "log/FieldLogWriter.h"
#include "log/LogManager.h"
#include "net/IPSubnet.h"
#include "net/ServerSockets.h"
#include "net/SocketAddress.h"
#include "net/TLSCipherList.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "notify/PersistentConnectionTable.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayPersistentHandler.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace KeptTesting {

using TestSupport::Ref;
using Clock = std::chrono::steady_clock;

// Generous: the suite runs on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(30);

inline IPAddressUnified Address(const std::string& text) {
  return UTextToIPAddress(Ref(text));
}
inline IPSubnetUnified Subnet(const std::string& text) {
  return UTextToIPSubnet(Ref(text));
}

// Waits (polling the condition, not sleeping a fixed time) until it holds or the deadline passed.
template <class Condition>
bool Eventually(Condition condition) {
  const auto end = Clock::now() + kDeadline;
  while (!condition()) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Until the peer's end of the connection (its FIN) reached the descriptor.
inline bool PeerClosed(int descriptor) {
  pollfd record{descriptor, POLLRDHUP, 0};
  return ::poll(&record, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1;
}

// A child relay's side of a kept connection: an OpenSSL client session on a blocking socket, read by the
// relay's own persistent-message reader.
class RelayReader {
public:
  explicit RelayReader(uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(descriptor_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RelayReader() {
    reader_.reset();
    source_.reset();
    if (session_ != nullptr)
      SSL_free(session_);
    SSL_CTX_free(context_);
    ::close(descriptor_);
  }
  RelayReader(const RelayReader&) = delete;
  RelayReader& operator=(const RelayReader&) = delete;

  // The client's half of the handshake (the server drives its half meanwhile).
  bool Handshake() {
    if (!connected_)
      return false;
    session_ = SSL_new(context_);
    SSL_set_fd(session_, descriptor_);
    if (SSL_connect(session_) != 1)
      return false;
    source_ = std::make_unique<TLSStreamSource>(session_, descriptor_);
    reader_ = std::make_unique<RelayPersistentHandler::SocketReader>(*source_, stop_);
    return true;
  }
  PersistentRelayMessage Next() { return ReadPersistentRelayMessage(*reader_); }
  // The raw bytes of the stream, for the exact frame.
  std::string Bytes(std::size_t count) {
    std::string bytes(count, '\0');
    *reader_ >> Data(bytes.data(), static_cast<uint32_t>(count));
    return bytes;
  }

private:
  SSL_CTX* context_ = nullptr;
  SSL* session_ = nullptr;
  int descriptor_ = -1;
  bool connected_ = false;
  UnixPlatform::Event stop_;
  std::unique_ptr<TLSStreamSource> source_;
  std::unique_ptr<RelayPersistentHandler::SocketReader> reader_;
};

// One kept python3 client: the server's side as the request the table takes, the client's reading as a file.
struct KeptPeer {
  std::string out;
  std::unique_ptr<TestSupport::PeerProcess> process;
  std::shared_ptr<HTTPRequestParameters> request;

  std::string Received() const {
    return TestSupport::Exists(out) ? TestSupport::ReadFileBytes(out) : std::string();
  }
  // What it read once at least count bytes came (all of it then, which may be more).
  std::string WaitFor(std::size_t count) const {
    Eventually([&] { return Received().size() >= count; });
    return Received();
  }
  // The server ended the connection (the client read its end).
  bool WaitClosed() const {
    return Eventually([&] { return TestSupport::Exists(out + ".closed"); });
  }
  // The client goes; returns once the server's side can see it.
  void Leave() {
    const int descriptor = request->socket.Descriptor();
    process->Stop();
    EXPECT_TRUE(PeerClosed(descriptor));
  }
};

class PersistentConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(TestSupport::TLSTestEnvironment::Certificates(), nullptr);
    InitializeRelayRegistrationDatabase(TestSupport::Loc(db_));
    list_ = std::make_unique<RelayRegistrationList>(TestSupport::Loc(db_));
    const TestSupport::TestCertificates& files = *TestSupport::TLSTestEnvironment::Certificates();
    const std::string ciphers = TLSCipherList::cDefaultCiphersCString;
    context_ = CreateSSLContext(
        FileLocation(Ref(files.certificate)), FileLocation(Ref(files.key)),
        TLSCipherListText(MakeUString(UStringRef<Local8Bit>(ciphers.data(), ciphers.data() + ciphers.size())),
                          false),
        false);
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    server_ = std::make_unique<ServerSocket>(IPAddressUnified(127, 0, 0, 1), settings);
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    port_ = ntohs(a.in4.sin_port);
    // The set-up's own lines (the database, the certificate) are not the table's.
    mark_ = DebugLines().size();
  }

  static void Set(const char* application, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref(application),
                                                    U8("PersistentConnection"), Ref(name), Ref(value)));
  }
  void Enable() { Set("QRNRelay", "Enabled", "1"); }
  PersistentConnectionTable& Table(bool root = false) {
    table_ = std::make_unique<PersistentConnectionTable>(*list_, root);
    return *table_;
  }

  // A registration as the endpoint records it: the request's address, and the persistent address and
  // subnet the computer reported (empty: none).
  void Register(uint64_t id, const std::string& address, const std::string& persistentAddress,
                const std::string& persistentSubnet, bool relay = false) {
    RegisterMeRequest request;
    request.ComputerID = id;
    request.IsRelay = relay;
    request.PersistentAddress = Ref(persistentAddress);
    request.PersistentSubnet = Ref(persistentSubnet);
    list_->Register(request, Address(address));
  }

  // A python3 client from source, connected and through the handshake; its server side is a request with
  // the headers given as name, value pairs.
  KeptPeer Connect(const std::string& source, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& mode = "read") {
    KeptPeer peer;
    peer.out = files_ / ("peer" + std::to_string(++peers_));
    auto started = std::async(std::launch::async, [&] {
      return std::make_unique<TestSupport::PeerProcess>(
          std::vector<std::string>{"python3", TestSupport::SupportFile("kept_tls_client.py"),
                                   std::to_string(port_), source, peer.out, mode},
          "the python3 kept client");
    });
    peer.request = std::make_shared<HTTPRequestParameters>(AcceptWithHandshake());
    peer.process = started.get();
    for (const auto& [name, value] : headers)
      peer.request->headers.Add(Ref(name), Ref(value));
    return peer;
  }

  // A client kept by the table under the ID (its computer-ID header, the relay header when relay).
  KeptPeer Kept(uint64_t id, const std::string& source, bool relay = false,
                const std::string& mode = "read") {
    std::vector<std::pair<std::string, std::string>> headers{
        {"x-qrn-persistent-header", "1"}, {"x-kelvar-itclient-computerid", std::to_string(id)}};
    if (relay)
      headers.emplace_back("x-qrn-persistentrelay-header", "1");
    KeptPeer peer = Connect(source, headers, mode);
    EXPECT_TRUE(table_->AddConnectedSockets(peer.request, std::nullopt)) << id;
    return peer;
  }

  // The relay reader's connection, taken over as the relay's (registered as one) under the ID.
  std::shared_ptr<HTTPRequestParameters> KeptRelay(uint64_t id, RelayReader& reader);

  // The "debug" lines since the set-up.
  std::vector<std::string> DebugLines() {
    LogManager::The().FlushMessages();
    const std::vector<std::string> all = log_->Lines();
    std::vector<std::string> lines;
    for (std::size_t i = mark_; i < all.size(); ++i)
      lines.push_back(all[i].substr(std::string("debug|plain|").size()));
    return lines;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : DebugLines())
      if (l == line)
        return true;
    return false;
  }

  // The table's keys.
  std::set<ConnectionKey> Keys() {
    std::set<ConnectionKey> keys;
    table_->GetAllPersistentConnectedClients(keys);
    return keys;
  }

  TestSupport::SettingsRoot root_;
  TestSupport::TempDir files_;
  const std::string db_ = files_ / "registrationlist.db";
  std::unique_ptr<RelayRegistrationList> list_;
  LogWriterThread logThread_;
  TestSupport::FieldLogWriter* log_ = new TestSupport::FieldLogWriter({"debug"});
  LogWriterLink logLink_{std::unique_ptr<LogWriter>(log_)};
  AutoSSL_CTX context_;
  std::unique_ptr<ServerSocket> server_;
  uint16_t port_ = 0;
  int peers_ = 0;
  std::size_t mark_ = 0;
  std::unique_ptr<PersistentConnectionTable> table_;

  ConnectedSocket AcceptWithHandshake() {
    const auto end = Clock::now() + kDeadline;
    pollfd listening{server_->Descriptor(), POLLIN, 0};
    if (::poll(&listening, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1)
      throw std::runtime_error("no client connected");
    ConnectedSocket socket = server_->Accept(context_.Get());
    while (socket.Session() == nullptr || SSL_is_init_finished(socket.Session()) == 0) {
      if (Clock::now() > end)
        throw std::runtime_error("no handshake");
      pollfd record{socket.Descriptor(), POLLIN, 0};
      ::poll(&record, 1, 100);
      std::array<unsigned char, 64> scratch{};
      Buffer buffer(Data(scratch.data(), static_cast<uint32_t>(scratch.size())));
      try {
        socket.Read(buffer);
      } catch (const SocketClosedError&) {
        // A peer that ends its session at once: its close came with the end of the handshake.
        if (socket.Session() == nullptr || SSL_is_init_finished(socket.Session()) == 0)
          throw;
        break;
      }
    }
    return socket;
  }
};

inline std::shared_ptr<HTTPRequestParameters> PersistentConnectionTest::KeptRelay(uint64_t id,
                                                                                  RelayReader& reader) {
  Register(id, "127.0.0.1", "", "", true);
  bool shaken = false;
  std::thread client([&] { shaken = reader.Handshake(); });
  std::shared_ptr<HTTPRequestParameters> request;
  try {
    request = std::make_shared<HTTPRequestParameters>(AcceptWithHandshake());
  } catch (...) {
    client.join();
    throw;
  }
  client.join();
  EXPECT_TRUE(shaken);
  request->headers.Add(U8("x-qrn-persistent-header"), U8("1"));
  request->headers.Add(U8("x-qrn-persistentrelay-header"), U8("1"));
  request->headers.Add(U8("x-kelvar-itclient-computerid"), Ref(std::to_string(id)));
  EXPECT_TRUE(table_->AddConnectedSockets(request, std::nullopt));
  return request;
}

} // namespace KeptTesting
