/*
 * Exercises the HTTP client calls end to end against a test peer that each test starts afresh. On
 * /echo the peer answers with the request it received, so checks on a response body there are
 * checks on the bytes that were sent. Responses arrive through a collecting receiver, which lets a
 * test look at status, fields and body after the call returns, while failures surface as
 * exceptions. Two kinds of state outlive a single test: the signal and crypto set-up made once per
 * process, and the response head limit, which is set through a static member.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoTestSetUp.h"
#include "httpserver/HTTPRequest.h"
#include "log/RequirementFailure.h"
#include "net/Curl.h"
#include "platform/ThreadGroup.h"
#include "support/HTTPPeer.h"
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
  // Names and values grow in step, so index i in both belongs to the same field. The receiver is
  // aimed at the newest string on each call because growing the vector can move the earlier ones.
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    names.push_back(Str(name));
    values.emplace_back();
    return value_(values.back());
  }
  DataReceiver& StartBody() override { return body_(body); }
  // Compares names exactly, case included, and returns the first match of a repeated field. An
  // absent field and one with an empty value both give an empty string.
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

// Hands over pointers into s, so s must outlive their use. A temporary argument is enough inside a
// call such as HTTPPost(..., Bytes("0123456789"), post), since it lives until the whole expression
// ends.
ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), s.data() + s.size());
}

URL Url(const std::string& text) {
  return URL(Ref(text));
}

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class Environment : public ::testing::Environment {
public:
  // Writing to a socket whose other end has closed raises SIGPIPE, which by default would kill the
  // whole test process instead of failing one call.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
};
// Registration happens during static initialisation, before the tests run; the framework then owns
// and deletes the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class HTTPClient : public ::testing::Test {
protected:
  // Settings of the relay's file as client keys of "HTTPRequestSender".
  void SetSetting(const std::string& key, const std::string& value) {
    const std::string file = root_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(file, "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_HTTPRequestSender_" +
                                          key + "]\nvalue = " + value + "\n");
    // Gives every write a later modification time than the one before, even within the same
    // second: the first call stamps now + 1001, the second now + 1002. A reader that compares
    // times can then notice the change.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
  }

  TestSupport::SettingsRoot root_;
  HTTPPeer peer_{{"origin"}};
  int tick_ = 0;
};

TEST_F(HTTPClient, TheRequestAsThePeerSawIt) {
  Collected get;
  HTTPGet(Url(peer_.Url("/echo")), get);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.reason, "OK");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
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
  // The last 14 bytes are the 4 that end the head plus the 10 of the body, so nothing follows the
  // payload.
  EXPECT_EQ(post.body.substr(post.body.size() - 14), "\r\n\r\n0123456789");

  HTTPHeaders typed;
  typed.Add(U8("content-TYPE"), U8("text/plain"));
  Collected own;
  HTTPPost(Url(peer_.Url("/echo")), Bytes("0123456789"), own, HTTPRequestOptions(), typed);
  // The fragment fits both "Content-Type" and "content-TYPE". A count of one shows that the
  // caller's field took the place of the default instead of joining it.
  EXPECT_EQ(Count(own.body, "ontent-T"), 1) << own.body;
  EXPECT_EQ(Count(own.body, ": text/plain\r\n"), 1);

  Collected empty;
  HTTPPost(Url(peer_.Url("/echo")), ConstData(), empty);
  EXPECT_EQ(Count(empty.body, "Content-Type"), 0) << empty.body;
  EXPECT_EQ(Count(empty.body, "Content-Length: 0\r\n"), 1);

  Collected removed;
  HTTPDelete(Url(peer_.Url("/echo")), removed);
  EXPECT_EQ(removed.body.rfind("DELETE /echo HTTP/1.1\r\n", 0), 0u) << removed.body;

  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "five", "12345");
  Collected put;
  HTTPPut(Url(peer_.Url("/echo")), FileLocation(Ref(dir / "five")), put);
  EXPECT_EQ(put.body.rfind("PUT /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(Count(put.body, "\r\nContent-Length: 5\r\n"), 1) << put.body;
  EXPECT_EQ(put.body.substr(put.body.size() - 5), "12345");
}

TEST_F(HTTPClient, FieldsEncodingFoldingAndRedirects) {
  HTTPHeaders headers;
  headers.Add(U8("accept-encoding"), U8("gzip"));
  headers.Add(U8("X-Folded"), U8("one\ntwo\r\nthree"));
  Collected zipped;
  HTTPGet(Url(peer_.Url("/gzip")), zipped, HTTPRequestOptions(), headers);
  EXPECT_EQ(zipped.status, 200);
  // The body came back decoded: it is the request itself.
  EXPECT_EQ(zipped.body.rfind("GET /gzip HTTP/1.1\r\n", 0), 0u) << zipped.body;
  // The match needs a capital E, which the name passed in lacks, so the line was not sent in the
  // caller's spelling.
  EXPECT_EQ(Count(zipped.body, "ccept-Encoding: gzip\r\n"), 1) << zipped.body;
  EXPECT_EQ(Count(zipped.body, "ccept-Encoding"), 1);
  // A bare LF and a CRLF inside the value both become CRLF plus a tab, keeping the later parts
  // continuation lines rather than fields of their own.
  EXPECT_EQ(Count(zipped.body, "X-Folded: one\r\n\ttwo\r\n\tthree\r\n"), 1) << zipped.body;

  Collected redirected;
  HTTPGet(Url(peer_.Url("/redirect302")), redirected);
  EXPECT_EQ(redirected.status, 200);
  // Collected never clears its names, so a field delivered from the redirect response would still
  // be found here.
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
  options.range = U8("");
  HTTPRequest(sender, HTTPMethod::GET, Url(peer_.Url("/echo")), DataReader::Empty(), 0, second, options,
              HTTPHeaders());
  EXPECT_EQ(Count(first.body, "Range: bytes=0-9\r\n"), 1) << first.body;
  EXPECT_EQ(Count(second.body, "Range"), 0) << second.body;
  // Equal client ports as seen by the peer mean that both requests travelled over one connection.
  EXPECT_EQ(first.Field("x-peer-port"), second.Field("x-peer-port"));

  // One-shot requests never share a connection.
  Collected a, b;
  HTTPGet(Url(peer_.Url("/echo")), a);
  HTTPGet(Url(peer_.Url("/echo")), b);
  EXPECT_NE(a.Field("x-peer-port"), b.Field("x-peer-port"));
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
    // Some detail must follow the fixed prefix; its wording is left open.
    EXPECT_GT(Str(e.uwhat()).size(), std::string("HTTP Error 7: Couldn't connect to server: ").size());
  }

  Collected notFound;
  HTTPGet(Url(peer_.Url("/status/404")), notFound);
  EXPECT_EQ(notFound.status, 404) << "a receiver gets every status as it came";
  EXPECT_EQ(notFound.body, "status body");

  // A plain data sink has nowhere to put a status, so even 204, a success code, is reported as an
  // exception, and the sink stays empty.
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

TEST_F(HTTPClient, GetIntoAFileReplacesItOnlyOnSuccess) {
  TestSupport::TempDir dir;
  const std::string target = dir / "target";
  TestSupport::WriteFileBytes(target, "old");
  HTTPGet(Url(peer_.Url("/bytes/3000")), FileLocation(Ref(target)));
  const std::string got = TestSupport::ReadFileBytes(target);
  ASSERT_EQ(got.size(), 3000u);
  // Byte i of the peer's data is i % 251, here 238. The cast matters where char is signed, as the
  // value would otherwise read as -18.
  EXPECT_EQ(static_cast<unsigned char>(got[2999]), 2999 % 251);
  EXPECT_THROW(HTTPGet(Url(peer_.Url("/status/500")), FileLocation(Ref(target))), UnexpectedHTTPResponse);
  EXPECT_EQ(TestSupport::ReadFileBytes(target), got);
  // After one success and one failure the directory holds just the target, so no temporary file is
  // left behind.
  EXPECT_EQ(TestSupport::Entries(dir.Path()), std::vector<std::string>{"target"});
}

TEST_F(HTTPClient, TheRewindBufferLimitsWhatIsSentTwice) {
  SetSetting("PostBuffer_Bytes", "1048576");
  Collected small;
  const std::string body(100 * 1024, 's');
  // A 307 redirect keeps method and body, so the client must send the body again. These 100 KiB
  // fit the 1 MiB buffer; the 2 MiB below do not.
  HTTPPost(Url(peer_.Url("/redirect307")), Bytes(body), small);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
  // Checks the size first so that the subtraction cannot wrap, and compares to a bool so that a
  // failure does not print the whole body.
  EXPECT_EQ(small.body.size() > body.size() && small.body.substr(small.body.size() - body.size()) == body, true);

  const std::string large(2 * 1024 * 1024, 'l');
  Collected big;
  try {
    HTTPPost(Url(peer_.Url("/redirect307")), Bytes(large), big);
    ADD_FAILURE() << "a 2 MiB body was sent twice";
  } catch (const curl::Error& e) {
    // libcurl's 65 means the data could not be rewound, 42 that a callback aborted the transfer.
    EXPECT_TRUE(e.Code() == 65 || e.Code() == 42) << Str(e.uwhat());
  }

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
  options.inactivityTimeout = TimeInterval(2000000);
  Collected passes;
  // The limit lies between the two stalls: this one ends in time, while /stall/3 runs into it.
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
  void ThrowOnStopRequest() const override {
    if (stop.load())
      throw StopRequest();
  }
  // Atomic because the stopping thread writes it while the transfer reads it.
  std::atomic<bool> stop{false};
};

TEST_F(HTTPClient, WithoutTimeoutOnlyTheInterruptorEndsAStall) {
  HTTPRequestOptions options;
  options.inactivityTimeout = HTTPRequestOptions::NoTimeout;
  Flag flag;
  options.interruptor = &flag;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    flag.stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Collected stalled;
  EXPECT_THROW(HTTPGet(Url(peer_.Url("/stall/60")), stalled, options), StopRequest);
  // EXPECT_THROW also catches exceptions of other types, so the join is reached either way;
  // destroying a joinable thread would terminate the process.
  stopper.join();
  // The stop arrives at 3 s and ends the transfer within one wait of at most 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

TEST_F(HTTPClient, AHeadBeyondTheLimitEndsTheTransfer) {
  // libcurl refuses heads beyond 300 KiB on its own (error 56); below that the sender's limit holds.
  for (const char* kib : {"900", "200"}) {
    // Each limit lies below its head size: 800 KiB for the 900 KiB head, 150 KiB for the 200 KiB
    // one.
    HTTPRequestSender::SetResponseHeadLimit(kib[0] == '9' ? 800u * 1024u : 150u * 1024u);
    Collected big;
    try {
      HTTPGet(Url(peer_.Url(std::string("/bigheads/") + kib)), big);
      ADD_FAILURE() << kib << " KiB of header lines were taken";
    } catch (const curl::Error& e) {
      // Code 23 is libcurl's report that a write callback refused data. Code 56 is accepted for
      // the larger head only.
      EXPECT_TRUE(e.Code() == 23 || (kib[0] == '9' && e.Code() == 56)) << Str(e.uwhat());
    }
  }
  // The limit outlasts the loop, so it must be raised again before the same 200 KiB head can pass.
  HTTPRequestSender::SetResponseHeadLimit(800u * 1024u);
  Collected fine;
  HTTPGet(Url(peer_.Url("/bigheads/200")), fine);
  EXPECT_EQ(fine.body, "small");
  EXPECT_EQ(fine.names.size(), 202u);
}

} // namespace
