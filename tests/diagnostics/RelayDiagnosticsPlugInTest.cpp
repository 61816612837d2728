// The diagnostics endpoint on a real server on loopback, plain HTTP and TLS on one port as the relay serves:
// curl with a cookie jar, and a python3 client that reads each page and follows its form as a browser does.
// 127.0.0.2 stands for a remote host. The endpoint's clocks are the test's, so ten minutes and a lockout
// take no time.

#include "diagnostics/RelayDiagnosticsPlugIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "diagnostics/RelayDiagnosticsStatusPages.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/TLSContext.h"
#include "notify/SerializedFastQuestion.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"

namespace {

using HTTPServerTesting::certificates;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// Registered while statics are initialised, before gtest runs any test, so the certificate and key
// that StartWith reads exist by then. gtest takes ownership of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HTTPServerTesting::Environment);

const std::string kCookie = "QRNRelayDiagnosticsSession";

// The fields are a multimap because an answer may carry a name more than once; tests use the count
// to insist on exactly one Set-Cookie, or on none.
struct Reply {
  std::string status;
  std::multimap<std::string, std::string> headers; // names lower-cased
  std::string body;

  // Gives the first value stored under the name, and "" if there is none. Count tells a missing
  // field from an empty one. The name has to be passed in lower case, as ReadReply stores it.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::size_t Count(const std::string& name) const { return headers.count(name); }
};

// Parses what curl -i prints. Output with no blank line, as after a failed connection, leaves the
// reply empty, so a test then fails on its status check and not inside the parser.
Reply ReadReply(const std::string& out) {
  Reply reply;
  const std::size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos || out.size() < 12)
    return reply;
  reply.status = out.substr(9, 3);
  reply.body = out.substr(head + 4);
  std::size_t at = out.find("\r\n") + 2;
  while (at < head) {
    const std::size_t end = out.find("\r\n", at);
    const std::string line = out.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = end + 2;
  }
  return reply;
}

// The text between the marker and the next double quote; "" without the marker.
std::string After(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos)
    return "";
  const std::size_t start = at + marker.size();
  // Given value="abc" and a marker that ends in value=", this returns abc. If no closing quote
  // follows, the rest of the text is returned.
  return text.substr(start, text.find('"', start) - start);
}

// Also the tests' way to recognise the login form: the status page and the lockout page have no
// such field and give "".
std::string Nonce(const std::string& form) {
  return After(form, "name=\"rnd\" value=\"");
}

std::string FormToken(const std::string& page) {
  return After(page, "name=\"rdt\" value=\"");
}

// 27 characters of the Base64 alphabet.
bool IsRandomText(const std::string& text) {
  // Base64 without padding needs 27 characters for 20 bytes. The alphabet includes "+" and "/", so
  // nonces, sessions and form tokens must go through Encoded before they are put into a form body
  // or a query.
  return text.size() == 27 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                     "0123456789+/") == std::string::npos;
}

std::string Encoded(const std::string& text) {
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  // Iterates as unsigned char so that bytes above 127 give valid arguments and indexes. "+" is
  // 0x2B and comes out as "%2B"; left as it is, a form decoder would turn it into a space.
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Answers every path no other endpoint has with what it was asked: the request target, then the request's
// fields one per line and the number of body bytes that came.
class EchoPlugIn : public HTTPPlugIn {
public:
  // Registered as the default endpoint, it is where proxied requests arrive. Its text answer lets
  // a test see exactly which target, fields and body the proxy sent on.
  EchoPlugIn() : HTTPPlugIn(U8("echo"), ThreadPerRequest) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override {
    const HTTPRequestParameters& request = interface->Request();
    std::string text = Str(request.url.UTextWithFragment()) + "\n";
    for (auto it = request.headers.begin(); it != request.headers.end(); ++it)
      text += Str(it.Name()) + ": " + Str(it.Value()) + "\n";
    std::string body;
    // Reads until the request's body is used up, in pieces of at most 4096 bytes, and reports just
    // the total, so a forwarded megabyte would show as a number and not fill the answer.
    while (interface->Unfinished()) {
      unsigned char chunk[4096];
      Buffer buffer(chunk, chunk + sizeof chunk);
      *interface >> buffer;
      body.append(reinterpret_cast<const char*>(buffer.Written().Start()), buffer.Written().Length());
    }
    text += "body " + std::to_string(body.size()) + "\n";
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(Ref(text)));
  }
};

// Runs the endpoint with clocks and counters owned by the fixture. Tests act from outside through
// curl or the python3 browser, and look inside through plugIn_ for sessions, pending nonces and
// recorded failures.
class RelayDiagnosticsPlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override {
    LogManager::The().AddWriter(&writer_);
    // The page's report configuration keeps its directories under the storage path.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(storage_.Path())));
  }
  // The server is stopped first, so nothing logs or touches the collections while they are
  // cleared. The two collections are shared by the whole process, and what is left in them would
  // reach later tests.
  void TearDown() override {
    Stop();
    if (HasFailure())
      std::cerr << "server log: " << logger_.All() << "\n";
    LogManager::The().RemoveWriter(&writer_);
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
    RawFastQuestionResultCollection::The().ClearCollection();
  }
  // May be called before or after StartWith. The lockout settings take effect on a running server,
  // but a new Password would not, since the endpoint reads it when it is made.
  static void Setting(const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("Diagnostics"), Ref(name), Ref(value)));
  }
  // The endpoint, made after the settings (it reads the password once), on a server with both schemes.
  void StartWith(const std::string& password, bool enable = true, bool authenticating = false) {
    Setting("Enable", enable ? "1" : "0");
    Setting("Password", password);
    // The clock functions read atomics because server threads call them while the test thread
    // moves the time. There are two: one for measuring spans and one for the calendar date in the
    // cookie.
    auto plugIn = std::make_unique<RelayDiagnosticsPlugIn>(
        configuration_, reportCounter_, fastCounter_, requester_, authenticating,
        DiagnosticsClock{[this] { return TimeMark(mark_.load()); },
                         [this] { return Instant(wall_.load()); }});
    // Taken before the pointer is moved into the registry, which owns the endpoint from then on.
    // The raw pointer is for inspection and must not be used once the registry is gone.
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    registry_.RegisterDefault(new EchoPlugIn);
    configuration_.AllowSSLMixedMode = true;
    configuration_.GenerateMixedModeCredentials = false;
    // Listening comes first because it yields the port, which the configuration needs before the
    // server is constructed. The TLS context must in turn be set before Run, or https requests
    // would have no certificate to be answered with.
    Listen();
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    server_->SetSSLContext(CreateSSLContext(Loc(certificates->certificate), Loc(certificates->key), false));
    Run();
  }
  // One exchange with curl; the jar keeps the cookies between calls.
  Reply Fetch(const std::string& path, const std::string& options = "", const char* scheme = "https",
              const char* from = "127.0.0.1") {
    const std::string jar = jar_ + from; // a browser per address
    // The same jar is read and written, which carries a session from the login to later calls. -k
    // accepts the test certificate. The path is set in single quotes in the command, a detail one
    // test uses to add an option.
    return ReadReply(Curl("-i -k --interface " + std::string(from) + " -c " + jar + " -b " + jar + " " +
                          options + " '" + Url(path, scheme) + "'"));
  }
  // The body goes through a file, so its size and characters do not matter to the shell; one test
  // sends over 70000 bytes. It replaces the file of the previous call, so posts are made one at a
  // time.
  Reply Post(const std::string& body, const char* from = "127.0.0.1", const std::string& path = "/rd") {
    TestSupport::WriteFileBytes(files_ / "body", body);
    return Fetch(path, "--data-binary @" + files_ / "body", "https", from);
  }
  // A fresh form's nonce, and a login with it.
  std::string FreshNonce(const char* from = "127.0.0.1") {
    // Each call fetches a form and so leaves one more nonce pending. The result is "" if the
    // address is locked or its jar holds a live session, because then no form comes back.
    return Nonce(Fetch("/rd", "", "https", from).body);
  }
  // Two requests: one for the form, one for the login. If the first gives no nonce the login is
  // still posted, which is how a locked address is seen to get 401.
  Reply LogIn(const std::string& password, const char* from = "127.0.0.1") {
    return Post("password=" + Encoded(password) + "&rnd=" + Encoded(FreshNonce(from)), from);
  }
  // Moves both clocks together, as real time would. The unit is the microsecond: 60000000 is the
  // minute of the lockout and 600000000 the ten minutes of a session.
  void Advance(int64_t microseconds) {
    mark_ += microseconds;
    wall_ += microseconds;
  }
  // Looks up the record under the same client id the lockout checker derives from an address, so
  // the count is the endpoint's own and not one inferred from answers.
  uint32_t FailuresOf(const IPAddressUnified& client) const {
    return plugIn_->Lockout().Clients().Record(RelayDiagnosticsLockoutChecker::ClientIdOf(client)).count;
  }
  // The python3 browser's steps from the address: status, fields and body of each.
  std::vector<Reply> Browse(const std::vector<std::string>& steps, const char* from = "127.0.0.1") {
    TestSupport::TempDir out;
    // The last argument is a state file named after the address. It lies in files_ and not in the
    // temporary output directory, so a second call from the same address goes on with the session
    // of the first.
    std::string arguments = "127.0.0.1 " + std::to_string(port_) + " " + from + " " + out.Path() + " " +
                            files_ / (std::string("browser") + from);
    for (const std::string& step : steps)
      arguments += " '" + step + "'";
    const TestSupport::CommandResult run = HTTPServerTesting::PythonFile("diagnostics_browser.py", arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    std::vector<Reply> replies;
    for (std::size_t n = 0; n < steps.size(); ++n) {
      Reply r;
      // One set of files per step, numbered from 0, so the replies have the indexes of the steps.
      // The status can carry a mark after the code: a page with unclosed tags comes back as
      // "200!".
      r.status = TestSupport::ReadFileBytes(out / (std::to_string(n) + ".status"));
      std::istringstream lines(TestSupport::ReadFileBytes(out / (std::to_string(n) + ".headers")));
      for (std::string line; std::getline(lines, line);)
        r.headers.emplace(line.substr(0, line.find(": ")), line.substr(line.find(": ") + 2));
      r.body = TestSupport::ReadFileBytes(out / (std::to_string(n) + ".body"));
      replies.push_back(r);
    }
    return replies;
  }

  TestSupport::RecordingLogWriter writer_{{"critical", "debug"}};
  TestSupport::TempDir files_;
  TestSupport::TempDir storage_;
  std::string jar_ = files_ / "jar";
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
  BufferDirCounter reportCounter_;
  BufferDirCounter fastCounter_;
  // Arbitrary starting points, changed by nothing but Advance, so a test decides to the
  // microsecond how much time has passed.
  std::atomic<int64_t> mark_{1000000000000};
  std::atomic<int64_t> wall_{1700000000000000};
  RelayDiagnosticsPlugIn* plugIn_ = nullptr;
  const IPAddressUnified local_{127, 0, 0, 1};
  const IPAddressUnified remote_{127, 0, 0, 2};
};

const std::string kDisabledPage =
    "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>RelayDiagnostics is not "
    "enabled.<br>To enable RelayDiagnostics and optionally set a password to protect the page, see Kelvar "
    "Official Documentation.</body></html>";

TEST_F(RelayDiagnosticsPlugInTest, SwitchedOffEveryPathAnswersTheDisabledPageButTheFilesAreServed) {
  TestSupport::WriteFileBytes(root_ / "x", "");
  ::mkdir((root_ / "Diagnostics").c_str(), 0755);
  TestSupport::WriteFileBytes(root_ / "Diagnostics/RelayDiagnostics.js",
                              "function toggle_visibility(id) {}\n");
  TestSupport::WriteFileBytes(root_ / "Diagnostics/RelayDiagnostics.css", ".warning { color: red; }\n");
  StartWith("s3cret", false);
  EXPECT_EQ(std::count(kDisabledPage.begin(), kDisabledPage.end(), '\t'), 2);
  // Both schemes are tried because a plain request is redirected when a password guards the page.
  // While the page is switched off it must be answered directly, even though a password is set,
  // and the proxy and clean-up paths do nothing else.
  for (const char* scheme : {"http", "https"})
    for (const char* path : {"/RelayDiagnostics", "/cgi-bin/kventerprise/RelayDiagnostics.exe", "/rd",
                             "/cleanQC", "/rd-proxy?RequestUrl=x", "/RD"}) {
      SCOPED_TRACE(std::string(scheme) + " " + path);
      const Reply r = Fetch(path, "", scheme);
      EXPECT_EQ(r.status, "200");
      EXPECT_EQ(r.Header("content-type"), "text/html");
      EXPECT_EQ(r.body, kDisabledPage);
      EXPECT_EQ(r.Count("set-cookie"), 0u);
    }
  const Reply script = Fetch("/Diagnostics/RelayDiagnostics.js", "", "http");
  EXPECT_EQ(script.status, "200");
  EXPECT_EQ(script.body, "function toggle_visibility(id) {}\n");
  // Unlike the endpoint's own paths, where "/RD" works as well as "/rd".
  EXPECT_EQ(Fetch("/diagnostics/relaydiagnostics.CSS").status, "404"); // a file's name has its case
  EXPECT_EQ(Fetch("/Diagnostics/RelayDiagnostics.css").body, ".warning { color: red; }\n");
  EXPECT_EQ(Fetch("/Diagnostics/RelayDiagnostics.css", "-X POST --data x").status, "405");
}

TEST_F(RelayDiagnosticsPlugInTest, TheFilesAre501WhileFileServingIsOff) {
  configuration_.ServeFiles = false;
  StartWith("s3cret", false);
  EXPECT_EQ(Fetch("/Diagnostics/RelayDiagnostics.js").status, "501");
}

TEST_F(RelayDiagnosticsPlugInTest, WithAPasswordTheLoginFormLeadsToASessionCookie) {
  StartWith("s3cret");
  // Even the form is not shown over plain HTTP, so a password is not typed into an unencrypted
  // page. The redirect keeps the path and query, and the port stays the same because the one port
  // speaks both schemes.
  const Reply plain = Fetch("/rd?a=1", "", "http");
  EXPECT_EQ(plain.status, "301");
  EXPECT_EQ(plain.Header("location"), "https://127.0.0.1:" + std::to_string(port_) + "/rd?a=1");

  const Reply form = Fetch("/RelayDiagnostics");
  EXPECT_EQ(form.status, "200");
  EXPECT_EQ(form.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(form.Header("content-type"), "text/html");
  EXPECT_EQ(form.body.find('\n'), std::string::npos);
  EXPECT_NE(form.body.find("<form action=\"/rd\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(form.body.find("type=\"password\" placeholder=\"Password\" name=\"password\""),
            std::string::npos);
  const std::string nonce = Nonce(form.body);
  EXPECT_TRUE(IsRandomText(nonce)) << nonce;
  EXPECT_EQ(plugIn_->PendingNonces(), 1u);

  // A wrong password uses the nonce up: the same form is refused, uncounted, even with the right password;
  // the new form that came back serves the next try.
  const Reply wrong = Post("password=S3cret&rnd=" + Encoded(nonce));
  EXPECT_EQ(wrong.status, "200");
  const std::string next = Nonce(wrong.body);
  EXPECT_NE(next, "");
  EXPECT_NE(next, nonce);
  EXPECT_EQ(wrong.Count("set-cookie"), 0u);
  EXPECT_EQ(FailuresOf(local_), 1u);
  // Still one: the failed try removed the nonce it used, and the form in the answer added another.
  EXPECT_EQ(plugIn_->PendingNonces(), 1u);
  // The wrong password goes first and the right one second, both with the used nonce. Both get 400
  // and the failure count stays at 1, so the nonce is judged before the password and such a post
  // is not counted as a guess.
  for (const char* password : {"S3cret", "s3cret"})
    EXPECT_EQ(Post(std::string("password=") + password + "&rnd=" + Encoded(nonce)).status, "400") << password;
  EXPECT_EQ(FailuresOf(local_), 1u);

  const Reply page = Post("password=s3cret&rnd=" + Encoded(next));
  EXPECT_EQ(page.status, "200");
  EXPECT_EQ(page.body.rfind("<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>", 0), 0u);
  EXPECT_EQ(page.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(page.Header("content-type"), "text/html");
  ASSERT_EQ(page.Count("set-cookie"), 1u);
  const std::string cookie = page.Header("set-cookie");
  const std::string session = After(cookie, kCookie + "=\"");
  EXPECT_TRUE(IsRandomText(session)) << cookie;
  // The oracle of the date: python3's time.strftime in the writer's form, for the test's wall clock plus 600
  // s.
  const std::string expires =
      TestSupport::TrimmedCommandOutput("python3 -c 'import time; print(time.strftime(\"%a, %d %b %Y "
                                        "%H:%M:%S +0000\", time.gmtime(1700000600)))'");
  // Max-Age and Expires name the same moment, 600 seconds after the test's wall time of 1700000000
  // seconds. The whole value is compared, so the attributes are fixed along with their order.
  EXPECT_EQ(cookie, kCookie + "=\"" + session + "\";Secure;HttpOnly;Max-Age=600;Expires=" + expires +
                        ";SameSite=Strict;");
  EXPECT_NE(session, next);
  // The earlier wrong password is forgotten once a login succeeds, so scattered typing errors do
  // not add up to a lockout.
  EXPECT_EQ(FailuresOf(local_), 0u);
  EXPECT_EQ(plugIn_->Sessions(), 1u);

  // Used: the same form again is refused, and counts nothing.
  EXPECT_EQ(Post("password=s3cret&rnd=" + Encoded(next)).status, "400");
  EXPECT_EQ(Post("password=wrong&rnd=" + Encoded(next)).status, "400");
  EXPECT_EQ(FailuresOf(local_), 0u);

  // The jar's session serves the page; its cookie comes back without a new lifetime.
  const Reply again = Fetch("/cgi-bin/kventerprise/RelayDiagnostics.exe");
  EXPECT_EQ(again.status, "200");
  // Max-Age and Expires are absent here: using the page does not prolong the session.
  EXPECT_EQ(again.Header("set-cookie"), kCookie + "=\"" + session + "\";Secure;HttpOnly;SameSite=Strict;");
}

TEST_F(RelayDiagnosticsPlugInTest, MalformedLoginsAreRefusedWithoutCounting) {
  StartWith("s3cret");
  // Four kinds of bad login: a well-formed nonce that was never issued, one a byte longer than the
  // 128 allowed, a repeated field, and a body of some 70000 bytes. They differ in status, but none
  // is a password guess, so the failure count has to stay 0 after each.
  const struct {
    std::string body;
    const char* status;
    const char* text; // the whole body, or "" for any
  } cases[] = {
      {"password=s3cret&rnd=AAAAAAAAAAAAAAAAAAAAAAAAAAA", "400", ""},
      {"password=s3cret&rnd=" + std::string(129, 'A'), "500", "Invalid session token"},
      {"password=s3cret&password=s3cret&rnd=x", "500", "Internal error"},
      {"password=a&rnd=" + std::string(70000, 'A'), "400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const Reply r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    if (*c.text != '\0') {
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(r.Header("content-type").rfind("text/plain", 0), 0u);
    }
    EXPECT_EQ(FailuresOf(local_), 0u);
  }
  // 128 bytes are a nonce that may be pending (it is not, so 400 and no count).
  EXPECT_EQ(Post("password=s3cret&rnd=" + std::string(128, 'A')).status, "400");
  // An empty field is no login attempt: the form.
  const Reply form = Post("password=&rnd=" + Encoded(FreshNonce()));
  // The password was empty although the nonce was valid. The answer is a usable new form, with no
  // failure recorded.
  EXPECT_EQ(form.status, "200");
  EXPECT_NE(Nonce(form.body), "");
  EXPECT_EQ(FailuresOf(local_), 0u);
  // The detail of the 500s went to the debug log, the password with none of them.
  EXPECT_NE(logger_.All().find("(127.0.0.1)RelayDiagnostics(/rd)"), std::string::npos);
  // The bodies sent above contained the real password, so its absence from the complete log is a
  // meaningful check.
  EXPECT_EQ(logger_.All().find("s3cret"), std::string::npos);
}

TEST_F(RelayDiagnosticsPlugInTest, SixtyFiveFormsPushTheFirstNonceOut) {
  StartWith("s3cret");
  const std::string first = FreshNonce();
  const std::string second = FreshNonce();
  // With the two above this makes 65 forms for 64 places. The first nonce has been pushed out and
  // gets 400, while the second, now the oldest one kept, still logs in.
  for (int i = 0; i < 63; ++i)
    FreshNonce();
  EXPECT_EQ(plugIn_->PendingNonces(), 64u);
  EXPECT_EQ(Post("password=s3cret&rnd=" + Encoded(first)).status, "400");
  const Reply page = Post("password=s3cret&rnd=" + Encoded(second));
  EXPECT_EQ(page.status, "200");
  EXPECT_EQ(page.Count("set-cookie"), 1u);
}

TEST_F(RelayDiagnosticsPlugInTest, GuessesLockTheGuessingAddressForAMinute) {
  StartWith("s3cret");
  // Each guess with the form the last one brought back, so that the lockout alone decides.
  std::string remoteNonce = FreshNonce("127.0.0.2");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const Reply r = Post("password=guess&rnd=" + Encoded(remoteNonce), "127.0.0.2");
    // The fifth failure is itself answered with the lockout page; it does not take a sixth request
    // to see it. The setting is not written in this test, so five is the default.
    EXPECT_EQ(r.status, attempt < 5 ? "200" : "401");
    if (attempt == 5) {
      EXPECT_EQ(r.body, Str(RelayDiagnosticsLockoutOut().Ref()));
    } else {
      remoteNonce = Nonce(r.body);
    }
  }
  EXPECT_EQ(FailuresOf(remote_), 5u);
  // Locked: counted no further, the right password refused (before any nonce is looked at), the form not
  // shown.
  EXPECT_EQ(Post("password=guess&rnd=" + Encoded(remoteNonce), "127.0.0.2").status, "401");
  EXPECT_EQ(Post("password=s3cret&rnd=" + Encoded(remoteNonce), "127.0.0.2").status, "401");
  EXPECT_EQ(Fetch("/rd", "", "https", "127.0.0.2").status, "401");
  EXPECT_EQ(FailuresOf(remote_), 5u);
  // Another address is not locked.
  const Reply local = LogIn("s3cret");
  EXPECT_EQ(local.status, "200");
  EXPECT_EQ(local.Count("set-cookie"), 1u);

  // Advances 59 seconds, at which the address is still locked, then one more, at which it is free:
  // the lock ends at exactly 60 seconds.
  Advance(60000000 - 1000000);
  EXPECT_EQ(Fetch("/rd", "", "https", "127.0.0.2").status, "401");
  Advance(1000000);
  const Reply guess = Post("password=guess&rnd=" + Encoded(FreshNonce("127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(guess.status, "200");
  // One and not six: after the lock has run out, counting starts again from the beginning.
  EXPECT_EQ(FailuresOf(remote_), 1u);
  // A success clears the address.
  EXPECT_EQ(Post("password=s3cret&rnd=" + Encoded(Nonce(guess.body)), "127.0.0.2").Count("set-cookie"), 1u);
  EXPECT_EQ(FailuresOf(remote_), 0u);
}

TEST_F(RelayDiagnosticsPlugInTest, TheLockoutSettingsApplyAtEveryCheck) {
  StartWith("s3cret");
  // The settings are changed on a running server, row by row, and judged by the answer to the last
  // guess. In the third row two failures stay below three attempts and bring the form; the fourth
  // row adds the failure that locks.
  const struct {
    const char* attempts;
    const char* minutes;
    int failures;
    const char* lastStatus;
  } cases[] = {
      {"0", "1", 1, "401"}, // 0 acts as 1
      {"1", "1", 1, "401"}, {"3", "1", 2, "200"},
      {"3", "1", 3, "401"}, {"1", "0", 9, "200"}, // no duration: never locked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attempts) + "/" + c.minutes + " x" + std::to_string(c.failures));
    Setting("MaxLoginAttempts", c.attempts);
    Setting("LockoutDurationMinutes", c.minutes);
    Reply r;
    for (int i = 0; i < c.failures; ++i)
      r = Post("password=guess&rnd=" + Encoded(FreshNonce("127.0.0.2")), "127.0.0.2");
    EXPECT_EQ(r.status, c.lastStatus);
    // Clear the record for the next row.
    Setting("LockoutDurationMinutes", "0");
    EXPECT_EQ(
        Post("password=s3cret&rnd=" + Encoded(FreshNonce("127.0.0.2")), "127.0.0.2").Count("set-cookie"), 1u);
    ::unlink((jar_ + "127.0.0.2").c_str()); // a new browser: the next row's forms are no session's
  }
}

// Guesses spread over addresses still lock the whole login, at ten times the attempts.
TEST_F(RelayDiagnosticsPlugInTest, TheWholeLoginLocksAtTenTimesTheAttempts) {
  Setting("MaxLoginAttempts", "2");
  StartWith("s3cret");
  for (int host = 2; host <= 11; ++host) {
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 2; ++i)
      Post("password=guess&rnd=" + Encoded(FreshNonce(from.c_str())), from.c_str());
  }
  EXPECT_EQ(Fetch("/rd").status, "401");
  EXPECT_EQ(LogIn("s3cret", "127.0.0.1").status, "401");
  Advance(60000000);
  EXPECT_EQ(LogIn("s3cret").Count("set-cookie"), 1u);
}

TEST_F(RelayDiagnosticsPlugInTest, ASessionLastsExactlyTenMinutes) {
  StartWith("s3cret");
  const Reply login = LogIn("s3cret");
  ASSERT_EQ(login.Count("set-cookie"), 1u);
  // At exactly 600 seconds the session still serves the page; one microsecond later it does not.
  // The fetch in between shows that use does not extend it.
  Advance(600000000);
  EXPECT_EQ(Fetch("/RelayDiagnostics").body.rfind("<HTML>", 0), 0u);
  Advance(1);
  const Reply gone = Fetch("/RelayDiagnostics");
  EXPECT_NE(Nonce(gone.body), "");
  EXPECT_EQ(gone.Count("set-cookie"), 0u);
  // The expired session was dropped when it was presented, not merely refused.
  EXPECT_EQ(plugIn_->Sessions(), 0u);
}

TEST_F(RelayDiagnosticsPlugInTest, OnlyTheFirstSessionCookieOfTheRequestCounts) {
  StartWith("s3cret");
  // A cookie planted before the login is not what the login makes.
  const Reply login =
      Post("password=s3cret&rnd=" + Encoded(FreshNonce()), "127.0.0.1", "/rd' -b '" + kCookie + "=planted");
  const std::string session = After(login.Header("set-cookie"), kCookie + "=\"");
  ASSERT_TRUE(IsRandomText(session)) << login.Header("set-cookie");
  EXPECT_NE(session, "planted");
  // Goes past the cookie jar and sends a Cookie field written by hand, since the jar would not
  // send one name twice in a chosen order.
  const auto page = [&](const std::string& cookies) {
    return ReadReply(Curl("-i -k -H 'Cookie: " + cookies + "' '" + Url("/RelayDiagnostics", "https") + "'"));
  };
  // The value is accepted with quotes, as the server sets it, and without them in the next line.
  // The last two checks swap the order of a wrong and a right value: the first one decides, and a
  // later match does not help.
  EXPECT_EQ(page(kCookie + "=\"" + session + "\"").body.rfind("<HTML>", 0), 0u);
  EXPECT_EQ(page("other=1; " + kCookie + "=" + session).body.rfind("<HTML>", 0), 0u);
  EXPECT_NE(Nonce(page(kCookie + "=planted").body), "");
  EXPECT_NE(Nonce(page(kCookie + "=planted; " + kCookie + "=" + session).body), "");
  EXPECT_EQ(page(kCookie + "=" + session + "; " + kCookie + "=planted").body.rfind("<HTML>", 0), 0u);
}

TEST_F(RelayDiagnosticsPlugInTest, ActionsNeedTheirOwnPageAndTheSessionsFormToken) {
  StartWith("s3cret");
  // One question and one result are put into the queues, so that a refused action can be told from
  // one that was carried out.
  ASSERT_TRUE(
      FastQuestionCollection::The().AddFastQuestion(SerializedFastQuestion(5, 1, U8("q"), std::nullopt)));
  RawFastQuestionResultCollection::The().AddRawFastQuestionResult(
      {RawFastQuestionResultCollection::CompressInBatch, CopiedUString<UTF8>(U8("result"))});
  // The third step sends the session's token but names a foreign page as Referer; the last one
  // sends the cookie without a token. Each lacks just one of the two conditions, and both must be
  // refused with the queues untouched.
  const std::vector<Reply> steps =
      Browse({"get:/rd", "login:s3cret", "foreign:/cleanQC", "get:/rd", "get:/cleanQC"});
  EXPECT_EQ(steps[0].status, "200");
  EXPECT_EQ(steps[1].status, "200");
  EXPECT_NE(FormToken(steps[1].body), "");
  // A foreign Referer, even with the token; then the cookie alone, without the token.
  EXPECT_EQ(steps[2].status, "403");
  EXPECT_EQ(steps[4].status, "403");
  EXPECT_EQ(FastQuestionCollection::The().GetCollectionCount(), 1u);
  EXPECT_NE(RawFastQuestionResultCollection::The().GetResultCollectionSize(), 0u);
  // Continues the session of the earlier call from the same address and meets both conditions. The
  // odd capitals show that the action's path is matched without regard to case.
  const Reply cleaned = Browse({"action:/CLEANqc"})[0];
  EXPECT_EQ(cleaned.status, "200");
  EXPECT_EQ(cleaned.body, "Query Queues correctly cleaned up.");
  EXPECT_EQ(FastQuestionCollection::The().GetCollectionCount(), 0u);
  EXPECT_EQ(RawFastQuestionResultCollection::The().GetResultCollectionSize(), 0u);
  // A token of one session is not another's.
  const std::string token = FormToken(steps[1].body);
  // curl's jar is separate from the python3 browser's, so this request has a token but no session
  // and gets the login form. Only after LogIn is there a session to compare the token with, and
  // then the mismatch gives 403.
  EXPECT_EQ(Fetch("/cleanQC?rdt=" + Encoded(token)).status, "200"); // the jar holds no session: the form
  EXPECT_NE(Nonce(Fetch("/cleanQC?rdt=" + Encoded(token)).body), "");
  LogIn("s3cret");
  EXPECT_EQ(Fetch("/cleanQC?rdt=" + Encoded(token)).status, "403");
}

TEST_F(RelayDiagnosticsPlugInTest, TheProxyFetchesFromTheRelaysOwnServerOnly) {
  StartWith("s3cret");
  // After the login, four proxy requests: a relative path with an additional parameter, a full URL
  // of another host, a URL with no scheme, and no RequestUrl at all. Each must end at the relay's
  // own server.
  std::vector<Reply> steps =
      Browse({"get:/rd", "login:s3cret", "action:/rd-proxy?RequestUrl=cgi-bin/echo&x=1",
              "action:/rd-proxy?RequestUrl=https://elsewhere.example:1/cgi-bin/echo",
              "action:/rd-proxy?RequestUrl=//elsewhere.example/p", "action:/rd-proxy"});
  const std::string port = std::to_string(port_);
  // Lowers the case of whole bodies so that the spelling of field names does not matter. The
  // expected texts are lower case for the same reason, "%3a" among them.
  for (Reply& r : steps)
    for (char& c : r.body)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(steps[2].status, "200");
  EXPECT_EQ(steps[2].Header("x-frame-options"), "SAMEORIGIN");
  // The additional parameter x=1 is passed on, while RequestUrl and the form token that let the
  // action through do not appear in the forwarded target.
  EXPECT_EQ(steps[2].body.substr(0, steps[2].body.find('\n')), "/cgi-bin/echo?x=1");
  EXPECT_NE(steps[2].body.find("\nhost: localhost:" + port + "\n"), std::string::npos) << steps[2].body;
  EXPECT_NE(steps[2].body.find("\ncookie: "), std::string::npos); // the browser's fields pass
  // The Referer names the relay's own root, which the proxied request goes to: the endpoint's check of the
  // two against its Host passes.
  EXPECT_NE(steps[2].body.find("\nreferer: https://localhost:" + port + "/rd\n"), std::string::npos)
      << steps[2].body;
  // The foreign URL is treated as a plain path: its colons are encoded, the double slash shrinks
  // to one, and the Host below remains localhost with the test's port.
  EXPECT_EQ(steps[3].body.substr(0, steps[3].body.find('\n')),
            "/https%3a/elsewhere.example%3a1/cgi-bin/echo");
  EXPECT_NE(steps[3].body.find("\nhost: localhost:" + port + "\n"), std::string::npos);
  EXPECT_EQ(steps[4].body.substr(0, steps[4].body.find('\n')), "/elsewhere.example/p");
  EXPECT_EQ(steps[5].body.substr(0, steps[5].body.find('\n')), "/");
}

TEST(ProxyTargetURL, TheFormsRelativePathsAndOwnQueriesResolveBelowTheRoot) {
  const URL root(Ref("http://localhost:52311/"));
  // The query column is the rest of the browser's query. In the fourth row "a" is removed by the
  // first "..", the next two cannot climb above the root, "." is dropped, the space becomes %20,
  // and z=2 is joined to the path's own query with "&". A slash at the end is kept, as in "d/".
  const struct {
    const char* requestUrl;
    const char* query;
    const char* target;
  } cases[] = {
      {"cgi-bin/echo", "x=1", "http://localhost:52311/cgi-bin/echo?x=1"},
      {"../../cgi-bin/kventerprise/ClientRegister.exe?RequestType=GetComputerID", "",
       "http://localhost:52311/cgi-bin/kventerprise/ClientRegister.exe?RequestType=GetComputerID"},
      {"/cgi-bin/kventerprise/ClientRegister.exe", "RequestType=NotifyAllClients&Body=Register",
       "http://localhost:52311/cgi-bin/kventerprise/"
       "ClientRegister.exe?RequestType=NotifyAllClients&Body=Register"},
      {"a/../../../b/./c?k=v w", "z=2", "http://localhost:52311/b/c?k=v%20w&z=2"},
      {"../../cgi-bin/kventerprise/QRNGatherMirrorNew.exe/-gatherall", "",
       "http://localhost:52311/cgi-bin/kventerprise/QRNGatherMirrorNew.exe/-gatherall"},
      {"//elsewhere.example/p", "", "http://localhost:52311/elsewhere.example/p"},
      {"https://elsewhere.example:1/x", "", "http://localhost:52311/https%3A/elsewhere.example%3A1/x"},
      {"d/", "", "http://localhost:52311/d/"},
      {"..", "", "http://localhost:52311/"},
      {"", "", "http://localhost:52311/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestUrl);
    EXPECT_EQ(Str(ProxyTargetURL(root, Ref(c.requestUrl), c.query).UTextWithFragment()), c.target);
  }
}

TEST_F(RelayDiagnosticsPlugInTest, AProxiedPostForwardsNeitherItsBodyNorItsBodyFields) {
  // Without a password a loopback client needs no session and no token, so curl can use the proxy
  // directly over plain HTTP.
  StartWith("");
  const std::string big(1 << 20, 'b');
  TestSupport::WriteFileBytes(files_ / "big", big);
  // HTTP makes each field named by Connection valid for one hop only, which applies to X-Hop here.
  // X-Kept is not named and has to arrive.
  const Reply r = ReadReply(Curl("-i -H 'Connection: keep-alive, X-Hop' -H 'X-Hop: 1' -H 'X-Kept: 2' "
                                 "--data-binary @" +
                                 files_ / "big" + " '" + Url("/rd-proxy?RequestUrl=/p", "http") + "'"));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body.substr(0, r.body.find('\n')), "/p");
  EXPECT_NE(r.body.find("\nX-Kept: 2\n"), std::string::npos) << r.body;
  for (const char* dropped :
       {"\ncontent-length:", "\ncontent-type:", "\nx-hop:", "\nconnection: keep-alive, X"})
    EXPECT_EQ(r.body.find(dropped), std::string::npos) << dropped << "\n" << r.body;
  // The megabyte sent to the proxy stops there: the echo endpoint received no body bytes.
  EXPECT_NE(r.body.find("\nbody 0\n"), std::string::npos);
}

TEST_F(RelayDiagnosticsPlugInTest, WithoutAPasswordOnlyLoopbackIsServedAndNoLoginIsAsked) {
  StartWith("");
  const std::string refused = Str(RelayDiagnosticsNotAuthenticated().Ref());
  // All three kinds of request are refused to another address, including the proxy, which would
  // otherwise let a remote client send requests from the relay itself.
  for (const char* path : {"/rd", "/cleanQC", "/rd-proxy?RequestUrl=/p"}) {
    const Reply r = Fetch(path, "", "http", "127.0.0.2");
    EXPECT_EQ(r.status, "403");
    EXPECT_EQ(r.body, refused);
  }
  const Reply page = Fetch("/rd", "", "http");
  EXPECT_EQ(page.status, "200");
  EXPECT_EQ(page.body.rfind("<HTML><HEAD>", 0), 0u);
  // No login means no session, and so neither a form token in the page nor a cookie.
  EXPECT_EQ(page.body.find("rdt"), std::string::npos);
  EXPECT_EQ(page.Count("set-cookie"), 0u);
  EXPECT_EQ(page.Count("content-type"), 0u);
  EXPECT_EQ(page.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(Fetch("/cleanQC", "", "http").body, "Query Queues correctly cleaned up.");
  // Even when no token is asked for, the Referer is still checked, so a foreign page open in a
  // local browser cannot empty the queues.
  EXPECT_EQ(Fetch("/cleanQC", "-H 'Referer: http://elsewhere.example/'", "http").status, "403");
  EXPECT_EQ(Fetch("/rd-proxy?RequestUrl=/q", "", "https").body.substr(0, 3), "/q\n");
}

TEST_F(RelayDiagnosticsPlugInTest, AnAuthenticatingRelayWithoutPasswordRefusesOnlyTheProxy) {
  // Differs from the test above only in the authenticating flag. The page stays open to loopback,
  // and just the proxy is closed, although the request comes from 127.0.0.1.
  StartWith("", true, true);
  const Reply proxy = Fetch("/rd-proxy?RequestUrl=/p", "", "http");
  EXPECT_EQ(proxy.status, "403");
  EXPECT_EQ(proxy.Header("content-type"), "text/html");
  EXPECT_EQ(proxy.body, Str(RelayDiagnosticsNotAuthenticated().Ref()));
  EXPECT_EQ(Fetch("/rd", "", "http").status, "200");
}

TEST_F(RelayDiagnosticsPlugInTest, APasswordThatCannotBeRecoveredLetsNoOneIn) {
  const std::vector<std::string> lines =
      writer_.LinesDuring([&] { StartWith("{aes,1}bm90IGEgc3RvcmVkIGZvcm0="); });
  // The failure must not be taken for "no password set", which would open the page to loopback
  // without a login. A login is still demanded, and neither the stored text itself nor an empty
  // password satisfies it.
  EXPECT_TRUE(plugIn_->IsAuthenticationRequired());
  EXPECT_FALSE(plugIn_->IsValidLogin(U8("{aes,1}bm90IGEgc3RvcmVkIGZvcm0=")));
  EXPECT_FALSE(plugIn_->IsValidLogin(U8("")));
  // Exactly one line for the whole start. The text after the prefix is left open, and is printed
  // if the check fails.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("critical:An error occurred unobfuscating the password: ", 0), 0u) << lines[0];
  EXPECT_NE(Nonce(Fetch("/rd").body), "");
  EXPECT_EQ(LogIn("{aes,1}bm90IGEgc3RvcmVkIGZvcm0=").Count("set-cookie"), 0u);
}

TEST_F(RelayDiagnosticsPlugInTest, ThePageIsWellFormedAndShowsTheStatusInformation) {
  StartWith("s3cret");
  const std::vector<Reply> steps = Browse({"get:/rd", "login:s3cret", "get:/RelayDiagnostics"});
  for (const Reply& r : steps)
    EXPECT_EQ(r.status, "200"); // "200!" for a tag left open
  // The third page is fetched with the session of the second step, so it is the status page as a
  // returning browser sees it.
  const std::string& page = steps[2].body;
  EXPECT_EQ(page.rfind("<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>", 0), 0u);
  EXPECT_NE(page.find("href=\"../../Diagnostics/RelayDiagnostics.css\""), std::string::npos);
  EXPECT_NE(page.find("src=\"../../Diagnostics/RelayDiagnostics.js\""), std::string::npos);
  EXPECT_NE(page.find("(Version: 10.0.5.50)"), std::string::npos);
  EXPECT_NE(page.find("<hr><div class=\"sectiontitle\">Relay Status Information</div>"), std::string::npos);
  EXPECT_NE(page.find("Max Open File Limit:</div><div class=\"forminput\">"), std::string::npos);
}

} // namespace
