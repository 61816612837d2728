#include <gtest/gtest.h>

#include <functional>

#include "httpserver/WritingHTTPConnectionPoolTestSupport.h"

namespace {

using namespace WritingHTTPConnectionPoolTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

void SetTimes(const std::string& path, const timespec& modified) {
  const timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

timespec ModifiedTime(const std::string& path) {
  struct stat found {};
  EXPECT_EQ(::stat(path.c_str(), &found), 0) << path;
  return found.st_mtim;
}

// Overwrites the bytes in place: the same inode, the same size.
void Overwrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class KeptOpenFilesTest : public PoolTest {
protected:
  RawAnswer Fetch(const std::string& path) { return ParseRaw(Serve({Raw(Get(path))}, Files())[0].output); }
  std::string LastModified(const RawAnswer& a) const {
    for (const std::string& f : a.fields)
      if (f.compare(0, 15, "Last-Modified: ") == 0)
        return f.substr(15);
    return "";
  }
};

// Each change to the file between two answers is seen by the next one, as if nothing were kept open.
TEST_F(KeptOpenFilesTest, EveryChangeIsServedAsIfNothingWereKept) {
  const std::string path = File("a.txt", "first!");
  const timespec first{1000000000, 0};
  SetTimes(path, first);
  const std::string firstDate = "Sun, 09 Sep 2001 01:46:40 +0000";
  const struct {
    const char* what;
    std::function<void()> change;
    const char* status;
    std::string body;
    std::string modified;
  } steps[] = {
      {"first answer", [] {}, "HTTP/1.1 200 OK", "first!", firstDate},
      {"unchanged", [] {}, "HTTP/1.1 200 OK", "first!", firstDate},
      {"same size, new time",
       [&] {
         Overwrite(path, "second");
         SetTimes(path, {1100000000, 0});
       },
       "HTTP/1.1 200 OK", "second", "Tue, 09 Nov 2004 11:33:20 +0000"},
      {"same size, the time put back",
       [&] {
         Overwrite(path, "third!");
         SetTimes(path, first);
       },
       "HTTP/1.1 200 OK", "third!", firstDate},
      {"renamed over, same size and time",
       [&] {
         const std::string fresh = File("fresh", "fourth");
         SetTimes(fresh, ModifiedTime(path));
         ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
       },
       "HTTP/1.1 200 OK", "fourth", firstDate},
      {"grown",
       [&] {
         File("a.txt", "fifth, longer");
         SetTimes(path, first);
       },
       "HTTP/1.1 200 OK", "fifth, longer", firstDate},
      {"larger than the kept files",
       [&] {
         File("a.txt", Pattern(70000));
         SetTimes(path, first);
       },
       "HTTP/1.1 200 OK", Pattern(70000), firstDate},
      {"small again",
       [&] {
         File("a.txt", "sixth!");
         SetTimes(path, first);
       },
       "HTTP/1.1 200 OK", "sixth!", firstDate},
      {"deleted", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, "HTTP/1.1 404 Not Found", "", ""},
      {"a directory now", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, "HTTP/1.1 404 Not Found", "",
       ""},
      {"a file again",
       [&] {
         ASSERT_EQ(::rmdir(path.c_str()), 0);
         File("a.txt", "back");
         SetTimes(path, first);
       },
       "HTTP/1.1 200 OK", "back", firstDate},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const RawAnswer a = Fetch("/a.txt");
    EXPECT_EQ(a.statusLine, step.status);
    if (step.modified.empty())
      continue;
    EXPECT_EQ(a.body, step.body);
    EXPECT_EQ(LastModified(a), step.modified);
  }
  // Nothing is held for a name that no longer leads to a small file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Fetch("/a.txt").statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(server_->Pool().KeptOpenFiles(), 0u);
}

// Within one round a kept file's name is looked at once: later opens of the round take what that look
// found, even after a change; the next round, and round 0 on every open, see the change.
TEST(KeptOpenFileRoundsTest, ARoundLooksAtANameOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir / "a.txt";
  const FileLocation location(Ref(path));
  const auto bytes = [](const FileReadingPath& file, uint64_t length) {
    std::string read(length, '\0');
    const ssize_t n = ::pread(file.Descriptor(), read.data(), read.size(), 0);
    read.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return read;
  };
  const struct {
    const char* what;
    std::function<void()> change;
    // Empty: the name leads to no small file any more.
    std::string after;
  } changes[] = {
      {"renamed over",
       [&] {
         TestSupport::WriteFileBytes(dir / "fresh", "second");
         ASSERT_EQ(::rename((dir / "fresh").c_str(), path.c_str()), 0);
       },
       "second"},
      {"grown in place", [&] { TestSupport::WriteFileBytes(path, "first, grown"); }, "first, grown"},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, ""},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    TestSupport::WriteFileBytes(path, "first");
    FileDescriptorCache cache;
    FileReadingPath::RegularFileStatus status;
    ASSERT_NE(cache.OpenRegularFile(location, status, 7), nullptr);
    change.change();
    status = {};
    const std::unique_ptr<FileReadingPath> same = cache.OpenRegularFile(location, status, 7);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(status.length, 5u);
    EXPECT_EQ(bytes(*same, status.length), "first");
    for (const uint64_t round : {uint64_t{8}, uint64_t{0}}) {
      SCOPED_TRACE(round);
      status = {};
      const std::unique_ptr<FileReadingPath> next = cache.OpenRegularFile(location, status, round);
      if (change.after.empty()) {
        EXPECT_EQ(next, nullptr);
        EXPECT_EQ(cache.Entries(), 0u);
        continue;
      }
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(status.length, change.after.size());
      EXPECT_EQ(bytes(*next, status.length), change.after);
    }
  }
}

// A small file whose change time lies far enough back is held in memory, as the round's look found it; one
// changed lately is not (a write within the same tick of the file clock would go unseen), nor a larger one.
TEST(KeptOpenFileRoundsTest, SettledSmallFilesAreHeld) {
  TestSupport::TempDir dir;
  const std::string path = dir / "a.txt";
  const FileLocation location(Ref(path));
  const std::string large(FileDescriptorCache::kHeldBytesLimit + 1, 'x');
  const struct {
    const char* what;
    int64_t settle;
    std::string first, second;
    bool held;
  } cases[] = {
      {"settled", 0, "first", "second", true},
      {"changed lately", FileDescriptorCache::kDefaultSettleNanoseconds, "first", "second", false},
      {"larger", 0, large, large + "y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::WriteFileBytes(path, c.first);
    FileDescriptorCache cache(FileDescriptorCache::kDefaultEntries, FileDescriptorCache::kDefaultSizeLimit,
                              c.settle);
    uint64_t round = 1;
    for (const std::string& bytes : {c.first, c.second}) {
      if (&bytes != &c.first) {
        TestSupport::WriteFileBytes(dir / "fresh", bytes);
        ASSERT_EQ(::rename((dir / "fresh").c_str(), path.c_str()), 0);
      }
      FileReadingPath::RegularFileStatus status;
      const std::unique_ptr<FileReadingPath> file = cache.OpenRegularFile(location, status, round++);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(status.length, bytes.size());
      const ConstData held = file->HeldBytes();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.Start()), held.Length()),
                c.held ? bytes : std::string());
    }
  }
}

// The pool starts a round on every pass: a file changed between two requests of one run of the loop is
// served changed.
TEST_F(KeptOpenFilesTest, EveryPassLooksAgain) {
  const std::string path = File("a.txt", "first!");
  const std::string url = Base() + "/a.txt";
  const std::string fresh = File("fresh", "second");
  const std::string command = "curl -s " + url + " && mv " + fresh + " " + path + " && curl -s " + url +
                              " && rm " + path + " && curl -s -o /dev/null -w ' %{http_code}' " + url;
  EXPECT_EQ(Serve({command}, Files())[0].output, "first!second 404");
}

// A file served once and then made unreadable is refused, and served again once readable.
int PermissionChangeInChild(void*) {
  return ServeTemporaryRootAsNonRoot("kept-open", [](const std::string& root, LoopbackServer& server) {
    const std::string file = root + "/file";
    TestSupport::WriteFileBytes(file, "readable");
    const std::string curl = "curl -s -w ' %{http_code}' " + server.Base() + "/file";
    const struct {
      mode_t mode;
      const char* output;
    } steps[] = {{0644, "readable 200"}, {0, "403"}, {0644, "readable 200"}};
    int rc = 0;
    for (const auto& step : steps) {
      std::vector<TestSupport::CommandResult> results;
      ::chmod(file.c_str(), step.mode);
      if (!server.Serve({curl}, Files(), results))
        rc = 12;
      else if (results[0].output.find(step.output) == std::string::npos ||
               (step.mode == 0 && results[0].output.find("readable") != std::string::npos))
        rc = step.mode == 0 ? 13 : 14;
      if (rc != 0)
        break;
    }
    return rc;
  });
}

TEST_F(KeptOpenFilesTest, APermissionChangeIsSeen) {
  EXPECT_EQ(TestSupport::RunInChild({}, PermissionChangeInChild, nullptr), 0);
}

// Many different files leave at most the kept number open, each of them once, and none once the pool is
// done.
TEST_F(KeptOpenFilesTest, DescriptorsStayBounded) {
  constexpr std::size_t kFiles = 200;
  for (std::size_t i = 0; i < kFiles; ++i)
    File("f" + std::to_string(i), "file " + std::to_string(i));
  EXPECT_EQ(Fetch("/missing").statusLine, "HTTP/1.1 404 Not Found");
  const std::size_t before = TestSupport::OpenDescriptors();
  for (int round = 0; round < 2; ++round) {
    std::string command = "curl -s";
    for (std::size_t i = 0; i < kFiles; ++i)
      command += " " + Base() + "/f" + std::to_string(i);
    std::string expected;
    for (std::size_t i = 0; i < kFiles; ++i)
      expected += "file " + std::to_string(i);
    EXPECT_EQ(Serve({command}, Files())[0].output, expected);
    EXPECT_EQ(server_->Pool().KeptOpenFiles(), FileDescriptorCache::kDefaultEntries);
    EXPECT_EQ(TestSupport::OpenDescriptors(), before + FileDescriptorCache::kDefaultEntries);
  }
  server_->Pool().CloseAll();
  EXPECT_EQ(TestSupport::OpenDescriptors(), before);
}

} // namespace
