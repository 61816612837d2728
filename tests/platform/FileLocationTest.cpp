/*
 * Pins down how a location holds a path, either as text or as raw bytes, and what each form
 * answers when it is joined, cut, compared, shown or handed to the file system. The first group
 * works on path strings, mostly through At, which builds a text-held location; the second creates
 * real entries in a temporary directory. The locale environment registered at namespace scope has
 * to be in force while the tests run, as native paths are decoded through it.
 */
#include "platform/FileLocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <set>
#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/StringUtilities.h"

namespace {

using TestSupport::BinaryRef;
using TestSupport::Ref;
using TestSupport::Str;

// The daemon runs with a UTF-8 LC_CTYPE; paths are converted through it.
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

// The view points into s: a temporary would be gone before the view is used.

FileLocation At(const std::string& path) {
  return FileLocation(Ref(path));
}

// ---------------------------------------------------------------------------------------------------------------

TEST(FileLocationTest, TextConstructorDropsOneTrailingSlashOnly) {
  // One slash goes, not a whole run: "/a//" becomes "/a/" and "//" becomes "/". A lone "/" is
  // kept, since dropping it would turn the root into an empty path. Repeats and dot components
  // inside the path stay.
  const std::vector<std::pair<std::string, std::string>> cases = {{"/var/tmp/", "/var/tmp"},
                                                                  {"/", "/"},
                                                                  {"//", "/"},
                                                                  {"/a//", "/a/"},
                                                                  {"/var/tmp//", "/var/tmp/"},
                                                                  {"data", "data"},
                                                                  {"data/", "data"},
                                                                  {"/a//b/./../c", "/a//b/./../c"},
                                                                  {"", ""}};
  for (const auto& [given, held] : cases) {
    const FileLocation location = At(given);
    EXPECT_EQ(Str(location.PathRef()), held) << given;
    EXPECT_FALSE(location.IsBinary()) << given;
  }
  EXPECT_TRUE(At("").IsEmpty());
}

TEST(FileLocationTest, TakingAnAutoStringNormalisesAndEmptiesIt) {
  // This has to be a modifiable variable, because the constructor takes the content over and
  // leaves the string empty.
  AutoUString<UTF8> text = MakeUString<UTF8>(U8("/var/tmp/"));
  const FileLocation location(text);
  EXPECT_EQ(Str(location.PathRef()), "/var/tmp");
  EXPECT_TRUE(text.IsEmpty());
  // A returned string goes through the view constructor.
  EXPECT_EQ(Str(FileLocation(MakeUString<UTF8>(U8("/x/"))).PathRef()), "/x");
}

TEST(FileLocationTest, JoiningANameStripsItsSlashes) {
  struct Case {
    std::string parent, name, joined;
  };
  // The name loses the slashes at both ends but keeps inner ones, and a name made of slashes alone
  // adds nothing, not even a separator. A slash is put in only where the parent does not end in
  // one: "/a//" is held as "/a/" and gives "/a/x", and "/" gives "/x".
  const std::vector<Case> cases = {
      {"/var", "//x//", "/var/x"}, {"/var", "", "/var"},  {"/var", "///", "/var"}, {"/", "x", "/x"},
      {"/var", "a/b", "/var/a/b"}, {"/a//", "x", "/a/x"}, {"data", "x", "data/x"}, {"/var", "..", "/var/.."}};
  for (const Case& c : cases) {
    const FileLocation joined(At(c.parent), Ref(c.name));
    EXPECT_EQ(Str(joined.PathRef()), c.joined) << c.parent << " + " << c.name;
    EXPECT_FALSE(joined.IsBinary());
    // A text-held join records no separator; 0 is the value for none.
    EXPECT_EQ(joined.SeparatorOffset(), 0);
  }
  // An empty parent is refused for a text name and a byte name alike, instead of yielding a path
  // that starts at the name.
  EXPECT_THROW(FileLocation(FileLocation(), U8("x")), EmptyFileLocationError);
  EXPECT_THROW(FileLocation(FileLocation(), BinaryRef("x")), EmptyFileLocationError);
}

TEST(FileLocationTest, ParentCutsAtTheLastSlash) {
  // For "/var" nothing is left before the slash, so the root is the answer. "/a//b" cut at its
  // last slash leaves "/a/", and the slash at the end of that goes too. "/a//" is already held as
  // "/a/", whose last slash is the cut.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var", "/"}, {"/var/log/x.log", "/var/log"}, {"/a//b", "/a"}, {"/a//", "/a"}, {"a/b", "a"}};
  for (const auto& [path, parent] : cases)
    EXPECT_EQ(Str(At(path).Parent().PathRef()), parent) << path;
}

TEST(FileLocationTest, ParentRefusals) {
  // The errors are caught by hand because their text, path and code are checked too; FAIL reports
  // a call that returns normally. The root and a path without a slash both lack a parent, yet each
  // raises its own error type.
  try {
    (void)At("/").Parent();
    FAIL() << "no error";
  } catch (const RootHasNoParent& e) {
    EXPECT_EQ(Str(e.uwhat()), "File error \"RootHasNoParent\" on \"/\"");
    EXPECT_EQ(e.GetCode(), 0);
  }
  try {
    (void)At("data").Parent();
    FAIL() << "no error";
  } catch (const InvalidFileLocation& e) {
    EXPECT_EQ(Str(e.FirstPath()), "data");
    EXPECT_EQ(e.GetCode(), 0);
  }
  EXPECT_THROW((void)FileLocation().Parent(), EmptyFileLocationError);
  EXPECT_THROW((void)FileLocation().IsRoot(), EmptyFileLocationError);
  EXPECT_THROW(FileLocation().RequireNonEmpty(), EmptyFileLocationError);
  EXPECT_NO_THROW(At("/").RequireNonEmpty());
}

TEST(FileLocationTest, NameIsTheLastComponent) {
  // The name is what follows the last slash, so a path that ends in one, such as "/a//" held as
  // "/a/", has an empty name. Without a slash the whole path is the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", ""}, {"/var/log/x.log", "x.log"}, {"data", "data"}, {"/a//", ""}, {"", ""}};
  for (const auto& [path, name] : cases) {
    const FileName n = At(path).Name();
    EXPECT_EQ(Str(n.NameURef()), name) << path;
    EXPECT_FALSE(n.IsBinary());
  }
}

TEST(FileLocationTest, ChildAndSibling) {
  const FileLocation file = At("/var/log/x.log");
  // The new name is joined to the parent of file, "/var/log", and not to file itself.
  EXPECT_EQ(Str(file.Sibling(FileName(U8("y.log"))).PathRef()), "/var/log/y.log");
  EXPECT_EQ(Str(At("/var").Child(FileName(U8("/log/"))).PathRef()), "/var/log");
  // A byte name that is not UTF-8 has no text to join; the byte constructor joins it.
  const FileName odd(BinaryRef("n\xff"));
  EXPECT_THROW((void)At("/d").Child(odd), UnrepresentableBinaryStringU8);
  const FileLocation child(At("/d"), BinaryRef("n\xff"));
  EXPECT_EQ(Str(child.PathBytes().Ref()), "/d/n\xff");
  EXPECT_EQ(child.Name(), odd);
}

TEST(FileLocationTest, OrderIsBytewiseWithTheEmptyLocationFirst) {
  // In "/a/b" and "/ab" the third bytes decide: the slash is 0x2F and b is 0x62, so everything
  // below "/a" sorts before "/ab". A path that is a prefix of another comes first.
  const std::vector<FileLocation> ordered = {FileLocation(), At("/"),   At("/a"),
                                             At("/a/b"),     At("/ab"), At("/b")};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
  // The set is filled from the back, so finding the original order in it shows that the comparison
  // sorted the items.
  const std::set<FileLocation> set(ordered.rbegin(), ordered.rend());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), ordered.begin()));

  // An empty side gives the difference of the lengths.
  EXPECT_EQ(FileLocation().Compare(At("/ab")), -3);
  // Three units against none give 3, and -3 with the sides swapped.
  EXPECT_EQ(At("/ab").Compare(FileLocation()), 3);
  // Exact: repeated slashes, dots and case count.
  EXPECT_NE(At("/a/b"), At("/a//b"));
  EXPECT_NE(At("/a/./b"), At("/a/b"));
  EXPECT_NE(At("/A"), At("/a"));
  // Bytes above 0x7F are unsigned.
  EXPECT_TRUE(At("/z") < FileLocation(BinaryRef("/\xe9")));
  // A text and the same bytes held as bytes are the same location.
  EXPECT_EQ(At("/tmp/x").Compare(FileLocation(BinaryRef("/tmp/x"))), 0);
}

TEST(FileLocationTest, ByteHeldDisplayPath) {
  const FileLocation utf8Bytes(BinaryRef("/tmp/x"));
  EXPECT_TRUE(utf8Bytes.IsBinary());
  // A byte-held path is shown as two hex digits for each byte, the slash being 2f. Here the bytes
  // decode as UTF-8, so the text follows in brackets; the next path does not decode and shows its
  // digits alone.
  EXPECT_EQ(Str(utf8Bytes.GetDisplayPath()), "2f746d702f78 (UTF8: /tmp/x)");
  // Being held as bytes does not rule out text: the conversion succeeds whenever the bytes are
  // valid UTF-8, and throws otherwise, as for raw below.
  EXPECT_EQ(Str(utf8Bytes.PathRef()), "/tmp/x");

  const FileLocation raw(BinaryRef("/\xff\x01"));
  EXPECT_EQ(Str(raw.GetDisplayPath()), "2fff01");
  EXPECT_THROW((void)raw.PathRef(), UnrepresentableBinaryStringU8);
  EXPECT_EQ(Str(At("/var/x").GetDisplayPath()), "/var/x");
  EXPECT_EQ(Str(FileLocation().GetDisplayPath()), "");
}

TEST(FileLocationTest, LocalPathKeepsUndecodableBytes) {
  // 0xFF and 0xFE occur nowhere in UTF-8, so the native path cannot become text and is kept as
  // bytes. LibPath has to return exactly these bytes, or the system would look for another file.
  const FileLocation undecodable("/tmp/\xff\xfe");
  EXPECT_TRUE(undecodable.IsBinary());
  EXPECT_EQ(Str(undecodable.PathBytes().Ref()), "/tmp/\xff\xfe");
  EXPECT_EQ(Str(undecodable.GetDisplayPath()), "2f746d702ffffe");
  EXPECT_THROW((void)undecodable.PathRef(), UnrepresentableBinaryStringU8);
  EXPECT_EQ(std::string(undecodable.LibPath().CString()), "/tmp/\xff\xfe");

  // Decodable text is held as text, without normalisation.
  const FileLocation text("/tmp/\xc3\xa9/");
  EXPECT_FALSE(text.IsBinary());
  EXPECT_EQ(Str(text.PathRef()), "/tmp/\xc3\xa9/");

  // The cast selects the char pointer constructor; a null pointer there gives the empty location
  // and no error.
  EXPECT_TRUE(FileLocation(static_cast<const char*>(nullptr)).IsEmpty());
}

TEST(FileLocationTest, ByteHeldJoinsRecordTheSeparator) {
  const FileLocation d(BinaryRef("/d"));
  const FileLocation dn(d, BinaryRef("n"));
  EXPECT_EQ(Str(dn.PathBytes().Ref()), "/d/n");
  // The offset is the index of the slash that the join put in: "/d" fills indexes 0 and 1, so it
  // is 2.
  EXPECT_EQ(dn.SeparatorOffset(), 2);
  const FileLocation parent = dn.Parent();
  EXPECT_TRUE(parent.IsBinary());
  EXPECT_EQ(Str(parent.PathBytes().Ref()), "/d");
  // The parent is "/d" alone, without the slash of the join, so it has no separator to record.
  EXPECT_EQ(parent.SeparatorOffset(), 0);
  EXPECT_EQ(dn.Name(), FileName(BinaryRef("n")));
  EXPECT_TRUE(dn.Name().IsBinary());

  // A text parent gives its text's bytes; the name's slashes go.
  const FileLocation data(At("/var/data"), BinaryRef("/abc/"));
  EXPECT_TRUE(data.IsBinary());
  EXPECT_EQ(Str(data.PathBytes().Ref()), "/var/data/abc");
  // "/var/data" is nine bytes long, which puts the joining slash at index 9.
  EXPECT_EQ(data.SeparatorOffset(), 9);

  // Under the root no separator is recorded; the parent is the root as text.
  const FileLocation x(At("/"), BinaryRef("x"));
  EXPECT_EQ(Str(x.PathBytes().Ref()), "/x");
  // The root's own slash at index 0 serves as the separator. Since 0 also means that nothing is
  // recorded, code that reads the offset must not take it for a place to cut.
  EXPECT_EQ(x.SeparatorOffset(), 0);
  EXPECT_FALSE(x.Parent().IsBinary());
  EXPECT_TRUE(x.Parent().IsRoot());

  // An empty byte name leaves the parent's bytes.
  const FileLocation same(At("/var"), BinaryRef("//"));
  // A byte name makes the result byte-held even when nothing of it remains after its slashes are
  // stripped.
  EXPECT_TRUE(same.IsBinary());
  EXPECT_EQ(Str(same.PathBytes().Ref()), "/var");

  // A text name under a byte-held parent stays bytes.
  const FileLocation mixed(FileLocation(BinaryRef("/\xff")), U8("/y"));
  EXPECT_TRUE(mixed.IsBinary());
  EXPECT_EQ(Str(mixed.PathBytes().Ref()), "/\xff/y");
  EXPECT_EQ(mixed.SeparatorOffset(), 2);
  // Only the parent's bytes fail to decode; the name is valid UTF-8 on its own, so its text can
  // still be had.
  EXPECT_EQ(Str(mixed.Name().NameURef()), "y");
}

TEST(FileLocationTest, ByteHeldWithoutRecordedSeparatorCutsAtTheLastSlash) {
  // Bytes given as one path carry no offset from a join. The last slash is at index 5, counting
  // 0xFF as index 2, so the parent is the five bytes before it and the name is "c".
  const FileLocation bytes(BinaryRef("/a\xff/b/c"));
  EXPECT_EQ(Str(bytes.Parent().PathBytes().Ref()), "/a\xff/b");
  EXPECT_TRUE(bytes.Parent().IsBinary());
  EXPECT_EQ(Str(bytes.Name().NameBytes().Ref()), "c");
  EXPECT_THROW((void)FileLocation(BinaryRef("\xff")).Parent(), InvalidFileLocation);
  EXPECT_TRUE(FileLocation(BinaryRef("/")).IsRoot());
}

TEST(FileLocationTest, NameComparison) {
  // Names compare by content, whichever way they are held, and case counts. The empty name sorts
  // before the others.
  EXPECT_EQ(FileName(U8("x")), FileName(BinaryRef("x")));
  EXPECT_NE(FileName(U8("x")), FileName(U8("X")));
  EXPECT_TRUE(FileName(U8("a")) < FileName(U8("b")));
  EXPECT_TRUE(FileName() < FileName(U8("a")));
}

TEST(FileLocationTest, LibPathIsZeroTerminated) {
  const FileLocation text = At("/var/\xc3\xa9");
  const AutoNullTerminated<Local8Bit> path = text.LibPath();
  EXPECT_EQ(std::string(path.CString()), "/var/\xc3\xa9");
  // "/var/" takes five bytes and the accented letter two; the closing zero is not counted.
  EXPECT_EQ(path.SizeInUnits(), 7u);
  EXPECT_EQ(std::string(FileLocation().LibPath().CString()), "");
}

// ---------------------------------------------------------------------------------------------------------------

class FileLocationOnDiskTest : public ::testing::Test {
protected:
  FileLocation In(const std::string& name) const { return At(dir_ / name); }
  TestSupport::TempDir dir_;
};

TEST_F(FileLocationOnDiskTest, DirectoryAndFileFollowLinks) {
  TestSupport::WriteFileBytes(dir_ / "file", "x");
  ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((dir_ / "dir").c_str(), (dir_ / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "file").c_str(), (dir_ / "filelink").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
  // A FIFO is neither a directory nor a regular file, so IsFile cannot be worked out as the
  // opposite of IsDirectory.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);

  struct Case {
    std::string name;
    bool directory, file;
  };
  for (const Case& c : std::vector<Case>{{"file", false, true},
                                         {"dir", true, false},
                                         {"dirlink", true, false},
                                         {"filelink", false, true},
                                         {"dangling", false, false},
                                         {"fifo", false, false}}) {
    EXPECT_EQ(In(c.name).IsDirectory(), c.directory) << c.name;
    EXPECT_EQ(In(c.name).IsFile(), c.file) << c.name;
  }
  // A name that does not exist raises an error, whereas the dangling link above answers false to
  // both questions.
  EXPECT_THROW((void)In("missing").IsDirectory(), InvalidStats);
  EXPECT_THROW((void)In("missing").IsFile(), InvalidStats);
}

TEST_F(FileLocationOnDiskTest, ByteHeldNameReachesTheFileSystemUnchanged) {
  const std::string raw = dir_ / "\xff\xfe";
  TestSupport::WriteFileBytes(raw, "x");
  const FileLocation location(raw.c_str());
  // The checks below show something only if the path really failed to decode, so the test stops
  // here otherwise.
  ASSERT_TRUE(location.IsBinary());
  EXPECT_TRUE(location.IsFile());
  // The second route to the same file joins the raw name to a text-held directory. Both routes
  // have to reach the file and compare equal, although only the first decoded a whole native path.
  const FileLocation joined(At(dir_.Path()), BinaryRef("\xff\xfe"));
  EXPECT_TRUE(joined.IsFile());
  EXPECT_EQ(joined, location);
}

TEST_F(FileLocationOnDiskTest, ReadOnlyAsksForWriteAccess) {
  TestSupport::WriteFileBytes(dir_ / "file", "x");
  EXPECT_FALSE(In("file").IsReadOnly());
  EXPECT_FALSE(At(dir_.Path()).IsReadOnly());
  // A missing entry is an error and not an answer, so callers have to be ready for a throw.
  EXPECT_THROW((void)In("missing").IsReadOnly(), FileNotFoundError);
  // A file where a directory is expected.
  EXPECT_THROW((void)In("file/below").IsReadOnly(), DirectoryNotFoundError);
  EXPECT_THROW((void)FileLocation().IsReadOnly(), EmptyFileLocationError);
}

} // namespace
