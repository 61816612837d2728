// Subnet texts (cross-checked with python3's ipaddress module), adapter texts and adapter selection.

#include "net/WakeOnLANAdapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "net/IPSubnet.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

ConstData D(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}
IPAddressUnified P(const std::string& s) {
  return TextToIPAddress(D(s));
}

// What python3's ipaddress makes of each subnet text, one line each: "ok {address}/{prefix}" (IPv6 keeping
// the host bits, as an interface), "host" for IPv4 host bits, "prefix" for a bad prefix length, "bad".
std::vector<std::string> PythonVerdicts(const std::vector<std::string>& texts) {
  std::string program = "import ipaddress\n"
                        "for t in [";
  for (const std::string& t : texts)
    program += "'" + t + "',";
  program += "]:\n"
             "  a, p = t.split('/')\n"
             "  try:\n"
             "    if ':' in a:\n"
             "      if int(p) > 128: raise ipaddress.NetmaskValueError()\n"
             "      i = ipaddress.ip_interface(t); print('ok %s/%d' % (i.ip, i.network.prefixlen))\n"
             "    else:\n"
             "      n = ipaddress.IPv4Network(t); print('ok %s/%d' % (n.network_address, n.prefixlen))\n"
             "  except ipaddress.NetmaskValueError: print('prefix')\n"
             "  except ValueError as e: print('host' if 'host bits' in str(e) else 'bad')\n";
  FILE* p = popen(("python3 -c \"" + program + "\"").c_str(), "r");
  std::vector<std::string> verdicts;
  if (p == nullptr)
    return verdicts;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    s.pop_back();
    verdicts.push_back(s);
  }
  pclose(p);
  return verdicts;
}

std::string Ours(const std::string& text) {
  try {
    const IPSubnetUnified s = TextToIPSubnet(D(text));
    return "ok " + Str(IPAddressToText(s.Address())) + "/" + std::to_string(s.PrefixLength());
  } catch (const NonCanonicalSubnetAddress&) {
    return "host";
  } catch (const SubnetPrefixLengthTooLarge&) {
    return "prefix";
  } catch (const NotAnIPAddress&) {
    return "bad";
  }
}

TEST(IPSubnetText, AgreesWithPythonIpaddress) {
  const std::vector<std::string> texts = {
      "10.1.2.0/24",    "10.1.2.3/24",        "10.1.2.0/33",    "10.1.2.0/256",
      "10.1.2.0/288",   "0.0.0.0/0",          "10.1.2.3/32",    "10.1.2.128/25",
      "10.1.2.64/25",   "1.2.3.4/0",          "fe80::1/64",     "2001:db8::/32",
      "::/0",           "2001:db8::17/64",    "2001:db8::/129", "::1/128",
      "2001:db8::/384", "255.255.255.255/31", "1.2.3/24",
  };
  const std::vector<std::string> verdicts = PythonVerdicts(texts);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Ours(texts[i]), verdicts[i]) << texts[i];
}

TEST(IPSubnetText, ShapeErrors) {
  EXPECT_THROW(TextToIPSubnet(D("10.1.2.0")), NotAnIPSubnet);
  EXPECT_THROW(TextToIPSubnet(D("")), NotAnIPSubnet);
  const std::string sixtyOne = "2001:db8::/64" + std::string(48, '0');
  ASSERT_EQ(sixtyOne.size(), 61u);
  EXPECT_THROW(TextToIPSubnet(D(sixtyOne)), NotAnIPSubnet);
  // Sixty bytes are read: leading zeros of the prefix are a numeral.
  EXPECT_EQ(TextToIPSubnet(D("2001:db8::/" + std::string(47, '0') + "64")).PrefixLength(), 64);
  EXPECT_THROW(TextToIPSubnet(D("10.1.2.0/")), NotANumeral);
  EXPECT_THROW(TextToIPSubnet(D("10.1.2.0/+8")), NotANumeral);
  EXPECT_THROW(TextToIPSubnet(D("10.1.2.0/99999999999")), NumeralTooLarge);
  EXPECT_THROW(TextToIPSubnet(D("10.1.2.0/4294967296")), NumeralTooLarge);
  EXPECT_THROW(TextToIPSubnet(D("/24")), NotAnIPAddress);
  const IPSubnetUnified kept = UTextToIPSubnet(U8("fe80::1/64"));
  EXPECT_TRUE(kept.Address() == P("fe80::1"));
  EXPECT_TRUE(kept.Mask() == P("ffff:ffff:ffff:ffff::"));
}

TEST(WakeOnLANAdapterText, RoundTripsAndParts) {
  const std::string v4 = "00-11-22-33-44-55_192.168.1.0/24_192.168.1.17_1";
  const WakeOnLANAdapterInfo a = TextToWakeOnLANAdapterInfo(D(v4));
  EXPECT_EQ(a.mac, 0x001122334455ull);
  EXPECT_TRUE(a.subnet.Address() == P("192.168.1.0"));
  EXPECT_EQ(a.subnet.PrefixLength(), 24);
  EXPECT_TRUE(a.address == P("192.168.1.17"));
  EXPECT_TRUE(a.flag);
  EXPECT_TRUE(a.subnetValid);
  EXPECT_EQ(Str(WakeOnLANAdapterInfoToText(a)), v4);

  const WakeOnLANAdapterInfo b = TextToWakeOnLANAdapterInfo(U8("00-11-22-33-44-55^2001:db8::17/64_0"));
  EXPECT_TRUE(b.address == P("2001:db8::17"));
  EXPECT_TRUE(b.subnet.Address() == P("2001:db8::"));
  EXPECT_EQ(b.subnet.PrefixLength(), 64);
  EXPECT_FALSE(b.flag);
  EXPECT_EQ(Str(WakeOnLANAdapterInfoToText(b)), "00-11-22-33-44-55^2001:db8::17/64_0");

  const WakeOnLANAdapterInfo zoned = TextToWakeOnLANAdapterInfo(U8("0a-0b-0c-0d-0e-0f^fe80::1%eth0/10_1"));
  EXPECT_EQ(Str(zoned.address.Zone()), "eth0");
  EXPECT_TRUE(zoned.subnet.Address().Zone().IsEmpty());
  EXPECT_EQ(Str(WakeOnLANAdapterInfoToText(zoned)), "0a-0b-0c-0d-0e-0f^fe80::1%eth0/10_1");

  const WakeOnLANAdapterInfo hostBits =
      TextToWakeOnLANAdapterInfo(U8("00-11-22-33-44-55_192.168.1.5/24_192.168.1.17_1"));
  EXPECT_FALSE(hostBits.subnetValid);
  EXPECT_TRUE(hostBits.subnet.Address() == P("0.0.0.0"));
  EXPECT_EQ(hostBits.subnet.PrefixLength(), 0);
  EXPECT_TRUE(hostBits.subnet.Mask() == P("0.0.0.0"));
  EXPECT_TRUE(hostBits.address == P("192.168.1.17"));
}

TEST(WakeOnLANAdapterText, RefusesWrongShapes) {
  const std::string mac = "00-11-22-33-44-55";
  // The longest "_" form is 54 bytes and the longest "^" form 74.
  const std::string v4at54 = mac + "_100.100.100.100/32_100.100.100.100_1";
  ASSERT_EQ(v4at54.size(), 54u);
  EXPECT_NO_THROW(TextToWakeOnLANAdapterInfo(D(v4at54)));
  const std::string v6at74 = mac + "^1111:2222:3333:4444:5555:6666:7777:8888%abcdefghij/128_1";
  ASSERT_EQ(v6at74.size(), 74u);
  EXPECT_EQ(Str(WakeOnLANAdapterInfoToText(TextToWakeOnLANAdapterInfo(D(v6at74)))), v6at74);
  for (const std::string& text :
       {mac, mac + "-192.168.1.0/24_192.168.1.17_1", mac + "_192.168.1.0/24_192.168.1.17_2",
        mac + "_192.168.1.0/24_192.168.1.17_", mac + "_192.168.1.0/24_192.168.1.17_10",
        mac + "_192.168.1.0/24_192.168.1.17", mac + "_192.168.1.0/24", mac + "^2001:db8::17/64",
        mac + "^2001:db8::17/64_", "0" + v4at54, v6at74 + "1"})
    EXPECT_THROW(TextToWakeOnLANAdapterInfo(D(text)), NotAWakeOnLANAdapterInfo) << text;
  EXPECT_THROW(TextToWakeOnLANAdapterInfo(D("00-11-22-33-44-5x_192.168.1.0/24_192.168.1.17_1")),
               std::exception);
  EXPECT_THROW(TextToWakeOnLANAdapterInfo(D(mac + "_192.168.1.0/24_192.168.1_1")), NotAnIPAddress);
  EXPECT_THROW(TextToWakeOnLANAdapterInfo(D(mac + "_192.168.1.0/33_192.168.1.17_1")),
               SubnetPrefixLengthTooLarge);

  WakeOnLANAdapterInfo wide;
  wide.address = P("2001:db8::1");
  EXPECT_EQ(Str(WakeOnLANAdapterInfoToText(wide)), "00-00-00-00-00-00^2001:db8::1/0_0");
}

WakeOnLANAdapterInfo Adapter(const std::string& address, MACAddress mac) {
  WakeOnLANAdapterInfo info;
  info.mac = mac;
  info.address = P(address);
  return info;
}

TEST(WakeOnLANAdapterSelection, LoopbackPersistentAndExact) {
  const std::vector<WakeOnLANAdapterInfo> adapters = {Adapter("fe80::1", 1), Adapter("10.0.0.5", 2),
                                                      Adapter("2001:db8::5", 3), Adapter("10.0.0.6", 4),
                                                      Adapter("2001:db8::6", 5)};
  EXPECT_EQ(SelectLoopbackAdapter(adapters, P("::1"))->mac, 3u);
  EXPECT_EQ(SelectLoopbackAdapter(adapters, P("127.0.0.1"))->mac, 2u);
  const std::vector<WakeOnLANAdapterInfo> linkLocalOnly = {Adapter("fe80::1", 1), Adapter("febf::2", 2),
                                                           Adapter("fec0::3", 3)};
  EXPECT_EQ(SelectLoopbackAdapter(linkLocalOnly, P("127.0.0.1"))->mac, 3u) << "fec0:: is not link-local";
  EXPECT_EQ(SelectLoopbackAdapter({Adapter("fe80::1", 1), Adapter("fe80::2", 2)}, P("::1"))->mac, 2u);
  EXPECT_EQ(SelectLoopbackAdapter({Adapter("10.0.0.1", 1)}, P("::1"))->mac, 1u);
  EXPECT_TRUE(SelectLoopbackAdapter({}, P("::1")).IsNull());

  EXPECT_EQ(SelectPersistentAdapterForAddress(adapters, U8("::ffff:10.0.0.5"))->mac, 2u);
  EXPECT_EQ(SelectPersistentAdapterForAddress(adapters, U8("10.0.0.6"))->mac, 4u);
  EXPECT_EQ(SelectPersistentAdapterForAddress(adapters, U8("fe80::1%eth0"))->mac, 1u) << "zones are ignored";
  EXPECT_TRUE(SelectPersistentAdapterForAddress(adapters, U8("no address")).IsNull());
  EXPECT_TRUE(SelectPersistentAdapterForAddress(adapters, U8("")).IsNull());
  EXPECT_TRUE(SelectPersistentAdapterForAddress(adapters, U8("10.0.0.7")).IsNull());

  EXPECT_EQ(SelectAdapterForAddress(adapters, P("2001:db8::6"))->mac, 5u);
  EXPECT_TRUE(SelectAdapterForAddress(adapters, P("fe80::1%eth0")).IsNull()) << "the zone counts here";
  EXPECT_TRUE(SelectAdapterForAddress(adapters, P("::ffff:10.0.0.5")).IsNull());
}

} // namespace
