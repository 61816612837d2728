#include "trust/PasswordSettingMigration.h"

#include "config/ConfigurationString.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "core/Text.h"
#include "core/UString.h"
#include "trust/TextObfuscator.h"

namespace textobfuscator {

namespace {

// One row of the table: the first four members locate the setting, the last says where its value
// goes.
struct PasswordSetting {
  ConfigurationType type;
  UStringRef<UTF8> application;
  UStringRef<UTF8> section;
  UStringRef<UTF8> name;
  UStringRef<UTF8> key; // of its entry in the password file
};

} // namespace

void CheckAndObfuscatePasswords() {
  static const UStringRef<UTF8> kReports = U8("QRNReports");
  // A further setting needs only a row here. Each key must be unique, because two rows with one
  // key would write to the same password file entry. The key need not follow from the names:
  // ReplicationPassword in PackDB goes to Replication_Database_Password.
  static const PasswordSetting kSettings[] = {
      {ConfigurationTypeClient, U8("QRNServer"), U8("Database"), U8("Password"),
       U8("QRNServer_Database_Password")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("PackDB"), U8("ReplicationPassword"),
       U8("Replication_Database_Password")},
      {ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"), U8("ProxyPass"),
       U8("Proxy_Password")},
      {ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"), U8("KeyExchangePassword"),
       U8("QRNRelay_Comm_KeyExchangePassword")},
      {ConfigurationTypeClient, U8("QRNRelay"), U8("Diagnostics"), U8("Password"),
       U8("QRNRelay_Diagnostics_Password")},
      // The report mail settings are kept under their own names.
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerPassword"),
       U8("EmailServerPassword")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerClientID"),
       U8("EmailServerClientID")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerTenantID"),
       U8("EmailServerTenantID")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerClientSecret"),
       U8("EmailServerClientSecret")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerAccessToken"),
       U8("EmailServerAccessToken")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerRefreshToken"),
       U8("EmailServerRefreshToken")},
      {ConfigurationTypeNative, U8("Razedaredu Riraro"), kReports, U8("EmailServerTokenAuthorizationURI"),
       U8("EmailServerTokenAuthorizationURI")},
  };

  for (const PasswordSetting& setting : kSettings) {
    // Only the relay's own file: a value that the local agent's settings give is not the relay's to move.
    CopiedUString<UTF8> value;
    if (!RegistryImplementation::ExistsComponentString(setting.type, setting.application, setting.section,
                                                       setting.name, value) ||
        value.IsEmpty())
      continue;
    // If this throws, neither the setting nor its password file entry has been touched.
    const AutoUString<UTF8> stored = Obfuscate(value.Ref());
    // Emptied only once the password file holds the value, so that a failed write loses nothing.
    if (!configobfuscator::UpdateComponentPasswordFile(setting.key, stored.Ref()))
      continue;
    // Must name the same type, application, section and setting as the lookup above, or the plain
    // value would stay behind.
    ConfigurationString plain(setting.type, setting.application, setting.section, setting.name, U8(""));
    plain.Set(U8(""));
  }
}

} // namespace textobfuscator
