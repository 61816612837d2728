#include "httpserver/HTTPRequestParameters.h"

HTTPRequestParameters::HTTPRequestParameters(ConnectedSocket&& s)
    : socket(std::move(s)), clientAddress(socket.ClientAddress()) {}

const IPAddressUnified& HTTPRequestParameters::GetForwardedOrClientIPAddress() {
  if (forwardedOrClient_)
    return *forwardedOrClient_;
  forwardedOrClient_ = clientAddress;
  const UStringRef<UTF8> value = headers.ValueOrEmpty(U8("X-Forwarded-For"));
  if (value.IsEmpty())
    return *forwardedOrClient_;
  const auto* comma = value.begin();
  while (comma < value.end() && *comma != ',')
    ++comma;
  const IPAddressUnified parsed = TryUTextToIPAddress(UStringRef<UTF8>(value.begin(), comma));
  if (parsed.isValid())
    forwardedOrClient_ = parsed;
  return *forwardedOrClient_;
}
