/*
 * Loops over real directories and checks which entries come back, in what order and with which
 * errors. The tests fill a temporary directory, start a loop through its constructor, Start or
 * InspectorStart, and mostly gather the names with Names or List. Names are collected at the start
 * but an entry's status is read when the loop reaches it, so some tests change the directory in
 * between. Names outside ASCII depend on the LC_CTYPE set at namespace scope.
 */
#include "platform/FileLoop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/NativeText.h"

namespace {

using TestSupport::Ref;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

// Paths and names here are UTF-8; the C locale would refuse every byte above 0x7F.
const bool utf8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

using TestSupport::Loc;

// Gathers names from the loop's current entry onwards and leaves the loop finished. An error
// raised while advancing passes through to the caller.
std::vector<std::string> Names(FileLoop& loop) {
  std::vector<std::string> names;
  for (; loop.Unfinished(); ++loop)
    names.push_back(EncodingCast<std::string>(loop->Name().NameURef()));
  return names;
}

std::vector<std::string> List(const std::string& dir, const char* pattern) {
  FileLoop loop(Loc(dir), Ref(pattern), false);
  return Names(loop);
}

using Strings = std::vector<std::string>;

TEST(FileLoop, ByteOrderWithoutDotEntries) {
  ASSERT_TRUE(utf8Locale);
  TempDir dir;
  for (const char* n : {"b", "a", "B", "_x", "a b", "\xc3\xa9t\xc3\xa9", "Z"})
    WriteFileBytes(dir / n, "");
  ::mkdir((dir / "sub").c_str(), 0700);
  // Capitals start at 0x41, the underscore is 0x5F and small letters start at 0x61; the accented
  // name begins with 0xC3 and comes last because bytes compare as unsigned. "a" precedes "a b" as
  // its prefix, and the subdirectory is sorted in among the files.
  EXPECT_EQ(List(dir.Path(), ""), (Strings{"B", "Z", "_x", "a", "a b", "b", "sub", "\xc3\xa9t\xc3\xa9"}));
}

// Under a locale whose collation is not byte order (where alphasort would put "a" before "B"), the listing
// keeps byte order. The locale is compiled for the test, as hosts often carry only C and C.UTF-8.
struct CollatingChild {
  std::string locales;
  std::string directory;
};

// Meant for a child process, since it changes the environment and the locale for the whole
// process. It returns 0 or 1 for a right or wrong listing, and 20 or 21 when the host cannot show
// the case, which the test turns into a skip.
int ListUnderCollatingLocale(void* arg) {
  const auto* c = static_cast<const CollatingChild*>(arg);
  ::setenv("LOCPATH", c->locales.c_str(), 1);
  // glibc consults LOCPATH during this call, so the variable has to be set before it.
  if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr)
    return 20;
  if (std::strcoll("a", "B") >= 0)
    return 21; // the collation does not differ from byte order: nothing to show
  const Strings expected = {"B", "Z", "_x", "a", "b"};
  return List(c->directory, "") == expected ? 0 : 1;
}

TEST(FileLoop, ByteOrderUnderACollatingLocale) {
  TempDir dir;
  for (const char* n : {"b", "a", "B", "_x", "Z"})
    WriteFileBytes(dir / n, "");
  TempDir locales;
  const std::string command =
      "localedef -i en_US -f UTF-8 '" + (locales / "en_US.UTF-8") + "' >/dev/null 2>&1";
  const int made = std::system(command.c_str());
  struct stat st {};
  // The compiled file decides, not the exit status: localedef can report a nonzero status for mere
  // warnings although it has written the locale.
  if (::stat((locales / "en_US.UTF-8/LC_COLLATE").c_str(), &st) != 0)
    GTEST_SKIP() << "cannot compile the en_US.UTF-8 locale with localedef (status " << made << ")";
  CollatingChild child{locales.Path(), dir.Path()};
  const int result = TestSupport::RunInChild({}, &ListUnderCollatingLocale, &child);
  if (result == 20 || result == 21)
    GTEST_SKIP() << "the compiled locale cannot be used or does not collate differently (" << result << ")";
  EXPECT_EQ(result, 0);
}

TEST(FileLoop, PatternFilter) {
  TempDir dir;
  for (const char* n : {"x.txt", "x.txt.bak", "txt", "abc", "ac", "y.TXT"})
    WriteFileBytes(dir / n, "");
  // The pattern has to match the whole name, and case counts, so "x.txt.bak" and "y.TXT" stay out.
  // In the next one "?" stands for exactly one character, which rules out "ac".
  EXPECT_EQ(List(dir.Path(), "*.txt"), (Strings{"x.txt"}));
  EXPECT_EQ(List(dir.Path(), "a?c"), (Strings{"abc"}));
  EXPECT_EQ(List(dir.Path(), "nothing*"), Strings{});
  EXPECT_EQ(List(dir.Path(), "").size(), 6u);
}

TEST(FileLoop, ItemsCarryTheirLocations) {
  TempDir dir;
  WriteFileBytes(dir / "f", "abc");
  ::mkdir((dir / "d").c_str(), 0700);
  FileLoop loop(Loc(dir.Path()), Ref(""), false);
  ASSERT_TRUE(loop.Unfinished());
  // "d" sorts before "f", so the directory is the first item.
  EXPECT_TRUE(loop->IsDirectory());
  EXPECT_EQ((*loop).Location(), Loc(dir / "d"));
  ++loop;
  EXPECT_TRUE(loop->IsFile());
  EXPECT_EQ(loop->Size(), 3u);
  EXPECT_EQ(loop->Location(), Loc(dir / "f"));
  ++loop;
  EXPECT_TRUE(loop.Finished());
  // A loop that has run past its last item raises this error; one that never started raises
  // FileLoopUninitialized instead.
  EXPECT_THROW(*loop, UnixPlatform::FileLoop::InvalidIteratorPosition);
  ++loop; // stays finished
  EXPECT_TRUE(loop.Finished());
}

TEST(FileLoop, NoDirectoryGivesAFinishedLoop) {
  TempDir dir;
  WriteFileBytes(dir / "file", "");
  // A missing path, a plain file and an empty path do not make the constructor throw. The loop is
  // finished without having started, and only reading an item raises the error.
  for (const std::string& where : {dir / "missing", dir / "file", std::string()}) {
    FileLoop loop(Loc(where), Ref(""), false);
    EXPECT_TRUE(loop.Finished()) << where;
    EXPECT_FALSE(loop.Started());
    EXPECT_THROW(*loop, FileLoopUninitialized);
  }
  ::mkdir((dir / "empty").c_str(), 0700);
  // An empty directory does start, which is how a caller can tell it from a path that cannot be
  // looped.
  FileLoop empty(Loc(dir / "empty"), Ref(""), false);
  EXPECT_TRUE(empty.Started());
  EXPECT_TRUE(empty.Finished());
  EXPECT_THROW(*empty, UnixPlatform::FileLoop::InvalidIteratorPosition);
}

TEST(FileLoop, LinkToADirectoryIsLooped) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0700);
  WriteFileBytes(dir / "real/x", "");
  ::symlink((dir / "real").c_str(), (dir / "link").c_str());
  EXPECT_EQ(List(dir / "link", ""), (Strings{"x"}));
}

TEST(FileLoop, EntryRemovedAfterStartIsSkipped) {
  TempDir dir;
  for (const char* n : {"a", "b", "c", "d"})
    WriteFileBytes(dir / n, "");
  // The list of names is fixed here, but of the statuses only that of "a" has been read. "b" and
  // "c" are gone when their turn comes, so a single step has to pass over both.
  FileLoop loop(Loc(dir.Path()), Ref(""), false);
  ASSERT_EQ(::unlink((dir / "b").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "c").c_str()), 0);
  WriteFileBytes(dir / "bb", ""); // made after Start: not seen
  EXPECT_EQ(Names(loop), (Strings{"a", "d"}));

  // The first entry's status is read by Start itself, so it is still yielded.
  FileLoop second(Loc(dir.Path()), Ref(""), false);
  ASSERT_EQ(::unlink((dir / "a").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "bb").c_str()), 0);
  // This start saw "a", "bb" and "d". "a" already had its status and is yielded although it is
  // deleted; "bb" did not and is skipped.
  EXPECT_EQ(Names(second), (Strings{"a", "d"}));
}

TEST(FileLoop, DanglingLinks) {
  TempDir dir;
  WriteFileBytes(dir / "a", "");
  ::symlink((dir / "nowhere").c_str(), (dir / "b").c_str());
  WriteFileBytes(dir / "c", "");
  // A link whose target is missing is dropped like an entry that was removed.
  EXPECT_EQ(List(dir.Path(), ""), (Strings{"a", "c"}));

  UnixPlatform::FileLoop tolerant;
  // With true as the second argument the link without a target stays in the loop, as an item of
  // kind 2 that is neither file nor directory.
  tolerant.Start(Loc(dir.Path()), true, Ref(""));
  std::vector<uint32_t> kinds;
  for (; !tolerant.Finished(); ++tolerant) {
    kinds.push_back(tolerant.Item().GetKind());
    if (tolerant.Item().GetKind() == 2) {
      EXPECT_FALSE(tolerant.Item().IsFile());
      EXPECT_FALSE(tolerant.Item().IsDirectory());
    }
  }
  EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 2, 0}));
}

TEST(FileLoop, LoopByFileType) {
  TempDir dir;
  for (const char* n : {"a.vdf", "b.vdg", "c.vdf", "d.vdfx"})
    WriteFileBytes(dir / n, "");
  FileLoop loop(Loc(dir.Path()), AdviceFileTypes::Advice());
  // The extension has to match in full, so "vdg" and "vdfx" are left out.
  EXPECT_EQ(Names(loop), (Strings{"a.vdf", "c.vdf"}));
}

struct RawNames : ::testing::Test {
  TempDir dir;
  // 0xFF and 0xFE occur nowhere in UTF-8, so this name has no text form. It sorts between "a" and
  // "z", which makes a loop get past it to reach the last entry.
  const std::string raw = "bad\xff\xfe";
  void SetUp() override {
    ASSERT_TRUE(utf8Locale);
    WriteFileBytes(dir / "a", "");
    WriteFileBytes(dir / raw, "raw");
    WriteFileBytes(dir / "z", "");
  }
};

TEST_F(RawNames, InspectorKeepsAByteHeldLocation) {
  FileLoop loop;
  loop.InspectorStart(Loc(dir.Path()), Ref(""), true, true);
  std::vector<std::string> seen;
  // The checks on the raw name run only if that entry turns up; without this flag the test would
  // pass even when the loop had dropped it.
  bool sawRaw = false;
  for (; loop.Unfinished(); ++loop) {
    const FileLocation& where = loop->Location();
    if (where.IsBinary()) {
      sawRaw = true;
      EXPECT_EQ(
          EncodingCast<std::string>(UStringRef<UTF8>(where.PathBytes().begin(), where.PathBytes().end())),
          dir / raw);
      EXPECT_EQ(loop->Size(), 3u); // its status was read through the bytes
      EXPECT_THROW(where.PathRef(), UnrepresentableBinaryStringU8);
    } else {
      seen.push_back(EncodingCast<std::string>(loop->Name().NameURef()));
    }
  }
  EXPECT_TRUE(sawRaw);
  EXPECT_EQ(seen, (Strings{"a", "z"}));
}

TEST_F(RawNames, InspectorSkipsItWithoutKeepingBytes) {
  FileLoop loop;
  // The last argument is what differs from the test above: with false, the name without a text
  // form is left out instead of being kept as bytes.
  loop.InspectorStart(Loc(dir.Path()), Ref(""), true, false);
  EXPECT_EQ(Names(loop), (Strings{"a", "z"}));
  // And the name filter drops it in inspector mode.
  FileLoop filtered;
  filtered.InspectorStart(Loc(dir.Path()), Ref("*"), false, false);
  EXPECT_EQ(Names(filtered), (Strings{"a", "z"}));
}

TEST_F(RawNames, PlainLoopPassesOnTheConversionError) {
  // With a pattern, from Start (the name filter converts every name).
  EXPECT_THROW(FileLoop(Loc(dir.Path()), Ref("*"), false), UnixPlatform::MultiByteToWideConvertError);
  // Without one, when the loop reaches the entry.
  FileLoop loop(Loc(dir.Path()), Ref(""), false);
  // The loop starts well because "a" comes first and converts; the raw name is second, so the
  // error comes from the first step.
  ASSERT_TRUE(loop.Unfinished());
  EXPECT_EQ(EncodingCast<std::string>(loop->Name().NameURef()), "a");
  EXPECT_THROW(++loop, UnixPlatform::MultiByteToWideConvertError);
}

TEST_F(RawNames, ByteHeldDirectoryChecksNamesInInspectorMode) {
  const std::string sub = dir / raw;
  ::unlink(sub.c_str());
  // The fixture made a file of this name, which had to be unlinked before a directory could take
  // its place.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  WriteFileBytes(sub + "/inner", "");
  WriteFileBytes(sub + "/\xc0\xaf", ""); // an overlong form: never valid UTF-8
  const auto* b = reinterpret_cast<const uint8_t*>(sub.data());
  const FileLocation held{UStringRef<Binary8Bit>(b, b + sub.size())};
  FileLoop loop;
  loop.InspectorStart(held, Ref(""), false, false); // both flags are set for a byte-held directory
  std::vector<std::string> bytes;
  for (; loop.Unfinished(); ++loop) {
    // Under a byte-held directory even "inner", which is plain ASCII, has a byte-held location,
    // because the directory part of its path has no text form.
    ASSERT_TRUE(loop->Location().IsBinary());
    const auto& p = loop->Location().PathBytes();
    bytes.push_back(std::string(reinterpret_cast<const char*>(p.begin()), p.SizeInUnits()));
  }
  // "i" is 0x69 and sorts before 0xC0. The invalid name is listed although false was passed for
  // keeping bytes.
  EXPECT_EQ(bytes, (Strings{sub + "/inner", sub + "/\xc0\xaf"}));
}

} // namespace
