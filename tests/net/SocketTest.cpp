/*
 * Drives the socket helpers, address nodes and SocketUnified against the running kernel, using
 * loopback datagram receivers as the far end. Much depends on whether the host lists an IPv6
 * interface: if it does, one AF_INET6 socket carries both families and IPv4 addresses travel in
 * mapped form. Tests that need this skip themselves or branch on HostListsIPv6. The capabilities
 * are process-wide state, so the test that swaps the IPv6 probe does it through a guard which
 * starts the socket support again on entry and on exit; otherwise later tests would see a host
 * without IPv6.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "core/Numerals.h"
#include "net/IPAddress.h"
#include "net/SocketAddress.h"
#include "net/SocketUnified.h"
#include "net/UDPReceiver.h"

namespace {

IPAddressUnified P(const char* s) {
  return TestSupport::AddressOf(s);
}

using TestSupport::HostListsIPv6;

struct Receiver : TestSupport::UDPReceiver {
  explicit Receiver(int family) : UDPReceiver(family, 2000) {}
};

// Puts the real IPv6 probe back even when a test fails.
struct ProbeGuard {
  // The probe has to be in place before the initialization, because it is this second start-up
  // that takes up its answer. Setting the probe alone would leave the capabilities found earlier.
  explicit ProbeGuard(SocketTesting::IPv6Probe probe) {
    SocketTesting::SetIPv6Probe(probe);
    SocketHelpers::InitializeSocketSupport(0, 0, nullptr);
  }
  // A null probe selects the real one again, and the repeated initialization makes the
  // process-wide answers match the host for the tests that follow.
  ~ProbeGuard() {
    SocketTesting::SetIPv6Probe(nullptr);
    SocketHelpers::InitializeSocketSupport(0, 0, nullptr);
  }
};

TEST(SocketCapabilitiesTest, StartUpMatchesTheHost) {
  ASSERT_TRUE(SocketHelpers::IsInitializedProperly());
  EXPECT_TRUE(SocketHelpers::GetStartupFailureMessage().Ref().IsEmpty());
  EXPECT_TRUE(SocketHelpers::IsProtocolFamilyAvailable(AF_INET, 0, SOCK_DGRAM));
  // The host's own interface list is the yardstick, so the test holds on machines with and without
  // IPv6.
  EXPECT_EQ(SocketHelpers::IsProtocolFamilyAvailable(AF_INET6, 0, SOCK_DGRAM), HostListsIPv6());
  EXPECT_EQ(SocketHelpers::IsCombinedIPV6AndIPV4Stack(), HostListsIPv6());
  // The kernel does offer AF_UNIX datagram sockets, yet the helper must answer no.
  EXPECT_FALSE(SocketHelpers::IsProtocolFamilyAvailable(AF_UNIX, 0, SOCK_DGRAM));
  // Building the object with false yields the failure text directly, without needing a host whose
  // socket start-up fails.
  OSSocketCapabilities notStarted(false);
  EXPECT_EQ(EncodingCast<std::string>(notStarted.GetStartupFailureMessage().Ref()),
            "Failed to initialize socket system");
}

TEST(SocketCapabilitiesTest, HostWithoutIPv6MakesEverySocketIPv4) {
  // Declared first so that it is destroyed last: the sockets below are closed before the real
  // probe returns.
  ProbeGuard guard([]() noexcept { return false; });
  EXPECT_FALSE(SocketHelpers::IsCombinedIPV6AndIPV4Stack());
  EXPECT_FALSE(SocketHelpers::IsProtocolFamilyAvailable(AF_INET6, 0, SOCK_DGRAM));
  // The last argument asks for the combined-stack form, but with no combined stack the node must
  // stay plain AF_INET, or an IPv4 socket could not send to it.
  const SocketIPAddressNode node(P("10.1.2.3"), 52311, true);
  EXPECT_EQ(node.Family(), AF_INET);
  EXPECT_FALSE(node.IsMapped());
  errno = 0;
  // An explicit request for IPv6 fails with -1; it does not quietly fall back to an IPv4 socket.
  EXPECT_EQ(SocketHelpers::createASocketForMe(AF_INET6, TimeInterval::Zero(), SOCK_DGRAM, 0, true), -1);
  // No family is named here, so the builder's choice follows the capabilities and comes out as
  // IPv4.
  std::unique_ptr<SocketUnified> s = SocketBuilder().Datagram().Create().Finish();
  ASSERT_TRUE(s->IsOpen());
  EXPECT_EQ(s->Family(), AF_INET);
  EXPECT_FALSE(s->IsOnCombinedStack());
  Receiver receiver(AF_INET);
  const SocketIPAddressNode target(P("127.0.0.1"), receiver.Port(), true);
  EXPECT_EQ(s->DoSendTo("x", 1, 0, target), 1);
  EXPECT_EQ(receiver.Receive(), "x");
}

TEST(SocketAddressTest, NodesFromAddresses) {
  if (!HostListsIPv6())
    GTEST_SKIP() << "this host has no IPv6 interface, so the stack is not combined";
  const SocketIPAddressNode combined(P("10.1.2.3"), 52311, true);
  EXPECT_EQ(combined.Family(), AF_INET6);
  EXPECT_EQ(combined.Address().sa.sa_family, AF_INET6);
  EXPECT_TRUE(combined.IsMapped());
  EXPECT_TRUE(combined.IsNumeric());
  EXPECT_EQ(combined.Length(), sizeof(sockaddr_in6));
  EXPECT_EQ(combined.Port(), 52311);
  // INET6_ADDRSTRLEN is enough for either family, so the same buffer serves the IPv4 text further
  // down.
  char text[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, &combined.Address().in6.sin6_addr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, "::ffff:10.1.2.3");
  // The mapped node also gives its address as a sockaddr_in. The port there is in network byte
  // order, hence ntohs, while Port() already returns host order.
  const UnifiedSockAddr saved = combined.SavedIPv4Address();
  EXPECT_EQ(saved.in4.sin_family, AF_INET);
  EXPECT_EQ(ntohs(saved.in4.sin_port), 52311);
  ASSERT_NE(inet_ntop(AF_INET, &saved.in4.sin_addr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, "10.1.2.3");
  EXPECT_TRUE(IPAddressUnified(combined, true) == P("10.1.2.3"));
  EXPECT_TRUE(IPAddressUnified(combined, false) == P("::ffff:10.1.2.3"));

  // The same address with the flag false stays an AF_INET node, even though the host has a
  // combined stack.
  const SocketIPAddressNode plain(P("10.1.2.3"), 52311, false);
  EXPECT_EQ(plain.Family(), AF_INET);
  EXPECT_FALSE(plain.IsMapped());
  EXPECT_EQ(plain.Length(), sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(plain.Address().in4.sin_port), 52311);
  EXPECT_TRUE(IPAddressUnified(plain, true) == P("10.1.2.3"));

  // The zone after the percent sign must be a number and becomes the scope id, here 3. An
  // interface name such as eth0 is not looked up; it throws NotANumeral.
  const SocketIPAddressNode zoned(P("fe80::1%3"), 80, true);
  EXPECT_EQ(zoned.Address().in6.sin6_scope_id, 3u);
  EXPECT_TRUE(IPAddressUnified(zoned, true) == P("fe80::1%3"));
  EXPECT_THROW(SocketIPAddressNode(P("fe80::1%eth0"), 80, true), NotANumeral);

  // An IPv4-mapped IPv6 address keeps its IPv4 form too.
  const SocketIPAddressNode mapped(P("::ffff:1.2.3.4"), 7, false);
  // The mapping comes from the address itself here, as the combined-stack argument was false.
  EXPECT_TRUE(mapped.IsMapped());
  EXPECT_TRUE(IPAddressUnified(mapped, true) == P("1.2.3.4"));

  // Copies keep every field but not the links.
  SocketIPAddressList list;
  // AddNew returns how many nodes it added, so 1 also guarantees that First() is not null below.
  ASSERT_EQ(list.AddNew(P("10.0.0.1"), 1, true), 1);
  // A copied link would make the copy claim membership of a list that does not hold it, so next
  // node and owner must both be null.
  const SocketIPAddressNode copy(*list.First());
  EXPECT_EQ(copy.NextNode(), nullptr);
  EXPECT_EQ(copy.InList(), nullptr);
  EXPECT_EQ(copy.Family(), AF_INET6);
  EXPECT_TRUE(copy.IsMapped());
}

TEST(SocketAddressTest, ListsAndNextOfDifferentFamily) {
  SocketIPAddressList list;
  // An invalid address adds nothing and reports 0; it must not leave an empty node behind.
  EXPECT_EQ(list.AddNew(IPAddressUnified::Invalid(), 1, true), 0);
  EXPECT_EQ(list.AddNew(P("10.0.0.1"), 1, true), 1); // mapped on a combined stack
  EXPECT_EQ(list.AddNew(P("10.0.0.2"), 1, false), 1);
  EXPECT_EQ(list.AddNew(P("::1"), 1, true), 1);
  // Only the family is filled in and ai_addr stays null, so the record has to be turned down by
  // its family.
  addrinfo unix{};
  unix.ai_family = AF_UNIX;
  EXPECT_EQ(list.AddNew(unix, 1, true), 0);
  // The port in this address stays 0; the 443 expected on the fourth node comes from AddNew's own
  // argument.
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  addrinfo record{};
  record.ai_family = AF_INET6;
  record.ai_flags = AI_NUMERICHOST;
  record.ai_addr = reinterpret_cast<sockaddr*>(&six);
  record.ai_addrlen = sizeof six;
  EXPECT_EQ(list.AddNew(record, 443, true), 1);
  ASSERT_EQ(list.Count(), 4u);

  SocketIPAddressNode* first = list.First();
  auto* second = static_cast<SocketIPAddressNode*>(first->NextNode());
  auto* third = static_cast<SocketIPAddressNode*>(second->NextNode());
  auto* fourth = static_cast<SocketIPAddressNode*>(third->NextNode());
  EXPECT_TRUE(fourth->IsNumeric());
  EXPECT_EQ(fourth->Port(), 443);
  EXPECT_EQ(fourth->Family(), AF_INET6);
  if (HostListsIPv6()) {
    // Counting mapped as IPv4: 10.0.0.1 (mapped) and 10.0.0.2 are one family, ::1 the next.
    EXPECT_EQ(first->NextOfDifferentFamily(true), third);
    // Counting by the socket family: the mapped node is AF_INET6, so 10.0.0.2 differs.
    EXPECT_EQ(first->NextOfDifferentFamily(false), second);
    // The third and fourth nodes are both AF_INET6, so the search runs off the end of the list and
    // gives null.
    EXPECT_EQ(third->NextOfDifferentFamily(false), nullptr);
  }
}

TEST(SocketHelpersTest, NamesAndOptions) {
  // Matching ignores case but is otherwise exact. The trailing space in the last entry is enough
  // to miss, and text that is not recognized, including the empty string, falls back to no
  // preference.
  const struct {
    const char* text;
    ResolveHostAddressesOrderingMode mode;
  } options[] = {{"ipv6thenipv4", ResolveIpv6ThenIpv4}, {"Ipv6ThenIpv4", ResolveIpv6ThenIpv4},
                 {"ONLYIPV4", ResolveOnlyIpv4},         {"", ResolveNoPreference},
                 {"OnlyIpv6", ResolveNoPreference},     {"OnlyIpv4 ", ResolveNoPreference}};
  for (const auto& o : options)
    EXPECT_EQ(SocketHelpers::GetEnumResolveHostAddressesOrderingModeFromOptionString(
                  EncodingCast<UStringRef<UTF8>>(o.text)),
              o.mode)
        << o.text;

  for (const char* local : {"localhost", "LocalHost", "127.0.0.1", "::1"})
    EXPECT_TRUE(SocketHelpers::IsLocalAddress(EncodingCast<UStringRef<UTF8>>(local))) << local;
  for (const char* other : {"127.0.0.2", "::2", "localhost.", ""})
    EXPECT_FALSE(SocketHelpers::IsLocalAddress(EncodingCast<UStringRef<UTF8>>(other))) << other;

  // Zero-filled, with one byte held back from gethostname, so the text is terminated even if the
  // name is cut short.
  char host[512] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Upper case shows that the comparison with the host's name ignores case. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  std::string upper(host);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(SocketHelpers::isLocalHostName(EncodingCast<UStringRef<UTF8>>(upper), true));
  // With the flag false the machine's own name does not count, only "localhost" does. The expected
  // value is therefore computed, as a machine may itself be called localhost.
  EXPECT_EQ(SocketHelpers::isLocalHostName(EncodingCast<UStringRef<UTF8>>(upper), false),
            upper == "LOCALHOST");
  EXPECT_TRUE(SocketHelpers::isLocalHostName(U8("LOCALHOST"), false));
  EXPECT_FALSE(SocketHelpers::isLocalHostName(U8("no-such-host-name"), true));
  EXPECT_EQ(EncodingCast<std::string>(SocketHelpers::LocalHostName()), "localhost");
}

TEST(SocketHelpersTest, CreatedSocketsAndFDSets) {
  // 1500000 microseconds must reach the kernel split into 1 second and 500000 microseconds, which
  // the getsockopt below reads back.
  const int s = SocketHelpers::createASocketForMe(AF_INET, TimeInterval(1500000), SOCK_DGRAM, 0, true);
  ASSERT_NE(s, -1);
  // Close-on-exec keeps the descriptor from leaking into programs started by this process.
  EXPECT_NE(::fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  // Although AF_INET was asked for, the combined stack hands out an AF_INET6 socket. IPV6_V6ONLY
  // must be off, or it could not carry IPv4 traffic.
  if (SocketHelpers::IsCombinedIPV6AndIPV4Stack()) {
    sockaddr_storage name{};
    socklen_t nameLength = sizeof name;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&name), &nameLength), 0);
    EXPECT_EQ(name.ss_family, AF_INET6);
    int only = -1;
    len = sizeof only;
    ASSERT_EQ(::getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 0);
  }
  EXPECT_EQ(SocketHelpers::CloseAnySocket(s), 0);
  // Closing the same number again fails in the kernel, which shows that the result and the error
  // are passed on. Nothing may open a descriptor between the two calls, or that one would be
  // closed instead.
  EXPECT_EQ(SocketHelpers::CloseAnySocket(s), -1);
  EXPECT_EQ(SocketHelpers::LastSocketError(), EBADF);

  fd_set set;
  FD_ZERO(&set);
  int highest = 0;
  // The third argument keeps the highest descriptor plus one, as select wants it: 5 raises it to
  // 6, and 3 then leaves it at 6.
  EXPECT_TRUE(SocketHelpers::addToFDSet(5, &set, highest));
  EXPECT_EQ(highest, 6);
  EXPECT_TRUE(SocketHelpers::addToFDSet(3, &set, highest));
  EXPECT_EQ(highest, 6);
  EXPECT_TRUE(FD_ISSET(3, &set) && FD_ISSET(5, &set));
  // Beyond fd_set's range the bit would be written outside the set.
  EXPECT_FALSE(SocketHelpers::addToFDSet(FD_SETSIZE, &set, highest));
  EXPECT_FALSE(SocketHelpers::addToFDSet(-1, &set, highest));
  // Neither refused descriptor may have moved the bound.
  EXPECT_EQ(highest, 6);

  // The open-file limit is left alone.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  SocketHelpers::CheckFDSetSize();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

TEST(SocketUnifiedTest, SendsToLoopbackReceiversOfBothFamilies) {
  // Finish without Create yields an object with no descriptor yet, and its last error is EBADF
  // until a socket is opened.
  std::unique_ptr<SocketUnified> s = SocketBuilder().IPv4().Datagram().Timeout(TimeInterval::Zero()).Finish();
  EXPECT_FALSE(s->IsOpen());
  EXPECT_EQ(s->LastError(), EBADF);
  Receiver v4(AF_INET);
  const SocketIPAddressNode to4(P("127.0.0.1"), v4.Port(), true);
  // This opens the first descriptor. The family comes from the node, so it is AF_INET6 on a
  // combined stack and AF_INET elsewhere.
  ASSERT_TRUE(s->ReopenSocketWithNewFamily(to4.Family()));
  EXPECT_EQ(s->LastError(), 0);
  EXPECT_EQ(s->DoSendTo("four", 4, 0, to4), 4);
  EXPECT_EQ(s->LastError(), 0);
  EXPECT_EQ(v4.Receive(), "four");

  if (!HostListsIPv6())
    GTEST_SKIP() << "no IPv6 on this host";
  Receiver v6(AF_INET6);
  const SocketIPAddressNode to6(P("::1"), v6.Port(), true);
  // An unchanged number after each family change below shows that the open socket was kept and not
  // replaced.
  const int descriptor = s->Descriptor();
  // On the combined stack one socket serves both families.
  ASSERT_TRUE(s->ReopenSocketWithNewFamily(AF_INET6));
  EXPECT_EQ(s->Descriptor(), descriptor);
  EXPECT_TRUE(s->IsOnCombinedStack());
  EXPECT_EQ(s->DoSendTo("six", 3, 0, to6), 3);
  EXPECT_EQ(v6.Receive(), "six");
  ASSERT_TRUE(s->ReopenSocketWithNewFamily(AF_INET));
  EXPECT_EQ(s->Descriptor(), descriptor);
  EXPECT_EQ(s->DoSendTo("again", 5, 0, to4), 5);
  EXPECT_EQ(v4.Receive(), "again");
}

TEST(SocketUnifiedTest, WithoutTheCombinedStackReopensForTheOtherFamily) {
  if (!HostListsIPv6())
    GTEST_SKIP() << "no IPv6 on this host";
  // With the combined stack declined the socket is truly AF_INET, so the nodes sent to must be
  // built with false as well.
  std::unique_ptr<SocketUnified> s =
      SocketBuilder().IPv4().Datagram().UseCombinedStack(false).Create().Finish();
  ASSERT_TRUE(s->IsOpen());
  EXPECT_EQ(s->Family(), AF_INET);
  EXPECT_FALSE(s->IsOnCombinedStack());
  Receiver v6(AF_INET6);
  const SocketIPAddressNode to6(P("::1"), v6.Port(), false);
  // An AF_INET socket cannot send to an IPv6 address, so here the call really has to replace the
  // socket, unlike on the combined stack.
  ASSERT_TRUE(s->ReopenSocketWithNewFamily(to6.Family()));
  EXPECT_EQ(s->Family(), AF_INET6);
  EXPECT_EQ(s->DoSendTo("v6", 2, 0, to6), 2);
  EXPECT_EQ(v6.Receive(), "v6");
}

TEST(SocketUnifiedTest, ShutdownForGoodAndErrors) {
  std::unique_ptr<SocketUnified> s = SocketBuilder().Datagram().Create().Finish();
  ASSERT_TRUE(s->IsOpen());
  EXPECT_TRUE(s->SetBroadcast(true));
  EXPECT_TRUE(s->IsBroadcast());
  // Read back from the kernel, so that the object's own flag is not the sole evidence.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s->Descriptor(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);

  // The second argument says whether the shutdown is for good. A plain one closes the descriptor
  // and clears the error; only the next use fails with EBADF.
  s->ShutdownSocket(SocketUnified::DefaultClose, false);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_EQ(s->LastError(), 0);
  const SocketIPAddressNode node(P("127.0.0.1"), 9, true);
  EXPECT_EQ(s->DoSendTo("x", 1, 0, node), -1);
  EXPECT_EQ(s->LastError(), EBADF);
  EXPECT_FALSE(s->SetBroadcast(false));
  EXPECT_EQ(s->LastError(), EBADF);
  // Not for good: it opens again.
  EXPECT_TRUE(s->ReopenSocketWithNewFamily(AF_INET));
  s->ShutdownSocket(SocketUnified::DefaultClose, true);
  EXPECT_TRUE(s->IsShutDownForGood());
  EXPECT_FALSE(s->ReopenSocketWithNewFamily(AF_INET));
  EXPECT_FALSE(s->ReopenSocketWithNewFamily(AF_INET6));
  // ConnectSocket can open a descriptor by itself, so it too has to respect the permanent
  // shutdown.
  EXPECT_FALSE(s->ConnectSocket(node));
  EXPECT_FALSE(s->IsOpen());
  // A later shutdown not for good does not undo it.
  s->ShutdownSocket(SocketUnified::DefaultClose, false);
  EXPECT_FALSE(s->ReopenSocketWithNewFamily(AF_INET));
}

TEST(SocketUnifiedTest, ConnectedDatagramSocket) {
  Receiver v4(AF_INET);
  // No Create here: ConnectSocket opens the socket, in the family of the node it is given.
  std::unique_ptr<SocketUnified> s = SocketBuilder().Datagram().Finish();
  const SocketIPAddressNode to4(P("127.0.0.1"), v4.Port(), true);
  ASSERT_TRUE(s->ConnectSocket(to4));
  EXPECT_TRUE(s->IsConnected());
  EXPECT_EQ(s->Peer().Port(), v4.Port());
  // send names no destination, so it works only if the kernel holds the peer from the connect.
  ASSERT_EQ(::send(s->Descriptor(), "c", 1, 0), 1);
  EXPECT_EQ(v4.Receive(), "c");
  // A stream socket to a port where nothing listens: refused, and the descriptor is closed.
  std::unique_ptr<SocketUnified> t = SocketBuilder().Stream().Finish();
  // The receiver occupies a UDP port. TCP ports are a separate space, so holding it does not make
  // a listener for the stream socket.
  Receiver unused(AF_INET);
  EXPECT_FALSE(t->ConnectSocket(SocketIPAddressNode(P("127.0.0.1"), unused.Port(), true)));
  // The connect error must survive the closing of the descriptor, so the caller can still learn
  // why it failed.
  EXPECT_EQ(t->LastError(), ECONNREFUSED);
  EXPECT_FALSE(t->IsOpen());
}

} // namespace
