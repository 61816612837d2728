/*
 * Checks the archive format from both ends: what ResultArchiveWriter puts out and what
 * ResultArchiveSectionReader takes in. A section is the 7 bytes "PRFILE:", the document's length
 * in 8 bytes and then the document itself, with nothing between sections. The writer is bound to
 * an output by calling it with one, then takes Start, the documents and ReceiveEnd. The reader
 * consumes the header when it is built and skips the unread rest of the document when it is
 * destroyed, so readers built one after another on the same source walk through the archive.
 */
#include "reports/forward/ResultArchive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::CollectingReceiver;
using TestSupport::FromHex;
using TestSupport::Hex;
using TestSupport::Loc;
using TestSupport::PatternBytes;
using TestSupport::ReadRest;
using TestSupport::Ref;
using TestSupport::TempDir;
using TestSupport::TrickleReader;
using TestSupport::WriteFileBytes;

// Builds a section by hand, so that a reader can be tested without the writer. The length goes
// most significant byte first: 300 (0x012C) ends in the bytes 01 2C.
std::string Section(const std::string& document) {
  std::string header = "PRFILE:";
  for (int k = 7; k >= 0; --k)
    header += static_cast<char>((static_cast<unsigned long long>(document.size()) >> (8 * k)) & 0xFF);
  return header + document;
}

// Records the documents a producer hands to an archive receiver, and every call on it.
class RecordingArchive : public ResultArchiveReceiver {
public:
  void Start() override { calls += "S;"; }
  DataReceiver& StartFile(unsigned long long size) override {
    calls += "F" + std::to_string(size) + ";";
    // The reference returned points into a vector that the next StartFile may reallocate, so a
    // producer has to finish one document before it starts another.
    documents.emplace_back();
    return documents.back();
  }
  void ReceiveEnd() override { calls += "E;"; }
  std::string calls;
  std::vector<CollectingReceiver> documents;
};

TEST(ResultArchiveWriter, AbcAndAnEmptyDocumentAreExactly33Bytes) {
  CollectingReceiver out;
  ResultArchiveWriter writer;
  ResultArchiveReceiver& archive = writer(out);
  archive.Start();
  ArchiveResultString(archive, Ref("abc"));
  DataReceiver& empty = archive.StartFile(0);
  // The document's own Start and ReceiveEnd do not reach the output.
  empty.Start();
  empty.ReceiveEnd();
  archive.ReceiveEnd();
  EXPECT_EQ(Hex(out.data), "505246494c453a0000000000000003616263"
                           "505246494c453a0000000000000000");
  // Two headers of 15 bytes and the 3 bytes of "abc"; the empty document still has its header.
  EXPECT_EQ(out.data.size(), 33u);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(ResultArchiveWriter, NoDocumentGivesAnEmptyOutputStartedAndEndedOnce) {
  CollectingReceiver out;
  ResultArchiveWriter writer;
  writer(out).Start();
  writer.ReceiveEnd();
  EXPECT_EQ(out.data, "");
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(ResultArchiveWriter, UnboundThrowsRatherThanCrash) {
  ResultArchiveWriter writer;
  EXPECT_THROW(writer.Start(), ResultArchiveWriterUnbound);
  EXPECT_THROW(writer.StartFile(1), ResultArchiveWriterUnbound);
}

TEST(ResultArchiveReceiver, TheDefaultsDropEveryDocument) {
  ResultArchiveReceiver receiver;
  receiver.Start();
  // Compared by address: the default hands out the shared ignoring receiver itself.
  EXPECT_EQ(&receiver.StartFile(3), &DataReceiver::Ignore());
  receiver.ReceiveEnd();
  EXPECT_EQ(Hex(ResultArchiveReceiver::Separator()), "505246494c453a");
}

TEST(ArchiveResultString, TextIsCountedInBytes) {
  RecordingArchive archive;
  // One character in UTF-8 but two bytes, hence F2 below. No S or E is recorded, as starting and
  // ending the archive is left to the caller.
  ArchiveResultString(archive, Ref("\xC3\xA9"));
  ArchiveResultString(archive, Ref(""));
  EXPECT_EQ(archive.calls, "F2;F0;");
  ASSERT_EQ(archive.documents.size(), 2u);
  EXPECT_EQ(archive.documents[0].data, "\xC3\xA9");
  // The text is handed over without a Start, and ended.
  EXPECT_EQ(archive.documents[0].starts, 0);
  EXPECT_EQ(archive.documents[0].ends, 1);
}

TEST(ArchiveResultFile, AMebibyteFileStreamsAfterItsLength) {
  TempDir dir;
  const std::string content = PatternBytes(1048576, 5);
  WriteFileBytes(dir / "report", content);
  CollectingReceiver out;
  ResultArchiveWriter writer;
  writer(out).Start();
  ArchiveResultFile(writer, Loc(dir / "report"));
  writer.ReceiveEnd();
  ASSERT_EQ(out.data.size(), 15u + content.size());
  EXPECT_EQ(Hex(out.data.substr(0, 15)), "505246494c453a0000000000100000");
  // A failure here prints only a false condition, not two strings of a mebibyte.
  EXPECT_TRUE(out.data.compare(15, std::string::npos, content) == 0);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(ArchiveResultFile, AnEmptyFileAndAMissingOne) {
  TempDir dir;
  WriteFileBytes(dir / "empty", "");
  RecordingArchive archive;
  ArchiveResultFile(archive, Loc(dir / "empty"));
  EXPECT_EQ(archive.calls, "F0;");
  // Unlike ArchiveResultString, ArchiveResultFile does call Start on the document.
  EXPECT_EQ(archive.documents[0].starts, 1);
  EXPECT_EQ(archive.documents[0].ends, 1);
  try {
    ArchiveResultFile(archive, Loc(dir / "missing"));
    FAIL() << "no error for a missing file";
  } catch (const FileItemError& e) {
    EXPECT_EQ(e.GetCode(), 0);
  }
  // The link itself exists but its target does not, which has to count as a missing file too.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_THROW(ArchiveResultFile(archive, Loc(dir / "dangling")), FileItemError);
  // Nothing was announced for either.
  EXPECT_EQ(archive.calls, "F0;");
}

TEST(ResultArchiveSectionReader, SplitsWhatTheWriterWrote) {
  // The fourth document is the separator itself: the announced length alone ends a document, so
  // these bytes must not be taken for a new section.
  const std::vector<std::string> documents = {"abc", "", PatternBytes(5000, 2), "PRFILE:", "x"};
  std::string archive;
  {
    CollectingReceiver out;
    ResultArchiveWriter writer;
    writer(out).Start();
    for (const std::string& d : documents)
      ArchiveResultString(writer, Ref(d));
    writer.ReceiveEnd();
    archive = out.data;
  }
  // Small steps split the 15-byte header over several reads; 4097 spans whole short sections and
  // must not make the reader take bytes of the next one.
  for (uint32_t step : {1u, 5u, 16u, 4097u}) {
    TrickleReader source(archive, step);
    std::vector<std::string> got;
    while (source.Unfinished()) {
      ResultArchiveSectionReader section(source);
      EXPECT_EQ(section.DocumentLength(), documents[got.size()].size());
      got.push_back(ReadRest(section));
    }
    EXPECT_EQ(got, documents) << "reads of " << step;
  }
}

class WrongSeparator : public testing::TestWithParam<int> {};

// Any byte of the separator changed, the final colon too: FormatError, with the 7 bytes consumed.
TEST_P(WrongSeparator, IsAFormatError) {
  std::string bytes = Section("abc");
  // Flipping 0x20 turns a letter into its other case ('P' into 'p'); the colon is replaced by the
  // character after it.
  bytes[GetParam()] = GetParam() == 6 ? ';' : static_cast<char>(bytes[GetParam()] ^ 0x20);
  TrickleReader source(bytes, 1000);
  // The braces matter: with parentheses the statement would declare a new variable named source
  // instead of building a reader from it.
  EXPECT_THROW(ResultArchiveSectionReader{source}, FormatError);
  EXPECT_EQ(ReadRest(source), bytes.substr(7));
}

INSTANTIATE_TEST_SUITE_P(Bytes, WrongSeparator, testing::Range(0, 7));

TEST(ResultArchiveSectionReader, ASourceEndingInsideTheHeaderGivesNoMoreData) {
  const std::string whole = Section("abc");
  // Nothing at all, inside the separator, just after it, inside the length, and one byte short of
  // the full header.
  for (std::size_t cut : {0u, 3u, 7u, 10u, 14u}) {
    TrickleReader source(whole.substr(0, cut), 2);
    EXPECT_THROW(ResultArchiveSectionReader{source}, NoMoreData) << "cut at " << cut;
  }
}

TEST(ResultArchiveSectionReader, DestroyedEarlyLeavesTheSourceAtTheNextSection) {
  const std::string first = PatternBytes(5000, 1);
  const std::string second = PatternBytes(300, 2);
  TrickleReader source(Section(first) + Section(second), 700);
  {
    ResultArchiveSectionReader section(source);
    unsigned char ten[10];
    // Takes 10 of the 5000 bytes; the other 4990 are skipped as the block ends, before the next
    // reader looks for its header.
    section >> Data(ten, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ten), 10), first.substr(0, 10));
  }
  ResultArchiveSectionReader next(source);
  EXPECT_EQ(ReadRest(next), second);
  EXPECT_TRUE(source.Finished());
}

TEST(ResultArchiveSectionReader, ADocumentCutShortFailsTheReadButNotTheDestructor) {
  // The whole header but only 3 of the 10 bytes it announces. The reader is built without error
  // and the read fails; its destructor then runs inside the EXPECT_NO_THROW as well.
  TrickleReader source(Section("0123456789").substr(0, 15 + 3), 2);
  EXPECT_NO_THROW({
    ResultArchiveSectionReader section(source);
    unsigned char ten[10];
    EXPECT_THROW(section >> Data(ten, 10), NoMoreData);
  });
  TrickleReader again(Section("0123456789").substr(0, 15 + 3), 2);
  // Destroyed without reading anything: the drain meets the early end and drops it.
  EXPECT_NO_THROW(ResultArchiveSectionReader{again});
  EXPECT_TRUE(again.Finished());
}

TEST(ResultArchiveSectionReader, AHugeLengthStreamsUntilTheSourceEnds) {
  const std::string body = PatternBytes(100, 9);
  // The largest length 8 bytes can hold, so the reader cannot set aside room for the document
  // beforehand. The source ends after 100 bytes, which finishes the section.
  const std::string bytes = "PRFILE:" + FromHex("ffffffffffffffff") + body;
  TrickleReader source(bytes, 33);
  ResultArchiveSectionReader section(source);
  EXPECT_EQ(section.DocumentLength(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ReadRest(section), body);
  EXPECT_TRUE(section.Finished());
}

TEST(ResultArchiveSectionReader, ReadsNeverPassTheAnnouncedLength) {
  TrickleReader source(Section("abc") + "tail", 100);
  {
    ResultArchiveSectionReader section(source);
    // The source would give up to 100 bytes in a read, enough to reach into "tail"; the reader has
    // to ask for no more than the 3 announced.
    EXPECT_EQ(ReadRest(section), "abc");
  }
  EXPECT_EQ(ReadRest(source), "tail");
}

} // namespace
