#pragma once

// Helpers of the relay's CGI-style endpoints: URL-encoded name=value data, the GMT date text of headers,
// whole text and HTML responses with their cache-defeating block and client-status trailer, status texts,
// and the hiding of secret query values before a URL reaches a log line.

#include <cstdint>
#include <ctime>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "httpserver/ClientWriter.h"
#include "net/URL.h"
#include "net/URLEncoder.h"
#include "net/URLInfo.h"

// One decoded query parameter.
struct URLQueryParameter {
  CopiedUString<UTF8> name;
  CopiedUString<UTF8> value;
};

namespace CGIUtility {

using HTTP_STATUS_CODE = uint32_t;

// Every "+" becomes a blank, then percent escapes are decoded; an incomplete escape stays as written.
AutoUString<UTF8> URLDecode(const UStringRef<UTF8>& text);

// Pairs separated by "&" or ";", the first "=" dividing name from value, both URLDecode'd. A name without
// "=" is dropped, except a last one, which keeps an empty value; a pair with "=" stays even when empty.
std::vector<URLQueryParameter> GetNameValuePairs(URLEncodedData data);

// The current time in GMT: "Tue, 15 Dec 2026 08:05:09 GMT" when http, else "15 Dec 2026 08:05:09 +0000".
// Empty when the calendar time is out of range. Safe on any number of threads.
AutoUString<UTF8> MIMEServerDate(bool http);
// The same for the calendar time given (seconds since 1970).
AutoUString<UTF8> MIMEServerDate(bool http, time_t now);

// "{code} {ReasonText}".
AutoUString<UTF8> StatusText(HTTP_STATUS_CODE status);
// 200 "OK", 302 "Object Moved", 400 "Bad Request", 401 "Unauthorized", 403 "Forbidden", 404 "Not Found",
// 405 "Method Not Allowed", 503 "Service Unavailable", else "Internal Error".
UStringRef<UTF8> ReasonText(HTTP_STATUS_CODE status);

// True when the name contains "password" or equals "savedreportcode" or "domainpass", ASCII case ignored.
bool IsSensitiveParameter(const UStringRef<UTF8>& name);

// The URL without its user information, with the value of every sensitive query parameter replaced by
// "XXXXX" and the query re-encoded (dropped parameters are gone, blanks come back as "+"); a URL without
// either unchanged. Never throws: a URL that cannot be rebuilt keeps its text up to the "?", followed by
// "?XXXXX", or is empty when it has user information.
URL SanitizeURL(const URL& url) noexcept;
// The same, with the parts of url already found.
URL SanitizeURL(const URL& url, const URLInfo& info) noexcept;

// The whole response: status line (unless omitStatusLine), Date line (unless the extra headers hold one),
// "MIME-Version: 1.0", the content-type line, the extra header lines, the no-cache block with the body's
// Content-Length, the trailer (client status 0 when clientStatusZero, 1 for status 200, else none), then
// the body. A failed write sets the writer's status 0 with its reason and gives false; otherwise the
// writer's status becomes (status, body) and the result is true.
bool AnyTypeResponse(ClientWriter& writer, const UStringRef<UTF8>& body, const UStringRef<UTF8>& headers,
                     HTTP_STATUS_CODE status, bool omitStatusLine, const UStringRef<UTF8>& contentTypeLine,
                     bool clientStatusZero);
bool TextResponse(ClientWriter& writer, const UStringRef<UTF8>& body, HTTP_STATUS_CODE status,
                  bool omitStatusLine, bool clientStatusZero);
bool HTMLResponse(ClientWriter& writer, const UStringRef<UTF8>& body, HTTP_STATUS_CODE status,
                  bool omitStatusLine);
bool TextResponseWithHeaders(ClientWriter& writer, const UStringRef<UTF8>& body,
                             const UStringRef<UTF8>& headers, HTTP_STATUS_CODE status, bool omitStatusLine,
                             bool clientStatusZero);
bool HTMLResponseWithHeaders(ClientWriter& writer, const UStringRef<UTF8>& body,
                             const UStringRef<UTF8>& headers, HTTP_STATUS_CODE status, bool omitStatusLine);

} // namespace CGIUtility
