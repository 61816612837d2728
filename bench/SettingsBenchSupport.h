#pragma once

// The settings store of a bench: an empty temporary system root (every setting at its default) for the
// bench's lifetime, and client settings written into it.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "platform/FileOperations.h"

namespace BenchSupport {

class SettingsRoot {
public:
  explicit SettingsRoot(const char* prefix) : temp_(prefix) {
    if (root_.empty())
      return;
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay"})
      ::mkdir((root_ + d).c_str(), 0700);
    // An empty configuration file: the settings all take their defaults.
    std::ofstream created(root_ + "/var/opt/QRNRelay/qrnrelay.config");
    UnixPlatform::FileOperationsTesting::SetSystemRoot(BenchSupport::Location(root_));
    ConfigurationRegistryTesting::Reset();
  }
  ~SettingsRoot() {
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }
  SettingsRoot(const SettingsRoot&) = delete;
  SettingsRoot& operator=(const SettingsRoot&) = delete;

  // Empty when no temporary directory could be made.
  const std::string& Root() const { return root_; }

private:
  BenchSupport::TempDir temp_;
  const std::string& root_ = temp_.Path();
};

inline bool SetClientNumber(const char* application, const char* section, const char* name, uint32_t value) {
  return RegistryImplementation::WriteInteger(
      ConfigurationTypeClient, EncodingCast<UStringRef<UTF8>>(application),
      EncodingCast<UStringRef<UTF8>>(section), EncodingCast<UStringRef<UTF8>>(name), value);
}

} // namespace BenchSupport
