// The report to the parent, called directly, against a python3 parent on loopback that inflates and records
// what it gets; the relay's own endpoint runs on a real server where a test needs a child posting meanwhile.

#include "diagnostics/RelayStatusReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/IncomingRelayStatusPlugIn.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/Curl.h"
#include "platform/ThreadGroup.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "support/PeerProcess.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// The computer ID the fixture gives this relay. It lies inside the range 2000 to 6999 used by the
// slices test, so the own entry has to land in the middle of that list.
constexpr uint64_t kOwn = 4711;

SiteVersionMap Sites(std::initializer_list<std::pair<const char*, uint32_t>> sites) {
  SiteVersionMap map;
  for (const auto& [url, version] : sites)
    map[CopiedUString<UTF8>(Ref(url))] = version;
  return map;
}

// One recorded request: "target", "fields" (name, value pairs in order), "first" byte, "text" inflated.
struct Recorded {
  std::string target;
  // A vector of pairs and not a map, so that the order of arrival and repeated names survive.
  std::vector<std::pair<std::string, std::string>> fields;
  int first = -1;
  std::string text;
};

// The python3 process starts with the object and is steered by the status words, taken one per
// request in the test that gives two: "404" and then "200". Test and process otherwise talk
// through files whose paths begin with record_.
class RelayStatusParent {
public:
  explicit RelayStatusParent(const std::vector<std::string>& statuses)
      : record_(directory_ / "record"), process_(Command(statuses), "the python3 parent") {}
  uint16_t Port() const { return static_cast<uint16_t>(process_.Port()); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // Each line decoded by python3 into tab-separated parts: target, first byte, text, then the fields.
  std::vector<Recorded> Requests() const {
    // Without a record file there has been no request, which is what the tests that expect nothing
    // to be sent rely on.
    if (!TestSupport::Exists(record_))
      return {};
    // The single \n escapes become real line breaks inside the quoted script, as the python loop
    // needs, while the doubled \\t reaches python as its own escape. A null text is printed as an
    // empty part so that the fields still begin at the fourth.
    const auto decoded = TestSupport::RunCommand(
        "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n e=json.loads(l); "
        "print(\"\\t\".join([e[\"target\"], str(e[\"first\"]), e[\"text\"] or \"\"] + "
        "[k+\"=\"+v for k,v in e[\"fields\"]]))' " +
        record_);
    std::vector<Recorded> requests;
    std::istringstream lines(decoded.output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> parts;
      std::size_t at = 0;
      // Empty parts are kept, since positions carry the meaning: a line with target, 120, an empty
      // text and A=b gives four parts, the third of them empty. The rest after the last tab is
      // added below.
      for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        parts.push_back(line.substr(at, tab - at));
      parts.push_back(line.substr(at));
      Recorded r;
      // at() throws if a line has too few parts, so a malformed record ends the test instead of
      // being read as a request.
      r.target = parts.at(0);
      r.first = std::stoi(parts.at(1));
      r.text = parts.at(2);
      // Splits at the first equals sign, so a value that contains one stays whole: a=b=c gives the
      // name a and the value b=c.
      for (std::size_t i = 3; i < parts.size(); ++i)
        r.fields.emplace_back(parts[i].substr(0, parts[i].find('=')),
                              parts[i].substr(parts[i].find('=') + 1));
      requests.push_back(r);
    }
    return requests;
  }
  // The test waits for this file to know that the report is under way and the parent is not
  // answering yet. Release writes the counterpart file to let a parent started with "hold" go on.
  bool Held() const { return TestSupport::Exists(record_ + ".held"); }
  void Release() const { TestSupport::WriteFileBytes(record_ + ".go", ""); }

private:
  // Called from the constructor's initializer list, so it may use record_ but not process_, which
  // is being built from its result.
  std::vector<std::string> Command(const std::vector<std::string>& statuses) const {
    std::vector<std::string> command = {"python3", TestSupport::SupportFile("test_parent.py"), "relaystatus",
                                        record_};
    command.insert(command.end(), statuses.begin(), statuses.end());
    return command;
  }
  // The order of these three members matters: record_ is made from directory_, and process_ from
  // record_. On destruction the process goes first, while its directory still exists.
  TestSupport::TempDir directory_;
  std::string record_;
  TestSupport::PeerProcess process_;
};

class RelayStatusReportTest : public HTTPServerTesting::ServerLoop {
protected:
  // The database has to be initialized before the registration list is opened on it. The override
  // makes the own ID known to the tests, which compare whole documents.
  void SetUp() override {
    LogManager::The().AddWriter(&writer_);
    InitializeRelayRegistrationDatabase(Loc(db_));
    registrations_ = std::make_unique<RelayRegistrationList>(Loc(db_), TimeInterval(3600 * 1000000LL));
    registrations_->OverrideLocalComputerID(kOwn);
  }
  // The log manager outlives the test while the writer is a member of the fixture, so the writer
  // must be removed here, before the fixture is destroyed.
  void TearDown() override {
    requesterStop_.SetEvent();
    Stop();
    LogManager::The().RemoveWriter(&writer_);
  }
  // The own sites and the parent URL are handed over as functions, so the report gets their values
  // when it asks. The URL text is captured by copy and does not depend on the argument. The
  // default own port of 1 differs from the port of the test parent, which would otherwise be taken
  // for this relay itself.
  RelayStatusReportSources Sources(const std::string& parent, uint32_t ownPort = 1) {
    return RelayStatusReportSources{requester_, *registrations_, [this] { return own_; },
                                    [parent] { return URL(Ref(parent)); }, ownPort};
  }
  // Runs the report on the calling thread and lets its exceptions through. A test that needs
  // something to happen meanwhile has to do it on another thread.
  void Report(const std::string& parent, uint32_t ownPort = 1) {
    UpdateAndSendRelayStatusMap(map_, Sources(parent, ownPort), taskStop_);
  }
  // Returns a copy, and the object from Acquire lasts just for this statement, so comparing the
  // result keeps nobody else from the map.
  RelayStatusEntries Map() { return *map_.Acquire(); }
  // Polls every 20 ms and gives up after a scaled 60 seconds, so a condition that is not met
  // becomes a false result and not a test that hangs.
  static bool Await(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TestSupport::RecordingLogWriter writer_{{"debug"}};
  TestSupport::TempDir files_;
  const std::string db_ = files_ / "registrationlist.db";
  std::unique_ptr<RelayRegistrationList> registrations_;
  // The requester is built from the throttle, the TLS setting and its stop event, so these three
  // must be declared ahead of it.
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
  // Separate from requesterStop_: this one goes to the report function, the other to the
  // requester.
  UnixPlatform::Event taskStop_;
  // Listed with b first; the reports show a first, since the map orders sites by URL.
  SiteVersionMap own_ = Sites({{"b", 1}, {"a", 2}});
  RelayStatusMap map_;
};

TEST_F(RelayStatusReportTest, TheMapAndTheOwnEntryGoDeflatedToTheParentsRelayStatusPath) {
  RelayStatusParent parent({"200"});
  map_.Acquire()->emplace(7, Sites({{"http://h/s", 3}}));
  // A child claims this relay's own ID. The expected text has the sites of own_ in its place and
  // no trace of this one, and the claim is gone from the map afterwards.
  map_.Acquire()->emplace(kOwn, Sites({{"child's", 9}}));
  // The path, query and fragment of the configured URL are dropped; what arrives is /relay-status
  // on the same host and port.
  Report(parent.Url("/cgi-bin/kventerprise/clientregister.exe?x=1#f"));
  const std::vector<Recorded> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/relay-status");
  // 0x78 is the usual first byte of a zlib stream, the format HTTP means by "deflate", as opposed
  // to raw deflate data.
  EXPECT_EQ(requests[0].first, 0x78);
  EXPECT_EQ(
      requests[0].text,
      R"([{"ComputerID":7,"Status":[{"SiteURL":"http:\u002f\u002fh\u002fs","SiteVersion":3}]},)"
      R"({"ComputerID":4711,"Status":[{"SiteURL":"a","SiteVersion":2},{"SiteURL":"b","SiteVersion":1}]}])");
  std::vector<std::string> named;
  for (const auto& [name, value] : requests[0].fields)
    if (name == "Content-Encoding" || name == "Content-Type")
      named.push_back(name + ": " + value);
  EXPECT_EQ(named, (std::vector<std::string>{"Content-Encoding: deflate", "Content-Type: application/json"}));
  EXPECT_TRUE(Map().empty());
}

// A map of many entries goes in slices: the document is still one ascending list with the own entry in its
// place, and every entry sent is forgotten.
TEST_F(RelayStatusReportTest, AMapOfManySlicesGoesWholeAndInOrder) {
  RelayStatusParent parent({"200"});
  RelayStatusEntries expected;
  for (uint64_t id = 2000; id < 7000; ++id)
    expected[id] = Sites({{"s", static_cast<uint32_t>(id)}, {"t", 1}});
  *map_.Acquire() = expected;
  // Set after the map was copied, so the map still holds the generated entry for 4711 while the
  // expected document has the own sites there.
  expected[kOwn] = own_;
  Report(parent.Url("/"));
  const std::vector<Recorded> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, Str(JSONSerialize(expected).Ref()));
  EXPECT_TRUE(Map().empty());
}

TEST_F(RelayStatusReportTest, ARefusedReportKeepsTheMapForTheNextOne) {
  RelayStatusParent parent({"404", "200"});
  // Leaves the relay with no sites, which shows in the second report as an empty Status list.
  own_.clear();
  map_.Acquire()->emplace(7, Sites({{"s", 3}}));
  try {
    Report(parent.Url("/"));
    ADD_FAILURE() << "no exception";
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_EQ(Str(e.uwhat()), "Unexpected HTTP response: 404 Not Found");
  }
  // The map is as before the failed report: the entry was not forgotten, and the own entry was not
  // left behind in it.
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s", 3}})}}));
  Report(parent.Url("/"));
  const std::vector<Recorded> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A relay without sites still reports itself.
  EXPECT_EQ(requests[1].text, R"([{"ComputerID":7,"Status":[{"SiteURL":"s","SiteVersion":3}]},)"
                              R"({"ComputerID":4711,"Status":[]}])");
  EXPECT_TRUE(Map().empty());
}

// The report holds no lock while it waits for the parent: a child's post is answered meanwhile, and what
// it changed stays for the next report.
TEST_F(RelayStatusReportTest, AChildsPostDuringTheReportIsAnsweredAndKept) {
  // The plug-in gets the same map the report uses, which is what lets a post and a report meet.
  registry_.Register(
      std::make_unique<IncomingRelayStatusPlugIn>(map_, *registrations_, false, CertifiedComputerQuery()));
  Start();
  RelayStatusParent parent({"hold"});
  map_.Acquire()->emplace(7, Sites({{"s", 3}}));
  map_.Acquire()->emplace(8, Sites({{"t", 1}}));
  // The child on a thread of its own; the report stays on the test's thread, where the requester logs.
  std::atomic<bool> reported{false};
  std::string status;
  bool answeredDuringReport = false;
  std::thread child([&] {
    if (!Await([&] { return parent.Held(); }))
      return;
    TestSupport::WriteFileBytes(files_ / "post",
                                R"([{"ComputerID":7,"Status":[{"SiteURL":"s","SiteVersion":4}]},)"
                                R"({"ComputerID":9,"Status":[]}])");
    status = HTTPServerTesting::ReadCurlAnswer(
                 Curl("-i --data-binary @" + files_ / "post" + " " + Url("/relay-status")))
                 .status;
    // Read before Release, while the parent still holds its answer. Were it read afterwards, the
    // report could have ended in between and the flag would show nothing.
    answeredDuringReport = !reported.load();
    parent.Release();
  });
  Report(parent.Url("/"));
  reported = true;
  // The status and the flag are plain variables written by the child thread, so they may be read
  // after the join and not before.
  child.join();
  EXPECT_EQ(status, "200");
  EXPECT_TRUE(answeredDuringReport);
  // Computer 7 was sent with version 3 but changed to 4 meanwhile, so it stays. Computer 8 was
  // sent and not touched, so it is forgotten. Computer 9 arrived during the report and waits for
  // the next one.
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s", 4}})}, {9, {}}}));
}

// A parent that reads nothing: children are answered meanwhile, and the stop event ends the report, which
// keeps the map.
TEST_F(RelayStatusReportTest, AStalledParentHoldsUpNoChildAndIsLeftAtTheStopEvent) {
  registry_.Register(
      std::make_unique<IncomingRelayStatusPlugIn>(map_, *registrations_, false, CertifiedComputerQuery()));
  Start();
  RelayStatusParent parent({"stall"});
  map_.Acquire()->emplace(7, Sites({{"s", 3}}));
  std::atomic<bool> ended{false};
  std::string status;
  bool answeredDuringReport = false;
  std::thread child([&] {
    if (Await([&] { return parent.Held(); })) {
      TestSupport::WriteFileBytes(files_ / "post", R"([{"ComputerID":8,"Status":[]}])");
      status = HTTPServerTesting::ReadCurlAnswer(
                   Curl("-i --data-binary @" + files_ / "post" + " " + Url("/relay-status")))
                   .status;
      answeredDuringReport = !ended.load();
    }
    // Set outside the condition, so the report is ended even if the parent was not reached in
    // time; otherwise the join below might wait on a stalled report.
    taskStop_.SetEvent();
    requesterStop_.SetEvent();
  });
  bool failed = false;
  try {
    Report(parent.Url("/"));
  } catch (const StopRequest&) {
    failed = true;
  }
  ended = true;
  child.join();
  EXPECT_EQ(status, "200");
  EXPECT_TRUE(answeredDuringReport);
  EXPECT_TRUE(failed);
  // The unfinished report forgot nothing, so 7 is kept beside the 8 that was posted during it.
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s", 3}})}, {8, {}}}));
}

TEST_F(RelayStatusReportTest, WithoutAParentNothingIsSent) {
  RelayStatusParent parent({"200"});
  map_.Acquire()->emplace(7, Sites({{"s", 3}}));
  const struct {
    std::string url;
    uint32_t ownPort;
  } cases[] = {
      {"", 1},
      // The setting's default: this relay's own port on loopback.
      {parent.Url("/cgi-bin/kventerprise/clientregister.exe"), parent.Port()},
      {"http://localhost:" + std::to_string(parent.Port()) + "/", parent.Port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::vector<std::string> lines = writer_.LinesDuring([&] { Report(c.url, c.ownPort); });
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "debug:Relay status not sent: no parent relay"), 1);
  }
  EXPECT_TRUE(parent.Requests().empty());
  EXPECT_EQ(Map(), (RelayStatusEntries{{7, Sites({{"s", 3}})}}));
}

// The ID is 2^63, one past what the writer can put in a document. The exception comes before any
// request is recorded, and the entry stays in the map.
TEST_F(RelayStatusReportTest, AComputerIDBeyondTheWritersRangeFailsBeforeSending) {
  RelayStatusParent parent({"200"});
  map_.Acquire()->emplace(9223372036854775808ull, SiteVersionMap());
  EXPECT_THROW(Report(parent.Url("/")), NumeralTooLarge);
  EXPECT_TRUE(parent.Requests().empty());
  EXPECT_EQ(Map().size(), 1u);
}

} // namespace
