// Cookie headers written and read; python3's http.cookies and email.utils judge what the writer makes.

#include "httpserver/HTTPCookies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/StructuredField.h"
#include "support/TextTestSupport.h"

namespace {

// A fixed clock passed to the writer makes each Expires text exact: 09:00:00 plus a max age of
// 3600 gives 10:00:00.
const Instant kNineOClock(TimeObject(DateRecord(15, Month::December, 2026), TimeOfDay(9, 0, 0), TimeZone()));

// Collects the values in header order, one entry for each field, so that repeated Set-Cookie
// fields can be told apart from a single one.
std::vector<std::string> SetCookieValues(const HTTPHeaders& headers) {
  std::vector<std::string> values;
  for (auto field = headers.begin(); !(field == headers.end()); ++field)
    if (EqualIgnoringCase<UTF8>(field.Name(), U8("Set-Cookie")))
      values.push_back(TestSupport::Str(field.Value()));
  return values;
}

// Gives the value only if exactly one field was written; otherwise the text names the count, so a
// failed comparison shows what happened.
std::string Written(const HTTPCookie& cookie) {
  HTTPHeaders headers;
  AddSetCookieHeader(headers, cookie, kNineOClock);
  const std::vector<std::string> values = SetCookieValues(headers);
  return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

// python3's output for a program given the text as its argument.
std::string Python(const std::string& program, const std::string& argument) {
  // The argument goes to the shell in single quotes, and a quote inside it becomes '\'' (close,
  // escaped quote, reopen). The program stands in double quotes instead, so it must not contain
  // double quotes, dollar signs or backquotes.
  std::string quoted = "'";
  for (char c : argument)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = popen(("python3 -c \"" + program + "\" " + quoted).c_str(), "r");
  if (p == nullptr)
    return "popen failed";
  std::string out;
  char buffer[512];
  // Only standard output is read and the exit status is dropped. A Python exception therefore
  // shows up as missing output, which fails the caller's comparison.
  while (std::fgets(buffer, sizeof buffer, p) != nullptr)
    out += buffer;
  pclose(p);
  return out;
}

TEST(HTTPCookies, SetCookieValuesAsWritten) {
  struct Case {
    HTTPCookie cookie;
    std::string text;
  };
  TimeObject later(Instant(kNineOClock) + TimeInterval::Second(), TimeZone());
  // A value is written in quotes, but an empty one leaves just "n=;". Expires is worked out from
  // the clock and the max age, so a date set directly writes nothing. A max age of 0 still counts
  // as set and expires at the clock's own time. 86400 * 17 is 1468800 seconds, which carries 15
  // December over the year's end to 1 January.
  const Case cases[] = {
      {HTTPCookie(U8("sid")).Value(U8("abc")).Secure(true).HTTPOnly(true).MaxAge(3600),
       "sid=\"abc\";Secure;HttpOnly;Max-Age=3600;Expires=Tue, 15 Dec 2026 10:00:00 +0000;"},
      {HTTPCookie(U8("n")), "n=;"},
      {HTTPCookie(U8("n")).Value(U8("v")).Expires(later), "n=\"v\";"},
      {HTTPCookie(U8("n")).Value(U8("v")).Path(U8("/x")).Domain(U8("a.b")).Comment(U8("c")).Version(1).MaxAge(
           0),
       "n=\"v\";Path=/x;Domain=a.b;Comment=c;Version=1;Max-Age=0;Expires=Tue, 15 Dec 2026 09:00:00 +0000;"},
      {HTTPCookie(U8("n")).Value(U8("v")).MaxAge(86400 * 17),
       "n=\"v\";Max-Age=1468800;Expires=Fri, 01 Jan 2027 09:00:00 +0000;"},
      // SameSite last, after Expires.
      {HTTPCookie(U8("s")).Value(U8("t")).HTTPOnly(true).MaxAge(60).SameSite(U8("Strict")),
       "s=\"t\";HttpOnly;Max-Age=60;Expires=Tue, 15 Dec 2026 09:01:00 +0000;SameSite=Strict;"},
      {HTTPCookie(U8("s")).Value(U8("t")).SameSite(U8("Lax")), "s=\"t\";SameSite=Lax;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Written(c.cookie), c.text);

  HTTPHeaders headers;
  AddSetCookieHeader(headers, HTTPCookie(), kNineOClock);
  AddSetCookieHeader(headers, HTTPCookie().Value(U8("v")), kNineOClock);
  EXPECT_TRUE(headers.IsEmpty()) << "a cookie without a name adds nothing";
  // Each call adds a field of its own and replaces none, so two cookies give two values in call
  // order.
  AddSetCookieHeader(headers, HTTPCookie(U8("a")).Value(U8("1")), kNineOClock);
  AddSetCookieHeader(headers, HTTPCookie(U8("b")).Value(U8("2")));
  EXPECT_EQ(SetCookieValues(headers), (std::vector<std::string>{"a=\"1\";", "b=\"2\";"}));
}

TEST(HTTPCookies, PythonReadsWhatTheWriterMakes) {
  // The program splits this text at ";Expires=" into exactly two parts; if the date were missing
  // or written twice, the unpacking would raise and the output would not match.
  const std::string text =
      Written(HTTPCookie(U8("sid")).Value(U8("abc")).Secure(true).HTTPOnly(true).Path(U8("/d")).MaxAge(3600));
  // http.cookies takes dates only in the GMT form, so the date is judged by email.utils on its own and the
  // rest by SimpleCookie.
  const std::string program = "import sys, email.utils, http.cookies\n"
                              "t = sys.argv[1]\n"
                              "head, date = t.split(';Expires=')\n"
                              "c = http.cookies.SimpleCookie(); c.load(head)\n"
                              "m = c['sid']\n"
                              "print(m.value, m['path'], m['secure'], m['httponly'], m['max-age'], "
                              "email.utils.parsedate_to_datetime(date.rstrip(';')).isoformat())\n";
  EXPECT_EQ(Python(program, text), "abc /d True True 3600 2026-12-15T10:00:00+00:00\n") << text;
  // The space in the value gets through because the writer quotes it; SimpleCookie removes the
  // quotes again.
  const std::string plain =
      Written(HTTPCookie(U8("n")).Value(U8("a b")).Domain(U8("x.y")).Comment(U8("hi")).Version(1));
  EXPECT_EQ(Python("import sys, http.cookies\nc = http.cookies.SimpleCookie(); c.load(sys.argv[1])\n"
                   "m = c['n']\nprint(m.value, m['domain'], m['comment'], m['version'])\n",
                   plain),
            "a b x.y hi 1\n")
      << plain;
}

// The odd case of the name shows that the Cookie header is found whatever its case, unlike
// set-cookie below.
std::vector<HTTPCookie> Cookies(const std::string& value) {
  HTTPHeaders headers;
  headers.Add(U8("cOOKIE"), TestSupport::Ref(value));
  return GetHTTPCookies(headers);
}

std::string Pairs(const std::vector<HTTPCookie>& cookies) {
  std::string out;
  for (const HTTPCookie& c : cookies)
    out += "[" + TestSupport::Str(c.name.Ref()) + "=" + TestSupport::Str(c.value.Ref()) + "]";
  return out;
}

TEST(HTTPCookies, CookieHeaderReading) {
  // Without a header the result is one cookie with empty name and value, not an empty list, so
  // callers can't test for absence with empty(). The "" and ";" rows give the same.
  EXPECT_EQ(Pairs(GetHTTPCookies(HTTPHeaders())), "[=]");
  struct Case {
    std::string header, pairs;
  };
  // Outside quotes only the last word of a name or value is kept: "1.5" leaves 5, "x.y" leaves y
  // and "hello world" leaves world. A quoted string stays whole with its escapes undone. Parts in
  // parentheses or square brackets are skipped, and an empty part between semicolons adds no
  // cookie.
  const Case cases[] = {
      {"a=1; b=2", "[a=1][b=2]"},
      {"a=1;", "[a=1]"},
      {"a=1;;b=2", "[a=1][b=2]"},
      {"a=1.5", "[a=5]"},
      {"x.y=1", "[y=1]"},
      {"a=\"1.5\"", "[a=1.5]"},
      {"a=hello world", "[a=world]"},
      {"a=\"hello world\"", "[a=hello world]"},
      {"a=\"say \\\"hi\\\"\"", "[a=say \"hi\"]"},
      {"\ta = 1 ;\tb=", "[a=1][b=]"},
      {"a=1(comment); b=[literal]2", "[a=1][b=2]"},
      {"sid=\xc3\xa9t\xc3\xa9", "[sid=\xc3\xa9t\xc3\xa9]"},
      {"", "[=]"},
      {";", "[=]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Pairs(Cookies(c.header)), c.pairs) << c.header;
  // Control characters refuse the whole header. The explicit length of 4 keeps the NUL inside the
  // last string, which would otherwise end at "a".
  for (const std::string& bad : {std::string("a=1\x01"), std::string("a=\r\n1"), std::string("a\0=1", 4)})
    EXPECT_THROW(Cookies(bad), InvalidMIMEData);

  // Writing and reading agree for plain names and values.
  HTTPHeaders headers;
  // Here all cookies share one field and plain values go without quotes, unlike in Set-Cookie.
  AddCookieHeader(headers, {HTTPCookie(U8("a")).Value(U8("1")), HTTPCookie(U8("b")).Value(U8("2"))});
  EXPECT_EQ(TestSupport::Str(headers.ValueOrEmpty(U8("cookie"))), "a=1;b=2;");
  EXPECT_EQ(Pairs(GetHTTPCookies(headers)), "[a=1][b=2]");
  HTTPHeaders none;
  // An empty list still adds the field, with an empty value.
  AddCookieHeader(none, std::vector<HTTPCookie>());
  EXPECT_TRUE(none.Contains(U8("Cookie")));
  EXPECT_EQ(TestSupport::Str(none.ValueOrEmpty(U8("Cookie"))), "");
}

TEST(HTTPCookies, CookieCountIsLimited) {
  std::string many;
  for (uint32_t i = 0; i < HTTPCookieReceiver::kMaximumCookies; ++i)
    many += "c" + std::to_string(i) + "=v;";
  // The text ends in a semicolon, and the empty part after it does not count, so exactly the
  // maximum passes; one more cookie throws.
  EXPECT_EQ(Cookies(many).size(), HTTPCookieReceiver::kMaximumCookies);
  EXPECT_THROW(Cookies(many + "x=y"), InvalidMIMEData);
  // 800 KB of "a;", straight through the receiver: refused once the list is full.
  std::string huge;
  for (int i = 0; i < 400000; ++i)
    huge += "a;";
  std::vector<HTTPCookie> cookies;
  HTTPCookieReceiver receiver;
  StructuredFieldMaker maker;
  EXPECT_THROW(StartReceiveAndEnd(maker(receiver.CookieReader(cookies)),
                                  ConstData(huge.data(), static_cast<uint32_t>(huge.size()))),
               InvalidMIMEData);
  // The receiver fills the caller's list as it reads, so the cookies taken before the throw remain
  // there, and the list never grows past the limit.
  EXPECT_EQ(cookies.size(), HTTPCookieReceiver::kMaximumCookies);
}

// Each field gives one cookie, in header order. Attribute names match in any case, as PATH does,
// and the last-word rule for unquoted text applies to their values too.
TEST(HTTPCookies, SetCookieHeaderReading) {
  HTTPHeaders headers;
  headers.Add(U8("set-cookie"), U8("sid=\"abc\"; Path=/; Max-Age=60"));
  headers.Add(U8("set-cookie"), U8("n=v; PATH=/x; Domain=a.b; Secure; httponly=1; max-age=x1"));
  headers.Add(U8("set-cookie"), U8("e=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT"));
  headers.Add(U8("set-cookie"), U8("e=2; Expires=20270609T101814; secure=yes"));
  headers.Add(U8("set-cookie"), U8("m=1; Max-Age=18446744073709551615"));
  const std::vector<HTTPCookie> cookies = GetHTTPSetCookies(headers);
  ASSERT_EQ(cookies.size(), 5u);
  EXPECT_EQ(TestSupport::Str(cookies[0].name.Ref()), "sid");
  EXPECT_EQ(TestSupport::Str(cookies[0].value.Ref()), "abc");
  EXPECT_EQ(TestSupport::Str(cookies[0].path.Ref()), "/");
  EXPECT_EQ(cookies[0].maxAge, 60u);
  EXPECT_FALSE(cookies[0].secure);

  EXPECT_EQ(TestSupport::Str(cookies[1].path.Ref()), "/x");
  // The unquoted a.b is cut to its last word, as in the Cookie header.
  EXPECT_EQ(TestSupport::Str(cookies[1].domain.Ref()), "b");
  EXPECT_FALSE(cookies[1].secure) << "a bare attribute word sets nothing";
  // A flag needs some value to be set: "httponly=1" and "secure=yes" count, the lone "Secure" does
  // not.
  EXPECT_TRUE(cookies[1].httpOnly);
  // A max age that is not a number, here x1, is left as not set and does not refuse the cookie.
  EXPECT_EQ(cookies[1].maxAge, HTTPCookie::kNotSet);

  const HTTPCookie defaults;
  EXPECT_TRUE(cookies[2].expires == defaults.expires) << "only GMT is left of the date";
  // The default expiry is the start of 1970, so that instant stands for a cookie without a usable
  // date.
  EXPECT_TRUE(cookies[2].expires == TimeObject(Instant::Jan_1_1970_GMT(), TimeZone()));
  EXPECT_TRUE(cookies[3].secure);
  // 18446744073709551615 is the largest 64-bit value and equals kNotSet, so this max age can't be
  // told from a missing one.
  EXPECT_EQ(cookies[4].maxAge, HTTPCookie::kNotSet) << "all bits set means not set";
  EXPECT_EQ(defaults.version, HTTPCookie::kNotSet);

  // Only the exact lower-case name is read.
  HTTPHeaders mixed;
  mixed.Add(U8("Set-Cookie"), U8("a=1"));
  EXPECT_TRUE(GetHTTPSetCookies(mixed).empty());
  HTTPHeaders bad;
  bad.Add(U8("set-cookie"), U8("a=\x7f\x02"));
  // As with Cookie, a control character throws for the whole call instead of dropping the one
  // cookie.
  EXPECT_THROW(GetHTTPSetCookies(bad), InvalidMIMEData);
}

} // namespace
