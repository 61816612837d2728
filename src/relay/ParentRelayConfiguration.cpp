#include "relay/ParentRelayConfiguration.h"

#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"

namespace {

const UStringRef<UTF8> kApplication = U8("Razedaredu Riraro");
const UStringRef<UTF8> kSection = U8("ClientRegister");

ConfigurationString Text(const UStringRef<UTF8>& name, const UStringRef<UTF8>& defaultValue) {
  return ConfigurationString(ConfigurationTypeClient, kApplication, kSection, name, defaultValue);
}

ConfigurationNumber Number(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, kApplication, kSection, name, defaultValue);
}

} // namespace

ParentRelayConfiguration::ParentRelayConfiguration()
    : proxyUser_(Text(U8("ProxyUser"), U8(""))), proxyPass_(Text(U8("ProxyPass"), U8(""))),
      proxyServer_(Text(U8("ProxyServer"), U8(""))), proxyPort_(Number(U8("ProxyPort"), 80)),
      proxyExceptionList_(Text(U8("ProxyExceptionList"), U8("127.0.0.1,localhost"))),
      proxyAuthMethods_(Text(U8("ProxyAuthMethodsAllowed"), U8(""))),
      addressFamily_(Text(U8("IPCommunicationFamily"), U8(""))),
      parentRelay_(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"), U8("Server1"), U8("")),
      useForDownstream_(Number(U8("ProxyUseForDownstreamComm"), 0)),
      secureTunnel_(Number(U8("ProxySecureTunnel"), 0)),
      orderingMode_(SocketHelpers::GetEnumResolveHostAddressesOrderingModeFromOptionString(addressFamily_)) {}

UStringRef<UTF8> ParentRelayConfiguration::GetProxyServer() const {
  return proxyServer_.Value();
}

UStringRef<UTF8> ParentRelayConfiguration::GetProxyUser() const {
  return proxyUser_.Value();
}

UStringRef<UTF8> ParentRelayConfiguration::GetProxyPass() const {
  if (!passwordDecoded_) {
    DecodeProxyPassword();
    passwordDecoded_ = true;
  }
  return password_.Ref();
}

int ParentRelayConfiguration::GetProxyPort() const {
  return static_cast<int>(proxyPort_.Value());
}

UStringRef<UTF8> ParentRelayConfiguration::GetProxyAuthMethod() const {
  return proxyAuthMethods_.Value();
}

UStringRef<UTF8> ParentRelayConfiguration::GetProxyExceptionList() const {
  return proxyExceptionList_.Value();
}

bool ParentRelayConfiguration::GetProxyUseForDownstream() const {
  return useForDownstream_.Value() != 0;
}

bool ParentRelayConfiguration::GetProxyUseSecureTunnel() const {
  return secureTunnel_.Value() != 0;
}

UStringRef<UTF8> ParentRelayConfiguration::GetParentRelayHost() const {
  return parentRelay_.Value();
}

void ParentRelayConfiguration::SetProxyExceptionList(const UStringRef<UTF8>& list) {
  proxyExceptionList_.Set(list);
}

void ParentRelayConfiguration::SetProxyAuthMethodsAllowed(const UStringRef<UTF8>& methods) {
  proxyAuthMethods_.Set(methods);
}

void ParentRelayConfiguration::SetProxyUseSecureTunnel(bool on) {
  secureTunnel_.Set(on ? 1 : 0);
}

void ParentRelayConfiguration::SetProxyUseForDownstream(bool on) {
  useForDownstream_.Set(on ? 1 : 0);
}

void ParentRelayConfiguration::DecodeProxyPassword() const {
  CopiedUString<UTF8> value(proxyPass_.Value());
  if (!value.IsEmpty() && !RegistryImplementation::ExistClientString(ConfigurationTypeClient, kApplication,
                                                                     kSection, U8("ProxyPass"))) {
    const CopiedUString<UTF8> stored = configobfuscator::ObfuscateText(value);
    // Emptied only once the stored form is safely on disk; otherwise the clear text stays and is used.
    if (configobfuscator::UpdatePasswordFile(ConfigObfuscatorRelay, U8("Proxy_Password"), stored))
      proxyPass_.Set(U8(""));
  }
  if (value.IsEmpty())
    value = configobfuscator::RetrievePasswordFromFile(U8("Proxy_Password"), false);
  if (!value.IsEmpty())
    password_ = configobfuscator::UnobfuscateText(value);
}
