#pragma once

// Settings as code declares them, (type, application, section, name), turned into the key path and value
// name of the configuration file registry, with the reads and writes of text, numbers and locations that the
// typed settings use. Types 0 and 1 are plain keys of an application; 2 and 3 are client settings, one
// section per setting with its text under "value".

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

enum ConfigurationType : uint32_t {
  ConfigurationType0 = 0,
  ConfigurationTypeNative = 1,
  ConfigurationTypeClient = 2,
  ConfigurationTypeClientExtended = 3,
};

namespace RegistryImplementation {

// False, and the outputs untouched, for a type other than 0 to 3.
bool MakeKeyName(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, CopiedUString<UTF8>& keyPath, CopiedUString<UTF8>& valueName);

// The text is replaced only when the setting exists; returns whether it does.
bool ReadString(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                const UStringRef<UTF8>& name, CopiedUString<UTF8>& text);
// False when the type names no key or the relay file could not be rewritten.
bool WriteString(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
// The number is replaced only by a whole decimal numeral that fits.
void ReadInteger(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, uint32_t& number);
void ReadInteger64(ConfigurationType type, const UStringRef<UTF8>& application,
                   const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t& number);
// Types 0 to 2; numbers of type 3 are not writable.
bool WriteInteger(ConfigurationType type, const UStringRef<UTF8>& application,
                  const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint32_t number);
bool WriteInteger64(ConfigurationType type, const UStringRef<UTF8>& application,
                    const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t number);
// An absent or empty setting gives the empty location; a failure leaves the location as it was.
void ReadFileLocation(ConfigurationType type, const UStringRef<UTF8>& application,
                      const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, FileLocation& location);
bool WriteFileLocation(ConfigurationType type, const UStringRef<UTF8>& application,
                       const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                       const FileLocation& location);
// Whether the client file holds the setting.
bool ExistClientString(ConfigurationType type, const UStringRef<UTF8>& application,
                       const UStringRef<UTF8>& section, const UStringRef<UTF8>& name);
// Whether the relay's own file holds the setting, and its text.
bool ExistsComponentString(ConfigurationType type, const UStringRef<UTF8>& application,
                           const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                           CopiedUString<UTF8>& text);

} // namespace RegistryImplementation
