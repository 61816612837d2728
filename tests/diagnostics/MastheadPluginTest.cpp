// The masthead endpoint on a real server on loopback over a real gather state: the action site committed
// in a folder of the content directory, curl as the client. The deployment masthead file comes from the
// environment, as in the relay.

#include "diagnostics/MastheadPlugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gather/GatherStateTestSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "net/LoopbackListenSupport.h"
#include "platform/Event.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace GatherStateTesting;
using TestSupport::RunCommand;

// The plug-in's site URL and the commits in the gather state both use this constant, so a version
// committed by a test is a version of the site the endpoint looks up.
const std::string kActionSite = Site("actionsite");

struct Reply {
  std::string status;
  // "name: value" as sent, but for the one field the server puts into every answer.
  std::vector<std::string> fields;
  std::string body;
};

// Splits curl's -i output into its parts. The code is taken from a fixed offset: in "HTTP/1.1 200
// OK" the first eight characters are the version, the ninth is a space and 9 to 11 are "200",
// which is why fewer than 12 bytes cannot be read. Output without a blank line gives an empty
// Reply, so a failed curl run shows up as status "".
Reply ReadReply(const std::string& out) {
  Reply reply;
  const std::size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos || out.size() < 12)
    return reply;
  reply.status = out.substr(9, 3);
  reply.body = out.substr(head + 4);
  // Starts after the status line. The last field's CRLF begins at head, so after that field the
  // position is head + 2 and the loop ends. An answer with no fields starts at head + 2 and yields
  // an empty list.
  for (std::size_t at = out.find("\r\n") + 2; at < head;) {
    const std::size_t end = out.find("\r\n", at);
    const std::string field = out.substr(at, end - at);
    // With this field dropped, a test can compare the whole vector with a single expected entry,
    // and an additional field such as Content-Type makes the comparison fail.
    if (field.rfind("Strict-Transport-Security: ", 0) != 0)
      reply.fields.push_back(field);
    at = end + 2;
  }
  return reply;
}

class MastheadPluginTest : public GatherStateFixture {
protected:
  // The variable is cleared here as well as in TearDown, because the process may inherit it from
  // its environment, and a test about the unset variable would then find a file. SetDefaults comes
  // before the assignments so that the test's own values stand.
  void SetUp() override {
    GatherStateFixture::SetUp();
    ::unsetenv("QRNClientActionMastheadPath");
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = Loc(logs_.Path());
    configuration_.UseKeepAlive = true;
  }
  // The order matters: the event ends Run, the join waits for the thread, and only then is the
  // server object that the thread uses destroyed. The fixture's gather state goes last, when no
  // request can be reading it. The joinable check covers a test that ended before StartServer.
  void TearDown() override {
    stop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    ::unsetenv("QRNClientActionMastheadPath");
    GatherStateFixture::TearDown();
  }
  // Registers the endpoint before the server runs, and puts the port into the configuration before
  // the HTTPServer is built from it. The listening socket is made on the test's own thread, so
  // port_ is set when this returns and Fetch can use it at once.
  void StartServer() {
    registry_.Register(std::make_unique<MastheadPlugin>(*state_, URL(Ref(kActionSite))));
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  // The action site committed at the version, its folder holding the masthead copy (none: no copy).
  void CommitActionSite(uint32_t version, const std::string* copy) {
    // Each call commits one more version of the same site, and the masthead copy goes into the
    // folder named by that id and version. Tests call this again with a higher version, while the
    // server runs, to move the endpoint to a new folder.
    const uint32_t id = Committed(kActionSite, version);
    const std::string folder = Str(Folder(id, version).PathRef());
    ASSERT_EQ(RunCommand("mkdir -p '" + folder + "'").status, 0);
    if (copy != nullptr)
      TestSupport::WriteFileBytes(folder + "/ActionSite.avdm", *copy);
    // Set even when no copy was written; the replacement test uses it as the path it renames new
    // files onto.
    copyPath_ = folder + "/ActionSite.avdm";
  }
  void SetDeploymentMasthead(const std::string& bytes) {
    TestSupport::WriteFileBytes(files_ / "masthead.afxm", bytes);
    ::setenv("QRNClientActionMastheadPath", (files_ / "masthead.afxm").c_str(), 1);
  }
  // The target stands in single quotes but the options go to the shell as they are, so a caller
  // quotes values with spaces itself. The time limit turns a server that does not answer into a
  // failed comparison and not a hanging test.
  Reply Fetch(const std::string& target, const std::string& options = "") {
    return ReadReply(RunCommand("curl -s -i --max-time 20 " + options +
                                " 'http://127.0.0.1:" + std::to_string(port_) + target + "'")
                         .output);
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir logs_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster stop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string copyPath_;
};

// The step 131 is odd, so 256 consecutive bytes take on every byte value once, zero and line ends
// included. From 'a' (97) the sequence runs 97, 228, 103. Another seed shifts the whole sequence,
// so the contents for 'a' and 'b' differ at every position they share.
std::string Bytes(std::size_t n, char seed) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) & 0xFF);
  return s;
}

// Both sources exist here, so the answers also prove that the copy in the site's folder goes
// before the deployment file.
TEST_F(MastheadPluginTest, TheGatheredCopyIsServedWholeWhateverTheRequest) {
  const std::string copy = Bytes(200000, 'c');
  SetDeploymentMasthead("the deployment's");
  CommitActionSite(7, &copy);
  StartServer();
  // The requests are ones that could change an answer elsewhere: a longer path, a query, other
  // methods, a range that would give 206 and conditions that would give 304. All must get the same
  // full 200.
  const struct {
    const char* target;
    const char* options;
  } cases[] = {
      {"/masthead", ""},
      {"/masthead/masthead.avdm", ""},
      {"/masthead?x=1&y", ""},
      {"/masthead", "-X POST --data-binary body"},
      {"/masthead", "-X DELETE"},
      {"/masthead", "-H 'Range: bytes=0-9'"},
      {"/masthead", "-H 'If-Modified-Since: Tue, 29 Dec 2099 00:00:00 GMT' -H 'If-None-Match: *'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.options);
    const Reply r = Fetch(c.target, c.options);
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.fields, std::vector<std::string>{"Content-Length: 200000"});
    // Compared with EXPECT_TRUE so that a failure prints the size received and not 200000 binary
    // bytes.
    EXPECT_TRUE(r.body == copy) << r.body.size();
  }
}

TEST_F(MastheadPluginTest, WithoutTheCopyTheDeploymentFileAndWithoutBoth404) {
  CommitActionSite(3, nullptr);
  // An empty deployment file is still a file: it must give 200 with length 0, not the 404 that
  // follows once the file is removed. Its later rewrite shows up in the next answer, so the
  // content is read per request.
  SetDeploymentMasthead("");
  StartServer();
  Reply r = Fetch("/masthead");
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.fields, std::vector<std::string>{"Content-Length: 0"});
  EXPECT_EQ(r.body, "");
  SetDeploymentMasthead("deployment masthead bytes\n\x01\x02");
  EXPECT_EQ(Fetch("/masthead").body, "deployment masthead bytes\n\x01\x02");
  ::unlink((files_ / "masthead.afxm").c_str());
  r = Fetch("/masthead/masthead.avdm");
  EXPECT_EQ(r.status, "404");
  EXPECT_EQ(r.body, "Masthead file not found");
  EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), "Content-Type: text/plain; charset=UTF-8"),
            r.fields.end());
  // A newly committed version is served from the next request.
  const std::string next = "version eight";
  CommitActionSite(8, &next);
  EXPECT_EQ(Fetch("/masthead").body, next);
  // Neither the fallback nor the 404 is worth a critical line; those are kept for the failures of
  // the next test.
  EXPECT_TRUE(Critical().empty());
}

TEST_F(MastheadPluginTest, TheVariableUnsetOrNoSiteIs500WithItsCriticalLines) {
  CommitActionSite(3, nullptr);
  StartServer();
  Reply r = Fetch("/masthead");
  EXPECT_EQ(r.status, "500");
  EXPECT_FALSE(r.body.empty());
  // The full list is compared, so both lines must come once and in this order. The second repeats
  // the body the client got, which ties the log line to the answer.
  EXPECT_EQ(Critical(), (std::vector<std::string>{"Environment variable QRNClientActionMastheadPath missing.",
                                                  "MastheadPlugin Error: " + r.body}));
  // A copy there needs no variable.
  const std::string copy = "copy";
  CommitActionSite(4, &copy);
  EXPECT_EQ(Fetch("/masthead").body, "copy");
}

// A relay that has not gathered its action site yet holds no copy: the deployment's file is the one.
TEST_F(MastheadPluginTest, BeforeTheFirstGatherTheDeploymentFileIsServed) {
  // Nothing is committed in this test, so the state has no version of the action site at all,
  // unlike a committed version whose folder lacks the copy.
  SetDeploymentMasthead("the deployment's masthead");
  StartServer();
  const Reply r = Fetch("/masthead");
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, "the deployment's masthead");
  EXPECT_TRUE(Critical().empty());
}

// Each answer is one whole masthead, old or new, while the file is replaced under the requests.
TEST_F(MastheadPluginTest, ReplacementsDuringRequestsNeverMixTwoFiles) {
  // The two contents differ in length as well as in bytes, so a length taken from one file and
  // bytes taken from the other cannot pass for either.
  const std::string a = Bytes(300000, 'a');
  const std::string b = Bytes(170000, 'b');
  CommitActionSite(5, &a);
  TestSupport::WriteFileBytes(files_ / "a", a);
  TestSupport::WriteFileBytes(files_ / "b", b);
  StartServer();
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Reply r = Fetch("/masthead");
        // Body and Content-Length must both belong to the same file. An answer that announces
        // 300000 bytes but carries b's content is neither isA nor isB and is not counted.
        const bool isA = r.body == a && r.fields == std::vector<std::string>{"Content-Length: 300000"};
        const bool isB = r.body == b && r.fields == std::vector<std::string>{"Content-Length: 170000"};
        if (r.status == "200" && (isA || isB))
          ++whole;
        // The counter of answers is raised even for a failed request, so the replacing loop below
        // does not stall when an answer is wrong. Only answered needs the mutex; whole is atomic
        // because it is raised outside it.
        const std::scoped_lock lock(mutex);
        ++answered;
        changed.notify_all();
      }
    });
  // Two answers per replacement: each waits for the requests, not for time.
  for (int i = 0; i < 100; ++i) {
    {
      std::unique_lock lock(mutex);
      // The first pass waits for nothing, and the last, i = 99, waits for 198 of the 200 answers,
      // so the condition is met in every pass. Replacements are thereby spread over the whole run
      // of requests.
      changed.wait(lock, [&] { return answered >= 2 * i; });
    }
    // Version 5 starts with a, so even passes install b and odd ones a, and each pass really
    // changes the content. The copy is made under another name in the same folder and renamed over
    // the target, so the path names a complete file at every moment.
    const std::string from = files_ / (i % 2 == 0 ? "b" : "a");
    ASSERT_EQ(RunCommand("cp '" + from + "' '" + copyPath_ + ".new' && mv '" + copyPath_ + ".new' '" +
                         copyPath_ + "'")
                  .status,
              0);
  }
  for (std::thread& t : clients)
    t.join();
  // Four clients with 50 requests each.
  EXPECT_EQ(whole.load(), 200);
}

} // namespace
