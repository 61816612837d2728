#include "downloads/DownloadMirrorPlugIn.h"

#include <boost/ptr_container/ptr_vector.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "log/RequirementFailure.h"
#include "net/LoopbackListenSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace DownloadManagerTesting;
using TestSupport::RunCommand;

const ActionID kAction(12);

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every QueueDownloads call, as made.
class RecordingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<T>& /*targets*/) override {
    ADD_FAILURE() << "asked upstream";
  }
  void QueueDownloads(const std::vector<T>& targets, DownloadWhen when) override {
    const std::scoped_lock lock(mutex_);
    calls_.emplace_back(targets, when);
  }
  std::vector<std::pair<std::vector<T>, DownloadWhen>> Take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(calls_, {});
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::vector<T>, DownloadWhen>> calls_;
};

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

// A python3 process that holds a lock on the database ("immediate" or "exclusive") until the release
// file appears.
class LockHolder {
public:
  LockHolder(const std::string& db, const std::string& mode, const std::string& release) {
    const std::string script = "import sqlite3,sys,os,time\n"
                               "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                               "c.execute('begin " +
                               mode +
                               "')\n"
                               "c.execute('insert into URL_REQUESTS values (99,3,0,0,null,null)')\n"
                               "print('locked',flush=True)\n"
                               "n=0\n"
                               "while not os.path.exists(sys.argv[2]) and n<6000:\n"
                               "  time.sleep(0.01); n+=1\n"
                               "c.execute('rollback')\n";
    TestSupport::WriteFileBytes(release + ".py", script);
    holder_ = ::popen(("python3 '" + release + ".py' '" + db + "' '" + release + "'").c_str(), "r");
    std::array<char, 32> line{};
    locked_ = holder_ != nullptr && std::fgets(line.data(), line.size(), holder_) != nullptr &&
              std::string(line.data()) == "locked\n";
    release_ = release;
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Locked() const { return locked_; }
  void Release() {
    if (holder_ == nullptr)
      return;
    TestSupport::WriteFileBytes(release_, "");
    ::pclose(holder_);
    holder_ = nullptr;
    std::remove(release_.c_str());
    std::remove((release_ + ".py").c_str());
  }

private:
  FILE* holder_ = nullptr;
  bool locked_ = false;
  std::string release_;
};

class DownloadMirrorPlugInTest : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = NullOr<FileLocation>();
    configuration_.UseKeepAlive = true;
    registry_.Register(std::make_unique<DownloadMirrorPlugIn>(settings_, *cache_, intake_));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, serverStop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    serverStop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    ManagerFixture::TearDown();
  }

  Reply Get(const std::string& path, const std::string& arguments = "") {
    std::remove((work_ / "body").c_str());
    const std::string out = RunCommand("curl -s --max-time 60 -H Expect: -o " + (work_ / "body") +
                                       " -w '%{http_code} %{content_type}' " + arguments +
                                       " 'http://127.0.0.1:" + std::to_string(port_) + "/" + path + "'")
                                .output;
    Reply reply;
    reply.status = std::stoi(out.substr(0, 3));
    reply.type = out.size() > 4 ? out.substr(4) : "";
    reply.body = TestSupport::Exists(work_ / "body") ? TestSupport::ReadFileBytes(work_ / "body") : "";
    return reply;
  }

  // The text of indexed file n of the action: 300 bytes for n 3, so that a range can be taken.
  static std::string IndexedContent(uint32_t n) {
    if (n != 3)
      return "indexed " + std::to_string(n);
    std::string text;
    for (int i = 0; i < 300; ++i)
      text += static_cast<char>('a' + i % 26);
    return text;
  }
  T IndexedTarget(uint32_t n) const {
    const std::string content = IndexedContent(n);
    return T::Indexed(kAction, n, Url("http://files/" + std::to_string(n)), DigestOf(content),
                      content.size());
  }
  // The action's list of three, received; the files in the cache as cached says.
  void RecordList(const std::vector<bool>& cached) {
    std::vector<T> targets;
    for (uint32_t n = 1; n <= 3; ++n)
      targets.push_back(IndexedTarget(n));
    check_->SetIndexedDownloads(kAction, targets);
    for (uint32_t n = 1; n <= 3; ++n) {
      check_->SetHash(kAction, n, DigestOf(IndexedContent(n)));
      if (cached[n - 1])
        Cache(IndexedContent(n));
    }
    check_->MarkCompleted(T::URLRequest(kAction));
  }
  std::string CachedPath(const std::string& content) const {
    return Str(cache_->GetFile(DigestOf(content))->PathRef());
  }
  void Damage() {
    TestSupport::WriteFileBytes(Str(settings_.DownloadStateLocation().PathRef()),
                                std::string(4096, 'x') + "not a database");
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir work_;
  RecordingIntake intake_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  UnixPlatform::Event serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

const std::string kBase = "kvmirror/downloads/";

TEST_F(DownloadMirrorPlugInTest, ActionCompletenessAnswersAOnlyWhenEverythingIsCached) {
  // No list yet: the list itself is asked for.
  Reply reply = Get(kBase + "12/0");
  EXPECT_EQ(reply.status, 404);
  auto calls = intake_.Take();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].first.size(), 1u);
  EXPECT_TRUE(calls[0].first[0] == T::URLRequest(kAction));
  EXPECT_TRUE(calls[0].second == DownloadWhen::Normal);

  RecordList({true, false, true});
  reply = Get(kBase + "12/0");
  EXPECT_EQ(reply.status, 404);
  calls = intake_.Take();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].first.size(), 1u) << "only the missing file";
  EXPECT_TRUE(calls[0].first[0] == IndexedTarget(2));
  EXPECT_TRUE(calls[0].second == DownloadWhen::Normal);

  Cache(IndexedContent(2));
  for (const char* method : {"", "-X POST --data-binary x"}) {
    SCOPED_TRACE(method);
    reply = Get(kBase + "12/0", method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, "A");
  }
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(DownloadMirrorPlugInTest, AnIndexedFileIsServedWithRangesAndAMissingOneQueued) {
  RecordList({true, true, true});
  Reply reply = Get(kBase + "12/3");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, IndexedContent(3));
  reply = Get(kBase + "12/3/extra", "-r 100-199");
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, IndexedContent(3).substr(100, 100));
  EXPECT_EQ(Get("kvmirror/downloads//12/1").body, IndexedContent(1));
  EXPECT_TRUE(intake_.Take().empty());

  // Removed behind the relay's back: 404, and the file is asked for again.
  ASSERT_EQ(std::remove(CachedPath(IndexedContent(3)).c_str()), 0);
  reply = Get(kBase + "12/3");
  EXPECT_EQ(reply.status, 404);
  const auto calls = intake_.Take();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].first.size(), 1u);
  EXPECT_TRUE(calls[0].first[0] == IndexedTarget(3));
}

TEST_F(DownloadMirrorPlugInTest, TheDownloadListIsServedOnceReceived) {
  for (const std::string path : {"12/dl_12", "12/dl_12_x"}) {
    SCOPED_TRACE(path);
    const Reply reply = Get(kBase + path);
    EXPECT_EQ(reply.status, 404);
    const auto calls = intake_.Take();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].first.size(), 1u);
    EXPECT_TRUE(calls[0].first[0] == T::URLRequest(kAction));
  }
  check_->SetIndexedDownloads(kAction,
                              {IndexedTarget(1), T::Indexed(kAction, 2, Url("http://files/2"), {}, {})});
  check_->SetHash(kAction, 1, DigestOf(IndexedContent(1)));
  check_->MarkCompleted(T::URLRequest(kAction));
  const std::string expected =
      "+\r\n12\r\nhttp://files/1\r\nsha1:" + DigestOf(IndexedContent(1)).AsHexString() +
      "\r\nhttp://files/2\r\nsha1:null\r\n";
  for (const char* method : {"", "-X POST --data-binary body"}) {
    SCOPED_TRACE(method);
    const Reply reply = Get(kBase + "12/dl_12", method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, expected);
  }
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(DownloadMirrorPlugInTest, ADynamicHitOpensNoDatabaseAndAMissQueuesTheRecentRows) {
  const T first = Dynamic(1);
  const T again = T::Dynamic(ActionID(5), first.Hashes()[0], 6, Url("http://elsewhere/1"));
  const T old = T::Dynamic(ActionID(6), first.Hashes()[0], 6, Url("http://old/1"));
  check_->MarkFailed(first, DownloadError(DownloadError::Generic, U8("e")));
  check_->MarkNew(again);
  check_->MarkNew(old);
  const std::string db = Str(settings_.DownloadStateLocation().PathRef());
  ASSERT_EQ(RunCommand("sqlite3 '" + db + "' \"update DYNAMIC_DOWNLOADS set LastUpdate=LastUpdate-8*86400 " +
                       "where URL='http://old/1'\"")
                .status,
            0);
  const std::string hex = first.Hashes()[0].AsHexString();
  for (const std::string& path : {"sha1/" + hex, "SHA1/" + Upper(hex)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(kBase + path).status, 404);
    const auto calls = intake_.Take();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> urls;
    for (const T& t : calls[0].first)
      urls.push_back(Str(t.Url()->UTextWithFragment()));
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://elsewhere/1", "http://files/1"}));
  }
  // A digest no recent row names is never fetched.
  EXPECT_EQ(Get(kBase + "sha1/" + std::string(40, 'a')).status, 404);
  const auto none = intake_.Take();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].first.empty());

  Cache(ContentOf(first));
  Damage();
  const Reply reply = Get(kBase + "sha1/" + hex);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, ContentOf(first));
  EXPECT_TRUE(intake_.Take().empty());
}

// A served file stays open in the server between answers; what the cache lets go of is still never
// answered from there, and what it takes in is answered at once.
TEST_F(DownloadMirrorPlugInTest, ACachedFileGoesAndComesAtOnce) {
  const T first = Dynamic(1);
  const T second = Dynamic(2);
  check_->MarkNew(first);
  const std::string path = kBase + "sha1/" + first.Hashes()[0].AsHexString();
  Cache(ContentOf(first));
  for (int i = 0; i < 2; ++i) {
    const Reply reply = Get(path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, ContentOf(first));
  }
  EXPECT_TRUE(intake_.Take().empty());

  // Let go of as the clean-up does: the file deleted, then its entry.
  const std::string gone = CachedPath(ContentOf(first));
  ASSERT_EQ(std::remove(gone.c_str()), 0);
  cache_->DeleteFromIndex(Loc(gone));
  EXPECT_EQ(Get(path).status, 404);
  auto calls = intake_.Take();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].first.size(), 1u);
  EXPECT_EQ(Str(calls[0].first[0].Url()->UTextWithFragment()), Str(first.Url()->UTextWithFragment()));

  // Deleted behind the cache's back while still indexed: the same.
  Cache(ContentOf(second));
  const std::string other = kBase + "sha1/" + second.Hashes()[0].AsHexString();
  EXPECT_EQ(Get(other).body, ContentOf(second));
  ASSERT_EQ(std::remove(CachedPath(ContentOf(second)).c_str()), 0);
  EXPECT_EQ(Get(other).status, 404);
  calls = intake_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].first.empty()) << "no recent row names it";

  Cache(ContentOf(first));
  const Reply back = Get(path);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, ContentOf(first));
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(DownloadMirrorPlugInTest, OtherPathsAreDocumentRootFiles) {
  ASSERT_EQ(RunCommand("mkdir -p '" + root_.Path() + "/kvmirror/downloads/12'").status, 0);
  TestSupport::WriteFileBytes(root_.Path() + "/kvmirror/downloads/12/dl_13", "a file");
  TestSupport::WriteFileBytes(root_.Path() + "/kvmirror/downloads/12/index.txt", "twelve");
  EXPECT_EQ(Get(kBase + "12/dl_13").body, "a file");
  EXPECT_EQ(Get(kBase + "12/index.txt").body, "twelve");
  EXPECT_EQ(Get(kBase + "0/1").status, 404);
  EXPECT_EQ(Get(kBase + "sha1/" + std::string(39, 'a')).status, 404);
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(DownloadMirrorPlugInTest, ABusyStateAnswers503AndTheLoopServesOn) {
  RecordList({true, true, false});
  const T dynamic = Dynamic(1);
  Cache(ContentOf(dynamic));
  TestSupport::WriteFileBytes(root_.Path() + "/page.txt", "page");
  const std::string db = Str(settings_.DownloadStateLocation().PathRef());
  {
    // A reserved lock lets readers through: the answer comes at once.
    LockHolder holder(db, "immediate", work_ / "release");
    ASSERT_TRUE(holder.Locked());
    EXPECT_EQ(Get(kBase + "12/1").body, IndexedContent(1));
  }
  LockHolder holder(db, "exclusive", work_ / "release2");
  ASSERT_TRUE(holder.Locked());
  // The holder lets go only after the test: an answer at all shows that the wait is bounded.
  const Reply busy = Get(kBase + "12/3");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Server too busy");
  EXPECT_EQ(Get(kBase + "sha1/" + dynamic.Hashes()[0].AsHexString()).body, ContentOf(dynamic));
  EXPECT_EQ(Get("page.txt").body, "page");
  holder.Release();
  EXPECT_TRUE(intake_.Take().empty()) << "nothing queued by a refused request";
  EXPECT_EQ(Get(kBase + "12/3").status, 404);
  EXPECT_EQ(intake_.Take().size(), 1u);
}

TEST_F(DownloadMirrorPlugInTest, ADamagedStateAnswers500AndQueuesNothing) {
  RecordList({true, true, true});
  TestSupport::WriteFileBytes(root_.Path() + "/page.txt", "page");
  check_.reset();
  Damage();
  for (const char* path : {"12/0", "12/1", "12/dl_12", "sha1/0123456789012345678901234567890123456789"}) {
    SCOPED_TRACE(path);
    const Reply reply = Get(kBase + path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "The download could not be answered.");
  }
  EXPECT_TRUE(intake_.Take().empty());
  EXPECT_EQ(Get("page.txt").body, "page");
}

TEST_F(DownloadMirrorPlugInTest, AListWhoseIndexesDoNotRunInOrderAnswers500) {
  check_->SetIndexedDownloads(kAction, {IndexedTarget(1), IndexedTarget(3)});
  check_->MarkCompleted(T::URLRequest(kAction));
  const Reply reply = Get(kBase + "12/dl_12");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "The download could not be answered.");
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(DownloadMirrorPlugInTest, RunIsARequirementFailure) {
  DownloadMirrorPlugIn plugIn(settings_, *cache_, intake_);
  EXPECT_THROW(plugIn.Run(nullptr), RequirementFailure);
  EXPECT_EQ(plugIn.Paths().size(), 1u);
  EXPECT_EQ(Str(plugIn.Paths()[0].Ref()), "kvmirror/downloads");
}

} // namespace
