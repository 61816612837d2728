/*
 * Checks the values a server configuration starts with, what it hands to the socket layer, and
 * where that layer's log lines go. The configuration tests call SetDefaults first and then read
 * fields or change a few. Two pieces of state outlive a single object, the system root and the
 * installed logger, so the tests that change them put them back before they end.
 */
#include "httpserver/HTTPServerConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/HTTPServerLogger.h"
#include "net/ServerLog.h"
#include "net/TLSCipherList.h"
#include "platform/FileOperations.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

TEST(HTTPServerConfiguration, DefaultsOfEveryField) {
  HTTPServerConfiguration c;
  // These three fields get other values first, to show that SetDefaults resets a used object and
  // not just a new one.
  c.PortNumber = 1;
  c.AllowSSLMixedMode = true;
  c.HttpLogDirectoryPath = FileLocation(U8("/tmp/x"));
  c.SetDefaults();
  EXPECT_TRUE(c.IsEnabled);
  EXPECT_EQ(c.PortNumber, 52311u);
  EXPECT_EQ(c.MaxConnections, 2048u);
  EXPECT_TRUE(c.HostName.IsEmpty());
  EXPECT_TRUE(c.BindAddressList.IsEmpty());
  EXPECT_EQ(Text(c.LogFilePath.PathRef()), "/var/log/QRNRelay.log");
  // 52428800 is 50 * 1024 * 1024.
  EXPECT_EQ(c.LogFileSizeLimit, 52428800u);
  EXPECT_EQ(c.LogFileRotationLimit, 10u);
  EXPECT_EQ(c.MaxRequestLineLength, 32768u);
  // The intervals are compared in microseconds: 60 seconds to read, 300 to write.
  EXPECT_EQ(c.ReadTimeOut.Microseconds(), 60000000);
  EXPECT_EQ(c.WriteTimeOut.Microseconds(), 300000000);
  EXPECT_EQ(Text(c.ServerRootPath.PathRef()), "/var/opt/QRNRelay/wwwrootqrn");
  EXPECT_EQ(c.ThrottleKBPS, 0u);
  EXPECT_FALSE(c.UseSSLFlag);
  EXPECT_FALSE(c.RequireTLS12);
  EXPECT_FALSE(c.AllowSSLMixedMode);
  EXPECT_EQ(std::string(c.CipherList.begin(), c.CipherList.end()),
            "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP");
  EXPECT_EQ(Text(c.SSLCertificateFilePath.PathRef()), "/var/opt/QRNRelay/certfile.pem");
  EXPECT_EQ(Text(c.SSLPrivateKeyFilePath.PathRef()), "/var/opt/QRNRelay/private.key");
  EXPECT_FALSE(c.DynamicThrottleEnabled);
  EXPECT_EQ(c.DynamicThrottleMaxKBPS, 0u);
  EXPECT_EQ(c.DynamicThrottleMinKBPS, 0u);
  EXPECT_EQ(c.DynamicThrottlePercentage, 0.0);
  EXPECT_EQ(c.Credentials.certificate.Get(), nullptr);
  EXPECT_EQ(c.Credentials.privateKey.Get(), nullptr);
  EXPECT_TRUE(c.HttpLogDirectoryPath.IsNull());
  EXPECT_EQ(c.HttpLogExpirationDays, 0u);
  EXPECT_TRUE(c.UseKeepAlive);
  EXPECT_TRUE(c.ServeFiles);
  EXPECT_EQ(c.FileTransferLimit, 0u);
  EXPECT_FALSE(c.SendSecurityHeaders);
  EXPECT_TRUE(c.ContentTypeFilePath.PathRef().IsEmpty());
}

TEST(HTTPServerConfiguration, FixedPathsFollowTheSystemRoot) {
  TestSupport::TempDir root;
  UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(root.Path().c_str()));
  HTTPServerConfiguration c;
  c.SetDefaults();
  // The root is restored before the checks, so later tests are unaffected. The paths keep the
  // temporary prefix because SetDefaults built them while it was set.
  UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  EXPECT_EQ(Text(c.LogFilePath.PathRef()), root.Path() + "/var/log/QRNRelay.log");
  EXPECT_EQ(Text(c.ServerRootPath.PathRef()), root.Path() + "/var/opt/QRNRelay/wwwrootqrn");
}

TEST(HTTPServerConfiguration, SocketSettingsCarryWhatListeningNeeds) {
  HTTPServerConfiguration c;
  c.SetDefaults();
  c.PortNumber = 8080;
  c.BindAddressList = U8("127.0.0.1;::1");
  c.AllowSSLMixedMode = true;
  const ServerSocketSettings s = c.SocketSettings();
  EXPECT_EQ(s.PortNumber, 8080u);
  EXPECT_EQ(Text(s.BindAddressList.Ref()), "127.0.0.1;::1");
  EXPECT_TRUE(s.AllowSSLMixedMode);
}

// One list with the level as prefix keeps the order of lines across levels, which separate lists
// would lose.
class RecordingLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override { lines.push_back("critical: " + Text(line)); }
  void Debug(const UStringRef<UTF8>& line) override { lines.push_back("debug: " + Text(line)); }
  void AuditSSL(const UStringRef<UTF8>& line) override { lines.push_back("audit-ssl: " + Text(line)); }
  std::vector<std::string> lines;
};

TEST(HTTPServerLogger, TheInstalledLoggerGetsTheSocketLayersLines) {
  TestSupport::NamedLogCapture named;
  RecordingLogger recorder;
  // Install keeps the pointer itself, so the recorder must be uninstalled before it goes out of
  // scope.
  HTTPServerLogger::Install(&recorder);
  EXPECT_EQ(HTTPServerLogger::s_logger, &recorder);
  HTTPServerConfiguration c;
  c.SetDefaults();
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener.
  c.PortNumber = 0;
  c.BindAddressList = U8("bogus;127.0.0.1");
  UnixPlatform::Event stop;
  boost::ptr_vector<ServerSocket> sockets;
  // An address that cannot be parsed is logged and skipped; binding still succeeds with the one
  // that remains.
  EXPECT_TRUE(TryBindWithRetry(c, stop, &sockets));
  EXPECT_EQ(sockets.size(), 1u);
  // Null brings back the default logger and does not leave s_logger null, as the check below
  // confirms.
  HTTPServerLogger::Install(nullptr);
  const std::vector<std::string> expected = {"critical: Illegal binding-address specification: bogus",
                                             "debug: Opening socket with IP address: 127.0.0.1"};
  EXPECT_EQ(recorder.lines, expected);
  // An installed logger takes the place of the named logs; its lines do not appear in both.
  EXPECT_TRUE(named.Lines("critical").empty());

  // Without an installed logger the lines go to the named logs of their level.
  ASSERT_NE(HTTPServerLogger::s_logger, nullptr);
  HTTPServerLogger::s_logger->Critical(U8("c"));
  HTTPServerLogger::s_logger->Debug(U8("d"));
  HTTPServerLogger::s_logger->AuditSSL(U8("a"));
  // ServerLog goes through the logger installed at the time of the call, so this line now joins
  // "d" in the debug log.
  ServerLog::Debug(U8("from the socket layer"));
  EXPECT_EQ(named.Lines("critical"), std::vector<std::string>{"c"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(named.Lines("debug"), (std::vector<std::string>{"d", "from the socket layer"}));
  EXPECT_EQ(named.Lines("audit-ssl"), std::vector<std::string>{"a"});
  // Still the two lines from binding: nothing reached the recorder after it was uninstalled.
  EXPECT_EQ(recorder.lines.size(), 2u);
}

} // namespace
