#include "net/AuditLog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/RecordingLogWriter.h"

namespace {

// inet_ntop is the oracle of the compressed forms.
std::string Ntop(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(::inet_pton(family, text.c_str(), bytes), 1) << text;
  return ::inet_ntop(family, bytes, out, sizeof out);
}

TEST(AuditLogTest, AddressText) {
  EXPECT_EQ(EncodingCast<std::string>(AuditAddressText(NullOr<IPAddressUnified>()).Ref()), "");
  for (const char* text : {"192.0.2.1", "0.0.0.0", "2001:db8::1", "2001:0db8:0:0:1:0:0:1", "fe80::1:2:3:4",
                           "::1", "1:2:3:4:5:6:7:8"}) {
    const NullOr<IPAddressUnified> address(UTextToIPAddress(EncodingCast<UStringRef<UTF8>>(text)));
    EXPECT_EQ(EncodingCast<std::string>(AuditAddressText(address).Ref()), Ntop(text)) << text;
  }
}

TEST(AuditLogTest, LineCarriesTheAddress) {
  TestSupport::RecordingLogWriter writer({"audit"});
  LogManager::The().AddWriter(&writer);
  {
    LogWriterThread running;
    ASSERT_TRUE(IsLogging(U8("audit")));
    const NullOr<IPAddressUnified> address(UTextToIPAddress(U8("2001:db8::7")));
    AuditLogStreamHandler(U8("audit"), AuditMessageVersion1, AuditPriorityError, U8("bob"),
                          AuditSourceRestAPI, AuditLabelSite, AuditTypeUpdate, address, U8(""))
        << "changed";
    AuditLogStreamHandler(U8("audit"), AuditMessageVersion1, AuditPriorityInfo, U8("eve"), AuditSourceRestAPI,
                          AuditLabelSite, AuditTypeUpdate, NullOr<IPAddressUnified>(), U8(""))
        << "no address";
  }
  EXPECT_EQ(writer.Lines(), (std::vector<std::string>{"audit audit:ERROR|bob|2001:db8::7|changed",
                                                      "audit audit:INFO|eve||no address"}));
  LogManager::The().RemoveWriter(&writer);
}

} // namespace
