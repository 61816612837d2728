/*
 * Drives a WritingHTTPConnectionPool over real connections and checks both the bytes that clients
 * receive and the pool's own counts while it sends. A test puts files under the root, changes
 * configuration_ and builds server_ anew where it needs other settings, then gives Serve shell
 * commands, a handler that answers the requests and, in some tests, an inspector that looks at the
 * pool between steps. Results come back in the order of the commands. Inspectors share local
 * variables with their test, which afterwards checks that the inspection really took place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "httpserver/WritingHTTPConnectionPoolTestSupport.h"

namespace {

using namespace WritingHTTPConnectionPoolTesting;

// Registered during static initialization, before any test runs; googletest owns the environment
// and deletes it, so nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

TEST(PerConnectionShare, DividesAndNeverReachesZero) {
  // The share is rounded down but is at least 1 while there are bytes to share: 1024 / 3 gives
  // 341, and 1024 / 2000 gives 1 instead of 0. A count of 0 divides like a count of 1, and 0 bytes
  // stay 0.
  const struct {
    uint64_t bytes;
    std::size_t count;
    uint64_t share;
  } cases[] = {
      {1024, 3, 341},  {1024, 2000, 1}, {1024, 1024, 1},
      {1024, 1025, 1}, {1024, 0, 1024}, {1024, 1, 1024},
      {0, 5, 0},       {0, 0, 0},       {~uint64_t(0), 2, ~uint64_t(0) / 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PerConnectionShare(c.bytes, c.count), c.share) << c.bytes << " / " << c.count;
}

// Every answer, errors included, opens with the server's own lines in a fixed order.
TEST_F(PoolTest, TheServerLinesOfEveryAnswer) {
  File("a.txt", "hello");
  const struct {
    bool keepAlive;
    bool dynamicServer;
    bool dynamicRequest;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {true, false, false, Get("/a.txt"), "HTTP/1.1 200 OK"},
      {false, false, false, Get("/a.txt"), "HTTP/1.1 200 OK"},
      {false, false, false, Get("/missing"), "HTTP/1.1 404 Not Found"},
      {true, false, false, Get("/%2E%2E"), "HTTP/1.1 400 Bad Request"},
      {true, true, false, Get("/a.txt"), "HTTP/1.1 200 OK"},
      {true, true, true, Get("/a.txt"), "HTTP/1.1 200 OK"},
      {false, true, true, Get("/missing"), "HTTP/1.1 404 Not Found"},
      {true, false, true, Get("/a.txt"), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + (c.keepAlive ? " keep-alive" : "") + (c.dynamicServer ? " server-dynamic" : "") +
                 (c.dynamicRequest ? " request-dynamic" : ""));
    configuration_.UseKeepAlive = c.keepAlive;
    configuration_.DynamicThrottleEnabled = c.dynamicServer;
    // Built after the case's settings are in place, since the server of the case before was made
    // for other ones.
    server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
    // Dropping the last two bytes takes away the blank line that ends the head; the added field
    // then brings its own line end and a new blank line.
    const std::string request =
        c.dynamicRequest ? c.request.substr(0, c.request.size() - 2) + "x-qrn-dynamic-enabled: 1\r\n\r\n"
                         : c.request;
    const std::string raw = Serve({Raw(request)}, Files())[0].output;
    const RawAnswer a = ParseRaw(raw);
    EXPECT_EQ(a.statusLine, c.statusLine);
    // The next lines index the first two fields, so a shorter answer has to end the test here.
    ASSERT_GE(a.fields.size(), 2u);
    EXPECT_EQ(a.fields[0], "Server: KelvarHTTPServer");
    EXPECT_EQ(a.fields[1].compare(0, 6, "Date: "), 0) << a.fields[1];
    EXPECT_EQ(a.date, "ok");
    // Walks over the optional lines in their fixed order. With keep-alive off, "Connection: close"
    // is field 2 and the back-channel field 3; with keep-alive on, the back-channel field moves up
    // to 2.
    std::size_t next = 2;
    if (!c.keepAlive) {
      EXPECT_EQ(a.fields.at(next++), "Connection: close");
    }
    // The field needs both sides: dynamic throttling enabled in the server and asked for by the
    // request. The cases with just one of them expect none.
    if (c.dynamicServer && c.dynamicRequest) {
      EXPECT_EQ(a.fields.at(next++), "x-qrn-sendbackchannel: 1");
    }
    // The position was checked above; these counts over all fields catch a second copy further
    // down.
    EXPECT_EQ(a.Count("Connection: close"), c.keepAlive ? 0 : 1);
    EXPECT_EQ(a.CountNamed("x-qrn-sendbackchannel"), c.dynamicServer && c.dynamicRequest ? 1 : 0);
    EXPECT_EQ(a.Count("Strict-Transport-Security: max-age=31536000; includeSubDomains"), 1);
    EXPECT_EQ(a.CountNamed("Content-Length"), 1);
    EXPECT_EQ(a.Count("Content-Length: " + std::to_string(a.body.size())), 1);
    // The security fields are off by default.
    EXPECT_EQ(a.CountNamed("X-XSS-Protection") + a.CountNamed("X-Content-Type-Options"), 0);
  }
}

TEST_F(PoolTest, ReadyResponsesKeepTheirFields) {
  const Handler handler = [](WritingHTTPConnectionPool& pool,
                             const std::shared_ptr<HTTPRequestParameters>& r) {
    HTTPResponse response(200, U8("made"));
    response.Header(U8("X-A"), U8("1"));
    if (Str(r->url.UTextWithFragment()) == "/own") {
      // Equals the length of "made", so the body and the stated length agree. The checks below
      // want the field exactly once, whether the response or the pool supplied it.
      response.Header(U8("Content-Length"), U8("4"));
      response.Header(U8("Strict-Transport-Security"), U8("max-age=1"));
    }
    pool.SendResponse(r, response);
  };
  const auto results = Serve({Raw(Get("/plain")), Raw(Get("/own"))}, handler);
  const RawAnswer plain = ParseRaw(results[0].output), own = ParseRaw(results[1].output);
  for (const RawAnswer* a : {&plain, &own}) {
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, "made");
    EXPECT_EQ(a->Count("X-A: 1"), 1);
    EXPECT_EQ(a->Count("Content-Length: 4"), 1);
    EXPECT_EQ(a->CountNamed("Content-Length"), 1);
    EXPECT_EQ(a->Count("Strict-Transport-Security: max-age=31536000; includeSubDomains"), 1);
  }
  // Adding never replaces: a field of the response gets a further value.
  EXPECT_EQ(own.Count("Strict-Transport-Security: max-age=1"), 1);
}

// curl asks for the range; the body must be exactly that slice of the file.
TEST_F(PoolTest, FileRanges) {
  const std::string content = Pattern(1000);
  File("f.bin", content);
  File("empty", "");
  const std::string old = File("old", "x");
  const std::string future = File("future", "y");
  // The first element is the access time and the second the modification time; Last-Modified comes
  // from the second.
  struct timeval times[2] = {{981173106, 0}, {981173106, 0}}; // Sat, 03 Feb 2001 04:05:06 GMT
  ASSERT_EQ(::utimes(old.c_str(), times), 0);
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) + 86400 * 10;
  ASSERT_EQ(::utimes(future.c_str(), times), 0);
  // A last byte past the end is clipped: 500-2000 of 1000 bytes becomes 500-999, with 999 - 500 +
  // 1 = 500 bytes. A first byte past the end gives the last byte, 999-999, and not an error. A
  // range that covers the whole file is answered with 200 and no Content-Range, and so is any
  // range of an empty file.
  const struct {
    const char* path;
    const char* range; // "" for none
    int code;
    const char* contentRange;
    std::size_t first, count;
  } cases[] = {
      {"/f.bin", "", 200, "", 0, 1000},
      {"/f.bin", "items=1-2", 200, "", 0, 1000},
      {"/f.bin", "bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"/f.bin", "bytes=5-5", 206, "bytes 5-5/1000", 5, 1},
      {"/f.bin", "bytes=0-", 200, "", 0, 1000},
      {"/f.bin", "bytes=0-999", 200, "", 0, 1000},
      {"/f.bin", "bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
      {"/f.bin", "bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
      {"/f.bin", "bytes=5000-", 206, "bytes 999-999/1000", 999, 1},
      // Forms the pool does not use are ignored: the whole file.
      {"/f.bin", "bytes=-500", 200, "", 0, 1000},
      {"/f.bin", "bytes=0-1,5-6", 200, "", 0, 1000},
      {"/f.bin", "bytes=6-5", 200, "", 0, 1000},
      {"/f.bin", "bytes=x-", 200, "", 0, 1000},
      {"/f.bin", "bytes=99999999999999999999-", 200, "", 0, 1000},
      {"/empty", "", 200, "", 0, 0},
      {"/empty", "bytes=0-", 200, "", 0, 0},
      {"/empty", "bytes=5-9", 200, "", 0, 0},
  };
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Body and head go to files numbered by case, which leaves the status code as the command's
    // only output.
    const std::string out = work_ / ("out" + std::to_string(i)), head = work_ / ("head" + std::to_string(i));
    std::string command = "curl -s -o " + out + " -D " + head + " -w '%{http_code}'";
    if (*cases[i].range)
      command += std::string(" -H 'Range: ") + cases[i].range + "'";
    commands.push_back(command + " " + Base() + cases[i].path);
  }
  // For these three the head itself goes to standard output. They follow the table, so their
  // results stand at std::size(cases) + 0, + 1 and + 2.
  commands.push_back("curl -s -D - -o /dev/null " + Base() + "/old");
  commands.push_back("curl -s -D - -o /dev/null " + Base() + "/future");
  // Through a link: the time of the file, not of the link (made just now).
  ASSERT_EQ(::symlink("old", (root_ / "oldlink").c_str()), 0);
  commands.push_back("curl -s -D - -o /dev/null " + Base() + "/oldlink");
  const auto results = Serve(commands, Files());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.path) + " " + c.range);
    EXPECT_EQ(results[i].output, std::to_string(c.code));
    // substr throws when the start lies past the end of the string, so the rows for the empty file
    // keep first at 0.
    EXPECT_EQ(TestSupport::ReadFileBytes(work_ / ("out" + std::to_string(i))),
              (c.path == std::string("/f.bin") ? content : std::string()).substr(c.first, c.count));
    const std::string head = TestSupport::ReadFileBytes(work_ / ("head" + std::to_string(i)));
    if (*c.contentRange) {
      EXPECT_NE(head.find(std::string("\r\nContent-Range: ") + c.contentRange + "\r\n"), std::string::npos)
          << head;
    } else {
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.count) + "\r\n"), std::string::npos)
        << head;
  }
  // The file itself and the link to it; the one between them is dated in the future and is checked
  // below.
  for (const std::size_t i : {std::size(cases), std::size(cases) + 2})
    EXPECT_NE(results[i].output.find("\r\nLast-Modified: Sat, 03 Feb 2001 04:05:06 +0000\r\n"),
              std::string::npos)
        << results[i].output;
  // A file dated in the future was modified "now": python3's date parser reads it within a minute of now.
  const std::string& head = results[std::size(cases) + 1].output;
  const std::size_t at = head.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos) << head;
  // 15 is the length of "Last-Modified: ", so the value runs from there to the end of its line.
  const std::string value = head.substr(at + 15, head.find("\r\n", at) - at - 15);
  EXPECT_EQ(TestSupport::RunCommand("python3 -c \"import email.utils,sys,time; "
                                    "print(abs(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()"
                                    " - time.time()) < 60)\" '" +
                                    value + "'")
                .output,
            "True\n");
}

// Whether the Last-Modified value of the head is within a minute of now, by python3's date parser.
bool LastModifiedIsNow(const std::string& head) {
  // The leading line break ties the match to the start of a field. It makes the prefix 17
  // characters long, and the search for the end starts at + 2 to get past that same break.
  const std::size_t at = head.find("\r\nLast-Modified: ");
  if (at == std::string::npos)
    return false;
  const std::string value = head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
  return TestSupport::RunCommand("python3 -c \"import email.utils,sys,time; "
                                 "print(abs(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()"
                                 " - time.time()) < 60)\" '" +
                                 value + "'")
             .output == "True\n";
}

// A file system that keeps any 64-bit time (tmpfs does) may hold times no instant can: the file is served
// all the same, one from the far future as modified now.
TEST_F(PoolTest, FileTimesBeyondEveryInstant) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char base[] = "/dev/shm/pool-times-XXXXXX";
  if (::mkdtemp(base) == nullptr)
    GTEST_SKIP() << "no /dev/shm";
  const std::string root = base;
  // The edge is the first number of seconds whose microseconds no longer fit in 64 signed bits:
  // INT64_MAX / 1000000 is 9223372036854, and one more second times 1000000 exceeds INT64_MAX.
  const struct {
    const char* name;
    time_t seconds;
  } files[] = {{"far", time_t{1} << 62}, {"past", -(time_t{1} << 62)}, {"edge", INT64_MAX / 1000000 + 1}};
  bool kept = true;
  for (const auto& f : files) {
    const std::string path = root + "/" + f.name;
    TestSupport::WriteFileBytes(path, f.name);
    const struct timespec times[2] = {{f.seconds, 0}, {f.seconds, 0}};
    struct stat found {};
    // The time is read back because a file system may store another one without an error. After
    // the first failure kept stays false and the remaining files are written but not dated.
    kept = kept && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &found) == 0 &&
           found.st_mtim.tv_sec == f.seconds;
  }
  if (kept) {
    configuration_.ServerRootPath = FileLocation(Ref(root));
    server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
    std::vector<std::string> commands;
    for (const auto& f : files)
      commands.push_back("curl -s -D - " + Base() + "/" + f.name);
    const auto results = Serve(commands, Files());
    for (std::size_t i = 0; i < std::size(files); ++i) {
      SCOPED_TRACE(files[i].name);
      const std::string& out = results[i].output;
      EXPECT_EQ(out.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << out;
      // Each file holds its own name, so the body also tells that the right file was sent.
      EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), files[i].name);
      EXPECT_NE(out.find("\r\nLast-Modified: "), std::string::npos) << out;
      // The time far in the past needs only some Last-Modified value; the two beyond the future
      // end must read as now.
      if (files[i].seconds > 0) {
        EXPECT_TRUE(LastModifiedIsNow(out)) << out;
      }
    }
  }
  // Cleared away before the skip below, which returns from the test at once. rmdir removes only an
  // empty directory, so the files go first.
  for (const auto& f : files)
    ::unlink((root + "/" + f.name).c_str());
  ::rmdir(root.c_str());
  if (!kept)
    GTEST_SKIP() << "/dev/shm does not keep such times";
}

TEST_F(PoolTest, FilesThatCannotBeSent) {
  File("a.txt", "a");
  ASSERT_EQ(::mkdir((root_ / "dir").c_str(), 0755), 0);
  // No writer ever comes: the server must not wait for one.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("a.txt", (root_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", (root_ / "dangling").c_str()), 0);
  // A link to itself: following it never ends in a file, and the system gives up with an error,
  // which is expected as 404 like a missing name.
  ASSERT_EQ(::symlink("loop", (root_ / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root_ / "dirlink").c_str()), 0);
  // Requests for /kmsg are sent to a fixed location outside the root; all others go through the
  // usual mapping of paths to files.
  const Handler handler = [](WritingHTTPConnectionPool& pool,
                             const std::shared_ptr<HTTPRequestParameters>& r) {
    // Refused by the file layer before anything reads it: an open error that is neither 404 nor 403.
    if (Str(r->url.UTextWithFragment()) == "/kmsg")
      pool.SendFile(r, FileLocation(U8("/proc/kmsg")), false);
    else
      Files()(pool, r);
  };
  const struct {
    const char* path;
    const char* code;
  } cases[] = {{"/missing", "404"}, {"/dir", "404"},      {"/dir/", "404"},    {"/", "404"},
               {"/a.txt/x", "404"}, {"/kmsg", "500"},     {"/a.txt", "200 a"}, {"/fifo", "404"},
               {"/link", "200 a"},  {"/dangling", "404"}, {"/loop", "404"},    {"/dirlink", "404"},
               {"/fifo", "404"}};
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string out = work_ / ("out" + std::to_string(i));
    // Prints the status and then " a" only if the saved body is exactly "a". So "200 a" proves
    // status and content together, and an error page leaves the bare code.
    commands.push_back("curl -s -o " + out + " -w '%{http_code}' " + Base() + cases[i].path +
                       "; test \"$(cat " + out + " 2>/dev/null)\" = a && printf ' a'");
  }
  std::vector<TestSupport::CommandResult> results;
  {
    // Lives just as long as the serving it watches over, and is asked for its verdict before it
    // goes. Without it, a server blocked in opening the FIFO would hang the test instead of
    // failing it.
    TestSupport::FifoRescue rescue(root_ / "fifo", 20);
    results = Serve(commands, handler);
    EXPECT_FALSE(rescue.Rescued()) << "the server waited on the FIFO for a writer";
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(results[i].output, cases[i].code) << cases[i].path;
  const auto lines = DebugStarting(logger_, "Error opening /proc/kmsg: ");
  ASSERT_EQ(lines.size(), 1u);
  // Something must follow the prefix: the reason for the failed open.
  EXPECT_GT(lines[0].size(), std::string("Error opening /proc/kmsg: ").size());
  // The names that are no file were not taken for failures of the server.
  EXPECT_EQ(DebugStarting(logger_, "Error opening ").size(), 1u) << logger_.All();
}

// A file the daemon's user may not read is refused, and its neighbour served.
int ForbiddenFileInChild(void*) {
  // Each failing step has its own return code, which the test compares with 0: 12 when serving
  // failed, 13 when the secret file was not refused, 14 when its neighbour was not served.
  return ServeTemporaryRootAsNonRoot("pool-forbidden", [](const std::string& root, LoopbackServer& server) {
    // The file is written first and loses its permissions afterwards. Mode 0 does not stop root,
    // which is why this runs as another user: as root the file would be served with 200.
    TestSupport::WriteFileBytes(root + "/secret", "secret");
    TestSupport::WriteFileBytes(root + "/open", "open");
    ::chmod((root + "/secret").c_str(), 0);
    std::vector<TestSupport::CommandResult> results;
    const std::string curl = "curl -s -o /dev/null -w '%{http_code}' " + server.Base();
    if (!server.Serve({curl + "/secret", curl + "/open"}, Files(), results))
      return 12;
    if (results[0].output != "403")
      return 13;
    if (results[1].output != "200")
      return 14;
    return 0;
  });
}

TEST_F(PoolTest, AFileTheServerMayNotRead) {
  EXPECT_EQ(TestSupport::RunInChild({}, ForbiddenFileInChild, nullptr), 0);
}

TEST_F(PoolTest, TheOpenFileLimit) {
  configuration_.FileTransferLimit = 1;
  server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
  File("slow", Pattern(6000));
  File("b", "b");
  uint32_t most = 0;
  // Keeps the highest number of open readers seen while serving. A final count alone would miss a
  // second reader that was opened and closed in between.
  const Inspector watch = [&](WritingHTTPConnectionPool& pool) {
    most = std::max(most, pool.OpenFileReaders());
  };
  // The first transfer holds the one place for about two seconds; the second asks meanwhile.
  const auto results = Serve(
      {"curl -s -o /dev/null -w '%{http_code}' -H 'x-qrn-download-bytespersecond: 2000' " + Base() + "/slow",
       "sleep 0.5; curl -s -o /dev/null -w '%{http_code}' " + Base() + "/b"},
      Files(), watch);
  EXPECT_EQ(results[0].output, "200");
  // Refused and not queued: a request that waited for the place would have ended in 200. The half
  // second of sleep lets the slow transfer take the place first.
  EXPECT_EQ(results[1].output, "503");
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(server_->Pool().OpenFileReaders(), 0u);
  // The place was given back.
  EXPECT_EQ(Serve({"curl -s -o /dev/null -w '%{http_code}' " + Base() + "/b"}, Files())[0].output, "200");
  EXPECT_EQ(server_->Pool().OpenFileReaders(), 0u);
}

TEST_F(PoolTest, CloseAllDropsEveryConnection) {
  // Above the two transfers of this test, so that both have a reader open when the pool is closed.
  configuration_.FileTransferLimit = 5;
  server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
  File("slow", Pattern(8000));
  bool closed = false;
  const Inspector closeWhenBoth = [&](WritingHTTPConnectionPool& pool) {
    // Waits until both downloads are in and then acts once; closed keeps later calls from doing it
    // again.
    if (!closed && pool.ConnectionCount() == 2) {
      EXPECT_EQ(pool.OpenFileReaders(), 2u);
      pool.CloseAll();
      closed = true;
      // Connections and their readers have to be gone as soon as CloseAll returns, not at some
      // later pass.
      EXPECT_TRUE(pool.IsEmpty());
      EXPECT_EQ(pool.OpenFileReaders(), 0u);
    }
  };
  const std::string curl =
      "curl -s -o /dev/null -w '%{size_download}' -H 'x-qrn-download-bytespersecond: 1000' " + Base() +
      "/slow";
  const auto results = Serve({curl, curl}, Files(), closeWhenBoth);
  EXPECT_TRUE(closed);
  // At 1000 B/s the 8000 bytes take seconds, so a client cut off in the first moments has received
  // fewer. A full 8000 would mean that its connection outlived CloseAll.
  for (const auto& r : results)
    EXPECT_LT(std::stoul(r.output), 8000u) << r.output;
}

TEST_F(PoolTest, AttachmentsAndSecurityFields) {
  File("photo.jpg", "jpg");
  File("data.json", "{}");
  // Without security fields or attachment no Content-Type is sent at all. An attachment is
  // application/octet-stream whatever its name, also when the security fields are on. With those
  // on, the .jpg gets a type but the .json gets none, and an error answer carries the security
  // fields too.
  const struct {
    bool security;
    bool attachment;
    const char* path;
    std::vector<std::string> present;
    std::vector<std::string> absent; // field names
  } cases[] = {
      {false, false, "/photo.jpg", {}, {"Content-Type", "Content-Disposition", "X-XSS-Protection"}},
      {false,
       true,
       "/photo.jpg",
       {"Content-Type: application/octet-stream", "Content-Transfer-Encoding: Binary",
        "Content-Disposition: attachment"},
       {"X-XSS-Protection", "X-Content-Type-Options"}},
      {true,
       false,
       "/photo.jpg",
       {"Content-Type: image/pjpeg", "X-XSS-Protection: 1; mode=block", "X-Content-Type-Options: nosniff"},
       {"Content-Disposition"}},
      {true, false, "/data.json", {"X-XSS-Protection: 1; mode=block"}, {"Content-Type"}},
      {true,
       true,
       "/photo.jpg",
       {"Content-Type: application/octet-stream", "Content-Disposition: attachment",
        "X-Content-Type-Options: nosniff"},
       {}},
      {true, false, "/missing", {"X-XSS-Protection: 1; mode=block", "X-Content-Type-Options: nosniff"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.security ? " security" : "") + (c.attachment ? " attachment" : ""));
    configuration_.SendSecurityHeaders = c.security;
    server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
    const RawAnswer a = ParseRaw(Serve({Raw(Get(c.path))}, Files(c.attachment))[0].output);
    // Fields that must be present are compared as whole lines, and those that must be absent by
    // name, so that no value of them slips through.
    for (const std::string& f : c.present)
      EXPECT_EQ(a.Count(f), 1) << f;
    for (const std::string& name : c.absent)
      EXPECT_EQ(a.CountNamed(name), 0) << name;
  }
}

TEST_F(PoolTest, RequestPaths) {
  File("a.txt", "a");
  File("\xC3\xA9", "e-acute");
  // The same bytes can end differently by encoding: /%E9 is 404 as UTF-8 but finds the file named
  // é when ISO-8859-1 is the fall-back. Climbing, encoded separators and NULs are 400 in either,
  // and "/" is 404 because the root is a directory.
  const struct {
    const char* path;
    bool latin1;
    const char* code;
  } cases[] = {
      {"/%2E%2E/a.txt", false, "400"}, {"/../a.txt", false, "400"},     {"/x%2Fa.txt", false, "400"},
      {"/x%5Ca.txt", false, "400"},    {"/a.txt%00.jpg", false, "400"}, {"/%00", false, "400"},
      {"/%FF", false, "404"},          {"/%E9", false, "404"},          {"/", false, "404"},
      {"/a.txt", false, "200"},        {"/%C3%A9", false, "200"},       {"/%E9", true, "200"},
      {"/%2E%2E", true, "400"},        {"/a%00", true, "400"},
  };
  const IANANamedTextEncoding latin1(ConstData("ISO-8859-1"));
  const Handler handler = [&](WritingHTTPConnectionPool& pool,
                              const std::shared_ptr<HTTPRequestParameters>& r) {
    // A field of the request picks the encoding, so one server and one handler can serve both
    // kinds of case.
    const bool useLatin1 = r->headers.Contains(U8("x-test-latin1"));
    Files(false, useLatin1 ? latin1 : GetUTF8Encoding())(pool, r);
  };
  // Without --path-as-is curl would resolve the dot segments itself, and the server would never
  // see "/../a.txt".
  std::vector<std::string> commands;
  for (const auto& c : cases)
    commands.push_back(std::string("curl -s --path-as-is -o /dev/null -w '%{http_code}' ") +
                       (c.latin1 ? "-H 'x-test-latin1: 1' " : "") + Base() + c.path);
  const auto results = Serve(commands, handler);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(results[i].output, cases[i].code) << cases[i].path << (cases[i].latin1 ? " latin1" : "");
}

TEST_F(PoolTest, ThrottleFieldsOfTheRequest) {
  // A rate that is no number, is negative or is 2^64, one past the largest 64-bit value, counts as
  // 0. The group name IPAddress, in any case but only as the whole word, becomes the client's
  // address. A number other than 0 enables dynamic throttling and "yes" does not; percentages
  // above 100 become 100, even while it is disabled.
  const struct {
    const char* fields;
    bool nonLoopback;
    uint64_t rate;
    const char* group;
    bool dynamic;
    uint64_t maximum, minimum;
    int percentage;
  } cases[] = {
      {"", false, 0, "", false, 0, 0, 0},
      {"x-qrn-download-bytespersecond: 1048576\r\nx-qrn-download-throttlegroup: g1\r\n", false, 1048576, "g1",
       false, 0, 0, 0},
      {"x-qrn-download-throttlegroup: IPAddress\r\n", true, 0, "127.0.0.2", false, 0, 0, 0},
      {"X-QRN-Download-ThrottleGroup: iPaDdReSs\r\n", false, 0, "127.0.0.1", false, 0, 0, 0},
      {"x-qrn-download-throttlegroup: ipaddresses\r\n", false, 0, "ipaddresses", false, 0, 0, 0},
      {"x-qrn-download-bytespersecond: abc\r\n", false, 0, "", false, 0, 0, 0},
      {"x-qrn-download-bytespersecond: 18446744073709551616\r\n", false, 0, "", false, 0, 0, 0},
      {"x-qrn-download-bytespersecond: -5\r\n", false, 0, "", false, 0, 0, 0},
      {"x-qrn-dynamic-enabled: 1\r\nx-qrn-dynamic-maxbytespersecond: 2000000\r\n"
       "x-qrn-dynamic-minbytespersecond: 1000\r\nx-qrn-dynamic-percentage: 50\r\n",
       false, 0, "", true, 2000000, 1000, 50},
      {"x-qrn-dynamic-enabled: 7\r\nx-qrn-dynamic-percentage: 300\r\n", false, 0, "", true, 0, 0, 100},
      {"x-qrn-dynamic-enabled: 0\r\nx-qrn-dynamic-percentage: 255\r\n", false, 0, "", false, 0, 0, 100},
      {"x-qrn-dynamic-enabled: yes\r\n", false, 0, "", false, 0, 0, 0},
  };
  std::vector<HTTPThrottleSettings> seen(std::size(cases));
  const Handler handler = [&](WritingHTTPConnectionPool& pool,
                              const std::shared_ptr<HTTPRequestParameters>& r) {
    // The path is the number of the case, "/12" for seen[12], so the order in which the requests
    // arrive does not matter.
    const std::size_t i = std::stoul(Str(r->url.UTextWithFragment()).substr(1));
    seen[i] = WritingHTTPConnectionPool::ThrottleSettingsFromRequest(*r);
    pool.SendResponse(r, ErrorHTTPResponse(404));
  };
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string command = "curl -s -o /dev/null ";
    if (cases[i].nonLoopback)
      command += "--interface 127.0.0.2 ";
    std::string fields = cases[i].fields;
    // Turns each field into one -H option and erases it with its line end. An empty list adds
    // nothing, and a field without a closing line break would be left out, so all the rows end
    // theirs with one.
    for (std::size_t at; (at = fields.find("\r\n")) != std::string::npos; fields.erase(0, at + 2))
      command += "-H '" + fields.substr(0, at) + "' ";
    commands.push_back(command + Base() + "/" + std::to_string(i));
  }
  Serve(commands, handler);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(seen[i].bytesPerSecond, c.rate);
    EXPECT_EQ(Str(seen[i].throttleGroup.Ref()), c.group);
    EXPECT_EQ(seen[i].dynamic.enabled, c.dynamic);
    EXPECT_EQ(seen[i].dynamic.maximumBytesPerSecond, c.maximum);
    EXPECT_EQ(seen[i].dynamic.minimumBytesPerSecond, c.minimum);
    EXPECT_EQ(int(seen[i].dynamic.percentage), c.percentage);
  }
}

// Reads the limit in force on the connection at this moment, in bytes per second. The pool sets it
// anew as connections come and go, so a value holds only for the pass in which it was read.
double LimitOf(const WritingHTTPConnection* c) {
  return c->Throttle().Policy().MaximumBandwidth().BytesPerSecondValue();
}

// The fixed limit is divided among the connections at every pass; loopback clients are held only to what
// they asked for themselves.
TEST_F(PoolTest, SharesOfTheFixedLimit) {
  configuration_.ThrottleKBPS = 1;
  server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
  // Long enough (seconds at these rates) that all four are open together.
  File("f", Pattern(3000));
  File("g", Pattern(5000));
  // Checked on the second pass with all four, once every one has had its share.
  bool checked = false;
  int passes = 0;
  const Inspector check = [&](WritingHTTPConnectionPool& pool) {
    // Counts passes in a row with four connections and starts again at 0 when the number changes.
    // On the first such pass a newcomer may not have its share yet.
    passes = pool.ConnectionCount() == 4 ? passes + 1 : 0;
    if (checked || passes != 2)
      return;
    checked = true;
    // 1 KiB/s among four connections is 1024 / 4 = 256. The loopback client counts in the division
    // although it is not held to the share.
    EXPECT_EQ(pool.ThrottleBPSPerConnection(1), 256u);
    std::vector<double> remote, local;
    for (const WritingHTTPConnection* c : pool.Connections())
      (c->Request()->clientAddress.isLoopbackAddress() ? local : remote).push_back(LimitOf(c));
    // Guards the access to local[0] below. A failed ASSERT here leaves only the inspector and not
    // the test, yet still marks the test as failed.
    ASSERT_EQ(remote.size(), 3u);
    ASSERT_EQ(local.size(), 1u);
    for (double r : remote)
      EXPECT_NEAR(r, 256.0, 1e-6);
    // It asked for 700 B/s: a client gets at least 1 KiB/s.
    EXPECT_NEAR(local[0], 1024.0, 1e-6);
  };
  const std::string curl = "curl -s -o /dev/null -w '%{size_download}' ";
  const std::string remote = curl + "--interface 127.0.0.2 " + Base() + "/f";
  const auto results =
      Serve({remote, remote, remote, curl + "-H 'x-qrn-download-bytespersecond: 700' " + Base() + "/g"},
            Files(), check);
  // Had the four never been open together for two passes, the inspector would have checked
  // nothing; this turns that into a failure.
  EXPECT_TRUE(checked);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(results[i].output, "3000");
  EXPECT_EQ(results[3].output, "5000");
}

// As connections finish, the ones left get the larger shares at once: on every pass that keeps the count
// of the pass before, each remote connection's limit is the server's limit divided by that count.
TEST_F(PoolTest, SharesFollowTheConnectionCount) {
  configuration_.ThrottleKBPS = 16;
  server_ = std::make_unique<LoopbackServer>(configuration_, logger_);
  // Different sizes under equal shares, so the transfers end one after another, smallest first,
  // and the count steps down from 4 to 1.
  const std::vector<std::size_t> sizes = {3000, 5000, 7000, 9000};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    File("f" + std::to_string(i), Pattern(sizes[i]));
  std::size_t before = 0;
  bool four = false;
  std::set<std::size_t> checked;
  const Inspector check = [&](WritingHTTPConnectionPool& pool) {
    const std::size_t count = pool.ConnectionCount();
    four = four || count == 4;
    // Nothing is checked until all four have been seen, and then only when the count equals that
    // of the pass before, because a pass in which it changes may still show the old shares. The
    // expected limits are 4096, 5461, 8192 and 16384 for 4, 3, 2 and 1 connections.
    if (four && count != 0 && count == before) {
      checked.insert(count);
      for (const WritingHTTPConnection* c : pool.Connections())
        EXPECT_NEAR(LimitOf(c), static_cast<double>(PerConnectionShare(16384, count)), 1e-6)
            << count << " connections";
    }
    before = count;
  };
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    commands.push_back("curl -s -o /dev/null -w '%{size_download}' --interface 127.0.0.2 " + Base() + "/f" +
                       std::to_string(i));
  // The answers start together once all four requests are in: on a loaded machine the clients start
  // seconds apart, and the first answer could end before the last client connects.
  std::vector<std::shared_ptr<HTTPRequestParameters>> waiting;
  const Handler files = Files();
  const Handler together = [&](WritingHTTPConnectionPool& pool,
                               const std::shared_ptr<HTTPRequestParameters>& request) {
    // Holding the shared pointer keeps the request and its socket alive while no answer has been
    // started. The fourth request releases all four in one go.
    waiting.push_back(request);
    if (waiting.size() == sizes.size())
      for (const auto& r : waiting)
        files(pool, r);
  };
  const auto results = Serve(commands, together, check);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(results[i].output, std::to_string(sizes[i]));
  // Every count must have come up in a settled pass; a missing one means that its share was never
  // checked.
  EXPECT_EQ(checked, (std::set<std::size_t>{1, 2, 3, 4}));
}

// A pass looks only at the connections that are ready or due: neither stalled readers (their sockets
// full) nor connections waiting for their throttle cost anything while they wait.
TEST_F(PoolTest, APassVisitsOnlyReadyOrDueConnections) {
  // truncate extends the empty file to 64 MiB without writing data, which is far more than a
  // socket takes while its client does not read.
  ASSERT_EQ(::truncate(File("big", "").c_str(), 64ll << 20), 0);
  File("slow", Pattern(65536));
  constexpr std::size_t kHeld = 40;
  TimeMark all;
  std::size_t passes = 0;
  std::size_t visits = 0;
  const Inspector count = [&](WritingHTTPConnectionPool& pool) {
    if (pool.ConnectionCount() != kHeld)
      return;
    const TimeMark now = TimeMark::Now();
    // A default TimeMark stands for "not yet": the first pass with all the connections sets the
    // time from which the settling period of 300000 microseconds, 0.3 s, is counted.
    if (all == TimeMark())
      all = now;
    // Past the first writes, which fill the sockets.
    if (now - all < TimeInterval(300000))
      return;
    ++passes;
    visits += pool.ConnectionsVisited();
  };
  const auto results = Serve({"python3 " + TestSupport::SupportFile("held_downloads.py") + " " +
                              std::to_string(server_->Port()) + " " + std::to_string(kHeld) + " 2"},
                             Files(), count);
  EXPECT_EQ(results[0].status, 0) << results[0].output;
  // Enough passes for a meaningful average, and it keeps the division below from having 0 as its
  // divisor. If passes were few, the low number of visits would prove nothing.
  ASSERT_GE(passes, 10u);
  // Every pass looked at every connection before; now the throttled half comes due once a second.
  EXPECT_LT(static_cast<double>(visits) / static_cast<double>(passes), kHeld / 10.0)
      << visits << " visits in " << passes << " passes";
}

TEST_F(PoolTest, AGroupSharesItsRate) {
  File("f", Pattern(20000));
  bool checked = false;
  int passes = 0;
  const Inspector check = [&](WritingHTTPConnectionPool& pool) {
    passes = pool.ConnectionCount() == 3 ? passes + 1 : 0;
    if (checked || passes != 2)
      return;
    checked = true;
    // The map counts connections by group name: two in g and one in h. The count is the divisor
    // for the group's rate, so each in g gets 4000 / 2 = 2000, and the one in h keeps 4000.
    EXPECT_EQ(pool.GetThrottleGroupCountMap(),
              (WritingHTTPConnectionPool::GroupCounts{{U8("g"), 2}, {U8("h"), 1}}));
    std::vector<double> limits;
    for (const WritingHTTPConnection* c : pool.Connections())
      limits.push_back(LimitOf(c));
    // The pool's order of connections need not be that of the commands; sorted, the two shared
    // limits come before the full one.
    std::sort(limits.begin(), limits.end());
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_NEAR(limits[0], 2000.0, 1e-6);
    EXPECT_NEAR(limits[1], 2000.0, 1e-6);
    EXPECT_NEAR(limits[2], 4000.0, 1e-6);
  };
  const std::string curl = "curl -s -o /dev/null -H 'x-qrn-download-bytespersecond: 4000' ";
  Serve({curl + "-H 'x-qrn-download-throttlegroup: g' " + Base() + "/f",
         curl + "-H 'x-qrn-download-throttlegroup: g' " + Base() + "/f",
         curl + "-H 'x-qrn-download-throttlegroup: h' " + Base() + "/f"},
        Files(), check);
  EXPECT_TRUE(checked);
}

TEST_F(PoolTest, ARequestedRateHoldsTheTransferBack) {
  const std::string content = Pattern(3072);
  File("f", content);
  // The slash joins a directory and a name and binds tighter than the plus signs, so the path is
  // complete before it is added to the command.
  const auto results = Serve({"curl -s -o " + work_ / "out" + " -w '%{time_total}' " +
                              "-H 'x-qrn-download-bytespersecond: 1024' " + Base() + "/f"},
                             Files());
  // At 1024 B/s the 3072 bytes are three seconds' worth. Half of that is asked for, which leaves
  // room for a quick first portion, while an unthrottled transfer over loopback would need only
  // milliseconds.
  EXPECT_GT(std::stod(results[0].output), 1.5);
  EXPECT_EQ(TestSupport::ReadFileBytes(work_ / "out"), content);
}

// A client that resets its connection mid-download costs only that connection.
TEST_F(PoolTest, AClientResettingMidDownload) {
  const std::string big = root_ / "big";
  // Grown to 256 MiB without writing data: too much for the socket buffers, so the server is still
  // sending when the client resets.
  ASSERT_EQ(::truncate(File("big", "").c_str(), 256ll << 20), 0);
  const std::string medium = Pattern(2 << 20);
  File("medium", medium);
  const std::string reset =
      "python3 " + TestSupport::SupportFile("resetting_download.py") + " " + std::to_string(server_->Port());
  const auto results =
      Serve({reset, "curl -s -o " + work_ / "medium" + " -w '%{http_code}' " + Base() + "/medium"}, Files());
  // The script's status tells whether the reset itself went as planned; without that the checks of
  // the neighbour would show nothing.
  EXPECT_EQ(results[0].status, 0) << results[0].output;
  EXPECT_EQ(results[1].output, "200");
  EXPECT_EQ(TestSupport::ReadFileBytes(work_ / "medium"), medium);
  const auto lines = DebugStarting(logger_, "PumpSockets write error with client 127.0.0.1: ");
  // One reset makes one line, however many writes were outstanding, and the next check wants an
  // error text behind the client's address.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), std::string("PumpSockets write error with client 127.0.0.1: ").size());
}

// The body goes out straight from the file; a file cut short meanwhile ends the answer early instead of
// leaving the connection waiting for bytes that will not come.
TEST_F(PoolTest, AFileCutShortWhileSent) {
  const std::string path = File("shrinking", Pattern(8000));
  bool cut = false;
  const Inspector cutOnce = [&](WritingHTTPConnectionPool& pool) {
    // Cuts the file once, after the connection is in the pool. At 2000 B/s most of the 8000 bytes
    // are still to be sent then, and the part that is cut off lies ahead of what has gone out.
    if (!cut && pool.ConnectionCount() == 1) {
      ASSERT_EQ(::truncate(path.c_str(), 3000), 0);
      cut = true;
    }
  };
  const auto results = Serve({"curl -s -o " + work_ / "out" + " -w '%{http_code} %{size_download}' " +
                              "-H 'x-qrn-download-bytespersecond: 2000' " + Base() + "/shrinking"},
                             Files(), cutOnce);
  EXPECT_TRUE(cut);
  // The status was sent before the cut and stays 200. The client gets the 3000 bytes that are
  // left, and the command ends because the server closes instead of waiting for the other 5000.
  EXPECT_EQ(results[0].output, "200 3000");
  EXPECT_EQ(TestSupport::ReadFileBytes(work_ / "out"), Pattern(3000));
}

// SendFileIfPresent answers whatever has the name as SendFile would, and leaves a missing name to its caller
// (here 410): also a name gone after its file was kept open, since a kept descriptor's check sees it gone.
TEST_F(PoolTest, OnlyAPresentNameIsSentIfPresent) {
  const std::string kept = File("a.txt", "a");
  ASSERT_EQ(::mkdir((root_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nothing", (root_ / "dangling").c_str()), 0);
  std::size_t keptOpen = 0;
  const Handler handler = [&](WritingHTTPConnectionPool& pool,
                              const std::shared_ptr<HTTPRequestParameters>& r) {
    const std::string name = Str(r->url.UTextWithFragment()).substr(1);
    // false means that nothing was answered and the request is still the handler's to answer.
    // After true the pool has taken it, and a second answer must not follow.
    if (!pool.SendFileIfPresent(r, FileLocation(Ref(root_ / name)), false))
      pool.SendResponse(r, ErrorHTTPResponse(410));
    keptOpen = std::max(keptOpen, pool.KeptOpenFiles());
  };
  std::string command;
  // One command runs these in turn because their order matters: the first a.txt opens the file,
  // the second asks again while it is kept, and the last comes after its removal. "rm" is that
  // step and not a name to fetch.
  for (const char* name : {"a.txt", "a.txt", "missing", "dir", "dangling", "rm", "a.txt"}) {
    if (std::string(name) == "rm") {
      command += "rm " + kept + "; ";
      continue;
    }
    command += "curl -s -o /dev/null -w '%{http_code} ' " + Base() + "/" + name + "; ";
  }
  const auto results = Serve({command}, handler);
  // The directory and the dangling link are names that exist, so the pool answers them itself with
  // 404. The missing name and the removed file are left to the handler's 410.
  EXPECT_EQ(results[0].output, "200 200 410 404 404 410 ");
  EXPECT_EQ(keptOpen, 1u) << "the file was not kept open, so its removal was not seen through it";
}

} // namespace
