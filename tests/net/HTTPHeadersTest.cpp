/*
 * Checks the header collection and the free functions that take apart the head of an HTTP
 * response. A collection is read back through Fields as plain string pairs and compared whole, so
 * order, spelling and repeated names are tested together. The size bound is a static of the class,
 * shared by the whole process, so tests lower it only through LimitGuard. The StatusLine tests are
 * mostly tables that pair a text with the pieces expected from it.
 */
#include "net/HTTPHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/Numerals.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::Str;

// Hands over the string's own bytes as a pointer pair, so an empty string or one with zero bytes
// keeps its length. The string has to stay alive while the pointers are in use.
UStringRef<UTF8> View(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

std::vector<std::pair<std::string, std::string>> Fields(const HTTPHeaders& h) {
  std::vector<std::pair<std::string, std::string>> out;
  // Gives one pair per value, not per name: a name held with two values comes out twice.
  for (auto it = h.begin(); !(it == h.end()); ++it)
    out.emplace_back(Str(it.Name()), Str(it.Value()));
  return out;
}

// Restores the process-wide bound.
class LimitGuard {
public:
  // saved_ is set before the body writes the new bound, so the destructor puts back the earlier
  // one, also when an ASSERT returns or an exception leaves the scope.
  explicit LimitGuard(uint32_t limit) : saved_(HTTPHeaders::m_headersTotalSizeLimit) {
    HTTPHeaders::m_headersTotalSizeLimit = limit;
  }
  ~LimitGuard() { HTTPHeaders::m_headersTotalSizeLimit = saved_; }

private:
  uint32_t saved_;
};

TEST(HTTPHeaders, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  HTTPHeaders h;
  // The second Add differs only in case, so it joins the first entry: ValueOrEmpty gives the
  // earlier value, and both values are listed under the first spelling.
  h.Add(U8("Content-Type"), U8("text/html")).Add(U8("content-type"), U8("text/plain"));
  EXPECT_EQ(Str(h.ValueOrEmpty(U8("CONTENT-TYPE"))), "text/html");
  const auto it = h.find(U8("CONTENT-type"));
  ASSERT_FALSE(it == h.end());
  EXPECT_EQ(it.Values().size(), 2u);
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"},
                                                                         {"Content-Type", "text/plain"}}));
  EXPECT_TRUE(h.ValueOrEmpty(U8("Missing")).IsEmpty());
  EXPECT_TRUE(h.find(U8("Missing")) == h.end());
}

TEST(HTTPHeaders, IteratesNamesInCaseInsensitiveOrderAndValuesInArrivalOrder) {
  HTTPHeaders h;
  // "b" arrives first but is listed last, while "a" joins "A" behind the value already there.
  h.Add(U8("b"), U8("1")).Add(U8("A"), U8("2")).Add(U8("a"), U8("3"));
  EXPECT_EQ(Fields(h),
            (std::vector<std::pair<std::string, std::string>>{{"A", "2"}, {"A", "3"}, {"b", "1"}}));
  // The empty name sorts first; "_" (0x5F) sorts after letters once lower-cased, as byte order says.
  HTTPHeaders g;
  g.Add(U8("_x"), U8("u")).Add(U8("Zed"), U8("z")).Add(U8(""), U8("e"));
  EXPECT_EQ(Fields(g),
            (std::vector<std::pair<std::string, std::string>>{{"", "e"}, {"_x", "u"}, {"Zed", "z"}}));
}

TEST(HTTPHeaders, NameStartingWithFindsAPrefixAmongItsNeighbours) {
  HTTPHeaders h;
  // In sorted order these are Accept, Host, x-qrm, X-QRN-Dynamic-Enabled, x-qrnz. The prefix
  // "x-qrn-e" would fall between the last two and must not match either of them.
  h.Add(U8("Host"), U8("h")).Add(U8("X-QRN-Dynamic-Enabled"), U8("1")).Add(U8("x-qrm"), U8("m"));
  h.Add(U8("x-qrnz"), U8("z")).Add(U8("Accept"), U8("*/*"));
  const struct {
    const char* prefix;
    bool expected;
  } cases[] = {
      {"x-qrn-", true},
      {"X-QRN-DYNAMIC-ENABLED", true},
      {"x-qrn-dynamic-enabled-", false},
      {"x-qrn-e", false},
      {"x-qrn", true},
      {"x-qro", false},
      {"a", true},
      {"", true},
      {"zz", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.ContainsNameStartingWith(View(c.prefix)), c.expected) << c.prefix;
  // A name that only sorts next to the prefix is not a match.
  HTTPHeaders g;
  g.Add(U8("x-qrnz"), U8("z")).Add(U8("x-qrm-a"), U8("m"));
  EXPECT_FALSE(g.ContainsNameStartingWith(U8("x-qrn-")));
  // An empty prefix matches any name, but there has to be a name.
  EXPECT_FALSE(HTTPHeaders().ContainsNameStartingWith(U8("")));
}

TEST(HTTPHeaders, OverrideWithReplacesWholeValueLists) {
  HTTPHeaders h;
  h.Add(U8("X"), U8("1")).Add(U8("X"), U8("2")).Add(U8("Keep"), U8("k"));
  HTTPHeaders other;
  other.Add(U8("x"), U8("3")).Add(U8("New"), U8("n"));
  // Both values of "X" give way to the single "3" although the other side spells it "x"; "Keep" is
  // not in the other collection and survives.
  h.OverrideWith(other);
  EXPECT_EQ(Fields(h),
            (std::vector<std::pair<std::string, std::string>>{{"Keep", "k"}, {"New", "n"}, {"X", "3"}}));
}

TEST(HTTPHeaders, SizeLimitRefusesAndLeavesTheCollectionUnchanged) {
  const std::string big(900 * 1024, 'v');
  {
    LimitGuard guard(800 * 1024);
    HTTPHeaders h;
    try {
      h.Add(U8("X-Big"), View(big));
      FAIL() << "no exception";
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(Str(e.uwhat()), "The maximun allowed size for HTTP headers has been reached.");
    }
    // The refused Add must leave neither a name without values nor a charge for its size.
    EXPECT_TRUE(h.IsEmpty());
    EXPECT_EQ(h.EstimatedSize(), 0u);
    EXPECT_THROW(HTTPHeaders::CheckHeadersSizeLimit(big), ExceptionPL);
  }
  // The guard's scope has ended, so the bound must be back at the largest uint32_t; the 900 KiB
  // value refused above now fits.
  ASSERT_EQ(HTTPHeaders::m_headersTotalSizeLimit, 4294967295u);
  HTTPHeaders h;
  h.Add(U8("X-Big"), View(big));
  EXPECT_EQ(h.ValueOrEmpty(U8("x-big")).SizeInUnits(), big.size());
  EXPECT_NO_THROW(HTTPHeaders::CheckHeadersSizeLimit(big));
}

TEST(HTTPHeaders, RunningTotalCoversWhatIsHeldAcrossManyAdds) {
  LimitGuard guard(64 * 1024);
  HTTPHeaders h;
  std::size_t held = 0;
  int added = 0;
  try {
    for (int i = 0; i < 100000; ++i) {
      const std::string name = "X-" + std::to_string(i % 37);
      const std::string value(i % 50, 'a');
      h.Add(View(name), View(value));
      // The least the collection can hold: every value, but a name only the first time, in rounds
      // 0 to 36. Round 0 adds "X-0" with an empty value, 3 bytes; round 37 adds 37 bytes to the
      // same name. A refused Add throws before this line and is not counted.
      held += value.size() + (i < 37 ? name.size() : 0);
      ++added;
    }
    FAIL() << "the bound was never reached";
  } catch (const ExceptionPL&) {
  }
  // Keeps the estimate from charging far too much per entry, which would pass the two checks
  // below.
  EXPECT_GT(added, 100);
  EXPECT_LE(h.EstimatedSize(), 64u * 1024u);
  EXPECT_GE(h.EstimatedSize(), held);
  // A copy is charged no less than the original holds.
  const HTTPHeaders copy = h;
  EXPECT_EQ(Fields(copy), Fields(h));
  EXPECT_GE(copy.EstimatedSize(), held);
}

TEST(HTTPHeaders, FromHeaderTextUpToTheEmptyLine) {
  // The line that starts with a tab continues "1" and is joined with one space, the line without a
  // colon is dropped, and the empty line ends the fields, so "After" is not taken.
  const HTTPHeaders h(
      U8("Content-Type: text/plain\r\nX-A: 1\r\n\t2\r\nx-a:3\r\nbad line\r\n\r\nAfter: body\r\n"));
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{
                           {"content-type", "text/plain"}, {"x-a", "1 2"}, {"x-a", "3"}}));
  LimitGuard guard(100);
  EXPECT_THROW(HTTPHeaders(View("A: " + std::string(200, 'a') + "\r\n")), ExceptionPL);
}

TEST(StatusLine, CodeAndReasonPhrase) {
  // The protocol name may be in either case, a tab or several spaces may separate the parts, and
  // the reason ends at the line break or is empty.
  const struct {
    const char* line;
    HTTP::StatusCode code;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"http/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1\t301  Moved Permanently\r\nLocation: x", 301, "Moved Permanently"},
      {"HTTP/2 204", 204, ""},
      {"Http/1.1 418 ", 418, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseStatusCode(View(c.line)), c.code);
    EXPECT_EQ(Str(ParseReasonPhrase(View(c.line))), c.reason);
  }
  // Without a protocol name at the start or a code after it, the code throws while the reason is
  // just empty.
  for (const char* bad : {"ICY 200 OK", "HTTP", "", "XHTTP/1.1 200 OK"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseStatusCode(View(bad)), NoHTTPStatusCode);
    EXPECT_TRUE(ParseReasonPhrase(View(bad)).IsEmpty());
  }
  EXPECT_THROW(ParseStatusCode(U8("HTTP/1.1 OK")), NotANumeral);
}

TEST(StatusLine, SplitOfTheHead) {
  // One line break is cut off: "\r\n" and "\n\r" count as one, as does a single character, but
  // "\n\n" is two, so the second stays in the rest.
  const struct {
    std::string text, status, rest;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", "HTTP/1.1 200 OK", "A: 1\r\n"},
      {"HTTP/1.1 200 OK\n\rA: 1", "HTTP/1.1 200 OK", "A: 1"},
      {"HTTP/1.1 200 OK\rA: 1", "HTTP/1.1 200 OK", "A: 1"},
      {"HTTP/1.1 200 OK\nA: 1", "HTTP/1.1 200 OK", "A: 1"},
      {"HTTP/1.1 200 OK\n\nA: 1", "HTTP/1.1 200 OK", "\nA: 1"},
      {"HTTP/1.1 200 OK\r\n\r\nA", "HTTP/1.1 200 OK", "\r\nA"},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Str(StatusHeader(View(c.text))), c.status);
    EXPECT_EQ(Str(NonStatusHeaders(View(c.text))), c.rest);
  }
}

TEST(StatusLine, ContentLength) {
  HTTPHeaders none;
  EXPECT_EQ(ContentLength(none), 0u);
  HTTPHeaders h;
  // The value is 2^64 - 1, the largest that fits in 64 bits, and the first of the two values
  // counts.
  h.Add(U8("content-length"), U8("18446744073709551615")).Add(U8("Content-Length"), U8("3"));
  EXPECT_EQ(ContentLength(h), 18446744073709551615ull);
  HTTPHeaders bad;
  // Trailing characters make the value an error; it is not read as 12.
  bad.Add(U8("Content-Length"), U8("12x"));
  EXPECT_THROW(ContentLength(bad), NotANumeral);
}

} // namespace
