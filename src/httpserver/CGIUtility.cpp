/*
 * Turns form-encoded data into decoded pairs, writes complete HTTP answers through a ClientWriter,
 * and strips secrets from URLs before they are logged. The text and HTML response functions all
 * lead to AnyTypeResponse, which builds the head with StatusText and MIMEServerDate and sends it
 * before the body. SanitizeURL parses the query with GetNameValuePairs, tests each decoded name
 * with IsSensitiveParameter and builds the query anew. The only state kept between calls is a
 * per-thread cache of date texts.
 */
#include "httpserver/CGIUtility.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/TextView.h"
#include "net/HTTPResponse.h"
#include "net/HttpHandler.h"
#include "net/URLInfo.h"
#include "net/URLQueryBuilder.h"
#include "text/PercentEncoding.h"

namespace CGIUtility {

namespace {

using TextView::Ref;

// URLDecode's text; one without "+" or "%" is the text itself, copied once (most of every query).
CopiedUString<UTF8> Decoded(const unsigned char* begin, const unsigned char* end) {
  const UStringRef<UTF8> text(begin, end);
  for (const unsigned char* p = begin; p != end; ++p)
    if (*p == '+' || *p == '%')
      return CopiedUString<UTF8>(URLDecode(text).Ref());
  return CopiedUString<UTF8>(text);
}

void AppendPair(std::vector<URLQueryParameter>& pairs, const unsigned char* nameBegin,
                const unsigned char* nameEnd, const unsigned char* valueBegin,
                const unsigned char* valueEnd) {
  URLQueryParameter parameter;
  parameter.name = Decoded(nameBegin, nameEnd);
  parameter.value = Decoded(valueBegin, valueEnd);
  pairs.push_back(std::move(parameter));
}

bool ContainsIgnoringCase(const UStringRef<UTF8>& text, const UStringRef<UTF8>& sought) {
  const std::size_t n = text.SizeInUnits(), m = sought.SizeInUnits();
  // The bound is written as p + m <= n because n - m would wrap around when the sought text is the
  // longer one; here the loop simply does not run. For "OldPassword" and "password", n is 11 and m
  // is 8, so p goes from 0 to 3 and the last position matches.
  for (std::size_t p = 0; p + m <= n; ++p)
    if (EqualIgnoringCase<UTF8>(UStringRef<UTF8>(text.begin() + p, text.begin() + p + m), sought))
      return true;
  return false;
}

// What is left of a URL that cannot be rebuilt: its text up to the "?", then "?XXXXX".
URL HideWholeQuery(const URL& url) {
  const UStringRef<UTF8> text = url.UTextWithFragment();
  const unsigned char* question = Find<UTF8>(text, '?');
  if (question == text.end())
    return url;
  // Everything from the question mark on goes, the fragment included: "/a?x=1#top" becomes
  // "/a?XXXXX".
  CopiedUString<UTF8> hidden(UStringRef<UTF8>(text.begin(), question));
  hidden += U8("?XXXXX");
  return URL(hidden.Ref());
}

} // namespace

AutoUString<UTF8> URLDecode(const UStringRef<UTF8>& text) {
  AutoUString<UTF8> plus = MakeUString<UTF8>(text);
  // Plus signs must be replaced before the percent escapes are decoded, or a plus that was sent
  // escaped would turn into a blank too. "a%2Bb+c" first becomes "a%2Bb c" and then "a+b c".
  for (unsigned char* p = plus.begin(); p != plus.end(); ++p)
    if (*p == '+')
      *p = ' ';
  return PercentDecodeUTF8(plus.Ref());
}

std::vector<URLQueryParameter> GetNameValuePairs(URLEncodedData data) {
  std::vector<URLQueryParameter> pairs;
  const unsigned char* p = data.begin();
  const unsigned char* const end = data.end();
  std::size_t separators = 0;
  for (const unsigned char* q = p; q < end; ++q)
    separators += *q == '&' || *q == ';' ? 1 : 0;
  // The separator count bounds the number of pairs, but the reservation stops at 64, so data made
  // of nothing but separators claims little memory up front.
  pairs.reserve(std::min<std::size_t>(separators + 1, 64));
  const unsigned char* nameBegin = p;
  const unsigned char* nameEnd = nullptr; // null while in a name
  const unsigned char* valueBegin = nullptr;
  // A separator seen while nameEnd is null discards the name, and an "=" inside a value is an
  // ordinary byte. So "a=1&b;c=2=3&d" gives a with "1", c with "2=3" and, from the code after the
  // loop, d with an empty value, while b is gone.
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (nameEnd == nullptr) {
      if (c == '&' || c == ';') {
        nameBegin = p + 1;
      } else if (c == '=') {
        nameEnd = p;
        valueBegin = p + 1;
      }
    } else if (c == '&' || c == ';') {
      AppendPair(pairs, nameBegin, nameEnd, valueBegin, p);
      nameBegin = p + 1;
      nameEnd = nullptr;
    }
  }
  // The last piece has no separator behind it to trigger AppendPair. Data ending in a separator
  // leaves nameBegin at end and adds nothing, and neither does a final piece that is just "=".
  if (nameEnd == nullptr) {
    if (nameBegin < end)
      AppendPair(pairs, nameBegin, end, end, end);
  } else if (nameBegin < nameEnd || valueBegin < end) {
    AppendPair(pairs, nameBegin, nameEnd, valueBegin, end);
  }
  return pairs;
}

namespace {

// The text of one second in one form; text empty when the calendar time is out of range.
std::string FormatServerDate(bool http, time_t now) {
  static const char* const days[] = {"Sun, ", "Mon, ", "Tue, ", "Wed, ", "Thu, ", "Fri, ", "Sat, "};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm gmt {};
  // Request threads call this concurrently: gmtime's shared buffer would mix their dates.
  if (gmtime_r(&now, &gmt) == nullptr)
    return std::string();
  // These checks keep tm_wday and tm_mon inside the two name tables; a second of 60 passes, as a
  // leap second needs.
  if (!(gmt.tm_wday >= 0 && gmt.tm_wday < 7 && gmt.tm_mday >= 0 && gmt.tm_mday < 32 && gmt.tm_mon >= 0 &&
        gmt.tm_mon < 12 && gmt.tm_hour >= 0 && gmt.tm_hour < 25 && gmt.tm_min >= 0 && gmt.tm_min < 61 &&
        gmt.tm_sec >= 0 && gmt.tm_sec < 61))
    return std::string();
  char text[64];
  const int n = std::snprintf(
      text, sizeof text, "%s%02d %s %d %02d:%02d:%02d %s", http ? days[gmt.tm_wday] : "", gmt.tm_mday,
      months[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec, http ? "GMT" : "+0000");
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text)
    return std::string();
  return std::string(text, static_cast<std::size_t>(n));
}

} // namespace

AutoUString<UTF8> MIMEServerDate(bool http, time_t now) {
  // Every answer carries the date: each thread formats a second once per form and reuses the text.
  struct Cached {
    bool valid = false;
    time_t second = 0;
    std::string text;
  };
  thread_local Cached cache[2];
  Cached& c = cache[http ? 1 : 0];
  // The valid flag tells a fresh slot from one holding second 0, which is a real time. The text is
  // stored before second and valid, so if formatting throws, the slot still matches its old text.
  // An empty text is cached and reused like the others.
  if (!c.valid || c.second != now) {
    c.text = FormatServerDate(http, now);
    c.second = now;
    c.valid = true;
  }
  if (c.text.empty())
    return AutoUString<UTF8>();
  const auto* b = reinterpret_cast<const unsigned char*>(c.text.data());
  return MakeUString<UTF8>(UStringRef<UTF8>(b, b + c.text.size()));
}

AutoUString<UTF8> MIMEServerDate(bool http) {
  return MIMEServerDate(http, time(nullptr));
}

UStringRef<UTF8> ReasonText(HTTP_STATUS_CODE status) {
  // The legacy endpoints know a few codes; everything else reads as an internal error.
  switch (status) {
  case 200:
  case 302:
  case 400:
  case 401:
  case 403:
  case 404:
  case 405:
  case 503:
    return ReasonPhrase(static_cast<HTTP::StatusCode>(status));
  default:
    return U8("Internal Error");
  }
}

AutoUString<UTF8> StatusText(HTTP_STATUS_CODE status) {
  AutoUString<UTF8> text = MakeUString<UTF8>(Ref(std::to_string(status) + " "));
  text += ReasonText(status);
  return text;
}

bool IsSensitiveParameter(const UStringRef<UTF8>& name) {
  // Any spelling: a secret in a query string must not reach the access or debug log in clear.
  return ContainsIgnoringCase(name, U8("password")) || EqualIgnoringCase<UTF8>(name, U8("savedreportcode")) ||
         EqualIgnoringCase<UTF8>(name, U8("domainpass"));
}

URL SanitizeURL(const URL& url) noexcept {
  return SanitizeURL(url, URLInfo(url));
}

URL SanitizeURL(const URL& url, const URLInfo& info) noexcept {
  try {
    if (!info.HasQuery() && !info.HasUserInfo())
      return url;
    URLBuilder builder(info);
    builder.RemoveUserInfo();
    if (info.HasQuery()) {
      const std::vector<URLQueryParameter> pairs = GetNameValuePairs(info.Query());
      URLQueryBuilder query = builder.Query();
      query.Reset();
      for (const URLQueryParameter& pair : pairs) {
        // The pairs hold decoded bytes, so both parts are encoded again: a name sent as "a%26b" is
        // now "a&b" and would otherwise split into two parameters. The sensitivity test takes the
        // decoded name, so "p%61ssword" is caught as well.
        const URLEncodedString name = URLQueryBuilder::Encode(pair.name);
        if (IsSensitiveParameter(pair.name)) {
          query.Add(name.Data(), URLEncodedData(U8("XXXXX")));
        } else {
          const URLEncodedString value = URLQueryBuilder::Encode(pair.value);
          query.Add(name.Data(), value.Data());
        }
      }
      query.End();
    }
    return builder.Finish();
  } catch (...) {
    // Logging must never fail a request: whatever cannot be rebuilt loses its whole query.
  }
  // The text before the query would still hold the password.
  if (info.HasUserInfo())
    return URL();
  // Building the shortened text can throw too, and an exception leaving this noexcept function
  // would end the process, hence a second try with the empty URL as the last resort.
  try {
    return HideWholeQuery(url);
  } catch (...) {
    return URL();
  }
}

bool AnyTypeResponse(ClientWriter& writer, const UStringRef<UTF8>& body, const UStringRef<UTF8>& headers,
                     HTTP_STATUS_CODE status, bool omitStatusLine, const UStringRef<UTF8>& contentTypeLine,
                     bool clientStatusZero) {
  // The head is collected in one string and sent with a single write. contentTypeLine and headers
  // are appended as they come, so each must consist of whole lines ending in CR LF, or the next
  // header would run into them.
  CopiedUString<UTF8> head;
  if (!omitStatusLine) {
    head += U8("HTTP/1.1 ");
    head += StatusText(status).Ref();
    head += U8("\r\n");
    // A Date line among the caller's headers suppresses the one made here, so that the answer does
    // not carry two.
    const bool callerDate = !HttpHandlerBase::ExtractHeaderLine(headers, U8("Date:")).IsEmpty();
    if (!callerDate) {
      const AutoUString<UTF8> date = MIMEServerDate(true);
      if (!date.IsEmpty()) {
        head += U8("Date: ");
        head += date.Ref();
        head += U8("\r\n");
      }
    }
  }
  head += U8("MIME-Version: 1.0\r\n");
  head += contentTypeLine;
  if (!headers.IsEmpty())
    head += headers;
  head += U8("Cache-Control: no-cache\r\nCache-Control: private\r\nExpires: 0\r\nPragma: no-cache\r\n"
             "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\nContent-Length: ");
  // Content-Length counts UTF-8 bytes, not characters. The line is left open here: each branch
  // below starts with the CR LF that closes it and ends with the empty line that ends the head, so
  // a new branch must do both.
  head += Ref(std::to_string(body.SizeInUnits()));
  if (clientStatusZero)
    head += U8("\r\nx-kelvar-itclient-status: 0\r\n\r\n");
  else if (status == 200)
    head += U8("\r\nx-kelvar-itclient-status: 1\r\n\r\n");
  else
    head += U8("\r\n\r\n");

  if (!writer.WriteClient(head.Ref())) {
    writer.SetStatus(0, U8("Unable to WriteClient header"));
    return false;
  }
  if (!body.IsEmpty() && !writer.WriteClient(body)) {
    writer.SetStatus(0, U8("Unable to WriteClient body"));
    return false;
  }
  writer.SetStatus(status, body);
  return true;
}

bool TextResponse(ClientWriter& writer, const UStringRef<UTF8>& body, HTTP_STATUS_CODE status,
                  bool omitStatusLine, bool clientStatusZero) {
  return TextResponseWithHeaders(writer, body, UStringRef<UTF8>(), status, omitStatusLine, clientStatusZero);
}

bool HTMLResponse(ClientWriter& writer, const UStringRef<UTF8>& body, HTTP_STATUS_CODE status,
                  bool omitStatusLine) {
  return HTMLResponseWithHeaders(writer, body, UStringRef<UTF8>(), status, omitStatusLine);
}

bool TextResponseWithHeaders(ClientWriter& writer, const UStringRef<UTF8>& body,
                             const UStringRef<UTF8>& headers, HTTP_STATUS_CODE status, bool omitStatusLine,
                             bool clientStatusZero) {
  return AnyTypeResponse(writer, body, headers, status, omitStatusLine,
                         U8("Content-Type: text/plain; charset=utf-8\r\n"), clientStatusZero);
}

// HTML answers cannot ask for client status 0: with status 200 they carry 1, otherwise no
// client-status line.
bool HTMLResponseWithHeaders(ClientWriter& writer, const UStringRef<UTF8>& body,
                             const UStringRef<UTF8>& headers, HTTP_STATUS_CODE status, bool omitStatusLine) {
  return AnyTypeResponse(writer, body, headers, status, omitStatusLine,
                         U8("Content-Type: text/html; charset=utf-8\r\n"), false);
}

} // namespace CGIUtility
