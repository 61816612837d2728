#include "platform/FileItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/Checksum.h"
#include "platform/FileErrors.h"
#include "platform/FileRetry.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

using TestSupport::Loc;

struct Tree {
  TempDir dir;
  Tree() {
    WriteFileBytes(dir / "file", "12345");
    ::mkdir((dir / "dir").c_str(), 0700);
    ::symlink((dir / "file").c_str(), (dir / "tofile").c_str());
    ::symlink((dir / "dir").c_str(), (dir / "todir").c_str());
    ::symlink((dir / "nothing").c_str(), (dir / "dangling").c_str());
  }
};

TEST(FileItem, KindsAndTypes) {
  Tree t;
  const struct {
    const char* name;
    uint32_t kind;
    bool file;
    bool directory;
  } cases[] = {
      {"file", 0, true, false},  {"dir", 0, false, true},       {"tofile", 1, true, false},
      {"todir", 1, false, true}, {"dangling", 2, false, false},
  };
  for (const auto& c : cases) {
    UnixPlatform::FileItem item(Loc(t.dir / c.name));
    EXPECT_EQ(item.GetKind(), c.kind) << c.name;
    EXPECT_EQ(item.IsFile(), c.file) << c.name;
    EXPECT_EQ(item.IsDirectory(), c.directory) << c.name;
  }
  FileItem file(Loc(t.dir / "file"));
  EXPECT_EQ(file.Size(), 5u);
  EXPECT_EQ(EncodingCast<std::string>(file.Name().NameURef()), "file");
  EXPECT_EQ(FileItem(Loc(t.dir / "tofile")).Size(), 5u);
}

TEST(FileItem, MissingAndDanglingEntriesRaise) {
  Tree t;
  try {
    FileItem item(Loc(t.dir / "missing"));
    FAIL() << "no error for a missing entry";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.GetCode(), ENOENT);
  }
  EXPECT_THROW(FileItem(Loc(t.dir / "dangling")), FileNotFoundError);
  EXPECT_THROW(FileItem(Loc(t.dir / "file/x")), DirectoryNotFoundError);

  UnixPlatform::FileItem missing;
  EXPECT_EQ(missing.Get(Loc(t.dir / "missing")), ENOENT);
  EXPECT_EQ(missing.GetKind(), 3u);
  for (auto query : {+[](const UnixPlatform::FileItem& i) { (void)i.IsFile(); },
                     +[](const UnixPlatform::FileItem& i) { (void)i.IsDirectory(); },
                     +[](const UnixPlatform::FileItem& i) { (void)i.ModificationTime(); },
                     +[](const UnixPlatform::FileItem& i) { (void)i.Size(); }}) {
    try {
      query(missing);
      FAIL() << "no error for kind 3";
    } catch (const FileItemError& e) {
      EXPECT_EQ(e.GetCode(), 0);
    }
  }

  UnixPlatform::FileItem dangling;
  const int error = dangling.Get(Loc(t.dir / "dangling"));
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(dangling.MustReportError(false));
  EXPECT_FALSE(dangling.MustReportError(true));
  EXPECT_TRUE(dangling.HandleTryToGetError(true));
  EXPECT_NO_THROW(dangling.HandleGetError(error, true));
  EXPECT_THROW(dangling.HandleGetError(error, false), FileNotFoundError);
  EXPECT_EQ(dangling.ModificationTime(), Instant(0));
}

TEST(FileItem, SetModificationTimeKeepsWholeSeconds) {
  Tree t;
  UnixPlatform::FileItem item(Loc(t.dir / "file"));
  const Instant access = item.AccessTime();
  item.SetModificationTime(Instant(1900000)); // 1.9 s
  EXPECT_EQ(item.ModificationTime(), Instant(1000000));
  EXPECT_EQ(FileItem(Loc(t.dir / "file")).ModificationTime(), Instant(1000000));
  EXPECT_EQ(FileItem(Loc(t.dir / "file")).AccessTime(), access);

  // Past 2038: the seconds need more than 32 bits.
  const int64_t seconds = 4102444800LL; // 2100-01-01
  item.SetModificationTime(Instant(seconds * 1000000 + 999999));
  struct stat st {};
  ASSERT_EQ(::stat((t.dir / "file").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), seconds);
  EXPECT_EQ(FileItem(Loc(t.dir / "file")).ModificationTime().Microseconds(), seconds * 1000000);

  // Before 1970, cut toward zero.
  item.SetModificationTime(Instant(-1900000));
  EXPECT_EQ(FileItem(Loc(t.dir / "file")).ModificationTime(), Instant(-1000000));

  UnixPlatform::FileItem missing;
  missing.Get(Loc(t.dir / "missing"));
  EXPECT_THROW(missing.SetModificationTime(Instant(0)), InvalidStats);

  // Gone since its status was read.
  UnixPlatform::FileItem gone(Loc(t.dir / "file"));
  ASSERT_EQ(::unlink((t.dir / "file").c_str()), 0);
  EXPECT_THROW(gone.SetModificationTime(Instant(0)), FileNotFoundError);
}

TEST(FileItem, SetModificationTimeWithRetrySucceedsSilently) {
  Tree t;
  struct Log : FileRetryLog {
    mutable int calls = 0;
    void LogRetrySuccess(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                         uint32_t) const override {
      ++calls;
    }
  } log;
  FileItem item(Loc(t.dir / "file"));
  item.SetModificationTimeWithRetry(Instant(86400LL * 1000000), log);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(FileItem(Loc(t.dir / "file")).ModificationTime(), Instant(86400LL * 1000000));
}

TEST(FileItem, TimeConversionsKeepTheValue) {
  const Instant i(1234567891);
  EXPECT_EQ(UnixPlatform::FileItem::RoundToFileSystem(i), i);
  EXPECT_EQ(UnixPlatform::FileItem::GetTimeBias(), 0);
  EXPECT_EQ(UnixPlatform::InstantToFileTime(i), 1234567891);
  EXPECT_EQ(UnixPlatform::FileTimeToInstant(-5), Instant(-5));
}

TEST(FileItem, Checksum) {
  TempDir dir;
  WriteFileBytes(dir / "digits", "123456789");
  EXPECT_EQ(FileItem(Loc(dir / "digits")).Checksum(), 0xFC891918u);
  WriteFileBytes(dir / "empty", "");
  EXPECT_EQ(FileItem(Loc(dir / "empty")).Checksum(), 0u);

  // More than one chunk of the file read.
  std::string big(10000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 + 7);
  WriteFileBytes(dir / "big", big);
  ChecksumReceiver direct;
  direct.Receive(ConstData(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_EQ(FileItem(Loc(dir / "big")).Checksum(), direct.Checksum());
}

TEST(UnixFileInfo, Equality) {
  Tree t;
  UnixPlatform::UnixFileInfo a, b, none;
  EXPECT_EQ(a.Set(Loc(t.dir / "dir")), 0);
  EXPECT_EQ(b.Set(Loc(t.dir / "dir")), 0);
  EXPECT_TRUE(a == b);
  b.Set(Loc(t.dir / "todir"));
  EXPECT_FALSE(a == b); // same target, but the link's own status differs
  EXPECT_FALSE(none == none);
  EXPECT_EQ(none.GetKind(), 3u);
  a.SetModificationTime(Instant(5000000));
  EXPECT_EQ(a.ModificationTime(), Instant(5000000));
}

} // namespace
