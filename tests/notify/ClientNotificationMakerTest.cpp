#include "notify/ClientNotificationMaker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/Checksum.h"
#include "core/VersionChecksum.h"
#include "crypto/SecureRandom.h"
#include "net/GatherURLInfo.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using namespace TestSupport;

using Maker = ClientNotificationMaker;
using Version = ManyVersionOfSize<128u>;

Version V(std::initializer_list<uint32_t> parts) {
  Version v;
  uint32_t i = 0;
  for (uint32_t p : parts)
    v[i++] = p;
  return v;
}

uint32_t Crc(const std::string& bytes) {
  ChecksumReceiver r;
  r.Start();
  r.Receive(Bytes(bytes));
  r.ReceiveEnd();
  return r.Checksum();
}

std::string Message(const ExceptionPL& e) {
  return Str(e.uwhat());
}

using TestSupport::CommandOutput;

TEST(ClientNotificationMaker, ChecksumIsTheBzip2Crc) {
  EXPECT_EQ(Crc("123456789"), 0xFC891918u);
}

TEST(ClientNotificationMaker, CommandsAndArguments) {
  const Version version = V({3, 1, 4});
  const URL site(U8("http://parent:52311/cgi-bin/bfgather.exe/actionsite"));
  const std::string siteText = "http://parent:52311/cgi-bin/bfgather.exe/actionsite";
  struct Case {
    const char* name;
    ClientNotification made;
    ClientCommandID command;
    std::optional<uint32_t> arg1, arg2;
  } cases[] = {
      {"ActionSite", Maker::ActionSite(version), 13, CRC(version), std::nullopt},
      {"LocalSite", Maker::LocalSite(site, version), 16, CRC(version), Crc(siteText)},
      {"ExternalSite", Maker::ExternalSite(site, 77), 9, 77u, Crc(siteText)},
      {"IndexedDownload", Maker::IndexedDownload(5), 8, 5u, std::nullopt},
      {"ResendReport", Maker::ResendReport(10, 20), 12, 10u, 20u},
      {"Register", Maker::Register(), 7, std::nullopt, std::nullopt},
      {"FastQuestionRequest", Maker::FastQuestionRequest(400, 9), 23, 400u, 9u},
      {"IsReachable", Maker::IsReachable(), 25, std::nullopt, std::nullopt},
      {"PersistentHeartbeat", Maker::PersistentHeartbeat(600), 27, 600u, std::nullopt},
      {"ReopenPersistent", Maker::ReopenPersistent(), 28, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.made.command, c.command) << c.name;
    EXPECT_EQ(c.made.arg1, c.arg1) << c.name;
    EXPECT_EQ(c.made.arg2, c.arg2) << c.name;
    EXPECT_FALSE(c.made.subnet || c.made.payload || c.made.pushNotifyType || c.made.pushNotifyPayload)
        << c.name;
  }
}

TEST(ClientNotificationMaker, VersionChecksumDropsTrailingZeroParts) {
  EXPECT_EQ(Maker::ActionSite(V({1, 2, 0, 0})).arg1, Maker::ActionSite(V({1, 2})).arg1);
  EXPECT_NE(Maker::ActionSite(V({1, 2})).arg1, Maker::ActionSite(V({2, 1})).arg1);
  // Parts go in as four bytes, least significant first.
  EXPECT_EQ(*Maker::ActionSite(V({1, 2})).arg1, Crc(std::string("\x01\0\0\0\x02\0\0\0", 8)));
  EXPECT_EQ(*Maker::ActionSite(V({})).arg1, 0u);
}

TEST(ClientNotificationMaker, UrlChecksumTakesTheTextAsHeld) {
  const Version version = V({1});
  const ClientNotification lower = Maker::LocalSite(URL(U8("http://host/site")), version);
  const ClientNotification upper = Maker::LocalSite(URL(U8("http://HOST/Site")), version);
  EXPECT_EQ(lower.arg1, upper.arg1);
  EXPECT_NE(lower.arg2, upper.arg2);
  EXPECT_EQ(*upper.arg2, Crc("http://HOST/Site"));
}

TEST(ClientNotificationMaker, DynamicDownloadTakesTheRawDigestBytes) {
  const OpenSSLHashValue digest = HashData(Bytes("abc"), NID_sha256);
  ASSERT_EQ(digest.Length(), 32u);
  const ClientNotification n = Maker::DynamicDownload(digest);
  EXPECT_EQ(n.command, 21u);
  EXPECT_EQ(*n.arg1, Crc(std::string(reinterpret_cast<const char*>(ConstData(digest).Start()), 32)));
  EXPECT_NE(*n.arg1, Crc(digest.AsHexString()));
  EXPECT_FALSE(n.arg2);
}

TEST(ClientNotificationMaker, MailboxNamesTheComputersMailboxSite) {
  const URL gather(U8("http://root.example:52311/cgi-bin/bfgather.exe/actionsite"));
  MailboxVersion mailbox;
  mailbox.ComputerID = 123456;
  mailbox.Version = V({4, 2});
  const ClientNotification n = Maker::Mailbox(mailbox, gather);
  const URL site = BuildMailboxSiteGatherURL(gather, 123456);
  const std::string siteText = Str(site.UTextWithFragment());
  ASSERT_NE(siteText, Str(gather.UTextWithFragment()));
  EXPECT_EQ(n.command, 16u);
  EXPECT_EQ(n.arg1, CRC(mailbox.Version));
  EXPECT_EQ(*n.arg2, Crc(siteText));
  // A local site of the same version differs only in the second argument.
  const ClientNotification local = Maker::LocalSite(gather, mailbox.Version);
  EXPECT_EQ(local.command, n.command);
  EXPECT_EQ(local.arg1, n.arg1);
  EXPECT_NE(local.arg2, n.arg2);
}

TEST(ClientNotificationMaker, WakeOnLANCarriesTheAddressesAsBase64) {
  const IPSubnetUnified subnet = UTextToIPSubnet(U8("192.168.1.0/24"));
  std::vector<MACAddress> macs;
  std::string raw;
  for (uint64_t i = 0; i < 20; ++i) {
    const uint64_t mac = 0x001122334400ull + i * 0x010203ull;
    macs.push_back(mac);
    for (int shift = 40; shift >= 0; shift -= 8)
      raw += static_cast<char>((mac >> shift) & 0xFF);
  }
  const ClientNotification n = Maker::WakeOnLAN(subnet, macs);
  EXPECT_EQ(n.command, 20u);
  EXPECT_FALSE(n.arg1 || n.arg2);
  ASSERT_TRUE(n.subnet && n.payload);
  EXPECT_EQ(Str(IPSubnetToText(*n.subnet)), "192.168.1.0/24");
  const std::string payload = Str(n.payload->Ref());
  EXPECT_EQ(payload.size(), 160u);
  const std::string python =
      CommandOutput("python3 -c \"import base64,sys; sys.stdout.write(base64.b64encode(bytes.fromhex('" +
                    Hex(raw) + "')).decode())\"");
  EXPECT_EQ(payload, python);

  const ClientNotification one = Maker::WakeOnLAN(subnet, {UTextToMACAddress(U8("00-11-22-33-44-55"))});
  const std::vector<unsigned char> bytes = Base64Decode(Bytes(Str(one.payload->Ref())));
  EXPECT_EQ(Hex(std::string(bytes.begin(), bytes.end())), "001122334455");

  const ClientNotification none = Maker::WakeOnLAN(subnet, {});
  ASSERT_TRUE(none.payload && none.subnet);
  EXPECT_TRUE(none.payload->IsEmpty());

  macs.push_back(1);
  try {
    Maker::WakeOnLAN(subnet, macs);
    ADD_FAILURE() << "21 addresses accepted";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(Message(e), "WakeOnLAN payload contains too many MAC addresses");
  }
}

TEST(ClientNotificationMaker, PushNotificationLimitsAreBytes) {
  // 32 characters of two bytes each: 64 bytes.
  std::string twoByte;
  for (int i = 0; i < 32; ++i)
    twoByte += "\xc3\xa9";
  struct {
    std::string type, payload;
    const char* error;
  } cases[] = {
      {std::string(64, 't'), std::string(255, 'p'), nullptr},
      {twoByte, "", nullptr},
      {"", "", nullptr},
      {std::string(65, 't'), "", "Push Notification maximum type length exceeded"},
      {twoByte + "x", "", "Push Notification maximum type length exceeded"},
      {"", std::string(256, 'p'), "Push Notification maximum payload length exceeded"},
      {std::string(65, 't'), std::string(256, 'p'), "Push Notification maximum type length exceeded"},
  };
  for (const auto& c : cases) {
    try {
      const ClientNotification n = Maker::PushNotification(Utf8(c.type), Utf8(c.payload));
      ASSERT_EQ(c.error, nullptr) << c.type.size();
      EXPECT_EQ(n.command, 24u);
      EXPECT_EQ(*n.arg1, c.type.size());
      EXPECT_EQ(*n.arg2, c.payload.size());
      ASSERT_TRUE(n.pushNotifyType && n.pushNotifyPayload);
      EXPECT_EQ(Str(n.pushNotifyType->Ref()), c.type);
      EXPECT_EQ(Str(n.pushNotifyPayload->Ref()), c.payload);
    } catch (const ExceptionPL& e) {
      ASSERT_NE(c.error, nullptr) << c.type.size() << " " << c.payload.size();
      EXPECT_EQ(Message(e), c.error);
    }
  }
}

ClientNotification N(ClientCommandID command, std::optional<uint32_t> a1 = {},
                     std::optional<uint32_t> a2 = {}) {
  ClientNotification n;
  n.command = command;
  n.arg1 = a1;
  n.arg2 = a2;
  return n;
}

ClientNotification WithSubnet(const char* text) {
  ClientNotification n = N(20);
  n.subnet = UTextToIPSubnet(Utf8(text));
  return n;
}

ClientNotification WithPayload(const std::string& text) {
  ClientNotification n = N(20);
  n.payload = CopiedUString<UTF8>(Utf8(text));
  return n;
}

// Each pair strictly ascending: a < b, not b < a, and they differ.
TEST(ClientNotificationMaker, OrderIsStrictAndMemberwise) {
  const struct {
    const char* why;
    ClientNotification a, b;
  } cases[] = {
      {"smaller command", N(7), N(8, 1, 1)},
      {"command as a signed number", N(0x80000000u), N(0)},
      {"present arg1 first", N(9, 0), N(9)},
      {"arg1 by value", N(9, 1, 9), N(9, 2, 0)},
      {"present arg2 first", N(9, 1, 0), N(9, 1)},
      {"arg2 by value", N(9, 1, 1), N(9, 1, 2)},
      {"subnet by address", WithSubnet("10.0.0.0/24"), WithSubnet("10.0.1.0/24")},
      {"then by prefix", WithSubnet("10.0.0.0/16"), WithSubnet("10.0.0.0/24")},
      {"present subnet first", WithSubnet("10.0.0.0/8"), N(20)},
      {"texts bytewise", WithPayload("AB"), WithPayload("Ab")},
      {"high bytes after low ones", WithPayload("z"), WithPayload("\xc3\xa9")},
      {"a prefix first", WithPayload("AB"), WithPayload("ABC")},
      {"present payload first", WithPayload(""), N(20)},
      {"push type decides (mend)", Maker::PushNotification(U8("aa"), U8("zz")),
       Maker::PushNotification(U8("ab"), U8("aa"))},
      {"then push payload", Maker::PushNotification(U8("aa"), U8("xa")),
       Maker::PushNotification(U8("aa"), U8("xb"))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.a < c.b) << c.why;
    EXPECT_FALSE(c.b < c.a) << c.why;
    EXPECT_FALSE(c.a == c.b) << c.why;
  }
  EXPECT_TRUE(N(9, 1, 2) == N(9, 1, 2));
  EXPECT_FALSE(N(9, 1, 2) < N(9, 1, 2));
}

TEST(ClientNotificationMaker, PushesOfEqualLengthsStayApartInSets) {
  std::set<ClientNotification> set;
  set.insert(Maker::PushNotification(U8("alert"), U8("one")));
  set.insert(Maker::PushNotification(U8("alarm"), U8("two")));
  set.insert(Maker::PushNotification(U8("alert"), U8("one")));
  EXPECT_EQ(set.size(), 2u);
}

} // namespace
