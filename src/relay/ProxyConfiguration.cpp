#include "relay/ProxyConfiguration.h"

#include <string>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "log/NamedLog.h"
#include "net/HTTPRequestOptions.h"
#include "relay/ParentRelayConfiguration.h"
#include "text/Exceptions.h"
#include "text/StringUtilities.h"

namespace {

const UStringRef<UTF8> kApplication = U8("Razedaredu Riraro");
const UStringRef<UTF8> kSection = U8("ClientRegister");
// The module of the older, native settings.
const UStringRef<UTF8> kOlderModule = U8("Proxy");
const UStringRef<UTF8> kPasswordEntry = U8("Proxy_Password");

void WriteCurrent(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  if (!RegistryImplementation::WriteString(ConfigurationTypeClient, kApplication, kSection, name, value))
    throw ConfigurationStringWriteError();
}

ConfigurationString Older(const UStringRef<UTF8>& name) {
  return ConfigurationString(ConfigurationTypeNative, kApplication, kOlderModule, name, U8(""));
}

bool Contains(const UStringRef<UTF8>& text, const UStringRef<UTF8>& part) {
  return Find<UTF8>(text, part) != text.end();
}

} // namespace

AutoUString<UTF8> ProxyConfiguration(const URL&, const bool downstream) {
  const ParentRelayConfiguration configuration;
  if (downstream && !configuration.GetProxyUseForDownstream())
    return AutoUString<UTF8>();
  if (configuration.GetProxyServer().IsEmpty())
    return AutoUString<UTF8>();
  AutoUString<UTF8> server = MakeUString(configuration.GetProxyServer());
  server += U8(":");
  server +=
      EncodingCast<UStringRef<UTF8>>(std::to_string(static_cast<uint32_t>(configuration.GetProxyPort())));

  const UStringRef<UTF8> exceptions = configuration.GetProxyExceptionList();
  const UStringRef<UTF8> methods = configuration.GetProxyAuthMethod();
  LogLine(U8("debug"),
          "The currently configured proxy server is: " + EncodingCast<std::string>(server.Ref()));
  LogLine(U8("debug"),
          "Actually used proxy server depends on the proxy exception list which is: " +
              (exceptions.IsEmpty() ? std::string("empty") : EncodingCast<std::string>(exceptions)));
  LogLine(U8("debug"), "Proxy authentication methods allowed are: " +
                           (methods.IsEmpty() ? std::string("all") : EncodingCast<std::string>(methods)));
  LogLine(U8("debug"), std::string("You ") + (configuration.GetProxyUseForDownstream() ? "can " : "can't ") +
                           "use the proxy for downstream");
  LogLine(U8("debug"), std::string("The proxy ") +
                           (configuration.GetProxyUseSecureTunnel() ? "uses " : "doesn't use ") +
                           "secure channel");

  const UStringRef<UTF8> user = configuration.GetProxyUser();
  if (!user.IsEmpty()) {
    const UStringRef<UTF8> password = configuration.GetProxyPass();
    if (!password.IsEmpty()) {
      LogLine(U8("debug"), "Proxy user: " + EncodingCast<std::string>(user));
      return ProxyString(user, password, server.Ref());
    }
  }
  return server;
}

void SetProxySettings(const UStringRef<UTF8>& server, const UStringRef<UTF8>& port,
                      const UStringRef<UTF8>& user, const UStringRef<UTF8>& password) {
  WriteCurrent(U8("ProxyServer"), server);
  WriteCurrent(U8("ProxyPort"), port);
  WriteCurrent(U8("ProxyUser"), user);
  // Asked after the writes, which bring the store's view of the agent's file up to date.
  if (RegistryImplementation::ExistClientString(ConfigurationTypeClient, kApplication, kSection,
                                                U8("ProxyPass")))
    return;
  const CopiedUString<UTF8> stored = configobfuscator::ObfuscateText(password);
  if (!configobfuscator::UpdatePasswordFile(ConfigObfuscatorRelay, kPasswordEntry, stored))
    throw ProxyPasswordNotStored();
  WriteCurrent(U8("ProxyPass"), U8(""));
}

void SetProxyKeys(const UStringRef<UTF8>& proxy, const UStringRef<UTF8>& user,
                  const UStringRef<UTF8>& password, const UStringRef<UTF8>& exceptionList,
                  const UStringRef<UTF8>& secureTunnel, const UStringRef<UTF8>& authMethods,
                  const UStringRef<UTF8>& downstream) {
  const std::vector<UStringRef<UTF8>> pieces = Split<UTF8>(proxy, U8(":"), true, true);
  CopiedUString<UTF8> server(proxy);
  CopiedUString<UTF8> port;
  if (pieces.size() == 3) {
    server = pieces[0];
    server += U8(":");
    server += pieces[1];
    port = pieces[2];
  } else if (pieces.size() == 2 && !Contains(proxy, U8("http://")) && !Contains(proxy, U8("https://"))) {
    server = pieces[0];
    port = pieces[1];
  }
  SetProxySettings(server, port, user, password);

  ParentRelayConfiguration configuration;
  const UStringRef<UTF8> list =
      exceptionList.IsEmpty() ? exceptionList : TrimAsciiWhitespace<UTF8>(exceptionList);
  if (list != configuration.GetProxyExceptionList())
    configuration.SetProxyExceptionList(list);
  if (authMethods != configuration.GetProxyAuthMethod())
    configuration.SetProxyAuthMethodsAllowed(authMethods);
  const bool tunnel = EqualIgnoringCase<UTF8>(secureTunnel, U8("true"));
  if (tunnel != configuration.GetProxyUseSecureTunnel())
    configuration.SetProxyUseSecureTunnel(tunnel);
  const bool forDownstream = EqualIgnoringCase<UTF8>(downstream, U8("true"));
  if (forDownstream != configuration.GetProxyUseForDownstream())
    configuration.SetProxyUseForDownstream(forDownstream);
}

bool MigrateRazedareduRiraroKeys() {
  ConfigurationString proxy = Older(U8("Proxy"));
  if (proxy.Value().IsEmpty())
    return false;
  ConfigurationString olderUser = Older(U8("ProxyUser"));
  ConfigurationString olderPass = Older(U8("ProxyPass"));
  ConfigurationString olderExceptions = Older(U8("ProxyExceptionList"));
  CopiedUString<UTF8> password(olderPass.Value());
  if (password.IsEmpty()) {
    const AutoUString<UTF8> stored = configobfuscator::RetrievePasswordFromFile(kPasswordEntry, false);
    if (!stored.IsEmpty())
      password = configobfuscator::UnobfuscateText(stored);
  }
  CopiedUString<UTF8> user(olderUser.Value());
  CopiedUString<UTF8> host;
  const std::vector<UStringRef<UTF8>> pieces = Split<UTF8>(proxy.Value(), U8("@"), true, true);
  if (pieces.size() == 2) {
    const std::vector<UStringRef<UTF8>> credentials = Split<UTF8>(pieces[0], U8(":"), true, true);
    if (credentials.size() == 2)
      password = credentials[1];
    user = credentials[0];
    host = pieces[1];
  } else {
    host = pieces[0];
  }
  // "host:port/" is read as host and port below.
  if (!host.IsEmpty() && host.Ref().end()[-1] == '/')
    host = UStringRef<UTF8>(host.Ref().begin(), host.Ref().end() - 1);

  SetProxyKeys(host, user, password, olderExceptions.Value(), U8(""), U8(""), U8(""));
  proxy.Set(U8(""));
  olderUser.Set(U8(""));
  olderPass.Set(U8(""));
  olderExceptions.Set(U8(""));
  return true;
}

bool MigrateClientSettingsKeys(const bool keepDownstream) {
  ParentRelayConfiguration configuration;
  if (configuration.GetProxyServer().IsEmpty())
    return false;
  if (!keepDownstream)
    configuration.SetProxyUseForDownstream(true);
  ConfigurationString olderExceptions = Older(U8("ProxyExceptionList"));
  if (!olderExceptions.Value().IsEmpty()) {
    configuration.SetProxyExceptionList(olderExceptions.Value());
    olderExceptions.Set(U8(""));
  }
  return true;
}

void MigrateRelayProxyKeys() {
  try {
    if (!MigrateRazedareduRiraroKeys())
      MigrateClientSettingsKeys(true);
  } catch (...) {
    if (IsLogging(U8("critical")))
      LogStreamHandler(U8("critical"), U8(""))
          << "Failed to update proxy keys. Proxy setup must be done manually in order to have the relay "
             "connected to the internet:"
          << EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
  }
}
