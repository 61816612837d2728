#include "config/ConfigurationString.h"

namespace RegistryImplementation {

// The configuration file registry is not part of this build yet; the settings subsystem replaces this body
// with the lookup of the key made from (type, application, section, name). Until then every setting is
// absent, so typed settings keep their defaults.
bool ReadString(ConfigurationType, const UStringRef<UTF8>&, const UStringRef<UTF8>&, const UStringRef<UTF8>&,
                CopiedUString<UTF8>&) {
  return false;
}

} // namespace RegistryImplementation
