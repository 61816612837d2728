#pragma once

// Cookies in the header collections of requests and responses: the diagnostics pages read their session
// cookie from "Cookie" and send one with "Set-Cookie". The texts and their reader are formats/HTTPCookie.h.

#include <vector>

#include "core/Time.h"
#include "formats/HTTPCookie.h"
#include "net/HTTPHeaders.h"

// Adds one "Set-Cookie" value (earlier ones stay); a cookie without a name adds nothing. Expires is counted
// from now, which a caller other than the server passes for a fixed clock.
void AddSetCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie);
void AddSetCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie, Instant now);
// One "Cookie" value for all the cookies ("" for none).
void AddCookieHeader(HTTPHeaders& headers, const std::vector<HTTPCookie>& cookies);
void AddCookieHeader(HTTPHeaders& headers, const HTTPCookie& cookie);

// The first "Cookie" value (any case of the name; absent counts as empty, which gives one empty cookie).
// InvalidMIMEData for a control byte or more than HTTPCookieReceiver::kMaximumCookies cookies.
std::vector<HTTPCookie> GetHTTPCookies(const HTTPHeaders& headers);
// Every value of a header named exactly "set-cookie" (bytes, so only the lower-case name), in order, each
// one cookie. InvalidMIMEData for a control byte.
std::vector<HTTPCookie> GetHTTPSetCookies(const HTTPHeaders& headers);
