/*
 * Splits URL texts through URLInfo and compares the parts with tables of expected values. Part
 * turns a thrown InvalidURLInfoUse into a string that starts with "!", so one column of a table
 * holds either the text of a part or its error, and the presence tests are judged from that same
 * column. Two smaller tests cover opaque and relative paths, and the refusal of bytes above 0x7f
 * by both URLInfo and URL.
 */
#include "net/URLInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/URL.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;
using TestSupport::Utf8;

// What an accessor gives: the text, or the message of the error it throws.
std::string Part(const std::function<std::string()>& accessor) {
  // The accessor is passed as a function and called inside this try, because an argument of
  // EXPECT_EQ that throws would end the whole test. An exception of another type still gets out
  // and fails the test.
  try {
    return accessor();
  } catch (const InvalidURLInfoUse& e) {
    // The leading "!" tells an error from a part. This works as long as no expected part in the
    // table starts with "!".
    return std::string("!") + e.what();
  }
}

// These constants hold the mark added by Part and then the exact message, so rewording a message
// in URLInfo breaks the rows that use it.
const char* const kNoScheme = "!URLInfo: Attempt to use missing Scheme.";
const char* const kNoAuthority = "!URLInfo: Attempt to use missing Authority.";
const char* const kNoUserInfo = "!URLInfo: Attempt to use missing UserInfo.";
const char* const kNoHost = "!URLInfo: Attempt to use missing Host.";
const char* const kNoPort = "!URLInfo: Attempt to use missing Port.";
// Stands apart from kNoPort: here the URL does have port text, but it cannot be read as a number
// in range.
const char* const kBadPort = "!URLInfo: Invalid port number.";
const char* const kNoPath = "!URLInfo: Attempt to use missing Path.";
const char* const kNoQuery = "!URLInfo: Attempt to use missing Query.";
const char* const kNoFragment = "!URLInfo: Attempt to use missing Fragment.";

TEST(URLInfoTest, AccessorsOfEachPartOrTheirErrors) {
  const struct {
    const char* url;
    const char* scheme;
    const char* authority;
    // Rows without an authority expect kNoAuthority here, not kNoUserInfo: the user info lies
    // inside the authority, and the lack of the outer part is what gets reported.
    const char* userInfo;
    const char* host;
    // The host without its square brackets, "::1" for "[::1]"; other hosts are the same in both
    // columns.
    const char* unbracketed;
    // The number in decimal or one of two errors. "h:" counts as having no port, while "h:80x" has
    // a bad one. The limit is 32 bits: 4294967295 is accepted and 4294967296 is not.
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"s://h:8080/p?q#f", "s", "h:8080", kNoUserInfo, "h", "h", "8080", "/p", "q", "f"},
      // The user info's ":" is not the port separator.
      {"s://u:pw@h/p", "s", "u:pw@h", "u:pw", "h", "h", kNoPort, "/p", kNoQuery, kNoFragment},
      {"s://u:pw@h:1/", "s", "u:pw@h:1", "u:pw", "h", "h", "1", "/", kNoQuery, kNoFragment},
      // The last "@" before the path ends the user info.
      {"s://a@b@h/", "s", "a@b@h", "a@b", "h", "h", kNoPort, "/", kNoQuery, kNoFragment},
      {"s://[::1]:443/", "s", "[::1]:443", kNoUserInfo, "[::1]", "::1", "443", "/", kNoQuery, kNoFragment},
      {"s://[::1]/", "s", "[::1]", kNoUserInfo, "[::1]", "::1", kNoPort, "/", kNoQuery, kNoFragment},
      {"s://h:/", "s", "h:", kNoUserInfo, "h", "h", kNoPort, "/", kNoQuery, kNoFragment},
      {"s://h:80x/", "s", "h:80x", kNoUserInfo, "h", "h", kBadPort, "/", kNoQuery, kNoFragment},
      {"s://h:4294967296/", "s", "h:4294967296", kNoUserInfo, "h", "h", kBadPort, "/", kNoQuery, kNoFragment},
      {"s://h:4294967295", "s", "h:4294967295", kNoUserInfo, "h", "h", "4294967295", kNoPath, kNoQuery,
       kNoFragment},
      {"s://h:0/", "s", "h:0", kNoUserInfo, "h", "h", "0", "/", kNoQuery, kNoFragment},
      // Three slashes: an empty authority and an absolute path.
      {"s:///p", "s", "", kNoUserInfo, "", "", kNoPort, "/p", kNoQuery, kNoFragment},
      {"", kNoScheme, kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, kNoPath, kNoQuery, kNoFragment},
      // A "#" ends the query; a "?" inside the fragment belongs to it.
      {"s://h/p?a#b?c#d", "s", "h", kNoUserInfo, "h", "h", kNoPort, "/p", "a", "b?c#d"},
      {"s://h?q/r", "s", "h", kNoUserInfo, "h", "h", kNoPort, kNoPath, "q/r", kNoFragment},
      {"mailto:x@y", "mailto", kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, "x@y", kNoQuery,
       kNoFragment},
      // The "?" of an opaque URL is part of its path.
      {"mailto:x?y", "mailto", kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, "x?y", kNoQuery,
       kNoFragment},
      {"a/b", kNoScheme, kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, "a/b", kNoQuery, kNoFragment},
      // The first ":" after a "/" that is not at the start still ends the scheme.
      {"dir/a:b", "dir/a", kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, "b", kNoQuery, kNoFragment},
      {"/a:b", kNoScheme, kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, "/a:b", kNoQuery,
       kNoFragment},
      {"//h/p", kNoScheme, "h", kNoUserInfo, "h", "h", kNoPort, "/p", kNoQuery, kNoFragment},
      {"?y", kNoScheme, kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, kNoPath, "y", kNoFragment},
      {"#", kNoScheme, kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, kNoPath, kNoQuery, ""},
      {"s:", "s", kNoAuthority, kNoAuthority, kNoHost, kNoHost, kNoPort, kNoPath, kNoQuery, kNoFragment},
  };
  for (const auto& c : cases) {
    const std::string text = c.url;
    const URLInfo info(Utf8(text));
    SCOPED_TRACE(text);
    EXPECT_EQ(Part([&] { return Text(info.Scheme()); }), c.scheme);
    EXPECT_EQ(Part([&] { return Text(info.Authority().Text()); }), c.authority);
    EXPECT_EQ(Part([&] { return Text(info.UserInfo().Text()); }), c.userInfo);
    EXPECT_EQ(Part([&] { return Text(info.UHost()); }), c.host);
    EXPECT_EQ(Part([&] { return Text(info.UnbracketedHost()); }), c.unbracketed);
    EXPECT_EQ(Part([&] { return std::to_string(info.Port()); }), c.port);
    EXPECT_EQ(Part([&] { return Text(info.Path().Text()); }), c.path);
    EXPECT_EQ(Part([&] { return Text(info.Query().Text()); }), c.query);
    EXPECT_EQ(Part([&] { return Text(info.Fragment().Text()); }), c.fragment);
    // The presence tests agree with the accessors.
    EXPECT_EQ(info.HasScheme(), c.scheme[0] != '!');
    EXPECT_EQ(info.HasAuthority(), c.authority[0] != '!');
    EXPECT_EQ(info.HasUserInfo(), c.userInfo[0] != '!');
    // Compares the whole text, unlike its neighbours: kBadPort starts with "!" too, yet HasPort
    // must be true for "h:80x".
    EXPECT_EQ(info.HasPort(), std::string(c.port) != kNoPort);
    EXPECT_EQ(info.HasPath(), c.path[0] != '!');
    EXPECT_EQ(info.HasQuery(), c.query[0] != '!');
    EXPECT_EQ(info.HasFragment(), c.fragment[0] != '!');
    // A row without a host expects false here, so HasBracketedHost has to answer without throwing.
    EXPECT_EQ(info.HasBracketedHost(), c.host[0] == '[');
    EXPECT_EQ(Text(info.UTextWithoutFragment()), text.substr(0, text.find('#')));
  }
}

TEST(URLInfoTest, OpaqueAndRelativePaths) {
  const struct {
    const char* url;
    // True when a scheme is there and no "/" follows its colon, so "s:" is opaque but "s:/p" and
    // "a/b" are not.
    bool opaque;
    // Needs a path that does not start with "/". "s:" has no path at all and gives false, while in
    // "s:?q" the opaque text "?q" is the path and gives true.
    bool relativePath;
    // The text after the scheme's colon, without the fragment. A null pointer marks the rows
    // without a scheme, where the accessor throws.
    const char* schemeSpecific;
  } cases[] = {
      {"mailto:x@y#f", true, true, "x@y"},
      {"s:/p", false, false, "/p"},
      {"s://h/p?q", false, false, "//h/p?q"},
      {"a/b", false, true, nullptr},
      {"/a", false, false, nullptr},
      {"s:", true, false, ""},
      {"s:?q", true, true, "?q"},
  };
  for (const auto& c : cases) {
    const std::string text = c.url;
    const URLInfo info(Utf8(text));
    SCOPED_TRACE(c.url);
    EXPECT_EQ(info.IsOpaque(), c.opaque);
    EXPECT_EQ(info.HasRelativePath(), c.relativePath);
    // Tests for null and not for an empty text, since "s:" has a scheme-specific part that is "".
    if (c.schemeSpecific != nullptr)
      EXPECT_EQ(Text(info.SchemeSpecificPart().Text()), c.schemeSpecific);
    else
      EXPECT_THROW(info.SchemeSpecificPart(), NoSchemeError);
  }
}

TEST(URLInfoTest, BytesFromOutsideMustBeAscii) {
  // The two bytes are well-formed UTF-8, so it is being outside ASCII that counts, not being
  // malformed.
  EXPECT_THROW(URLInfo(ConstData("http://h/\xc3\xa9")), URLInfoNonAscii);
  EXPECT_THROW(URL(ConstData("http://h/\x80")), URLNonAscii);
  URL url;
  EXPECT_THROW(url = ConstData("\xff"), URLNonAscii);
  // The failed assignment must leave the URL with the empty text it had before.
  EXPECT_EQ(Text(url.UTextWithFragment()), "");
  EXPECT_EQ(Text(URLInfo(ConstData("http://h/x")).UHost()), "h");
}

} // namespace
