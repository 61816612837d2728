/*
 * Converts between cookies and header values: writers add text made by the formats code, and
 * readers run each value through a parsing receiver that fills the caller's cookie or vector.
 */
#include "httpserver/HTTPCookies.h"

#include <string>

#include "core/TextView.h"

namespace {

using TextView::Ref;

// Delivers the text as one complete message, so the receiver has also seen its end when this
// returns.
void Parse(StructuredFieldReceiver& receiver, const UStringRef<UTF8>& text) {
  StructuredFieldMaker maker;
  StartReceiveAndEnd(maker(receiver), EncodingCast<ConstData>(text));
}

} // namespace

void AddSetCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie) {
  AddSetCookieHeader(headers, cookie, Instant::Now());
}

void AddSetCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie, Instant now) {
  if (cookie.name.IsEmpty())
    return;
  headers.Add(U8("Set-Cookie"), Ref(MakeSetCookieText(cookie, now)));
}

void AddCookieHeader(HTTPHeaders& headers, const std::vector<HTTPCookie>& cookies) {
  headers.Add(U8("Cookie"), Ref(MakeCookieText(cookies)));
}

void AddCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie) {
  AddCookieHeader(headers, std::vector<HTTPCookie>{cookie});
}

std::vector<HTTPCookie> GetHTTPCookies(const HTTPHeaders& headers) {
  std::vector<HTTPCookie> cookies;
  HTTPCookieReceiver receiver;
  Parse(receiver.CookieReader(cookies), headers.ValueOrEmpty(U8("Cookie")));
  return cookies;
}

std::vector<HTTPCookie> GetHTTPSetCookies(const HTTPHeaders& headers) {
  std::vector<HTTPCookie> cookies;
  HTTPCookieReceiver receiver;
  for (auto field = headers.begin(); !(field == headers.end()); ++field) {
    if (!(field.Name() == U8("set-cookie")))
      continue;
    // A fresh cookie for each field, so that an attribute missing from one value cannot carry over
    // from the value before.
    HTTPCookie cookie;
    Parse(receiver.SetCookieReader(cookie), field.Value());
    cookies.push_back(cookie);
  }
  return cookies;
}
