// The version questions to the python3 gather parent through the real parent requester, and the answering
// side's name/value answer.

#include "gather/ParentVersionQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gather/GatherParentSupport.h"
#include "gather/NameValueHttpHandler.h"
#include "gather/SiteURLQueryValue.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "support/NamedLogRecorder.h"

namespace {

using GatherParentTesting::GatherParent;
using ParentRequestTesting::Environment;
using TestSupport::Ref;
using TestSupport::Str;

// Registered while the statics are set up, before the tests run; googletest takes ownership of the
// object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

const char* const kSite = "http://sites.example:80/cgi-bin/kvgather/ExternalSite";

// Asks through a real RelayHTTPRequester, while parent_ answers from a script and keeps the
// requests it got for the test to read.
class ParentVersionQueryTest : public ParentRequestTesting::ParentRequestTest {
protected:
  void SetUp() override {
    ParentRequestTest::SetUp();
    // The parent's address is known only once parent_ runs, so it is set here for each test,
    // before the requester is built.
    SetParent(parent_.Url(""));
    requester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, stop_);
  }
  // Both texts go into the script as they are: the answer must itself be valid JSON, such as
  // {"status": 404}, and is given for that one command.
  void Answer(const std::string& command, const std::string& answer) const {
    parent_.Script(R"({"answers": {")" + command + R"(": )" + answer + "}}");
  }

  GatherParent parent_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  TestSupport::NamedLogRecorder log_;
};

TEST_F(ParentVersionQueryTest, TheSiteVersionIsTheAnswerHeadersDecimalValueInAnyLetterCase) {
  struct Case {
    // One or more JSON name/value pairs, put between the brackets of the "fields" array below.
    const char* field;
    bool crc;
    uint32_t expected;
  };
  // 4294967295 is the largest value a uint32_t holds. When the header comes twice the first one
  // counts, so 7 and not 8.
  const Case cases[] = {
      {R"(["X-QRN-SITEVERSION", "12"])", false, 12u},
      {R"(["x-qrn-siteversion", "4294967295"])", true, 4294967295u},
      {R"(["x-other", "5"], ["x-qrn-siteversion", "7"], ["x-qrn-siteversion", "8"])", false, 7u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Answer("-siteversion", std::string(R"({"fields": [)") + c.field + "]}");
    EXPECT_EQ(GetExpectedVersionOfParent(URL(Ref(kSite)), c.crc, *requester_), c.expected);
    const auto requests = parent_.Requests();
    ASSERT_FALSE(requests.empty());
    // The target is compared whole, which fixes the order of the keys, the site URL with its
    // slashes left alone, and useCRC being sent as 0 as well as 1.
    EXPECT_EQ(requests.back().target,
              std::string("/cgi-bin/kventerprise/qrngathermirror.exe/-siteversion?url=") + kSite +
                  (c.crc ? "&useCRC=1" : "&useCRC=0"));
  }
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(ParentVersionQueryTest, AnAnswerWithoutAUsableValueFailsTheQuestion) {
  struct Case {
    const char* name;
    std::string answer;
    const char* reason;
  };
  // 70000 is above the 65536 bytes an answer may have; it is tried once as the size of the body
  // and once as the length of a header value.
  const std::string huge(70000, '1');
  // The status code does not settle the matter: the 404 fails with the same message as an ordinary
  // answer that lacks the header.
  const Case cases[] = {
      {"missing", R"({"fields": [["x-qrn-rootserver-siteversion", "3"]]})",
       "Parent response did not contain a site version"},
      {"empty", R"({"head": "x-qrn-siteversion:\r\n"})", "Parent response did not contain a site version"},
      {"letters", R"({"fields": [["x-qrn-siteversion", "abc"]]})", ""},
      {"a sign", R"({"fields": [["x-qrn-siteversion", "-3"]]})", ""},
      {"above 32 bits", R"({"fields": [["x-qrn-siteversion", "4294967296"]]})", ""},
      {"404 without the header", R"({"status": 404})", "Parent response did not contain a site version"},
      {"an answer over 64 KiB", R"({"fields": [["x-qrn-siteversion", "1"]], "bodysize": 70000})", "65536"},
      {"a value over 64 KiB", R"({"fields": [["x-qrn-siteversion", ")" + huge + R"("]]})", "65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("-siteversion", c.answer);
    // The caller sees one exception type whatever went wrong; the particular reason is found in
    // the critical line only.
    EXPECT_THROW(GetExpectedVersionOfParent(URL(Ref(kSite)), false, *requester_),
                 UnableToGetVersionFromParent);
    const auto critical = log_.Take("critical");
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("GetExpectedVersionOfParent Error: ", 0), 0u) << critical[0];
    EXPECT_NE(critical[0].find(c.reason), std::string::npos) << critical[0];
  }
}

TEST_F(ParentVersionQueryTest, ARefusedParentFailsTheQuestion) {
  // Kept alive to the end of the test, so that the port goes on refusing.
  const GatherParentTesting::RefusingPort refusing;
  SetParent("http://127.0.0.1:" + std::to_string(refusing.Port()));
  EXPECT_THROW(GetExpectedVersionOfParent(URL(Ref(kSite)), false, *requester_), UnableToGetVersionFromParent);
  EXPECT_EQ(log_.Take("critical").size(), 1u);
}

TEST_F(ParentVersionQueryTest, TheRootQuestionAsksWithItsOwnCommandAndHeader) {
  // Both headers are in the answer with different values, so reading the wrong one would give "1".
  // The value comes back as text here, not as a number.
  Answer("-rootversion",
         R"({"fields": [["x-qrn-rootserver-siteversion", "99"], ["x-qrn-siteversion", "1"]]})");
  EXPECT_EQ(Str(RequestVersionFromParent(URL(Ref(kSite)), "-rootversion", "x-qrn-rootserver-siteversion",
                                         true, *requester_)
                    .Ref()),
            "99");
  EXPECT_EQ(parent_.Requests().back().target,
            std::string("/cgi-bin/kventerprise/qrngathermirror.exe/-rootversion?url=") + kSite + "&useCRC=1");
}

TEST_F(ParentVersionQueryTest, ASiteURLCannotAddKeysToTheQuestion) {
  Answer("-siteversion", R"({"fields": [["x-qrn-siteversion", "4"]]})");
  // If the & went out as it is, the parent would see a second useCRC and an ExpectedVersion key.
  // As %26 they remain part of the url value, and the # sent as %23 cannot cut off the rest of the
  // query. The ? and = stay, since they end nothing inside a value.
  const std::string site = "http://sites.example/site?a=1&ExpectedVersion=9&useCRC=1#x";
  EXPECT_EQ(GetExpectedVersionOfParent(URL(Ref(site)), false, *requester_), 4u);
  EXPECT_EQ(parent_.Requests().back().target,
            "/cgi-bin/kventerprise/qrngathermirror.exe/-siteversion?url=http://sites.example/"
            "site?a=1%26ExpectedVersion=9%26useCRC=1%23x&useCRC=0");
}

TEST(SiteURLQueryValueTest, OnlyTheBytesThatBreakAQueryAreEncoded) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The plus sign is encoded because a query reader may take it for a blank, and the percent sign
  // because %e would otherwise look like the start of an escape. Control bytes and those from 0x7F
  // up become two upper-case hex digits, one escape for each byte.
  const Case cases[] = {
      {"http://h:52311/cgi-bin/kvgather/Site?x=1", "http://h:52311/cgi-bin/kvgather/Site?x=1"},
      {"a&b#c+d%e f", "a%26b%23c%2Bd%25e%20f"},
      {std::string("\x01\x7f\x80\xff\t", 5), "%01%7F%80%FF%09"},
      {"~=;:/?@!$'()*,", "~=;:/?@!$'()*,"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SiteURLQueryValue(Ref(c.in)), c.out) << c.in;
}

// Collects all that is written, head and body in one string, and keeps the status number without
// its text. WriteClient returns true, so the handler never sees a failing client.
class RecordingWriter : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    written += Str(text);
    return true;
  }
  void SetStatus(uint32_t s, const UStringRef<UTF8>&) override { status = s; }
  std::string written;
  uint32_t status = 0;
};

TEST(NameValueHttpHandlerTest, EachPairGoesOnceAsAHeaderLineAndOnceAsABodyLine) {
  struct Case {
    NameValueHttpHandler::Pairs pairs;
    std::string lines;
  };
  // The pairs keep the order they were given in: b stays before a. No pairs at all still make a
  // complete answer with an empty body.
  const Case cases[] = {
      {{}, ""},
      {{{U8("x-qrn-siteversion"), U8("12")}}, "x-qrn-siteversion: 12\r\n"},
      {{{U8("b"), U8("2")}, {U8("a"), U8("1")}}, "b: 2\r\na: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    RecordingWriter writer;
    EXPECT_TRUE(NameValueHttpHandler::HttpResponse(writer, c.pairs));
    EXPECT_EQ(writer.status, 200u);
    const std::size_t end = writer.written.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The head keeps the break of its last line, so a search for a line with its "\r\n" also finds
    // the last one; the body starts behind the four bytes of the blank line.
    const std::string head = writer.written.substr(0, end + 2);
    const std::string body = writer.written.substr(end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // The length counts the line breaks too: the two short pairs make 6 + 6 = 12 bytes.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.lines.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(body, c.lines);
    if (!c.lines.empty()) {
      // The leading break ties the match to the start of a header line, and searching for all
      // lines at once shows that they stand together and in order.
      EXPECT_NE(head.find("\r\n" + c.lines), std::string::npos) << head;
    }
  }
}

} // namespace
