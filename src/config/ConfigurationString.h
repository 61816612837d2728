#pragma once

// One typed text setting, read when it is constructed. The settings store underneath
// (RegistryImplementation, over the configuration file registry) belongs to the settings subsystem.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"

// 0 and 1: plain keys of an application and section; 2 and 3: client-style settings.
enum ConfigurationType : uint32_t {
  ConfigurationType0 = 0,
  ConfigurationTypeNative = 1,
  ConfigurationTypeClient = 2,
  ConfigurationTypeClientExtended = 3,
};

namespace RegistryImplementation {
// Replaces text with the stored value of the setting (type, application, section, name) and returns true
// when the setting exists; returns false and leaves text alone when it does not. Failures of the store are
// thrown.
bool ReadString(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                const UStringRef<UTF8>& name, CopiedUString<UTF8>& text);
} // namespace RegistryImplementation

class ConfigurationString {
public:
  // Stores the default, then reads the setting: an absent setting leaves the default.
  ConfigurationString(ConfigurationType type, const UStringRef<UTF8>& application,
                      const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                      const UStringRef<UTF8>& defaultValue);
  virtual ~ConfigurationString();

  // Reads the setting again; an absent setting keeps the value held.
  void Load();

  UStringRef<UTF8> Value() const { return value_.Ref(); }
  operator UStringRef<UTF8>() const { return value_.Ref(); } // NOLINT: implicit by design

private:
  ConfigurationType type_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> section_;
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> value_;
};
