/*
 * Checks how a path becomes a content type: from the built-in assignments, from the extension cut
 * out of the path, and from a types file that is read if present and written if not. The tests
 * that use a file install a DebugLines before they construct a ReadContentType, because the file
 * is handled, and its problems logged, during construction. Lookups then go through TypeOf, and
 * the size of the merged table is read from Types. The logger is shared by the whole process, so
 * one DebugLines should be alive at a time.
 */
#include "httpserver/ReadContentType.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Lines.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/RecordingServerLogger.h"
#include "httpserver/internal/ContentTypeTable.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

FileLocation Location(const std::string& path) {
  return FileLocation(Ref(path));
}

// The process's server logger for the life of a test.
class DebugLines {
public:
  DebugLines() { HTTPServerLogger::Install(&logger_); }
  // This body runs before logger_ is destroyed, so the process is not left pointing at a dead
  // logger. It installs null rather than the logger that was there before.
  ~DebugLines() { HTTPServerLogger::Install(nullptr); }
  std::vector<std::string> Lines() { return logger_.Lines("debug"); }

private:
  TestSupport::RecordingServerLogger logger_;
};

// An extension without an entry comes back as an empty string, which the tests read as "no type".
std::string TypeOf(const ReadContentType& types, const std::string& path) {
  return Str(types.GetContentType(Location(path)));
}

TEST(ReadContentType, BuiltInTable) {
  DebugLines log;
  // An empty location means no types file: the table is the built-in one, and that is not reported
  // as a failure.
  const ReadContentType types{FileLocation()};
  // In /r/dir.html/noextension the last dot belongs to the directory, so the extension looked up
  // is ".html/noextension", which has no entry. In /r/archive.tar.gz it is ".gz".
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/r/page.htm", "text/html"},
      {"/r/page.html", "text/html"},
      {"/r/a.shtml", "text/x-server-parsed-html"},
      {"/r/a.css", "text/css"},
      {"/r/a.js", "application/x-javascript"},
      {"/r/a.txt", "text/plain"},
      {"/r/a.log", "text/plain"},
      {"/r/a.conf", "text/plain"},
      {"/r/a.text", "text/plain"},
      {"/r/a.xml", "text/xml"},
      {"/r/a.gif", "image/gif"},
      {"/r/a.png", "image/png"},
      {"/r/photo.jpeg", "image/jpeg"},
      {"/r/photo.jpg", "image/pjpeg"},
      {"/r/a.jpe", "image/pjpeg"},
      {"/r/a.jfif", "image/pjpeg"},
      {"/r/a.ico", "image/x-icon"},
      {"/r/a.bmp", "image/x-windows-bmp"},
      {"/r/a.exe", "application/octet-stream"},
      {"/r/a.a", "application/octet-stream"},
      {"/r/a.bin", "application/x-macbinary"},
      {"/r/a.com", "text/plain"},
      {"/r/a.zip", "multipart/x-zip"},
      {"/r/archive.tar.gz", "application/x-gzip"},
      {"/r/a.gzip", "multipart/x-gzip"},
      {"/r/a.tgz", "application/x-compressed"},
      {"/r/a.tar", "application/x-tar"},
      {"/r/a.z", "application/x-compressed"},
      {"/r/a.crl", "application/pkix-crl"},
      {"/r/a.cer", "application/x-x509-ca-cert"},
      {"/r/a.crt", "application/x-x509-user-cert"},
      {"/r/a.der", "application/x-x509-ca-cert"},
      {"/r/a.p7s", "application/pkcs7-signature"},
      {"/r/a.pdf", "application/pdf"},
      {"/r/a.doc", "application/msword"},
      {"/r/a.xls", "application/x-msexcel"},
      {"/r/a.rtf", "text/richtext"},
      {"/r/a.aif", "audio/x-aiff"},
      {"/r/a.aifc", "audio/x-aiff"},
      {"/r/a.aiff", "audio/x-aiff"},
      {"/r/a.wav", "audio/x-wav"},
      {"/r/a.avi", "video/avi"},
      {"/r/a.mpg", "video/mpeg"},
      {"/r/a.sh", "text/x-script.sh"},
      {"/r/a.py", "text/x-script.phyton"},
      {"/r/a.mc$", "application/x-magic-cap-package-1.0"},
      // Exact case; only the last extension; the whole path is searched for the dot.
      {"/r/photo.JPG", ""},
      {"/r/a.json", ""},
      {"/r/a.svg", ""},
      {"/r/a.cab", ""},
      {"/r/a.msi", ""},
      {"/r/a.jar", ""},
      {"/r/noextension", ""},
      {"/r/dir.html/noextension", ""},
      {"/r/a.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TypeOf(types, c.path), c.type) << c.path;
  EXPECT_TRUE(log.Lines().empty());
}

// The assignments run in byte order of extension, then of type, over 447 lower-case extensions.
TEST(ReadContentType, TheAssignmentsAreOrderedAndCounted) {
  using namespace ContentTypeTableInternal;
  // Of the 616 assignments, 317 belong to extensions that appear once; the other 299 are spread
  // over the 130 repeated ones, which makes 447 extensions.
  ASSERT_EQ(kAssignmentCount, 616u);
  std::set<std::string> extensions, repeated;
  for (std::size_t i = 0; i < kAssignmentCount; ++i) {
    const std::string e = kAssignments[i].extension, t = kAssignments[i].type;
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0], '.');
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the first test. Upper case is refused because lookups compare exact case, so such an entry
    // would match differently from the rest.
    for (unsigned char c : e)
      EXPECT_TRUE(c < 0x80 && !(c >= 'A' && c <= 'Z')) << e;
    if (i > 0) {
      const std::string pe = kAssignments[i - 1].extension, pt = kAssignments[i - 1].type;
      // The comparison is strict, so the same extension and type listed twice fails as well as a
      // wrong order.
      EXPECT_TRUE(pe < e || (pe == e && pt < t)) << pe << " " << pt << " / " << e << " " << t;
      // Equal extensions are neighbours in sorted order, so comparing with the previous entry is
      // enough to find the repeated ones.
      if (pe == e)
        repeated.insert(e);
    }
    extensions.insert(e);
  }
  EXPECT_EQ(extensions.size(), 447u);
  EXPECT_EQ(repeated.size(), 130u);
  const ReadContentType types{FileLocation()};
  // The table keeps one type per extension, so the 616 assignments shrink to 447 entries.
  EXPECT_EQ(types.Types().size(), 447u);
}

TEST(ReadContentType, ExtType) {
  // Without a dot the whole path is the result. "abc" then matches no built-in entry, since those
  // begin with a dot, and that is how a file without an extension gets no type.
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"a.b.c", ".c"}, {"/x.y/z", ".y/z"},         {"abc", "abc"}, {"", ""}, {".", "."},
      {"a.", "."},     {".htaccess", ".htaccess"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(ReadContentType::ExtType(EncodingCast<UStringRef<UTF8>>(c.path)).Ref()), c.extension)
        << c.path;
}

TEST(ReadContentType, WritesTheTableWhereNothingIs) {
  // The file must get mode 0644 under any of these masks. Leaving the mode to the mask would fail:
  // creating with 0644 under 077 gives 0600, and creating with 0666 under 0 gives 0666.
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    TestSupport::TempDir dir;
    DebugLines log;
    const std::string path = dir / "ContentTypeHeaders.txt";
    // The mask belongs to the whole process, so it is changed just around the construction that
    // writes the file.
    const mode_t old = ::umask(mask);
    const ReadContentType types(Location(path));
    ::umask(old);
    EXPECT_TRUE(log.Lines().empty()) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_EQ(TestSupport::ModeOf(path), mode_t(0644)) << mask;
    const std::string text = TestSupport::ReadFileBytes(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n'); // every line ends in LF
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 447u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    for (const std::string& line : lines) {
      const std::size_t sep = line.find(" , ");
      // The assertion protects the cuts below: with npos, sep + 3 would wrap round to 2. For ".jpg
      // , image/pjpeg" sep is 4, so the extension is the first 4 bytes and the type starts at 7.
      ASSERT_NE(sep, std::string::npos) << line;
      EXPECT_EQ(TypeOf(types, "/x" + line.substr(0, sep)), line.substr(sep + 3)) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), ".jpg , image/pjpeg"), lines.end());
    // Read back, the written file changes nothing and reports nothing.
    const ReadContentType again(Location(path));
    EXPECT_EQ(again.Types(), types.Types());
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(ReadContentType, AFileAddsOnlyNewExtensions) {
  TestSupport::TempDir dir;
  const std::string path = dir / "types.txt";
  // A usable line has exactly two words; stray commas, blanks, tabs and a CR around them are
  // ignored, so ",,.commas,,text/x-commas," counts. The last line counts without its LF.
  TestSupport::WriteFileBytes(path, ".abc , text/x-abc\n"
                                    ".new , text/x-new\n"
                                    "  .spaced\t,   text/x-spaced  \r\n"
                                    ".three, a, b\n"
                                    ".one\n"
                                    "\n"
                                    "   \n"
                                    ".jpg, a, b\n"
                                    ".gif\n"
                                    ",,.commas,,text/x-commas,\n"
                                    ".last , text/x-last");
  DebugLines log;
  const ReadContentType types(Location(path));
  // The built-in type wins over the file's text/x-abc.
  EXPECT_EQ(TypeOf(types, "/a.abc"), "text/vnd.abc");
  EXPECT_EQ(TypeOf(types, "/a.new"), "text/x-new");
  EXPECT_EQ(TypeOf(types, "/a.spaced"), "text/x-spaced");
  EXPECT_EQ(TypeOf(types, "/a.commas"), "text/x-commas");
  EXPECT_EQ(TypeOf(types, "/a.last"), "text/x-last");
  EXPECT_EQ(TypeOf(types, "/a.jpg"), "image/pjpeg");
  EXPECT_EQ(TypeOf(types, "/a.three"), "");
  EXPECT_EQ(TypeOf(types, "/a.one"), "");
  // The four additions are .new, .spaced, .commas and .last.
  EXPECT_EQ(types.Types().size(), 447u + 4);
  // .three, .one and the two blank lines; the known .jpg and .gif lines are skipped silently.
  EXPECT_EQ(log.Lines(), std::vector<std::string>(4, "Error occurred while reading ContentTypeHeaders.txt"));
}

TEST(ReadContentType, AFailedFileStepKeepsTheTable) {
  TestSupport::TempDir dir;
  const struct {
    std::string location;
  } cases[] = {
      {dir.Path()},                       // a directory: the read fails
      {dir / "missing/ContentTypes.txt"}, // nothing there and no parent: the creation fails
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the count of one line below covers that case alone.
    DebugLines log;
    const ReadContentType types(Location(c.location));
    ASSERT_EQ(log.Lines().size(), 1u) << c.location;
    // A failed read and a failed creation are reported with the same prefix.
    const std::string prefix = "Creation of ContentTypeHeaders.txt failed: ";
    EXPECT_EQ(log.Lines()[0].compare(0, prefix.size(), prefix), 0) << log.Lines()[0];
    // Some reason must follow the prefix; its wording is left open because it depends on the
    // failure.
    EXPECT_GT(log.Lines()[0].size(), prefix.size()) << log.Lines()[0];
    EXPECT_EQ(types.Types().size(), 447u);
    EXPECT_EQ(TypeOf(types, "/a.jpg"), "image/pjpeg");
  }
  // The failed creation must not have made the parent directory on the way.
  EXPECT_FALSE(TestSupport::Exists(dir / "missing"));
}

} // namespace
