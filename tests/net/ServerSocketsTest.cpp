#include "net/ServerSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/SocketAddress.h"
#include "support/ServerTestSupport.h"

namespace {

using TestSupport::NamedLogCapture;

UStringRef<UTF8> View(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::strlen(text));
}

ServerSocketSettings Settings(const char* bindList, uint32_t port = 0) {
  ServerSocketSettings s;
  s.PortNumber = port;
  s.BindAddressList = View(bindList);
  return s;
}

uint16_t PortOf(int descriptor) {
  UnifiedSockAddr a{};
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(descriptor, &a.sa, &length), 0);
  return ntohs(a.sa.sa_family == AF_INET6 ? a.in6.sin6_port : a.in4.sin_port);
}

// A blocking client connected to the loopback address of the family.
AutoSOCKET Connect(int family, uint16_t port) {
  AutoSOCKET s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UnifiedSockAddr a{};
  socklen_t length;
  if (family == AF_INET) {
    a.in4.sin_family = AF_INET;
    a.in4.sin_port = htons(port);
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a.in4;
  } else {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_port = htons(port);
    a.in6.sin6_addr = in6addr_loopback;
    length = sizeof a.in6;
  }
  EXPECT_EQ(::connect(s, &a.sa, length), 0) << std::strerror(errno);
  return s;
}

ConnectedSocket AcceptWithin(ServerSocket& server, ssl_ctx_st* context = nullptr) {
  EXPECT_TRUE(SelectReadSocket(server.Descriptor(), TimeInterval(5000000)));
  return server.Accept(context);
}

std::string Text(const IPAddressUnified& a) {
  return IPAddressToText(a).CString();
}

TEST(BindAddresses, SkipsMalformedLinkLocalWithoutZoneAndDuplicatesWithTheirLines) {
  NamedLogCapture log;
  const struct {
    const char* list;
    std::vector<std::string> addresses;
    std::vector<std::string> critical;
  } cases[] = {
      {"192.168.1.5;;fe80::1;192.168.1.5",
       {"192.168.1.5", "0.0.0.0"},
       {"Illegal binding-address specification: fe80::1 is a link-local IPV6 address and thus requires a "
        "zone "
        "index.",
        "Ignoring duplicate address: 192.168.1.5"}},
      {" fe80::1%2 ; 10.0.0.1 ", {"fe80::1", "10.0.0.1"}, {}},
      {"bogus;::1", {"::1"}, {"Illegal binding-address specification: bogus"}},
      {"febf::1;fec0::1",
       {"fec0::1"},
       {"Illegal binding-address specification: febf::1 is a link-local IPV6 address and thus requires a "
        "zone "
        "index."}},
  };
  for (const auto& c : cases) {
    NamedLogCapture::Clear();
    std::vector<std::string> got;
    for (const IPAddressUnified& a : BindAddresses(Settings(c.list)))
      got.push_back(Text(a));
    EXPECT_EQ(got, c.addresses) << c.list;
    EXPECT_EQ(log.Lines("critical"), c.critical) << c.list;
  }
  const auto zoned = BindAddresses(Settings("fe80::1%2"));
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zoned[0].Zone().Start()), zoned[0].Zone().Length()),
            "2");
}

TEST(TryBindWithRetry, EmptyListListensOnAnyIPv6AddressForBothFamilies) {
  ASSERT_TRUE(SocketHelpers::IsCombinedIPV6AndIPV4Stack()) << "this host has no combined stack";
  UnixPlatform::Event stop;
  boost::ptr_vector<ServerSocket> sockets;
  ASSERT_TRUE(TryBindWithRetry(Settings(""), stop, &sockets));
  ASSERT_EQ(sockets.size(), 1u);
  const int fd = sockets[0].Descriptor();
  UnifiedSockAddr bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(fd, &bound.sa, &length), 0);
  EXPECT_EQ(bound.sa.sa_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&bound.in6.sin6_addr));
  int v6only = -1;
  socklen_t optionLength = sizeof v6only;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optionLength), 0);
  EXPECT_EQ(v6only, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  const uint16_t port = PortOf(fd);
  const struct {
    int family;
    const char* client;
  } clients[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const auto& c : clients) {
    AutoSOCKET client = Connect(c.family, port);
    ConnectedSocket accepted = AcceptWithin(sockets[0]);
    EXPECT_EQ(Text(accepted.ClientAddress()), c.client);
    EXPECT_FALSE(accepted.ClientAddress().isIPV6() && c.family == AF_INET);
    EXPECT_NE(::fcntl(accepted.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(accepted.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(accepted.CertificateState(), 0u);
    EXPECT_FALSE(accepted.IsInitialized());
  }
}

TEST(TryBindWithRetry, AnAddressThatCannotListenCostsOnlyThatAddress) {
  NamedLogCapture log;
  UnixPlatform::Event stop;
  boost::ptr_vector<ServerSocket> sockets;
  // 192.0.2.1 is a documentation address that no host here carries.
  ASSERT_TRUE(TryBindWithRetry(Settings("192.0.2.1;127.0.0.1;127.0.0.1"), stop, &sockets));
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(log.Has("debug", "Opening socket with IP address: 192.0.2.1"));
  EXPECT_TRUE(log.Has("debug", "Opening socket with IP address: 127.0.0.1"));
  const std::string failed = log.Starting("critical", "Can't listen on address [192.0.2.1]: ");
  EXPECT_NE(failed, "");
  EXPECT_NE(failed.find("Socket Error: "), std::string::npos) << failed;
  EXPECT_TRUE(log.Has("critical", "Ignoring duplicate address: 127.0.0.1"));
  AutoSOCKET client = Connect(AF_INET, PortOf(sockets[0].Descriptor()));
  ConnectedSocket accepted = AcceptWithin(sockets[0]);
  EXPECT_EQ(Text(accepted.ClientAddress()), "127.0.0.1");
}

TEST(TryBindWithRetry, AHeldPortRetriesUntilTheStopEvent) {
  NamedLogCapture log;
  // Another listener holds the port for IPv4 on every address.
  AutoSOCKET holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const uint16_t port = PortOf(holder);

  UnixPlatform::Event stop;
  boost::ptr_vector<ServerSocket> sockets;
  std::atomic<int> result{-1};
  std::thread binder([&] { result = TryBindWithRetry(Settings("", port), stop, &sockets) ? 1 : 0; });
  const std::string expected = "Unable to start http server: socket may already be in use on port " +
                               std::to_string(port) + ",  next retry in 30 seconds";
  for (int i = 0; i < 500 && !log.Has("critical", expected); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Has("critical", expected));
  EXPECT_NE(log.Starting("critical", "Can't listen on address [::]: "), "");
  const auto start = std::chrono::steady_clock::now();
  stop.SetEvent();
  binder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(sockets.empty());
}

TEST(TryBindWithRetry, APortInUseIsSocketAddrInUse) {
  ServerSocket first(TryUTextToIPAddress(View("127.0.0.1")), Settings(""));
  EXPECT_THROW(ServerSocket(TryUTextToIPAddress(View("127.0.0.1")), Settings("", PortOf(first.Descriptor()))),
               SocketAddrInUse);
}

class PlainConnection : public ::testing::Test {
protected:
  void SetUp() override {
    server_.reset(new ServerSocket(TryUTextToIPAddress(View("127.0.0.1")), Settings("")));
    client_ = Connect(AF_INET, PortOf(server_->Descriptor()));
    accepted_.reset(new ConnectedSocket(AcceptWithin(*server_)));
  }
  std::unique_ptr<ServerSocket> server_;
  AutoSOCKET client_;
  std::unique_ptr<ConnectedSocket> accepted_;
};

TEST_F(PlainConnection, ReadsPeeksAndWritesAndSeesThePeersClose) {
  ASSERT_EQ(::send(client_, "hello", 5, 0), 5);
  ASSERT_TRUE(SelectReadSocket(accepted_->Descriptor(), TimeInterval(2000000)));
  unsigned char bytes[16];
  Buffer peek(bytes, bytes + sizeof bytes);
  EXPECT_EQ(accepted_->Peek(peek), 5u);
  Buffer read(bytes, bytes + sizeof bytes);
  EXPECT_EQ(accepted_->Read(read), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "hello");
  EXPECT_TRUE(accepted_->IsInitialized());
  EXPECT_FALSE(accepted_->IsSSL());
  EXPECT_FALSE(accepted_->IsSSLPending());
  EXPECT_EQ(accepted_->GetClientCertificate().Get(), nullptr);
  EXPECT_EQ(accepted_->GetClientCertificateChain(), nullptr);

  const char reply[] = "world";
  ConstBuffer out(reply, reply + 5);
  EXPECT_EQ(accepted_->Write(out), 5u);
  char got[8] = {};
  EXPECT_EQ(::recv(client_, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "world");

  client_.Reset();
  ASSERT_TRUE(SelectReadSocket(accepted_->Descriptor(), TimeInterval(2000000)));
  Buffer after(bytes, bytes + sizeof bytes);
  EXPECT_THROW(accepted_->Read(after), SocketClosedError);
}

TEST_F(PlainConnection, ReadIfReadyReadsWhatIsThereAndNeverWaits) {
  unsigned char bytes[16];
  Buffer early(bytes, bytes + sizeof bytes);
  uint32_t count = 7;
  // Unsettled (no read yet): left to the reader that waits first, even with bytes there.
  ASSERT_EQ(::send(client_, "ab", 2, 0), 2);
  ASSERT_TRUE(SelectReadSocket(accepted_->Descriptor(), TimeInterval(2000000)));
  EXPECT_FALSE(accepted_->ReadIfReady(early, count));
  EXPECT_EQ(count, 0u);
  Buffer first(bytes, bytes + 1);
  EXPECT_EQ(accepted_->Read(first), 1u);

  Buffer read(bytes, bytes + sizeof bytes);
  EXPECT_TRUE(accepted_->ReadIfReady(read, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(read.WrittenLength(), 1u);
  EXPECT_EQ(bytes[0], 'b');
  // Nothing there: false at once, nothing read.
  Buffer none(bytes, bytes + sizeof bytes);
  EXPECT_FALSE(accepted_->ReadIfReady(none, count));
  EXPECT_EQ(none.WrittenLength(), 0u);

  client_.Reset();
  ASSERT_TRUE(SelectReadSocket(accepted_->Descriptor(), TimeInterval(2000000)));
  EXPECT_THROW(accepted_->ReadIfReady(none, count), SocketClosedError);
}

TEST(ConnectedSocket, FullOrEmptyBuffersMakeNoSystemCall) {
  // Descriptor -1: any system call would fail with EBADF.
  AutoSOCKET none;
  ConnectedSocket connection(none, nullptr, IPAddressUnified(), false);
  unsigned char byte;
  Buffer full(&byte, &byte + 1);
  full.Advance(1);
  EXPECT_EQ(connection.Read(full), 0u);
  EXPECT_EQ(connection.Peek(full), 0u);
  ConstBuffer empty(&byte, &byte);
  EXPECT_EQ(connection.Write(empty), 0u);
  EXPECT_FALSE(connection.IsInitialized());
  Buffer room(&byte, &byte + 1);
  EXPECT_THROW(connection.Read(room), SocketError);
}

// A peer that has gone is no error of the shutdown: nothing is logged.
TEST_F(PlainConnection, ResetOnAResetPeerLogsNothingAndThrowsNothing) {
  NamedLogCapture log;
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  client_.Reset();
  // The reset has arrived once a read sees it.
  ASSERT_TRUE(SelectReadSocket(accepted_->Descriptor(), TimeInterval(2000000)));
  char byte;
  EXPECT_EQ(::recv(accepted_->Descriptor(), &byte, 1, MSG_PEEK), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_NO_THROW(accepted_->Reset());
  EXPECT_FALSE(accepted_->IsOpen());
  EXPECT_EQ(log.Starting("debug", "Socket shutdown error"), "");
  EXPECT_NO_THROW(accepted_->Reset()); // an empty object stays quiet
}

// Any other failure of the shutdown is still logged, with the system's text and number.
TEST(ConnectedSocketReset, AShutdownThatFailsForAnotherReasonIsLogged) {
  NamedLogCapture log;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  AutoSOCKET notASocket(ends[0]);
  ConnectedSocket connection(notASocket, nullptr, IPAddressUnified(), false);
  EXPECT_NO_THROW(connection.Reset());
  EXPECT_EQ(log.Starting("debug", "Socket shutdown error: "),
            "Socket shutdown error: Socket Error: Socket operation on non-socket (errno 88)");
}

TEST_F(PlainConnection, ResetShutsTheSendingSideDown) {
  accepted_->Reset();
  char byte;
  EXPECT_EQ(::recv(client_, &byte, 1, 0), 0); // end of stream
}

} // namespace
