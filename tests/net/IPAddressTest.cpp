/*
 * Tests parsing, formatting, comparing, masking and binary transfer of IPAddressUnified, and then
 * the subnets built on it. Expected values come where possible from outside the tested code:
 * inet_pton for address bytes, plain bit arithmetic for masks. Many cases turn on the family,
 * because the same sixteen bytes can stand for an IPv4 or an IPv6 address and the two are not
 * equal. The short helpers at the top convert between test strings and the address types.
 */
#include "net/IPAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "net/IPSubnet.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// Called with a literal, the parameter is a temporary string that ends with the full expression,
// so the result is used within the same statement.
ConstData D(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}
// Throws NotAnIPAddress for a bad text, so a mistyped address in a test shows up at once.
IPAddressUnified P(const std::string& s) {
  return TextToIPAddress(D(s));
}
// A separator of 0 selects the usual character: ':' or '.' by family, and '%' in front of the
// zone. The zone is left out unless withZone is set.
std::string T(const IPAddressUnified& a, bool asIPv6 = false,
              enumIPAddressToTextFormat form = IPAddressTextCompressed, unsigned char separator = 0,
              bool withZone = false, unsigned char zoneSeparator = 0) {
  return Str(IPAddressToText(a, asIPv6, form, separator, withZone, zoneSeparator));
}
// The 16 bytes as inet_pton gives them, or empty when the oracle refuses the text.
std::string Pton6(const std::string& s) {
  // inet_pton returns 1 for success. Since a real result has 16 characters, the empty string
  // cannot be mistaken for an address, not even for "::".
  unsigned char b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) != 1)
    return "";
  return std::string(reinterpret_cast<char*>(b), 16);
}
std::string Bytes(const IPAddressUnified& a) {
  return Str(a.AddressBytes());
}

// One text with its expected outcome. The canonical text feeds the oracle and is not compared with
// the formatter's output, so it may be any spelling that inet_pton accepts.
struct ParseCase {
  const char* text;
  bool accepted;
  bool ipv6;
  const char* canonical; // the address by the oracle (inet_pton of this text), or the IPv4 text
  const char* zone;
};

TEST(IPAddressTest, ParserTable) {
  // Some limits differ from other parsers. A leading zero in IPv4 stays decimal, so 010 is 10. A
  // zone after IPv4 is accepted and dropped, and an IPv6 zone is cut after ten characters. A "::"
  // in front takes at most six groups after it, while seven groups may stand before one at the
  // end.
  const ParseCase cases[] = {
      {"1.2.3.4", true, false, "1.2.3.4", ""},
      {"010.1.1.1", true, false, "10.1.1.1", ""},
      {"0.0.0.0", true, false, "0.0.0.0", ""},
      {"255.255.255.255", true, false, "255.255.255.255", ""},
      {"1.2.3.4%5", true, false, "1.2.3.4", ""},
      {"256.1.1.1", false, false, "", ""},
      {"1.2.3", false, false, "", ""},
      {"1.2.3.4.5", false, false, "", ""},
      {"1.2.3.", false, false, "", ""},
      {".1.2.3", false, false, "", ""},
      {"1a.2.3.4", false, false, "", ""},
      {" 1.2.3.4", false, false, "", ""},
      {"1.2.3.4 ", false, false, "", ""},
      {"::1", true, true, "::1", ""},
      {"1::", true, true, "1::", ""},
      {"::", true, true, "::", ""},
      {"1:2:3:4:5:6:7:8", true, true, "1:2:3:4:5:6:7:8", ""},
      {"1:2:3:4:5:6:1.2.3.4", true, true, "1:2:3:4:5:6:1.2.3.4", ""},
      {"::ffff:1.2.3.4", true, true, "::ffff:1.2.3.4", ""},
      {"::1.2.3.4", true, true, "::102:304", ""},
      {"::2:3:4:5:6:7", true, true, "::2:3:4:5:6:7", ""},
      {"FE80::1%eth0", true, true, "fe80::1", "eth0"},
      {"fe80::1%0123456789abc", true, true, "fe80::1", "0123456789"},
      {"2001:db8::1:0:0:1", true, true, "2001:db8::1:0:0:1", ""},
      {"1:2:3:4:5:6:7::", true, true, "1:2:3:4:5:6:7:0", ""},
      {"1:2:3", false, false, "", ""},
      {"1::2::3", false, false, "", ""},
      {"1:::2", false, false, "", ""},
      {"12345::1", false, false, "", ""},
      {"fe80::%1", false, false, "", ""},
      {"::1:2:3:4:5:6:7", false, false, "", ""},
      {"1:2:3:4:5:6:7:8:9", false, false, "", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false, "", ""},
      {"1:2:3:4:5:1.2.3.4", false, false, "", ""},
      {"::1.2.3", false, false, "", ""},
      {"1.2.3.4::", false, false, "", ""},
      {":", false, false, "", ""},
      {":1", false, false, "", ""},
      {"1:", false, false, "", ""},
      {"g::1", false, false, "", ""},
      {"[::1]", false, false, "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The three ways to ask, a result with a flag, a yes or no, and an exception, have to agree on
    // each text.
    const IPAddressUnified tried = TryTextToIPAddress(D(c.text));
    EXPECT_EQ(tried.isValid(), c.accepted);
    EXPECT_EQ(IPAddressUnified::isThisAnIPAddress(D(c.text)), c.accepted);
    if (!c.accepted) {
      EXPECT_THROW(P(c.text), NotAnIPAddress);
      EXPECT_FALSE(tried.isIPV6());
      EXPECT_TRUE(tried.isAnyAddress());
      continue;
    }
    const IPAddressUnified a = P(c.text);
    EXPECT_EQ(a.isIPV6(), c.ipv6);
    EXPECT_EQ(Str(a.Zone()), c.zone);
    if (c.ipv6) {
      const std::string oracle = Pton6(c.canonical);
      ASSERT_EQ(oracle.size(), 16u);
      EXPECT_EQ(Bytes(a), oracle);
    } else {
      in_addr v4{};
      ASSERT_EQ(inet_pton(AF_INET, c.canonical, &v4), 1);
      // FamilyBytes gives the four IPv4 bytes in network order, the order inet_pton stores them
      // in.
      EXPECT_EQ(Str(a.FamilyBytes()), std::string(reinterpret_cast<char*>(&v4), 4));
    }
    EXPECT_TRUE(a == tried);
  }
}

TEST(IPAddressTest, EmptyTextAndMalformedRange) {
  const IPAddressUnified empty = TryTextToIPAddress(ConstData());
  EXPECT_TRUE(empty.isValid());
  EXPECT_FALSE(empty.isIPV6());
  EXPECT_TRUE(empty.isAnyAddress());
  EXPECT_THROW(TextToIPAddress(ConstData()), NotAnIPAddress);
  const char nul[] = {'\0', '1'};
  // A zero byte in first place makes the text count as empty, although its length is 2.
  EXPECT_TRUE(TryTextToIPAddress(ConstData(nul, 2u)).isValid());
  EXPECT_THROW(TextToIPAddress(ConstData(nul, 2u)), NotAnIPAddress);
  // A zero byte ends the text.
  const char cut[] = {'1', '.', '2', '.', '3', '.', '4', '\0', 'x'};
  EXPECT_TRUE(TextToIPAddress(ConstData(cut, 9u)) == IPAddressUnified(1, 2, 3, 4));
  // Four numbers construct an IPv4 address, eight construct an IPv6 address from its 16-bit
  // groups.
  EXPECT_TRUE(TryUTextToIPAddress(U8("::1")) == IPAddressUnified(0, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_THROW(UTextToIPAddress(U8("x")), NotAnIPAddress);
}

TEST(IPAddressTest, ParserNeverReadsPastTheText) {
  // Each text sits at the very end of its own heap block, so AddressSanitizer sees any read beyond it.
  const char* texts[] = {"1",        "1.",        "1.2.3.4",         "::", "::1",
                         "fe80::1%", "fe80::1%e", "1:2:3:4:5:6:7:8", ":",  "%"};
  for (const char* t : texts) {
    const size_t n = std::strlen(t);
    // Exactly n bytes without a terminating zero, so that reading even one character too many
    // leaves the block. The result is ignored, as the access itself is what is tested.
    std::unique_ptr<char[]> block(new char[n]);
    std::memcpy(block.get(), t, n);
    (void)TryTextToIPAddress(ConstData(block.get(), static_cast<uint32_t>(n)));
  }
}

TEST(IPAddressTest, FormattingTable) {
  const IPAddressUnified mapped = P("::ffff:1.2.3.4");
  // The first case passes 2001 in decimal, which is 0x7d1, hence "7d1". When two runs of zero
  // groups are equally long, the first is shortened. An IPv4 address ignores the form unless
  // asIPv6 is set; it is then written as twelve zero bytes and its own four, "::102:304", not in
  // the ffff form.
  struct Case {
    IPAddressUnified address;
    bool asIPv6;
    enumIPAddressToTextFormat form;
    // Any separator other than 0 switches off both the "::" and the dotted tail: fe80::1 with '-'
    // becomes "fe80-0-0-0-0-0-0-1", with all eight groups written.
    unsigned char separator;
    bool withZone;
    unsigned char zoneSeparator;
    const char* text;
  } cases[] = {
      {IPAddressUnified(2001, 0xdb8, 0, 0, 1, 0, 0, 1), false, IPAddressTextCompressed, 0, false, 0,
       "7d1:db8::1:0:0:1"},
      {P("2001:db8:0:0:1:0:0:1"), false, IPAddressTextCompressed, 0, false, 0, "2001:db8::1:0:0:1"},
      {P("1:0:2:3:4:5:6:7"), false, IPAddressTextCompressed, 0, false, 0, "1::2:3:4:5:6:7"},
      {P("::"), false, IPAddressTextCompressed, 0, false, 0, "::"},
      {P("::1"), false, IPAddressTextCompressed, 0, false, 0, "::1"},
      {P("1::"), false, IPAddressTextCompressed, 0, false, 0, "1::"},
      {mapped, false, IPAddressTextCompressed, 0, false, 0, "::ffff:102:304"},
      {mapped, false, IPAddressTextCompressedIPv4Tail, 0, false, 0, "::ffff:1.2.3.4"},
      {mapped, false, IPAddressTextIPv4Tail, 0, false, 0, "0:0:0:0:0:ffff:1.2.3.4"},
      {P("::1.2.3.4"), false, IPAddressTextCompressedIPv4Tail, 0, false, 0, "::1.2.3.4"},
      {P("1::1.2.3.4"), false, IPAddressTextCompressedIPv4Tail, 0, false, 0, "1::1.2.3.4"},
      {P("::1"), false, IPAddressTextFull, 0, false, 0, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {P("fe80::1%eth0"), false, IPAddressTextCompressed, 0, false, 0, "fe80::1"},
      {P("fe80::1%eth0"), false, IPAddressTextCompressed, 0, true, 0, "fe80::1%eth0"},
      {P("fe80::1%eth0"), false, IPAddressTextCompressed, 0, true, '_', "fe80::1_eth0"},
      {P("fe80::1%eth0"), false, IPAddressTextCompressed, '-', false, 0, "fe80-0-0-0-0-0-0-1"},
      {P("::ffff:1.2.3.4"), false, IPAddressTextCompressedIPv4Tail, '-', false, 0, "0-0-0-0-0-ffff-102-304"},
      {IPAddressUnified(1, 2, 3, 4), false, IPAddressTextFull, 0, true, 0, "1.2.3.4"},
      {IPAddressUnified(1, 2, 3, 4), false, IPAddressTextCompressed, '-', false, 0, "1-2-3-4"},
      {IPAddressUnified(1, 2, 3, 4), true, IPAddressTextCompressed, 0, false, 0, "::102:304"},
      {IPAddressUnified(1, 2, 3, 4), true, IPAddressTextCompressedIPv4Tail, 0, false, 0, "::1.2.3.4"},
      {IPAddressUnified(0, 0, 0, 0), false, IPAddressTextCompressed, 0, false, 0, "0.0.0.0"},
      {P("ABCD:EF01::"), false, IPAddressTextCompressed, 0, false, 0, "abcd:ef01::"},
      // A lone zero group at the start is not compressed (the parser refuses a leading "::" before seven
      // groups); a later lone one still is.
      {P("0:1:2:3:4:5:6:7"), false, IPAddressTextCompressed, 0, false, 0, "0:1:2:3:4:5:6:7"},
      {P("0:1:0:3:4:5:6:7"), false, IPAddressTextCompressed, 0, false, 0, "0:1::3:4:5:6:7"},
      {P("0:1:2:3:4:5:1.2.3.4"), false, IPAddressTextCompressedIPv4Tail, 0, false, 0, "0:1:2:3:4:5:1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(T(c.address, c.asIPv6, c.form, c.separator, c.withZone, c.zoneSeparator), c.text);
  }
}

// Random addresses with runs of zero groups: the compressed and tail texts must name the same 16 bytes for
// the C library's parser, and parse back to the same address here.
TEST(IPAddressTest, FormattedTextsAgreeWithTheCLibrary) {
  // The fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 random(20261101);
  for (int round = 0; round < 3000; ++round) {
    local_in_addr6 bytes{};
    for (int g = 0; g < 8; ++g) {
      // About one group in three is zero, which makes runs of zeros, and several runs in one
      // address, common enough to exercise the shortening.
      const uint32_t v = random() % 3 == 0 ? 0 : random() & 0xFFFF;
      // High byte first, as in network order: 0x0db8 is stored as 0x0d, 0xb8.
      bytes.bytes[2 * g] = static_cast<unsigned char>(v >> 8);
      bytes.bytes[2 * g + 1] = static_cast<unsigned char>(v);
    }
    const IPAddressUnified a(bytes, ConstData());
    const std::string expected(reinterpret_cast<char*>(bytes.bytes), 16);
    for (enumIPAddressToTextFormat form : {IPAddressTextFull, IPAddressTextIPv4Tail, IPAddressTextCompressed,
                                           IPAddressTextCompressedIPv4Tail}) {
      const std::string text = T(a, false, form);
      SCOPED_TRACE(text);
      // Two separate checks: the C library confirms the text itself, then the parser here must
      // read it back. An error made alike by formatter and parser would pass the second check
      // alone.
      EXPECT_EQ(Pton6(text), expected);
      EXPECT_TRUE(TryTextToIPAddress(D(text)) == a) << text;
    }
  }
}

TEST(IPAddressTest, OrderAndEquality) {
  // The order is family first with IPv4 in front, then the bytes, then the zone compared as text.
  // That is why %10 comes before %2, and an address without a zone before the same one with a
  // zone.
  std::vector<IPAddressUnified> sorted = {
      P("fe80::1%1"),  P("::1"), P("10.0.0.1"),        P("fe80::1"),  P("0.0.0.1"),
      P("fe80::1%10"), P("::"),  P("255.255.255.255"), P("fe80::1%2")};
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> texts;
  for (const IPAddressUnified& a : sorted)
    texts.push_back(T(a, false, IPAddressTextCompressed, 0, true));
  const std::vector<std::string> expected = {"0.0.0.1", "10.0.0.1",  "255.255.255.255", "::",       "::1",
                                             "fe80::1", "fe80::1%1", "fe80::1%10",      "fe80::1%2"};
  EXPECT_EQ(texts, expected);

  // The valid flag plays no part.
  EXPECT_TRUE(IPAddressUnified::Invalid() == IPAddressUnified());
  EXPECT_FALSE(IPAddressUnified::Invalid() < IPAddressUnified());
  EXPECT_FALSE(IPAddressUnified() < IPAddressUnified::Invalid());
  EXPECT_FALSE(P("fe80::1") == P("fe80::1%1"));
  // The same bytes in the other family differ.
  EXPECT_FALSE(P("::1.2.3.4") == P("1.2.3.4"));
  // Both hold the same sixteen bytes, so the family alone decides.
  EXPECT_TRUE(P("1.2.3.4") < P("::1.2.3.4"));
}

TEST(IPAddressTest, MappedComparisons) {
  const IPAddressUnified mapped = P("::ffff:1.2.3.4");
  const IPAddressUnified v4 = P("1.2.3.4");
  EXPECT_TRUE(mapped.mappedEQ(v4));
  EXPECT_TRUE(v4.mappedEQ(mapped));
  EXPECT_FALSE(mapped == v4);
  EXPECT_FALSE(mapped.mappedLT(v4));
  EXPECT_FALSE(v4.mappedLT(mapped));
  EXPECT_TRUE(mapped.mappedLT(P("1.2.3.5")));
  EXPECT_TRUE(P("1.2.3.3").mappedLT(mapped));
  // A mapped address against an IPv6 one that is not mapped: never equal, ordered as usual.
  const IPAddressUnified other = P("::1");
  EXPECT_FALSE(mapped.mappedEQ(other));
  EXPECT_EQ(mapped.mappedLT(other), mapped < other);
  EXPECT_EQ(other.mappedLT(mapped), other < mapped);
  EXPECT_TRUE(P("::ffff:1.2.3.4").mappedEQ(P("::ffff:1.2.3.4")));
  EXPECT_TRUE(v4.mappedEQ(v4));
}

TEST(IPAddressTest, LoopbackAndMapping) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::1", true},      {"127.0.0.2", false},
      {"::1%1", false},    {"::127.0.0.1", false},     {"0.0.0.1", false}, {"::ffff:127.0.0.2", false},
      {"fe80::1", false}};
  for (const Case& c : cases)
    EXPECT_EQ(P(c.text).isLoopbackAddress(), c.loopback) << c.text;

  // Both conversions change the address in place and return whether they did. A second call in the
  // same direction finds nothing to convert and returns false.
  IPAddressUnified a = P("::ffff:10.1.2.3");
  EXPECT_TRUE(a.isIPv4Mapped());
  EXPECT_TRUE(a.unmapToIPV4());
  EXPECT_TRUE(a == IPAddressUnified(10, 1, 2, 3));
  EXPECT_FALSE(a.unmapToIPV4());
  EXPECT_TRUE(a.mapIPV4IntoIPV6());
  EXPECT_TRUE(a == P("::ffff:10.1.2.3"));
  EXPECT_FALSE(a.mapIPV4IntoIPV6());
  // Counts as IPv4 by family, yet mapping is refused because the address is not valid.
  IPAddressUnified invalid = IPAddressUnified::Invalid();
  EXPECT_FALSE(invalid.mapIPV4IntoIPV6());

  // 1 and 2 select the IPv6 loopback; 0 and 3 select the IPv4 one.
  EXPECT_TRUE(IPAddressUnified::LocalLoopbackPreferredFamily(1) == P("::1"));
  EXPECT_TRUE(IPAddressUnified::LocalLoopbackPreferredFamily(2) == P("::1"));
  EXPECT_TRUE(IPAddressUnified::LocalLoopbackPreferredFamily(0) == P("127.0.0.1"));
  EXPECT_TRUE(IPAddressUnified::LocalLoopbackPreferredFamily(3) == P("127.0.0.1"));
  // With true as second argument the IPv6 text gets brackets, and the IPv4 text stays bare. begin
  // and end come from two separate calls, so both calls must return a range over the same storage.
  EXPECT_EQ(Str(ConstData(IPAddressUnified::LocalLoopbackPreferredFamilyString(2, true).begin(),
                          IPAddressUnified::LocalLoopbackPreferredFamilyString(2, true).end())),
            "[::1]");
  EXPECT_EQ(Str(ConstData(IPAddressUnified::LocalLoopbackPreferredFamilyString(3, true).begin(),
                          IPAddressUnified::LocalLoopbackPreferredFamilyString(3, true).end())),
            "127.0.0.1");
}

TEST(IPAddressTest, MasksAgainstBitArithmetic) {
  // Oracle: the mask as a number of leading ones.
  for (uint32_t prefix = 0; prefix <= 40; ++prefix) {
    // The address contributes its family; its own bytes do not show up in the mask. Prefixes above
    // 32 are run as well and must give the full mask.
    const IPAddressUnified mask = IPAddressUnified(10, 0, 0, 0).createSubnetMask(prefix);
    const uint32_t bits = prefix >= 32 ? 32 : prefix;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 20 the shift
    // is 12, giving 0xFFFFF000, that is 255.255.240.0.
    const uint32_t expected = bits == 0 ? 0 : ~0u << (32 - bits);
    const ConstData b = mask.FamilyBytes();
    EXPECT_EQ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3], expected)
        << prefix;
    EXPECT_FALSE(mask.isIPV6());
    EXPECT_EQ(mask.prefixLengthOfMask(), bits);
    // The inverted mask, meaning the largest host part: 255 for a prefix of 24 and 4294967295 for
    // 0.
    EXPECT_EQ(mask.BroadcastAddressCountOfThisMask(), ~expected);
  }
  for (uint32_t prefix = 0; prefix <= 130; ++prefix) {
    const IPAddressUnified mask = P("::1").createSubnetMask(prefix);
    const uint32_t bits = prefix >= 128 ? 128 : prefix;
    EXPECT_TRUE(mask.isIPV6());
    EXPECT_EQ(mask.prefixLengthOfMask(), bits);
    // Bit 0 is the highest bit of the first byte. Bit 9, for example, is in byte 1 and is shifted
    // down by 6. ASSERT ends the test at the first wrong bit instead of reporting up to 128 of
    // them.
    for (uint32_t bit = 0; bit < 128; ++bit)
      ASSERT_EQ((mask.AddressBytes()[bit / 8] >> (7 - bit % 8)) & 1u, bit < bits ? 1u : 0u) << prefix;
  }
  EXPECT_EQ(T(IPAddressUnified().createSubnetMask(20)), "255.255.240.0");
  EXPECT_EQ(P("255.255.240.0").prefixLengthOfMask(), 20u);
  // Bytes after the first that is not 0xFF are not examined.
  EXPECT_EQ(P("255.0.255.255").prefixLengthOfMask(), 8u);
}

TEST(IPAddressTest, MaskingBroadcastAndIncrement) {
  const IPAddressUnified a = P("10.1.2.3");
  const IPAddressUnified mask = P("255.255.255.0");
  EXPECT_EQ(T(a.maskThisAddress(mask, false)), "10.1.2.0");
  // The flag selects which part is kept: false keeps the network part, true the host part.
  EXPECT_EQ(T(a.maskThisAddress(mask, true)), "0.0.0.3");
  EXPECT_EQ(T(a.maskThisAddress(16, false)), "10.1.0.0");
  EXPECT_EQ(T(a.createBroadcastAddress(mask, 0, 0)), "10.1.2.255");
  // Families differ: unchanged.
  EXPECT_TRUE(a.maskThisAddress(P("ffff::"), false) == a);
  // Masking changes the address bytes and leaves the zone in place.
  const IPAddressUnified zoned = P("fe80::1234%eth1");
  EXPECT_EQ(T(zoned.maskThisAddress(64, false), false, IPAddressTextCompressed, 0, true), "fe80::%eth1");
  // For IPv6 the result is not built from the address: no byte of 2001:db8::5 is left in ff02::1.
  EXPECT_EQ(T(P("2001:db8::5").createBroadcastAddress(P("ffff::"), 2, 1)), "ff02::1");
  EXPECT_EQ(P("255.255.255.0").BroadcastAddressCountOfThisMask(), 255u);

  struct Inc {
    const char* from;
    unsigned char n;
    const char* to;
  } incs[] = {{"255.255.255.255", 1, "0.0.0.0"},
              {"10.0.0.255", 1, "10.0.1.0"},
              {"10.0.0.200", 100, "10.0.1.44"},
              {"::ffff", 1, "::1:0"},
              {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 2, "::1"},
              {"::", 0, "::"}};
  for (const Inc& c : incs) {
    IPAddressUnified x = P(c.from);
    x.incrementAddress(c.n);
    EXPECT_EQ(T(x), c.to) << c.from;
  }
  const unsigned char zeros[3] = {0, 0, 0};
  const unsigned char notZero[3] = {0, 1, 0};
  EXPECT_TRUE(IPAddressUnified::isSwatchOfBytesZero(zeros, 3));
  EXPECT_FALSE(IPAddressUnified::isSwatchOfBytesZero(notZero, 3));
  // A count of zero or less leaves nothing to examine, so the answer is true whatever the bytes
  // are.
  EXPECT_TRUE(IPAddressUnified::isSwatchOfBytesZero(notZero, 0));
  EXPECT_TRUE(IPAddressUnified::isSwatchOfBytesZero(notZero, -1));
}

TEST(IPAddressTest, ConstructorsFromBytesAndSocketAddresses) {
  // The overlay type carries no family, so it has to be inferred: twelve leading zero bytes
  // without a zone mean IPv4, while a zone makes the same bytes IPv6.
  OverlaidIpv4And6AddressBytes overlay{};
  overlay.bytes[15] = 1;
  EXPECT_FALSE(IPAddressUnified(overlay, ConstData()).isIPV6());
  EXPECT_TRUE(IPAddressUnified(overlay, ConstData("3")).isIPV6());
  // This type says IPv6 by itself, so ::1 stays IPv6 here even without a zone. A zone that is too
  // long is cut to ten bytes.
  local_in_addr6 v6{};
  v6.bytes[15] = 1;
  EXPECT_TRUE(IPAddressUnified(v6, ConstData()) == P("::1"));
  EXPECT_EQ(Str(IPAddressUnified(v6, ConstData("abcdefghijklm")).Zone()), "abcdefghij");
  EXPECT_EQ(Str(IPAddressUnified(v6, ConstData("abcdefghijklm")).ZoneField()), "abcdefghij");

  UnifiedSockAddr s{};
  s.in4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &s.in4.sin_addr);
  EXPECT_TRUE(IPAddressUnified(s) == P("192.0.2.7"));
  // Clears the union, so that nothing of the IPv4 form remains in the larger IPv6 one.
  s = UnifiedSockAddr{};
  s.in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::9", &s.in6.sin6_addr);
  // The scope number becomes the zone as decimal text. The largest 32-bit value has ten digits and
  // just fits the ten bytes of the zone.
  s.in6.sin6_scope_id = 4294967295u;
  const IPAddressUnified scoped(s);
  EXPECT_TRUE(scoped.isValid());
  EXPECT_EQ(Str(scoped.Zone()), "4294967295");
  // Any family besides the two known ones gives an invalid address, which reports itself as IPv4.
  s.sa.sa_family = AF_UNIX;
  EXPECT_FALSE(IPAddressUnified(s).isValid());
  EXPECT_FALSE(IPAddressUnified(s).isIPV6());
}

TEST(IPAddressTest, BinaryForms) {
  // Fixed size: ::1 and all zeros read back as IPv4; the variable-size ConstData reader keeps IPv6.
  unsigned char sixteen[16] = {};
  sixteen[15] = 1;
  // Starts as IPv6 on purpose: the fixed-size reader replaces the family by what the bytes
  // suggest, and twelve leading zeros suggest IPv4.
  IPAddressUnified fixed = P("fe80::1");
  ConstData rest = ConstData(sixteen, 16u) >> fixed.FixedSize();
  EXPECT_TRUE(rest.IsEmpty());
  EXPECT_TRUE(fixed == IPAddressUnified(0, 0, 0, 1));
  // Here the old value matters: the variable-size reader takes the length and the family from the
  // target, so an IPv6 target reads sixteen bytes and stays IPv6.
  IPAddressUnified variable = P("fe80::1");
  (void)(ConstData(sixteen, 16u) >> variable.VariableSized());
  EXPECT_TRUE(variable == P("::1"));
  unsigned char zeros[16] = {};
  IPAddressUnified z = P("::5");
  (void)(ConstData(zeros, 16u) >> z.FixedSize());
  EXPECT_TRUE(z == IPAddressUnified());
  // The ConstBuffer variable-size reader goes through the overlay.
  ConstBuffer cb(ConstData(sixteen, 16u));
  IPAddressUnified overlaid = P("fe80::1");
  // A ConstBuffer moves its own start forward, where reading from ConstData returns the unread
  // rest. The family is inferred in this case, so the IPv6 target ends up as IPv4.
  cb >> overlaid.VariableSized();
  EXPECT_TRUE(overlaid == IPAddressUnified(0, 0, 0, 1));
  EXPECT_TRUE(cb.IsEmpty());

  // Writers: sizes by family, network order.
  unsigned char out[40] = {};
  // The result is the room still free: four bytes used out of 40 leave 36. The fixed form below
  // uses sixteen for IPv4 too, with twelve zeros in front, and leaves 24.
  Data left = Data(out, 40u) << P("1.2.3.4").VariableSized();
  EXPECT_EQ(left.Length(), 36u);
  EXPECT_EQ(Str(ConstData(out, 4u)), "\x01\x02\x03\x04");
  left = Data(out, 40u) << P("1.2.3.4").FixedSize();
  EXPECT_EQ(left.Length(), 24u);
  EXPECT_EQ(Str(ConstData(out, 16u)), std::string(12, '\0') + "\x01\x02\x03\x04");
  // 26 bytes are the sixteen of the address and ten for the zone.
  BufferOfSize<26> withZone;
  withZone << P("fe80::1%eth0").FixedSizeWithZone();
  EXPECT_EQ(withZone.WrittenLength(), 26u);
  ConstBuffer back(withZone.Written());
  IPAddressUnified read;
  back >> read.FixedSizeWithZone();
  EXPECT_TRUE(read == P("fe80::1%eth0"));
  // A ten-byte zone fills the field with no zero byte and survives.
  BufferOfSize<26> full;
  const IPAddressUnified tenZone = P("fe80::1%0123456789");
  full << tenZone.FixedSizeWithZone();
  ConstBuffer fullBack(full.Written());
  IPAddressUnified read10;
  fullBack >> read10.FixedSizeWithZone();
  EXPECT_TRUE(read10 == tenZone);

  // Too little room or data.
  BufferOfSize<25> small;
  // One byte short. The room is checked before anything is written, so the buffer is still empty
  // after the exception, with no half of an address in it.
  EXPECT_THROW(small << P("::1").FixedSizeWithZone(), DataOverflow);
  EXPECT_EQ(small.WrittenLength(), 0u);
  BufferOfSize<3> tiny;
  EXPECT_THROW(tiny << P("1.2.3.4").VariableSized(), DataOverflow);
  // An IPv6 target, so the variable-size reader also asks for sixteen bytes, and fifteen are too
  // few.
  IPAddressUnified target = P("::1");
  EXPECT_THROW((void)(ConstData(sixteen, 15u) >> target.VariableSized()), NoMoreData);
  EXPECT_THROW((void)(ConstData(sixteen, 15u) >> target.FixedSize()), NoMoreData);
  unsigned char twentyFive[25] = {};
  ConstBuffer shortBuffer(ConstData(twentyFive, 25u));
  EXPECT_THROW(shortBuffer >> target.FixedSizeWithZone(), NoMoreData);
  // The failed read consumed nothing, so a caller can still use all 25 bytes.
  EXPECT_EQ(shortBuffer.RemainingLength(), 25u);
}

TEST(IPSubnetTest, CheckingConstructorAndText) {
  EXPECT_EQ(Str(IPSubnetToText(IPSubnetUnified(P("10.0.0.0"), 8))), "10.0.0.0/8");
  EXPECT_EQ(Str(IPSubnetToText(IPSubnetUnified(P("fe80::1"), 64))), "fe80::1/64");
  // A subnet keeps no zone, so none is written even when asked for.
  EXPECT_EQ(
      Str(IPSubnetToText(IPSubnetUnified(P("fe80::1%eth0"), 64), false, IPAddressTextCompressed, 0, true)),
      "fe80::1/64");
  EXPECT_EQ(Str(IPSubnetToText(IPSubnetUnified())), "0.0.0.0/0");
  const IPSubnetUnified s(P("10.1.2.0"), 24);
  EXPECT_EQ(T(s.Mask()), "255.255.255.0");
  EXPECT_EQ(s.PrefixLength(), 24);
  EXPECT_THROW(IPSubnetUnified(P("10.1.2.3"), 24), NonCanonicalSubnetAddress);
  EXPECT_THROW(IPSubnetUnified(P("10.1.2.0"), 33), SubnetPrefixLengthTooLarge);
  EXPECT_THROW(IPSubnetUnified(P("10.1.2.0"), 255), SubnetPrefixLengthTooLarge);
  EXPECT_THROW(IPSubnetUnified(P("::"), 129), SubnetPrefixLengthTooLarge);
  EXPECT_NO_THROW(IPSubnetUnified(P("1.2.3.4"), 32));
  EXPECT_NO_THROW(IPSubnetUnified(P("::"), 128));
}

// Subnet texts read, written by the default and the zone-writing writer, and read back: the value must come
// back equal (address with its zone, prefix, mask). A zoned IPv6 address whose first twelve bytes are zero
// stays IPv6 once its zone is gone.
TEST(IPSubnetTest, TextRoundTripsWithoutZone) {
  // In "::05%.0.0.0/8" the zone is ".0.0.0", everything between the percent sign and the slash.
  // Once it is dropped, ::5 has twelve leading zero bytes; if the family were inferred from them,
  // the text would turn into an IPv4 subnet.
  struct Case {
    const char* text;
    const char* written;
    bool ipv6;
  };
  const Case cases[] = {
      {"::05%.0.0.0/8", "::5/8", true},     {"fe80::1%eth0/64", "fe80::1/64", true},
      {"fe80::1%1/10", "fe80::1/10", true}, {"::5%x/128", "::5/128", true},
      {"fe80::1/64", "fe80::1/64", true},   {"10.0.0.0/8", "10.0.0.0/8", false},
      {"0.0.0.0/0", "0.0.0.0/0", false},
  };
  for (const Case& c : cases) {
    const IPSubnetUnified read = TextToIPSubnet(D(c.text));
    EXPECT_TRUE(read.Address().Zone().IsEmpty()) << c.text;
    EXPECT_EQ(read.Address().isIPV6(), c.ipv6) << c.text;
    // Both settings must write the same text, because the zone is already gone after reading.
    for (const bool withZone : {false, true}) {
      const std::string written = Str(IPSubnetToText(read, false, IPAddressTextCompressed, 0, withZone));
      EXPECT_EQ(written, c.written) << c.text;
      // Reading the written text again must change nothing. The mask is compared as well as the
      // prefix, since both are available from the subnet and have to match.
      const IPSubnetUnified again = TextToIPSubnet(D(written));
      EXPECT_TRUE(again.Address() == read.Address()) << c.text;
      EXPECT_EQ(again.PrefixLength(), read.PrefixLength()) << c.text;
      EXPECT_TRUE(again.Mask() == read.Mask()) << c.text;
    }
  }
}

} // namespace
