/*
 * Writes download lists as text, reads them back from a file, and pins which forms the reader
 * takes beyond the writer's own. A list is a sign line, an action number and then, for each
 * download, a url line, an optional size line and a hash line. The reader numbers the downloads by
 * their place in the list, which is why the writer accepts no other numbering. Reads go through
 * the fixture, which first puts the bytes into a file.
 */
#include "downloads/DownloadRequestFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Hex.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;
using T = DownloadRequestTarget;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

OpenSSLHashValue Hash(const std::string& hex, const char* name) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(name));
}
URL Url(const std::string& text) {
  return URL(TextView::Ref(text));
}

class DownloadRequestFileTest : public ::testing::Test {
protected:
  // Each call replaces the file "list", so one test can read many texts in turn; the directory is
  // new for each test because GoogleTest builds a fresh fixture.
  DownloadRequestInfo Read(const std::string& bytes) {
    TestSupport::WriteFileBytes(dir_ / "list", bytes);
    return ReadDownloadRequestFile(TestSupport::Loc(dir_ / "list"));
  }
  TestSupport::TempDir dir_;
};

TEST_F(DownloadRequestFileTest, WriterTextAndItsReadBack) {
  EXPECT_EQ(Str(WriteDownloadRequestFile(ActionID(42), {}).Ref()), "+\r\n42\r\n");
  // The third target has an empty url and an empty hash, so its two lines are a bare line break
  // and sha1:null.
  const std::vector<T> list{
      T::Indexed(ActionID(42), 1, Url("http://h/a,b"), Hash(kSha256Hex, "sha256"), 99ull),
      T::Indexed(ActionID(42), 2, Url("http://h/c"), {}, {}),
      T::Indexed(ActionID(42), 3, Url(""), OpenSSLHashValue(64L), {}), // an empty first hash
  };
  const std::string text = Str(WriteDownloadRequestFile(ActionID(42), list).Ref());
  EXPECT_EQ(text, "+\r\n42\r\nhttp://h/a,b\r\nsha256:" + kSha256Hex +
                      "\r\nhttp://h/c\r\nsha1:null\r\n\r\nsha1:null\r\n");
  const DownloadRequestInfo info = Read(text);
  EXPECT_TRUE(info.Available);
  EXPECT_EQ(info.ActionID.Value(), 42u);
  // Sizes are not written, and an empty hash reads as none.
  const std::vector<T> expected{
      T::Indexed(ActionID(42), 1, Url("http://h/a,b"), Hash(kSha256Hex, "sha256"), {}),
      T::Indexed(ActionID(42), 2, Url("http://h/c"), {}, {}),
      T::Indexed(ActionID(42), 3, Url(""), {}, {}),
  };
  EXPECT_EQ(info.Downloads, expected);
  EXPECT_TRUE(Read("+\r\n42\r\n").Downloads.empty());

  // The text has no field for an index, so targets must be numbered 1, 2, 3 in order: a lone index
  // 2 is refused, as is a target with no index, even after a valid one.
  const auto refused = [](const std::vector<T>& targets) {
    EXPECT_THROW(WriteDownloadRequestFile(ActionID(1), targets), InvalidDownloadRequestFile);
  };
  refused({T::Indexed(ActionID(1), 2, Url("u"), {}, {})});
  refused({T::URLRequest(ActionID(1))});
  refused({T::Indexed(ActionID(1), 1, Url("u"), {}, {}),
           T::Dynamic(ActionID(1), Hash(kSha1Hex, "sha1"), 1, Url("u"))});
}

TEST_F(DownloadRequestFileTest, ReaderTakesTheWiderForm) {
  struct Case {
    const char* name;
    std::string bytes;
    bool available;
    uint32_t action;
    std::vector<T> downloads;
  };
  const auto sha1 = Hash(kSha1Hex, "sha1");
  const auto sha256 = Hash(kSha256Hex, "sha256");
  // Line breaks may be LF, CR or CRLF, and SHA256 is taken like sha256. Empty lines at the end are
  // dropped, but one followed by a hash line is a url: an empty line, sha1:null, b, sha1:null
  // gives index 1 with an empty url and index 2 with b. The largest numbers are 2^32-1 for the
  // action and 2^64-1 for the size.
  const Case cases[] = {
      {"LF and a size line",
       "+\n7\nhttp://h/x\nsize:1048576\nsha1:" + kSha1Hex + "\n",
       true,
       7,
       {T::Indexed(ActionID(7), 1, Url("http://h/x"), sha1, 1048576ull)}},
      {"CR, a minus and no last break",
       "-\r007\rhttp://h/x\rsize:null\rSHA256:" + kSha256Hex,
       false,
       7,
       {T::Indexed(ActionID(7), 1, Url("http://h/x"), sha256, {})}},
      {"trailing empty lines",
       "+\r\n1\r\na\r\nsha1:null\r\n\r\n\n\r\r\n",
       true,
       1,
       {T::Indexed(ActionID(1), 1, Url("a"), {}, {})}},
      {"an empty line as a url",
       "+\n1\n\nsha1:null\nb\nsha1:null\n",
       true,
       1,
       {T::Indexed(ActionID(1), 1, Url(""), {}, {}), T::Indexed(ActionID(1), 2, Url("b"), {}, {})}},
      {"largest numbers",
       "+\n4294967295\nu\nsize:18446744073709551615\nsha1:null\n",
       true,
       4294967295u,
       {T::Indexed(ActionID(4294967295u), 1, Url("u"), {}, 18446744073709551615ull)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadRequestInfo info = Read(c.bytes);
    EXPECT_EQ(info.Available, c.available);
    EXPECT_EQ(info.ActionID.Value(), c.action);
    EXPECT_EQ(info.Downloads, c.downloads);
  }
}

TEST_F(DownloadRequestFileTest, ReaderRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(const std::string&)> expect;
  };
  // The four checks keep the error types apart: a broken layout, a field that is no number, a
  // number out of range, and a hash value that is not hex.
  const auto invalid = [this](const std::string& b) { EXPECT_THROW(Read(b), InvalidDownloadRequestFile); };
  const auto notNumeral = [this](const std::string& b) { EXPECT_THROW(Read(b), NotANumeral); };
  const auto tooLarge = [this](const std::string& b) { EXPECT_THROW(Read(b), NumeralTooLarge); };
  const auto badHex = [this](const std::string& b) { EXPECT_THROW(Read(b), InvalidHexDigit); };
  // A sign alone is too short, while "+" with a break has a second, empty line that fails as a
  // number. "Size:5" does not count as a size line, so it stands where the hash line belongs and
  // is refused there. The form for no hash is sha1:null; sha256:null and SHA1:NULL are parsed as
  // hex digits and fail.
  const Case cases[] = {
      {"one line", "+", invalid},
      {"one line and its break: an empty id", "+\n", notNumeral},
      {"empty", "", invalid},
      {"plus and a blank", "+ \n1\n", invalid},
      {"plus and a tab", "+\t\n1\n", invalid},
      {"empty id", "+\n\n", notNumeral},
      {"id beyond 32 bits", "+\n4294967296\n", tooLarge},
      {"size beyond 64 bits", "+\n1\nu\nsize:18446744073709551616\nsha1:null\n", tooLarge},
      {"empty size", "+\n1\nu\nsize:\nsha1:null\n", notNumeral},
      {"capital S is no size line", "+\n1\nu\nSize:5\nsha1:null\n", invalid},
      {"hash line without colon", "+\n1\nu\nsha1null\n", invalid},
      {"unknown algorithm", "+\n1\nu\nsha2:" + kSha1Hex + "\n", invalid},
      {"sha256 with null", "+\n1\nu\nsha256:null\n", badHex},
      {"SHA1:NULL is not the empty form", "+\n1\nu\nSHA1:NULL\n", badHex},
      {"missing last hash line", "+\n1\nu\nsha1:null\nv\n", invalid},
      {"missing hash line after a size line", "+\n1\nu\nsize:5\n", invalid},
      {"a line past 64 KiB", "+\n1\n" + std::string(65537, 'a') + "\nsha1:null\n", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(c.bytes);
  }
  // 64 KiB itself is still a line.
  EXPECT_EQ(Read("+\n1\n" + std::string(65536, 'a') + "\nsha1:null\n").Downloads.size(), 1u);
}

} // namespace
