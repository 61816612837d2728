/*
 * Runs the HTTP client against peers on the loopback interface and judges it mainly by what the
 * peer received: the tests expect /echo to answer with the request text as its body, so fields are
 * counted there. Requests go through one-shot calls such as HTTPGet, or through an
 * HTTPRequestSender that is kept across requests. A sender is driven by HTTPRequest or by hand, in
 * the order StartRequest, Start, StartBody, ReceiveEnd, ReadResponse. Collected stores a response
 * for the checks, and the fixtures hold the settings, peers and certificates that a test needs.
 */
#include "net/HTTPRequest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoTestSetUp.h"
#include "log/RequirementFailure.h"
#include "net/Curl.h"
#include "net/LoopbackListenSupport.h"
#include "platform/ThreadGroup.h"
#include "support/HTTPPeer.h"
#include "support/LargestAllocation.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::HTTPPeer;
using TestSupport::Ref;
using TestSupport::Str;

// Status, reason, fields and body of one response.
class Collected : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode s, const UStringRef<UTF8>& r) override {
    status = s;
    reason = Str(r);
  }
  // One receiver serves the fields in turn, pointed at the newest string each time. The next
  // emplace_back may move the strings, so a field's value has to be complete before the next field
  // starts.
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    names.push_back(Str(name));
    values.emplace_back();
    return value_(values.back());
  }
  DataReceiver& StartBody() override { return body_(body); }
  // The name must match in case too, and the first of several equal names wins. A missing field
  // and an empty value look the same, so a test for "" proves only that there is no text.
  std::string Field(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name)
        return values[i];
    return "";
  }

  HTTP::StatusCode status = 0;
  std::string reason, body;
  std::vector<std::string> names, values;

private:
  StringReceiver value_, body_;
};

ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), s.data() + s.size());
}

URL Url(const std::string& text) {
  return URL(Ref(text));
}

// The search goes on one byte after each hit, so overlapping hits count: "aa" is found twice in
// "aaa". An empty part is found at every position, size + 1 times, so callers must leave such
// checks out.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class Environment : public ::testing::Environment {
public:
  // With SIGPIPE ignored, a write to a connection that the other side has closed comes back as an
  // error and does not end the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
};
// The initialiser runs before main, early enough for googletest to call SetUp ahead of the first
// test. Googletest owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class HTTPClient : public ::testing::Test {
protected:
  // Settings of the relay's file as client keys of "HTTPRequestSender".
  void SetSetting(const std::string& key, const std::string& value) {
    const std::string file = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(file,
                                "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_HTTPRequestSender_" +
                                    key + "]\nvalue = " + value + "\n");
    // Each call moves the file's time further ahead, now + 1001 and then at least now + 1002, so
    // two writes within one second still differ for a reader that goes by the modification time.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
  }

  // Declared before the peer, so it exists before the peer starts and goes away after it.
  TestSupport::SettingsRoot root_;
  HTTPPeer peer_{{"origin"}};
  int tick_ = 0;
};

TEST_F(HTTPClient, TheRequestAsThePeerSawIt) {
  Collected get;
  HTTPGet(Url(peer_.Url("/echo")), get);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.reason, "OK");
  // rfind from position 0 can match only at the start, so this tests a prefix. The same form is
  // used for the other request lines.
  EXPECT_EQ(get.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << get.body;
  EXPECT_EQ(Count(get.body, "Content-Type"), 0);
  EXPECT_EQ(Count(get.body, "Expect"), 0);
  EXPECT_EQ(get.Field("content-length"), std::to_string(get.body.size()));

  Collected post;
  HTTPPost(Url(peer_.Url("/echo")), Bytes("0123456789"), post);
  EXPECT_EQ(post.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(Count(post.body, "\r\nContent-Type: application/octet-stream\r\n"), 1) << post.body;
  EXPECT_EQ(Count(post.body, "\r\nContent-Length: 10\r\n"), 1);
  EXPECT_EQ(Count(post.body, "Expect"), 0);
  // The last 14 bytes are the empty line, 4 bytes, and the 10 of the body, so the body came as it
  // is with nothing after it.
  EXPECT_EQ(post.body.substr(post.body.size() - 14), "\r\n\r\n0123456789");

  HTTPHeaders typed;
  typed.Add(U8("content-TYPE"), U8("text/plain"));
  Collected own;
  HTTPPost(Url(peer_.Url("/echo")), Bytes("0123456789"), own, HTTPRequestOptions(), typed);
  // "ontent-T" is the part that "content-TYPE" and "Content-Type" share, so a single hit shows
  // that the default type was not sent beside the caller's.
  EXPECT_EQ(Count(own.body, "ontent-T"), 1) << own.body;
  EXPECT_EQ(Count(own.body, ": text/plain\r\n"), 1);

  Collected empty;
  // An empty body still announces its length, but the default content type is left out.
  HTTPPost(Url(peer_.Url("/echo")), ConstData(), empty);
  EXPECT_EQ(Count(empty.body, "Content-Type"), 0) << empty.body;
  EXPECT_EQ(Count(empty.body, "Content-Length: 0\r\n"), 1);

  Collected removed;
  HTTPDelete(Url(peer_.Url("/echo")), removed);
  EXPECT_EQ(removed.body.rfind("DELETE /echo HTTP/1.1\r\n", 0), 0u) << removed.body;

  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "five", "12345");
  Collected put;
  // The caller gives no length here, so the 5 has to come from the file.
  HTTPPut(Url(peer_.Url("/echo")), FileLocation(Ref(dir / "five")), put);
  EXPECT_EQ(put.body.rfind("PUT /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(Count(put.body, "\r\nContent-Length: 5\r\n"), 1) << put.body;
  EXPECT_EQ(put.body.substr(put.body.size() - 5), "12345");
}

TEST_F(HTTPClient, FieldsEncodingFoldingAndRedirects) {
  HTTPHeaders headers;
  headers.Add(U8("accept-encoding"), U8("gzip"));
  // The value holds both kinds of line break. Each must go out as a line break followed by a tab,
  // because a bare one would end the field and turn the rest into a line of its own.
  headers.Add(U8("X-Folded"), U8("one\ntwo\r\nthree"));
  Collected zipped;
  HTTPGet(Url(peer_.Url("/gzip")), zipped, HTTPRequestOptions(), headers);
  EXPECT_EQ(zipped.status, 200);
  // The body came back decoded: it is the request itself.
  EXPECT_EQ(zipped.body.rfind("GET /gzip HTTP/1.1\r\n", 0), 0u) << zipped.body;
  // The first letter is left out so that either spelling is found. The next check finds the field
  // only once in all, so the caller's header is not sent a second time.
  EXPECT_EQ(Count(zipped.body, "ccept-Encoding: gzip\r\n"), 1) << zipped.body;
  EXPECT_EQ(Count(zipped.body, "ccept-Encoding"), 1);
  EXPECT_EQ(Count(zipped.body, "X-Folded: one\r\n\ttwo\r\n\tthree\r\n"), 1) << zipped.body;

  Collected redirected;
  HTTPGet(Url(peer_.Url("/redirect302")), redirected);
  EXPECT_EQ(redirected.status, 200);
  // Collected appends fields and never clears them, so a first head passed on to it would still
  // show here.
  EXPECT_EQ(redirected.Field("x-first"), "") << "only the second head remains";
  EXPECT_EQ(redirected.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HTTPClient, AReusedSenderSharesItsConnectionAndForgetsTheLastRequest) {
  HTTPRequestOptions options;
  HTTPRequestSender sender(options);
  Collected first, second;
  options.range = U8("0-9");
  HTTPRequest(sender, HTTPMethod::GET, Url(peer_.Url("/echo")), DataReader::Empty(), 0, first, options,
              HTTPHeaders());
  // The sender is the same, so the range of the first request must be taken back when the option
  // is empty again.
  options.range = U8("");
  HTTPRequest(sender, HTTPMethod::GET, Url(peer_.Url("/echo")), DataReader::Empty(), 0, second, options,
              HTTPHeaders());
  EXPECT_EQ(Count(first.body, "Range: bytes=0-9\r\n"), 1) << first.body;
  EXPECT_EQ(Count(second.body, "Range"), 0) << second.body;
  // Equal client ports, as the peer reports them, are taken as proof of one shared connection.
  EXPECT_EQ(first.Field("x-peer-port"), second.Field("x-peer-port"));

  // One-shot requests never share a connection.
  Collected a, b;
  HTTPGet(Url(peer_.Url("/echo")), a);
  HTTPGet(Url(peer_.Url("/echo")), b);
  EXPECT_NE(a.Field("x-peer-port"), b.Field("x-peer-port"));
}

// A reused sender sets only the options that changed since its last request: each pair of requests shares
// the sender and its connection, and the second request shows its own options and none of the first's.
TEST_F(HTTPClient, AReusedSenderSendsEachRequestWithItsOwnOptionsOnly) {
  struct Request {
    // The defaults make a plain GET of /echo without options, so Request() as the second of a pair
    // asks whether an option goes away again.
    std::string path = "/echo";
    HTTPMethod method = HTTPMethod::GET;
    std::string agent, user, password, acceptEncoding;
  };
  // firstHas must occur once in the first answer, secondHas once in the second unless it is empty,
  // and secondLacks nowhere in the second.
  struct Case {
    const char* name;
    Request first, second;
    std::string firstHas, secondHas, secondLacks;
  };
  Request agent;
  agent.agent = "first-agent";
  Request otherAgent;
  otherAgent.agent = "second-agent";
  Request credentials;
  credentials.user = "u";
  credentials.password = "p";
  Request otherPassword = credentials;
  otherPassword.password = "q";
  Request otherUser;
  otherUser.user = "v";
  Request custom;
  custom.method = HTTPMethod::DELETE;
  Request encoded;
  encoded.acceptEncoding = "gzip";
  Request firstPath;
  firstPath.path = "/echo?first";
  Request secondPath;
  secondPath.path = "/echo?second";
  // Basic credentials join user and password with a colon before encoding, so a change in either
  // gives another token. A user without a password must not be sent with the password of the
  // request before.
  const Case cases[] = {
      {"another user agent", agent, otherAgent, "\r\nUser-Agent: first-agent\r\n",
       "\r\nUser-Agent: second-agent\r\n", "first-agent"},
      {"no user agent", agent, Request(), "\r\nUser-Agent: first-agent\r\n", "", "User-Agent"},
      {"no credentials", credentials, Request(), "\r\nAuthorization: Basic dTpw\r\n", "", "Authorization"},
      {"another password", credentials, otherPassword, "\r\nAuthorization: Basic dTpw\r\n",
       "\r\nAuthorization: Basic dTpx\r\n", "dTpw"},
      {"a user without a password", credentials, otherUser, "\r\nAuthorization: Basic dTpw\r\n",
       "\r\nAuthorization: Basic djo=\r\n", "dTpw"},
      {"a custom method, then GET", custom, Request(), "DELETE /echo HTTP/1.1\r\n", "GET /echo HTTP/1.1\r\n",
       "DELETE"},
      {"no accepted encoding", encoded, Request(), "ccept-Encoding: gzip\r\n", "", "ccept-Encoding"},
      {"another URL", firstPath, secondPath, "GET /echo?first HTTP/1.1\r\n", "GET /echo?second HTTP/1.1\r\n",
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair gets a new sender, so what one case leaves behind cannot reach the next.
    HTTPRequestOptions options;
    HTTPRequestSender sender(options);
    Collected answers[2];
    const Request* requests[2] = {&c.first, &c.second};
    for (int i = 0; i < 2; ++i) {
      const Request& r = *requests[i];
      // These three are assigned in both rounds, empty or not: the empty string is how the second
      // request drops what the first one set.
      options.userAgent = Ref(r.agent);
      options.userName = Ref(r.user);
      options.password = Ref(r.password);
      HTTPHeaders headers;
      if (!r.acceptEncoding.empty())
        headers.Add(U8("Accept-Encoding"), Ref(r.acceptEncoding));
      HTTPRequest(sender, r.method, Url(peer_.Url(r.path)), DataReader::Empty(), 0, answers[i], options,
                  headers);
      // Stops the test here, since the counts below mean nothing for an answer that is not an
      // echo.
      ASSERT_EQ(answers[i].status, 200);
    }
    EXPECT_EQ(Count(answers[0].body, c.firstHas), 1) << answers[0].body;
    if (!c.secondHas.empty()) {
      EXPECT_EQ(Count(answers[1].body, c.secondHas), 1) << answers[1].body;
    }
    EXPECT_EQ(Count(answers[1].body, c.secondLacks), 0) << answers[1].body;
    // Without this the pair could pass on two connections and say nothing about options carried
    // over on a shared one.
    EXPECT_EQ(answers[0].Field("x-peer-port"), answers[1].Field("x-peer-port"));
  }
}

TEST_F(HTTPClient, Errors) {
  // Port 1: nothing listens there.
  Collected none;
  try {
    HTTPGet(Url("http://127.0.0.1:1/"), none);
    ADD_FAILURE() << "no error";
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 7);
    EXPECT_EQ(Str(e.uwhat()).rfind("HTTP Error 7: Couldn't connect to server: ", 0), 0u) << Str(e.uwhat());
    // Some detail must follow the fixed text, but its wording is not compared.
    EXPECT_GT(Str(e.uwhat()).size(), std::string("HTTP Error 7: Couldn't connect to server: ").size());
  }

  Collected notFound;
  HTTPGet(Url(peer_.Url("/status/404")), notFound);
  EXPECT_EQ(notFound.status, 404) << "a receiver gets every status as it came";
  EXPECT_EQ(notFound.body, "status body");

  // A plain DataReceiver has no call that takes a status, so an unexpected one is raised as an
  // exception. That includes 204, although HTTP counts it as a success, and nothing of the body
  // may reach the sink.
  for (const int status : {404, 204}) {
    std::string body;
    StringReceiver sink(body);
    try {
      HTTPGet(Url(peer_.Url("/status/" + std::to_string(status))), sink);
      ADD_FAILURE() << "no error for " << status;
    } catch (const UnexpectedHTTPResponse& e) {
      EXPECT_EQ(e.StatusCode(), status);
      if (status == 404) {
        EXPECT_EQ(Str(e.uwhat()), "Unexpected HTTP response: 404 Not Found");
      }
    }
    EXPECT_EQ(body, "");
  }
}

TEST_F(HTTPClient, TheBodyAsAReaderAndAFailingReceiver) {
  HTTPRequestOptions options;
  HTTPRequestSender sender(options);
  // The request made by hand: Start gives method and URL, StartBody(0) announces an empty body
  // that StartReceiveAndEnd then completes, and ReceiveEnd closes the request. Only after that is
  // the response read.
  HTTPRequestReceiver& request = sender.StartRequest();
  request.Start(HTTPMethod::GET, Url(peer_.Url("/bytes/100000")));
  StartReceiveAndEnd(request.StartBody(0), ConstData());
  request.ReceiveEnd();
  HTTPResponseReader& response = sender.ReadResponse();
  EXPECT_EQ(response.StatusCode(), 200);
  DataReader& body = response.Body();
  unsigned char first[10];
  // Takes exactly 10 bytes, so the later read must go on at offset 10 and find the other 99990,
  // with nothing lost or repeated between the two ways of reading.
  body >> Data(first, first + sizeof first);
  EXPECT_FALSE(body.Finished());
  const std::string rest = ReadReader(body);
  EXPECT_TRUE(body.Finished());
  ASSERT_EQ(rest.size(), 100000u - 10u);
  // The byte at offset n is n % 251, so the last one, at 99999, is 101.
  EXPECT_EQ(static_cast<unsigned char>(rest.back()), 99999 % 251);

  // A receiver that fails inside the transfer raises its own error.
  class Refusing : public DataReceiver {
  public:
    void Start() override {}
    // Thrown while the transfer is running. The caller must get this very exception and not a
    // curl::Error about a transfer that was broken off.
    void Receive(ConstData) override { throw std::runtime_error("full"); }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
  } refusing;
  EXPECT_THROW(HTTPGet(Url(peer_.Url("/bytes/300000")), refusing), std::runtime_error);
}

// Checks a body of the peer's /bytes/N against its pattern without keeping it.
class PatternCheck : public DataReceiver {
public:
  void Start() override {}
  // bytes runs on across calls, so each byte is checked by its offset in the whole body however
  // the pieces are cut: offset 251 must be 0 again. The using declaration below keeps the base's
  // other Receive overloads visible, which this override would hide.
  void Receive(ConstData data) override {
    for (uint32_t i = 0; i < data.Length(); ++i, ++bytes)
      matches = matches && data.Start()[i] == bytes % 251;
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  uint64_t bytes = 0;
  bool matches = true;
};

// Until the socket holds at least the bytes given, unread; false after a minute.
bool WaitForUnread(int fd, int bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // FIONREAD tells how many bytes are waiting without taking any, so the client still reads all
    // of them.
    int unread = 0;
    // A failed query gives up at once, so false does not have to mean that the minute has passed.
    if (::ioctl(fd, FIONREAD, &unread) != 0)
      return false;
    if (unread >= bytes)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(HTTPClient, BodyBytesThatCameWithTheHeadAreNotCollected) {
  // The request goes out with its body; the response then fills the socket before the client reads the
  // head, so the read of the head finds far more body bytes waiting than one piece of libcurl. However the
  // body is read, no allocation comes near them: each piece goes to the reader as it is taken.
  constexpr uint64_t kBody = 4u << 20;
  for (const bool asReader : {false, true}) {
    SCOPED_TRACE(asReader ? "the DataReader face" : "ReadBody");
    HTTPRequestOptions options;
    HTTPRequestSender sender(options);
    HTTPRequestReceiver& request = sender.StartRequest();
    request.Start(HTTPMethod::POST, Url(peer_.Url("/bytes/" + std::to_string(kBody))));
    StartReceiveAndEnd(request.StartBody(1), Bytes("x"));
    request.ReceiveEnd();
    // Without this wait the head could arrive alone and the test would prove nothing. 96 KiB is
    // above the 64 KiB limit below, so gathering just the waiting bytes in one block would already
    // fail.
    ASSERT_TRUE(WaitForUnread(sender.Socket(), 96 * 1024));

    PatternCheck check;
    // The largest size is reset and watched only around the reading. The set-up before and the
    // checks after make allocations of their own, which must not count.
    TestSupport::largest = 0;
    TestSupport::watching = true;
    HTTPResponseReader& response = sender.ReadResponse();
    const HTTP::StatusCode status = response.StatusCode();
    // Both ways of taking the body end in the same check: pulled through a DataReader, or pushed
    // into the receiver by ReadBody.
    if (asReader)
      ReadReader(response.Body(), check);
    else
      response.ReadBody(check);
    TestSupport::watching = false;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(check.bytes, kBody);
    EXPECT_TRUE(check.matches);
    // libcurl passes at most 16 KiB to a write callback.
    EXPECT_LT(TestSupport::largest.load(), 64u * 1024u);
  }
}

TEST_F(HTTPClient, AReusedSenderDropsTheBodyNoOneRead) {
  HTTPRequestOptions options;
  HTTPRequestSender sender(options);
  Collected next;
  // Both rounds leave a body of 300000 bytes unread. The first is dropped by the next
  // StartRequest, the second by HTTPRequest after the loop; bytes left over would otherwise turn
  // up in a later answer.
  for (int round = 0; round < 2; ++round) {
    HTTPRequestReceiver& request = sender.StartRequest();
    request.Start(HTTPMethod::GET, Url(peer_.Url("/bytes/300000")));
    StartReceiveAndEnd(request.StartBody(0), ConstData());
    request.ReceiveEnd();
    // Only the status: the body's first piece stays where it came.
    EXPECT_EQ(sender.ReadResponse().StatusCode(), 200);
  }
  HTTPRequest(sender, HTTPMethod::GET, Url(peer_.Url("/echo")), DataReader::Empty(), 0, next, options,
              HTTPHeaders());
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << next.body.substr(0, 40);
  // The body is as long as its own head says, so nothing of the old body was added to it or taken
  // for it.
  EXPECT_EQ(next.Field("content-length"), std::to_string(next.body.size()));
}

TEST_F(HTTPClient, GetIntoAFileReplacesItOnlyOnSuccess) {
  TestSupport::TempDir dir;
  const std::string target = dir / "target";
  TestSupport::WriteFileBytes(target, "old");
  HTTPGet(Url(peer_.Url("/bytes/3000")), FileLocation(Ref(target)));
  const std::string got = TestSupport::ReadFileBytes(target);
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(static_cast<unsigned char>(got[2999]), 2999 % 251);
  // The target holds the 3000 bytes by now, and a failed request must leave them as they are.
  EXPECT_THROW(HTTPGet(Url(peer_.Url("/status/500")), FileLocation(Ref(target))), UnexpectedHTTPResponse);
  EXPECT_EQ(TestSupport::ReadFileBytes(target), got);
  // No helper file may stay beside the target, neither after the success nor after the failure.
  EXPECT_EQ(TestSupport::Entries(dir.Path()), std::vector<std::string>{"target"});
}

TEST_F(HTTPClient, TheRewindBufferLimitsWhatIsSentTwice) {
  // Allows 1 MiB for a body that may have to be sent again: the 100 KiB below fit, the 2 MiB do
  // not.
  SetSetting("PostBuffer_Bytes", "1048576");
  Collected small;
  const std::string body(100 * 1024, 's');
  // A 307 redirect keeps the method and the body, so the client has to send the same bytes a
  // second time.
  HTTPPost(Url(peer_.Url("/redirect307")), Bytes(body), small);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
  // The sizes are compared first because the subtraction is unsigned: for a shorter answer it
  // would wrap, and substr would throw instead of the check failing.
  EXPECT_EQ(small.body.size() > body.size() && small.body.substr(small.body.size() - body.size()) == body,
            true);

  const std::string large(2 * 1024 * 1024, 'l');
  Collected big;
  try {
    HTTPPost(Url(peer_.Url("/redirect307")), Bytes(large), big);
    ADD_FAILURE() << "a 2 MiB body was sent twice";
  } catch (const curl::Error& e) {
    EXPECT_TRUE(e.Code() == 65 || e.Code() == 42) << Str(e.uwhat());
  }

  // With no buffer at all even a GET, which has no body to repeat, ends in an error.
  SetSetting("PostBuffer_Bytes", "0");
  try {
    Collected any;
    HTTPGet(Url(peer_.Url("/echo")), any);
    ADD_FAILURE() << "no error without a rewind buffer";
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 42) << Str(e.uwhat());
  }
}

TEST_F(HTTPClient, InactivityTimeout) {
  HTTPRequestOptions options;
  // The interval lies between the two stalls, so /stall/1 gets through with its whole body and
  // /stall/3 is cut off.
  options.inactivityTimeout = TimeInterval(2000000);
  Collected passes;
  HTTPGet(Url(peer_.Url("/stall/1")), passes, options);
  EXPECT_EQ(passes.body, "abcd");
  Collected stalls;
  try {
    HTTPGet(Url(peer_.Url("/stall/3")), stalls, options);
    ADD_FAILURE() << "no time-out";
  } catch (const curl::Error& e) {
    EXPECT_EQ(Str(e.uwhat()), "HTTP Error 28: Timeout was reached");
  }
}

class Flag : public Interruptor {
public:
  // Called in the course of a transfer: returning means go on, throwing ends it with StopRequest.
  void ThrowOnStopRequest() const override {
    if (stop.load())
      throw StopRequest();
  }
  // Set by one thread and read by another, hence atomic.
  std::atomic<bool> stop{false};
};

TEST_F(HTTPClient, WithoutTimeoutOnlyTheInterruptorEndsAStall) {
  HTTPRequestOptions options;
  options.inactivityTimeout = HTTPRequestOptions::NoTimeout;
  Flag flag;
  // The options hold only a pointer, so the flag has to outlive the request.
  options.interruptor = &flag;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    flag.stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Collected stalled;
  // The stall of 60 seconds is far longer than the bound below, so only the flag can end it in
  // time. EXPECT_THROW also catches exceptions of other types, so join is reached in any case;
  // destroying a thread not yet joined would end the process.
  EXPECT_THROW(HTTPGet(Url(peer_.Url("/stall/60")), stalled, options), StopRequest);
  stopper.join();
  // The stop arrives at 3 s and ends the transfer within one wait of at most 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

TEST_F(HTTPClient, AHeadBeyondTheLimitEndsTheTransfer) {
  // libcurl refuses heads beyond 300 KiB on its own (error 56); below that the sender's limit holds.
  for (const char* kib : {"900", "200"}) {
    // Each head is larger than the limit set for it: 900 KiB against 800, and 200 KiB against 150.
    HTTPRequestSender::SetResponseHeadLimit(kib[0] == '9' ? 800u * 1024u : 150u * 1024u);
    Collected big;
    try {
      HTTPGet(Url(peer_.Url(std::string("/bigheads/") + kib)), big);
      ADD_FAILURE() << kib << " KiB of header lines were taken";
    } catch (const curl::Error& e) {
      // Error 56 is accepted for the 900 KiB head only. At 200 KiB libcurl's own bound is not
      // reached, so the sender's limit must be what stopped it.
      EXPECT_TRUE(e.Code() == 23 || (kib[0] == '9' && e.Code() == 56)) << Str(e.uwhat());
    }
  }
  // The limit is set through a static function and holds for later senders too, so it is raised
  // again. The 200 KiB head refused a moment ago must now pass with every field.
  HTTPRequestSender::SetResponseHeadLimit(800u * 1024u);
  Collected fine;
  HTTPGet(Url(peer_.Url("/bigheads/200")), fine);
  EXPECT_EQ(fine.body, "small");
  EXPECT_EQ(fine.names.size(), 202u);
}

} // namespace

namespace {

using TestSupport::RunCommand;

// Returns null if the file cannot be opened or holds no certificate. The caller owns the result
// and releases it with X509_free.
X509* ReadCertificate(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* x = f == nullptr ? nullptr : PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (f != nullptr)
    std::fclose(f);
  return x;
}

// As above, released with EVP_PKEY_free. No passphrase callback is given, which works because the
// keys are written without encryption (-nodes).
EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  EVP_PKEY* k = f == nullptr ? nullptr : PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (f != nullptr)
    std::fclose(f);
  return k;
}

// A server certificate for 127.0.0.1, an unrelated one, and a client leaf signed by a chain certificate.
struct ClientTLSFiles {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  TestSupport::TempDir dir;
  std::string cert = dir / "server.pem", key = dir / "server.key", other = dir / "other.pem";
  std::string chain = dir / "chain.pem", chainKey = dir / "chain.key";
  std::string client = dir / "client.pem", clientKey = dir / "client.key";
  bool made = false;
  ClientTLSFiles() {
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 ";
    // The commands are joined with &&, so the first failure skips the rest and leaves made false.
    // The chain certificate comes before the client's, which is signed with its key. The server
    // certificate carries its address as an IP subjectAltName, which the host check needs for a
    // URL with an address, and it is self-signed, so the same file can serve as the CA.
    made = RunCommand(req + "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                      " -out " + cert)
                   .status == 0 &&
           RunCommand(req + "-subj /CN=other -keyout " + dir / "other.key" + " -out " + other).status == 0 &&
           RunCommand(req + "-subj /CN=qrnchain -keyout " + chainKey + " -out " + chain).status == 0 &&
           RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=qrnclient -keyout " + clientKey +
                      " -out " + dir / "client.csr")
                   .status == 0 &&
           RunCommand("openssl x509 -req -days 2 -in " + dir / "client.csr" + " -CA " + chain + " -CAkey " +
                      chainKey + " -CAcreateserial -out " + client)
                   .status == 0;
  }
};

class HTTPSClient : public ::testing::Test {
protected:
  // A constructor cannot use ASSERT, so it leaves the result in made; a failure here makes
  // googletest skip the test body.
  void SetUp() override { ASSERT_TRUE(files_.made) << "openssl could not make the certificates"; }
  TestSupport::SettingsRoot root_;
  ClientTLSFiles files_;
};

TEST_F(HTTPSClient, ServerVerification) {
  HTTPPeer peer({"tls", files_.cert, files_.key});
  HTTPRequestOptions options;
  options.caFile = FileLocation(Ref(files_.cert));
  Collected good;
  HTTPGet(Url(peer.Url("/echo", "https")), good, options);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);

  // The server stays the same and only the CA changes, to a self-signed certificate that has
  // nothing to do with it.
  options.caFile = FileLocation(Ref(files_.other));
  try {
    Collected bad;
    HTTPGet(Url(peer.Url("/echo", "https")), bad, options);
    ADD_FAILURE() << "a wrong CA verified the server";
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.Code(), 60) << Str(e.uwhat());
  }

  // One more trusted certificate in the context's store does as well as a CA file.
  X509* trusted = ReadCertificate(files_.cert);
  ASSERT_NE(trusted, nullptr);
  // caFile still names the unrelated certificate, so the request can succeed only through this
  // one.
  options.trustedCertificate = trusted;
  Collected viaStore;
  HTTPGet(Url(peer.Url("/echo", "https")), viaStore, options);
  EXPECT_EQ(viaStore.status, 200);

  // A verification callback that refuses fails the handshake.
  options.verifyCallback = [](X509_STORE_CTX*, void* argument) {
    // The count comes in through the untyped argument set below. It shows that the callback was
    // really asked and that the failure has no other cause.
    ++*static_cast<int*>(argument);
    return false;
  };
  int calls = 0;
  options.verifyCallbackArgument = &calls;
  Collected refused;
  // The trusted certificate is still set, as in the request that just succeeded; the refusing
  // callback is the only difference.
  EXPECT_THROW(HTTPGet(Url(peer.Url("/echo", "https")), refused, options), curl::Error);
  EXPECT_GE(calls, 1);
  // Freed only after the last request, as the options still hold the pointer until then.
  X509_free(trusted);
}

TEST_F(HTTPSClient, AReusedSenderVerifiesAsEachRequestAsks) {
  HTTPPeer peer({"tls", files_.cert, files_.key});
  HTTPRequestOptions options;
  HTTPRequestSender sender(options);
  const auto get = [&](Collected& answer) {
    HTTPRequest(sender, HTTPMethod::GET, Url(peer.Url("/echo", "https")), DataReader::Empty(), 0, answer,
                options, HTTPHeaders());
  };
  // Starting without verification matters: the sender then has a working connection to this peer
  // that no later request may use as proof of who the peer is.
  options.verifyPeer = false;
  options.verifyHost = false;
  Collected unverified;
  get(unverified);
  EXPECT_EQ(unverified.status, 200);

  // Verification on again, without a CA that knows the server: refused.
  options.verifyPeer = true;
  options.verifyHost = true;
  Collected refused;
  EXPECT_THROW(get(refused), curl::Error);

  options.caFile = FileLocation(Ref(files_.cert));
  Collected good;
  get(good);
  EXPECT_EQ(good.status, 200);
  // The other direction: a verification that succeeded with the right CA must not count for a
  // request that brings another one.
  options.caFile = FileLocation(Ref(files_.other));
  Collected wrongCA;
  EXPECT_THROW(get(wrongCA), curl::Error);
}

TEST_F(HTTPSClient, TLS12FloorAllowsTLS13AndClientCertificatesReachTheServer) {
  // The peer takes its port on the command line; held here, no other test gets it meanwhile (openssl
  // s_server binds with SO_REUSEADDR).
  const TestSupport::HeldPort held;
  const uint16_t port = held.Port();
  const std::string log = files_.dir / "s_server.log";
  // The server speaks TLS 1.3 only and asks for a client certificate without insisting on one
  // (-verify 1), so a good answer alone does not prove that it was sent. It runs in the background
  // with its output in the log, and echo $! gives the process number for the kill.
  const std::string command =
      "openssl s_server -quiet -www -tls1_3 -verify 1 -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
      files_.cert + " -key " + files_.key + " > " + log + " 2>&1 & echo $!";
  const std::string pid = RunCommand(command).output;
  const auto stopServer = [&] { RunCommand("kill " + pid); };
  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (!up && std::chrono::steady_clock::now() < deadline) {
    // A connection that is accepted shows that the server listens; it is closed at once and tried
    // again every 50 ms until then.
    const int fd = TestSupport::ConnectFrom("127.0.0.1", port);
    up = fd >= 0;
    if (up)
      ::close(fd);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  HTTPRequestOptions options;
  options.caFile = FileLocation(Ref(files_.cert));
  // Asks for 1.2 or later. Pinning the version to exactly 1.2 would fail against this server.
  options.requireTLS12 = true;
  X509* client = ReadCertificate(files_.client);
  X509* chain = ReadCertificate(files_.chain);
  EVP_PKEY* key = ReadKey(files_.clientKey);
  // The options take plain pointers, so the two certificates and the key are freed only at the
  // end, after the request.
  options.clientCertificate = client;
  options.clientChainCertificate = chain;
  options.clientPrivateKey = key;
  Collected page;
  // Caught here so that the background server is stopped also when the request fails.
  try {
    HTTPGet(Url("https://127.0.0.1:" + std::to_string(port) + "/"), page, options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  stopServer();
  EXPECT_EQ(page.status, 200);
  // The page that s_server returns with -www describes the session, including its protocol
  // version.
  EXPECT_NE(page.body.find("TLSv1.3"), std::string::npos) << page.body;
  const std::string seen = TestSupport::ReadFileBytes(log);
  // The log names the certificates the server was shown. Both must be there: with the leaf alone
  // it could not follow the chain to its signer.
  EXPECT_NE(seen.find("CN = qrnclient"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CN = qrnchain"), std::string::npos) << seen;
  X509_free(client);
  X509_free(chain);
  EVP_PKEY_free(key);
}

class HTTPProxy : public ::testing::Test {
protected:
  TestSupport::SettingsRoot root_;
  HTTPPeer origin_{{"origin"}};
  // User and password contain a space and an "@", which cannot stand unescaped in the credentials
  // of a URL.
  HTTPPeer proxy_{{"proxy", "a b", "p@q"}};
};

class LocalProxy : public ProxyInfo {
public:
  explicit LocalProxy(int port) : port_(port) {}
  UStringRef<UTF8> GetProxyServer() const override { return U8("127.0.0.1"); }
  UStringRef<UTF8> GetProxyUser() const override { return U8("a b"); }
  UStringRef<UTF8> GetProxyPass() const override { return U8("p@q"); }
  int GetProxyPort() const override { return port_; }
  UStringRef<UTF8> GetProxyAuthMethod() const override { return U8("Basic, NTLM"); }
  UStringRef<UTF8> GetProxyExceptionList() const override { return U8(""); }
  bool GetProxyUseForDownstream() const override { return true; }
  bool GetProxyUseSecureTunnel() const override { return false; }

private:
  int port_;
};

TEST_F(HTTPProxy, CredentialsConnectionCloseAndGoingDirectAgain) {
  HTTPRequestOptions options;
  // The LocalProxy is a temporary that is gone after this statement, so SetProxy has to take over
  // all it needs during the call.
  options.SetProxy(LocalProxy(proxy_.Port()));
  // The space becomes %20 and the "@" of the password %40; the ":" and "@" left over are the
  // separators. An unescaped "@" would end the credentials too early.
  EXPECT_EQ(Str(options.proxy.Ref()), "a%20b:p%40q@127.0.0.1:" + std::to_string(proxy_.Port()));
  HTTPRequestSender sender(options);
  Collected proxied;
  HTTPRequest(sender, HTTPMethod::GET, Url(origin_.Url("/echo")), DataReader::Empty(), 0, proxied, options,
              HTTPHeaders());
  EXPECT_EQ(proxied.status, 200) << proxied.body;
  EXPECT_EQ(proxied.Field("x-via-proxy"), "1");
  // A request through the proxy asks for the connection to be closed unless keepAliveThroughProxy
  // is set, as the next request does.
  EXPECT_EQ(Count(proxied.body, "\r\nConnection: close\r\n"), 1) << proxied.body;
  EXPECT_EQ(Count(proxied.body, "\r\nProxy-Authorization: Basic "), 1);

  options.keepAliveThroughProxy = true;
  Collected kept;
  HTTPRequest(sender, HTTPMethod::GET, Url(origin_.Url("/echo")), DataReader::Empty(), 0, kept, options,
              HTTPHeaders());
  EXPECT_EQ(kept.Field("x-via-proxy"), "1");
  EXPECT_EQ(Count(kept.body, "Connection: close"), 0) << kept.body;

  // The same sender must now reach the origin directly, and the proxy's credentials must not go
  // along to it.
  options.proxy = U8("");
  Collected direct;
  HTTPRequest(sender, HTTPMethod::GET, Url(origin_.Url("/echo")), DataReader::Empty(), 0, direct, options,
              HTTPHeaders());
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.Field("x-via-proxy"), "") << direct.body;
  EXPECT_EQ(Count(direct.body, "Proxy-Authorization"), 0);
}

TEST_F(HTTPProxy, TunnelToATLSPeer) {
  ClientTLSFiles files;
  ASSERT_TRUE(files.made);
  HTTPPeer tls({"tls", files.cert, files.key});
  HTTPRequestOptions options;
  options.SetProxy(LocalProxy(proxy_.Port()));
  // Through a tunnel the proxy only passes encrypted bytes on, so it can neither add its field to
  // the answer nor leave its mark in the request.
  options.proxyTunnel = true;
  // The handshake is with the origin at the far end of the tunnel, so it is the origin's
  // certificate that has to be verified.
  options.caFile = FileLocation(Ref(files.cert));
  Collected tunnelled;
  HTTPGet(Url(tls.Url("/echo", "https")), tunnelled, options);
  EXPECT_EQ(tunnelled.status, 200);
  EXPECT_EQ(tunnelled.Field("x-via-proxy"), "") << "the origin answered through the tunnel";
  EXPECT_EQ(Count(tunnelled.body, "Proxy-Authorization"), 0) << "credentials stay with the proxy";
}

} // namespace
