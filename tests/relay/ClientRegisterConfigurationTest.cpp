/*
 * Checks where ClientRegisterConfiguration takes its answers from: an override given to the
 * constructor first, then the settings file, then the default. Configure rewrites the settings
 * file under the fixture's root, and accessors called afterwards see it, even on an object made
 * earlier. Asking for the list location, or for the database placed beside it, also creates the
 * directory, so the order of existence checks and accessor calls matters in these tests.
 */
#include "relay/ClientRegisterConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "platform/FileErrors.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

struct Setting {
  std::string key;
  std::string value;
};

// stat follows symbolic links, so a link to a directory counts. A failed call, as for a missing
// path, gives false.
bool IsDirectory(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}
// lstat looks at the entry itself, so even a dangling link would count as existing. The checks
// that nothing was created rely on this.
bool Exists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

// The two pointers lead into text's own buffer, so text has to outlive whatever still reads
// through them. A temporary made from a literal lasts until the end of the full expression, which
// is enough for a direct call argument.
UStringRef<UTF8> View(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

class ClientRegisterConfigurationTest : public ::testing::Test {
protected:
  // Rewrites the relay's configuration file with the settings, as the store keeps them: the list location as
  // a value of the section's key, every other one as the "value" of its client-style entry.
  void Configure(const std::vector<Setting>& settings) {
    // The text starts afresh at each call, so settings of an earlier call are gone unless they are
    // passed again.
    std::string text = "[Other]\nvalue = 1\n";
    for (const Setting& s : settings) {
      if (s.key == "RegistrationList Location")
        text +=
            "[Software\\Kelvar\\Razedaredu Riraro\\ClientRegister]\nRegistrationList Location = " + s.value +
            "\n";
      else
        text += "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_Razedaredu Riraro_ClientRegister_" +
                s.key + "]\nvalue = " + s.value + "\n";
    }
    const std::string path = Root() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(path, text);
    // A time of its own, so that the store sees a changed file and reads it afresh.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    // Whole seconds only: two calls within one second still differ, since tick_ gives now + 1001
    // to the first and now + 1002 to the second.
    struct timeval times[2] = {{when, 0}, {when, 0}};
    // A failure here returns from Configure alone. It is recorded, but the calling test goes on.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  const std::string& Root() const { return settings_.Path(); }
  std::string DefaultDirectory() const { return Root() + "/var/opt/QRNRelay/ClientRegisterData"; }

  TestSupport::SettingsRoot settings_;
  int tick_ = 0;
};

TEST_F(ClientRegisterConfigurationTest, NothingConfiguredGivesTheDefaults) {
  const ClientRegisterConfiguration c;
  EXPECT_EQ(c.RelayNotifyPort(), 52311u);
  EXPECT_EQ(c.UDPBatchDelay().Microseconds(), 1000000);
  EXPECT_EQ(c.ExpirationPeriod().Microseconds(), 86400000000);
  EXPECT_FALSE(c.UDPDisabled());
  EXPECT_EQ(Text(c.ParentRelayURL().UTextWithFragment()),
            "http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe");
  // Has to stand before the first call of RegListLocation, which makes the directory. Construction
  // and the accessors above must not have made it.
  EXPECT_FALSE(Exists(DefaultDirectory()));
  EXPECT_EQ(Text(c.RegListLocation().PathRef()), DefaultDirectory() + "/registrationlist.txt");
  EXPECT_EQ(Text(c.RegListDatabase().PathRef()), DefaultDirectory() + "/registrationlist.db");
  EXPECT_TRUE(IsDirectory(DefaultDirectory()));
  const struct {
    const char* name;
    uint32_t expected;
  } counts[] = {{"BatchCount", 100},
                {"PingRepetitionCount", 1},
                {"RelayNotificationThreadCount", 10},
                {"MaxRelayPathLength", 32},
                {"MaxChildCount", 0}};
  for (const auto& n : counts) {
    // The caller supplies the default. With nothing stored and a null override, IntegerSetting has
    // to hand back just that number.
    const uint32_t byDefault = n.expected;
    EXPECT_EQ(c.IntegerSetting(View(n.name), byDefault, NullOr<uint32_t>()), n.expected) << n.name;
  }
}

TEST_F(ClientRegisterConfigurationTest, StoredSettingsReadBackThroughTheObject) {
  const std::string list = Root() + "/x/y/list.txt";
  // The results are in microseconds while the settings use other units: a BatchDelay of 250 is
  // milliseconds and gives 250000, an expiration of 60 is minutes and gives 3600000000. For the
  // port, PingRequestPort wins unless it is 0 or absent, then UDPMessagePort applies, then 52311.
  // A DisableChildUDPMessages other than 0 disables.
  const struct {
    std::vector<Setting> settings;
    uint32_t port;
    int64_t batchDelay, expiration;
    bool disabled;
    std::string parent;
    std::string database; // "" : the default
  } cases[] = {
      {{{"PingRequestPort", "0"}}, 52311, 1000000, 86400000000, false, "", ""},
      {{{"PingRequestPort", "52312"}, {"UDPMessagePort", "5000"}},
       52312,
       1000000,
       86400000000,
       false,
       "",
       ""},
      {{{"UDPMessagePort", "5000"}}, 5000, 1000000, 86400000000, false, "", ""},
      {{{"BatchDelay", "250"}, {"ClientRegistrationExpirationPeriod", "60"}},
       52311,
       250000,
       3600000000,
       false,
       "",
       ""},
      {{{"DisableChildUDPMessages", "1"}}, 52311, 1000000, 86400000000, true, "", ""},
      {{{"DisableChildUDPMessages", "2"}}, 52311, 1000000, 86400000000, true, "", ""},
      {{{"DisableChildUDPMessages", "0"}}, 52311, 1000000, 86400000000, false, "", ""},
      // Not a whole numeral: the default stays.
      {{{"UDPMessagePort", "50x"}, {"BatchDelay", ""}}, 52311, 1000000, 86400000000, false, "", ""},
      {{{"ParentRelayURL", "https://parent:52311/cgi-bin/kventerprise/clientregister.exe"}},
       52311,
       1000000,
       86400000000,
       false,
       "https://parent:52311/cgi-bin/kventerprise/clientregister.exe",
       ""},
      {{{"RegistrationList Location", list}},
       52311,
       1000000,
       86400000000,
       false,
       "",
       Root() + "/x/y/registrationlist.db"},
  };
  for (const auto& c : cases) {
    Configure(c.settings);
    // Takes the first setting as the label, so a case needs at least one.
    const std::string label = c.settings[0].key + "=" + c.settings[0].value;
    const ClientRegisterConfiguration config;
    EXPECT_EQ(config.RelayNotifyPort(), c.port) << label;
    EXPECT_EQ(config.UDPBatchDelay().Microseconds(), c.batchDelay) << label;
    EXPECT_EQ(config.ExpirationPeriod().Microseconds(), c.expiration) << label;
    EXPECT_EQ(config.UDPDisabled(), c.disabled) << label;
    EXPECT_EQ(Text(config.ParentRelayURL().UTextWithFragment()),
              c.parent.empty() ? "http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe" : c.parent)
        << label;
    EXPECT_EQ(Text(config.RegListDatabase().PathRef()),
              c.database.empty() ? DefaultDirectory() + "/registrationlist.db" : c.database)
        << label;
  }
  // Made by the last case, whose list lies two levels below the root, so missing parents are
  // created as well.
  EXPECT_TRUE(IsDirectory(Root() + "/x/y"));
  Configure({{"BatchCount", "7"}});
  EXPECT_EQ(ClientRegisterConfiguration().IntegerSetting(U8("BatchCount"), 100, NullOr<uint32_t>()), 7u);
}

TEST_F(ClientRegisterConfigurationTest, OverridesWinOverSettings) {
  Configure({{"BatchDelay", "5"},
             {"ClientRegistrationExpirationPeriod", "5"},
             {"DisableChildUDPMessages", "0"},
             {"PingRequestPort", "7"},
             {"BatchCount", "7"},
             {"ParentRelayURL", "http://stored/"},
             {"RegistrationList Location", Root() + "/stored/list.txt"}});
  ClientRegisterConfiguration::Overrides o;
  o.BatchDelay = TimeInterval(1500);
  o.ClientRegistrationExpirationPeriod = TimeInterval(90000000);
  o.DisableChildUDPMessages = true;
  o.PingRequestPort = 0u; // then the message port applies
  o.UDPMessagePort = 6000u;
  o.RegistrationListDatabase = TestSupport::Loc(Root() + "/elsewhere/db");
  o.ParentRelayURL = URL(U8("http://given/"));
  const ClientRegisterConfiguration c(o);
  // The override of 1500 microseconds is cut down to whole milliseconds, giving 1000. In the same
  // way the 90 seconds for the expiration become one whole minute, 60000000.
  EXPECT_EQ(c.UDPBatchDelay().Microseconds(), 1000);
  EXPECT_EQ(c.ExpirationPeriod().Microseconds(), 60000000);
  EXPECT_TRUE(c.UDPDisabled());
  // The zero override does not bring back the stored port 7; the search moves on to the message
  // port.
  EXPECT_EQ(c.RelayNotifyPort(), 6000u);
  // Three candidates: override 9, stored 7 and default 100.
  EXPECT_EQ(c.IntegerSetting(U8("BatchCount"), 100, NullOr<uint32_t>(9u)), 9u);
  EXPECT_EQ(Text(c.ParentRelayURL().UTextWithFragment()), "http://given/");
  // A database override is used as it stands, without the list location. That is why neither its
  // own directory nor that of the stored list gets created.
  EXPECT_EQ(Text(c.RegListDatabase().PathRef()), Root() + "/elsewhere/db");
  EXPECT_FALSE(Exists(Root() + "/elsewhere"));
  EXPECT_FALSE(Exists(Root() + "/stored"));

  ClientRegisterConfiguration::Overrides off;
  // An override of false counts as given and beats the stored 1 below; it differs from one left
  // unset.
  off.DisableChildUDPMessages = false;
  // Overriding the list moves the database too: same directory, name registrationlist.db, and the
  // directory is made.
  off.RegistrationListLocation = TestSupport::Loc(Root() + "/given/list.txt");
  Configure({{"DisableChildUDPMessages", "1"}});
  const ClientRegisterConfiguration d(off);
  EXPECT_FALSE(d.UDPDisabled());
  EXPECT_EQ(Text(d.RegListDatabase().PathRef()), Root() + "/given/registrationlist.db");
  EXPECT_TRUE(IsDirectory(Root() + "/given"));
}

TEST_F(ClientRegisterConfigurationTest, EveryAccessorReadsTheStoreAnew) {
  // Made before any settings are written, so a value cached at construction would show up as a
  // default below.
  const ClientRegisterConfiguration c;
  Configure({{"UDPMessagePort", "5000"}, {"ParentRelayURL", "http://first/"}});
  EXPECT_EQ(c.RelayNotifyPort(), 5000u);
  EXPECT_EQ(Text(c.ParentRelayURL().UTextWithFragment()), "http://first/");
  Configure({{"UDPMessagePort", "5001"}, {"ParentRelayURL", "http://second/"}});
  EXPECT_EQ(c.RelayNotifyPort(), 5001u);
  EXPECT_EQ(Text(c.ParentRelayURL().UTextWithFragment()), "http://second/");
}

TEST_F(ClientRegisterConfigurationTest, ListDirectoryIsMadeOrItsErrorPassesOut) {
  // A plain file where a directory is needed, so that creating plain/sub must fail.
  TestSupport::WriteFileBytes(Root() + "/plain", "x");
  Configure({{"RegistrationList Location", Root() + "/plain/sub/list.txt"}});
  const ClientRegisterConfiguration c;
  EXPECT_THROW(c.RegListLocation(), FileFoundError);
  EXPECT_THROW(c.RegListDatabase(), FileFoundError);
  EXPECT_FALSE(Exists(Root() + "/plain/sub"));

  // An empty value (the store writes it as two quotes): beside the default list file, never in the
  // working directory.
  Configure({{"RegistrationList Location", "\"\""}});
  // The file name is spelled with capitals here, unlike the registrationlist.txt used when nothing
  // is configured. The database name is the same in both cases.
  EXPECT_EQ(Text(c.RegListLocation().PathRef()), DefaultDirectory() + "/RegistrationList.txt");
  EXPECT_EQ(Text(c.RegListDatabase().PathRef()), DefaultDirectory() + "/registrationlist.db");
  EXPECT_TRUE(IsDirectory(DefaultDirectory()));
}

} // namespace
