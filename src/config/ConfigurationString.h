#pragma once

// Typed settings declared where they are needed: the object holds the default, then reads the setting, so
// an absent or unreadable setting leaves the default; Set writes through to the relay's configuration file
// and throws when that fails, keeping the old value.

#include <cstdint>

#include "config/RegistryImplementation.h"
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

class ConfigurationNumberWriteError : public DebuggableException {};
class ConfigurationStringWriteError : public DebuggableException {};

class ConfigurationNumber {
public:
  ConfigurationNumber(ConfigurationType type, const UStringRef<UTF8>& application,
                      const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint32_t defaultValue);
  virtual ~ConfigurationNumber();

  void Load();
  // ConfigurationNumberWriteError when the write fails.
  void Set(uint32_t value);

  uint32_t Value() const { return value_; }
  operator uint32_t() const { return value_; } // NOLINT: implicit by design

private:
  ConfigurationType type_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> section_;
  CopiedUString<UTF8> name_;
  uint32_t value_;
};

class ConfigurationNumber64 {
public:
  ConfigurationNumber64(ConfigurationType type, const UStringRef<UTF8>& application,
                        const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t defaultValue);
  virtual ~ConfigurationNumber64();

  void Load();
  // ConfigurationNumberWriteError when the write fails.
  void Set(uint64_t value);

  uint64_t Value() const { return value_; }
  operator uint64_t() const { return value_; } // NOLINT: implicit by design

private:
  ConfigurationType type_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> section_;
  CopiedUString<UTF8> name_;
  uint64_t value_;
};

class ConfigurationString {
public:
  ConfigurationString(ConfigurationType type, const UStringRef<UTF8>& application,
                      const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                      const UStringRef<UTF8>& defaultValue);
  virtual ~ConfigurationString();

  // Reads the setting again; an absent setting keeps the value held.
  void Load();
  // ConfigurationStringWriteError when the write fails.
  void Set(const UStringRef<UTF8>& value);

  UStringRef<UTF8> Value() const { return value_.Ref(); }
  operator UStringRef<UTF8>() const { return value_.Ref(); } // NOLINT: implicit by design

private:
  ConfigurationType type_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> section_;
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> value_;
};
