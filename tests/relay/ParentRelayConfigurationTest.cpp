#include "relay/ParentRelayConfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/ProxyTestSupport.h"

namespace {

using namespace ProxyTesting;

using ParentRelayConfigurationTest = ProxySettingsTest;

TEST_F(ParentRelayConfigurationTest, WithNothingSetEverySettingHasItsDefault) {
  const ParentRelayConfiguration configuration;
  EXPECT_EQ(Str(configuration.GetProxyServer()), "");
  EXPECT_EQ(configuration.GetProxyPort(), 80);
  EXPECT_EQ(Str(configuration.GetProxyUser()), "");
  EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "127.0.0.1,localhost");
  EXPECT_EQ(Str(configuration.GetProxyAuthMethod()), "");
  EXPECT_FALSE(configuration.GetProxyUseForDownstream());
  EXPECT_FALSE(configuration.GetProxyUseSecureTunnel());
  EXPECT_EQ(Str(configuration.GetProxyPass()), "");
  EXPECT_EQ(Str(configuration.GetParentRelayHost()), "");
  EXPECT_EQ(configuration.GetAddressOrderingMode(), ResolveNoPreference);
  // Nothing to move: no password file comes into being.
  EXPECT_FALSE(TestSupport::Exists(RelayPasswords()));
}

TEST_F(ParentRelayConfigurationTest, SettingsAreReadFromTheirKeys) {
  Write(RelayConfig(), Current("ProxyServer", "proxy.example") + Current("ProxyPort", "3128") +
                           Current("ProxyUser", "u") + Current("ProxyExceptionList", "\"\"") +
                           Current("ProxyAuthMethodsAllowed", "basic") +
                           Current("IPCommunicationFamily", "OnlyIpv4") +
                           Current("ProxyUseForDownstreamComm", "2") + Current("ProxySecureTunnel", "1") +
                           "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\__Relay_Control_Server1]\n"
                           "value = http://parent:52311\n");
  ParentRelayConfiguration configuration;
  EXPECT_EQ(Str(configuration.GetProxyServer()), "proxy.example");
  EXPECT_EQ(configuration.GetProxyPort(), 3128);
  EXPECT_EQ(Str(configuration.GetProxyUser()), "u");
  EXPECT_EQ(Str(configuration.GetProxyExceptionList()), "");
  EXPECT_EQ(Str(configuration.GetProxyAuthMethod()), "basic");
  EXPECT_TRUE(configuration.GetProxyUseForDownstream());
  EXPECT_TRUE(configuration.GetProxyUseSecureTunnel());
  EXPECT_EQ(Str(configuration.GetParentRelayHost()), "http://parent:52311");
  EXPECT_EQ(configuration.GetAddressOrderingMode(), ResolveOnlyIpv4);

  // The setters write through to the relay's file; a new object reads what they wrote.
  configuration.SetProxyUseForDownstream(false);
  configuration.SetProxyUseSecureTunnel(false);
  configuration.SetProxyExceptionList(U8("a,b"));
  configuration.SetProxyAuthMethodsAllowed(U8("digest"));
  EXPECT_EQ(ReadCurrent("ProxyUseForDownstreamComm"), "0");
  EXPECT_EQ(ReadCurrent("ProxySecureTunnel"), "0");
  const ParentRelayConfiguration again;
  EXPECT_FALSE(again.GetProxyUseForDownstream());
  EXPECT_FALSE(again.GetProxyUseSecureTunnel());
  EXPECT_EQ(Str(again.GetProxyExceptionList()), "a,b");
  EXPECT_EQ(Str(again.GetProxyAuthMethod()), "digest");
}

TEST_F(ParentRelayConfigurationTest, AClearPasswordMovesIntoThePasswordFileOnFirstUse) {
  Write(RelayConfig(), Current("ProxyPass", "s3cret"));
  {
    const ParentRelayConfiguration configuration;
    EXPECT_FALSE(TestSupport::Exists(RelayPasswords()));
    EXPECT_EQ(Str(configuration.GetProxyPass()), "s3cret");
    EXPECT_EQ(Str(configuration.GetProxyPass()), "s3cret");
  }
  EXPECT_EQ(StoredPassword(), "{obf}terc3s");
  EXPECT_EQ(ReadCurrent("ProxyPass"), "");
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayConfig()).find("s3cret"), std::string::npos);
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayPasswords()).find("s3cret"), std::string::npos);
  EXPECT_EQ(TestSupport::ModeOf(RelayPasswords()), 0600u);
  // A later object reads it back from the password file.
  const ParentRelayConfiguration later;
  EXPECT_EQ(Str(later.GetProxyPass()), "s3cret");
}

TEST_F(ParentRelayConfigurationTest, ThePasswordOfTheAgentsFileIsUsedWhereItIs) {
  const std::string agent = Current("ProxyPass", "agentpw");
  Write(AgentConfig(), agent);
  const ParentRelayConfiguration configuration;
  EXPECT_EQ(Str(configuration.GetProxyPass()), "agentpw");
  EXPECT_FALSE(TestSupport::Exists(RelayPasswords()));
  EXPECT_EQ(TestSupport::ReadFileBytes(AgentConfig()), agent);
  EXPECT_EQ(TestSupport::ReadFileBytes(RelayConfig()), "");
}

TEST_F(ParentRelayConfigurationTest, APasswordFileThatCannotBeWrittenLeavesTheClearPasswordInUse) {
  Write(RelayConfig(), Current("ProxyPass", "s3cret"));
  BlockPasswordFile();
  const ParentRelayConfiguration configuration;
  EXPECT_EQ(Str(configuration.GetProxyPass()), "s3cret");
  EXPECT_EQ(ReadCurrent("ProxyPass"), "s3cret");
  EXPECT_EQ(StoredPassword(), "");
}

TEST_F(ParentRelayConfigurationTest, WithoutAnObfuscatorThePasswordIsNotMovedAndTheErrorPassesOn) {
  Write(RelayConfig(), Current("ProxyPass", "s3cret"));
  configobfuscator::SetTextObfuscator(nullptr, nullptr);
  const ParentRelayConfiguration configuration;
  EXPECT_THROW(configuration.GetProxyPass(), TextObfuscatorNotInstalled);
  EXPECT_EQ(ReadCurrent("ProxyPass"), "s3cret");
  EXPECT_FALSE(TestSupport::Exists(RelayPasswords()));
}

} // namespace
