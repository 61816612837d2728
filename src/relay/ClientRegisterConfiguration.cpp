/*
 * Turns overrides and stored settings into ports, intervals, file locations and a URL. Where an
 * override's type differs from the stored setting's, the accessor first converts it to a count or
 * a text, so both take the same path through the two shared readers. The registration database has
 * no setting: without an override its place follows from the location of the registration list.
 */
#include "relay/ClientRegisterConfiguration.h"

#include "config/RegistryImplementation.h"
#include "platform/FileOperations.h"

namespace {

const UStringRef<UTF8> kApplication = U8("Razedaredu Riraro");
const UStringRef<UTF8> kSection = U8("ClientRegister");
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMicrosecondsPerMinute = 60000000;

FileLocation DefaultListLocation() {
  return UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/ClientRegisterData/registrationlist.txt"));
}

// Whole units of an override interval, as the setting would count them.
NullOr<uint32_t> InUnits(const NullOr<TimeInterval>& interval, int64_t unit) {
  if (interval.IsNull())
    return NullOr<uint32_t>();
  // The division drops the remainder, so an override of 90 seconds counts as 1 minute and one of
  // 30 seconds as 0. Negative intervals become 0 and large counts stop at UINT32_MAX, so the cast
  // cannot wrap.
  const int64_t units = interval->Microseconds() / unit;
  return static_cast<uint32_t>(units < 0 ? 0 : (units > UINT32_MAX ? UINT32_MAX : units));
}

} // namespace

uint32_t ClientRegisterConfiguration::IntegerSetting(const UStringRef<UTF8>& name, uint32_t defaultValue,
                                                     const NullOr<uint32_t>& override) const {
  if (!override.IsNull())
    return override.Value();
  // The default goes in as the starting value, so it is the result when the read puts nothing in
  // its place.
  uint32_t value = defaultValue;
  RegistryImplementation::ReadInteger(ConfigurationTypeClient, kApplication, kSection, name, value);
  return value;
}

AutoUString<UTF8> ClientRegisterConfiguration::StringSetting(const UStringRef<UTF8>& name,
                                                             const UStringRef<UTF8>& defaultValue,
                                                             const NullOr<CopiedUString<UTF8>>& override,
                                                             uint32_t type) const {
  if (!override.IsNull())
    return MakeUString(override.Value());
  CopiedUString<UTF8> value(defaultValue);
  RegistryImplementation::ReadString(static_cast<ConfigurationType>(type), kApplication, kSection, name,
                                     value);
  return MakeUString(value);
}

uint32_t ClientRegisterConfiguration::RelayNotifyPort() const {
  // An override of 0 acts like a stored 0: the port then comes from UDPMessagePort.
  const uint32_t ping = IntegerSetting(U8("PingRequestPort"), 0, overrides_.PingRequestPort);
  if (ping != 0)
    return ping;
  return IntegerSetting(U8("UDPMessagePort"), 52311, overrides_.UDPMessagePort);
}

TimeInterval ClientRegisterConfiguration::UDPBatchDelay() const {
  const uint32_t milliseconds =
      IntegerSetting(U8("BatchDelay"), 1000, InUnits(overrides_.BatchDelay, kMicrosecondsPerMillisecond));
  return TimeInterval(static_cast<int64_t>(milliseconds) * kMicrosecondsPerMillisecond);
}

TimeInterval ClientRegisterConfiguration::ExpirationPeriod() const {
  const uint32_t minutes =
      IntegerSetting(U8("ClientRegistrationExpirationPeriod"), 1440,
                     InUnits(overrides_.ClientRegistrationExpirationPeriod, kMicrosecondsPerMinute));
  // The default of 1440 minutes gives 86,400,000,000 microseconds, one day. The product is formed
  // in 64 bits, where even UINT32_MAX minutes fit.
  return TimeInterval(static_cast<int64_t>(minutes) * kMicrosecondsPerMinute);
}

FileLocation ClientRegisterConfiguration::RegListLocation() const {
  NullOr<CopiedUString<UTF8>> overrideText;
  if (!overrides_.RegistrationListLocation.IsNull())
    overrideText = CopiedUString<UTF8>(overrides_.RegistrationListLocation->PathRef());
  // Serves twice: its path is the default of the setting, and its directory takes the list when
  // the setting is present but empty.
  const FileLocation fallback = DefaultListLocation();
  const AutoUString<UTF8> text = StringSetting(U8("RegistrationList Location"), fallback.PathRef(),
                                               overrideText, ConfigurationTypeNative);
  const FileLocation location =
      text.IsEmpty() ? fallback.Sibling(FileName(U8("RegistrationList.txt"))) : FileLocation(text.Ref());
  // Runs at every call, also for RegListDatabase without an override, so the directory exists
  // before either path is returned.
  CreateDirectoryTree(location.Parent());
  return location;
}

FileLocation ClientRegisterConfiguration::RegListDatabase() const {
  if (!overrides_.RegistrationListDatabase.IsNull())
    return overrides_.RegistrationListDatabase.Value();
  // Only the directory of the list counts: a setting of "/data/list.txt" gives
  // "/data/registrationlist.db".
  return RegListLocation().Sibling(FileName(U8("registrationlist.db")));
}

URL ClientRegisterConfiguration::ParentRelayURL() const {
  NullOr<CopiedUString<UTF8>> overrideText;
  if (!overrides_.ParentRelayURL.IsNull())
    overrideText = CopiedUString<UTF8>(overrides_.ParentRelayURL->UTextWithFragment());
  const AutoUString<UTF8> text = StringSetting(
      U8("ParentRelayURL"), U8("http://127.0.0.1:52311/cgi-bin/kventerprise/clientregister.exe"),
      overrideText, ConfigurationTypeClient);
  return URL(text.Ref());
}

bool ClientRegisterConfiguration::UDPDisabled() const {
  // A present false becomes a present 0, not an absent override, so it wins over a stored 1.
  NullOr<uint32_t> override;
  if (!overrides_.DisableChildUDPMessages.IsNull())
    override = overrides_.DisableChildUDPMessages.Value() ? 1u : 0u;
  return IntegerSetting(U8("DisableChildUDPMessages"), 0, override) != 0;
}
