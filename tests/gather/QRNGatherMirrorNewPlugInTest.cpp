// The newer gather-mirror endpoint on a real server on loopback over a real gather state and site-ID map.
// No gather thread runs, so every request the endpoint queues stays in the queue for the test to read.

#include "gather/QRNGatherMirrorNewPlugIn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gather/GatherStateTestSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "net/LoopbackListenSupport.h"
#include "platform/Thread.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers

// One answer as the client saw it. The head lines come without their breaks, and head and body
// stay empty if the blank line between them never arrived, while raw keeps what was received.
struct Reply {
  std::string raw;
  std::vector<std::string> head; // status line first
  std::string body;
  bool closed = false;   // the server ended the connection (not a time-out)
  bool complete = false; // the body reached its Content-Length (the server may keep the connection)
  // The client could tell where the answer ends.
  bool Ended() const { return closed || complete; }

  std::string Field(const std::string& name) const {
    for (const std::string& line : head)
      if (line.compare(0, name.size() + 2, name + ": ") == 0)
        return line.substr(name.size() + 2);
    return "<none>";
  }
};

// The page that short replies are wrapped in. Tests compare the whole body with it, so any
// additional text in an answer shows.
std::string HtmlMsg(const std::string& message) {
  return "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n" + message + "\r\n</BODY></HTML>\r\n";
}

// Runs the server on a thread of its own, with the plug-in working on the same map_ and state_
// that the tests fill and read.
class QRNGatherMirrorNewPlugInTest : public GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    // The socket listens before the server thread starts, so a request sent straight after SetUp
    // waits to be accepted instead of being refused. The port is known only from here on and is
    // then written to the configuration.
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    registry_.Register(std::make_unique<RelayGatherMirrorNewPlugIn>(*map_, *state_));
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, serverStop_, &sockets_);
    // The exit routines belong to the thread that ran the server, so they are called inside it
    // once Run returns.
    thread_ = std::thread([this] {
      server_->Run();
      DoThreadExitRoutines();
    });
  }
  void TearDown() override {
    // The order matters: the event ends Run, join waits for the thread that still uses server_,
    // and only then is the server destroyed. The base comes last, because the plug-in works on its
    // map_ and state_ as long as requests are served.
    serverStop_.SetEvent();
    thread_.join();
    server_.reset();
    GatherStateFixture::TearDown();
  }
  // Sent as the Host field, and also what a Referer has to name to be accepted.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The request kept alive on purpose: the answer must end by its length or by the server's close.
  Reply Ask(const std::string& target, const std::string& fields = "") const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The extra fields must each end with their own "\r\n"; the last break here forms the blank
    // line that ends the head.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + fields + "\r\n";
    // MSG_NOSIGNAL makes a connection already closed by the server show up as a failed send;
    // otherwise SIGPIPE would end the test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    Reply r;
    std::array<char, 4096> buffer{};
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Waits up to 60 seconds for each piece, not for the whole answer. A time-out leaves closed
      // and complete both false, so Ended() reports it.
      if (::poll(&p, 1, 60000) <= 0)
        break;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        // 0 from recv is the server's orderly close. A negative result is an error and does not
        // count as an end.
        r.closed = n == 0;
        break;
      }
      r.raw.append(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t headEnd = r.raw.find("\r\n\r\n");
      const std::size_t length = r.raw.find("\r\nContent-Length: ");
      // The length must stand before the blank line, so the same words in a body are not taken for
      // the field. 18 is the size of "\r\nContent-Length: " and 4 that of the blank line: with the
      // head ending at 100 and a length of 20, the answer is complete at 124 bytes.
      if (headEnd != std::string::npos && length != std::string::npos && length < headEnd &&
          r.raw.size() - headEnd - 4 >= std::stoul(r.raw.substr(length + 18))) {
        r.complete = true;
        break;
      }
    }
    ::close(fd);
    const std::size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos)
      return r;
    // Cuts the head at its line breaks. The last line's break is at end itself, so at becomes end
    // + 2 there and the loop stops before the blank line.
    for (std::size_t at = 0; at < end + 2;) {
      const std::size_t eol = r.raw.find("\r\n", at);
      r.head.push_back(r.raw.substr(at, eol - at));
      at = eol + 2;
    }
    r.body = r.raw.substr(end + 4);
    return r;
  }
  // A debug line of the endpoint after the first lines.
  bool LoggedSince(std::size_t first) const {
    // Lines() leaves the log as it is, so the caller takes the number of lines before its request
    // and passes it as first.
    const auto lines = serverLog_.Lines("debug");
    for (std::size_t i = first; i < lines.size(); ++i)
      if (lines[i].find("QRNGatherMirrorNew: ") != std::string::npos)
        return true;
    return false;
  }
  // Reads the queue without taking anything out, which lets tests compare its size before and
  // after a request.
  std::vector<SiteGatherParams> Queued() const { return state_->QueuedRequests(); }

  TestSupport::InstalledServerLogger serverLog_;
  TestSupport::TempDir root_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  // Declared after the configuration, registry, stop event and sockets it is built with, and reset
  // in TearDown while they still exist.
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(QRNGatherMirrorNewPlugInTest, ShortRepliesHaveTheirHeadInOrderAndTheStatusPair) {
  const Reply r = Ask("/QRNGatherMirrorNew/-version");
  // Asks for complete, not just Ended(): a short reply carries its length, so the client need not
  // wait for a close.
  ASSERT_TRUE(r.complete) << r.raw;
  ASSERT_GE(r.head.size(), 2u) << r.raw;
  EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(r.head[1].substr(0, 6), "Date: ");
  const std::vector<std::string> start = {"MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8",
                                          "STATUS: 200", "x-qrn-gather-mirror-status: 1,0"};
  // Makes sure the lines exist before iterators are formed over them. Index 0 is the status line
  // and index 1 the date, which varies, so the exact comparison starts at 2.
  ASSERT_GE(r.head.size(), 2 + start.size());
  EXPECT_EQ(std::vector<std::string>(r.head.begin() + 2, r.head.begin() + 2 + start.size()), start) << r.raw;
  const std::string body = HtmlMsg("QRNGatherMirrorNew version 10.0.5.50");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Field("Content-Length"), std::to_string(body.size()));
  // This field has to be the very last line of the head.
  EXPECT_EQ(r.head.back(), "x-kelvar-itclient-status: 1");
  EXPECT_NE(r.Field("Strict-Transport-Security"), "<none>");
}

TEST_F(QRNGatherMirrorNewPlugInTest, CommandsAreFoundByTheLastComponentAndTheTable) {
  struct Case {
    std::string target;
    std::string status; // the pair, "report" for the status report
    std::string message;
  };
  // The last path component is the command, compared without regard to letter case after
  // percent-decoding: "-%76ersion" is "-version", as 0x76 is v. The query does not belong to it,
  // while "-version/x" has the last component x and fails. An empty last component or the name
  // with .exe gives the report.
  const Case cases[] = {
      {"/QRNGatherMirrorNew/-version", "1,0", "QRNGatherMirrorNew version 10.0.5.50"},
      {"/QRNGatherMirrorNew/-VERSION?x=1", "1,0", "QRNGatherMirrorNew version 10.0.5.50"},
      {"/cgi-bin/kventerprise/QRNGatherMirrorNew.exe/-%76ersion", "1,0",
       "QRNGatherMirrorNew version 10.0.5.50"},
      {"/QRNGatherMirrorNew/-nothing", "6,0", "invalid command"},
      {"/QRNGatherMirrorNew/-version/x", "6,0", "invalid command"},
      // The bare path's last component is not in the table.
      {"/QRNGatherMirrorNew", "6,0", "invalid command"},
      {"/QRNGatherMirrorNew/-report", "report", ""},
      {"/QRNGatherMirrorNew/-REPORT", "report", ""},
      {"/QRNGatherMirrorNew/", "report", ""},
      {"/cgi-bin/kventerprise/QRNGatherMirrorNew.exe", "report", ""},
      {"/cgi-bin/kventerprise/QRNGATHERMIRRORNEW.EXE", "report", ""},
      {"/QRNGatherMirrorNew/-GATHERALL", "1,0", "gatherall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = Ask(c.target);
    ASSERT_TRUE(r.Ended()) << r.raw;
    if (c.status == "report") {
      EXPECT_EQ(r.Field("Content-Type"), "text/html");
      // The report is sent without a length, so its end is the close of the connection; Ended()
      // accepts either way.
      EXPECT_EQ(r.Field("Content-Length"), "<none>");
      EXPECT_NE(r.body.find("<TITLE>Gather Status Report</TITLE>"), std::string::npos) << r.raw;
      continue;
    }
    // An invalid command is still a 200; the failure is told by the status pair and the message.
    EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), c.status);
    if (c.message == "gatherall")
      EXPECT_NE(r.body.find("Triggering a gather"), std::string::npos) << r.body;
    else
      EXPECT_EQ(r.body, HtmlMsg(c.message));
  }
  // Not even -gatherall queued anything, since no site is known in this test.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(QRNGatherMirrorNewPlugInTest, GatherLatestQueuesTheLastURLValueAndEscapesItInTheAnswer) {
  struct Case {
    std::string query;
    std::string url; // "" for a missing parameter
  };
  // The last url value wins even when it is empty, so a good value followed by "&url=" counts as
  // missing. The name of the parameter may be in any letter case, and the value is decoded:
  // %3C%26%22 becomes <&".
  const Case cases[] = {
      {"?url=" + Site("plain"), Site("plain")},
      {"?url=" + Site("a%3C%26%22b"), Site("a<&\"b")},
      {"?url=" + Site("first") + "&url=" + Site("second"), Site("second")},
      {"?URL=" + Site("upper"), Site("upper")},
      {"?url=", ""},
      {"?url=" + Site("x") + "&url=", ""},
      {"?site=" + Site("x"), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Requests pile up over the cases, each for a different site, so a case is judged by how far
    // the queue grew.
    const std::size_t before = Queued().size();
    const Reply r = Ask("/QRNGatherMirrorNew/-gatherlatest" + c.query);
    ASSERT_TRUE(r.Ended()) << r.raw;
    EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK");
    const auto queued = Queued();
    if (c.url.empty()) {
      EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "7,0");
      EXPECT_EQ(r.body, HtmlMsg("Must provide a \"url\" parameter."));
      EXPECT_EQ(queued.size(), before);
      continue;
    }
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "1,0");
    std::string escaped;
    // Each character is replaced once, so the & of a new entity is not escaped again: a<&"b
    // becomes a&lt;&amp;&quot;b.
    for (char ch : c.url)
      escaped += ch == '<' ? "&lt;" : ch == '&' ? "&amp;" : ch == '"' ? "&quot;" : std::string(1, ch);
    EXPECT_EQ(r.body, HtmlMsg("Asked parent for latest version of site \"" + escaped + "\"."));
    ASSERT_EQ(queued.size(), before + 1);
    // The queue holds the URL unescaped; the escaping is for the page only.
    EXPECT_EQ(Str(queued.back().siteURL.Ref()), c.url);
    // No requested version means the latest one.
    EXPECT_FALSE(queued.back().requestedVersion.HasValue());
    EXPECT_FALSE(queued.back().webUserInterface);
  }
}

TEST_F(QRNGatherMirrorNewPlugInTest, GatherVersionChecksUrlThenVersionAndQueuesTheNumberOrCRC) {
  const std::string url = "url=" + Site("v");
  struct Case {
    std::string query;
    std::string outcome; // "7url", "7version", "500", or "ok"
    uint32_t number;
    bool crc;
  };
  // A missing parameter gets a message, with url checked first, while a version that is no 32-bit
  // number ends in a 500. useCRC is true for a number other than 0, so 12 turns it on and x or 0
  // does not. Of two versions the last counts, here 9.
  const Case cases[] = {
      {"", "7url", 0, false},
      {"?version=3", "7url", 0, false},
      {"?" + url, "7version", 0, false},
      {"?" + url + "&version=", "7version", 0, false},
      {"?" + url + "&version=abc", "500", 0, false},
      {"?" + url + "&version=4294967296", "500", 0, false},
      {"?" + url + "&version=-1", "500", 0, false},
      {"?" + url + "&version=7&useCRC=1", "ok", 7, true},
      {"?" + url + "&version=17&usecrc=12", "ok", 17, true},
      {"?" + url + "&version=27&useCRC=x", "ok", 27, false},
      {"?" + url + "&version=8&useCRC=0", "ok", 8, false},
      {"?" + url + "&version=4294967295", "ok", 4294967295u, false},
      {"?" + url + "&version=1&version=9", "ok", 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken before the request, so that a debug line from an earlier case cannot satisfy this one.
    const std::size_t logged = serverLog_.Lines("debug").size();
    const std::size_t before = Queued().size();
    const Reply r = Ask("/QRNGatherMirrorNew/-GatherVersion" + c.query);
    ASSERT_TRUE(r.Ended()) << r.raw;
    const auto queued = Queued();
    if (c.outcome == "500") {
      EXPECT_EQ(r.head[0].substr(0, 12), "HTTP/1.1 500") << r.raw;
      // The client gets only this fixed text; the endpoint's own line goes to the debug log, and
      // nothing was queued.
      EXPECT_EQ(r.body, "Unhandled Exception");
      EXPECT_EQ(queued.size(), before);
      EXPECT_TRUE(LoggedSince(logged));
      continue;
    }
    if (c.outcome[0] == '7') {
      EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "7,0");
      // The outcome is the status digit followed by the parameter's name, so "7version" gives
      // "version".
      EXPECT_EQ(r.body, HtmlMsg("Must provide a \"" + c.outcome.substr(1) + "\" parameter."));
      EXPECT_EQ(queued.size(), before);
      continue;
    }
    EXPECT_EQ(r.Field("x-qrn-gather-mirror-status"), "1,0");
    EXPECT_EQ(r.body,
              HtmlMsg("Requested version " + std::to_string(c.number) + " of site \"" + Site("v") + "\"."));
    ASSERT_EQ(queued.size(), before + 1);
    ASSERT_TRUE(queued.back().requestedVersion.HasValue());
    EXPECT_EQ(queued.back().requestedVersion.Number(), c.number);
    EXPECT_EQ(queued.back().requestedVersion.IsCRC(), c.crc);
    // The next case may ask the same site again.
    state_->PopSiteGatherRequest();
  }
}

TEST_F(QRNGatherMirrorNewPlugInTest, GatherAllQueuesEverySiteInURLOrder) {
  const std::string head =
      "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG><STYLE TYPE=\"text/css\"> .indented { "
      "padding-left: 20pt; padding-right: 20pt; } </STYLE><P><b>Triggering a gather of the latest version of "
      "all currently present sites...</b></P><DIV CLASS=\"indented\">";
  // With no site known the page is just its frame, and the answer still counts as a success.
  const Reply empty = Ask("/QRNGatherMirrorNew/-gatherall");
  EXPECT_EQ(empty.body, HtmlMsg(head + "</DIV></P>"));
  EXPECT_EQ(empty.Field("x-qrn-gather-mirror-status"), "1,0");

  // Committed in the order c, a, b, so that an order by ID or by time of commit would differ from
  // the order by URL that is expected.
  const uint32_t c = Committed(Site("c"), 3);
  const uint32_t a = Committed(Site("a&<"), 5);
  const uint32_t b = Committed(Site("b"), 4);
  const Reply r = Ask("/QRNGatherMirrorNew/-gatherall");
  ASSERT_TRUE(r.Ended()) << r.raw;
  std::string expected = head;
  // The page shows the first site as a&amp;&lt; while the queue below must hold its plain URL.
  for (const auto& [url, id] : std::vector<std::pair<std::string, uint32_t>>{
           {kServer + "a&amp;&lt;", a}, {Site("b"), b}, {Site("c"), c}})
    expected += "<P><pre>Starting gather of site \"" + url + "\" (site id: " + std::to_string(id) +
                ")</pre></P><P><pre>\tAsked parent for latest version.</pre></P>";
  EXPECT_EQ(r.body, HtmlMsg(expected + "</DIV></P>"));
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(Str(queued[0].siteURL.Ref()), Site("a&<"));
  EXPECT_EQ(Str(queued[1].siteURL.Ref()), Site("b"));
  EXPECT_EQ(Str(queued[2].siteURL.Ref()), Site("c"));
}

TEST_F(QRNGatherMirrorNewPlugInTest, GatherAllAddsNothingForWaitingSitesAndMovesNoneAhead) {
  // Known and committed but not waiting, so it is the one site for which -gatherall has something
  // to add.
  Committed(Site("idle"), 3);
  // These two are asked for on behalf of a client and wait behind the other requests; the next
  // site is queued the ordinary way and goes ahead of them although it comes later.
  for (const char* tag : {"madeup1", "madeup2"})
    state_->QueueClientNamedSiteGather(URL(Ref(Site(tag))), IPAddressUnified(127, 0, 0, 2));
  state_->QueueSiteGatherRequest(URL(Ref(Site("actionsite"))), VersionOrCRC(), 0, false);
  const auto urls = [this] {
    std::vector<std::string> queued;
    for (const SiteGatherParams& request : Queued())
      queued.push_back(Str(request.siteURL.Ref()));
    return queued;
  };
  // Only the idle site is queued, ahead of the sites only a client named.
  const std::vector<std::string> expected = {Site("actionsite"), Site("idle"), Site("madeup1"),
                                             Site("madeup2")};
  // In the second round all four sites are waiting already, so the queue must come out the same in
  // length and order.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Reply r = Ask("/QRNGatherMirrorNew/-gatherall");
    ASSERT_TRUE(r.Ended()) << r.raw;
    EXPECT_EQ(urls(), expected);
  }
}

TEST_F(QRNGatherMirrorNewPlugInTest, TheReportListsFailedReadyAndInProcessSitesAndEndsByClosing) {
  const uint32_t ready = Committed(Site("ready"), 12);
  // The failed site is queued, popped and failed before the busy one is queued, so the pop takes
  // this request and the busy one stays waiting.
  const uint32_t failed = Queue(Site("failed"), VersionOrCRC());
  state_->PopSiteGatherRequest();
  state_->FailedSiteGather(failed, VersionOrCRC(), U8("bad <b>&\"bytes\""));
  const uint32_t busy = Queue(Site("busy"), VersionOrCRC());
  // In the map without a status: reported nowhere.
  map_->GetID(URL(Ref(Site("nostatus"))));
  // Has a committed version and a waiting request. It must be listed as in process only, and there
  // without a version.
  const uint32_t readyBusy = Committed(Site("again"), 2);
  Queue(Site("again"), VersionOrCRC::Integral(3));
  log_.Take();

  // The state keeps the text with its own prefix; the report shows it escaped.
  std::string failedMessage = Str(state_->GetStatus(URL(Ref(Site("failed")))).message.Ref());
  ASSERT_NE(failedMessage.find("bad <b>&\"bytes\""), std::string::npos) << failedMessage;
  // 15 is the length of the whole text from "bad <b>" to the closing quote, which is exchanged for
  // its escaped form.
  failedMessage.replace(failedMessage.find("bad <b>"), 15, "bad &lt;b&gt;&amp;&quot;bytes&quot;");
  const Reply r = Ask("/QRNGatherMirrorNew/-report", "Connection: keep-alive\r\n");
  // No length: only the server's close ends it.
  ASSERT_TRUE(r.closed) << r.raw;
  ASSERT_GE(r.head.size(), 3u);
  EXPECT_EQ(r.head[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(r.head[1].substr(0, 6), "Date: ");
  // Starts behind the date line and takes the 446 characters of fixed text. If that text grew or
  // shrank, its end would no longer fall on "</STYLE>\r\n", so the two ends check the length too.
  const std::string fixed = r.raw.substr(r.raw.find("\r\n", r.raw.find("Date: ")) + 2, 446);
  EXPECT_EQ(fixed.substr(0, 13), "STATUS: 200\r\n");
  EXPECT_EQ(fixed.substr(fixed.size() - 10), "</STYLE>\r\n");
  const std::string rest = r.raw.substr(r.raw.find("</STYLE>\r\n") + 10);

  // One report entry. extra follows the date, such as "\tVersion: 12" for a ready site, and tail
  // is the URL with anything that comes after it, such as the error message.
  auto entry = [](uint32_t id, const std::string& extra, const std::string& tail) {
    return "<P><pre>Id: " + std::to_string(id) + "\tDate: @" + extra + "\r\nUrl: " + tail + "\r\n</pre><br>";
  };
  // Dates vary: replace each "\tDate: {text}" up to the next tab or CR by "\tDate: @".
  std::string masked;
  for (std::size_t at = 0;;) {
    const std::size_t d = rest.find("\tDate: ", at);
    if (d == std::string::npos) {
      masked += rest.substr(at);
      break;
    }
    masked += rest.substr(at, d - at) + "\tDate: @";
    // The search starts behind the 7 characters of "\tDate: ". It stops on the tab or CR after the
    // date, which is copied in the next round, so "\tDate: X\tVersion: 12" becomes "\tDate:
    // @\tVersion: 12".
    at = rest.find_first_of("\t\r", d + 7);
  }
  // The sections come as failed, ready, in process. In the last one "again" stands before "busy"
  // although its ID was made later, so the entries follow the URL.
  const std::string expected = "<P><b>Failed:</b>\r\n<DIV CLASS=\"indented\">\r\n" +
                               entry(failed, "", Site("failed") + "\r\nError Message: " + failedMessage) +
                               "</DIV></P>\r\n<P><b>Ready:</b>\r\n<DIV CLASS=\"indented\">\r\n" +
                               entry(ready, "\tVersion: 12", Site("ready")) +
                               "</DIV></P>\r\n<P><b>In Process:</b>\r\n<DIV CLASS=\"indented\">\r\n" +
                               entry(readyBusy, "", Site("again")) + entry(busy, "", Site("busy")) +
                               "</DIV></P>\r\n</DIV></P>\r\n</BODY></HTML>\r\n";
  EXPECT_EQ(masked, expected);

  // The page parses as HTML.
  const TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir.Path() + "/page.html", r.body);
  // The page parses as HTML (its fixed text leaves tags unbalanced, which the parser mends); its four
  // entries are the four pre blocks.
  EXPECT_EQ(TestSupport::CommandOutput("xmllint --html --xpath 'count(//pre)' " + dir.Path() +
                                       "/page.html 2>/dev/null; echo \" rc=$?\""),
            "4\n rc=0\n");
}

TEST_F(QRNGatherMirrorNewPlugInTest, CurlReadsTheReportToItsEndWithoutATimeOut) {
  Committed(Site("one"), 1);
  // The -w text follows the page, and the echo adds curl's exit code. A page ending in "\r\n"
  // therefore gives "\r\n\n200 1 rc=0": status 200, one connection, and no time-out, which would
  // give another code.
  const std::string out =
      TestSupport::CommandOutput("curl -s -m 60 -o - -w '\\n%{http_code} %{num_connects}' http://" + Host() +
                                 "/cgi-bin/kventerprise/QRNGatherMirrorNew.exe; echo \" rc=$?\"");
  EXPECT_NE(out.find("</BODY></HTML>\r\n\n200 1 rc=0"), std::string::npos) << out;
  EXPECT_NE(out.find("\tVersion: 1\r\nUrl: " + Site("one")), std::string::npos) << out;
}

TEST_F(QRNGatherMirrorNewPlugInTest, AForeignRefererOrOriginGets401AndQueuesNothing) {
  const std::string target = "/QRNGatherMirrorNew/-gatherlatest?url=" + Site("x");
  // Each field misses in its own way: another host with the right port, the right host only inside
  // the query, the right address with another port, and a foreign Origin.
  for (const std::string& field : {"Referer: http://other:" + std::to_string(port_) + "/\r\n",
                                   "Referer: http://other/?h=" + Host() + "\r\n",
                                   "Referer: http://127.0.0.1:" + std::to_string(port_ + 1) + "/\r\n",
                                   std::string("Origin: http://other\r\n")}) {
    SCOPED_TRACE(field);
    // A refusal goes through the response channel, which keeps the connection otherwise.
    const Reply r = Ask(target, field + "Connection: close\r\n");
    ASSERT_FALSE(r.head.empty()) << r.raw;
    EXPECT_EQ(r.head[0].substr(0, 12), "HTTP/1.1 401");
    EXPECT_TRUE(Queued().empty());
  }
  // The same target with the server's own address as Referer goes through, so the refusals above
  // were due to the field and not to the request.
  const Reply ok = Ask(target, "Referer: http://" + Host() + "/QRNGatherMirrorNew\r\n");
  EXPECT_EQ(ok.Field("x-qrn-gather-mirror-status"), "1,0");
  // Exactly one request in the queue also shows that the refused ones left nothing behind.
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(QRNGatherMirrorNewPlugInTest, AURLWithoutSiteIDIsA500WithTheCriticalLine) {
  // Both commands take the URL through the making of a site ID, which fails for a URL with no path
  // behind its host.
  for (const char* command : {"-gatherlatest?url=", "-gatherversion?version=2&url="}) {
    SCOPED_TRACE(command);
    const std::size_t logged = serverLog_.Lines("debug").size();
    const Reply r = Ask(std::string("/QRNGatherMirrorNew/") + command + "http://nopath.example");
    ASSERT_TRUE(r.Ended()) << r.raw;
    EXPECT_EQ(r.head[0].substr(0, 12), "HTTP/1.1 500");
    EXPECT_EQ(r.body, "Unhandled Exception");
    EXPECT_TRUE(Queued().empty());
    // Read in each round, so the one line expected belongs to this command. The reason is logged
    // here while the client's answer stays general.
    const auto critical = Critical();
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Unable to create site id for URL: http://nopath.example", 0), 0u)
        << critical[0];
    EXPECT_TRUE(LoggedSince(logged));
  }
}

} // namespace
