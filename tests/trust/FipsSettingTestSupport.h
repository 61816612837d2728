// A system root of its own for tests of the FIPS decision, with the relay's configuration file holding the
// FIPS mode setting or not.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace TestSupport {

class FipsSettingTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNClient", "/var/opt/QRNRelay"})
      ::mkdir((root_.Path() + d).c_str(), 0777);
  }
  void TearDown() override {
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  // Null: no such setting.
  void SetSetting(const char* value) {
    static const std::string section =
        "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNClient_Cryptography_FipsMode]\n";
    const std::string path = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    WriteFileBytes(path, value == nullptr ? std::string("[Other]\nvalue = 1\n")
                                          : section + "value = " + value + "\n");
    // A time of its own, so that the registry reads it afresh.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    ConfigurationRegistryTesting::Reset();
  }

  TempDir root_;
  int tick_ = 0;
};

} // namespace TestSupport
