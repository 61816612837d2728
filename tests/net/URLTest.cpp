/*
 * Checks how URLs are resolved against a base, compared and ordered, built from parts, and turned
 * into other forms such as file names, scheme switches and log texts. Resolution is written as
 * reference + base. Its plain cases are checked against Python, so python3 must be on the path,
 * while the special ones have their results in a table. The order is tested on random URLs, as
 * std::set and std::map depend on it. URLBuilder normalises what it writes, and the scheme
 * switches show the same effects.
 */
#include "net/URL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/URLInfo.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;
using TestSupport::Utf8;

std::string Str(const URL& url) {
  return Text(url.UTextWithFragment());
}

URL U(const std::string& text) {
  return URL(Utf8(text));
}

// The reference stands on the left of "+" and the base on the right; the operands cannot be
// swapped.
std::string Resolve(const std::string& reference, const std::string& base) {
  return Str(U(reference) + U(base));
}

// Pasted into the Python script between single quotes, like the references below, so none of them
// may hold a quote or a backslash.
const char* const kBase = "http://a/b/c/d;p?q";

// The examples of RFC 3986 section 5.4 with a few more; urllib.parse.urljoin is the oracle for these.
const char* const kOracleReferences[] = {
    "g:h",       "g",          "./g",     "g/",         "/g",
    "//g",       "?y",         "g?y",     "#s",         "g#s",
    "g?y#s",     ";x",         "g;x",     "g;x?y#s",    "",
    ".",         "./",         "..",      "../",        "../g",
    "../..",     "../../",     "../../g", "../../../g", "../../../../g",
    "/./g",      "/../g",      "g.",      ".g",         "g..",
    "..g",       "./../g",     "./g/.",   "g/./h",      "g/../h",
    "g;x=1/./y", "g;x=1/../y", "g?y/./x", "g?y/../x",   "g#s/./x",
    "g#s/../x",  "%41/./b",    "g%3fh?y",
};

// Runs a python3 script and returns what it printed.
std::string RunPython(const std::string& script) {
  // Declared first so that it outlives the pclose below; python3 reads the script from this
  // directory.
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "oracle.py", script);
  const std::string command = "python3 " + (dir / "oracle.py");
  FILE* pipe = popen(command.c_str(), "r");
  // The empty result does not pass unseen: the caller counts the lines and fails.
  if (pipe == nullptr)
    return std::string();
  std::string out;
  char chunk[4096];
  // Reads until fread gives 0. The length is passed to append because the chunk is not
  // null-terminated.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    out.append(chunk, n);
  // Waits for python3 to end. A missing interpreter or an error in the script gives a non-zero
  // status, which marks the test as failed, though the output so far is still returned.
  EXPECT_EQ(pclose(pipe), 0) << "python3 failed";
  return out;
}

TEST(URLTest, ResolutionAgreesWithPythonOnRFCExamples) {
  // All references go into one script, so python3 starts once. It prints one line for each, which
  // makes line i the answer to reference i. Python accepts the comma after the last list item.
  std::string script = "from urllib.parse import urljoin\nfor r in [";
  for (const char* r : kOracleReferences)
    script += std::string("'") + r + "',";
  script += "]:\n    print(urljoin('" + std::string(kBase) + "', r))\n";
  std::istringstream lines(RunPython(script));
  std::size_t i = 0;
  for (std::string expected; std::getline(lines, expected); ++i) {
    // Stops before the array is read past its end if the script prints more lines than there are
    // references.
    ASSERT_LT(i, std::size(kOracleReferences));
    EXPECT_EQ(Resolve(kOracleReferences[i], kBase), expected) << "reference " << kOracleReferences[i];
  }
  // Catches the opposite case, too few lines, including none at all when python3 did not run.
  EXPECT_EQ(i, std::size(kOracleReferences));
}

TEST(URLTest, ResolutionWhereItDepartsFromTheRFC) {
  const struct {
    const char* reference;
    const char* base;
    const char* result;
  } cases[] = {
      {"../g", kBase, "http://a/b/g"},
      {"", kBase, "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q#f", "http://a/b/c/d;p?q"},
      {"?y", kBase, "http://a/b/c/d;p?y"},
      {"g;x=1/../y", kBase, "http://a/b/c/y"},
      {"//g", kBase, "http://g"},
      // As the RFC says, though urljoin leaves these dot segments.
      {"//g/x/../y", kBase, "http://g/y"},
      {"g:h", kBase, "g:h"},
      // A scheme of its own is kept even when it is the base's (the strict transform).
      {"http:g", kBase, "http:g"},
      // An empty query is dropped; an empty fragment is kept.
      {"?", kBase, "http://a/b/c/d;p"},
      {"#", kBase, "http://a/b/c/d;p?q#"},
      // The base path is normalised as well, and made absolute below the host.
      {"", "http://a/b/./c/../d", "http://a/b/d"},
      {"#f", "http://a/x/../y?q", "http://a/y?q#f"},
      // An empty last segment goes with the one before it.
      {"..", "http://a/b//c", "http://a/"},
      // The base's authority is rebuilt from its parts: an invalid port text is lost.
      {"g", "http://a:8x/b", "http://a/g"},
      {"g", "http://u@a:81/b", "http://u@a:81/g"},
      // The reference's authority is split at its first "@".
      {"//u@v@h/p", kBase, "http://u@v@h/p"},
      // A "/" before the first ":" does not stop the scheme.
      {"dir/a:b", kBase, "dir/a:b"},
      // Bases without a host or without a path.
      {"g", "http://a", "http://a/g"},
      {"c", "a/b", "a/c"},
      {"c", "b", "c"},
      {"../c", "a/b/d", "a/c"},
      {"x:y", "a/b", "x:y"},
      {"g", "mailto:x@y", "mailto:g"},
      {"#f", "mailto:x@y#z", "mailto:x@y#f"},
      {"//h", "//x/y", "//h"},
      {"../../g", "file:///a/b/c", "file:///g"},
      // A path that comes out starting with "//" must not turn into an authority where there is none.
      {"..//h/x", "s:/a/b", "s:/.//h/x"},
      {"..//h/x", "a/b", "/.//h/x"},
      {"", "s:/.//h/x", "s:/.//h/x"},
      {"..//h/x", "s://a/b/c", "s://a//h/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Resolve(c.reference, c.base), c.result) << c.reference << " against " << c.base;
  // Resolution copies the reference's authority through URLBuilder::Authority, which takes ASCII only.
  EXPECT_THROW(U("//\xc3\xa9@h/") + U(kBase), URLEncodedDataNonAscii);
}

TEST(URLTest, ResolutionOperatorsAgree) {
  URL url = U("../x?y#z");
  // The left side is the reference and receives the result. Merging gives "/b/c/../x", which
  // becomes "/b/x".
  url += U(kBase);
  EXPECT_EQ(Str(url), "http://a/b/x?y#z");
  // The base may be the URL itself.
  URL self = U("http://h/a/./b");
  // Reference and base are the same object here, so the operator must not overwrite its left side
  // while it still reads the base. The "." goes because a reference with its own scheme is
  // normalised too.
  self += self;
  EXPECT_EQ(Str(self), "http://h/a/b");
  const URL reference = U("g?y");
  const URL base = U(kBase);
  // The operator on two URLInfo objects must give the same URL as the one on two URLs.
  EXPECT_EQ(Str(URLInfo(reference) + URLInfo(base)), Str(reference + base));
}

TEST(URLTest, MergePaths) {
  const struct {
    const char* base;
    const char* reference;
    const char* merged;
  } cases[] = {
      {"http://a", "g", "/g"}, {"http://a/b/c", "g", "/b/g"},    {"a/b", "g", "a/g"}, {"b", "g", "g"},
      {"?q", "g", "g"},        {"http://a/b/", "g/h", "/b/g/h"},
  };
  for (const auto& c : cases) {
    const std::string base = c.base, reference = c.reference;
    EXPECT_EQ(Text(MergePaths(URLInfo(Utf8(base)), URLInfo(Utf8(reference))).Text()), c.merged) << c.base;
  }
}

TEST(URLTest, RemoveDotSegments) {
  // "a/../b" gains a leading "/", while a ".." or "." at the very start simply goes, as in "../a".
  // In "/a/b//.." the ".." takes both the empty segment and "b", leaving "/a/". A name like "..b"
  // is no dot segment.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"a/../b", "/b"},
      {".", ""},
      {"..", ""},
      {"/a/b//..", "/a/"},
      {"mid/content=5/../6", "mid/6"},
      {"/..", "/"},
      {"/.", "/"},
      {"../a", "a"},
      {"./a/./b", "a/b"},
      {"", ""},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(RemoveDotSegments(URLPath(Utf8(c.in))).Text()), c.out) << c.in;
}

TEST(URLTest, EqualityDecodesEscapesButKeepsCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/%41", "/A", true},
      {"/%7e", "/~", true},
      {"http://h/%7E", "http://h/~", true},
      {"http://%68/", "http://h/", true},
      {"http://h/?a%3db", "http://h/?a=b", true},
      {"http://h/#%41", "http://h/#A", true},
      {"http://h/a;%78", "http://h/a;x", false}, // parameters compare as bytes
      {"http://A/x", "http://a/x", false},
      {"HTTP://a/x", "http://a/x", false},
      {"http://a/x", "http://a/X", false},
      {"http://a/x", "http://a/x?", false},
      {"http://a/x", "http://a/x#", false},
      {"http://a", "http://a/", false},
      {"/a", "a", false},
      {"mailto:%41", "mailto:A", true},
      {"mailto:x#1", "mailto:x#2", true}, // an opaque URL compares its scheme-specific part only
      {"/a%2fb", "/a/b", false},          // an escaped "/" does not split segments
  };
  for (const auto& c : cases) {
    const URL a = U(c.a), b = U(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    // Equality must not depend on which side a URL stands.
    EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
    // Sorted containers know only "<" and take two keys as the same when neither is less, so this
    // has to agree with ==.
    EXPECT_EQ(!(a < b) && !(b < a), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(URLTest, EqualURLsAreOneKey) {
  // Five texts but three different URLs: "/0", "/A" and "/a".
  std::set<URL> set = {U("/%41"), U("/0"), U("/A"), U("/%61"), U("/a")};
  EXPECT_EQ(set.size(), 3u); // "/%41" = "/A", "/%61" = "/a"
  EXPECT_EQ(set.count(U("/%41")), 1u);
  EXPECT_EQ(set.count(U("/A")), 1u);
  std::map<URL, int> map;
  map[U("http://h/%7e")] = 1;
  // Finds the entry stored under "%7e" and overwrites its value, so the map keeps one entry with
  // the value 2.
  map[U("http://h/~")] = 2;
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, 2);
}

// Random URLs from a small alphabet, each letter written plain or as an escape in either case, so that many
// pairs are equal with different texts.
std::vector<std::string> RandomURLs(std::size_t count, unsigned seed) {
  // The "%" and "%4" pieces produce unfinished escapes, and the lone separators produce empty and
  // misplaced parts.
  static const char* const pieces[] = {"http:", "HTTP:", "s:", "//", "/", "/", "a",  "A", "b",  "~", "?",
                                       "#",     "@",     ":",  ";",  "=", "%", "%4", ".", "..", "[", "]"};
  // The standard fixes the output of mt19937 for a seed, and the numbers are used directly instead
  // of through a distribution, so every run tests the same URLs.
  std::mt19937 random(seed);
  std::vector<std::string> templates;
  // Fewer templates than URLs, so that templates are reused: a count of 90 makes 31 of them. The
  // "+ 1" keeps the list from being empty, which would make the modulo below divide by zero.
  for (std::size_t i = 0; i < count / 3 + 1; ++i) {
    std::string t;
    // Zero to seven pieces, so the empty URL can occur as well.
    const std::size_t n = random() % 8;
    for (std::size_t k = 0; k < n; ++k)
      t += pieces[random() % std::size(pieces)];
    templates.push_back(t);
  }
  std::vector<std::string> urls;
  // The sixteen digits stand here twice, in lower and then in upper case; adding 16 to an index
  // selects the second set.
  static const char* const hex = "0123456789abcdef0123456789ABCDEF";
  while (urls.size() < count) {
    const std::string& t = templates[random() % templates.size()];
    std::string url;
    for (const char c : t) {
      // Only letters and digits are escaped, since an escaped separator would change how the URL
      // splits. The cast is needed because isalnum is undefined for negative values.
      if (std::isalnum(static_cast<unsigned char>(c)) != 0 && random() % 2 == 0) {
        const unsigned upper = (random() % 2) * 16;
        url += '%';
        // High four bits first, then the low four: "a" is 0x61 and gives "%61".
        url += hex[upper + (static_cast<unsigned char>(c) >> 4)];
        url += hex[upper + (static_cast<unsigned char>(c) & 15)];
      } else {
        url += c;
      }
    }
    urls.push_back(url);
  }
  return urls;
}

TEST(URLTest, OrderIsAStrictWeakOrderWhoseEquivalenceIsEquality) {
  const std::vector<std::string> texts = RandomURLs(90, 17);
  std::vector<URL> urls;
  for (const std::string& t : texts)
    urls.push_back(U(t));
  const std::size_t n = urls.size();
  // Each ordered pair is compared once and remembered, 8100 pairs for 90 URLs. The loop over
  // triples below then looks up 729000 combinations without comparing URLs again.
  std::vector<std::vector<bool>> less(n, std::vector<bool>(n)), equal(n, std::vector<bool>(n));
  std::size_t equalPairs = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      less[i][j] = urls[i] < urls[j];
      equal[i][j] = urls[i] == urls[j];
      // Counts the pairs that are equal although written differently, the only ones that put
      // decoding to the test.
      equalPairs += (i != j && equal[i][j] && texts[i] != texts[j]) ? 1 : 0;
    }
  // Without such a pair the checks below could pass while comparing plain texts.
  EXPECT_GT(equalPairs, 0u) << "the sample holds no equal pair with different texts";
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // Exactly one of less, greater and equal must hold. For i == j the first two terms are the
      // same value, so a sum of 1 also proves that a URL equals itself and is not less than
      // itself.
      const int holds = int(less[i][j]) + int(less[j][i]) + int(equal[i][j]);
      // An ASSERT, so that a broken order stops at its first bad pair and does not report
      // thousands.
      ASSERT_EQ(holds, 1) << "'" << texts[i] << "' and '" << texts[j] << "'";
      for (std::size_t k = 0; k < n; ++k) {
        // Transitivity of the order, and below it of equality; together with the check above this
        // is what a sorted container requires.
        if (less[i][j] && less[j][k]) {
          ASSERT_TRUE(less[i][k]) << texts[i] << " < " << texts[j] << " < " << texts[k];
        }
        if (equal[i][j] && equal[j][k]) {
          ASSERT_TRUE(equal[i][k]) << texts[i] << " = " << texts[j] << " = " << texts[k];
        }
      }
    }
}

TEST(URLTest, EndsWithComparesTheDecodedLastPart) {
  const struct {
    const char* url;
    const char* name;
    bool ends;
  } cases[] = {
      {"http://h/a/x%20y", "x y", true},
      {"http://h/a/x%20y", "x%20y", false},
      {"http://h/a/", "", true},
      {"abc", "abc", true},
      {"a%4", "a%4", true},
      {"a%", "a%", true},
      {"http://h/a/B", "b", false},
      {"http://h/a?x=/b", "b", true},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U(c.url).EndsWith(Utf8(c.name)), c.ends) << c.url << " / " << c.name;
}

TEST(URLTest, BuilderFinish) {
  // Dot segments are removed when the URL is put together. Below, an empty path that was set
  // becomes "/", while a path never set adds nothing.
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Path(U8("a/../b")).Finish()), "http://h/b");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Path(U8("")).Finish()), "http://h/");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("h").Finish()), "http://h");
  // An empty query disappears together with its "?", but an empty fragment keeps its "#".
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("http")
                    .Host("h")
                    .Path(U8(""))
                    .Query(URLEncodedData(U8("")))
                    .Fragment(URLEncodedData(U8("")))
                    .Finish()),
            "http://h/#");
  // A host with a colon gets brackets so that the colon is not read as the start of a port.
  // Brackets already there are not doubled, and port 0 is a port like others, not a sign for none.
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("::1").Finish()), "http://[::1]");
  EXPECT_EQ(Str(URLBuilder().Scheme("http").Host("[::1]").Port(0).Finish()), "http://[::1]:0");
  // User info and port need a host.
  EXPECT_EQ(Str(URLBuilder().Scheme("s").UserInfo(URLEncodedData(U8("u"))).Port(1).Path("/p").Finish()),
            "s:/p");
  // Without a scheme, a colon in the first segment would make "a" the scheme, so it is escaped.
  // With a scheme in front, as in "s:a:b", it can stay.
  EXPECT_EQ(Str(URLBuilder().Path(U8("a:b/c:d")).Finish()), "a%3ab/c:d");
  EXPECT_EQ(Str(URLBuilder().Path(U8("ab/c:d")).Finish()), "ab/c:d");
  EXPECT_EQ(Str(URLBuilder().Scheme("s").Path(U8("a:b")).Finish()), "s:a:b");
  EXPECT_EQ(Str(URLBuilder().Scheme("s").Path(U8("//h/p")).Finish()), "s:/.//h/p");
  EXPECT_EQ(Str(URLBuilder().Path(U8("//h/p")).Finish()), "/.//h/p");
  EXPECT_EQ(Str(URLBuilder().Scheme("s").Host("h").Path(U8("//p")).Finish()), "s://h//p");
  // An opaque part replaces authority, path and query.
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("mailto")
                    .OpaquePart(URLEncodedData(U8("x@y")))
                    .Host("h")
                    .Path(U8("/p"))
                    .Query(URLEncodedData(U8("q")))
                    .Fragment(URLEncodedData(U8("f")))
                    .Finish()),
            "mailto:x@y#f");
  URLBuilder again;
  again.Scheme("s").Host("h");
  // Finish must leave the builder as it was, so that a second call gives the same URL; only Reset
  // empties it.
  EXPECT_EQ(Str(again.Finish()), Str(again.Finish()));
  EXPECT_EQ(Str(again.Reset().Finish()), "");
  EXPECT_THROW(URLBuilder().Path("/\xc3\xa9"), URLPathNonAscii);
}

TEST(URLTest, BuilderAuthority) {
  // Authority takes its text apart and the URL is written again from the pieces. A port that is
  // empty, not a number or above 4294967295 is dropped silently, whereas a URLBuilder made from a
  // URL throws for bad port text. 99999 passes, as the limit is 32 bits and not the range of real
  // ports.
  const struct {
    const char* authority;
    const char* url;
  } cases[] = {
      {"h:99999", "s://h:99999"},
      {"h:80x", "s://h"},
      {"h:", "s://h"},
      {"h:4294967296", "s://h"},
      {"u:p@h:1", "s://u:p@h:1"},
      {"[::1]:443", "s://[::1]:443"},
      {"[::1]", "s://[::1]"},
      {"::1", "s://"}, // the first ":" is taken for the port separator: host ""
      {"a@b@h:2", "s://a@b@h:2"},
      {"", "s://"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(URLBuilder().Scheme("s").Authority(URLEncodedData(Utf8(c.authority))).Finish()), c.url)
        << c.authority;
  EXPECT_THROW(URLBuilder().Authority(URLEncodedData(U8("\xc3\xa9@h"))), URLEncodedDataNonAscii);
}

TEST(URLTest, BuilderEncodesPlainText) {
  // The argument type decides: plain text is escaped, URLEncodedData is copied. Each part has its
  // own set of characters to escape. ":" stays in the user info but "@" would end it, and "/" and
  // "?" stay in a query but "#" would end it. A space becomes "%20" here, not the "+" of
  // URLQueryBuilder::Encode.
  EXPECT_EQ(Str(URLBuilder()
                    .Scheme("s")
                    .UserInfo(U8("a b:c@d"))
                    .Host("h")
                    .Query(U8("x y&z=/?#"))
                    .Fragment(U8("f g#?"))
                    .Finish()),
            "s://a%20b:c%40d@h?x%20y&z=/?%23#f%20g%23?");
  // Encoded setters copy their text unchanged.
  EXPECT_EQ(Str(URLBuilder().Scheme("s").Host("h").Query(URLEncodedData(U8("a b"))).Finish()), "s://h?a b");
}

TEST(URLTest, BuilderFromURL) {
  // Going through the builder is not always a plain copy. The port is kept as a number, so "080"
  // becomes "80", and an empty query is lost. Dot segments go only in the rows with an authority:
  // "//h/a/../b" becomes "//h/b", but "/a/../b" is unchanged.
  const struct {
    const char* url;
    const char* finished;
  } cases[] = {
      {"mailto:x@y", "mailto:x@y"},
      {"mailto:x@y?s#f", "mailto:x@y?s#f"},
      {"http://u@h:8080/a/./b?x#f", "http://u@h:8080/a/b?x#f"},
      {"http://[::1]:443/", "http://[::1]:443/"},
      {"http://h?", "http://h"},
      {"http://h/#", "http://h/#"},
      {"http://h:080", "http://h:80"},
      {"//h/a/../b", "//h/b"},
      {"a/../b", "a/../b"},
      {"/a/../b", "/a/../b"},
      {"?q", "?q"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const URL url = U(c.url);
    EXPECT_EQ(Str(URLBuilder(url).Finish()), c.finished) << c.url;
    EXPECT_EQ(Str(URLBuilder(URLInfo(url)).Finish()), c.finished) << c.url;
  }
  // Bad port text is reported while the builder is being filled from the URL, before any call to
  // Finish.
  EXPECT_THROW(URLBuilder(U("http://h:80x/")), InvalidPortNumber);
  EXPECT_THROW(URLBuilder(U("http://h:99999999999/")), InvalidPortNumber);
}

TEST(URLTest, BoundQueryBuilderWritesBack) {
  URLBuilder builder;
  builder.Scheme("http").Host("h").Query(URLEncodedData(U8("a=1")));
  // Query without an argument gives a query builder that starts from the query already set, so the
  // new pair follows "a=1&". End returns the URLBuilder, which lets the calls continue, as in the
  // chained form below.
  builder.Query()
      .Add(URLQueryBuilder::Encode(U8("b c")).Data(), URLQueryBuilder::Encode(U8("d&e")).Data())
      .End();
  EXPECT_EQ(Str(builder.Finish()), "http://h?a=1&b+c=d%26e");
  // A builder started empty gives a query-only reference.
  URLBuilder empty;
  EXPECT_EQ(Str(empty.Query().Add(URLEncodedData(U8("k=v"))).End().Finish()), "?k=v");
}

TEST(URLTest, RelativeURLsFromNames) {
  // The name has to stay a single relative segment. An escaped "/" does not split it, an escaped
  // ":" does not start a scheme, and "?" and "#" do not end the path. The directory form is the
  // file form with a "/" at the end.
  const struct {
    const char* name;
    const char* file;
    const char* directory;
  } cases[] = {
      {"a/b%", "a%2fb%", "a%2fb%/"}, {"x y", "x%20y", "x%20y/"},
      {"a:b", "a%3ab", "a%3ab/"},    {"d", "d", "d/"},
      {"?#", "%3f%23", "%3f%23/"},   {"\xc3\xa9", "%c3%a9", "%c3%a9/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(MakeRelativeURLFromFileName(Utf8(c.name))), c.file) << c.name;
    EXPECT_EQ(Str(MakeRelativeURLFromDirectoryName(Utf8(c.name))), c.directory) << c.name;
  }
}

TEST(URLTest, AddNamesToABase) {
  // The name replaces what follows the last "/" of the base path, so "b" goes, and the base's
  // query goes with it. A base that ends in "/" keeps its whole path.
  const URL base = U("http://h/a/b?q");
  EXPECT_EQ(Str(AddFileName(base, U8("x y"))), "http://h/a/x%20y");
  EXPECT_EQ(Str(AddDirectoryName(base, U8("x y"))), "http://h/a/x%20y/");
  EXPECT_EQ(Str(AddFileName(URLInfo(base), U8("x y"))), "http://h/a/x%20y");
  EXPECT_EQ(Str(AddDirectoryName(URLInfo(base), U8("x y"))), "http://h/a/x%20y/");
  EXPECT_EQ(Str(AddFileName(U("http://h/a/"), U8("a:b"))), "http://h/a/a%3ab");
  EXPECT_EQ(Str(AddFileName(U("http://h"), U8(".."))), "http://h/");
  EXPECT_EQ(Str(AddFileName(U("http://h/a/b#f"), U8("c"))), "http://h/a/c");
}

TEST(URLTest, SchemeSwitches) {
  const struct {
    const char* url;
    const char* https;
    const char* http;
  } cases[] = {
      {"http://h:8080/a/./b?x", "https://h:8080/a/b?x", "http://h:8080/a/b?x"},
      {"https://h/", "https://h/", "http://h/"},
      {"http://h/p?", "https://h/p", "http://h/p"},
      {"h/p", "https:h/p", "http:h/p"},
  };
  for (const auto& c : cases) {
    // With true the URL is rebuilt, so "/a/./b" turns into "/a/b" and an empty query is dropped. A
    // URL without a scheme just gets one in front: "h/p" gives "https:h/p".
    EXPECT_EQ(Str(MakeURLHttpsIfRequested(U(c.url), true)), c.https) << c.url;
    // With false the same text comes back, not normalised. MakeURLHttp has no such switch and
    // rebuilds even a URL that is http already.
    EXPECT_EQ(Str(MakeURLHttpsIfRequested(U(c.url), false)), c.url) << c.url;
    EXPECT_EQ(Str(MakeURLHttp(U(c.url))), c.http) << c.url;
  }
  // A port that is not a number is no obstacle when nothing has to be rebuilt; the same URL throws
  // once https is requested.
  EXPECT_EQ(Str(MakeURLHttpsIfRequested(U("http://h:x/./a"), false)), "http://h:x/./a");
  EXPECT_THROW(MakeURLHttpsIfRequested(U("http://h:x/"), true), InvalidPortNumber);
}

// Every URL in a log line or an error text takes this form.
TEST(URLTest, TheLogFormNeverCarriesUserInformation) {
  // What stands between "//" and "@" is removed and the other parts are kept. Two rows are
  // replaced as a whole: "u:secret@h/mailbox" has no "//", so "u" reads as its scheme and the rest
  // as opaque text, and "h:port" has no valid port number.
  struct Case {
    std::string url, logged;
  } cases[] = {
      {"https://u:secret@h:52320/mailbox/files/3f", "https://h:52320/mailbox/files/3f"},
      {"https://h:52320/mailbox-request", "https://h:52320/mailbox-request"},
      {"http://secret@h/", "http://h/"},
      {"http://u:secret@h/p?q=1#f", "http://h/p?q=1#f"},
      {"http://u%3Asecret@h:1/", "http://h:1/"},
      {"u:secret@h/mailbox", "(unreadable URL)"},
      {"http://u:secret@h:port/", "(unreadable URL)"},
      {"mailbox/files", "mailbox/files"},
  };
  // URLForLog must return a text for every row, also for the port that makes a URLBuilder throw.
  for (const Case& c : cases)
    EXPECT_EQ(Text(URLForLog(U(c.url)).Ref()), c.logged) << c.url;
}

} // namespace
