#include "reports/PostResultsPlugIn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "gather/GatherOptionsManager.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/LoopbackListenSupport.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Entries;
using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::Ref;
using TestSupport::RunCommand;
using TestSupport::WriteFileBytes;

const char* const kPostResultsKey = "Software\\Kelvar\\Razedaredu Riraro\\PostResults";
constexpr uint64_t kBodyLimit = 1048576;

// The body limit is read once per process: every test here runs under 1 MiB.
class BodyLimitEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    TestSupport::SettingsRoot settings;
    RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                         U8("BodySizeLimit"), 1);
    ASSERT_EQ(HTTPBodySizeLimit(), kBodyLimit);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BodyLimitEnvironment);

// A limit of a few bytes over readers in memory: what passes, and where it stops.
TEST(BodySizeLimitingReader, PassesTheLimitAndNoByteMore) {
  const struct {
    std::size_t body;
    uint64_t limit;
    bool passes;
  } cases[] = {{0, 0, true},        {1, 0, false},      {10, 10, true},       {11, 10, false},
               {5000, 4096, false}, {4096, 4096, true}, {3, UINT64_MAX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, limit " + std::to_string(c.limit));
    const std::string body = TestSupport::PatternBytes(c.body, 7);
    ConstDataReader source(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    BodySizeLimitingReader limited(source, c.limit);
    std::string passed;
    bool refused = false;
    try {
      unsigned char storage[7]; // small reads: the limit falls inside one of them
      while (limited.Unfinished()) {
        Buffer buffer(Data(storage, storage + sizeof storage));
        limited >> buffer;
        passed.append(reinterpret_cast<const char*>(buffer.Start()), buffer.WrittenLength());
      }
    } catch (const HTTPBodySizeLimitReached&) {
      refused = true;
    }
    EXPECT_EQ(refused, !c.passes);
    // Every byte up to the limit went on, none after it.
    EXPECT_EQ(passed, body.substr(0, std::min<uint64_t>(body.size(), c.limit)));
    EXPECT_EQ(limited.BytesPassed(), passed.size());
  }
}

// Records the lines of "critical" and "debug" while it lives, with the log thread running.
class LogLines {
public:
  LogLines() : writer_({"critical", "debug"}) {
    LogManager::The().AddWriter(&writer_);
    thread_.emplace();
  }
  ~LogLines() {
    thread_.reset();
    LogManager::The().RemoveWriter(&writer_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that start with the prefix, once count of them came or the deadline passed.
  std::vector<std::string> Await(const std::string& prefix, std::size_t count, int seconds = 30) {
    const auto deadline =
        std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(seconds));
    for (;;) {
      std::vector<std::string> found = Starting(prefix);
      if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
        return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> Starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : writer_.Lines())
      if (line.compare(0, prefix.size(), prefix) == 0)
        found.push_back(line);
    return found;
  }

private:
  TestSupport::RecordingLogWriter writer_;
  std::optional<LogWriterThread> thread_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> fields; // names lower-cased
  std::string body;
  std::string Field(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  }
};

Answer Parse(const std::string& out) {
  Answer answer;
  const std::size_t head = out.find("\r\n\r\n");
  if (out.compare(0, 5, "HTTP/") != 0 || head == std::string::npos)
    return answer;
  answer.status = std::stoi(out.substr(9, 3));
  std::size_t at = out.find("\r\n") + 2;
  while (at < head) {
    const std::size_t end = out.find("\r\n", at);
    const std::string line = out.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = end + 2;
  }
  answer.body = out.substr(head + 4);
  return answer;
}

class PostResultsPlugInTest : public ::testing::Test {
protected:
  void SetUp() override {
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = NullOr<FileLocation>();
    configuration_.UseKeepAlive = true;
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(settings_.Path() + "/storage")));
    PostResultsConfigurationTesting::ClearCarbonCopyTable();
    // A forwarding pass would move the collected reports away while a test looks at them.
    WriteClient("ResultTimeLimit", "3600");
    WriteClient("ParentRelayURL", "http://127.0.0.1:9/cgi-bin/kventerprise/PostResults.exe");
    RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"),
                                         U8("PostResults"), 400);
    RawFastQuestionResultCollection::The().ClearCollection();
  }
  void TearDown() override { Stop(); }

  static void WriteClient(const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("PostResults"), Ref(name), Ref(value)));
  }
  static void WriteNumber(const char* name, uint32_t value) {
    ASSERT_TRUE(SetRegUint32(0, Ref(kPostResultsKey), Ref(name), value));
  }
  static void WriteText(const char* name, const std::string& value) {
    ASSERT_TRUE(SetRegString(0, Ref(kPostResultsKey), Ref(name), Ref(value)));
  }

  void Start() {
    registry_ = std::make_unique<HTTPPlugInRegistry>();
    auto plugIn = std::make_unique<PostResultsPlugIn>(normal_, fast_, stop_, requester_);
    plugIn_ = plugIn.get();
    collection_ = Str(plugIn_->Configuration().NormalCollectionDirectory());
    forwarding_ = Str(plugIn_->Configuration().ForwardingDirectory());
    registry_->Register(std::move(plugIn));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, *registry_, stop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  // Starts with a report waiting and the parent refusing connections: the forwarder's first pass fails
  // and sets the failure flag, and its next pass comes only minutes later.
  void StartWithFailingForwarder() {
    const std::string waiting = Str(GatherOptionsManager().GetPackDBBufferDir());
    WriteFileBytes(waiting + "/0000000000000001", "a report waiting to be forwarded");
    Start();
    ASSERT_FALSE(log_.Await("critical:PostResultsForwarder ( CURL Error ", 1).empty());
    // The line comes just before the flag is set.
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(10));
    while (!*plugIn_->FailureFlag().Acquire() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(*plugIn_->FailureFlag().Acquire());
  }
  void Stop() {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    plugIn_ = nullptr;
    registry_.reset();
  }

  static std::string Str(const FileLocation& location) { return TestSupport::Str(location.PathText().Ref()); }

  // curl's answer to a POST of the body (a file of the work directory) with the content type when given. By
  // default from 127.0.0.2, a child elsewhere: a forwarder's failure to post refuses only the local client.
  Answer Post(const std::string& body, const std::string& contentType = "", const char* from = "127.0.0.2",
              const std::string& path = "PostResults") {
    const std::string file = work_ / ("body" + std::to_string(++bodies_));
    WriteFileBytes(file, body);
    return Parse(RunCommand("curl -s -i --max-time 60 -H Expect: --interface " + std::string(from) +
                            (contentType.empty() ? std::string(" -H 'Content-Type:'")
                                                 : " -H 'Content-Type: " + contentType + "'") +
                            " --data-binary @" + file + " " + Url(path))
                     .output);
  }
  Answer Get(const std::string& path = "PostResults") {
    return Parse(RunCommand("curl -s -i --max-time 60 --interface 127.0.0.2 " + Url(path)).output);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

  // The raw copy of a stored report is put in place just after its answer: the numbered files once there are
  // count of them (or the deadline passed).
  static std::map<std::string, std::string> AwaitNumbered(const std::string& directory, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(10));
    for (;;) {
      std::map<std::string, std::string> files = Numbered(directory);
      if (files.size() >= count || std::chrono::steady_clock::now() >= deadline)
        return files;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The texts of the fast results in the store, in the order held.
  static std::vector<std::string> HeldFastResults() {
    std::vector<std::string> texts;
    for (const auto& result : RawFastQuestionResultCollection::The().GetRawFastQuestionResultCollection(0))
      texts.push_back(TestSupport::Str(result.second.Ref()));
    return texts;
  }

  // The contents of the numbered files of a directory, by name.
  static std::map<std::string, std::string> Numbered(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const std::string& name : Entries(directory)) {
      struct stat st {};
      if (name.size() == 16 && ::stat((directory + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[name] = ReadFileBytes(directory + "/" + name);
    }
    return files;
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir root_;
  TestSupport::TempDir work_;
  LogLines log_;
  HTTPServerConfiguration configuration_;
  EventMaster stop_;
  BufferDirCounter normal_;
  BufferDirCounter fast_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  RelayHTTPRequester requester_{throttle_, tls12_, stop_};
  std::unique_ptr<HTTPPlugInRegistry> registry_;
  PostResultsPlugIn* plugIn_ = nullptr;
  std::string collection_;
  std::string forwarding_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  int bodies_ = 0;
};

TEST_F(PostResultsPlugInTest, APostIsStoredAsOneCollectionFileUnderBothPaths) {
  Start();
  const std::string first = "a plain report\r\nwith two lines\r\n";
  const std::string second = TestSupport::PatternBytes(70000, 3);
  for (const auto& [body, path] :
       {std::pair{first, "PostResults"}, std::pair{second, "cgi-bin/kventerprise/PostResults.exe"}}) {
    const Answer a = Post(body, "", "127.0.0.2", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.Field("x-kelvar-itclient-status"), "1");
  }
  const auto files = Numbered(collection_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->first, "0000000000000001");
  EXPECT_EQ(files.begin()->second, first);
  EXPECT_EQ(std::next(files.begin())->second, second);
}

TEST_F(PostResultsPlugInTest, OnlyPostsAreTakenAndOnlyTheExactQueryTypeIsAFastResult) {
  Start();
  const Answer get = Get();
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Only HTTP POSTs are allowed.");
  EXPECT_EQ(get.Field("x-kelvar-itclient-status"), "0");
  EXPECT_TRUE(Numbered(collection_).empty());

  // With a parameter the type is no fast result's: a normal report.
  EXPECT_EQ(Post("a normal report", std::string(kFastResultsContentType) + "; charset=utf-8").status, 200);
  EXPECT_EQ(Post("upper case", "Application/X-Kelvar-ITClient-Query").status, 200);
  EXPECT_EQ(Numbered(collection_).size(), 2u);
  EXPECT_EQ(Post("a fast result", kFastResultsContentType).status, 200);
  EXPECT_EQ(Numbered(collection_).size(), 2u);
  EXPECT_EQ(HeldFastResults(), std::vector<std::string>{"a fast result"});
}

TEST_F(PostResultsPlugInTest, AFullForwardingDirectoryRefusesNormalReportsOnly) {
  WriteNumber("BufferDirectoryMaxCount", 3);
  Start();
  for (int i = 1; i <= 3; ++i)
    WriteFileBytes(forwarding_ + "/000000000000000" + std::to_string(i), "held");
  const Answer refused = Post("a normal report");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Overloaded buffer directory. Try again later.");
  EXPECT_EQ(refused.Field("x-kelvar-itclient-status"), "0");
  EXPECT_TRUE(Numbered(collection_).empty());
  const Answer fast = Post("a fast result", kFastResultsContentType);
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.Field("x-kelvar-itclient-status"), "1");
  EXPECT_EQ(HeldFastResults(), std::vector<std::string>{"a fast result"});
}

TEST_F(PostResultsPlugInTest, WhilePostingFailsTheLocalClientIsRefusedWithoutItsBodyBeingRead) {
  const std::string raw = work_ / "raw";
  WriteClient("RawCarbonCopyPath", raw);
  StartWithFailingForwarder();
  const Answer local = Post("from the relay's own client", "", "127.0.0.1");
  EXPECT_EQ(local.status, 500);
  EXPECT_EQ(local.body, "Local client rejected because of failure to post to parent.");
  EXPECT_EQ(local.Field("x-kelvar-itclient-status"), "0");
  EXPECT_TRUE(Numbered(collection_).empty());
  EXPECT_TRUE(Numbered(raw).empty());
  // Only the connection's peer counts: a forwarded address changes nothing.
  const std::string file = work_ / "forwarded";
  WriteFileBytes(file, "forwarded");
  EXPECT_EQ(
      Parse(RunCommand("curl -s -i --interface 127.0.0.1 -H 'X-Forwarded-For: 10.1.2.3' --data-binary @" +
                       file + " " + Url("PostResults"))
                .output)
          .status,
      500);

  const Answer remote = Post("from a child", "", "127.0.0.2");
  EXPECT_EQ(remote.status, 200);
  const auto files = Numbered(collection_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "from a child");
  // Only the admitted post left a raw copy.
  EXPECT_EQ(AwaitNumbered(raw, 1).size(), 1u);
  // The forwarder's next pass is minutes away.

  *plugIn_->FailureFlag().Acquire() = false;
  EXPECT_EQ(Post("local again", "", "127.0.0.1").status, 200);
  EXPECT_EQ(Numbered(collection_).size(), 2u);
}

TEST_F(PostResultsPlugInTest, ABadBodyIsAnsweredWithItsDiagnosticAndCarbonCopiesAreTriedAgain) {
  // A file where the carbon-copy directory should be: enabling it fails every time it is tried.
  const std::string blocked = work_ / "blocked";
  WriteFileBytes(blocked, "a file");
  WriteText("CarbonCopyPath", blocked);
  const std::string enabling = "critical:A problem occurred enabling carbon copy: ";
  Start();
  const std::size_t before = log_.Await(enabling, 1).size();
  ASSERT_GE(before, 1u);
  EXPECT_EQ(Post("a report").status, 200);
  EXPECT_EQ(log_.Starting(enabling).size(), before);

  const Answer bad = Post("PRFILE:a");
  EXPECT_EQ(bad.status, 500);
  EXPECT_FALSE(bad.body.empty());
  EXPECT_EQ(bad.Field("x-kelvar-itclient-status"), "0");
  const auto errors = log_.Await("critical:PostResults error: ", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "critical:PostResults error: " + bad.body);
  EXPECT_FALSE(log_.Await("debug:(127.0.0.2)PostResults: (", 1).empty());

  EXPECT_EQ(Post("the next report").status, 200);
  EXPECT_EQ(log_.Await(enabling, before + 1).size(), before + 1);
}

TEST_F(PostResultsPlugInTest, EveryAdmittedRequestLeavesOneRawCopyOfWhatWasRead) {
  const std::string raw = work_ / "raw";
  WriteClient("RawCarbonCopyPath", raw);
  WriteNumber("BufferDirectoryMaxCount", 3);
  StartWithFailingForwarder();
  *plugIn_->FailureFlag().Acquire() = false;
  const std::string good = TestSupport::PatternBytes(100000, 11);
  const std::string bad = "PRFILE:x";
  EXPECT_EQ(Post(good).status, 200);
  EXPECT_EQ(Post(bad).status, 500);
  EXPECT_EQ(Get().status, 405);
  std::map<std::string, std::string> copies = AwaitNumbered(raw, 2);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies.begin()->second, good);
  EXPECT_EQ(std::next(copies.begin())->second, bad);

  // A body cut off at the limit: the copy holds what was read of it.
  const std::string over = TestSupport::PatternBytes(kBodyLimit + 1000, 12);
  EXPECT_EQ(Post(over).status, 500);
  copies = AwaitNumbered(raw, 3);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_TRUE(copies.rbegin()->second == over.substr(0, kBodyLimit)) << copies.rbegin()->second.size();

  *plugIn_->FailureFlag().Acquire() = true;
  EXPECT_EQ(Post("refused locally", "", "127.0.0.1").status, 500);
  *plugIn_->FailureFlag().Acquire() = false;
  // Refused as overloaded: the counts are at most 5 s old, so reports are admitted (and copied) until the
  // counter has seen the full directory.
  for (int i = 1; i <= 3; ++i)
    WriteFileBytes(forwarding_ + "/00000000000001" + std::to_string(i) + "0", "held");
  std::size_t admitted = 0;
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  for (;;) {
    const int status = Post("a report while the directory fills").status;
    if (status == 503 || std::chrono::steady_clock::now() >= deadline)
      break;
    EXPECT_EQ(status, 200);
    ++admitted;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(Post("refused as overloaded").status, 503);
  EXPECT_EQ(AwaitNumbered(raw, 3u + admitted).size(), 3u + admitted);
  // No temporary copy is left behind either.
  EXPECT_TRUE(Entries(Str(plugIn_->Configuration().TemporaryDirectory())).empty());
}

TEST_F(PostResultsPlugInTest, ABodyOverTheLimitFailsLikeABadBody) {
  Start();
  EXPECT_EQ(Post(std::string(kBodyLimit, 'x')).status, 200);
  const Answer over = Post(std::string(kBodyLimit + 1, 'y'));
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body,
            "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
  EXPECT_EQ(log_.Await("critical:PostResults error: ", 1).size(), 1u);
  const auto files = Numbered(collection_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second.size(), kBodyLimit);
}

TEST_F(PostResultsPlugInTest, ConcurrentPostsEachLandInOneNumberedFile) {
  WriteNumber("BufferDirectoryMaxCount", 5);
  Start();
  const int posts = 300;
  for (int i = 0; i < posts; ++i)
    WriteFileBytes(work_ / ("many" + std::to_string(i)),
                   "report number " + std::to_string(i) + "\n" + TestSupport::PatternBytes(2000, i));
  const std::string command =
      "seq 0 " + std::to_string(posts - 1) + " | xargs -P " + std::to_string(posts) +
      " -I{} curl -s -o /dev/null -w '%{http_code}\\n' --max-time 120 --interface 127.0.0.2 -H Expect: "
      "--data-binary @" +
      work_ / "many{}" + " " + Url("PostResults");
  const std::string codes = RunCommand(command).output;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), posts);
  EXPECT_EQ(Count(codes, "200\n"), static_cast<std::size_t>(posts)) << codes;
  const auto files = Numbered(collection_);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(posts));
  std::set<std::string> bodies;
  for (const auto& [name, body] : files)
    bodies.insert(body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(posts));
  for (int i = 0; i < posts; ++i)
    EXPECT_EQ(bodies.count(ReadFileBytes(work_ / ("many" + std::to_string(i)))), 1u) << i;

  // Past the count limit every post is refused and none is stored.
  for (int i = 1; i <= 5; ++i)
    WriteFileBytes(forwarding_ + "/000000000000010" + std::to_string(i), "held");
  // The counts are at most 5 s old: a refusal shows they were taken again.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (Post("probe").status != 503 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t stored = Numbered(collection_).size();
  const std::string refused = RunCommand(command).output;
  EXPECT_EQ(Count(refused, "503\n"), static_cast<std::size_t>(posts)) << refused;
  EXPECT_EQ(Numbered(collection_).size(), stored);
}

// A parent that takes the connection and never answers: only the stop can end the forward.
TEST_F(PostResultsPlugInTest, AStopDuringAForwardEndsTheEndpointSoonAndKeepsTheBatch) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  WriteClient("ResultTimeLimit", "1");
  WriteClient("ParentRelayURL", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                    "/cgi-bin/kventerprise/PostResults.exe");
  Start();
  ASSERT_EQ(Post("a report for the parent").status, 200);

  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        TestSupport::Scaled(std::chrono::seconds(60)))
                                        .count())),
            1);
  const int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  pollfd request{connection, POLLIN, 0};
  ASSERT_EQ(::poll(&request, 1, 30000), 1);

  const auto before = std::chrono::steady_clock::now();
  Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, TestSupport::Scaled(std::chrono::seconds(3)));
  ::close(connection);
  ::close(listener);
  EXPECT_FALSE(Numbered(forwarding_).empty());
}

} // namespace
