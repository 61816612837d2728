#include "relayserver/RelayHTTPServerConfigurationLoader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

void SetNumber(const char* key, uint32_t value) {
  ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"), Ref(key), 0).Set(value);
}

void SetText(const char* key, const std::string& value) {
  ConfigurationString(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"), Ref(key), U8(""))
      .Set(Ref(value));
}

std::string Path(const FileLocation& location) {
  return Str(location.PathRef());
}

// Every field the loader writes, as text, so that two records compare field by field with names.
std::string Describe(const HTTPServerConfiguration& c) {
  std::string d = "\n"; // every line, the first too, follows a line break
  const auto add = [&d](const char* name, const std::string& value) {
    d += std::string(name) + "=" + value + "\n";
  };
  add("IsEnabled", std::to_string(c.IsEnabled));
  add("PortNumber", std::to_string(c.PortNumber));
  add("MaxConnections", std::to_string(c.MaxConnections));
  add("MaxConnectionsPerAddress", std::to_string(c.MaxConnectionsPerAddress));
  add("HostName", Str(c.HostName.Ref()));
  add("LogFilePath", Path(c.LogFilePath));
  add("LogFileSizeLimit", std::to_string(c.LogFileSizeLimit));
  add("LogFileRotationLimit", std::to_string(c.LogFileRotationLimit));
  add("MaxRequestLineLength", std::to_string(c.MaxRequestLineLength));
  add("ReadTimeOut", std::to_string(c.ReadTimeOut.Microseconds()));
  add("WriteTimeOut", std::to_string(c.WriteTimeOut.Microseconds()));
  add("ServerRootPath", Path(c.ServerRootPath));
  add("ThrottleKBPS", std::to_string(c.ThrottleKBPS));
  add("UseSSLFlag", std::to_string(c.UseSSLFlag));
  add("RequireTLS12", std::to_string(c.RequireTLS12));
  add("AllowSSLMixedMode", std::to_string(c.AllowSSLMixedMode));
  add("SSLCertificateFilePath", Path(c.SSLCertificateFilePath));
  add("SSLPrivateKeyFilePath", Path(c.SSLPrivateKeyFilePath));
  add("DynamicThrottleEnabled", std::to_string(c.DynamicThrottleEnabled));
  add("DynamicThrottleMaxKBPS", std::to_string(c.DynamicThrottleMaxKBPS));
  add("DynamicThrottleMinKBPS", std::to_string(c.DynamicThrottleMinKBPS));
  add("DynamicThrottlePercentage", std::to_string(c.DynamicThrottlePercentage));
  add("HttpLogDirectoryPath",
      c.HttpLogDirectoryPath.IsNull() ? "<none>" : Path(c.HttpLogDirectoryPath.Value()));
  add("HttpLogExpirationDays", std::to_string(c.HttpLogExpirationDays));
  add("BindAddressList", Str(c.BindAddressList.Ref()));
  add("UseKeepAlive", std::to_string(c.UseKeepAlive));
  return d;
}

HTTPServerConfiguration Defaults() {
  HTTPServerConfiguration c;
  c.SetDefaults();
  return c;
}

HTTPServerConfiguration Loaded(HTTPServerConfiguration c) {
  RelayHTTPServerConfigurationLoader(U8("QRNRelay")).LoadImplementation(c);
  return c;
}

TEST(RelayHTTPServerConfigurationLoader, NoSettingsKeepTheDefaults) {
  TestSupport::SettingsRoot root;
  HTTPServerConfiguration defaults = Defaults();
  const HTTPServerConfiguration loaded = Loaded(Defaults());
  EXPECT_EQ(Describe(loaded), Describe(defaults));
  EXPECT_EQ(loaded.PortNumber, 52311u);
  EXPECT_EQ(loaded.MaxConnections, 2048u);
  EXPECT_EQ(loaded.MaxConnectionsPerAddress, 512u);
  EXPECT_EQ(loaded.ReadTimeOut.Microseconds(), 60 * 1000000);
  EXPECT_EQ(loaded.WriteTimeOut.Microseconds(), 300 * 1000000);
  EXPECT_FALSE(loaded.UseSSLFlag);
  EXPECT_TRUE(loaded.UseKeepAlive);
  EXPECT_TRUE(loaded.HttpLogDirectoryPath.IsNull());
  // The defaults follow the record, not values of the loader's own: a record of other values keeps them.
  HTTPServerConfiguration other = Defaults();
  other.PortNumber = 8080;
  other.UseKeepAlive = false;
  other.ReadTimeOut = TimeInterval(2500000); // 2.5 s reads back as whole seconds
  other.LogFilePath = FileLocation(U8("/elsewhere/x.log"));
  const HTTPServerConfiguration kept = Loaded(other);
  EXPECT_EQ(kept.PortNumber, 8080u);
  EXPECT_FALSE(kept.UseKeepAlive);
  EXPECT_EQ(kept.ReadTimeOut.Microseconds(), 2000000);
  EXPECT_EQ(Path(kept.LogFilePath), "/elsewhere/x.log");
}

TEST(RelayHTTPServerConfigurationLoader, EachKeyReachesItsField) {
  struct Case {
    const char* key;
    std::function<void()> set;
    std::string field; // the field line expected in the description
  };
  const Case cases[] = {
      {"IsEnabled", [] { SetNumber("IsEnabled", 0); }, "IsEnabled=0"},
      {"PortNumber", [] { SetNumber("PortNumber", 0); }, "PortNumber=0"},
      {"MaxConnections", [] { SetNumber("MaxConnections", 7); }, "MaxConnections=7"},
      {"MaxConnectionsPerAddress", [] { SetNumber("MaxConnectionsPerAddress", 0); },
       "MaxConnectionsPerAddress=0"},
      {"HostName", [] { SetText("HostName", "relay.example"); }, "HostName=relay.example"},
      {"LogFilePath", [] { SetText("LogFilePath", "/x/relay.log"); }, "LogFilePath=/x/relay.log"},
      {"LogFileSizeLimit", [] { SetNumber("LogFileSizeLimit", 0); }, "LogFileSizeLimit=0"},
      {"LogFileRotationLimit", [] { SetNumber("LogFileRotationLimit", 3); }, "LogFileRotationLimit=3"},
      {"MaxRequestLineLength", [] { SetNumber("MaxRequestLineLength", 100); }, "MaxRequestLineLength=100"},
      {"ReadTimeOut", [] { SetNumber("ReadTimeOut", 0); }, "ReadTimeOut=0"},
      {"WriteTimeOut", [] { SetNumber("WriteTimeOut", 4294967295u); }, "WriteTimeOut=4294967295000000"},
      {"ServerRootPath", [] { SetText("ServerRootPath", "/srv/www"); }, "ServerRootPath=/srv/www"},
      {"ThrottleKBPS", [] { SetNumber("ThrottleKBPS", 100); }, "ThrottleKBPS=100"},
      {"UseSSLFlag", [] { SetNumber("UseSSLFlag", 2); }, "UseSSLFlag=1"},
      {"RequireTLS12", [] { SetNumber("RequireTLS12", 1); }, "RequireTLS12=1"},
      {"AllowSSLMixedMode", [] { SetNumber("AllowSSLMixedMode", 9); }, "AllowSSLMixedMode=1"},
      {"SSLCertificateFilePath", [] { SetText("SSLCertificateFilePath", "/k/c.pem"); },
       "SSLCertificateFilePath=/k/c.pem"},
      {"SSLPrivateKeyFilePath", [] { SetText("SSLPrivateKeyFilePath", "/k/p.key"); },
       "SSLPrivateKeyFilePath=/k/p.key"},
      {"DynamicThrottleEnabled", [] { SetNumber("DynamicThrottleEnabled", 1); }, "DynamicThrottleEnabled=1"},
      {"DynamicThrottleMaxKBPS", [] { SetNumber("DynamicThrottleMaxKBPS", 50); },
       "DynamicThrottleMaxKBPS=50"},
      {"DynamicThrottleMinKBPS", [] { SetNumber("DynamicThrottleMinKBPS", 5); }, "DynamicThrottleMinKBPS=5"},
      {"DynamicThrottlePercentage", [] { SetNumber("DynamicThrottlePercentage", 75); },
       "DynamicThrottlePercentage=" + std::to_string(0.75)},
      {"DynamicThrottlePercentage", [] { SetNumber("DynamicThrottlePercentage", 250); },
       "DynamicThrottlePercentage=" + std::to_string(2.5)},
      {"HttpLogDirectoryPath", [] { SetText("HttpLogDirectoryPath", "/var/log/http"); },
       "HttpLogDirectoryPath=/var/log/http"},
      {"HttpLogExpirationDays", [] { SetNumber("HttpLogExpirationDays", 30); }, "HttpLogExpirationDays=30"},
      {"BindAddressList", [] { SetText("BindAddressList", "127.0.0.1;::1"); },
       "BindAddressList=127.0.0.1;::1"},
      {"UseKeepAlive", [] { SetNumber("UseKeepAlive", 0); }, "UseKeepAlive=0"},
      // Not a numeral: the current value stays.
      {"PortNumber", [] { SetText("PortNumber", "80x"); }, "PortNumber=52311"},
  };
  for (const Case& c : cases) {
    TestSupport::SettingsRoot root;
    c.set();
    const std::string defaults = Describe(Defaults());
    const std::string loaded = Describe(Loaded(Defaults()));
    EXPECT_NE(loaded.find(c.field + "\n"), std::string::npos) << c.key << "\n" << loaded;
    // Nothing else moved.
    std::string expected = defaults;
    const std::string name = std::string(c.key) + "=";
    const std::size_t at = expected.find("\n" + name) + 1;
    expected.replace(at, expected.find('\n', at) - at, c.field);
    EXPECT_EQ(loaded, expected) << c.key;
  }
}

TEST(RelayHTTPServerConfigurationLoader, PercentageAndAccessLogDirectoryDefaults) {
  TestSupport::SettingsRoot root;
  HTTPServerConfiguration c = Defaults();
  c.DynamicThrottlePercentage = 0.5;
  c.HttpLogDirectoryPath = FileLocation(U8("/set/earlier"));
  const HTTPServerConfiguration absent = Loaded(c);
  EXPECT_DOUBLE_EQ(absent.DynamicThrottlePercentage, 0.5); // read back as the default 50
  // The directory takes no default from the record: absent means none.
  EXPECT_TRUE(absent.HttpLogDirectoryPath.IsNull());
  SetText("HttpLogDirectoryPath", "");
  EXPECT_TRUE(Loaded(c).HttpLogDirectoryPath.IsNull());
  // A fraction that is no whole percentage is cut to one when it serves as the default.
  c.DynamicThrottlePercentage = 0.339;
  EXPECT_DOUBLE_EQ(Loaded(c).DynamicThrottlePercentage, 0.33);
}

} // namespace
