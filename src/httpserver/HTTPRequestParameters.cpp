#include "httpserver/HTTPRequestParameters.h"

#include <utility>

HTTPRequestParameters::HTTPRequestParameters(ConnectedSocket&& s)
    : socket(std::move(s)), clientAddress(socket.ClientAddress()) {}

const IPAddressUnified& HTTPRequestParameters::GetForwardedOrClientIPAddress() {
  if (forwardedOrClient_)
    return *forwardedOrClient_;
  forwardedOrClient_ = clientAddress;
  if (!clientAddress.isLoopbackAddress())
    return *forwardedOrClient_;
  const UStringRef<UTF8> value = headers.ValueOrEmpty(U8("X-Forwarded-For"));
  if (value.IsEmpty())
    return *forwardedOrClient_;
  const auto* comma = value.begin();
  while (comma < value.end() && *comma != ',')
    ++comma;
  // The address parser reads the empty text as 0.0.0.0; an empty first entry names no address.
  if (comma == value.begin())
    return *forwardedOrClient_;
  const IPAddressUnified parsed = TryUTextToIPAddress(UStringRef<UTF8>(value.begin(), comma));
  if (parsed.isValid())
    forwardedOrClient_ = parsed;
  return *forwardedOrClient_;
}

void HTTPRequestParameters::SetURL(URL u) {
  url = std::move(u);
  urlParts_ = URLInfo(url);
}
