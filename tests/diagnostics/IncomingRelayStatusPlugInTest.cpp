// The "relay-status" endpoint on a real server on loopback, posted to with curl; deflated bodies are made by
// python3's zlib. 127.0.0.2 stands for a child relay on another host.

#include "diagnostics/IncomingRelayStatusPlugIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/IPAddress.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RelayRegistrationList.h"

namespace {

using HTTPServerTesting::CurlAnswer;
using HTTPServerTesting::ReadCurlAnswer;
using TestSupport::Loc;
using TestSupport::Ref;

// Passed to OverrideLocalComputerID in SetUp, so a computer enrolled with this number as its
// parent sits directly below this host.
constexpr uint64_t kLocal = 100;

// Builds the expected site map of one computer. A URL given twice keeps its last version, the same
// outcome the endpoint is held to for repeated sites.
SiteVersionMap Sites(std::initializer_list<std::pair<const char*, uint32_t>> sites) {
  SiteVersionMap map;
  for (const auto& [url, version] : sites)
    map[CopiedUString<UTF8>(Ref(url))] = version;
  return map;
}

// The sites text is spliced in as raw JSON: "" gives an empty Status array, and several sites are
// joined with commas by the caller. Entry(7, Site("s1", "3")) yields
// {"ComputerID":7,"Status":[{"SiteURL":"s1","SiteVersion":3}]}.
std::string Entry(uint64_t id, const std::string& sites) {
  return R"({"ComputerID":)" + std::to_string(id) + R"(,"Status":[)" + sites + "]}";
}

// The version is text and goes in unquoted, so a test can send numbers that a uint32_t could not
// hold, such as 4294967296, -1 or 1.5.
std::string Site(const std::string& url, const std::string& version) {
  return R"({"SiteURL":")" + url + R"(","SiteVersion":)" + version + "}";
}

// Runs the endpoint against a registration database in a fresh directory. A test enrolls the
// computers it needs, calls StartEndpoint, posts with curl and then compares a copy of the shared
// map. The server does not start in SetUp, because each test chooses its own registered-computer
// count.
class IncomingRelayStatusPlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override {
    LogManager::The().AddWriter(&writer_);
    // The database is set up before the list opens the same path, and the list must exist before
    // StartEndpoint or Enroll dereferences it.
    InitializeRelayRegistrationDatabase(Loc(db_));
    registrations_ = std::make_unique<RelayRegistrationList>(Loc(db_), TimeInterval(3600 * 1000000LL));
    registrations_->OverrideLocalComputerID(kLocal);
  }
  void TearDown() override {
    // The server stops first, while the map, the list and the log writer used by its requests
    // still exist; the members are destroyed only after TearDown. The writer is a member too, so
    // the log manager must let go of its pointer here.
    Stop();
    LogManager::The().RemoveWriter(&writer_);
  }
  void StartEndpoint(RegisteredComputerCount registered = {}) {
    registry_.Register(std::make_unique<IncomingRelayStatusPlugIn>(map_, *registrations_, false,
                                                                   CertifiedComputerQuery(), registered));
    Start();
  }
  // Registers straight into the list, without going through the server. Enroll(9001, 100, ...) as
  // a relay makes the query "Body=9001&ParentID=100&IsRelay=1"; a computer that is no relay leaves
  // IsRelay out.
  void Enroll(uint64_t id, uint64_t parent, const char* address, bool relay) {
    RegisterMeRequest request(URL(Ref("/x?Body=" + std::to_string(id) +
                                      "&ParentID=" + std::to_string(parent) + (relay ? "&IsRelay=1" : ""))),
                              HTTPHeaders());
    registrations_->Register(request, UTextToIPAddress(Ref(address)));
  }
  // The body as it is, or deflated by python3 with the Content-Encoding given.
  CurlAnswer Post(const std::string& body, const std::string& encoding = "", const char* from = "127.0.0.1",
                  const std::string& method = "") {
    const std::string file = files_ / "body";
    TestSupport::WriteFileBytes(file, body);
    if (!encoding.empty()) {
      // The script reads the whole file before it opens it for writing, since opening with "wb"
      // empties it.
      const auto z =
          TestSupport::RunCommand("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                                  "open(sys.argv[1],\"wb\").write(zlib.compress(d))' " +
                                  file);
      EXPECT_EQ(z.status, 0) << z.output;
    }
    std::string options = "-i --interface " + std::string(from) + " --data-binary @" + file;
    if (!encoding.empty())
      options += " -H 'Content-Encoding: " + encoding + "'";
    if (!method.empty())
      options += " -X " + method;
    return ReadCurlAnswer(Curl(options + " " + Url("/relay-status")));
  }
  // Returns a copy, so a test can compare or index it without holding the map that the endpoint
  // writes to.
  RelayStatusEntries Map() { return *map_.Acquire(); }

  TestSupport::RecordingLogWriter writer_{{"debug"}};
  TestSupport::TempDir files_;
  // Must stay below files_: members are initialized in the order of declaration, and this path is
  // built from that directory.
  const std::string db_ = files_ / "registrationlist.db";
  std::unique_ptr<RelayRegistrationList> registrations_;
  RelayStatusMap map_;
};

TEST_F(IncomingRelayStatusPlugInTest, OnlyAPostIsReadAndNullIsABadRequest) {
  StartEndpoint();
  const std::string document = "[" + Entry(7, Site("s1", "3")) + "]";
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const CurlAnswer answer = Post(document, "", "127.0.0.1", method);
    EXPECT_EQ(answer.status, "405");
    EXPECT_EQ(answer.body, "");
  }
  // The server itself refuses a method it does not know, before any endpoint runs.
  EXPECT_EQ(Post(document, "", "127.0.0.1", "post").status, "501");
  EXPECT_TRUE(Map().empty());
  const CurlAnswer null = Post("null");
  EXPECT_EQ(null.status, "400");
  EXPECT_EQ(null.body, "");
  EXPECT_TRUE(Map().empty());
  const CurlAnswer empty = Post("[]");
  EXPECT_EQ(empty.status, "200");
  EXPECT_EQ(empty.body, "");
  EXPECT_TRUE(Map().empty());
  for (const char* encoding : {"", "deflate", "DEFLATE", "Deflate"}) {
    SCOPED_TRACE(encoding);
    // Without this, the entry left by the previous encoding would satisfy the comparison even if
    // this post stored nothing.
    map_.Acquire()->clear();
    const CurlAnswer answer = Post(document, encoding);
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s1", 3}})}}));
  }
}

TEST_F(IncomingRelayStatusPlugInTest, ASecondPostReplacesTheComputersSitesWhole) {
  StartEndpoint();
  ASSERT_EQ(Post("[" + Entry(7, Site("s1", "3")) + "," + Entry(8, Site("t", "1")) + "]").status, "200");
  ASSERT_EQ(Post("[" + Entry(7, Site("s2", "4")) + "]").status, "200");
  // Computer 8 was not in the second post and keeps its sites: a post replaces the computers it
  // names, not the whole map.
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s2", 4}})}, {8, Sites({{"t", 1}})}}));
  // Repeats combine, the last version winning; an empty status keeps an entry without sites.
  ASSERT_EQ(Post("[" + Entry(7, Site("a", "1") + "," + Site("a", "2")) + "," + Entry(7, Site("b", "5")) +
                 "," + Entry(8, "") + "]")
                .status,
            "200");
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"a", 2}, {"b", 5}})}, {8, {}}}));
}

TEST_F(IncomingRelayStatusPlugInTest, AnInvalidDocumentResetsTheConnectionAndChangesNothing) {
  StartEndpoint();
  map_.Acquire()->emplace(1, Sites({{"kept", 9}}));
  const RelayStatusEntries before = Map();
  // Each non-empty array but the last starts with this valid entry, so storing entries before the
  // whole document is checked would show up as computer 5 in the map.
  const std::string good = Entry(5, Site("s", "1")) + ",";
  // In turn: a key in the wrong case, a version one past the largest uint32_t, a negative one, a
  // fraction, an ID given as a string, no text, and an array cut short.
  const std::vector<std::string> bodies = {
      "[" + good + R"({"computerid":7,"Status":[]}])",
      "[" + good + Entry(7, Site("s", "4294967296")) + "]",
      "[" + good + Entry(7, Site("s", "-1")) + "]",
      "[" + good + Entry(7, Site("s", "1.5")) + "]",
      "[" + good + R"({"ComputerID":"7","Status":[]}])",
      "",
      "[1,",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    logger_.Clear();
    const CurlAnswer answer = Post(body);
    // An empty status means that curl received no answer at all, unlike "null", which is answered
    // with 400.
    EXPECT_EQ(answer.status, "");
    EXPECT_EQ(
        AwaitStarting("critical", {"Uncaught exception in plugin relay-status with client 127.0.0.1: "}), 1u);
    EXPECT_EQ(Map(), before);
  }
  // The same for a damaged deflate stream.
  logger_.Clear();
  // The first two bytes are a valid zlib header, so the failure comes from the data behind it. The
  // length is 2 + 8 characters.
  TestSupport::WriteFileBytes(files_ / "broken", std::string("\x78\x9c garbage", 10));
  const CurlAnswer broken = ReadCurlAnswer(Curl("-i --data-binary @" + files_ / "broken" +
                                                " -H 'Content-Encoding: deflate' " + Url("/relay-status")));
  EXPECT_EQ(broken.status, "");
  EXPECT_EQ(AwaitStarting("critical", {"Uncaught exception in plugin relay-status with client 127.0.0.1: "}),
            1u);
  EXPECT_EQ(Map(), before);
}

// A child on another host speaks for itself and the registered computers below it, nobody else.
TEST_F(IncomingRelayStatusPlugInTest, APosterOnAnotherHostSpeaksOnlyForItselfAndItsDescendants) {
  Enroll(9001, kLocal, "127.0.0.2", true);
  Enroll(9003, 9001, "10.0.0.3", true);
  Enroll(9002, kLocal, "10.0.0.2", true);
  StartEndpoint();
  std::vector<std::string> lines = writer_.LinesDuring([&] {
    EXPECT_EQ(Post("[" + Entry(9001, Site("a", "1")) + "," + Entry(9002, Site("b", "2")) + "," +
                       Entry(9003, Site("c", "3")) + "," + Entry(9004, "") + "]",
                   "deflate", "127.0.0.2")
                  .status,
              "200");
  });
  EXPECT_EQ(Map(), (RelayStatusEntries{{9001, Sites({{"a", 1}})}, {9003, Sites({{"c", 3}})}}));
  std::vector<std::string> dropped;
  for (const std::string& line : lines)
    if (line.find("Relay status entry") != std::string::npos)
      dropped.push_back(line);
  EXPECT_EQ(dropped,
            (std::vector<std::string>{
                "debug:Relay status entry for computer 9002 dropped: not sent by it or a relay above it",
                "debug:Relay status entry for computer 9004 dropped: not sent by it or a relay above it"}));
  // Loopback posters are this host's own and trusted whole.
  map_.Acquire()->clear();
  EXPECT_EQ(Post("[" + Entry(9002, "") + "]").status, "200");
  EXPECT_EQ(Map(), (RelayStatusEntries{{9002, {}}}));
}

// What an authenticating relay's certificate query yields is the poster; the same rule applies to it.
TEST_F(IncomingRelayStatusPlugInTest, TheCertifiedComputerSpeaksForItselfAndItsDescendants) {
  // 9005 is two levels below 9001, by way of 9003, so the first case shows that the rule follows
  // the whole chain. 9003 is enrolled without IsRelay and keeps only itself, although 9005 names
  // it as parent. With no poster, nothing is kept.
  Enroll(9001, kLocal, "10.0.0.1", true);
  Enroll(9003, 9001, "10.0.0.3", false);
  Enroll(9005, 9003, "10.0.0.5", false);
  Enroll(9002, kLocal, "10.0.0.2", true);
  const struct {
    std::vector<uint64_t> posters;
    std::vector<uint64_t> kept;
  } cases[] = {
      {{9001}, {9001, 9003, 9005}},
      {{9002}, {9002}},
      {{}, {}},
      {{9003}, {9003}},
  };
  for (const auto& c : cases) {
    RelayStatusEntries entries;
    for (uint64_t id : {9001, 9002, 9003, 9004, 9005})
      entries[id] = {};
    KeepPosterEntries(entries, *registrations_, c.posters, false);
    std::vector<uint64_t> kept;
    for (const auto& entry : entries)
      kept.push_back(entry.first);
    EXPECT_EQ(kept, c.kept);
  }
}

// Reads one field of this process's status, in KiB. The field must start the line; stoull skips
// the blanks after it and stops before the unit, so "VmRSS:   5120 kB" gives 5120. A field that is
// not found gives 0.
uint64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0)
      return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

// 1 MB of deflate data that would inflate to about a gigabyte: refused once past the body limit, without
// the relay holding what it inflated.
TEST_F(IncomingRelayStatusPlugInTest, ADeflateBombIsRefusedWithoutTheMemory) {
  StartEndpoint();
  const std::string file = files_ / "bomb";
  const auto made =
      TestSupport::RunCommand("python3 -c 'import sys,zlib; c=zlib.compressobj(9); b=b\" \"*(1<<20); "
                              "d=[c.compress(b\"[\")]+[c.compress(b) for _ in range(1000)]+[c.flush()]; "
                              "open(sys.argv[1],\"wb\").write(b\"\".join(d)); print(sum(map(len,d)))' " +
                              file);
  ASSERT_EQ(made.status, 0) << made.output;
  // The script prints the compressed size; this makes sure that a body of real size is sent, not a
  // tiny one.
  ASSERT_GT(std::stoul(made.output), 900000u);
  // Writing 5 resets the peak resident size (VmHWM) to the current one; otherwise a peak from
  // earlier in the process would count against this request. The temporary stream closes at the
  // end of the statement, so the reset is done before the next line reads.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = StatusKiB("VmRSS:");
  const CurlAnswer answer = ReadCurlAnswer(
      Curl("-i --data-binary @" + file + " -H 'Content-Encoding: deflate' " + Url("/relay-status")));
  EXPECT_EQ(answer.status, "");
  EXPECT_EQ(AwaitStarting("critical", {"Uncaught exception in plugin relay-status with client 127.0.0.1: "}),
            1u);
  const uint64_t peak = StatusKiB("VmHWM:");
  EXPECT_LT(peak, before + 16 * 1024) << "resident before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_TRUE(Map().empty());
}

// A post inflates to at most 16 MiB of text, whatever the server's limit on the body as sent.
TEST_F(IncomingRelayStatusPlugInTest, AnInflatedPostIsHeldToSixteenMiB) {
  StartEndpoint();
  const std::size_t limit = kRelayStatusTextLimit;
  const std::string entry = Entry(7, Site("s", "1"));
  const struct {
    std::size_t length; // of the inflated text
    const char* status; // "" for a reset connection
  } cases[] = {{limit, "200"}, {limit + 1, ""}, {4 * limit, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    map_.Acquire()->clear();
    logger_.Clear();
    // Two brackets, the entry and the padding add up to exactly c.length. The entry has 59
    // characters, so the padding is c.length - 61 spaces, which JSON ignores: the cases differ in
    // length alone.
    const std::string body = "[" + entry + std::string(c.length - entry.size() - 2, ' ') + "]";
    const CurlAnswer answer = Post(body, "deflate");
    EXPECT_EQ(answer.status, c.status);
    if (*c.status == '\0') {
      EXPECT_EQ(
          AwaitStarting("critical", {"Uncaught exception in plugin relay-status with client 127.0.0.1: "}),
          1u);
      EXPECT_TRUE(Map().empty());
    } else {
      EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s", 1}})}}));
    }
  }
}

// Posts add computers only up to the floor, or the number registered when that is larger; a computer
// already in the map is still replaced.
TEST_F(IncomingRelayStatusPlugInTest, TheMapHoldsAtMostTheFloorOrTheRegisteredComputers) {
  std::atomic<std::size_t> registered{0};
  // The callback reads the count anew at each call, so the later change to floor + 5 takes effect
  // without a restart.
  StartEndpoint([&registered] { return registered.load(); });
  const auto entries = [](uint64_t first, uint64_t last, const std::string& sites) {
    std::string body = "[";
    for (uint64_t id = first; id <= last; ++id)
      body += (id == first ? "" : ",") + Entry(id, sites);
    return body + "]";
  };
  const std::size_t floor = kRelayStatusEntryFloor;
  ASSERT_EQ(Post(entries(1, floor - 100, "")).status, "200");
  EXPECT_EQ(Map().size(), floor - 100);
  // 100 of the 300 new ones fit, the lowest IDs first; the held ones are replaced.
  ASSERT_EQ(Post(entries(floor - 199, floor + 200, Site("s", "2")).insert(1, Entry(1, Site("s", "3")) + ","))
                .status,
            "200");
  RelayStatusEntries map = Map();
  // Compared before the lookups below, because operator[] would add a missing computer to this
  // copy and change its size.
  EXPECT_EQ(map.size(), floor);
  EXPECT_EQ(map[1], Sites({{"s", 3}}));
  EXPECT_EQ(map[floor - 199], Sites({{"s", 2}}));
  // The range runs from floor - 199 to floor + 200. Its first 100 IDs are already held; of the new
  // ones, starting at floor - 99, the 100 free places take those up to floor.
  EXPECT_EQ(map.count(floor), 1u);
  EXPECT_EQ(map.count(floor + 1), 0u);
  // Full: a new computer is dropped, a held one replaced.
  ASSERT_EQ(Post("[" + Entry(floor + 300, "") + "," + Entry(2, Site("t", "1")) + "]").status, "200");
  map = Map();
  EXPECT_EQ(map.size(), floor);
  EXPECT_EQ(map.count(floor + 300), 0u);
  EXPECT_EQ(map[2], Sites({{"t", 1}}));
  // More computers registered than the floor: as many entries.
  registered = floor + 5;
  ASSERT_EQ(Post(entries(floor + 1, floor + 10, "")).status, "200");
  map = Map();
  // The map was full at floor and the limit is now floor + 5, so five of the ten new computers
  // fit, again the lowest IDs.
  EXPECT_EQ(map.size(), floor + 5);
  EXPECT_EQ(map.count(floor + 5), 1u);
  EXPECT_EQ(map.count(floor + 6), 0u);
}

} // namespace
