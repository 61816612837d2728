#include "relay/ProxyConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "relay/ParentRelayConfiguration.h"
#include "relay/ProxyTestSupport.h"
#include "text/Exceptions.h"

namespace {

using namespace ProxyTesting;

const char* const kFailedMigration =
    "Failed to update proxy keys. Proxy setup must be done manually in order to "
    "have the relay connected to the internet:";

// Runs body with the log thread up and every log written; the lines it logged ("name:text").
template <class Body>
std::vector<std::string> Logged(Body body) {
  LogWriterThread running;
  auto owned = std::make_unique<TestSupport::RecordingLogWriter>();
  TestSupport::RecordingLogWriter* writer = owned.get();
  LogWriterLink link(std::move(owned));
  body();
  LogManager::The().FlushMessages();
  return writer->Lines();
}

template <class Exception>
std::string DiagnosticOf() {
  try {
    throw Exception();
  } catch (...) {
    return Str(MakeDiagnosticMessage().Ref());
  }
}

using ProxyConfigurationTest = ProxySettingsTest;

TEST_F(ProxyConfigurationTest, TheProxyTextAndItsDescription) {
  const std::vector<std::string> description = {
      "debug:The currently configured proxy server is: h:8080",
      "debug:Actually used proxy server depends on the proxy exception list which is: empty",
      "debug:Proxy authentication methods allowed are: all",
      "debug:You can't use the proxy for downstream",
      "debug:The proxy doesn't use secure channel",
  };
  const URL url(U8("http://parent:52311/cgi-bin/x"));
  const struct {
    std::string settings;
    bool downstream;
    std::string proxy;
    std::vector<std::string> lines;
  } cases[] = {
      {"", false, "", {}},
      {Current("ProxyPort", "8080") + Current("ProxyUser", "u"), false, "", {}},
      {Current("ProxyServer", "h") + Current("ProxyPort", "8080") + Current("ProxyExceptionList", "\"\""),
       true,
       "",
       {}},
      {Current("ProxyServer", "h") + Current("ProxyPort", "8080") + Current("ProxyExceptionList", "\"\""),
       false, "h:8080", description},
      // A user without a password is no credential.
      {Current("ProxyServer", "h") + Current("ProxyPort", "8080") + Current("ProxyExceptionList", "\"\"") +
           Current("ProxyUser", "u"),
       false, "h:8080", description},
      {Current("ProxyServer", "h") + Current("ProxyPort", "8080") + Current("ProxyExceptionList", "\"\"") +
           Current("ProxyUser", "u") + Current("ProxyPass", "p"),
       false, "u:p@h:8080",
       [&] {
         auto lines = description;
         lines.push_back("debug:Proxy user: u");
         return lines;
       }()},
      {Current("ProxyServer", "http://h") + Current("ProxyUser", "u") + Current("ProxyPass", "p") +
           Current("ProxyUseForDownstreamComm", "1") + Current("ProxySecureTunnel", "1") +
           Current("ProxyAuthMethodsAllowed", "basic,ntlm"),
       true,
       "http://u:p@h:80",
       {"debug:The currently configured proxy server is: http://h:80",
        "debug:Actually used proxy server depends on the proxy exception list which is: 127.0.0.1,localhost",
        "debug:Proxy authentication methods allowed are: basic,ntlm",
        "debug:You can use the proxy for downstream", "debug:The proxy uses secure channel",
        "debug:Proxy user: u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + (c.downstream ? " downstream" : ""));
    Write(RelayConfig(), c.settings);
    PasswordFileTesting::Reset();
    std::string proxy;
    const auto lines = Logged([&] { proxy = Str(ProxyConfiguration(url, c.downstream).Ref()); });
    EXPECT_EQ(proxy, c.proxy);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(ProxyConfigurationTest, ThePasswordIsEncodedInTheProxyTextAndLoggedNowhere) {
  Write(RelayConfig(), Current("ProxyServer", "h") + Current("ProxyPort", "8080") +
                           Current("ProxyUser", "u") + Current("ProxyPass", "Zq9/x"));
  std::string proxy;
  const auto lines = Logged([&] { proxy = Str(ProxyConfiguration(URL(U8("http://p/")), false).Ref()); });
  EXPECT_EQ(proxy, "u:Zq9%2fx@h:8080");
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines)
    EXPECT_EQ(line.find("Zq9"), std::string::npos) << line;
  // Asking moved the clear password into the password file.
  EXPECT_EQ(ReadCurrent("ProxyPass"), "");
  EXPECT_EQ(StoredPassword(), "{obf}x/9qZ");
}

TEST_F(ProxyConfigurationTest, SetProxyKeysSplitsTheProxyText) {
  const struct {
    const char* proxy;
    const char* server;
    const char* port;
    int readPort;
  } cases[] = {
      {"http://h:3128", "http://h", "3128", 3128},
      {"h:3128", "h", "3128", 3128},
      {"https://h", "https://h", "", 80},
      {" h : 3128 ", "h", "3128", 3128},
      {"h", "h", "", 80},
      {"[::1]:3128", "[::1]:3128", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    SetProxyKeys(Ref(c.proxy), U8("u"), U8("pw"), U8(""), U8(""), U8(""), U8(""));
    EXPECT_EQ(ReadCurrent("ProxyServer"), c.server);
    EXPECT_EQ(ReadCurrent("ProxyPort"), c.port);
    EXPECT_EQ(ReadCurrent("ProxyUser"), "u");
    EXPECT_EQ(ReadCurrent("ProxyPass"), "");
    EXPECT_EQ(StoredPassword(), "{obf}wp");
    EXPECT_EQ(ParentRelayConfiguration().GetProxyPort(), c.readPort);
  }
}

TEST_F(ProxyConfigurationTest, SetProxyKeysWritesOnlyTheOtherSettingsThatChange) {
  SetProxyKeys(U8("h:3128"), U8("u"), U8("pw"), U8(" a,b "), U8("TRUE"), U8("basic"), U8("True"));
  {
    const ParentRelayConfiguration configuration;
    EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "a,b");
    EXPECT_EQ(Str(configuration.GetProxyAuthMethod()), "basic");
    EXPECT_TRUE(configuration.GetProxyUseSecureTunnel());
    EXPECT_TRUE(configuration.GetProxyUseForDownstream());
    EXPECT_EQ(ReadCurrent("ProxySecureTunnel"), "1");
  }
  // The same again: only the server, port, user and the emptied password are written.
  uint32_t before = ConfigurationRegistryTesting::RewriteCount();
  SetProxyKeys(U8("h:3128"), U8("u"), U8("pw"), U8("a,b"), U8("true"), U8("basic"), U8("tRUE"));
  EXPECT_EQ(ConfigurationRegistryTesting::RewriteCount() - before, 4u);
  // "yes" is not true; an empty list replaces the configured one.
  before = ConfigurationRegistryTesting::RewriteCount();
  SetProxyKeys(U8("h:3128"), U8("u"), U8("pw"), U8(""), U8("yes"), U8("basic"), U8("True"));
  EXPECT_EQ(ConfigurationRegistryTesting::RewriteCount() - before, 6u);
  const ParentRelayConfiguration configuration;
  EXPECT_FALSE(configuration.GetProxyUseSecureTunnel());
  EXPECT_TRUE(configuration.GetProxyUseForDownstream());
  EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "");
  EXPECT_EQ(ReadCurrent("ProxySecureTunnel"), "0");
}

TEST_F(ProxyConfigurationTest, SetProxySettingsLeavesThePasswordOfTheAgentsFileAlone) {
  const std::string agent = Current("ProxyPass", "agentpw");
  Write(AgentConfig(), agent);
  SetProxySettings(U8("h"), U8("8080"), U8("u"), U8("newpw"));
  EXPECT_EQ(ReadCurrent("ProxyServer"), "h");
  EXPECT_EQ(ReadCurrent("ProxyPort"), "8080");
  EXPECT_EQ(ReadCurrent("ProxyUser"), "u");
  EXPECT_EQ(ReadCurrent("ProxyPass"), "agentpw");
  EXPECT_FALSE(TestSupport::Exists(RelayPasswords()));
  EXPECT_EQ(TestSupport::ReadFileBytes(AgentConfig()), agent);
}

TEST_F(ProxyConfigurationTest, SetProxySettingsFailsWhenThePasswordIsNotStored) {
  Write(RelayConfig(), Current("ProxyPass", "old"));
  BlockPasswordFile();
  EXPECT_THROW(SetProxySettings(U8("h"), U8("8080"), U8("u"), U8("newpw")), ProxyPasswordNotStored);
  EXPECT_EQ(ReadCurrent("ProxyPass"), "old");
  // Without an obfuscator the password stays where it was.
  configobfuscator::SetTextObfuscator(nullptr, nullptr);
  EXPECT_THROW(SetProxySettings(U8("other"), U8("1"), U8("v"), U8("newpw")), TextObfuscatorNotInstalled);
  EXPECT_EQ(ReadCurrent("ProxyPass"), "old");
  EXPECT_EQ(StoredPassword(), "");
}

TEST_F(ProxyConfigurationTest, TheOlderKeysMoveToTheCurrentOnesOnce) {
  Write(RelayConfig(), Older("Proxy = u:pw@h:8080\nProxyUser = old\nProxyExceptionList = x,y") +
                           Current("ProxyUseForDownstreamComm", "1") + Current("ProxySecureTunnel", "1"));
  EXPECT_TRUE(MigrateRazedareduRiraroKeys());
  EXPECT_EQ(ReadCurrent("ProxyServer"), "h");
  EXPECT_EQ(ReadCurrent("ProxyPort"), "8080");
  EXPECT_EQ(ReadCurrent("ProxyUser"), "u");
  EXPECT_EQ(ReadCurrent("ProxyPass"), "");
  EXPECT_EQ(StoredPassword(), "{obf}wp");
  const ParentRelayConfiguration configuration;
  EXPECT_EQ(Str(configuration.GetProxyPass()), "pw");
  EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "x,y");
  EXPECT_FALSE(configuration.GetProxyUseForDownstream());
  EXPECT_FALSE(configuration.GetProxyUseSecureTunnel());
  for (const char* name : {"Proxy", "ProxyUser", "ProxyPass", "ProxyExceptionList"})
    EXPECT_EQ(ReadOlder(name), "") << name;
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayConfig()).find("pw"), std::string::npos);
  // A later start has nothing to move; the client-settings step finds the current server.
  EXPECT_FALSE(MigrateRazedareduRiraroKeys());
  EXPECT_TRUE(MigrateClientSettingsKeys(true));
  EXPECT_FALSE(ParentRelayConfiguration().GetProxyUseForDownstream());
}

TEST_F(ProxyConfigurationTest, TheOlderProxyTextInItsForms) {
  const struct {
    std::string older;
    std::string stored; // "Proxy_Password" already in the password file
    const char* server;
    const char* port;
    const char* user;
    const char* password;
  } cases[] = {
      {"Proxy = u:pw@h:8080", "", "h", "8080", "u", "pw"},
      {"Proxy = h:8080/\nProxyUser = ou\nProxyPass = op", "", "h", "8080", "ou", "op"},
      {"Proxy = u@h:8080\nProxyUser = ou", "{obf}derots", "h", "8080", "u", "stored"},
      {"Proxy = h\nProxyPass = op", "{obf}derots", "h", "", "", "op"},
      {"Proxy = http://h:3128/", "", "http://h", "3128", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.older);
    ::unlink(RelayPasswords().c_str());
    PasswordFileTesting::Reset();
    if (!c.stored.empty()) {
      ASSERT_TRUE(configobfuscator::UpdateComponentPasswordFile(U8("Proxy_Password"), Ref(c.stored)));
    }
    Write(RelayConfig(), Older(c.older));
    EXPECT_TRUE(MigrateRazedareduRiraroKeys());
    EXPECT_EQ(ReadCurrent("ProxyServer"), c.server);
    EXPECT_EQ(ReadCurrent("ProxyPort"), c.port);
    EXPECT_EQ(ReadCurrent("ProxyUser"), c.user);
    EXPECT_EQ(Str(ParentRelayConfiguration().GetProxyPass()), c.password);
  }
}

TEST_F(ProxyConfigurationTest, AFailedMigrationKeepsTheOlderKeysAndIsLoggedOnce) {
  const std::string older = Older("Proxy = u:pw@h:8080\nProxyExceptionList = x");
  Write(RelayConfig(), older);
  BlockPasswordFile();
  EXPECT_THROW(MigrateRazedareduRiraroKeys(), ProxyPasswordNotStored);
  EXPECT_EQ(ReadOlder("Proxy"), "u:pw@h:8080");
  EXPECT_EQ(ReadOlder("ProxyExceptionList"), "x");
  const auto lines = Logged([] { MigrateRelayProxyKeys(); });
  EXPECT_EQ(lines, std::vector<std::string>{"critical:" + std::string(kFailedMigration) +
                                            DiagnosticOf<ProxyPasswordNotStored>()});
  EXPECT_EQ(ReadOlder("Proxy"), "u:pw@h:8080");
}

TEST_F(ProxyConfigurationTest, WithoutOlderKeysTheMigrationReadsNoPasswordAndLogsNothing) {
  // A password file that cannot be read would fail a lookup of the stored password.
  ASSERT_EQ(::mkdir(Path("QRNClient/qrnclient.obf").c_str(), 0700), 0);
  EXPECT_EQ(Logged([] { MigrateRelayProxyKeys(); }), std::vector<std::string>{});
  EXPECT_EQ(ReadCurrent("ProxyServer"), "<absent>");
  // The client-settings step: use for downstream unless kept, and the older exception list moved.
  Write(RelayConfig(), Current("ProxyServer", "h") + Older("ProxyExceptionList = x,y"));
  EXPECT_TRUE(MigrateClientSettingsKeys(false));
  const ParentRelayConfiguration configuration;
  EXPECT_TRUE(configuration.GetProxyUseForDownstream());
  EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "x,y");
  EXPECT_EQ(ReadOlder("ProxyExceptionList"), "");
}

} // namespace
