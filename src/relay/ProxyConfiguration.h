#pragma once

// The proxy the relay reaches its parent through, built on the parent relay's configuration: the proxy
// text for one request, the writers of the proxy settings and the one-time migration of the settings kept
// under the older "Razedaredu Riraro" / "Proxy" keys. The proxy password never goes into the configuration
// file: it is stored, obfuscated, as "Proxy_Password" of the relay's password file.

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URL.h"

// SetProxySettings could not write the password file: the password would be lost.
class ProxyPasswordNotStored : public DebuggableException {};

// The proxy for a request ("host:port", with "user:password@" in front of the host when both are set),
// empty for none: no proxy server, or a downstream request while the proxy serves upstream only. Describes
// the set-up at "debug" (never the password). The URL is not consulted.
AutoUString<UTF8> ProxyConfiguration(const URL& url, const bool downstream);

// Writes "ProxyServer", "ProxyPort" and "ProxyUser"; unless the local agent's file holds "ProxyPass" (then
// the agent's password stays as it is), stores the password obfuscated in the password file and empties
// "ProxyPass". ProxyPasswordNotStored when the password file was not written; the settings store's and the
// obfuscator's errors pass on.
void SetProxySettings(const UStringRef<UTF8>& server, const UStringRef<UTF8>& port,
                      const UStringRef<UTF8>& user, const UStringRef<UTF8>& password);

// Splits proxy into server and port ("http://h:3128" → "http://h", "3128"; "h:3128" → "h", "3128"; a
// scheme without port stays whole) for SetProxySettings, then writes each of the exception list (blanks
// trimmed), the authentication methods and the two flags ("true" in any case is on) that differs from its
// current value.
void SetProxyKeys(const UStringRef<UTF8>& proxy, const UStringRef<UTF8>& user,
                  const UStringRef<UTF8>& password, const UStringRef<UTF8>& exceptionList,
                  const UStringRef<UTF8>& secureTunnel, const UStringRef<UTF8>& authMethods,
                  const UStringRef<UTF8>& downstream);

// Moves a non-empty older "Proxy" ("[user[:password]@]host[:port]", with "ProxyUser", "ProxyPass" and
// "ProxyExceptionList" beside it) to the current settings and empties the four older ones; false when there
// is none. Errors pass on, and then the older settings stay.
bool MigrateRazedareduRiraroKeys();
// With a current "ProxyServer": turns use-for-downstream on unless keepDownstream, moves a non-empty older
// "ProxyExceptionList" to the current one; false without a proxy server.
bool MigrateClientSettingsKeys(const bool keepDownstream);
// The start-up's migration: the older keys, else the client settings (downstream kept). A failure is
// logged at "critical" and start-up goes on.
void MigrateRelayProxyKeys();
