/*
 * Checks how a line reader splits a file. The fixture writes given bytes to a file in a temporary
 * directory, ReadLines walks the reader to its end, and the tests compare the collected strings.
 */
#include "platform/FileLineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  for (FileLineReader reader{FileLocation(Ref(path))}; reader.Unfinished(); ++reader)
    lines.push_back(Str(reader.Line()));
  return lines;
}

class FileLineReaderTest : public ::testing::Test {
protected:
  std::vector<std::string> LinesOf(const std::string& bytes) {
    TestSupport::WriteFileBytes(dir / "f.txt", bytes);
    return ReadLines(dir / "f.txt");
  }
  TestSupport::TempDir dir;
};

using Lines = std::vector<std::string>;

TEST_F(FileLineReaderTest, EndingsAreDroppedAndTheLastLineNeedsNone) {
  EXPECT_EQ(LinesOf("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(LinesOf("a\nb\n"), (Lines{"a", "b"}));
  // CR LF counts as one ending and a lone CR as another, while two LFs in a row enclose an empty
  // line, so these bytes make five lines.
  EXPECT_EQ(LinesOf("a\r\nb\rc\n\nd"), (Lines{"a", "b", "c", "", "d"}));
  EXPECT_EQ(LinesOf("\n"), (Lines{""}));
}

TEST_F(FileLineReaderTest, AnEmptyFileHasNoLine) {
  TestSupport::WriteFileBytes(dir / "empty.txt", "");
  FileLineReader reader{FileLocation(Ref(dir / "empty.txt"))};
  EXPECT_FALSE(reader.Unfinished());
}

TEST_F(FileLineReaderTest, LinesLongerThanTheBufferComeBackWhole) {
  const std::string longLine(5000, 'x');
  EXPECT_EQ(LinesOf(longLine + "\nshort\n" + longLine), (Lines{longLine, "short", longLine}));
  // Lengths around the 2048-byte buffer, with a CR LF that may straddle its end.
  for (const size_t n : {2046u, 2047u, 2048u, 2049u, 4095u, 4096u}) {
    // With n = 2047 the CR is the 2048th byte and the LF the first one after it. Taking the two as
    // separate endings would put an empty line between the long ones.
    const std::string line(n, 'y');
    EXPECT_EQ(LinesOf(line + "\r\n" + line), (Lines{line, line})) << n;
  }
}

TEST_F(FileLineReaderTest, AMissingFileRaisesItsFileError) {
  EXPECT_THROW(FileLineReader{FileLocation(Ref(dir / "none.txt"))}, FileNotFoundError);
}

} // namespace
