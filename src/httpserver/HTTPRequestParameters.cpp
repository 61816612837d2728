#include "httpserver/HTTPRequestParameters.h"

#include <utility>

#include "core/Numerals.h"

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

unsigned char* HTTPRequestParameters::PreRead() {
  if (!preRead_)
    preRead_ = std::make_unique_for_overwrite<unsigned char[]>(kPreReadSize);
  return preRead_.get();
}

void HTTPRequestParameters::SetURL(URL u) {
  url = std::move(u);
  urlParts_ = URLInfo(url);
}

uint64_t HTTPRequestParameters::UnreadBody(const HTTPHeaders& headers) noexcept {
  try {
    if (!(headers.find(U8("Transfer-Encoding")) == headers.end()))
      return kCloseAfterAnswer;
    const UStringRef<UTF8> length = headers.ValueOrEmpty(U8("Content-Length"));
    if (length.IsEmpty())
      return 0;
    unsigned long long n = 0;
    if (TryReadAsciiDecimalNumeral(BytesOf(length), n) != ReadNumeralResult::Read || n > kMaxUnreadBody)
      return kCloseAfterAnswer;
    return n;
  } catch (...) {
    return kCloseAfterAnswer;
  }
}
