#include "net/ClientURLAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "net/Curl.h"
#include "net/HTTPRequester.h"
#include "support/HTTPPeer.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::HTTPPeer;
using TestSupport::Ref;

ConnectAddress Address(const std::string& text) {
  const NullOr<ConnectAddress> address = ConnectAddress::Parse(text);
  EXPECT_TRUE(address) << text;
  return address ? *address : *ConnectAddress::Parse("0.0.0.0");
}

TEST(ClientURLAddressTest, LocalAndLinkLocalAddressesAreRefusedAndOthersAllowed) {
  const std::vector<ConnectAddress> own = {Address("10.9.8.7"), Address("2001:db8::7")};
  const struct {
    const char* address;
    const char* refusal;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.200.3.4", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"::", "unspecified"},
      {"169.254.169.254", "link-local"},
      {"::ffff:169.254.169.254", "link-local"},
      {"169.254.0.1", "link-local"},
      {"fe80::1", "link-local"},
      {"febf:ffff::1", "link-local"},
      {"10.9.8.7", "an address of this relay"},
      {"::ffff:10.9.8.7", "an address of this relay"},
      {"2001:db8::7", "an address of this relay"},
      // Private ranges are a deployment's own file servers.
      {"10.0.0.1", ""},
      {"172.16.5.5", ""},
      {"192.168.1.10", ""},
      {"fd00::1", ""},
      {"fec0::1", ""},
      {"169.253.255.255", ""},
      {"128.0.0.1", ""},
      {"1.0.0.0", ""},
      {"::2", ""},
      {"2001:db8::8", ""},
      {"93.184.216.34", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientURLAddressRefusal(Address(c.address), own), c.refusal) << c.address;
}

TEST(ClientURLAddressTest, AddressesOfTheHostAndOfTheProxyText) {
  const std::vector<ConnectAddress> own = OwnInterfaceAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), Address("127.0.0.1")), own.end());
  const std::vector<ConnectAddress> resolved = ResolveHost("127.0.0.1");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Text(), "127.0.0.1");
  EXPECT_EQ(Address("::ffff:10.1.2.3").Text(), "10.1.2.3");
  EXPECT_FALSE(ConnectAddress::Parse("localhost"));

  const struct {
    const char* proxy;
    const char* host;
  } cases[] = {
      {"proxy.example:3128", "proxy.example"},
      {"http://u:p@10.0.0.5:3128", "10.0.0.5"},
      {"u:p%40x@[::1]:8080", "::1"},
      {"https://[fe80::2]", "fe80::2"},
      {"127.0.0.1", "127.0.0.1"},
      {"http://a:b@c@host/", "host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxyHost(c.proxy), c.host) << c.proxy;
}

sockaddr_in V4(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
  return address;
}

TEST(ClientURLAddressTest, ThroughAProxyTheURLsHostIsCheckedByNameAndTheProxyPasses) {
  const TestSupport::SettingsRoot settings;
  const struct {
    const char* proxy;
    const char* url;
    bool refusedBeforehand;
    bool loopbackConnects; // a connection to 127.0.0.1
  } cases[] = {
      {"", "http://10.1.2.3/f", false, false},
      {"u:p@127.0.0.1:3128", "http://10.1.2.3/f", false, true},
      {"http://127.0.0.1:3128", "http://127.0.0.1:9999/internal/admin?delete=all", true, true},
      {"127.0.0.1:3128", "http://[::1]/f", true, true},
      {"127.0.0.1:3128", "http://169.254.169.254/latest", true, true},
      {"10.0.0.5:3128", "http://10.1.2.3/f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " " + c.url);
    ClientURLConnectionCheck check(false);
    HTTPRequestOptions options;
    options.proxy = CopiedUString<UTF8>(Ref(c.proxy));
    check.Attach(options, URL(Ref(c.url)));
    EXPECT_EQ(!check.Refusal().empty(), c.refusedBeforehand) << check.Refusal();
    ASSERT_NE(options.connectCheck, nullptr);
    sockaddr_in loopback = V4("127.0.0.1");
    sockaddr_in metadata = V4("169.254.169.254");
    sockaddr_in server = V4("10.1.2.3");
    const auto asks = [&](sockaddr_in& address) {
      return options.connectCheck(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                  options.connectCheckArgument);
    };
    EXPECT_EQ(asks(loopback), c.loopbackConnects);
    EXPECT_FALSE(asks(metadata));
    EXPECT_TRUE(asks(server));
  }
  // The setting lets everything through.
  ClientURLConnectionCheck allowed(true);
  HTTPRequestOptions options;
  allowed.Attach(options, URL(Ref("http://127.0.0.1/f")));
  sockaddr_in loopback = V4("127.0.0.1");
  EXPECT_TRUE(options.connectCheck(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback,
                                   options.connectCheckArgument));
  EXPECT_TRUE(allowed.Refusal().empty());
}

// The check sees the address of every connection, also the new one a redirect to another server needs.
struct Seen {
  std::vector<int> ports;
  bool refuseAfterFirst = false;
  static bool Check(const sockaddr* address, socklen_t length, void* self) {
    auto& seen = *static_cast<Seen*>(self);
    if (address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
      return false;
    seen.ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
    return !seen.refuseAfterFirst || seen.ports.size() == 1;
  }
};

TEST(ClientURLAddressTest, EveryConnectionOfARedirectIsAskedFirst) {
  ::signal(SIGPIPE, SIG_IGN);
  const TestSupport::SettingsRoot settings;
  const HTTPPeer first({"origin"});
  const HTTPPeer second({"origin"});
  const std::string url = first.Url("/redirect-to/" + second.Url("/echo"));
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    Seen seen;
    seen.refuseAfterFirst = refuse;
    HTTPRequestOptions options;
    options.connectCheck = &Seen::Check;
    options.connectCheckArgument = &seen;
    const HTTPRequester requester;
    int32_t code = 0;
    try {
      const HTTPResponse response = requester.Get(URL(Ref(url)), false, HTTPHeaders(), options);
      EXPECT_NE(TestSupport::Str(response.GetBody()).find("GET /echo"), std::string::npos);
    } catch (const curl::Error& error) {
      code = error.EasyCode();
    }
    EXPECT_EQ(code, refuse ? CURLE_COULDNT_CONNECT : CURLE_OK);
    EXPECT_EQ(seen.ports, (std::vector<int>{first.Port(), second.Port()}));
  }
}

} // namespace
