#include "config/ConfigurationString.h"

ConfigurationNumber::ConfigurationNumber(ConfigurationType type, const UStringRef<UTF8>& application,
                                         const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                                         uint32_t defaultValue)
    : type_(type), application_(application), section_(section), name_(name), value_(defaultValue) {
  Load();
}

ConfigurationNumber::~ConfigurationNumber() = default;

void ConfigurationNumber::Load() {
  RegistryImplementation::ReadInteger(type_, application_, section_, name_, value_);
}

void ConfigurationNumber::Set(uint32_t value) {
  if (!RegistryImplementation::WriteInteger(type_, application_, section_, name_, value))
    throw ConfigurationNumberWriteError();
  value_ = value;
}

ConfigurationNumber64::ConfigurationNumber64(ConfigurationType type, const UStringRef<UTF8>& application,
                                             const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                                             uint64_t defaultValue)
    : type_(type), application_(application), section_(section), name_(name), value_(defaultValue) {
  Load();
}

ConfigurationNumber64::~ConfigurationNumber64() = default;

void ConfigurationNumber64::Load() {
  RegistryImplementation::ReadInteger64(type_, application_, section_, name_, value_);
}

void ConfigurationNumber64::Set(uint64_t value) {
  if (!RegistryImplementation::WriteInteger64(type_, application_, section_, name_, value))
    throw ConfigurationNumberWriteError();
  value_ = value;
}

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

void ConfigurationString::Set(const UStringRef<UTF8>& value) {
  CopiedUString<UTF8> copy(value); // the argument may view this object's own text
  if (!RegistryImplementation::WriteString(type_, application_, section_, name_, copy))
    throw ConfigurationStringWriteError();
  value_ = std::move(copy);
}
