/*
 * Exercises reading and writing whole files, with real files in a fresh TempDir per test. ReadFile
 * pushes bytes or lines into a receiver between Start and ReceiveEnd, and the ReadFileInto
 * functions return the content as one string, decoded by its byte order mark or else by the
 * encoding given. The write functions replace a file's content directly. FileReplacingDataSink
 * instead collects a stream in a temporary file and moves it onto the target at ReceiveEnd, so a
 * stream that is not finished leaves the target untouched.
 */
#include "platform/FileHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/EncodingValidation.h"

namespace {

using TestSupport::Encoding;
using TestSupport::Entries;
using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::RecordingLines;
using TestSupport::Str;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

// Cycles through the 23 letters a to w. Since 23 divides no power of two, neighbouring chunks
// start with different letters: byte 2048 is 'b', as 2048 = 89 * 23 + 1. A lost or swapped chunk
// therefore changes the text.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>('a' + i % 23);
  return s;
}

// Records the start and end calls, the size of each piece and the joined content. The using
// declaration keeps the base class's other Receive overloads visible, which the override would
// otherwise hide.
class ChunkRecorder : public DataReceiver {
public:
  void Start() override { events.push_back("start"); }
  void Receive(ConstData bytes) override {
    sizes.push_back(bytes.Length());
    content += MakeString(bytes);
  }
  void ReceiveEnd() override { events.push_back("end"); }
  using DataReceiver::Receive;
  std::vector<std::string> events;
  std::vector<uint32_t> sizes;
  std::string content;
};

// Counts the charges and answers true each time, so the read runs to its end.
class CountingBudget : public CpuBudget {
public:
  bool Charge() override {
    ++charges;
    return true;
  }
  int charges = 0;
};

TEST(ReadFile, ChunksOf2048AndABudgetChargePerChunk) {
  TempDir dir;
  const std::string bytes = Pattern(5000);
  WriteFileBytes(dir / "f", bytes);
  ChunkRecorder receiver;
  CountingBudget budget;
  // The cast names the receiver kind, as ReadFile also has an overload for LineReceiver.
  ReadFile(Loc(dir / "f"), static_cast<DataReceiver&>(receiver), 0, &budget);
  // 5000 bytes are 2048 + 2048 + 904; the short last chunk costs a charge like the full ones.
  EXPECT_EQ((std::vector<uint32_t>{2048, 2048, 904}), receiver.sizes);
  EXPECT_EQ(3, budget.charges);
  EXPECT_EQ(bytes, receiver.content);
  EXPECT_EQ((std::vector<std::string>{"start", "end"}), receiver.events);
}

TEST(ReadFile, StartAtTheEndAndRangePastTheEnd) {
  TempDir dir;
  const std::string bytes = Pattern(5000);
  WriteFileBytes(dir / "f", bytes);
  ChunkRecorder atEnd;
  // Starting exactly at the file's size is allowed: the receiver gets its start and end, with no
  // empty piece in between.
  ReadFile(Loc(dir / "f"), static_cast<DataReceiver&>(atEnd), 5000, nullptr);
  EXPECT_TRUE(atEnd.sizes.empty());
  EXPECT_EQ((std::vector<std::string>{"start", "end"}), atEnd.events);

  ChunkRecorder past;
  // The range ends 1000 bytes past the file. The 4000 bytes from position 1000 are delivered
  // before the error is raised.
  EXPECT_THROW(ReadFile(Loc(dir / "f"), static_cast<DataReceiver&>(past), 1000, 6000, nullptr),
               FileReadingLoopEndOfFileError);
  EXPECT_EQ(bytes.substr(1000), past.content); // what was there arrived first
  // No end call follows the error, so a receiver can tell a cut-off stream from a complete one.
  EXPECT_EQ((std::vector<std::string>{"start"}), past.events);

  ChunkRecorder missing;
  EXPECT_THROW(ReadFile(Loc(dir / "none"), static_cast<DataReceiver&>(missing), 0, nullptr), FileIOError);
}

TEST(ReadFile, LinePositionsCountFromTheFirstByteRead) {
  TempDir dir;
  WriteFileBytes(dir / "f", std::string(100, 'x') + "one\r\ntwo\nthree");
  RecordingLines lines;
  ReadFile(Loc(dir / "f"), static_cast<LineReceiver&>(lines), 100);
  // Position 0 is the first byte after the 100 skipped ones. "one" fills 0 to 2, its CR LF spans
  // 3-5, "two" fills 5 to 7, its LF spans 8-9, and "three" ends the input at 14.
  EXPECT_EQ("S0;[one]B3-5;[two]B8-9;[three]E14", lines.log);

  RecordingLines range;
  ReadFile(Loc(dir / "f"), static_cast<LineReceiver&>(range), 100, 108);
  // The end position 108 is a file offset, which leaves 8 bytes. "two" loses its line break and is
  // closed by the end of the input at 8.
  EXPECT_EQ("S0;[one]B3-5;[two]E8", range.log);
}

TEST(BomEater, MarksInOrder) {
  struct Case {
    std::string bytes;
    const char* name;
    uint32_t skipped;
  };
  // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to be
  // tried first; with only three bytes, FF FE 00, the shorter one applies. An incomplete mark such
  // as EF BB is left in the text, and the encoding given is kept. Literals containing zero bytes
  // need an explicit length, or the string would stop at the first zero.
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       "UTF-8", 3},
      {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-32LE", 4},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), "UTF-32BE", 4},
      {std::string("\xFF\xFE\x41\x00", 4), "UTF-16LE", 2},
      {std::string("\xFE\xFF\x00\x41", 4), "UTF-16BE", 2},
      {"\xEF\xBB", "windows-1252", 0},
      {std::string("\xFF\xFE\x00", 3), "UTF-16LE", 2},
      {"", "windows-1252", 0},
      {"plain", "windows-1252", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConstData data(c.bytes.data(), c.bytes.data() + c.bytes.size());
    const UStringRef<IANANamedTextEncoding> text = BomEater(data, Encoding("windows-1252"));
    EXPECT_EQ(c.name, MakeString(text.Encoding().Name()));
    // The result points into the caller's own bytes, just moved past the mark, so those bytes must
    // outlive it.
    EXPECT_EQ(data.Start() + c.skipped, text.begin());
    EXPECT_EQ(data.end(), text.end());
  }
}

TEST(ReadFileIntoUString, TheMarkDecidesTheEncoding) {
  TempDir dir;
  // "é€" in UTF-16LE with its mark: the single-byte encoding given is ignored.
  WriteFileBytes(dir / "u16", std::string("\xFF\xFE\xE9\x00\xAC\x20", 6));
  for (const char* given : {"iso-8859-1", "windows-1252", "us-ascii"}) {
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", Str(ReadFileIntoUString(Loc(dir / "u16"), Encoding(given)))) << given;
  }
  // The literal is split because a \x escape swallows every hex digit after it, and the 'c' of
  // "caf" is one.
  WriteFileBytes(dir / "u8", "\xEF\xBB\xBF"
                             "caf\xC3\xA9");
  EXPECT_EQ("caf\xC3\xA9", Str(ReadFileIntoUString(Loc(dir / "u8"), Encoding("iso-8859-1"))));
  WriteFileBytes(dir / "latin", "caf\xE9");
  // Without a mark the given encoding counts: E9 is "é" in iso-8859-1 and becomes C3 A9.
  EXPECT_EQ("caf\xC3\xA9", Str(ReadFileIntoUString(Loc(dir / "latin"), Encoding("iso-8859-1"))));
  WriteFileBytes(dir / "empty", "");
  EXPECT_TRUE(ReadFileIntoUString(Loc(dir / "empty"), Encoding("UTF-8")).IsEmpty());
  // An unknown encoding name raises an error even though the file itself can be read.
  EXPECT_THROW(ReadFileIntoUString(Loc(dir / "latin"), Encoding("no-such-charset")), ICUResult);
}

TEST(ReadFileIntoUString, SubstitutesWhatTheEncodingCannotDecode) {
  TempDir dir;
  WriteFileBytes(dir / "f", "caf\xE9 ok");
  // Declared outside the assertion because the checks below need the text.
  AutoUString<UTF8> text;
  ASSERT_NO_THROW(text = ReadFileIntoUString(Loc(dir / "f"), Encoding("us-ascii")));
  const std::string s = Str(text);
  // The substitute itself is not pinned down, only that the text around the bad byte survives and
  // the result is valid UTF-8.
  EXPECT_EQ("caf", s.substr(0, 3));
  EXPECT_EQ(" ok", s.substr(s.size() - 3));
  EXPECT_TRUE(ValidateEncoding(text.Ref()).IsSuccess());
}

TEST(ReadFileIntoUString, MalformedUTF8IsSubstitutedToo) {
  // Invalid bytes, a surrogate and an overlong form in a UTF-8 file, with and without its mark.
  TempDir dir;
  // FF never occurs in UTF-8, ED A0 80 encodes the surrogate U+D800, and C0 AF is an overlong form
  // of "/". The closing C3 A9 is a valid "é".
  const std::string bad = "a\xFF"
                          "b\xED\xA0\x80"
                          "c\xC0\xAF"
                          "d\xC3\xA9";
  WriteFileBytes(dir / "marked", "\xEF\xBB\xBF" + bad);
  WriteFileBytes(dir / "plain", bad);
  for (const char* name : {"marked", "plain"}) {
    SCOPED_TRACE(name);
    const AutoUString<UTF8> text = ReadFileIntoUString(Loc(dir / name), Encoding("UTF-8"));
    EXPECT_TRUE(ValidateEncoding(text.Ref()).IsSuccess());
    const std::string s = Str(text);
    EXPECT_EQ('a', s.front());
    // The valid ending must come through unchanged, so decoding has to find its way again after
    // each bad sequence.
    EXPECT_EQ("d\xC3\xA9", s.substr(s.size() - 3));
    EXPECT_NE(std::string::npos, s.find('b'));
    EXPECT_NE(std::string::npos, s.find('c'));
  }
}

TEST(ReadFileIntoUString, FilesLongerThanOneChunk) {
  TempDir dir;
  std::string text;
  // Each line is 11 bytes, so 18182 lines give 200002 bytes. As 11 is odd, the two- and three-byte
  // characters sit at a different place in each successive power-of-two chunk, and some are cut by
  // a chunk edge.
  while (text.size() < 200000)
    text += "line \xC3\xA9\xE2\x82\xAC\n";
  WriteFileBytes(dir / "big", "\xEF\xBB\xBF" + text);
  EXPECT_EQ(text, Str(ReadFileIntoUString(Loc(dir / "big"), Encoding("us-ascii"))));
  // The raw form keeps the mark and converts nothing.
  EXPECT_EQ("\xEF\xBB\xBF" + text, ReadFileIntoRawString(Loc(dir / "big")));
  // The comma operator creates the empty file first and then passes its path.
  EXPECT_EQ("", ReadFileIntoRawString(Loc((WriteFileBytes(dir / "e", ""), dir / "e"))));
}

// Runs in a child process. setlocale with "" takes the locale from the LC_ALL given to that child;
// 2 means the locale could not be set, 1 that the text was wrong.
int LocalStringInUTF8Locale(void* p) {
  const std::string& path = *static_cast<std::string*>(p);
  if (std::setlocale(LC_ALL, "") == nullptr)
    return 2;
  return ReadFileIntoString(Loc(path), Encoding("iso-8859-1")) == "caf\xC3\xA9" ? 0 : 1;
}

TEST(ReadFileIntoString, ConvertsToTheLocalEncoding) {
  TempDir dir;
  WriteFileBytes(dir / "latin", "caf\xE9");
  std::string path = dir / "latin";
  EXPECT_EQ(0, TestSupport::RunInChild({"LC_ALL=C.UTF-8"}, LocalStringInUTF8Locale, &path));
}

TEST(WriteToFile, ReplacesTheWholeContent) {
  TempDir dir;
  // Much longer than the new content, so a write that did not shorten the file would leave a tail
  // of z's.
  WriteFileBytes(dir / "f", std::string(1000, 'z'));
  WriteUStringToFile(U8("short \xC3\xA9"), Loc(dir / "f"));
  EXPECT_EQ("short \xC3\xA9", ReadFileBytes(dir / "f"));

  // The explicit length keeps the zero byte in the middle; the target does not exist yet and is
  // created.
  WriteStringToFile(std::string("a\0b", 3), Loc(dir / "new"));
  EXPECT_EQ(std::string("a\0b", 3), ReadFileBytes(dir / "new"));

  const std::string latin = "caf\xE9";
  const auto* b = reinterpret_cast<const uint8_t*>(latin.data());
  WriteNStringToFile(UStringRef<IANANamedTextEncoding>(b, b + 4, Encoding("iso-8859-1")), Loc(dir / "n"));
  EXPECT_EQ(latin, ReadFileBytes(dir / "n")); // no conversion, no mark

  WriteLStringToFile(EncodingCast<UStringRef<Local8Bit>>(std::string("local")), Loc(dir / "l"));
  EXPECT_EQ("local", ReadFileBytes(dir / "l"));
  // Writing no data still empties the file, which held text until now.
  WriteConstDataToFile(ConstData(), Loc(dir / "f"));
  EXPECT_EQ("", ReadFileBytes(dir / "f"));
}

TEST(WriteToFile, OpenPathIsCutToTheNewBytesAndClosed) {
  TempDir dir;
  WriteFileBytes(dir / "f", std::string(1000, 'z'));
  // Opened on the existing 1000 bytes, which the write has to cut down to 3. It also closes the
  // path, so the caller must not go on using it as open.
  FileWritingPath path(Loc(dir / "f"), FileWritingPath::OpenExistingFile{});
  WriteUStringToFile(U8("new"), path);
  EXPECT_FALSE(path.IsOpen());
  EXPECT_EQ("new", ReadFileBytes(dir / "f"));
}

TEST(WriteToFile, ErrorsOfTheFileSystemPassOn) {
  TempDir dir;
  if (std::filesystem::exists("/dev/full")) {
    // Linux's /dev/full can be opened but refuses every write with "no space left", which tests a
    // failure after opening. The two cases below fail at opening.
    EXPECT_THROW(WriteStringToFile("bytes", Loc("/dev/full")), FileIOError);
  }
  EXPECT_THROW(WriteStringToFile("bytes", Loc(dir / "missing/f")), FileIOError);
  std::filesystem::create_directory(dir / "d");
  EXPECT_THROW(WriteStringToFile("bytes", Loc(dir / "d")), FileIOError);
}

TEST(FileReplacingDataSink, UnfinishedStreamLeavesTheTargetAlone) {
  TempDir dir;
  WriteFileBytes(dir / "state", "old");
  {
    FileReplacingDataSink sink;
    // The first location is the target, the second a hint for where the temporary file goes: the
    // checks below find it in the hint's directory.
    sink(Loc(dir / "state"), Loc(dir / "state"));
    sink.Start();
    sink.Receive(ConstData("new content"));
    const std::string temp = EncodingCast<std::string>(sink.TemporaryLocation().PathRef());
    // The name is a fixed beginning plus six characters that vary, which are cut off before
    // comparing.
    EXPECT_EQ(dir.Path() + "/kelvar", temp.substr(0, temp.size() - 6));
    EXPECT_EQ(2u, Entries(dir.Path()).size());
  }
  // The sink was destroyed without ReceiveEnd, which deletes the temporary file and leaves the
  // target as it was.
  EXPECT_EQ("old", ReadFileBytes(dir / "state"));
  EXPECT_EQ(std::vector<std::string>{"state"}, Entries(dir.Path()));

  FileReplacingDataSink sink;
  sink(Loc(dir / "state"), Loc(dir / "state"));
  sink.Start();
  sink.Receive(ConstData("x"));
  sink.Reset();
  EXPECT_EQ(std::vector<std::string>{"state"}, Entries(dir.Path()));
  // Reset drops the stream but keeps the locations, so the sink can be started again without
  // binding it anew.
  sink.Start();
  sink(Loc(dir / "other"), Loc(dir / "other")); // rebinding discards as well
  EXPECT_EQ(std::vector<std::string>{"state"}, Entries(dir.Path()));
}

TEST(FileReplacingDataSink, CompletedStreamReplacesTheTarget) {
  TempDir dir;
  WriteFileBytes(dir / "state", std::string(5000, 'o'));
  FileReplacingDataSink sink;
  // Binding returns something that can be passed on as a receiver, so bind, start, receive and end
  // fit in one statement.
  StartReceiveAndEnd(sink(Loc(dir / "state"), Loc(dir / "state")), ConstData("first"));
  EXPECT_EQ("first", ReadFileBytes(dir / "state"));
  EXPECT_EQ(std::vector<std::string>{"state"}, Entries(dir.Path()));

  // Started again for the same target; a directory as the hint.
  sink(Loc(dir / "state"), Loc(dir.Path()));
  sink.Start();
  sink.Receive(ConstData("sec"));
  sink.Receive(ConstData("ond"));
  // Until ReceiveEnd the target still shows the complete old content, although both new pieces
  // have been received.
  EXPECT_EQ("first", ReadFileBytes(dir / "state"));
  sink.ReceiveEnd();
  EXPECT_EQ("second", ReadFileBytes(dir / "state"));

  // A target that does not exist yet.
  StartReceiveAndEnd(sink(Loc(dir / "fresh"), Loc(dir / "fresh")), ConstData("made"));
  EXPECT_EQ("made", ReadFileBytes(dir / "fresh"));
  EXPECT_EQ((std::vector<std::string>{"fresh", "state"}), Entries(dir.Path()));
}

TEST(FileReplacingDataSink, FailedMoveKeepsTheClosedTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");
  // A file cannot be renamed onto a directory, so the final move is bound to fail.
  WriteFileBytes(dir / "target/inside", "x");
  FileReplacingDataSink sink;
  sink(Loc(dir / "target"), Loc(dir / "hint"));
  sink.Start();
  sink.Receive(ConstData("data"));
  EXPECT_THROW(sink.ReceiveEnd(), FileIOError);
  // The temporary file outlives the failed move and TemporaryLocation still names it, so the
  // caller can find the data. Reading "data" back shows that the buffer was written out before the
  // move was tried.
  const std::string temp = EncodingCast<std::string>(sink.TemporaryLocation().PathRef());
  EXPECT_EQ("data", ReadFileBytes(temp));
  EXPECT_EQ("x", ReadFileBytes(dir / "target/inside"));
}

// Pieces of every size the buffer meets: within it, filling it exactly, crossing it, larger than it.
TEST(FileReplacingDataSink, EveryPieceSizeArrivesWholeAndInOrder) {
  struct Case {
    std::size_t total;
    std::size_t piece;
  };
  // The sizes lie around 65536. In {65537, 4096} sixteen pieces make up exactly 65536 bytes and
  // one byte follows; in {300000, 65535} the second piece crosses that mark after a single byte.
  // {0, 1} sends no piece at all and still has to produce an empty target.
  const Case cases[] = {{0, 1},        {1, 1},         {4096, 4096},   {5000, 1},       {65536, 65536},
                        {65537, 4096}, {200000, 3000}, {70000, 70000}, {300000, 65535}, {140000, 100}};
  TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  // One sink serves all cases, so anything left over from one stream would spoil the next.
  FileReplacingDataSink sink;
  for (const Case& c : cases) {
    const std::string content = Pattern(c.total);
    sink.InDirectory(Loc(dir / "target"), Loc(dir / "tmp"));
    sink.Start();
    // The last piece is cut at the end of the content when the total is not a multiple of the
    // piece size.
    for (std::size_t at = 0; at < content.size(); at += c.piece)
      sink.Receive(ConstData(content.data() + at, content.data() + std::min(content.size(), at + c.piece)));
    sink.ReceiveEnd();
    EXPECT_EQ(content, ReadFileBytes(dir / "target")) << c.total << " in pieces of " << c.piece;
    EXPECT_TRUE(Entries(dir.Path() + "/tmp").empty());
  }
}

TEST(FileReplacingDataSink, TemporaryFileIsPrivateAndDiscardedWhenNotEnded) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  {
    FileReplacingDataSink sink;
    // InDirectory takes the temporary directory itself, while the call operator takes a hint.
    sink.InDirectory(Loc(dir / "target"), Loc(dir / "tmp"));
    sink.Start();
    sink.Receive(ConstData("buffered, not yet written"));
    const std::string temp = EncodingCast<std::string>(sink.TemporaryLocation().PathRef());
    EXPECT_EQ(dir.Path() + "/tmp/kelvar", temp.substr(0, temp.size() - 6));
    // Exactly read and write for the owner, so other users cannot read the content while it is
    // being collected.
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(temp).permissions());
  }
  EXPECT_TRUE(Entries(dir.Path() + "/tmp").empty());
  // The target did not exist before, and an unfinished stream must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(FileWritingPath, OpenUniqueInMakesANewFileEachTime) {
  TempDir dir;
  UnixPlatform::FileWritingPath first;
  UnixPlatform::FileWritingPath second;
  // Both calls use the same directory and prefix, so only the generated part can keep the names
  // apart.
  first.OpenUniqueIn(Loc(dir.Path()), U8("pre"));
  second.OpenUniqueIn(Loc(dir.Path()), U8("pre"));
  ASSERT_TRUE(first.IsOpen() && second.IsOpen());
  EXPECT_NE(first.Location(), second.Location());
  const std::string name = EncodingCast<std::string>(first.Location().Name().NameText().Ref());
  // The three letters of the prefix plus six generated characters.
  EXPECT_EQ(9u, name.size());
  EXPECT_EQ("pre", name.substr(0, 3));
  // The writer is a temporary that is gone at the end of this statement, before the path it writes
  // through is closed.
  UnixPlatform::FileWriter(first, 0).Write(ConstData("abc"));
  first.Close();
  EXPECT_EQ("abc", ReadFileBytes(dir.Path() + "/" + name));
  // A closed path may be opened again; when that fails, as in this missing directory, it stays
  // closed.
  EXPECT_THROW(first.OpenUniqueIn(Loc(dir / "missing"), U8("pre")), CreateUniqueFileLocationFailed);
  EXPECT_FALSE(first.IsOpen());
}

} // namespace
