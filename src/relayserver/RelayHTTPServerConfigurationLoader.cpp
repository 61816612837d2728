/*
 * Overlays the stored settings of one application on a server configuration, field by field.
 * LoadImplementation passes each field's present value to a getter as the fallback and writes the
 * answer straight back into the same field. Flags and intervals go through the number getter and
 * file paths through the string getter, so the two basic getters are the places where a setting is
 * looked up. The object holds nothing but the application's name, and a lookup leaves no state
 * behind in it.
 */
#include "relayserver/RelayHTTPServerConfigurationLoader.h"

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "platform/FileName.h"

namespace {

const UStringRef<UTF8> kSection = U8("HTTPServer");

} // namespace

// The name is kept as a copy, so the caller's string need not outlive the constructor.
RelayHTTPServerConfigurationLoader::RelayHTTPServerConfigurationLoader(const UStringRef<UTF8>& application)
    : application_(application) {}

uint32_t RelayHTTPServerConfigurationLoader::GetConfigurationNumber(const UStringRef<UTF8>& key,
                                                                    uint32_t defaultValue) const {
  const ConfigurationNumber setting(ConfigurationTypeClient, application_.Ref(), kSection, key, defaultValue);
  return setting.Value();
}

AutoUString<UTF8>
RelayHTTPServerConfigurationLoader::GetConfigurationString(const UStringRef<UTF8>& key,
                                                           const UStringRef<UTF8>& defaultValue) const {
  const ConfigurationString setting(ConfigurationTypeClient, application_.Ref(), kSection, key, defaultValue);
  // The setting object ends with this call, so the text is returned as a string of its own rather
  // than as a reference into it.
  return MakeUString(setting.Value());
}

TimeInterval
RelayHTTPServerConfigurationLoader::GetConfigurationInterval(const UStringRef<UTF8>& key,
                                                             const TimeInterval& defaultValue) const {
  const int64_t perSecond = TimeInterval::Second().Microseconds();
  // The division drops any fraction, even when the setting is absent: a default of 2,500,000
  // microseconds is offered as 2 and comes back as 2,000,000.
  const uint32_t seconds =
      GetConfigurationNumber(key, static_cast<uint32_t>(defaultValue.Microseconds() / perSecond));
  // The product needs 64 bits: 5000 seconds are already 5,000,000,000 microseconds. The largest
  // 32-bit count of seconds still fits.
  return TimeInterval(static_cast<int64_t>(seconds) * perSecond);
}

FileLocation
RelayHTTPServerConfigurationLoader::GetConfigurationFile(const UStringRef<UTF8>& key,
                                                         const FileLocation& defaultValue) const {
  // The default makes a round trip through its path text, so set and unset values are both built
  // from a string in the same way.
  AutoUString<UTF8> text = GetConfigurationString(key, defaultValue.PathRef());
  return FileLocation(text);
}

NullOr<FileLocation>
RelayHTTPServerConfigurationLoader::GetNullOrConfigurationFile(const UStringRef<UTF8>& key) const {
  AutoUString<UTF8> text = GetConfigurationString(key, U8(""));
  if (text.IsEmpty())
    return NullOr<FileLocation>();
  return NullOr<FileLocation>(FileLocation(text));
}

void RelayHTTPServerConfigurationLoader::LoadImplementation(HTTPServerConfiguration& c) const {
  // Flags are stored as numbers: any value other than 0 turns one on, so 2 counts as true just as
  // 1 does.
  const auto flag = [this](const UStringRef<UTF8>& key, bool current) {
    return GetConfigurationNumber(key, current ? 1 : 0) != 0;
  };
  // Fields are overwritten one at a time in the caller's record. An exception on the way leaves
  // the earlier fields loaded and the later ones at their defaults.
  c.IsEnabled = flag(U8("IsEnabled"), c.IsEnabled);
  c.PortNumber = GetConfigurationNumber(U8("PortNumber"), c.PortNumber);
  c.MaxConnections = GetConfigurationNumber(U8("MaxConnections"), c.MaxConnections);
  c.MaxConnectionsPerAddress =
      GetConfigurationNumber(U8("MaxConnectionsPerAddress"), c.MaxConnectionsPerAddress);
  // The reference points into a temporary string that lasts until the end of this statement, so it
  // is good for the assignment only.
  c.HostName = GetConfigurationString(U8("HostName"), c.HostName.Ref()).Ref();
  c.LogFilePath = GetConfigurationFile(U8("LogFilePath"), c.LogFilePath);
  c.LogFileSizeLimit = GetConfigurationNumber(U8("LogFileSizeLimit"), c.LogFileSizeLimit);
  c.LogFileRotationLimit = GetConfigurationNumber(U8("LogFileRotationLimit"), c.LogFileRotationLimit);
  c.MaxRequestLineLength = GetConfigurationNumber(U8("MaxRequestLineLength"), c.MaxRequestLineLength);
  c.ReadTimeOut = GetConfigurationInterval(U8("ReadTimeOut"), c.ReadTimeOut);
  c.WriteTimeOut = GetConfigurationInterval(U8("WriteTimeOut"), c.WriteTimeOut);
  c.ServerRootPath = GetConfigurationFile(U8("ServerRootPath"), c.ServerRootPath);
  c.ThrottleKBPS = GetConfigurationNumber(U8("ThrottleKBPS"), c.ThrottleKBPS);
  c.UseSSLFlag = flag(U8("UseSSLFlag"), c.UseSSLFlag);
  c.RequireTLS12 = flag(U8("RequireTLS12"), c.RequireTLS12);
  c.AllowSSLMixedMode = flag(U8("AllowSSLMixedMode"), c.AllowSSLMixedMode);
  c.SSLCertificateFilePath = GetConfigurationFile(U8("SSLCertificateFilePath"), c.SSLCertificateFilePath);
  c.SSLPrivateKeyFilePath = GetConfigurationFile(U8("SSLPrivateKeyFilePath"), c.SSLPrivateKeyFilePath);
  c.DynamicThrottleEnabled = flag(U8("DynamicThrottleEnabled"), c.DynamicThrottleEnabled);
  c.DynamicThrottleMaxKBPS = GetConfigurationNumber(U8("DynamicThrottleMaxKBPS"), c.DynamicThrottleMaxKBPS);
  c.DynamicThrottleMinKBPS = GetConfigurationNumber(U8("DynamicThrottleMinKBPS"), c.DynamicThrottleMinKBPS);
  // Stored as a fraction, set as a whole percentage: the default is the current fraction cut to a percentage.
  const uint32_t percent = GetConfigurationNumber(U8("DynamicThrottlePercentage"),
                                                  static_cast<uint32_t>(c.DynamicThrottlePercentage * 100.0));
  // The floating divisor keeps the fraction: a setting of 35 is stored as 0.35. An unset key turns
  // a current 0.125 into 12 and then 0.12.
  c.DynamicThrottlePercentage = percent / 100.0;
  // This getter takes no default, so an absent setting clears the field even if the record held a
  // directory before.
  c.HttpLogDirectoryPath = GetNullOrConfigurationFile(U8("HttpLogDirectoryPath"));
  c.HttpLogExpirationDays = GetConfigurationNumber(U8("HttpLogExpirationDays"), c.HttpLogExpirationDays);
  c.BindAddressList = GetConfigurationString(U8("BindAddressList"), c.BindAddressList.Ref()).Ref();
  c.UseKeepAlive = flag(U8("UseKeepAlive"), c.UseKeepAlive);
  // Not a setting: the credentials the server makes for itself are kept with the relay's other stored state,
  // so that only the first start pays for them.
  try {
    c.GeneratedCredentialsFilePath = StorageDirectory().Child(FileName(U8("GeneratedServerCredentials.pem")));
  } catch (const MissingRegistrySetting&) {
    // Only a missing setting becomes an empty path; other exceptions reach the caller.
    c.GeneratedCredentialsFilePath = FileLocation();
  }
}
