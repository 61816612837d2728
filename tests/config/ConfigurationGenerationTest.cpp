#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

std::string Read(const char* name) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"), Ref(name),
                                    U8("<absent>"));
  return TestSupport::Str(setting.Value());
}

TEST(ConfigurationGeneration, MovesOnWithEveryChangeAReadCouldSeeAndOnlyThen) {
  TestSupport::SettingsRoot root;
  ReparseConfigFile();
  const uint64_t start = ConfigurationGeneration();
  EXPECT_EQ(Read("A"), "<absent>");
  ReparseConfigFile();
  EXPECT_EQ(ConfigurationGeneration(), start);

  // A write of this process.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Section"),
                                                  U8("A"), U8("1")));
  const uint64_t written = ConfigurationGeneration();
  EXPECT_NE(written, start);
  EXPECT_EQ(Read("A"), "1");
  EXPECT_EQ(ConfigurationGeneration(), written);

  // Another process's file, newer than the one loaded.
  const std::string agent = root.Path() + "/var/opt/QRNClient/qrnclient.config";
  TestSupport::WriteFileBytes(agent,
                              "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Section_B]\n"
                              "value = 2\n");
  const time_t when = ::time(nullptr) + 100;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(agent.c_str(), times), 0);
  ReparseConfigFile();
  const uint64_t loaded = ConfigurationGeneration();
  EXPECT_NE(loaded, written);
  EXPECT_EQ(Read("B"), "2");
  // And gone again.
  ASSERT_EQ(::unlink(agent.c_str()), 0);
  ReparseConfigFile();
  EXPECT_NE(ConfigurationGeneration(), loaded);
  EXPECT_EQ(Read("B"), "<absent>");
}

} // namespace
