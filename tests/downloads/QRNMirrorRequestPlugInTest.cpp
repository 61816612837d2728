/*
 * Checks the mirror request commands at three levels: the report writers fed hand-built records,
 * the URL functions fed single addresses, and a running HTTP server asked over loopback. The
 * writer tests compare the answers as exact text, put together by Page and cut out by BodyOf. The
 * server tests share a fixture that registers the plug-in, runs the server in its own thread and
 * collects queued downloads in RecordingIntake, which the test thread empties between requests.
 * State has to be in the database before a request can report or retry it; Damage and LockHolder
 * make that database unreadable or busy.
 */
#include "downloads/QRNMirrorRequestPlugIn.h"

#include <boost/ptr_container/ptr_vector.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/LoopbackListenSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace DownloadManagerTesting;
using TestSupport::RunCommand;
using A = DownloadMirrorActionStatus;

// Without a leading slash, the form in which the plug-in lists its paths; Address puts the slash
// in front when a request is made.
const std::string kExe = "cgi-bin/kventerprise/QRNMirrorRequest.exe";
const std::string kShort = "QRNMirrorRequest";

// Compared byte for byte, CRLF line ends included. The server tests also use its length to cut the
// start off a received body.
const std::string kPageHead = "<HTML><HEAD>\r\n"
                              "<TITLE>Download Status Report</TITLE>\r\n"
                              "</HEAD><BODY>\r\n"
                              "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
                              "<STYLE TYPE=\"text/css\">\r\n"
                              "<!--\r\n"
                              ".indented\r\n"
                              "   {\r\n"
                              "   padding-left: 20pt;\r\n"
                              "   padding-right: 20pt;\r\n"
                              "   }\r\n"
                              "-->\r\n"
                              "</STYLE>\r\n";

// The content goes in as it stands, so callers pass text that is already escaped for HTML.
std::string Section(const std::string& title, const std::string& content) {
  return "<P><b>" + title + ":</b><DIV CLASS=\"indented\">\r\n" + content + "</DIV></P>\r\n";
}

// The order of the four sections is part of what is checked, and an empty section still has its
// title and its DIV. Nothing follows the closing tags, not even a line end.
std::string Page(const std::string& failed, const std::string& ready, const std::string& inProcess,
                 const std::string& pending) {
  return kPageHead + Section("Failed", failed) + Section("Ready", ready) + Section("In process", inProcess) +
         Section("Pending", pending) + "</BODY></HTML>";
}

// What a handler wrote, whole.
class StringWriter : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    written.append(TextView::StdView(text));
    return true;
  }
  std::string written;
};

// Skips the four characters of the blank line that ends the headers. An answer without that line
// gives an empty text, so a comparison with an expected page fails instead of the search position
// being misused.
std::string BodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The total serves twice, as the size in the target and as the total byte count of the record. The
// status is dated 1767225600, which is 1 January 2026 00:00:00 UTC, and 5 is the retry limit; the
// minutes to the next retry start out null and are set by the test that needs them.
DownloadMirrorDownload Download(ActionID action, uint32_t index, const std::string& url, S::State state,
                                NullOr<unsigned long long> bytes, NullOr<unsigned long long> total) {
  return {T::Indexed(action, index, Url(url), NullOr<OpenSSLHashValue>(), total),
          S(state, Instant::FromSeconds(1767225600), 0, NullOr<DownloadError>()),
          false,
          bytes,
          total,
          NullOr<uint32_t>(),
          5};
}

// The default date is the epoch, which the HTML page leaves out even for an active action, while
// the XML report prints it as 1 January 1970.
A Action(uint32_t id, A::EnumState state, const std::string& error = "", bool active = false,
         Instant date = Instant::Jan_1_1970_GMT(), std::vector<DownloadMirrorDownload> downloads = {}) {
  return {ActionID(id), state, Ref(error), active, date, std::move(downloads)};
}

// An empty prefix gives a page without retry links, which keeps the expected texts of the other
// tests short.
std::string Html(const std::vector<A>& report, const std::string& prefix) {
  StringWriter out;
  WriteDownloadReportHTML(out, report, Ref(prefix));
  return out.written;
}

TEST(MirrorReportPageTest, AnEmptyStateGivesTheHeadAndFourEmptySections) {
  const std::string response = Html({}, "/QRNMirrorRequest");
  // The 4 keeps the blank line in the compared part, so the headers are checked up to their very
  // end with nothing extra between them.
  EXPECT_EQ(response.substr(0, response.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(response), Page("", "", "", ""));
}

TEST(MirrorReportPageTest, SectionsInTheirOrderSortedByActionWithActiveDownloadsFirst) {
  // The records are given out of order on purpose: failed actions 30 and 4 must come out as 4 and
  // 30, pending 9 and 3 as 3 and 9. An action in process reads "downloading" when it is active and
  // "waiting for retry" when it is not.
  const std::vector<A> report = {Action(30, A::Failed),    Action(4, A::Failed),
                                 Action(12, A::Ready),     Action(9, A::Pending),
                                 Action(8, A::InProgress), Action(6, A::InProgress, "", true),
                                 Action(3, A::Pending)};
  EXPECT_EQ(BodyOf(Html(report, "")),
            Page("<P>Action: 4<P>Action: 30", "<P>Action: 12",
                 "<P>Action: 6 downloading<P>Action: 8 waiting for retry", "<P>Action: 3<P>Action: 9"));
}

TEST(MirrorReportPageTest, RetryLinksComeFromThePrefixEscaped) {
  const std::vector<A> report = {Action(7, A::Failed), Action(8, A::Ready)};
  struct Case {
    const char* prefix;
    const char* link;
  };
  // Only the failed action 7 gets a link; the ready action 8 has none whatever the prefix. A
  // prefix without a leading slash is given one, and its quote and angle bracket are escaped so
  // that they cannot end the HREF attribute: a"<b becomes /a&quot;&lt;b.
  for (const Case& c :
       {Case{"/cgi-bin/kventerprise/QRNMirrorRequest.exe",
             "<P>Action: 7 <A HREF=\"/cgi-bin/kventerprise/QRNMirrorRequest.exe/-retry?id=7\">Retry "
             "Mirror Request</A>"},
        Case{"/QRNMirrorRequest", "<P>Action: 7 <A HREF=\"/QRNMirrorRequest/-retry?id=7\">Retry "
                                  "Mirror Request</A>"},
        Case{"a\"<b", "<P>Action: 7 <A HREF=\"/a&quot;&lt;b/-retry?id=7\">Retry Mirror Request</A>"},
        Case{"", "<P>Action: 7"}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(BodyOf(Html(report, c.prefix)), Page(c.link, "<P>Action: 8", "", ""));
  }
}

TEST(MirrorReportPageTest, DownloadsWithTheirByteCountsAndEscapedTexts) {
  std::vector<DownloadMirrorDownload> downloads = {
      Download(ActionID(5), 1, "http://h/a?x=1&y=<2>", S::FAILED, NullOr<unsigned long long>(),
               NullOr<unsigned long long>(100)),
      Download(ActionID(5), 2, "http://h/b", S::DOWNLOADING, 40ULL, 100ULL),
      Download(ActionID(5), 3, "http://h/c", S::DOWNLOADING, 40ULL, NullOr<unsigned long long>())};
  const A failed = Action(5, A::Failed, "Error downloading {x}: a<b & c\r\nsecond\r\n", false,
                          Instant::Jan_1_1970_GMT(), downloads);
  // Byte counts appear only where both numbers are known: url 2 has 40 of 100 and shows them, url
  // 1 lacks the received bytes and url 3 the total, so both show the bare address. The line ends
  // inside the error text pass through unchanged, while its markup characters are escaped.
  EXPECT_EQ(BodyOf(Html({failed}, "")),
            Page("<P>Action: 5<br>url 1: http://h/a?x=1&amp;y=&lt;2&gt;<br>url 2 40 bytes of 100: "
                 "http://h/b<br>url 3: http://h/c<br>Error Status: Error downloading {x}: a&lt;b &amp; "
                 "c\r\nsecond\r\n",
                 "", "", ""));
  // Errors are shown for a failed action only.
  const A active = Action(5, A::InProgress, "Error downloading {x}: y\r\n", true);
  EXPECT_EQ(BodyOf(Html({active}, "")), Page("", "", "<P>Action: 5 downloading", ""));
}

// Runs in a child process, so the changed time zone does not reach the other tests. The outcome
// travels back as the return value, 0 for a match, and the page received goes to stderr on a
// mismatch.
int LocalTimeInChild(void* /*unused*/) {
  ::tzset();
  const A active = Action(5, A::InProgress, "", true, Instant::FromSeconds(1767225600));
  const std::string body = BodyOf(Html({active}, ""));
  const std::string expected = Page("", "", "<P>Action: 5 downloading Thu, 01 Jan 2026 05:30:00 +0530", "");
  if (body != expected) {
    std::fprintf(stderr, "got: %s\n", body.c_str());
    return 1;
  }
  return 0;
}

TEST(MirrorReportPageTest, AnActiveActionShowsItsDateInLocalTime) {
  // In a POSIX TZ value the sign counts westward, so XST-05:30 lies five and a half hours east of
  // UTC. Midnight UTC on 1 January 2026 is therefore printed as 05:30:00 +0530.
  EXPECT_EQ(TestSupport::RunInChild({"TZ=XST-05:30"}, &LocalTimeInChild, nullptr), 0);
}

// Pins the XML layout down to tabs and line ends. The received byte count is null here and gets no
// element, and action 3, which has no downloads, ends after its date. Action 7 stays ahead of
// action 3 because this report, unlike the HTML page, is not sorted.
TEST(MirrorReportDocumentTest, TheRecordsInGatheredOrderWithNullFieldsLeftOut) {
  DownloadMirrorDownload download = Download(ActionID(7), 2, "http://h/f?a=1&b=2", S::FAILED,
                                             NullOr<unsigned long long>(), NullOr<unsigned long long>(10));
  download.status.retryCount = 3;
  download.status.error = DownloadError(DownloadError::Generic, U8("a<b"));
  download.minutesToNextRetry = 4u;
  const std::vector<A> report = {Action(7, A::Failed, "Error downloading {x}: a<b\r\n", false,
                                        Instant::FromSeconds(1767225600), {download}),
                                 Action(3, A::Ready)};
  StringWriter out;
  WriteDownloadReportXML(out, report, false);
  EXPECT_EQ(out.written.substr(0, out.written.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n");
  // Texts with markup characters are wrapped in CDATA and keep their characters, such as the & in
  // the URL. An empty error is still written, as an element with nothing in it.
  EXPECT_EQ(BodyOf(out.written), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<DownloadReport>\n"
                                 "\t<ActionDownload>\n"
                                 "\t\t<ActionID>7</ActionID>\n"
                                 "\t\t<State>Failed</State>\n"
                                 "\t\t<Error><![CDATA[Error downloading {x}: a<b\r\n]]></Error>\n"
                                 "\t\t<IsActive>false</IsActive>\n"
                                 "\t\t<Date>Thu, 01 Jan 2026 00:00:00 +0000</Date>\n"
                                 "\t\t<Downloads>\n"
                                 "\t\t\t<DownloadRequestTarget>\n"
                                 "\t\t\t\t<ActionID>7</ActionID>\n"
                                 "\t\t\t\t<Index>2</Index>\n"
                                 "\t\t\t\t<Size>10</Size>\n"
                                 "\t\t\t\t<URL><![CDATA[http://h/f?a=1&b=2]]></URL>\n"
                                 "\t\t\t</DownloadRequestTarget>\n"
                                 "\t\t\t<Status>\n"
                                 "\t\t\t\t<State>FAILED</State>\n"
                                 "\t\t\t\t<Timestamp>Thu, 01 Jan 2026 00:00:00 +0000</Timestamp>\n"
                                 "\t\t\t\t<RetryCount>3</RetryCount>\n"
                                 "\t\t\t\t<Error>\n"
                                 "\t\t\t\t\t<ErrorCode>Generic</ErrorCode>\n"
                                 "\t\t\t\t\t<ErrorString><![CDATA[a<b]]></ErrorString>\n"
                                 "\t\t\t\t</Error>\n"
                                 "\t\t\t</Status>\n"
                                 "\t\t\t<Available>false</Available>\n"
                                 "\t\t\t<TotalBytes>10</TotalBytes>\n"
                                 "\t\t\t<MinutesToNextRetry>4</MinutesToNextRetry>\n"
                                 "\t\t\t<RetryLimit>5</RetryLimit>\n"
                                 "\t\t</Downloads>\n"
                                 "\t</ActionDownload>\n"
                                 "\t<ActionDownload>\n"
                                 "\t\t<ActionID>3</ActionID>\n"
                                 "\t\t<State>Ready</State>\n"
                                 "\t\t<Error></Error>\n"
                                 "\t\t<IsActive>false</IsActive>\n"
                                 "\t\t<Date>Thu, 01 Jan 1970 00:00:00 +0000</Date>\n"
                                 "\t</ActionDownload>\n"
                                 "</DownloadReport>");

  // Without records the root element opens and closes on one line, with no line end between the
  // tags.
  StringWriter empty;
  WriteDownloadReportXML(empty, {}, false);
  EXPECT_EQ(BodyOf(empty.written),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DownloadReport></DownloadReport>");
}

// The command word is the last path segment without the query, percent-decoded and then
// lower-cased, so %2DREPORT gives -report. A semicolon does not end it: -report;x stays one word.
// The prefix is decoded too but keeps its case, as /a%20b turning into /a b shows.
TEST(MirrorRequestURLTest, CommandWordsAndRetryPrefixes) {
  struct Case {
    const char* path;
    const char* word;
    const char* prefix;
  };
  // The first two cases differ on purpose. The short path alone leaves an empty prefix, but a path
  // ending in the .exe name is itself the prefix. With a trailing slash the word is empty and the
  // prefix loses the slash.
  for (const Case& c : {
           Case{"/QRNMirrorRequest", "qrnmirrorrequest", ""},
           Case{"/cgi-bin/kventerprise/QRNMirrorRequest.exe", "qrnmirrorrequest.exe",
                "/cgi-bin/kventerprise/QRNMirrorRequest.exe"},
           Case{"/cgi-bin/kventerprise/QRNMirrorRequest.exe/", "",
                "/cgi-bin/kventerprise/QRNMirrorRequest.exe"},
           Case{"/cgi-bin/kventerprise/QRNMirrorRequest.exe/-report?id=3", "-report",
                "/cgi-bin/kventerprise/QRNMirrorRequest.exe"},
           Case{"/QRNMirrorRequest/%2DREPORT", "-report", "/QRNMirrorRequest"},
           Case{"/QRNMirrorRequest/-report;x", "-report;x", "/QRNMirrorRequest"},
           Case{"/a%20b/QRNMirrorRequest/-report", "-report", "/a b/QRNMirrorRequest"},
       }) {
    SCOPED_TRACE(c.path);
    const URL url(Ref(std::string("http://relay:52311") + c.path));
    EXPECT_EQ(Str(MirrorCommandWord(url).Ref()), c.word);
    EXPECT_EQ(Str(MirrorRetryPrefix(url).Ref()), c.prefix);
  }
}

// The parameter name is matched in any case, the last of several values wins, a semicolon
// separates parameters like an ampersand, and values are percent-decoded. The accepted range is 1
// to 4294967295, the largest 32-bit number; one more is refused rather than wrapped to 0.
TEST(MirrorRequestURLTest, TheActionIDOfTheQuery) {
  struct Case {
    const char* query;
    uint32_t id; // 0: refused with the message
    const char* message;
  };
  // No question mark at all and a query without an id give different messages: the first is a
  // missing parameter, the second a missing action id.
  for (const Case& c :
       {Case{"", 0, "Missing required parameter(s)."}, Case{"?", 0, "Missing action id."},
        Case{"?id=", 0, "Missing action id."}, Case{"?other=3", 0, "Missing action id."},
        Case{"?ID=12", 12, ""}, Case{"?id=abc", 0, "Invalid action id."},
        Case{"?id=0", 0, "Invalid action id."}, Case{"?id=4294967296", 0, "Invalid action id."},
        Case{"?id=4294967295", 4294967295u, ""}, Case{"?id=5&id=7", 7, ""}, Case{"?id=5;Id=8", 8, ""},
        Case{"?id=%31%32", 12, ""}, Case{"?id=-3", 0, "Invalid action id."}}) {
    SCOPED_TRACE(c.query);
    const URL url(Ref(std::string("http://relay/QRNMirrorRequest/-retry") + c.query));
    // Zero can mark the refused cases because an id of 0 is itself refused, so no accepted case
    // needs it.
    if (c.id != 0) {
      EXPECT_EQ(GetActionID(url), c.id);
      continue;
    }
    try {
      GetActionID(url);
      // Reached only when the call returned without throwing, which would otherwise let a refused
      // case pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const MirrorDownloadError& e) {
      // Every refusal carries the same code, 14; only the message tells them apart.
      // MakeDiagnosticMessage takes no argument, so it is called here in the handler, while the
      // exception is current.
      EXPECT_EQ(e.code, 14u);
      EXPECT_EQ(Str(MakeDiagnosticMessage().Ref()), c.message);
    }
  }
}

// Every QueueDownloads call, as made.
class RecordingIntake : public DownloadIntake {
public:
  // A retry must go through QueueDownloads alone; a call here fails the test at once.
  void QueueUpstreamRequests(const std::vector<T>& /*targets*/) override {
    ADD_FAILURE() << "asked upstream";
  }
  // Called while a request is served, in another thread than the test's, hence the lock here and
  // in Take.
  void QueueDownloads(const std::vector<T>& targets, DownloadWhen when) override {
    const std::scoped_lock lock(mutex_);
    calls_.emplace_back(targets, when);
  }
  // Hands over the calls and leaves the list empty, so each check sees only what was queued since
  // the one before.
  std::vector<std::pair<std::vector<T>, DownloadWhen>> Take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(calls_, {});
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::vector<T>, DownloadWhen>> calls_;
};

// The status is the HTTP one and exit is curl's own result. They are separate because curl can
// receive a 200 and still fail, for example while inflating the body.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  int exit = 0;
};

// Each test gets its own server on its own port, with a plug-in that reads the real settings,
// cache and database of the base fixture but hands its downloads to the recording intake.
class QRNMirrorRequestPlugInTest : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    configuration_.SetDefaults();
    configuration_.ServerRootPath = Loc(root_.Path());
    configuration_.HttpLogDirectoryPath = NullOr<FileLocation>();
    // Keep-alive is on, so a connection that closes after a report was closed because of the
    // report and not because of the configuration.
    configuration_.UseKeepAlive = true;
    auto plugIn = std::make_unique<QRNMirrorRequestPlugIn>(settings_, *cache_, intake_);
    // Taken before the move below, which leaves the local pointer empty.
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    // The socket listens before the server thread starts, so a test's first request can connect at
    // once and needs no waiting loop. The port is known only after this call, which is why the
    // configuration receives it afterwards.
    port_ = TestSupport::ListenOnLoopback(sockets_, configuration_.SocketSettings());
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, serverStop_, &sockets_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  // The order matters: the event ends Run, the join waits for that, and only then may the server
  // object that the thread was using be destroyed. The base fixture goes last because the plug-in
  // works on its settings and cache. The joinable test covers a SetUp that ended before the thread
  // was started.
  void TearDown() override {
    serverStop_.SetEvent();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
    ManagerFixture::TearDown();
  }

  // The single quotes keep the shell from acting on the ?, & and ; of a query.
  std::string Address(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + "/" + path + "'";
  }
  // Runs curl and reads back the files it wrote. The name keeps the files of two requests apart
  // when they run at the same time. Both files are removed beforehand, so a request that fails
  // cannot pick up the answer of an earlier one.
  Reply Get(const std::string& path, const std::string& arguments = "", const std::string& name = "r") {
    const std::string body = work_ / (name + ".body");
    const std::string head = work_ / (name + ".head");
    std::remove(body.c_str());
    std::remove(head.c_str());
    // The empty Expect header stops curl from asking for a 100 Continue first, which would add a
    // second header block. With -w the status code is all that curl prints, so the output is three
    // digits, 000 when no answer came.
    const auto result = RunCommand("curl -s --max-time 120 -H Expect: -o " + body + " -D " + head +
                                   " -w '%{http_code}' " + arguments + " " + Address(path));
    Reply reply;
    reply.exit = result.status;
    reply.status = result.output.size() >= 3 ? std::stoi(result.output.substr(0, 3)) : 0;
    reply.headers = TestSupport::Exists(head) ? TestSupport::ReadFileBytes(head) : "";
    reply.body = TestSupport::Exists(body) ? TestSupport::ReadFileBytes(body) : "";
    std::remove(body.c_str());
    std::remove(head.c_str());
    return reply;
  }
  // The search starts at a line end, so the name matches only at the start of a header line and in
  // exactly this spelling. The 4 skips that line end and the colon with its space. An absent
  // header gives the word "none", which tests use to check that it was not sent.
  static std::string Header(const Reply& reply, const std::string& name) {
    const std::size_t at = reply.headers.find("\r\n" + name + ": ");
    if (at == std::string::npos)
      return "none";
    const std::size_t from = at + name.size() + 4;
    return reply.headers.substr(from, reply.headers.find("\r\n", from) - from);
  }
  // Refusals such as an unknown command also answer with HTTP 200; the outcome is in the
  // x-qrn-download-mirror-status header, 1 for a command that was carried out.
  static bool IsStatusPage(const Reply& reply, const std::string& message, const std::string& code) {
    return reply.status == 200 && Header(reply, "x-qrn-download-mirror-status") == code &&
           reply.body == "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n</HEAD><BODY>\r\n<P>\r\n" +
                             message + "\r\n</BODY></HTML>\r\n";
  }
  // xmllint's verdict on the text: empty when well-formed.
  std::string XMLLint(const std::string& text) {
    const std::string file = work_ / "report.xml";
    TestSupport::WriteFileBytes(file, text);
    const auto result = RunCommand("xmllint --noout " + file + " 2>&1");
    std::remove(file.c_str());
    return result.status == 0 ? "" : "xmllint: " + result.output;
  }
  // A failed indexed download of the action, with the error text.
  T FailedDownload(ActionID action, const std::string& url, const std::string& error) {
    // The action gets one download, index 1. Its URL request is marked completed as well, so the
    // failed download is what the reports and a retry find for the action.
    const T target = T::Indexed(action, 1, Url(url), DigestOf(url), 10);
    check_->SetIndexedDownloads(action, {target});
    check_->MarkCompleted(T::URLRequest(action));
    // Failed a while ago: the minutes to its retry stay the same from one report to the next.
    check_->UpdateStatus(target, S(S::FAILED, Instant::Now() - 90 * TimeInterval::Second(), 0,
                                   DownloadError(DownloadError::Generic, Ref(error))));
    return target;
  }
  // An SQLite file begins with a fixed signature, so one that begins with x characters is refused
  // as not being a database.
  void Damage() {
    TestSupport::WriteFileBytes(Str(settings_.DownloadStateLocation().PathRef()),
                                std::string(4096, 'x') + "not a database");
  }

  TestSupport::TempDir root_;
  TestSupport::TempDir work_;
  // Declared before the registry and so destroyed after it: the plug-in that the registry owns
  // refers to this object.
  RecordingIntake intake_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  // Owned by registry_; kept here for reading the thread limit and the number of running requests.
  QRNMirrorRequestPlugIn* plugIn_ = nullptr;
  UnixPlatform::Event serverStop_;
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(QRNMirrorRequestPlugInTest, TheCommandIsTheLastSegmentDecodedAndLowerCased) {
  FailedDownload(ActionID(7), "http://files/7", "gone");
  // A path that names no command, with or without the trailing slash, gives the same HTML report
  // as -report, whatever the case or the percent-encoding.
  for (const std::string& path :
       {kShort, kExe, kExe + "/", kExe + "/-report", kShort + "/-REPORT", kExe + "/%2Dreport"}) {
    SCOPED_TRACE(path);
    const Reply reply = Get(path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Header(reply, "Content-Type"), "text/html");
    EXPECT_EQ(reply.body.substr(0, kPageHead.size()), kPageHead);
    EXPECT_NE(reply.body.find("<P>Action: 7"), std::string::npos);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 14), "</BODY></HTML>") << "read to its end";
  }
  // In -retry/x the last segment is x, so the command is x and not a retry.
  for (const std::string& path : {kShort + "/-report;x", kExe + "/-foo", kShort + "/-retry/x"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(IsStatusPage(Get(path), "invalid command", "9"));
  }
  EXPECT_TRUE(IsStatusPage(Get(kExe + "/-version"), "QRNMirrorRequest version 10.0.5.50", "1"));
  // The version is given to a POST as well; the method matters for a retry, as RetryAnswers shows.
  EXPECT_TRUE(IsStatusPage(Get(kShort + "/-VERSION", "-X POST --data-binary x"),
                           "QRNMirrorRequest version 10.0.5.50", "1"));
  // None of the requests above, reports, version or unknown commands, may queue a download.
  EXPECT_TRUE(intake_.Take().empty());
}

TEST_F(QRNMirrorRequestPlugInTest, TheRetryLinksFollowTheRequestPath) {
  FailedDownload(ActionID(7), "http://files/7", "gone");
  const std::string link = "\">Retry Mirror Request</A>";
  EXPECT_NE(Get(kExe).body.find("<A HREF=\"/" + kExe + "/-retry?id=7" + link), std::string::npos);
  EXPECT_NE(Get(kExe + "/-report").body.find("<A HREF=\"/" + kExe + "/-retry?id=7" + link),
            std::string::npos);
  EXPECT_NE(Get(kShort + "/-report").body.find("<A HREF=\"/QRNMirrorRequest/-retry?id=7" + link),
            std::string::npos);
  // The bare short path has an empty prefix, so the page lists the failed action without a link.
  EXPECT_EQ(Get(kShort).body.find("<A HREF"), std::string::npos);
}

TEST_F(QRNMirrorRequestPlugInTest, RetryAnswers) {
  const T failed = FailedDownload(ActionID(12), "http://files/12", "gone");
  FailedDownload(ActionID(7), "http://files/7", "gone");
  const std::string retry = kExe + "/-retry";
  struct Case {
    std::string query;
    std::string arguments;
    std::string message;
    std::string code;
    uint32_t retried; // the action whose failed download was queued, 0 none
  };
  // Actions 12 and 7 have a failed download and 13 has none. With ?id=5&id=7 the last value
  // counts, so action 7 is retried. A POST is refused with its own code, 11, although its id is
  // good, and a Referer naming this same server and port is accepted.
  for (const Case& c : {
           Case{"", "", "Missing required parameter(s).", "14", 0},
           Case{"?", "", "Missing action id.", "14", 0},
           Case{"?ID=12", "", "Request retry started.", "1", 12},
           Case{"?id=abc", "", "Invalid action id.", "14", 0},
           Case{"?id=0", "", "Invalid action id.", "14", 0},
           Case{"?id=4294967296", "", "Invalid action id.", "14", 0},
           Case{"?id=5&id=7", "", "Request retry started.", "1", 7},
           Case{"?id=12", "-X POST --data-binary x", "Incorrect submit method.", "11", 0},
           Case{"?id=13", "", "That download has not failed.", "1", 0},
           Case{"?id=12", "-H 'Referer: http://127.0.0.1:" + std::to_string(port_) + "/x'",
                "Request retry started.", "1", 12},
       }) {
    SCOPED_TRACE(c.query + " " + c.arguments);
    // Drops the lines of earlier requests, so the search below finds only what this one logged.
    log_.Take("debug");
    EXPECT_TRUE(IsStatusPage(Get(retry + c.query, c.arguments), c.message, c.code));
    const auto calls = intake_.Take();
    if (c.code != "1") {
      EXPECT_TRUE(calls.empty());
      // The refusal is in the debug log, with its component.
      bool logged = false;
      for (const std::string& line : log_.Take("debug"))
        logged = logged || (line.find("QRNMirrorRequest: ") != std::string::npos &&
                            line.find(c.message) != std::string::npos);
      EXPECT_TRUE(logged);
      continue;
    }
    // A retry that finds nothing failed still makes its one call, with an empty list: action 13
    // answers code 1 and queues no targets.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].second == DownloadWhen::Immediately);
    ASSERT_EQ(calls[0].first.size(), c.retried == 0 ? 0u : 1u);
    if (c.retried != 0) {
      EXPECT_EQ(calls[0].first[0].Action()->Value(), c.retried);
    }
  }
  EXPECT_TRUE(intake_.Take().empty());
  (void)failed;
}

TEST_F(QRNMirrorRequestPlugInTest, ARetryFromAForeignPageIsRefused) {
  FailedDownload(ActionID(12), "http://files/12", "gone");
  // Either header alone is enough for the refusal, so each is sent without the other.
  for (const char* header : {"Referer: http://attacker.example/page", "Origin: http://attacker.example"}) {
    SCOPED_TRACE(header);
    const Reply reply = Get(kShort + "/-retry?id=12", std::string("-H '") + header + "'");
    EXPECT_EQ(reply.status, 401);
    EXPECT_TRUE(intake_.Take().empty()) << "nothing queued";
  }
  // The reports change nothing and are not refused.
  EXPECT_EQ(Get(kShort + "/-report", "-H 'Referer: http://attacker.example/page'").status, 200);
}

TEST_F(QRNMirrorRequestPlugInTest, TheXMLReportsAreWellFormedAndTheDeflatedOneInflatesToTheSameBytes) {
  // This error text contains the sequence that ends a CDATA section, so it cannot be wrapped in
  // one.
  FailedDownload(ActionID(30), "http://files/30?a=1&b=2", "bad <thing> & ]]> here");
  // C3 must be followed by a continuation byte and 28 is none, FF never occurs in UTF-8, and XML
  // 1.0 does not allow the character 01. Copied raw, any of them would make xmllint reject the
  // document.
  FailedDownload(ActionID(4), "http://files/4", std::string("bytes \xC3\x28 \xFF \x01 end"));
  FailedDownload(ActionID(12), "http://files/12", "plain");
  const Reply text = Get(kExe + "/-textreport");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(Header(text, "Content-Type"), "text/xml");
  // Here "none" means that the header is absent, see Header.
  EXPECT_EQ(Header(text, "Content-Encoding"), "none");
  EXPECT_EQ(XMLLint(text.body), "");
  EXPECT_NE(text.body.find("<URL><![CDATA[http://files/30?a=1&b=2]]></URL>"), std::string::npos);
  EXPECT_NE(text.body.find("<ErrorString>bad &lt;thing&gt; &amp; ]]&gt; here</ErrorString>"),
            std::string::npos)
      << "a text holding \"]]>\" is escaped";
  // A text without markup characters is written as it is. Together with the cases above this shows
  // three forms: plain, CDATA, and escaped where CDATA is impossible.
  EXPECT_NE(text.body.find("<ErrorString>plain</ErrorString>"), std::string::npos);
  // The gathered order, unsorted.
  std::vector<std::size_t> at;
  // The first match is the action's own element, since it comes before the ActionID nested in its
  // download target.
  for (const ActionID id : check_->GetAllActionIDs())
    at.push_back(text.body.find("\t\t<ActionID>" + std::to_string(id.Value()) + "</ActionID>"));
  ASSERT_EQ(at.size(), 3u);
  EXPECT_TRUE(at[0] < at[1] && at[1] < at[2]);

  const Reply deflated = Get(kShort + "/-compressedtextreport");
  ASSERT_EQ(deflated.status, 200);
  EXPECT_EQ(Header(deflated, "Content-Encoding"), "deflate");
  const std::string file = work_ / "deflated";
  TestSupport::WriteFileBytes(file, deflated.body);
  // zlib.decompress expects the zlib header and checksum by default, so the body must be in that
  // format and not a bare deflate stream. The request carried no Accept-Encoding; the command
  // alone selects the compression.
  const std::string inflated = TestSupport::CommandOutput(
      "python3 -c 'import sys,zlib; "
      "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' " +
      file);
  std::remove(file.c_str());
  EXPECT_EQ(inflated, text.body);
  // With --compressed curl decodes the body according to Content-Encoding, which shows that the
  // header and the data agree.
  const Reply read = Get(kShort + "/-compressedtextreport", "--compressed");
  EXPECT_EQ(read.exit, 0);
  EXPECT_EQ(read.body, text.body) << "curl inflates it";
}

// The request is plain HTTP/1.1 without a Connection header, which by default leaves the
// connection open, so it is up to the server to close it. The script's loop ends only when recv
// returns nothing.
TEST_F(QRNMirrorRequestPlugInTest, EveryReportEndsByClosingTheConnection) {
  FailedDownload(ActionID(7), "http://files/7", "gone");
  for (const char* command : {"-report", "-textreport", "-compressedtextreport"}) {
    SCOPED_TRACE(command);
    // Reads until the server closes; a kept-open connection would run into the time-out.
    const auto result =
        RunCommand(std::string("python3 -c 'import socket,sys\n"
                               "s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])),timeout=60)\n"
                               "s.sendall(b\"GET /QRNMirrorRequest/") +
                   command +
                   " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n\")\n"
                   "data=b\"\"\n"
                   "while True:\n"
                   "  b=s.recv(65536)\n"
                   "  if not b: break\n"
                   "  data+=b\n"
                   "print(len(data), data.split(b\"\\r\\n\")[0].decode())' " +
                   std::to_string(port_));
    // Running into the 60 second time-out raises an exception in the script, which then ends with
    // a non-zero status and leaves its trace in the output.
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("HTTP/1.1 200 OK"), std::string::npos) << result.output;
  }
}

TEST_F(QRNMirrorRequestPlugInTest, AnUnreadableStateIsAnsweredWithAFixedText) {
  Damage();
  log_.Take("debug");
  // All report forms give the same plain text answer, so a failed read does not surface as an HTML
  // page or a stream of XML that breaks off.
  for (const std::string& path : {kShort, kExe + "/-textreport", kExe + "/-compressedtextreport"}) {
    SCOPED_TRACE(path);
    const Reply reply = Get(path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.body, "Error:\nThe download state could not be read.");
  }
  // A retry has to look up the failed downloads of the action, so it fails on the same unreadable
  // state.
  const Reply retry = Get(kShort + "/-retry?id=3");
  EXPECT_EQ(retry.status, 500);
  bool logged = false;
  for (const std::string& line : log_.Take("debug"))
    logged = logged || (line.find("QRNMirrorRequest: ") != std::string::npos &&
                        line.find("Error:") != std::string::npos);
  EXPECT_TRUE(logged) << "the diagnostic goes to the debug log";
}

// A python3 process that holds an exclusive lock on the database until the release file appears.
class LockHolder {
public:
  // Returns once the process holds the lock or has failed: fgets blocks until the script prints
  // its line, which it flushes because output to a pipe is otherwise buffered. If python3 or the
  // lock fails, the stream ends without that line and Locked gives false. The script gives up
  // after 12000 waits of 10 ms, about 120 seconds, so it cannot hold the lock forever.
  LockHolder(const std::string& db, const std::string& release) : release_(release) {
    const std::string script = "import sqlite3,sys,os,time\n"
                               "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                               "c.execute('begin exclusive')\n"
                               "print('locked',flush=True)\n"
                               "n=0\n"
                               "while not os.path.exists(sys.argv[2]) and n<12000:\n"
                               "  time.sleep(0.01); n+=1\n"
                               "c.execute('rollback')\n";
    TestSupport::WriteFileBytes(release + ".py", script);
    holder_ = ::popen(("python3 '" + release + ".py' '" + db + "' '" + release + "'").c_str(), "r");
    std::array<char, 32> line{};
    locked_ = holder_ != nullptr && std::fgets(line.data(), line.size(), holder_) != nullptr &&
              std::string(line.data()) == "locked\n";
  }
  ~LockHolder() { Release(); }
  // A copy would share the stream, and both destructors would close it.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Locked() const { return locked_; }
  // May be called more than once; the destructor finds holder_ null after an explicit call. pclose
  // waits for the process to end, so the lock is gone on return. The release file may be removed
  // only after that, or the script could miss it between two looks.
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

TEST_F(QRNMirrorRequestPlugInTest, OneRequestAtATimeByDefault) {
  EXPECT_EQ(plugIn_->ThreadLimit(), 1u);
  FailedDownload(ActionID(7), "http://files/7", "gone");
  LockHolder lock(Str(settings_.DownloadStateLocation().PathRef()), work_ / "release");
  ASSERT_TRUE(lock.Locked());
  // The first report waits for the lock inside its request.
  auto first = std::async(std::launch::async, [this] { return Get(kShort, "", "first"); });
  // The second request may go out only when the first is being served, or it could take the only
  // place itself. The loop waits for that, with a deadline so that a first request that never
  // arrives fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (plugIn_->RunningThreads() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(plugIn_->RunningThreads(), 1u);
  // Refused at once by the thread limit, without waiting for the database. Its own file name keeps
  // it off the files of the first request, which is still running.
  const Reply second = Get(kShort + "/-textreport", "", "second");
  EXPECT_EQ(second.status, 503);
  EXPECT_NE(second.body.find("Server too busy"), std::string::npos);
  // Must come before first.get(), which waits for a report that cannot be finished while the lock
  // is held.
  lock.Release();
  const Reply reply = first.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<P>Action: 7"), std::string::npos);
}

TEST_F(QRNMirrorRequestPlugInTest, TheThreadLimitSettingReplacesTheDefault) {
  // Set before the plug-in below is built. The fixture's own plug-in was built without this
  // setting, so the test makes a second one and asks it directly, without the server.
  Set("_HTTPServer_ThreadLimit_QRNMirrorRequest", "3");
  const QRNMirrorRequestPlugIn plugIn(settings_, *cache_, intake_);
  EXPECT_EQ(plugIn.ThreadLimit(), 3u);
  EXPECT_EQ(plugIn.Paths().size(), 2u);
  EXPECT_EQ(Str(plugIn.Paths()[0].Ref()), "QRNMirrorRequest");
  EXPECT_EQ(Str(plugIn.Paths()[1].Ref()), kExe);
}

} // namespace
