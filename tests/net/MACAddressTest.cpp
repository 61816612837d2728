#include "net/MACAddress.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Numerals.h"
#include "net/ClientCommandID.h"

namespace {

ConstData D(const char* s) {
  return ConstData(s, static_cast<uint32_t>(std::char_traits<char>::length(s)));
}

TEST(MACAddressTest, TextRoundTrip) {
  const MACAddress mac = 0x001A2B3C4D5EULL;
  EXPECT_EQ(MakeString(MACAddressToText(mac)), "00-1a-2b-3c-4d-5e");
  EXPECT_EQ(TextToMACAddress(D("00-1a-2b-3c-4d-5e")), mac);
  EXPECT_EQ(TextToMACAddress(D("0-1A-2b-3C-4d-5E")), mac);
  EXPECT_EQ(UTextToMACAddress(U8("00-1A-2B-3C-4D-5E")), mac);
  EXPECT_EQ(MakeString(MACAddressToText(0xFFFFFFFFFFFFULL)), "ff-ff-ff-ff-ff-ff");
  EXPECT_EQ(MakeString(MACAddressToText(0)), "00-00-00-00-00-00");
  // The first byte is the highest.
  EXPECT_EQ(TextToMACAddress(D("01-00-00-00-00-00")), 0x010000000000ULL);
}

TEST(MACAddressTest, Refusals) {
  // Within 17 bytes no piece can overflow 32 bits, so the numeral errors are only NotANumeral.
  enum class Error { NotMAC, NotNumeral };
  const struct {
    const char* text;
    Error error;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", Error::NotMAC},   // colons
      {"00-1a-2b-3c-4d", Error::NotMAC},      // five bytes
      {"00-1a-2b-3c-4d-5e-", Error::NotMAC},  // 18 bytes
      {"000-1a-2b-3c-4d-5e", Error::NotMAC},  // 18 bytes
      {"100-1a-2b-3c-4d-5", Error::NotMAC},   // a piece of 256
      {"00-1a-2b-3c-4d-100", Error::NotMAC},  // the last piece too
      {"00--2b-3c-4d-5e", Error::NotNumeral}, // an empty piece
      {"00-1a-2b-3c-4d-", Error::NotNumeral}, // an empty last piece
      {"00-1a-2b-3c-4d-5g", Error::NotNumeral}, {"0 -1a-2b-3c-4d-5e", Error::NotNumeral},
      {"1-2-3-4-5-6-7", Error::NotNumeral},     {"", Error::NotMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    switch (c.error) {
    case Error::NotMAC:
      EXPECT_THROW(TextToMACAddress(D(c.text)), NotAMACAddress);
      break;
    case Error::NotNumeral:
      EXPECT_THROW(TextToMACAddress(D(c.text)), NotANumeral);
      break;
    }
  }
}

TEST(ClientCommandIDTest, NamesAndNumbers) {
  const struct {
    const char* name;
    ClientCommandID id;
  } table[] = {{"DownloadAvailable", 8}, {"DownloadCRC", 21},      {"ForceRefresh", 4},
               {"ForceRefreshMV", 14},   {"GatherAction", 2},      {"GatherActionMV", 13},
               {"GatherHash", 9},        {"GatherHashMV", 16},     {"Register", 7},
               {"ResendReport", 12},     {"WakeOnLanForward", 20}, {"WakeFromDeepSleep", 22},
               {"PushNotification", 24}};
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(TextToCommandID(EncodingCast<UStringRef<UTF8>>(e.name)), e.id);
    EXPECT_EQ(EncodingCast<std::string>(CommandIDToText(e.id)), e.name);
  }
  EXPECT_EQ(TextToCommandID(U8("forcerefreshmv")), 14u);
  EXPECT_EQ(TextToCommandID(U8("DOWNLOADAVAILABLE")), 8u);
  EXPECT_THROW(TextToCommandID(U8("ForceRefresh ")), UnknownClientCommand);
  EXPECT_THROW(TextToCommandID(U8("ForceRefreshM")), UnknownClientCommand);
  EXPECT_THROW(TextToCommandID(U8("")), UnknownClientCommand);
  for (ClientCommandID missing : {0u, 1u, 3u, 23u, 26u, 0xFFFFFFFFu})
    EXPECT_THROW(CommandIDToText(missing), UnknownClientCommand) << missing;

  for (ClientCommandID id = 0; id < 30; ++id) {
    EXPECT_EQ(IsMVCommand(id), id == 2 || id == 9) << id;
    EXPECT_EQ(IsSendRefreshCommand(id), id == 4 || id == 14) << id;
  }
}

} // namespace
