/*
 * Maps URL paths to locations below a temporary root and compares the result with a table, first
 * with UTF-8 alone and then with ISO-8859-1 as fall-back. SetUp makes the files and directories
 * anew for each test, because the choice between two readings of a name depends on what exists. A
 * last test checks which names count as regular files when links are involved.
 */
#include "httpserver/URLPathToFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::Ref;

const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

class URLPathToFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::WriteFileBytes(dir / "a.txt", "a");
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    TestSupport::WriteFileBytes(dir / "dir/b.txt", "b");
    // The fall-back cases need this file: /%C3%A9 keeps its UTF-8 reading there because a file of
    // that name exists.
    TestSupport::WriteFileBytes(dir / "\xC3\xA9", "e-acute");         // é
    TestSupport::WriteFileBytes(dir / "\xC3\xA9.txt", "e-acute.txt"); // é.txt
    ASSERT_EQ(::mkdir((dir / "\xC3\xBC").c_str(), 0755), 0);          // ü
    TestSupport::WriteFileBytes(dir / "\xC3\xBC/x.txt", "x");
    // Reached as /a%3Bb. A bare semicolon would start path parameters, which are cut off, as
    // /a.txt;jsessionid=1 shows.
    TestSupport::WriteFileBytes(dir / "a;b", "semicolon");
  }

  // "400", "404", or the location below the root ("" for the root itself).
  std::string Map(const std::string& path, const IANANamedTextEncoding& encoding) {
    const URLPathToFileResult r =
        MapURLPathToFile(FileLocation(Ref(dir.Path())), URLPath(Ref(path)), encoding);
    if (r.status != 0)
      return std::to_string(r.status);
    const std::string location = EncodingCast<std::string>(r.location.PathRef());
    // An expectation that does not return, since the ASSERT forms work only in functions returning
    // void. The prefix has to match before its length is cut off below.
    EXPECT_EQ(location.compare(0, dir.Path().size(), dir.Path()), 0) << location;
    return location.substr(dir.Path().size());
  }

  TestSupport::TempDir dir;
};

TEST_F(URLPathToFileTest, UTF8Names) {
  // Dots, separators and NULs are judged after decoding, so %2E%2E, %2F, %5C and %00 give 400 just
  // as a plain ".." or backslash does. Bytes that are not UTF-8 give 404, and %zz, being no
  // escape, stays as it is.
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/", ""},
      {"", ""},
      {"/a.txt", "/a.txt"},
      {"/dir/b.txt", "/dir/b.txt"},
      {"/dir/", "/dir"},
      {"//a.txt", "/a.txt"},
      {"/.", ""},
      {"/%2E/a.txt", "/a.txt"},
      {"/%C3%A9.txt", "/\xC3\xA9.txt"},
      {"/a.txt;jsessionid=1", "/a.txt"},
      {"/a%3Bb", "/a;b"},
      {"/%zz", "/%zz"},
      {"/missing/x", "/missing/x"}, // the file form answers 404
      {"/..", "400"},
      {"/%2E%2E", "400"},
      {"/%2e%2e/a.txt", "400"},
      {"/dir/%2E%2E/a.txt", "400"},
      {"/dir%2Fb.txt", "400"},
      {"/dir/..%2Fa.txt", "400"},
      {"/dir%5Cb.txt", "400"},
      {"/dir\\b.txt", "400"},
      {"/a.txt%00.jpg", "400"},
      {"/%00", "400"},
      {"/dir/b.txt%00", "400"},
      {"/%E9", "404"},       // not UTF-8
      {"/%FF/a.txt", "404"}, // not UTF-8, and no fall-back
      {"/%C3", "404"},
      {"/%ED%A0%80", "404"},    // a surrogate
      {"/%C0%AE%C0%AE", "404"}, // overlong dots
  };
  for (const auto& c : cases)
    EXPECT_EQ(Map(c.path, GetUTF8Encoding()), c.expected) << c.path;
}

TEST_F(URLPathToFileTest, FallBackEncoding) {
  // Only the last part of a path tries UTF-8 first. In /%C3%BC/x.txt the directory is read byte by
  // byte: C3 becomes U+00C3, written C3 83, and BC becomes U+00BC, written C2 BC.
  const IANANamedTextEncoding latin1(ConstData("ISO-8859-1"));
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/%E9", "/\xC3\xA9"},                        // no UTF-8 reading: é in ISO-8859-1
      {"/%C3%A9.txt", "/\xC3\xA9.txt"},             // the UTF-8 reading names a file
      {"/%C3%A9", "/\xC3\xA9"},                     // so does this one
      {"/%FC/x.txt", "/\xC3\xBC/x.txt"},            // a directory is read in the fall-back
      {"/%C3%BC/x.txt", "/\xC3\x83\xC2\xBC/x.txt"}, // always, even when its UTF-8 reading exists
      {"/a.txt", "/a.txt"},
      {"/dir/b.txt", "/dir/b.txt"},
      {"/%2E%2E", "400"},
      {"/..", "400"},
      {"/%E9/..", "400"},
      {"/a%2Fb", "400"},
      {"/a%5Cb", "400"},
      {"/a%00", "400"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Map(c.path, latin1), c.expected) << c.path;
}

TEST_F(URLPathToFileTest, RegularFiles) {
  // The targets are relative to the links' own directory. A link counts as what it leads to:
  // "link" is regular, "dirlink" is a directory, and "dangling" leads to nothing.
  ASSERT_EQ(::symlink("a.txt", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (dir / "dirlink").c_str()), 0);
  const struct {
    const char* name;
    bool regular;
  } cases[] = {{"a.txt", true},     {"link", true},     {"dir", false},
               {"dangling", false}, {"dirlink", false}, {"none", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsExistingRegularFile(FileLocation(Ref(dir / c.name))), c.regular) << c.name;
}

} // namespace
