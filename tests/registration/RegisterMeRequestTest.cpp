/*
 * Checks how a registration's query and headers become a request, what of it is forwarded to the
 * parent, and what record is made of it together with the sender's address. The later tests cover
 * the order of routes, how a list finds its own computer ID, and the settings written when the
 * parent changes. Requests are built from plain query text and headers, so these tests need no
 * server. Tests that touch stored settings first create a settings root and keep it alive to the
 * end, because the code under test reads and writes through the registry.
 */
#include "registration/RegisterMeRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "registration/ClientRegistration.h"
#include "registration/ParentURLs.h"
#include "registration/RegistrationProtocol.h"
#include "registration/RegistrationTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

RegisterMeRequest Read(const std::string& query, const HTTPHeaders& headers = HTTPHeaders()) {
  return RegisterMeRequest(URL(Ref("/cgi-bin/kventerprise/clientregister.exe?" + query)), headers);
}

std::string Forwarded(const std::string& query) {
  return Str(Read(query).ForwardingQuery().Text());
}

// The IPv4 texts are a MAC address, a subnet, an address and a flag joined by underscores.
const std::string kAdapter1 = "00-11-22-33-44-55_10.0.0.0/8_10.1.2.3_1";
// Its /16 is the prefix length a record takes over when no subnet header is given.
const std::string kAdapter2 = "00-11-22-33-44-66_192.168.0.0/16_192.168.1.2_0";
// The IPv6 form has a caret after the MAC address, which the forwarding query escapes as %5e.
const std::string kAdapter6 = "00-11-22-33-44-77^fe80::1/64_0";

TEST(RegisterMeRequest, ForwardingQueryOfAPlainRegistration) {
  // The output has its own fixed order whatever the order of the input, and RegisterMe goes up as
  // RegisterMe60.
  EXPECT_EQ(Forwarded("RequestType=RegisterMe&Body=42&SequenceNumber=7&ClientVersion=10.0.1.2"),
            "RequestType=RegisterMe60&ClientVersion=10.0.1.2&Body=42&SequenceNumber=7");
  EXPECT_EQ(Forwarded("requesttype=invalidateandreregisterme&body=1"),
            "RequestType=InvalidateAndReRegisterMe&ClientVersion=0.0.0.0&Body=1&SequenceNumber=0");
  // The empty relay version stays behind, the empty client version goes up.
  EXPECT_EQ(Forwarded("Body=3&RelayVersion=0.0.0.0&ClientVersion=0.0.0.0"),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=3&SequenceNumber=0");
  // The optional fields follow the four fixed ones in an order of their own. RequiresProxy is a
  // flag, so 5 goes up as 1, while MinHops and Root are not passed on.
  EXPECT_EQ(
      Forwarded("Body=3&RelayVersion=11.0.2.5&IsRelay=1&ParentID=9&MaxChildren=4&MaxRelayChildren=2&"
                "RequiresProxy=5&MinHops=1&Root=http://x/"),
      "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=3&SequenceNumber=0&RequiresProxy=1&ParentID=9&"
      "MaxChildren=4&MaxRelayChildren=2&IsRelay=1&RelayVersion=11.0.2.5");
}

TEST(RegisterMeRequest, NumbersAndFlags) {
  // The last of several equal query names wins, again without regard to case: Body=12&Body=13
  // gives 13, and IsRelay=1&isrelay=0 gives false. Headers work the other way round and keep the
  // first value. Text that is no number, or one beyond 64 bits, reads as 0 and does not reject the
  // request.
  struct {
    const char* query;
    bool isRelay;
    uint64_t computer;
  } cases[] = {
      {"IsRelay=0", false, 0},
      {"IsRelay=abc", false, 0},
      {"IsRelay=2", true, 0},
      {"Body=12&Body=13", false, 13},
      {"Body=x", false, 0},
      {"BODY=18446744073709551615", false, ~0ull},
      {"IsRelay=1&isrelay=0", false, 0},
      {"Body=18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    const RegisterMeRequest r = Read(c.query);
    EXPECT_EQ(r.IsRelay, c.isRelay) << c.query;
    EXPECT_EQ(r.ComputerID, c.computer) << c.query;
  }
}

TEST(RegisterMeRequest, AdaptersInQueryOrderAndABadOneSkipped) {
  // The IPv6 adapter sits between the two others to show that both parameter names feed one list
  // in query order. It is forwarded in its place, but under the name AdapterInfo.
  RegisterMeRequest r =
      Read("AdapterInfo=" + kAdapter1 + "&AdapterIpv6=" + kAdapter6 + "&AdapterInfo=" + kAdapter2);
  ASSERT_EQ(r.Adapters.size(), 3u);
  EXPECT_EQ(r.PersistentAdapters.size(), 3u);
  EXPECT_EQ(Str(r.ForwardingQuery().Text()),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0&"
            "AdapterInfo=" +
                kAdapter1 +
                "&AdapterInfo=00-11-22-33-44-77%5efe80::1/64_0"
                "&AdapterInfo=" +
                kAdapter2);
  // Choosing none clears the chosen adapter and leaves the persistent ones alone, so the two must
  // not share their state.
  r.ChooseAdapter(NullOr<WakeOnLANAdapterInfo>());
  EXPECT_TRUE(r.ChosenAdapter().IsNull());
  EXPECT_EQ(r.PersistentAdapters.size(), 3u);

  // Created before the second request is read, because the complaint about the bad adapter is
  // logged during construction.
  RegistrationTesting::LogCapture log;
  const RegisterMeRequest bad =
      Read("AdapterInfo=" + kAdapter1 + "&AdapterInfo=junk&AdapterInfo=" + kAdapter2);
  EXPECT_EQ(bad.Adapters.size(), 2u);
  const std::vector<std::string> lines = log.Lines();
  // Counts the one line instead of comparing the whole log, so other lines may appear beside it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug:Invalid wake-on-LAN adapter info: junk"), 1);
}

TEST(RegisterMeRequest, Headers) {
  HTTPHeaders h;
  // The value is percent-decoded on reading: a%20b becomes "a b".
  h.Add(Ref("x-kelvar-itclient-register-hardware-info"), Ref("a%20b"));
  h.Add(Ref("X-Kelvar-ITClient-Register-Hardware-Type"), Ref("1"));
  // A header that is present but empty counts as no relay chain; the next test gives it the value
  // 1 and expects true.
  h.Add(Ref("x-kelvar-itclient-relay-chain"), Ref(""));
  h.Add(Ref("x-kelvar-itclient-deployment-serial-number"), Ref("77"));
  const RegisterMeRequest r = Read("Body=1", h);
  EXPECT_EQ(Str(r.HardwareInfo.Ref()), "a b");
  EXPECT_TRUE(r.HardwareTypeOne);
  EXPECT_FALSE(r.HasRelayChain);
  EXPECT_EQ(r.DeploymentSerialNumber, 77u);
}

// Every field read, in any case, among others; a field given twice reads as its first value.
TEST(RegisterMeRequest, EachFieldReadsItsFirstValue) {
  HTTPHeaders h;
  h.Add(Ref("Host"), Ref("relay"));
  h.Add(Ref("X-Kelvar-ITClient-Register-Signature"), Ref("sig1"));
  h.Add(Ref("x-kelvar-itclient-register-signature"), Ref("sig2"));
  h.Add(Ref("x-kelvar-itclient-register-mac-list"), Ref("m1_m2"));
  h.Add(Ref("X-QRN-Persistent-Connection"), Ref("1"));
  h.Add(Ref("x-qrn-persistent-address"), Ref("10.1.2.3"));
  h.Add(Ref("x-qrn-persistent-address"), Ref("10.9.9.9"));
  h.Add(Ref("x-qrn-persistent-subnet"), Ref("10.1.0.0/16"));
  h.Add(Ref("x-kelvar-itclient-relay-chain"), Ref("1"));
  // The order matters: 2 comes first, so HardwareTypeOne must be false. Taking the last value, or
  // any matching one, would make it true.
  h.Add(Ref("x-kelvar-itclient-register-hardware-type"), Ref("2"));
  h.Add(Ref("x-kelvar-itclient-register-hardware-type"), Ref("1"));
  h.Add(Ref("x-kelvar-itclient-deployment-serial-number"), Ref("12"));
  h.Add(Ref("x-kelvar-itclient-deployment-serial-number"), Ref("34"));
  h.Add(Ref("x-unrelated"), Ref("u"));
  const RegisterMeRequest r = Read("Body=1", h);
  EXPECT_EQ(Str(r.RegisterSignature.Ref()), "sig1");
  EXPECT_EQ(Str(r.MACList.Ref()), "m1_m2");
  EXPECT_TRUE(r.WantsPersistentConnection);
  EXPECT_EQ(Str(r.PersistentAddress.Ref()), "10.1.2.3");
  EXPECT_EQ(Str(r.PersistentSubnet.Ref()), "10.1.0.0/16");
  EXPECT_TRUE(r.HasRelayChain);
  EXPECT_FALSE(r.HardwareTypeOne);
  EXPECT_EQ(r.DeploymentSerialNumber, 12u);
  // No hardware info header was added, and its absence reads as empty text.
  EXPECT_EQ(Str(r.HardwareInfo.Ref()), "");
}

TEST(RelayChainMessage, Node) {
  // The node's text is the given prefix, a colon, the computer ID, and the message's own name in
  // brackets.
  EXPECT_EQ(Str(RelayChainMessage(Ref("relay7")).RelayChainNode(Ref("r"), 4711).Ref()), "r:4711(relay7)");
}

// ------------------------------------------------------------------------------------------------------
// The record.

RegisterMeRequest WithHeader(const char* name, const std::string& value,
                             const std::string& query = "Body=5") {
  HTTPHeaders h;
  h.Add(Ref(name), Ref(value));
  return Read(query, h);
}

TEST(ClientRegistration, PersistentAddressAndSubnet) {
  // Unlike any address sent in the headers, so a sender's address used by mistake would show up.
  const IPAddressUnified from = UTextToIPAddress(Ref("10.9.9.9"));
  const ClientRegistration mapped(WithHeader("x-qrn-persistent-address", "::ffff:10.1.2.3"), from, Instant());
  ASSERT_FALSE(mapped.PersistentIPAddress.IsNull());
  EXPECT_TRUE(mapped.PersistentIPAddress.Value() == UTextToIPAddress(Ref("10.1.2.3")));
  // The two headers fail differently. An unreadable address leaves the field null and the
  // registration goes through; a bad subnet, here a prefix of 33 where IPv4 ends at 32, makes the
  // constructor throw.
  EXPECT_TRUE(ClientRegistration(WithHeader("x-qrn-persistent-address", "nonsense"), from, Instant())
                  .PersistentIPAddress.IsNull());
  EXPECT_ANY_THROW(ClientRegistration(WithHeader("x-qrn-persistent-subnet", "10.0.0.0/33"), from, Instant()));

  // The adapter's subnet stands in for an empty header; a header wins.
  const ClientRegistration fromAdapter(Read("AdapterInfo=" + kAdapter2), from, Instant());
  // Asserted, not just expected, because the next line dereferences it.
  ASSERT_FALSE(fromAdapter.PersistentSubnet.IsNull());
  EXPECT_EQ(fromAdapter.PersistentSubnet->PrefixLength(), 16);
  EXPECT_TRUE(fromAdapter.IsWakeOnLANForwarder == false && !fromAdapter.Subnet.IsNull() &&
              !fromAdapter.MACAddress.IsNull());
  const ClientRegistration header(
      WithHeader("x-qrn-persistent-subnet", "10.0.0.0/8", "AdapterInfo=" + kAdapter2), from, Instant());
  EXPECT_EQ(header.PersistentSubnet->PrefixLength(), 8);
  // Without adapters there is no subnet or MAC address to take over, and the forwarder flag stays
  // off.
  const ClientRegistration none(Read("Body=1"), from, Instant());
  EXPECT_TRUE(none.Subnet.IsNull() && none.MACAddress.IsNull() && !none.IsWakeOnLANForwarder);
}

TEST(ClientRegistration, MACListsCompareAsSetsOfTrimmedItems) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a_b", "b_a_b", true},
      {"a_b", "a _ b", true},
      {"a__b", "a_b", false},
      {"A_b", "a_b", false},
      {"x", "x", true},
      // The C library's white space: vertical tab and form feed are trimmed too.
      {"a_b", "\va\f_\tb\r\n", true},
  };
  for (const auto& c : cases) {
    ClientRegistration r;
    r.MACAddressList = CopiedUString<UTF8>(Ref(c.a));
    EXPECT_EQ(r.MACAddressListsAreEqual(CopiedUString<UTF8>(Ref(c.b))), c.equal) << c.a << " " << c.b;
  }
  // An absent list equals another absent one but not an empty text, so null must not be turned
  // into "" before comparing.
  ClientRegistration absent;
  EXPECT_TRUE(absent.MACAddressListsAreEqual(NullOr<CopiedUString<UTF8>>()));
  EXPECT_FALSE(absent.MACAddressListsAreEqual(CopiedUString<UTF8>(Ref(""))));
}

TEST(ClientRegistration, PeerTextsOverFourKiBAreNotKept) {
  const IPAddressUnified from;
  // The limit is inclusive: 4096 bytes are kept, 4097 are dropped altogether rather than cut
  // short.
  EXPECT_FALSE(ClientRegistration(WithHeader("x-kelvar-itclient-register-mac-list", std::string(4096, 'a')),
                                  from, Instant())
                   .MACAddressList.IsNull());
  EXPECT_TRUE(ClientRegistration(WithHeader("x-kelvar-itclient-register-mac-list", std::string(4097, 'a')),
                                 from, Instant())
                  .MACAddressList.IsNull());
  EXPECT_TRUE(
      ClientRegistration(WithHeader("x-kelvar-itclient-register-hardware-info", std::string(4097, 'h')), from,
                         Instant())
          .HardwareInfo.IsNull());
}

TEST(ClientRegistration, EqualityLeavesOutTheCorrelationTexts) {
  ClientRegistration a, b;
  // Only one of the two records has a list, yet they compare equal. Code that has to notice such a
  // change must call CorrelationAttributesAreEqual as well.
  a.MACAddressList = CopiedUString<UTF8>(Ref("a"));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.CorrelationAttributesAreEqual(b));
  b.SequenceNumber = 1;
  EXPECT_FALSE(a == b);
}

TEST(ClientRoute, Order) {
  // The kind of route decides first and the ID breaks ties: relay 3 comes before proxy 0 although
  // its ID is larger. Equal routes are not less than each other, as sorting and ordered containers
  // require.
  EXPECT_TRUE((ClientRoute{ClientRoute::ViaRelay, 3} < ClientRoute{ClientRoute::ViaProxy, 0}));
  EXPECT_TRUE((ClientRoute{ClientRoute::ViaRelay, 2} < ClientRoute{ClientRoute::ViaRelay, 3}));
  EXPECT_FALSE((ClientRoute{ClientRoute::ViaRelay, 3} < ClientRoute{ClientRoute::ViaRelay, 3}));
}

// The agent's own settings.
void SetComputerId(const std::string& value) {
  // Needs a live SettingsRoot in the calling test. The assertion leaves just this helper, so the
  // test itself goes on after a failed write.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref("ZuzederidoZaziza"),
                                                  Ref("GlobalOptions"), Ref("ComputerId"), Ref(value)));
}

// A list with no registrations. It answers the overridden questions with nothing, so what the test
// sees of LocalComputerID, OverrideLocalComputerID and RouteFastQuestion comes from the base
// class.
class NoList : public ClientRegistrationList {
public:
  NoList() : ClientRegistrationList(TimeInterval::Zero()) {}
  uint32_t LocalServerID() const override { return 0; }
  uint64_t Register(RegisterMeRequest&, const IPAddressUnified&) override { return 0; }
  void Invalidate(uint64_t) override {}
  uint32_t ChildCount(uint64_t) const override { return 0; }
  uint32_t ChildRelayCount(uint64_t) const override { return 0; }
  bool Exists(uint64_t) const override { return false; }
  bool IsRelay(uint64_t) const override { return false; }
  bool IsDirectChildOf(uint64_t, uint64_t) const override { return false; }
  bool IsDescendant(uint64_t) const override { return false; }
  std::vector<uint64_t> AllDescendants() const override { return {}; }
  std::set<uint64_t> SelectDescendants(const std::vector<uint64_t>&) const override { return {}; }
  std::vector<uint64_t> SelectNonDescendants(const std::vector<uint64_t>&) const override { return {}; }
  // Knows one destination, the local computer itself; any other ID gets a default-constructed
  // route. RouteFastQuestion's result below rests on this difference.
  ClientRoute FirstHopTo(uint64_t id) const override {
    return id == LocalComputerID() ? ClientRoute{ClientRoute::Direct, id} : ClientRoute{};
  }
  ClientRoutes DirectChildren() const override { return {}; }
  ClientRoutes RouteWakeOnLAN(const IPSubnetUnified&) const override { return {}; }
  MailboxRoutes RouteMailboxes(const std::vector<MailboxVersion>&) const override { return {}; }
  std::vector<ClientRegistration> AllRegistrations() const override { return {}; }
  bool TryRegistration(uint64_t, ClientRegistration&) const override { return false; }
  bool TryIPAddress(uint64_t, IPAddressUnified&) const override { return false; }
  bool TryIPAddressAndRelayVersion(uint64_t, IPAddressUnified&, WinVersion&) const override { return false; }
  bool TryServerURL(uint8_t, URL&) const override { return false; }
  void GetReplicationServerList(ReplicationServerList&) const override {}
};

TEST(ClientRegistrationList, LocalComputerIDReadsTheAgentSettingAnew) {
  TestSupport::SettingsRoot settings;
  NoList list;
  // Nothing is stored yet, and a missing setting reads as 0.
  EXPECT_EQ(list.LocalComputerID(), 0u);
  // 8589934597 is 2^33 + 5, so a value cut to 32 bits would come back as 5.
  SetComputerId("8589934597"); // over 32 bits
  EXPECT_EQ(list.LocalComputerID(), 8589934597u);
  // Written while the same list is in use: the new value must show without building another list.
  SetComputerId("12");
  EXPECT_EQ(list.LocalComputerID(), 12u);
  EXPECT_TRUE(list.RouteFastQuestion({}).Clients.empty());
  // Of the two IDs asked for, 12 is the local computer and is kept; 3 has no route and is left
  // out.
  const ClientRoutes routes = list.RouteFastQuestion({3, 12});
  EXPECT_EQ(routes.Clients, std::vector<uint64_t>{12});
  // The override takes precedence over the 12 still in the settings.
  list.OverrideLocalComputerID(5);
  EXPECT_EQ(list.LocalComputerID(), 5u);
}

} // namespace

namespace {

// Overloads the request-building Read above; the configuration type as first argument selects this
// one. A missing setting is reported by its name.
std::string Read(ConfigurationType type, const char* application, const char* section, const char* name) {
  CopiedUString<UTF8> text;
  EXPECT_TRUE(RegistryImplementation::ReadString(type, Ref(application), Ref(section), Ref(name), text))
      << name;
  return Str(text.Ref());
}

TEST(UpdateParentURLs, WritesTheFiveSettings) {
  TestSupport::SettingsRoot settings;
  // Four of the settings keep the scheme, host and port and replace the path /x with their own.
  // ParentRelayHost is the exception and stores the parent's URL whole, path included.
  UpdateParentURLs(URL(Ref("https://p:8443/x")));
  EXPECT_EQ(Read(ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ParentRelayURL"),
            "https://p:8443/cgi-bin/kventerprise/clientregister.exe");
  EXPECT_EQ(Read(ConfigurationTypeClient, "QRNRelay", "PostResults", "ParentRelayURL"),
            "https://p:8443/cgi-bin/kventerprise/PostResults.exe");
  EXPECT_EQ(Read(ConfigurationTypeClient, "QRNGather", "Comm", "ParentRelayURL"),
            "https://p:8443/cgi-bin/kventerprise/QRNGatherMirror.exe");
  EXPECT_EQ(Read(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost"),
            "https://p:8443/x");
  // This one goes under the native configuration type, the other four under the client type.
  EXPECT_EQ(Read(ConfigurationTypeNative, "Razedaredu Riraro", "GatherService", "DownloadMirror URL"),
            "https://p:8443/kvmirror/downloads/");
  // WithPath drops the old query along with the path.
  EXPECT_EQ(Str(WithPath(URL(Ref("http://h:1?q=1")), "/a").UTextWithFragment()), "http://h:1/a");
}

TEST(UpdateParentURLs, TellsTheUploadManagerHookOnceTheSettingsAreWritten) {
  TestSupport::SettingsRoot settings;
  std::vector<std::string> told;
  // Reads the stored setting from inside the hook, so each entry pairs the URL it was told with
  // what was stored at that moment. A hook called before the write would not find the new value.
  SetUploadManagerParentHook([&told](const URL& parent) {
    told.push_back(Str(parent.UTextWithFragment()) + " " +
                   Read(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost"));
  });
  UpdateParentURLs(URL(Ref("https://p:8443/x")));
  // The hook holds a reference to the local vector, so it has to be removed before the test
  // returns.
  SetUploadManagerParentHook(nullptr);
  // Without a hook nothing is told and the settings are still written.
  UpdateParentURLs(URL(Ref("http://q:1")));
  // A single entry: the second update ran without a hook, yet its URL is in the settings.
  EXPECT_EQ(told, std::vector<std::string>{"https://p:8443/x https://p:8443/x"});
  EXPECT_EQ(Read(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost"), "http://q:1");
}

} // namespace
