/*
 * Builds difference files byte by byte, runs them through ApplyDiffFile or UpdateSiteFromDiff, and
 * compares the new folder with what the file list permits. Small builders make records and
 * commands, and the fixture holds an old folder, a new folder and the list that a test fills
 * before it calls Apply. A record carries either a whole file or, when its name starts with
 * __dif_, commands that rebuild the file from the old one. A result stays if its size and hash
 * match the list. A bad record head ends the run, while bad commands cost just that one file.
 */
#include "gather/SiteDifference.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "formats/FormatError.h"
#include "sitefiles/CompressedFile.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

// The two pointers lead into s itself, so s has to outlive whatever still reads through the
// reference.
UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// Writes the low byte first, the order that record and command lengths use: Little(100000, 3)
// gives A0 86 01. Bytes of v above the width are dropped, and width must not exceed 8, since a
// shift by 64 bits is undefined.
std::string Little(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

const std::string kDate = "Mon, 14 Dec 2026 21:23:28 +0000";
// The same moment as kDate, in seconds since the Unix epoch. List sets other times, so a file that
// shows this value got it from its record and not from the list.
constexpr int64_t kDateSeconds = 1797283408;

// Lays out one record: an underscore, a length byte and the name, a length byte and the date, four
// bytes of data length, then the data. Name and date have to stay within 255 bytes, because the
// cast keeps the low eight bits of their size.
std::string Record(const std::string& name, const std::string& data, const std::string& date = kDate) {
  return "_" + std::string(1, static_cast<char>(name.size())) + name +
         std::string(1, static_cast<char>(date.size())) + date + Little(data.size(), 4) + data;
}

// A name length of zero closes the run of records. The NUL is added as a character, because a
// string built from a literal with the NUL inside would stop in front of it.
const std::string kEnd = std::string("_") + '\0';

// Difference commands: insert, skip, copy, each with a one-byte length unless given.
std::string Insert(const std::string& bytes) {
  // The high four bits choose the command and the low four give the number of length bytes, so
  // 0x11 is an insert with one length byte. That limits bytes to 255; a longer insert has to spell
  // out its own head, as the large-file test does with 0x13.
  return "\x11" + std::string(1, static_cast<char>(bytes.size())) + bytes;
}
// Moves the position in the old file forward without any output.
std::string Skip(uint8_t n) {
  return "\x21" + std::string(1, static_cast<char>(n));
}
// Takes n bytes from the old file at the current position and moves past them, so Copy(2) +
// Copy(3) yields the first five bytes.
std::string Copy(uint8_t n) {
  return "\x41" + std::string(1, static_cast<char>(n));
}

// The nid picks the algorithm, and the value is read after ReceiveEnd has closed the digest. List
// relies on the SHA-256 default.
OpenSSLHashValue Digest(const std::string& bytes, long nid = HashAlgorithmNID::kSHA256) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(nid);
  digest.Start();
  digest.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  digest.ReceiveEnd();
  return receiver.Value();
}

// EXPECT_EQ does not leave the function, so after a failed stat the zeroed struct gives 0 beside
// the reported failure.
int64_t ModifiedSeconds(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return s.st_mtime;
}

// Googletest makes a fresh object for each test, so nothing listed or written carries over between
// tests. Several Apply calls within one test do share the new folder and the list.
class SiteDifferenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(old_);
    std::filesystem::create_directories(new_);
  }

  // A listed file: its content gives the size and the SHA-256 (SHA-1 too when asked).
  void List(const std::string& name, const std::string& content, int64_t seconds = 1700000000) {
    STDFileItem item;
    item.type = STDFileItem::ClientFileType();
    item.name = FileName(U(name));
    item.size = content.size();
    item.modified = Instant::FromSeconds(seconds);
    // Size and hash come from the content given here, not from a file on disk, so a test can list
    // one thing and write another.
    item.hashes = {Digest(content)};
    list_.AddItem(item);
  }
  void Old(const std::string& name, const std::string& content) {
    WriteFileBytes(old_ + "/" + name, content);
  }

  // The difference file, wrapped as the parent sends it unless asked for plain.
  void Apply(const std::string& records, bool wrapped = true, bool update = false) {
    // Both work files lie beside old_ and new_, not inside them, so NewFiles does not count them.
    const std::string plain = dir_ / "plain";
    WriteFileBytes(plain, records);
    std::string file = plain;
    if (wrapped) {
      file = dir_ / "wrapped";
      CompressFile(Loc(plain), Loc(file));
    }
    // Both functions take the same arguments; the update one also carries unchanged old files into
    // the new folder. Exceptions from either pass through to the test.
    if (update)
      UpdateSiteFromDiff(Loc(file), Loc(old_), Loc(new_), list_);
    else
      ApplyDiffFile(Loc(file), Loc(old_), Loc(new_), list_);
  }
  std::vector<std::string> NewFiles() const { return TestSupport::Entries(new_); }
  std::string New(const std::string& name) const { return ReadFileBytes(new_ + "/" + name); }

  // Has to be declared before old_ and new_, whose initialisers read it.
  TempDir dir_;
  std::string old_ = dir_ / "old";
  std::string new_ = dir_ / "new";
  STDFileList list_{0};
};

// The skips add up: 5 + 3 puts the position at 8, and Copy(2) takes i and j. The prefix is in
// upper case here and in lower case in the next test, so its case must not matter.
TEST_F(SiteDifferenceTest, TwoSkipsAndACopyTakeTheLastTwoLetters) {
  Old("x", "abcdefghij");
  List("x", "ij");
  Apply(Record("__DIF_x", Skip(5) + Skip(3) + Copy(2)) + kEnd);
  EXPECT_EQ(New("x"), "ij");
  EXPECT_EQ(ModifiedSeconds(new_ + "/x"), kDateSeconds);
}

// An insert leaves the old position alone: Copy(2) gives 01 and moves to 2, the insert adds ab,
// Skip(5) moves to 7 and Copy(3) gives 789. The file goes in unwrapped, so plain input has to be
// accepted too.
TEST_F(SiteDifferenceTest, CommandsMixInsertsWithCopiesOfTheOldFile) {
  Old("f", "0123456789");
  List("f", "01ab789");
  Apply(Record("__dif_f", Copy(2) + Insert("ab") + Skip(5) + Copy(3)) + kEnd, false);
  EXPECT_EQ(New("f"), "01ab789");
}

TEST_F(SiteDifferenceTest, AFolderBeforeTheNameIsDroppedAndTwoFoldersAreRefused) {
  List("name", "content");
  // The second name loses its folder and its trailing NUL. What remains is not on the list, so the
  // record is accepted but its file does not stay.
  Apply(Record("dir/name", "content") + Record(std::string("dir\\other") + '\0', "x") + kEnd);
  EXPECT_EQ(New("name"), "content");
  EXPECT_EQ(NewFiles(), std::vector<std::string>{"name"});
  // One folder and one trailing NUL come off before the name is judged: a/b/c still holds a
  // separator, d/.. becomes two dots, d/ becomes empty, and __dif_ has nothing after its prefix.
  // The last name has a NUL in the middle and needs the explicit length 3 to keep it.
  for (const std::string& name :
       {std::string("a/b/c"), std::string("d/.."), std::string("."), std::string("d/"), std::string("__dif_"),
        std::string("a\\b/c"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Apply(Record(name, "content") + kEnd), FormatError);
  }
  // The file from the first run is still there, so a refused name neither adds a file nor takes an
  // earlier one away.
  EXPECT_EQ(NewFiles(), std::vector<std::string>{"name"});
}

// Without a readable head the start of the next record is unknown, so the run has to stop with an
// error.
TEST_F(SiteDifferenceTest, ABrokenHeadEndsTheRunAndKeepsTheRecordsBefore) {
  List("a", "aa");
  const std::string good = Record("a", "aa");
  struct Case {
    const char* name;
    std::string records;
  };
  // The literals are split after a hex escape because the escape takes in all hex digits that
  // follow: \x01 next to b would become the single byte 0x1b. The length 0x80000000 is one more
  // than a signed 32-bit value can hold.
  const std::vector<Case> cases = {
      {"marker", good + "*" + std::string(1, '\0')},
      {"time length 0", good + "_" + std::string(1, '\1') + "b" + std::string(1, '\0') + Little(0, 4)},
      {"data length 2^31", good +
                               "_\x01"
                               "b" +
                               std::string(1, static_cast<char>(kDate.size())) + kDate +
                               Little(0x80000000u, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the file from the case before cannot satisfy the check below.
    std::filesystem::remove_all(new_);
    std::filesystem::create_directories(new_);
    EXPECT_THROW(Apply(c.records), FormatError);
    EXPECT_EQ(New("a"), "aa");
  }
  // A plain file holds its lengths to what is left of it.
  EXPECT_THROW(Apply(good +
                         "_\x01"
                         "b" +
                         std::string(1, static_cast<char>(kDate.size())) + kDate + Little(100, 4) + "short",
                     false),
               FormatError);
  // Cut inside a head: the reader's end of data.
  EXPECT_THROW(Apply(good + "_\x05"
                            "ab"),
               NoMoreData);
}

// Each case's list names what a decoder that let the fault pass would have written, so that only the refusal
// keeps the file out.
TEST_F(SiteDifferenceTest, AFailedRecordLeavesNothingAndTheNextIsStillApplied) {
  List("next", "next content");
  struct Case {
    const char* name;
    std::string data;
    std::string lenient;
  };
  // The record's own data length is right in each case, so the next record can be found although
  // the commands fail. With ten old bytes, Skip(8) + Copy(3) needs 11 and Copy(2) + Skip(11)
  // reaches 13. 0x12 announces two length bytes where one is left, and the last insert promises 9
  // bytes but has 3.
  const std::vector<Case> cases = {
      {"operand length 0", std::string("\x10", 1) + Copy(2), "ab"},
      {"operand length 5", "\x15" + Little(1, 5) + Copy(2), "ab"},
      {"opcode 0x30", "\x31\x01" + Copy(2), "ab"},
      {"length 2^31", Copy(1) + "\x44" + Little(0x80000000u, 4), "a"},
      {"copy past the old file", Skip(8) + Copy(3), "ij"},
      {"skip past the old file", Copy(2) + Skip(11), "ab"},
      {"ends inside a command", Copy(2) + std::string("\x12\x01", 2), "ab"},
      {"insert runs past the data",
       "\x11\x09"
       "abc",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(new_);
    std::filesystem::create_directories(new_);
    list_.RemoveItems();
    List("next", "next content");
    List("t", c.lenient);
    Old("t", "abcdefghij");
    // Bad commands do not reach the caller as an exception, unlike a bad head; one thrown here
    // would fail the test.
    Apply(Record("__dif_t", c.data) + Record("next", "next content") + kEnd);
    EXPECT_EQ(NewFiles(), std::vector<std::string>{"next"});
  }
}

TEST_F(SiteDifferenceTest, OnlyFilesMatchingTheListStay) {
  List("listed", "right");
  List("wrong", "right");
  List("missing-old", "x");
  // A leftover under a listed name has to go as well when its record yields the wrong content.
  WriteFileBytes(new_ + "/wrong", "left from before");
  // The insert alone would give the listed x, so what keeps missing-old out is the absent old
  // file.
  Apply(Record("listed", "right") + Record("unlisted", "any") + Record("wrong", "wrong!") +
        Record("__dif_missing-old", Insert("x")) + kEnd);
  EXPECT_EQ(NewFiles(), std::vector<std::string>{"listed"});
  EXPECT_EQ(ModifiedSeconds(new_ + "/listed"), kDateSeconds);
}

TEST_F(SiteDifferenceTest, AFileListedWithoutAnAllowedHashCannotStay) {
  STDFileItem item;
  item.type = STDFileItem::ClientFileType();
  item.name = FileName(U("md5"));
  item.size = 1;
  // Name, size and digest all match the record, so the refusal rests on the algorithm: MD5 alone
  // does not vouch for the content.
  item.hashes = {Digest("x", HashAlgorithmNID::kMD5)};
  list_.AddItem(item);
  Apply(Record("md5", "x") + kEnd);
  EXPECT_EQ(NewFiles(), std::vector<std::string>{});
}

// Size decides here, not the hash: same is listed as 12345 while the old file holds abcde, and it
// is carried over because both have 5 bytes. resized has 6 bytes against 3, and absent has no old
// file. already is in the new folder beforehand and must not be replaced by the old file of equal
// size.
TEST_F(SiteDifferenceTest, UnchangedFilesOfTheListedSizeAreCarriedOverWithTheListedTime) {
  List("same", "12345", 1600000000);
  List("resized", "123");
  List("already", "new!");
  List("absent", "zz");
  List("changed", "changed");
  Old("same", "abcde");
  Old("resized", "abcdef");
  Old("already", "old!");
  Old("changed", "old content");
  WriteFileBytes(new_ + "/already", "new!");
  Apply(Record("changed", "changed") + kEnd, true, true);
  EXPECT_EQ(New("same"), "abcde");
  EXPECT_EQ(ModifiedSeconds(new_ + "/same"), 1600000000);
  EXPECT_EQ(New("already"), "new!");
  EXPECT_EQ(New("changed"), "changed");
  EXPECT_EQ(NewFiles(), (std::vector<std::string>{"already", "changed", "same"}));
}

TEST_F(SiteDifferenceTest, AnEmptyRunWritesNothingAndCarriesEverythingOver) {
  List("a", "aaa");
  List("b", "bb");
  Old("a", "AAA");
  Old("b", "BB");
  Apply(kEnd, true, false);
  EXPECT_EQ(NewFiles(), std::vector<std::string>{});
  // Differs from the first run just in the update flag, so the two files come from the carrying
  // over and not from a record.
  Apply(kEnd, true, true);
  EXPECT_EQ(NewFiles(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SiteDifferenceTest, LargeFilesStreamThroughInManyPieces) {
  std::string old(300000, '\0');
  // The i / 251 term shifts the pattern along the file, so bytes 256 apart differ and a copy from
  // a wrong offset shows.
  for (std::size_t i = 0; i < old.size(); ++i)
    old[i] = static_cast<char>(i * 7 + i / 251);
  Old("big", old);
  const std::string inserted(70000, 'q');
  const std::string expected = old.substr(0, 100000) + inserted + old.substr(150000);
  List("big", expected);
  List("whole", old);
  // Three length bytes are needed, since 70000 is beyond 65535. The commands copy the first 100000
  // bytes, insert 70000, skip to 150000 and copy the last 150000, which gives 320000 bytes.
  Apply(Record("__dif_big", "\x43" + Little(100000, 3) + "\x13" + Little(inserted.size(), 3) + inserted +
                                "\x23" + Little(50000, 3) + "\x43" + Little(150000, 3)) +
        Record("whole", old) + kEnd);
  EXPECT_EQ(New("big"), expected);
  EXPECT_EQ(New("whole"), old);
}

// Files are written on several threads: each must still end as its own records, in their order, say.
TEST_F(SiteDifferenceTest, ManyFilesAndRepeatedNamesEndAsTheirLastRecordSays) {
  std::string records;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::string content(300000 + 4099 * i, '\0');
    for (std::size_t j = 0; j < content.size(); ++j)
      content[j] = static_cast<char>(j * 13 + i);
    List(name, content);
    records += Record(name, content);
    expected.push_back(name);
  }
  List("kept-last", "right");
  List("dropped-last", "right");
  // Back to back, a long record and a short one of the same name: the short one must still come second.
  const std::string longWrong(2000000, 'w');
  // For kept-last the right record comes second and the file stays. For dropped-last the wrong one
  // comes second, so the right result before it must not survive.
  records += Record("kept-last", longWrong) + Record("kept-last", "right") + Record("dropped-last", "right") +
             Record("dropped-last", longWrong);
  expected.push_back("kept-last");
  // A folder in the way of one file: its error reaches the caller once every other file is done.
  List("blocked", "x");
  // A folder that is not empty cannot be replaced by a file, so writing blocked has to fail.
  std::filesystem::create_directories(new_ + "/blocked/inside");
  EXPECT_ANY_THROW(Apply(records + Record("blocked", "x") + kEnd));
  // The names were added in number order, but as text f10 sorts before f2.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> files = NewFiles();
  // The blocking folder is itself an entry of the new folder and is taken out before the
  // comparison.
  files.erase(std::remove(files.begin(), files.end(), "blocked"), files.end());
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(std::filesystem::is_directory(new_ + "/blocked/inside"));
  EXPECT_EQ(New("kept-last"), "right");
  for (int i = 0; i < 40; i += 13)
    EXPECT_EQ(New("f" + std::to_string(i)).size(), 300000u + 4099u * static_cast<unsigned>(i));
  EXPECT_EQ(ModifiedSeconds(new_ + "/f39"), kDateSeconds);
}

TEST(ConditionNameComponent, DropsATrailingNulAndTheFirstFolder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Slash and backslash both count as the separator, and just the first one is used up: a/b/c
  // gives b/c, which still shows the caller a second folder. The explicit lengths keep the
  // trailing NUL in the input.
  const std::vector<Case> cases = {{"name", "name"},
                                   {std::string("name\0", 5), "name"},
                                   {"dir/name", "name"},
                                   {"dir\\name", "name"},
                                   {"a/b/c", "b/c"},
                                   {std::string("a/\0", 3), ""},
                                   {"", ""}};
  for (const Case& c : cases) {
    const UStringRef<UTF8> out = ConditionNameComponent(U(c.in));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.begin()), out.SizeInUnits()), c.out) << c.in;
  }
}

} // namespace
