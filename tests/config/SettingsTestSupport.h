#pragma once

// The settings store over a temporary system root, for tests of code that reads settings: the relay's and the
// agent's configuration folders exist and the relay file is empty, so settings can be written through the
// store. Header-only: only executables that link the settings library include it.

#include <sys/stat.h>

#include <string>

#include "config/ConfigurationRegistry.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace TestSupport {

class SettingsRoot {
public:
  SettingsRoot() {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient"})
      ::mkdir((root_.Path() + d).c_str(), 0777);
    WriteFileBytes(root_.Path() + "/var/opt/QRNRelay/qrnrelay.config", "");
  }
  ~SettingsRoot() {
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  SettingsRoot(const SettingsRoot&) = delete;
  SettingsRoot& operator=(const SettingsRoot&) = delete;

  const std::string& Path() const { return root_.Path(); }

private:
  TempDir root_;
};

} // namespace TestSupport
