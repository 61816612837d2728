// The default configuration the run script writes (scripts/qrnrelay.config.default): as shipped, its
// examples are comments the settings store skips; with the "# " of an example removed, the relay's own
// readers of that setting take the example's value.

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/SettingsTestSupport.h"
#include "core/Lines.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "log/LogFile.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relayserver/RelayHTTPServerConfigurationLoader.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

std::string DefaultConfiguration() {
  return TestSupport::ReadFileBytes(std::string(QRN_SOURCE_DIR) + "/scripts/qrnrelay.config.default");
}

// The file with the "# " taken from the two lines of the example whose section names the setting.
std::string Uncommented(const std::string& text, const std::string& setting) {
  std::string out;
  int take = 0;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("# [", 0) == 0 && line.find("_" + setting + "]") != std::string::npos)
      take = 2;
    out += take > 0 ? line.substr(2) : line;
    out += "\n";
    take = take > 0 ? take - 1 : 0;
  }
  return out;
}

struct Read {
  bool verbose;
  uint32_t maxConnections;
  std::string parent;
  uint32_t authenticating;
};

// Each through the reader the relay uses for it.
Read ReadSettings(const TestSupport::SettingsRoot& root, const std::string& text) {
  TestSupport::WriteFileBytes(root.Path() + "/var/opt/QRNRelay/qrnrelay.config", text);
  ConfigurationRegistryTesting::Reset();
  LogFileStatusUpdater updater(U8(""), 0, 10);
  LogFileStatusUpdaterLogWriter writer(updater, false, false);
  HTTPServerConfiguration server;
  server.SetDefaults();
  RelayHTTPServerConfigurationLoader(U8("QRNRelay")).LoadImplementation(server);
  const ConfigurationNumber authenticating(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"),
                                           U8("Authenticating"), 0);
  return {writer.IsWriting(U8("debug")), server.MaxConnections,
          Str(ClientRegisterConfiguration().ParentRelayURL().UTextWithFragment()), authenticating.Value()};
}

TEST(DefaultConfigurationTest, EachExampleIsReadOnceUncommented) {
  const TestSupport::SettingsRoot root;
  const std::string shipped = DefaultConfiguration();
  const Read defaults = ReadSettings(root, shipped);
  EXPECT_FALSE(defaults.verbose);
  EXPECT_EQ(defaults.maxConnections, 2048u);
  EXPECT_EQ(defaults.parent, "http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe");
  EXPECT_EQ(defaults.authenticating, 0u);
  EXPECT_EQ(Str(StorageDirectory().PathRef()), "/var/opt/QRNRelay");

  const struct {
    const char* setting;
    Read expected;
  } cases[] = {
      {"Log_Verbose", {true, 2048, defaults.parent, 0}},
      {"ClientRegister_ParentRelayURL",
       {false, 2048, "http://parent.example:52311/cgi-bin/kventerprise/clientregister.exe", 0}},
      {"HTTPServer_MaxConnections", {false, 4096, defaults.parent, 0}},
      {"Comm_Authenticating", {false, 2048, defaults.parent, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string text = Uncommented(shipped, c.setting);
    ASSERT_NE(text, shipped) << "no example for " << c.setting;
    const Read read = ReadSettings(root, text);
    EXPECT_EQ(read.verbose, c.expected.verbose);
    EXPECT_EQ(read.maxConnections, c.expected.maxConnections);
    EXPECT_EQ(read.parent, c.expected.parent);
    EXPECT_EQ(read.authenticating, c.expected.authenticating);
    // An example changes only its own setting: the storage directory stays in its section.
    EXPECT_EQ(Str(StorageDirectory().PathRef()), "/var/opt/QRNRelay");
  }
}

} // namespace
