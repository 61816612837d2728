#pragma once

// A snapshot of how the relay reaches its parent: the HTTP proxy ("Razedaredu Riraro" / "ClientRegister"
// client settings), the preferred address family and the parent relay setting ("__Relay_Control_Server1").
// Every user builds its own, short-lived object: the settings are read once, when it is made, and the proxy
// password is decoded on first use and then kept in clear for the object's life, so an object is used by
// one thread and dropped soon.
//
// A clear "ProxyPass" in the relay's configuration is moved, in its stored form, to "Proxy_Password" of the
// relay's password file on the first GetProxyPass, and the setting emptied; one that the local agent's file
// holds belongs to the agent and is used where it is.

#include "config/ConfigurationString.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/HTTPRequestOptions.h"
#include "net/SocketAddress.h"

class ParentRelayConfiguration : public ProxyInfo {
public:
  ParentRelayConfiguration();

  UStringRef<UTF8> GetProxyServer() const override;
  UStringRef<UTF8> GetProxyUser() const override;
  // The password in clear: "ProxyPass" when set, else the stored "Proxy_Password", through the installed
  // text obfuscator; empty when neither holds one. Their errors (an unreadable password file, no
  // obfuscator) pass to the caller.
  UStringRef<UTF8> GetProxyPass() const override;
  // "ProxyPort", 80 by default.
  int GetProxyPort() const override;
  // "ProxyAuthMethodsAllowed"; empty means any.
  UStringRef<UTF8> GetProxyAuthMethod() const override;
  // "ProxyExceptionList", "127.0.0.1,localhost" by default.
  UStringRef<UTF8> GetProxyExceptionList() const override;
  // "ProxyUseForDownstreamComm" not 0.
  bool GetProxyUseForDownstream() const override;
  // "ProxySecureTunnel" not 0.
  bool GetProxyUseSecureTunnel() const override;
  UStringRef<UTF8> GetParentRelayHost() const;
  // From "IPCommunicationFamily".
  ResolveHostAddressesOrderingMode GetAddressOrderingMode() const { return orderingMode_; }

  // Each writes its setting into the relay's configuration file (the flags as 1 or 0) and keeps the value;
  // the store's write error passes on.
  void SetProxyExceptionList(const UStringRef<UTF8>& list);
  void SetProxyAuthMethodsAllowed(const UStringRef<UTF8>& methods);
  void SetProxyUseSecureTunnel(bool on);
  void SetProxyUseForDownstream(bool on);

private:
  void DecodeProxyPassword() const;

  mutable bool passwordDecoded_ = false;
  mutable CopiedUString<UTF8> password_;
  ConfigurationString proxyUser_;
  // Emptied when its clear text moves to the password file.
  mutable ConfigurationString proxyPass_;
  ConfigurationString proxyServer_;
  ConfigurationNumber proxyPort_;
  ConfigurationString proxyExceptionList_;
  ConfigurationString proxyAuthMethods_;
  ConfigurationString addressFamily_;
  ConfigurationString parentRelay_;
  ConfigurationNumber useForDownstream_;
  ConfigurationNumber secureTunnel_;
  ResolveHostAddressesOrderingMode orderingMode_;
};
