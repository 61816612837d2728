/*
 * Checks that ArchiveWriter and ReadArchive agree on one archive format, through round trips and
 * against records that Record builds byte by byte. A record holds a marker, a counted name with a
 * closing zero, a counted date, a little-endian size and the content; a marker with a zero length
 * byte ends the archive. Written collects what the writer puts out between its construction and
 * End, and ReadBytes unpacks a string into a directory. Most tests then compare the tree that Walk
 * finds with the expected one, so that stray files show up as well as missing ones.
 */
#include "sitefiles/DirectoryArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "text/ICUResult.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::Loc;
using TestSupport::TempDir;

// Non-ASCII names reach the file system as the daemon gives them, in a UTF-8 locale.
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

// A temporary std::string as argument lives until the full expression ends, so U("d") stays valid
// for the call it is passed to.
UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// Little(258, 4) gives the bytes 02 01 00 00. The width may be at most 8, since a shift by 64 bits
// is undefined for a 64-bit value.
std::string Little(unsigned long long v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The text has 31 characters, which is the 31 in the size sums below and the length byte 0x1f in
// front of a date.
const std::string kDate = "Mon, 14 Dec 2026 21:23:28 +0000";
constexpr int64_t kDateSeconds = 1797283408; // date -d "$kDate" +%s

// One record as the format lays it out, the name given without its zero byte.
std::string Record(const std::string& name, const std::string& content, const std::string& date = kDate,
                   bool utf8Marker = false) {
  std::string r;
  if (utf8Marker)
    r += '2';
  // With the UTF-8 marker a record starts with "2_", so the '2' comes in addition to the ordinary
  // marker and does not replace it.
  r += '_';
  // The count includes the closing zero, so "abc" gives 4 and an empty name gives 1. Names above
  // 254 bytes would wrap the byte.
  r += static_cast<char>(name.size() + 1);
  r += name;
  r += '\0';
  // Unlike the name, the date has no closing zero and its count covers the text alone.
  r += static_cast<char>(date.size());
  r += date;
  r += Little(content.size(), 4);
  return r + content;
}
// The explicit length keeps the zero byte, at which a plain literal would stop. Since a name's
// count is at least 1, a count of 0 is free to mean the end.
const std::string kEnd("_\0", 2);

// A limit of 0 does not bound the read; the tests that unpack whole archives rely on this default.
void ReadBytes(const std::string& archive, const std::string& destination, unsigned long long limit = 0) {
  ConstDataReader reader(View(archive));
  ReadArchive(reader, Loc(destination), limit);
}

std::string Written(ArchiveWriter::Format format, const std::function<void(ArchiveWriter&)>& entries,
                    ArchiveWriter::MaxFileSize max = ArchiveWriter::Below4GiB) {
  std::string out;
  StringReceiver collect(out);
  ArchiveWriter writer(collect, format, max);
  entries(writer);
  // The archive is complete only once End has run, so this has to come before out is returned.
  writer.End();
  return out;
}

// Gives whole seconds. A missing file yields -1, which fails the caller's comparison instead of
// throwing.
int64_t MTimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return -1;
  return st.st_mtime;
}

// Every path below root, relative to it, sorted.
std::vector<std::string> Walk(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    found.push_back(std::filesystem::relative(e.path(), root).string());
  // Directory iteration has no fixed order. After sorting, a directory comes before what it holds,
  // as "sub" before "sub/a.bin", and the expected lists are written in that order.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(DirectoryArchive, ATreeRoundTripsWithContentsAndTimesInBothFormsAndOutputs) {
  TempDir dir;
  const std::string src = dir / "src";
  std::filesystem::create_directories(src + "/sub/deeper");
  std::filesystem::create_directories(src + "/empty");
  struct File {
    std::string name, content;
    // The time 4102444800 below lies above 2147483647, so a time squeezed into 32 signed bits
    // anywhere on the way would show.
    int64_t mtime;
  } files[] = {
      {"top.txt", "top level", 1000000000},
      {"sub/a.bin", TestSupport::PatternBytes(200000, 4), 1500000000},
      {"sub/deeper/zero", "", 1234567890},
      {"sub/deeper/b.txt", "bee", 4102444800},
  };
  for (const File& f : files)
    TestSupport::WriteFileBytes(src + "/" + f.name, f.content);
  // Parents come before children, and the directories before the files, because unpacking a file
  // fails when its directory does not exist yet.
  const std::vector<std::string> dirs = {"empty", "sub", "sub/deeper"};
  // The files in src were written just now, so the old times found after unpacking can only come
  // from the instants passed here, not from the source files.
  auto entries = [&](ArchiveWriter& w) {
    for (const std::string& d : dirs)
      w.AddFile(Loc(src + "/" + d), U(d), Instant::FromSeconds(1600000000));
    for (const File& f : files)
      w.AddFile(Loc(src + "/" + f.name), U(f.name), Instant::FromSeconds(f.mtime));
  };
  for (ArchiveWriter::Format format : {ArchiveWriter::Compressed, ArchiveWriter::Uncompressed})
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(std::to_string(format) + (toFile ? " file" : " stream"));
      const std::string archivePath = dir / "archive";
      if (toFile) {
        std::filesystem::remove(archivePath);
        const FileWritingPath file(Loc(archivePath), FileWritingPath::OpenNewFile{});
        ArchiveWriter writer(file, format, ArchiveWriter::Below4GiB);
        entries(writer);
        writer.End();
      } else {
        TestSupport::WriteFileBytes(archivePath, Written(format, entries));
      }
      const std::string out = dir / "out";
      // Emptying the target for each round keeps files of the round before from hiding one that
      // this round fails to write.
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
      // The call is not told which format the archive has; the reader must find that out from the
      // first bytes.
      ReadArchive(Loc(archivePath), Loc(out), 0);
      for (const File& f : files) {
        EXPECT_EQ(TestSupport::ReadFileBytes(out + "/" + f.name), f.content) << f.name;
        EXPECT_EQ(MTimeOf(out + "/" + f.name), f.mtime) << f.name;
      }
      EXPECT_EQ(Walk(out), (std::vector<std::string>{"empty", "sub", "sub/a.bin", "sub/deeper",
                                                     "sub/deeper/b.txt", "sub/deeper/zero", "top.txt"}));
    }
}

TEST(DirectoryArchive, PythonInflatesAWrittenCompressedArchiveToThePlainOne) {
  auto entries = [](ArchiveWriter& w) {
    w.StartDirectory(U("d"), Instant::FromSeconds(5));
    const std::string content = TestSupport::PatternBytes(70000, 8);
    DataReceiver& r = w.StartFile(U("d/f"), Instant::FromSeconds(7), content.size());
    // The two pieces of 1000 and 69000 bytes add up to the 70000 announced to StartFile, which
    // puts the size into the header before the content is there.
    r.Receive(View(content.substr(0, 1000)));
    r.Receive(View(content.substr(1000)));
  };
  const std::string plain = Written(ArchiveWriter::Uncompressed, entries);
  const std::string wrapped = Written(ArchiveWriter::Compressed, entries);
  // The signature text has 7 characters and 5 zeros follow, which makes the 12 bytes that the
  // Python command skips with d[12:]. The length is given because the literal contains zeros.
  ASSERT_EQ(wrapped.substr(0, 12), std::string("##SC001\0\0\0\0\0", 12));
  TempDir dir;
  TestSupport::WriteFileBytes(dir / "wrapped", wrapped);
  const std::string command = "python3 -c \"import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
                              "open(sys.argv[2], 'wb').write(zlib.decompress(d[12:]))\" '" +
                              (dir / "wrapped") + "' '" + (dir / "plain") + "'";
  // Needs python3 on the path. Python's own zlib module serves as a second reader, so an error
  // shared by this writer and its reader would still be found.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "plain"), plain);
  // StartDirectory adds a slash to the name, so "d" is stored as "d/" and counted as 3 with its
  // zero. The literal is split after \x03 because the d would otherwise be read as another hex
  // digit.
  EXPECT_EQ(plain.substr(0, 6), std::string("_\x03"
                                            "d/\0\x1f",
                                            6));
}

TEST(DirectoryArchive, RecordHeadersAsTheWriterLaysThemOut) {
  // A non-ASCII name gets the UTF-8 marker; the date is the GMT text; sizes are little-endian.
  const std::string name = "caf\xc3\xa9.txt";
  const std::string plain = Written(ArchiveWriter::Uncompressed, [&](ArchiveWriter& w) {
    w.StartFile(U(name), Instant::FromSeconds(kDateSeconds), 3).Receive(ConstData("abc"));
  });
  // The length byte counts bytes, not characters: this name takes 9 because of its two-byte
  // letter, and 10 with the zero.
  EXPECT_EQ(plain, "2" + Record(name, "abc").substr(0) + kEnd);

  // 254 bytes give the length byte 255; 255 are refused with nothing written.
  const std::string n254(254, 'n');
  const std::string longest = Written(ArchiveWriter::Uncompressed, [&](ArchiveWriter& w) {
    w.StartFile(U(n254), Instant::FromSeconds(0), 0);
    EXPECT_THROW(w.StartFile(U(n254 + "n"), Instant::FromSeconds(0), 0), ArchiveWriterError);
    // A directory gets one character less than a file: 254 bytes plus the added slash and the zero
    // make 256, which no longer fits the length byte.
    EXPECT_THROW(w.StartDirectory(U(n254), Instant::FromSeconds(0)), ArchiveWriterError);
    EXPECT_THROW(w.StartFile(U(""), Instant::FromSeconds(0), 0), ArchiveWriterError);
    EXPECT_THROW(w.StartDirectory(U(""), Instant::FromSeconds(0)), ArchiveWriterError);
  });
  ASSERT_GT(longest.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(longest[1]), 255u);
  // Marker, count, 255 bytes of name with zero, date count, date, size and end marker add up to
  // 295. The refused calls must not have added a byte to that.
  EXPECT_EQ(longest.size(), 1u + 1u + 255u + 1u + 31u + 4u + kEnd.size());
}

TEST(DirectoryArchive, SizeFieldWidthsAndLimits) {
  // The field is four bytes wide up to 0xFFFFFFFF and eight from 0x100000000 on, where the marker
  // changes to '1'. Below4GiB already refuses 0xFFFFFFFF, one less than the largest value that
  // four bytes could not hold.
  struct {
    ArchiveWriter::MaxFileSize max;
    unsigned long long size;
    bool refused;
    char marker;
    int width;
  } cases[] = {
      {ArchiveWriter::Below4GiB, 0xFFFFFFFEull, false, '_', 4},
      {ArchiveWriter::Below4GiB, 0xFFFFFFFFull, true, 0, 0},
      {ArchiveWriter::Below4GiB, 0x100000000ull, true, 0, 0},
      {ArchiveWriter::Below2To64, 0xFFFFFFFEull, false, '_', 4},
      {ArchiveWriter::Below2To64, 0xFFFFFFFFull, false, '_', 4},
      {ArchiveWriter::Below2To64, 0x100000000ull, false, '1', 8},
      {ArchiveWriter::Below2To64, 0xFFFFFFFFFFFFFFFEull, false, '1', 8},
  };
  for (const auto& c : cases) {
    std::string out;
    StringReceiver collect(out);
    ArchiveWriter writer(collect, ArchiveWriter::Uncompressed, c.max);
    // Taken after construction, so the check below covers just what the refused StartFile wrote.
    const std::size_t started = out.size();
    if (c.refused) {
      EXPECT_THROW(writer.StartFile(U("f"), Instant::FromSeconds(0), c.size), ArchiveWriterFileTooBigError);
      EXPECT_EQ(out.size(), started);
      continue;
    }
    // No content follows and End is not called, so the header of a file of nearly 2^64 bytes can
    // be checked without producing it.
    writer.StartFile(U("f"), Instant::FromSeconds(0), c.size);
    // This gives 40 bytes for a four-byte size and 44 for an eight-byte one; the 2 stands for "f"
    // and its zero.
    ASSERT_EQ(out.size(), 1u + 1u + 2u + 1u + 31u + static_cast<std::size_t>(c.width)) << c.size;
    EXPECT_EQ(out[0], c.marker);
    EXPECT_EQ(out.substr(out.size() - c.width), Little(c.size, c.width));
  }
}

TEST(DirectoryArchive, HandMadeArchivesUnpack) {
  // A name that ends in a slash makes a directory, backslashes separate like slashes, and empty or
  // "." parts drop out. A directory record also makes its missing parents: "./x/./y/" creates both
  // x and x/y. The name "/" leaves no part and adds nothing to the destination.
  struct {
    std::string archive;
    std::vector<std::string> tree;
  } cases[] = {
      // The empty archive, plain (shorter than the wrapper's signature) and wrapped.
      {kEnd, {}},
      {Written(ArchiveWriter::Compressed, [](ArchiveWriter&) {}), {}},
      {Record("sub/", "") + Record("sub\\file.txt", "x") + kEnd, {"sub", "sub/file.txt"}},
      {Record("/", "") + Record("a", "1") + kEnd, {"a"}},
      {Record("./x/./y/", "") + Record("x//y/z", "") + kEnd, {"x", "x/y", "x/y/z"}},
      // A name with the UTF-8 marker is taken as it is.
      {Record("\xc3\xa9", "e", kDate, true) + kEnd, {"\xc3\xa9"}},
      // Bytes after the end marker are not read.
      {Record("a", "1") + kEnd + "garbage", {"a"}},
      // A date that does not parse leaves the file as written.
      {Record("d", "2", "not a date") + kEnd, {"d"}},
      // A second record of the same name replaces the file.
      {Record("r", "first content") + Record("r", "2nd") + kEnd, {"r"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ReadBytes(c.archive, dir.Path());
    EXPECT_EQ(Walk(dir.Path()), c.tree) << c.archive;
  }
  TempDir dir;
  // The short plain archive read from a file, whose reader ends before the probe's 8 bytes.
  TestSupport::WriteFileBytes(dir / "empty-archive", kEnd);
  ReadArchive(Loc(dir / "empty-archive"), Loc(dir.Path()), 0);
  // The archive lies in the directory it is unpacked into, so it is itself the one entry found.
  EXPECT_EQ(Walk(dir.Path()), std::vector<std::string>{"empty-archive"});
  ReadBytes(Record("sub/", "") + Record("sub\\file.txt", "x") + Record("r", "first content") +
                Record("r", "2nd") + Record("d", "2", "not a date") + kEnd,
            dir.Path());
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "sub/file.txt"), "x");
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "r"), "2nd");
  EXPECT_EQ(MTimeOf(dir / "r"), kDateSeconds);
  // With no usable date the time is that of the unpacking. The 600 seconds leave room for a slow
  // run.
  EXPECT_NEAR(static_cast<double>(MTimeOf(dir / "d")), static_cast<double>(std::time(nullptr)), 600.0);
}

// Byte e9 is the same letter in windows-1252 as c3 a9 in UTF-8, and the file must appear under the
// UTF-8 name. The result becomes an exit code: 1 if the encoding was not set, 2 if the file is
// missing.
int NamesWithoutMarkerInWindows1252(const std::string& directory) {
  InitializeEncoding("windows-1252", false);
  if (GetVDFEncodingName() != "windows-1252")
    return 1;
  ReadBytes(Record("caf\xe9", "x") + kEnd, directory);
  return TestSupport::Exists(directory + "/caf\xc3\xa9") ? 0 : 2;
}

TEST(DirectoryArchive, ANameWithoutTheMarkerIsReadInTheContentFileEncoding) {
  TempDir dir;
  // EXPECT_EXIT runs the function in a child process, so the encoding set there does not reach the
  // other tests. The exit code is the only result that comes back.
  EXPECT_EXIT(std::exit(NamesWithoutMarkerInWindows1252(dir.Path())), ::testing::ExitedWithCode(0), "");
}

TEST(DirectoryArchive, RecordsTheFormatDoesNotAllowAreRefused) {
  struct {
    std::string name;
    // In the marker cases substr(1) drops the '_' so that another byte takes its place. The case
    // with date length 0 is spelled out by hand: marker, count 2, "a", its zero, then the zero
    // count.
    std::string archive;
    std::function<void(const std::string&)> expect;
  } cases[] = {
      {"marker", "x" + Record("a", "1").substr(1) + kEnd, nullptr},
      {"marker after 2", "2x" + Record("a", "1").substr(1) + kEnd, nullptr},
      {"date length 0",
       std::string("_\x02"
                   "a\0\0",
                   5) +
           Little(1, 4) + "1" + kEnd,
       nullptr},
      {"directory with a size", Record("dir/", "abc") + kEnd, nullptr},
      {"empty name", Record("", "abc") + kEnd, nullptr},
      {"name of dots only", Record("./.", "abc") + kEnd, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_THROW(ReadBytes(c.archive, dir.Path()), FormatError) << c.name;
    // The refusal has to come before the file is created, or an empty one would be left here.
    EXPECT_EQ(Walk(dir.Path()), std::vector<std::string>{}) << c.name;
  }
}

TEST(DirectoryArchive, CutArchivesAndMissingParentsFail) {
  TempDir dir;
  // The size promises more than follows.
  std::string cut = Record("big", "0123456789");
  // The size field still says 10, but 6 bytes of content remain.
  cut.resize(cut.size() - 4);
  EXPECT_THROW(ReadBytes(cut, dir / "."), NoMoreData);
  // No end marker.
  EXPECT_THROW(ReadBytes(Record("a", "1"), dir.Path()), NoMoreData);
  // Cut inside a header.
  EXPECT_THROW(ReadBytes(Record("abc", "1").substr(0, 4), dir.Path()), NoMoreData);
  // A file whose directory was not listed before it.
  EXPECT_THROW(ReadBytes(Record("nodir/a", "1") + kEnd, dir.Path()), FileIOError);
  // A file record must not create its parent directory, in contrast to a directory record.
  EXPECT_FALSE(TestSupport::Exists(dir / "nodir"));
}

// Archives from a hostile parent: whatever they hold, nothing may appear outside the destination.
TEST(DirectoryArchive, HostileNamesStayInsideTheDestination) {
  struct {
    std::string archive;
    bool refused; // IllegalFileName
    // A name ends at its first zero byte, so "n\0/../../x" is just n, while "..\0" becomes ".."
    // and is refused. A leading slash is dropped, which puts /abs under the destination. In the
    // second case the directory a stays, as its record came before the refused one.
    std::vector<std::string> inside;
  } cases[] = {
      {Record("../../etc/x", "owned") + kEnd, true, {}},
      {Record("a/", "") + Record("a/b/../../..", "owned") + kEnd, true, {"a"}},
      {Record("..\\..\\x", "owned") + kEnd, true, {}},
      {Record("../", "") + kEnd, true, {}},
      {Record("/abs", "inside") + kEnd, false, {"abs"}},
      {Record(std::string("n\0/../../x", 10), "cut") + kEnd, false, {"n"}},
      {Record(std::string("..\0", 3), "cut") + kEnd, true, {}},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The destination lies two levels below root, so a file that climbs one or two levels up would
    // still land where Walk looks.
    const std::string destination = root / "d1/d2";
    std::filesystem::create_directories(destination);
    if (c.refused)
      EXPECT_THROW(ReadBytes(c.archive, destination), IllegalFileName);
    else
      EXPECT_NO_THROW(ReadBytes(c.archive, destination));
    std::vector<std::string> expected = {"d1", "d1/d2"};
    for (const std::string& e : c.inside)
      expected.push_back("d1/d2/" + e);
    EXPECT_EQ(Walk(root.Path()), expected);
  }
}

TEST(DirectoryArchive, MarkedNamesThatAreNoWellFormedUTF8AreRefused) {
  // An overlong "/" and "..", a lone continuation byte, a surrogate.
  for (const std::string& name :
       {std::string("a\xc0\xaf"
                    "b"),
        std::string("\xc0\xae\xc0\xae/x"), std::string("\x80"), std::string("\xed\xa0\x80")}) {
    TempDir dir;
    EXPECT_THROW(ReadBytes(Record(name, "x", kDate, true) + kEnd, dir.Path()), CharacterSetResult);
    // A lenient decoder would read c0 ae as a dot and turn the second name into "../x", so
    // decoding has to fail before any path is made from the name.
    EXPECT_EQ(Walk(dir.Path()), std::vector<std::string>{});
  }
}

TEST(DirectoryArchive, TheLimitBoundsTheBytesTakenInBothForms) {
  const std::string big = TestSupport::PatternBytes(10u << 20, 2);
  const std::string oneBig = Record("big", big) + kEnd;
  // Forty files of 64 KiB make 2.5 MiB. None reaches the 1 MiB limit alone, so this fails only if
  // the count runs on from file to file.
  std::string manySmall;
  for (int i = 0; i < 40; ++i)
    manySmall += Record("f" + std::to_string(i), big.substr(0, 64 * 1024));
  manySmall += kEnd;
  auto wrap = [](const std::string& plain) {
    std::string out;
    StringReceiver collect(out);
    CompressedFileWriter writer;
    StartReceiveAndEnd(writer(collect), View(plain));
    return out;
  };
  // The cast gives both pointers the same type; otherwise the element type of the list could not
  // be deduced.
  for (const std::string* plain : {&oneBig, static_cast<const std::string*>(&manySmall)})
    for (bool wrapped : {false, true}) {
      TempDir dir;
      const std::string archive = wrapped ? wrap(*plain) : *plain;
      EXPECT_THROW(ReadBytes(archive, dir.Path(), 1u << 20), UntrustedByteLimitExceeded);
      unsigned long long unpacked = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
        unpacked += e.file_size();
      EXPECT_LE(unpacked, 1u << 20);
    }
  // A limit that the archive just reaches lets it through.
  TempDir dir;
  // The limit counts headers and the end marker along with the content: the size of the whole
  // archive passes, and one byte less fails.
  ReadBytes(oneBig, dir.Path(), oneBig.size());
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "big").size(), big.size());
  TempDir under;
  EXPECT_THROW(ReadBytes(oneBig, under.Path(), oneBig.size() - 1), UntrustedByteLimitExceeded);
}

TEST(DirectoryArchive, ReservedNames) {
  // Case does not matter, but the whole name has to match: Index.txt2 and Archive.da are not
  // reserved. A leading underscore is enough by itself, so "_" is reserved and "x_" is not.
  struct {
    std::string name;
    bool reserved;
  } cases[] = {
      {"archive.DAT", true}, {"Archive.dat", true}, {"INDEX.TXT", true},      {"index.tmp", true},
      {"_x", true},          {"_", true},           {"Index.txt.bak", false}, {"x_", false},
      {"Index.txt2", false}, {"", false},           {"Archive.da", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArchivedReservedName(FileName(U(c.name))), c.reserved) << c.name;
}

} // namespace
