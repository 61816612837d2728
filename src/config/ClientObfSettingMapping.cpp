/*
 * Fills a map once from a fixed list of name pairs and answers from it for the rest of the
 * process. The constructor copies the pairs, The() hands out the one const object, and both
 * queries only read the map, so lookups need no lock.
 */
#include "config/ClientObfSettingMapping.h"

#include <cstring>

ClientObfSettingMapping::ClientObfSettingMapping() {
  // Setting name first, password-file key second. Some keys drop the leading underscore and others
  // equal the name, so a key has to be looked up and cannot be derived.
  static const char* const kPairs[][2] = {
      {"_QRNServer_Database_Password", "QRNServer_Database_Password"},
      {"_Razedaredu Riraro_ClientRegister_ProxyPass", "Proxy_Password"},
      {"_QRNRelay_Comm_KeyExchangePassword", "QRNRelay_Comm_KeyExchangePassword"},
      {"_QRNClient_Comm_ProxyPass", "QRNClient_Comm_ProxyPass"},
      {"_QRNRelay_Diagnostics_Password", "QRNRelay_Diagnostics_Password"},
      {"_QRNClient_SecureRegistration", "_QRNClient_SecureRegistration"},
      {"EmailServerPassword", "EmailServerPassword"},
      {"EmailServerClientID", "EmailServerClientID"},
      {"EmailServerTenantID", "EmailServerTenantID"},
      {"EmailServerClientSecret", "EmailServerClientSecret"},
      {"EmailServerAccessToken", "EmailServerAccessToken"},
      {"EmailServerRefreshToken", "EmailServerRefreshToken"},
      {"EmailServerTokenAuthorizationURI", "EmailServerTokenAuthorizationURI"},
  };
  for (const auto& pair : kPairs) {
    const auto* name = reinterpret_cast<const uint8_t*>(pair[0]);
    const auto* key = reinterpret_cast<const uint8_t*>(pair[1]);
    // emplace keeps the first entry, so a name listed twice would keep its earlier key.
    keys_.emplace(CopiedUString<UTF8>(UStringRef<UTF8>(name, name + std::strlen(pair[0]))),
                  CopiedUString<UTF8>(UStringRef<UTF8>(key, key + std::strlen(pair[1]))));
  }
}

const ClientObfSettingMapping& ClientObfSettingMapping::The() {
  static const ClientObfSettingMapping mapping;
  return mapping;
}

bool ClientObfSettingMapping::DoesRequireObfuscation(const UStringRef<UTF8>& name) const {
  return keys_.find(CopiedUString<UTF8>(name)) != keys_.end();
}

// No listed key is empty, so an empty result can only mean an unlisted name.
CopiedUString<UTF8> ClientObfSettingMapping::GetObfKeyName(const UStringRef<UTF8>& name) const {
  const auto found = keys_.find(CopiedUString<UTF8>(name));
  return found == keys_.end() ? CopiedUString<UTF8>() : found->second;
}
