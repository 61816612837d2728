/*
 * Adds patterns to a whitelist, singly and from a file, and checks which URLs pass. A URL passes
 * when a pattern covers its whole text, letter case included; an empty list passes nothing.
 */
#include "downloads/DownloadWhitelist.h"

#include <gtest/gtest.h>

#include <string>

#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;

bool Passes(const DownloadWhitelist& list, const std::string& url) {
  return list.Passes(URL(Ref(url)));
}

TEST(DownloadWhitelist, WholeTextMatchesOnly) {
  DownloadWhitelist list;
  EXPECT_FALSE(Passes(list, "files/a")) << "no pattern passes nothing";
  list.AddFilter(U8("files"), 1);
  // The escaped dots match only a dot, so cdnxexample is refused, and the text has to end in .bin,
  // so a query behind it fails.
  list.AddFilter(U8("https://cdn\\.example/.*\\.bin"), 2);
  const struct {
    const char* url;
    bool passes;
  } cases[] = {{"files", true},
               {"files/a", false},
               {"xfiles", false},
               {"https://cdn.example/a/b.bin", true},
               {"https://cdn.example/a/b.bin?x", false},
               {"https://cdnxexample/a.bin", false},
               {"HTTPS://cdn.example/a.bin", false}};
  for (const auto& c : cases)
    EXPECT_EQ(Passes(list, c.url), c.passes) << c.url;
  list.Clear();
  EXPECT_FALSE(Passes(list, "files"));
}

TEST(DownloadWhitelist, FileLinesWithABadPatternLogged) {
  TestSupport::TempDir dir;
  TestSupport::NamedLogRecorder log;
  DownloadWhitelist list;
  // A missing file adds no pattern and raises nothing.
  list.AddFile(Loc(dir / "missing.txt"));
  EXPECT_EQ(list.Size(), 0u);

  // Of the four lines the second is discarded, which leaves three patterns. Its carriage return
  // does not show up in the logged text.
  TestSupport::WriteFileBytes(dir / "list.txt", "files.*\n(\r\n\nhttp://b/.*");
  list.AddFile(Loc(dir / "list.txt"));
  EXPECT_EQ(list.Size(), 3u) << "the blank line is a pattern too";
  EXPECT_TRUE(Passes(list, "files/a"));
  EXPECT_TRUE(Passes(list, "http://b/c"));
  EXPECT_FALSE(Passes(list, "http://c/"));
  const std::vector<std::string> critical = log.Take("critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0], "Discarding bad regex in DownloadWhitelist (line 2): (");
}

} // namespace
