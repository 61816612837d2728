// The listing handler's two halves without a peer: the answer fields read from a head text as the fetch
// builds it, the request lines it writes, the URLs it makes of the parent's paths, and the listing query.

#include "gather/DirectoryHeaderHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ManyVersion.h"
#include "net/URLInfo.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The given fields must each end in their own line break, since the one added here is the blank
// line that ends the head.
std::string Head(const std::string& fields) {
  return "http/1.0 200 OK\r\n" + fields + "\r\n";
}

// The head text is destroyed on return, so the tests read the handler's members after their source
// has gone. The members must therefore hold the values themselves and not point into the head.
DirectoryHeaderHandler Read(const std::string& fields) {
  DirectoryHeaderHandler handler;
  const std::string head = Head(fields);
  handler.ProcessResponseHeader(Ref(head));
  return handler;
}

TEST(DirectoryHeaderHandlerTest, FieldsCountOnlyAtLineStartsInTheirOwnCaseAndTheFirstWins) {
  struct Case {
    const char* name;
    std::string fields;
    const char* fullsite;
  };
  // A name counts at the start of a line, and a bare LF is enough to start one. In the second row
  // the name first appears inside another field's value, so /wrong must be passed over. Blanks
  // before a value are dropped, those after it are part of it.
  const Case cases[] = {
      {"plain", "x-qrngather-fullsite-url: /a\r\n", "/a"},
      {"inside another value, then at a line start",
       "x-other: x-qrngather-fullsite-url: /wrong\r\nx-qrngather-fullsite-url: /right\r\n", "/right"},
      {"other letter case", "X-QRNGather-Fullsite-Url: /upper\r\n", ""},
      {"twice", "x-qrngather-fullsite-url: /first\r\nx-qrngather-fullsite-url: /second\r\n", "/first"},
      {"blanks and tabs skipped, trailing blanks kept", "x-qrngather-fullsite-url: \t /p  \r\n", "/p  "},
      {"after a bare LF", "x-other: 1\nx-qrngather-fullsite-url: /lf\r\n", "/lf"},
      {"missing", "x-qrngather-mdirlist-url: /m\r\n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Str(Read(c.fields).fullsiteUrl.Ref()), c.fullsite) << c.name;
}

// The same value is sent in a 64-bit and a 32-bit field, so each row shows both widths at once.
TEST(DirectoryHeaderHandlerTest, NumbersAreTheLeadingDigitsTakenModuloTheirWidth) {
  struct Case {
    std::string value;
    uint64_t fullsite;
    uint32_t serverVersion;
  };
  // 2^64 + 1 wraps to 1 in both fields, while 2^32 + 5 fits the 64-bit one and becomes 5 in the
  // other. Without a leading digit the result is 0. The last value is built with its length so
  // that the zero byte stays in it, and its literal is split so that the 7 is not taken into the
  // octal escape; reading stops at the zero byte with 42.
  const Case cases[] = {
      {"  \t123abc", 123u, 123u},
      {"a1", 0u, 0u},
      {"", 0u, 0u},
      {"18446744073709551617", 1u, 1u}, // 2^64 + 1
      {"4294967301", 4294967301u, 5u},  // 2^32 + 5
      {std::string("42\0"
                   "7",
                   4),
       42u, 42u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string& value = c.value;
    const DirectoryHeaderHandler h = Read("x-qrngather-fullsite-size: " + value + "\r\n" +
                                          "x-kelvar-directory-server-site-version: " + value + "\r\n");
    EXPECT_EQ(h.fullsiteSize, c.fullsite);
    EXPECT_EQ(h.serverSiteVersion, c.serverVersion);
  }
}

TEST(DirectoryHeaderHandlerTest, EveryFieldLandsInItsOwnMemberAndTextsAreCut) {
  // Longer than the limit for a stored field, so the handler must cut it to its first
  // kMaxFieldBytes bytes.
  const std::string longValue(3000, 'z');
  // The sizes 11, 12 and 13 and the texts all differ, so a value that landed in the wrong member
  // would show. The many-directory-list field is empty and followed directly by another line,
  // which must not be taken as its value.
  const DirectoryHeaderHandler h = Read("x-kelvar-directory-server-date: Tue, 01 Jan 2030\r\n"
                                        "x-qrn-http-local-addr: /files/\r\n"
                                        "x-qrngather-diffsite-url: /diff\r\n"
                                        "x-qrngather-diffsite-size: 11\r\n"
                                        "x-qrngather-fullsite-size: 12\r\n"
                                        "x-qrngather-mdirlist-url:\r\n"
                                        "x-qrngather-alldiffs-url: " +
                                        longValue +
                                        "\r\n"
                                        "x-qrngather-single-fullsite-url: /single\r\n"
                                        "x-qrngather-single-fullsite-size: 13\r\n"
                                        "content-length: 99\r\n");
  EXPECT_EQ(Str(h.serverDate.Ref()), "Tue, 01 Jan 2030");
  EXPECT_EQ(Str(h.httpLocalAddr.Ref()), "/files/");
  EXPECT_EQ(Str(h.diffsiteUrl.Ref()), "/diff");
  EXPECT_EQ(h.diffsiteSize, 11u);
  EXPECT_EQ(h.fullsiteSize, 12u);
  EXPECT_EQ(Str(h.mdirlistUrl.Ref()), "");
  EXPECT_EQ(Str(h.alldiffsUrl.Ref()), std::string(DirectoryHeaderHandler::kMaxFieldBytes, 'z'));
  EXPECT_EQ(Str(h.singleFullsiteUrl.Ref()), "/single");
  EXPECT_EQ(h.singleFullsiteSize, 13u);
  // The base still reads its own fields.
  EXPECT_EQ(h.ContentLength(), 99u);
  EXPECT_EQ(h.Status(), 200u);
  // A field that came empty gives an empty URL text, not the bare address of the parent.
  EXPECT_EQ(Str(h.GetManyDirListUrlString(URL(U8("http://p:1/x"))).Ref()), "");
}

TEST(DirectoryHeaderHandlerTest, OffersAreReachedOverTheListingRequestsSchemeHostAndPort) {
  // Only the path of each offer is used. A query and fragment are cut off, a full URL loses its
  // own scheme, host and port, nopath gets a leading slash, and other:m is read as the scheme
  // other with the path m.
  DirectoryHeaderHandler h = Read("x-qrngather-fullsite-url: /a/b?q#f\r\n"
                                  "x-qrn-http-local-addr: http://other.example:80/files/\r\n"
                                  "x-qrngather-alldiffs-url: /d%20e\r\n"
                                  "x-qrngather-single-fullsite-url: nopath?x\r\n"
                                  "x-qrngather-mdirlist-url: other:m?q#f\r\n");
  // Supplies scheme, host and port for all the results; its own path and query must not show up in
  // them.
  const URL request(U8("https://parent.example:52311/cgi-bin/list?url=x&Time=1"));
  EXPECT_EQ(Str(h.GetFullsiteUrlString(request).Ref()), "https://parent.example:52311/a/b");
  EXPECT_EQ(Str(h.GetHttpLocalAddrString(request).Ref()), "https://parent.example:52311/files/");
  EXPECT_EQ(Str(h.GetAllDiffsUrlString(request).Ref()), "https://parent.example:52311/d%20e");
  EXPECT_EQ(Str(h.GetSingleFullsiteUrlString(request).Ref()), "https://parent.example:52311/nopath");
  EXPECT_EQ(Str(h.GetManyDirListUrlString(request).Ref()), "https://parent.example:52311/m");
  // Not empty, but nothing is left once the query is cut off. That case throws, unlike the empty
  // text, which gives an empty result.
  h.singleFullsiteUrl = U8("?only=query");
  EXPECT_THROW(h.GetSingleFullsiteUrlString(request), NoPathError);
}

// Splits at CR LF and drops the line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    // Steps over both characters of the line end, so that start is the beginning of the next line,
    // or the size of the text after the last one.
    start = end + 2;
  }
  // Holds only if nothing follows the last CR LF. It has to be an EXPECT, because the ASSERT forms
  // return without a value and cannot be used in a function that returns one.
  EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
  return lines;
}

TEST(DirectoryHeaderHandlerTest, TheRequestLinesFollowTheBaseInTheirOrder) {
  struct Case {
    const char* name;
    SiteGatherParams request;
    std::vector<std::string> lines;
  };
  // The current many version 2,1 is at least as high as the requested 1,0 in every part, so the
  // current one is to be sent.
  SiteGatherParams held;
  held.committedVersion = 7;
  held.requestVersion = 9;
  held.deploymentSerialNumber = 31;
  held.currentManyVersion[0] = 2;
  held.currentManyVersion[1] = 1;
  held.requestedManyVersion[0] = 1;
  SiteGatherParams conflicting = held;
  // Now the requested version is higher in part 2 (5 against 0) but lower in part 0 (1 against 2).
  // Neither is ahead of the other, and the requested one is sent as 1,0,5: zeros between parts are
  // written, those after the last nonzero part are not.
  conflicting.requestedManyVersion[2] = 5;
  // For a site never gathered, the version line is sent with 0, while the lines for the many
  // version, the child version and the serial number are left out.
  const Case cases[] = {
      {"never gathered",
       SiteGatherParams(),
       {"x_kelvar_directory: signed", "Pragma: no-cache", "Cache-Control: no-cache",
        "x_kelvar_client_site_version: 0", "x_kelvar_last_server_date: <enterprisemirror>",
        "x_kelvar_client_valid: true"}},
      {"held, the current many version ahead",
       held,
       {"x_kelvar_directory: signed", "Pragma: no-cache", "Cache-Control: no-cache",
        "x_kelvar_client_site_version: 7", "x_kelvar_client_site_many_version: 2,1",
        "x_kelvar_child_site_version: 9", "x_kelvar_last_server_date: <enterprisemirror>",
        "x_kelvar_client_valid: true", "x_kelvar_deployment_serial_number: 31"}},
      {"conflicting many versions send the requested one",
       conflicting,
       {"x_kelvar_directory: signed", "Pragma: no-cache", "Cache-Control: no-cache",
        "x_kelvar_client_site_version: 7", "x_kelvar_client_site_many_version: 1,0,5",
        "x_kelvar_child_site_version: 9", "x_kelvar_last_server_date: <enterprisemirror>",
        "x_kelvar_client_valid: true", "x_kelvar_deployment_serial_number: 31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryHeaderHandler handler;
    handler.SetRequestFrom(c.request);
    CopiedUString<UTF8> head;
    handler.ProcessRequestHeader(head);
    std::vector<std::string> lines = Lines(Str(head.Ref()));
    // Must stop the test when there are no lines, since front and erase below need at least one.
    ASSERT_FALSE(lines.empty());
    // Only the beginning of this line is fixed here, so it is checked as a prefix and then removed
    // before the exact comparison. Searching backwards from position 0 can match nowhere but at
    // the start.
    EXPECT_EQ(lines.front().rfind("User-Agent: (Kelvar QRNGather ", 0), 0u) << lines.front();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
  // The all-ones committed version sends no version line.
  DirectoryHeaderHandler none;
  // This value differs from 0, for which the line is still sent, as the first case above shows.
  none.clientSiteVersion = DirectoryHeaderHandler::kNoClientSiteVersion;
  CopiedUString<UTF8> head;
  none.ProcessRequestHeader(head);
  EXPECT_EQ(Str(head.Ref()).find("x_kelvar_client_site_version"), std::string::npos);
}

TEST(DirectoryHeaderHandlerTest, TheListingQueryKeepsItsOrderAndAsksOnlyForWhatIsNotZero) {
  // The hash of the all-zero many version. It is part of the query even when no many version is
  // held.
  const std::string zeroSHA1 = Str(ManyVersionToSHA1(ManyVersionOfSize<128u>()).Ref());
  struct Case {
    const char* name;
    VersionOrCRC asked;
    uint32_t committed;
    uint32_t manyFirst;
    std::string query;
  };
  // Equal to the request's current many version in the rows where manyFirst is 1, so its hash is
  // the one expected there.
  ManyVersionOfSize<128u> one;
  one[0] = 1;
  const std::string oneSHA1 = Str(ManyVersionToSHA1(one).Ref());
  // A CRC or version of 0 counts as nothing asked. Expect404Flag appears in the rows where nothing
  // is asked, the committed version is 0 and no many version is held; a nonzero value in any of
  // the three removes it.
  const Case cases[] = {
      {"never gathered, nothing asked", VersionOrCRC(), 0, 0,
       "&ManyVersionSHA1=" + zeroSHA1 + "&Expect404Flag=true"},
      {"a CRC of 0", VersionOrCRC::CRC(0), 0, 0, "&ManyVersionSHA1=" + zeroSHA1 + "&Expect404Flag=true"},
      {"a CRC", VersionOrCRC::CRC(77), 0, 1, "&ManyVersionSHA1=" + oneSHA1 + "&ExpectedManyVersionCRC=77"},
      {"a version", VersionOrCRC::Integral(12), 3, 0, "&ManyVersionSHA1=" + zeroSHA1 + "&ExpectedVersion=12"},
      {"held, nothing asked", VersionOrCRC(), 3, 0, "&ManyVersionSHA1=" + zeroSHA1},
      {"a many version held", VersionOrCRC::Integral(0), 0, 1, "&ManyVersionSHA1=" + oneSHA1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteGatherParams request;
    // Holds a query and a fragment of its own. Its & and # must be written as %26 and %23, or the
    // ExpectedVersion=9 in it would read as a parameter of the listing query and the # would start
    // a fragment. The ? and = can stay.
    request.siteURL = U8("http://sites.example/cgi-bin/site?x=1&ExpectedVersion=9#f");
    request.requestedVersion = c.asked;
    request.committedVersion = c.committed;
    request.currentManyVersion[0] = c.manyFirst;
    EXPECT_EQ(Str(DirectoryListingURL(U8("http://parent:52311/cgi-bin/kvgather.exe"), request).Ref()),
              "http://parent:52311/cgi-bin/kvgather.exe?url=http://sites.example/cgi-bin/"
              "site?x=1%26ExpectedVersion=9%23f" +
                  c.query);
  }
}

} // namespace
