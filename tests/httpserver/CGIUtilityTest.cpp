/*
 * Tests the helpers that decode query data, hide sensitive values in URLs, format server dates and
 * write responses. Most tests are tables of input and expected text; the URL decoder is checked
 * against Python's instead. Date texts vary with the clock, so IsDate checks their shape and
 * ranges, and WithoutDate uses it to take the Date line out before a response head is compared
 * byte for byte. RecordingWriter takes the place of the client: it keeps each write and the final
 * status, and can make a chosen write fail.
 */
#include "httpserver/CGIUtility.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs come back already decoded, so the expected values in the table are plain text.
Pairs Split(const std::string& data) {
  Pairs out;
  for (const URLQueryParameter& p : CGIUtility::GetNameValuePairs(URLEncodedData(Ref(data))))
    out.emplace_back(Str(p.name.Ref()), Str(p.value.Ref()));
  return out;
}

TEST(CGIUtility, GetNameValuePairs) {
  // A name without "=" counts only at the very end: "a=1&b" keeps b with an empty value, while
  // "b&a=1" loses it and "a&b&c" keeps just c. The first "=" splits, so "x=a=b" has the value
  // "a=b". An empty pair at the end is dropped, which is why "=" gives nothing and "=&=" gives one
  // pair. Broken escapes such as "%zz" stay as they are.
  const struct {
    std::string data;
    Pairs pairs;
  } cases[] = {
      {"a=1&b", {{"a", "1"}, {"b", ""}}},
      {"b&a=1", {{"a", "1"}}},
      {"=x", {{"", "x"}}},
      {"a=1;c=2", {{"a", "1"}, {"c", "2"}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"p=a+b%21", {{"p", "a b!"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%zz%41", {{"a", "%zzA"}}},
      {"n+m%3D=v%26w", {{"n m=", "v&w"}}},
      {"=&=", {{"", ""}}},
      {"a=&b=", {{"a", ""}, {"b", ""}}},
      {"a=", {{"a", ""}}},
      {"=", {}},
      {"", {}},
      {"&&;", {}},
      {"a&b&c", {{"c", ""}}},
      {"k=%E2%82%AC", {{"k", "\xe2\x82\xac"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.data), c.pairs) << c.data;
}

TEST(CGIUtility, URLDecodeAgreesWithPython) {
  // The inputs go to Python inside single quotes on a shell command line, so none of them may
  // contain a single quote.
  const std::vector<std::string> inputs = {"a+b",     "%41%4a%4A", "%",      "%4",   "%zz",   "+%2B+",
                                           "x%20y%2", "%e2%82%ac", "100%25", "%%41", "%4%41", "plain"};
  std::string args;
  for (const std::string& s : inputs)
    args += " '" + s + "'";
  // Python reads "+" as a blank and escapes as bytes; an incomplete escape stays as it stands.
  const TestSupport::CommandResult r =
      TestSupport::RunCommand("python3 -c \"import sys,urllib.parse\nfor a in sys.argv[1:]: "
                              "print(urllib.parse.unquote_to_bytes(a.replace('+',' ')).hex())\"" +
                              args);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> expected;
  std::size_t at = 0;
  // Python prints one line of hex for each argument, so every result ends in a newline and the
  // position moves just past it.
  while (at < r.output.size()) {
    const std::size_t nl = r.output.find('\n', at);
    expected.push_back(r.output.substr(at, nl - at));
    at = nl + 1;
  }
  // This has to stop the test on a mismatch, because the loop below indexes expected by the
  // positions of inputs.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string hex;
    // The unsigned type matters for bytes from 0x80 up: a negative char would be widened and print
    // as "ffffffe2" instead of "e2". The buffer holds two digits and the terminator.
    for (unsigned char c : Str(CGIUtility::URLDecode(Ref(inputs[i])))) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    EXPECT_EQ(hex, expected[i]) << inputs[i];
  }
}

TEST(CGIUtility, SensitiveParametersIgnoreCase) {
  // Two kinds of match are at work, both ignoring case. "password" counts anywhere in the name, so
  // "myPassword" and "PASSWORDS" are sensitive. "SavedReportCode" and "domainpass" must be the
  // whole name, so "SavedReportCodes" and "xdomainpass" are not.
  const struct {
    const char* name;
    bool sensitive;
  } cases[] = {{"Password", true},
               {"password", true},
               {"myPassword", true},
               {"PASSWORDS", true},
               {"SavedReportCode", true},
               {"savedreportcode", true},
               {"domainpass", true},
               {"DomainPass", true},
               {"SavedReportCodes", false},
               {"xdomainpass", false},
               {"pass", false},
               {"passwd", false},
               {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(CGIUtility::IsSensitiveParameter(Ref(c.name)), c.sensitive) << c.name;
}

TEST(CGIUtility, SanitizeURL) {
  // The query is parsed and written anew, not edited in place, so its spelling may change: ";"
  // becomes "&", "%41" becomes "A", a blank becomes "+", and the lone name in the middle is lost.
  // The fragment survives. Where the address cannot be rebuilt and also carries a user part, the
  // result is empty, since hiding just the query would still show the password.
  const struct {
    std::string url;
    std::string sanitized;
  } cases[] = {
      {"/p?Password=1&myPassword=2&SavedReportCode=3&domainpass=4&password=5&x=a b",
       "/p?Password=XXXXX&myPassword=XXXXX&SavedReportCode=XXXXX&domainpass=XXXXX&password=XXXXX&x=a+b"},
      {"http://relay:52311/cgi-bin/x.exe?user=u&PASSWORD=s3cret#frag",
       "http://relay:52311/cgi-bin/x.exe?user=u&PASSWORD=XXXXX#frag"},
      {"/p?a=%26b&lone&Password", "/p?a=%26b&Password=XXXXX"},
      {"/p?x=%41;y=1", "/p?x=A&y=1"},
      // Nothing kept: the query goes.
      {"/p?&&", "/p"},
      {"/p", "/p"},
      {"http://h/a%20b/", "http://h/a%20b/"},
      {"", ""},
      // Cannot be rebuilt (the port is no numeral): the whole query is hidden.
      {"http://h:x/p?a=1", "http://h:x/p?XXXXX"},
      {"http://h:x/p?password=1#f", "http://h:x/p?XXXXX"},
      // A request target in absolute form may carry a password before the host.
      {"http://u:secret@h:52311/p?a=1", "http://h:52311/p?a=1"},
      {"https://u:secret@h/p", "https://h/p"},
      {"http://secret@h/p?Password=1#f", "http://h/p?Password=XXXXX#f"},
      {"http://u:secret@h:x/p?a=1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(CGIUtility::SanitizeURL(URL(Ref(c.url))).UTextWithFragment()), c.sanitized) << c.url;
}

TEST(CGIUtility, StatusTexts) {
  // A code without a text of its own keeps its number and gets "Internal Error", as 0 does here.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {302, "302 Object Moved"},
               {400, "400 Bad Request"},
               {401, "401 Unauthorized"},
               {403, "403 Forbidden"},
               {404, "404 Not Found"},
               {405, "405 Method Not Allowed"},
               {503, "503 Service Unavailable"},
               {500, "500 Internal Error"},
               {0, "0 Internal Error"}};
  for (const auto& c : cases)
    EXPECT_EQ(Str(CGIUtility::StatusText(c.code)), c.text);
}

// "Www, DD Mon YYYY HH:MM:SS GMT" with real day and month names and numbers in range; with mime the form
// without the day name and with "+0000".
bool IsDate(const std::string& text, bool mime = false) {
  static const std::string days = "Sun Mon Tue Wed Thu Fri Sat";
  static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  std::string rest = text;
  if (!mime) {
    // The length test comes first because compare throws when its start lies beyond the end of the
    // text.
    if (rest.size() < 5 || rest.compare(3, 2, ", ") != 0)
      return false;
    // Each name and its blank take four characters, so a real name starts at a multiple of 4:
    // "Tue" is found at 8. A fragment across two names, such as "un " at 1, is found too but fails
    // the remainder test.
    const std::size_t day = days.find(rest.substr(0, 3));
    if (day == std::string::npos || day % 4 != 0)
      return false;
    rest = rest.substr(5);
  }
  const std::string zone = mime ? "+0000" : "GMT";
  // 21 is the length of the shape below, up to and including the blank before the zone. With the
  // total length fixed here, the indexing and substr calls that follow stay in range.
  if (rest.size() != 21 + zone.size() || rest.substr(21) != zone)
    return false;
  const std::string shape = "dd MMM dddd dd:dd:dd ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = rest[i];
    // "d" asks for a digit, "M" is skipped because the month list checks it below, and any other
    // character must match itself. The cast is needed because isdigit is undefined for negative
    // char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : (shape[i] != 'M' && c != shape[i]))
      return false;
  }
  const std::size_t month = months.find(rest.substr(3, 3));
  if (month == std::string::npos || month % 4 != 0)
    return false;
  // The shape test has shown digits in these places, so stoi cannot throw. In "31 Dec 2026
  // 23:59:59 " the hour starts at 12, the minute at 15 and the second at 18.
  const int day = std::stoi(rest.substr(0, 2)), hour = std::stoi(rest.substr(12, 2)),
            minute = std::stoi(rest.substr(15, 2)), second = std::stoi(rest.substr(18, 2));
  // A second of 60 is let through, as a leap second may be written that way. The day is not
  // checked against the length of its month.
  return day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 61;
}

TEST(CGIUtility, MIMEServerDateFormsAndValue) {
  // The clock is read before and after the calls, so the parsed time has to fall between the two
  // readings even if the second changes on the way.
  const time_t before = time(nullptr);
  const std::string http = Str(CGIUtility::MIMEServerDate(true));
  const std::string mime = Str(CGIUtility::MIMEServerDate(false));
  const time_t after = time(nullptr);
  ASSERT_TRUE(IsDate(http)) << http;
  ASSERT_TRUE(IsDate(mime, true)) << mime;
  // The text names the current moment: read it back with strptime and timegm.
  struct tm parsed {};
  ASSERT_NE(strptime(http.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
  // timegm reads the fields as UTC; mktime would apply the local time zone and move the value on
  // machines outside GMT.
  const time_t value = timegm(&parsed);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
  EXPECT_EQ(http.substr(5), mime.substr(0, mime.size() - 5) + "GMT");
  // python3 agrees on the form of the current date.
  const TestSupport::CommandResult r =
      TestSupport::RunCommand("python3 -c \"import email.utils,sys; sys.stdout.write(email.utils.formatdate("
                              "usegmt=True))\"");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(IsDate(r.output)) << r.output;
}

TEST(CGIUtility, MIMEServerDateOnManyThreads) {
  // Sixteen threads make 160000 calls in total. Bad dates are counted in an atomic and judged once
  // after the join, so a text torn by shared state shows up as a non-zero count.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        if (!IsDate(Str(CGIUtility::MIMEServerDate(true))))
          ++bad;
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CGIUtility, MIMEServerDateOfEachSecondGiven) {
  // Each thread keeps the text of the last second per form: moving on, back and between the forms must
  // still give the text of the second asked for.
  const time_t newYear = 1798761600; // 2027-01-01 00:00:00 GMT
  // The order of the rows is the test, and they must all run on one thread: the same second twice,
  // the other form of that second, one second forward in both forms, then back again. The last
  // row, newYear + 61, also moves the minute and gives 00:01:01.
  const struct {
    time_t now;
    bool http;
    const char* text;
  } cases[] = {
      {newYear - 1, true, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {newYear - 1, true, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {newYear - 1, false, "31 Dec 2026 23:59:59 +0000"},
      {newYear, true, "Fri, 01 Jan 2027 00:00:00 GMT"},
      {newYear, false, "01 Jan 2027 00:00:00 +0000"},
      {newYear - 1, true, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {newYear + 61, true, "Fri, 01 Jan 2027 00:01:01 GMT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(CGIUtility::MIMEServerDate(c.http, c.now)), c.text) << c.now << " " << c.http;
}

class RecordingWriter : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    writes.push_back(Str(text));
    // The text is stored before the comparison, so the size is the 1-based number of this write
    // and a failed write is recorded too. With failAt at 0 nothing matches, since the size is at
    // least 1 here.
    return writes.size() != failAt;
  }
  void SetStatus(uint32_t s, const UStringRef<UTF8>& text) override {
    status = s;
    statusText = Str(text);
    ++statusCalls;
  }
  std::vector<std::string> writes;
  std::size_t failAt = 0; // 1-based write that fails; 0 none
  // No test expects 999, so it shows that SetStatus was never called; 0 would not do, as failed
  // writes report it.
  uint32_t status = 999;
  std::string statusText;
  int statusCalls = 0;
};

const char kNoCache[] =
    "Cache-Control: no-cache\r\nCache-Control: private\r\nExpires: 0\r\nPragma: no-cache\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n";

// The head with its Date line (checked and removed).
std::string WithoutDate(const std::string& head) {
  const std::size_t at = head.find("Date: ");
  EXPECT_NE(at, std::string::npos) << head;
  // EXPECT_NE notes the failure but does not stop, so this return is needed before the position is
  // used in the arithmetic below.
  if (at == std::string::npos)
    return head;
  // The value begins 6 characters after at, past "Date: ", and ends before the line break. The
  // return skips that break as well, so no empty line is left that would look like the end of the
  // head.
  const std::size_t end = head.find("\r\n", at);
  EXPECT_TRUE(IsDate(head.substr(at + 6, end - at - 6))) << head;
  return head.substr(0, at) + head.substr(end + 2);
}

TEST(CGIUtility, TextResponseBytes) {
  RecordingWriter w;
  ASSERT_TRUE(CGIUtility::TextResponse(w, U8("hello"), 200, false, false));
  // The response goes out as two writes, head and then body, and the "5" in Content-Length is the
  // size of "hello".
  ASSERT_EQ(w.writes.size(), 2u);
  // WithoutDate accepts the Date line at any place in the head, so its position right after the
  // status line is checked separately here.
  EXPECT_EQ(w.writes[0].find("HTTP/1.1 200 OK\r\nDate: "), 0u);
  EXPECT_EQ(WithoutDate(w.writes[0]), std::string("HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\n"
                                                  "Content-Type: text/plain; charset=utf-8\r\n") +
                                          kNoCache +
                                          "Content-Length: 5\r\nx-kelvar-itclient-status: 1\r\n\r\n");
  EXPECT_EQ(w.writes[1], "hello");
  EXPECT_EQ(w.status, 200u);
  EXPECT_EQ(w.statusText, "hello");
}

TEST(CGIUtility, ResponseVariants) {
  // The rows vary one thing at a time around the same head. The x-kelvar-itclient-status line is 1
  // for the 200 rows and 0 when that flag is passed with 503, and is absent for the plain 404.
  // Leaving out the status line leaves out our Date line too. Extra headers land between
  // Content-Type and the cache lines.
  const struct {
    const char* what;
    int kind; // 0 text, 1 html, 2 text with client status 0
    uint32_t status;
    bool omitStatusLine;
    std::string headers;
    std::string body;
    std::string head; // without the Date line
    bool hasDate;
  } cases[] = {
      {"404 ends with the bare empty line", 0, 404, false, "", "missing",
       std::string(
           "HTTP/1.1 404 Not Found\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           kNoCache + "Content-Length: 7\r\n\r\n",
       true},
      {"extra headers with a Date suppress ours", 1, 200, false, "X-A: 1\r\nDate: yesterday\r\n", "<p/>",
       std::string("HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
                   "X-A: 1\r\nDate: yesterday\r\n") +
           kNoCache + "Content-Length: 4\r\nx-kelvar-itclient-status: 1\r\n\r\n",
       false},
      {"client status zero", 2, 503, false, "X-B: 2\r\n", "busy",
       std::string("HTTP/1.1 503 Service Unavailable\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nX-B: 2\r\n") +
           kNoCache + "Content-Length: 4\r\nx-kelvar-itclient-status: 0\r\n\r\n",
       true},
      {"no status line, no date", 0, 200, true, "", "",
       std::string("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n") + kNoCache +
           "Content-Length: 0\r\nx-kelvar-itclient-status: 1\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    bool ok = false;
    if (c.kind == 1)
      ok = CGIUtility::HTMLResponseWithHeaders(w, Ref(c.body), Ref(c.headers), c.status, c.omitStatusLine);
    else
      ok = CGIUtility::TextResponseWithHeaders(w, Ref(c.body), Ref(c.headers), c.status, c.omitStatusLine,
                                               c.kind == 2);
    ASSERT_TRUE(ok) << c.what;
    // An empty body is not written at all, so only the head arrives and w.writes[1] must not be
    // touched.
    ASSERT_EQ(w.writes.size(), c.body.empty() ? 1u : 2u) << c.what;
    // The row with its own "Date: yesterday" has hasDate false and is compared whole; WithoutDate
    // would reject that text as no date.
    EXPECT_EQ(c.hasDate ? WithoutDate(w.writes[0]) : w.writes[0], c.head) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(w.writes[1], c.body) << c.what;
    }
    EXPECT_EQ(w.status, c.status) << c.what;
    // On success the status text handed to the writer is the body itself, not a phrase such as
    // "OK".
    EXPECT_EQ(w.statusText, c.body) << c.what;
  }
}

TEST(CGIUtility, FailedWritesAreReported) {
  RecordingWriter head;
  head.failAt = 1;
  EXPECT_FALSE(CGIUtility::TextResponse(head, U8("hello"), 200, false, false));
  // One recorded write shows that the body is not attempted once the head has failed. The status
  // becomes 0 with a text naming the failed step, and it is set exactly once, so the 200 is not
  // reported first.
  EXPECT_EQ(head.writes.size(), 1u);
  EXPECT_EQ(head.status, 0u);
  EXPECT_EQ(head.statusText, "Unable to WriteClient header");
  EXPECT_EQ(head.statusCalls, 1);

  RecordingWriter body;
  // The head succeeds as write 1 and the body fails as write 2, which must give the text for the
  // body and again a single status call.
  body.failAt = 2;
  EXPECT_FALSE(CGIUtility::HTMLResponse(body, U8("<b>x</b>"), 200, false));
  EXPECT_EQ(body.writes.size(), 2u);
  EXPECT_EQ(body.status, 0u);
  EXPECT_EQ(body.statusText, "Unable to WriteClient body");
  EXPECT_EQ(body.statusCalls, 1);
}

} // namespace
