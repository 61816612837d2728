#include "config/ConfigurationString.h"

ConfigurationString::ConfigurationString(ConfigurationType type, const UStringRef<UTF8>& application,
                                         const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                                         const UStringRef<UTF8>& defaultValue)
    : type_(type), application_(application), section_(section), name_(name), value_(defaultValue) {
  Load();
}

ConfigurationString::~ConfigurationString() = default;

void ConfigurationString::Load() {
  RegistryImplementation::ReadString(type_, application_, section_, name_, value_);
}
