// The server loop on loopback, against clients no one here wrote (curl, openssl s_client, python3 for raw,
// slow, pipelined and idle clients). 127.0.0.2 counts as a client from elsewhere.

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "httpserver/HTTPClientWriter.h"
#include "httpserver/HTTPServerTestSupport.h"

namespace {

using namespace HTTPServerTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST_F(ServerLoop, DispatchesToPlugInsFilesAndErrorAnswers) {
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "plug-in answer"); });
  Start<HookedServer>();
  const struct {
    std::string request;
    std::string status;
    std::string body; // empty: not checked
  } cases[] = {
      {"GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "plug-in answer"},
      {"GET /TEST/echo/below HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "plug-in answer"},
      {"GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "body-3"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /f3 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /forbidden/f3 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Forbidden", ""},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const RawResult r = Raw(c.request);
    EXPECT_EQ(StatusLine(r.response), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(Body(r.response), c.body);
    }
  }
  // Taken by the hook: no answer at all, and no access-log line.
  const RawResult taken = Raw("GET /external/x HTTP/1.1\r\nHost: x\r\n\r\n", 1.0);
  EXPECT_EQ(taken.state, "open");
  EXPECT_EQ(taken.response, "");
  Stop();
  const std::string log = AccessLog();
  EXPECT_EQ(Count(log, " GET /test/echo\n"), 1u) << log;
  EXPECT_EQ(Count(log, " GET /f3\n"), 1u) << log;
  EXPECT_EQ(Count(log, " POST /f3\n"), 1u) << log;
  EXPECT_EQ(Count(log, " -- 127.0.0.1 "), 6u) << log;
  EXPECT_EQ(log.find("external"), std::string::npos) << log;
  EXPECT_EQ(log.find(" GET x\n"), std::string::npos) << log;
}

TEST_F(ServerLoop, WithoutFileServingPathsWithoutPlugInGet501) {
  configuration_.ServeFiles = false;
  Start();
  EXPECT_EQ(StatusLine(Raw("GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n").response), "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(StatusLine(Raw("POST /f1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").response),
            "HTTP/1.1 501 Not Implemented");
}

TEST_F(ServerLoop, MalformedHeadsAreAnsweredAndTheirConnectionEnds) {
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"get / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"GET /f1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /f1 HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long"},
      // A CR without LF ends no line: a forwarding peer could read the head differently.
      {"GET /f1 HTTP/1.1\rHost: x\r\r", "HTTP/1.1 400 Bad Request"},
      {"GET /f1 HTTP/1.1\r\nHost: x\n\rX: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /f1 HTTP/1.1\r\nHost: x\r\n\r", "HTTP/1.1 400 Bad Request"},
      // Control bytes in the target would reach the logs.
      {"GET /hello.txt\x1b[2J\x1b[31mFAKE HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("GET /x") + '\0' + "NUL\vVT HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /f1\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A second request follows at once: it must not be answered.
    const RawResult r = Raw(c.request + "GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n", 3.0);
    EXPECT_EQ(StatusLine(r.response), c.status);
    EXPECT_EQ(Count(r.response, "HTTP/1.1 "), 1u);
    EXPECT_EQ(r.state, "closed");
  }
}

// Only the client's bytes and the peer's reading of them decide where a request ends: a body that nothing
// reads is passed over (or the connection ends), never answered as a further request.
TEST_F(ServerLoop, RequestBoundariesFollowTheDeclaredBody) {
  Register("test/upload", [](HTTPPlugInInterface& i) {
    std::string body;
    unsigned char bytes[4096];
    while (!i.Finished()) {
      Buffer buffer(Data(bytes, sizeof bytes));
      i >> buffer;
      body.append(reinterpret_cast<const char*>(bytes), buffer.WrittenLength());
    }
    Answer(i, "got " + body);
  });
  Register("test/ignore", [](HTTPPlugInInterface& i) { Answer(i, "ignored"); });
  Start();
  const std::string smuggled = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto withBody = [](const std::string& start, const std::string& body) {
    return start + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> bodies; // of the 200 answers, in order; nothing else is answered
    std::string state;
  } cases[] = {
      {"a file's unread body is passed over",
       withBody("GET /f1 HTTP/1.1\r\nHost: x\r\n", smuggled) + next,
       {"body-1", "body-3"},
       "open"},
      {"across several reads",
       withBody("GET /f1 HTTP/1.1\r\nHost: x\r\n", std::string(5000, 'a') + smuggled) + next,
       {"body-1", "body-3"},
       "open"},
      {"a body over 64 KiB ends the connection",
       "GET /f1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + smuggled + std::string(2000, 'a'),
       {"body-1"},
       "closed"},
      {"a chunked body ends the connection",
       "GET /f1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::to_string(smuggled.size()) +
           "\r\n" + smuggled + "\r\n0\r\n\r\n",
       {"body-1"},
       "closed"},
      {"a plug-in still reads its body",
       withBody("POST /test/upload HTTP/1.1\r\nHost: x\r\n", smuggled) + next,
       {"got " + smuggled, "body-3"},
       "open"},
      {"a plug-in that never reads its body",
       withBody("GET /test/ignore HTTP/1.1\r\nHost: x\r\n", smuggled) + next,
       {"ignored", "body-3"},
       "open"},
      {"a lone LF still ends a line", "GET /f1 HTTP/1.1\nHost: x\n\n" + next, {"body-1", "body-3"}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResult r = Raw(c.request, 1.5);
    EXPECT_EQ(Count(r.response, "HTTP/1.1 "), c.bodies.size()) << r.response;
    EXPECT_EQ(Count(r.response, "HTTP/1.1 200 OK"), c.bodies.size()) << r.response;
    std::size_t at = 0;
    for (const std::string& body : c.bodies) {
      at = r.response.find(body, at);
      EXPECT_NE(at, std::string::npos) << body << " in " << r.response;
    }
    EXPECT_EQ(r.state, c.state);
  }
}

// An endpoint at its thread limit answers 503 without running: its body, read by no one, is passed over too.
TEST_F(ServerLoop, AnEndpointThatDoesNotRunPassesOverTheBody) {
  const std::string file = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  TestSupport::WriteFileBytes(
      file, "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_HTTPServer_ThreadLimit_busy]\n"
            "value = 0\n");
  // A time of its own, so that the settings store reads the file again.
  const time_t when = ::time(nullptr) + 1000;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  std::atomic<bool> ran{false};
  Register("busy", [&](HTTPPlugInInterface& i) {
    ran = true;
    Answer(i, "ran");
  });
  Start();
  const std::string smuggled = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  const RawResult r =
      Raw("GET /busy HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
              smuggled + "GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n",
          1.5);
  EXPECT_EQ(StatusLine(r.response), "HTTP/1.1 503 Service Unavailable") << r.response;
  EXPECT_EQ(Count(r.response, "HTTP/1.1 "), 2u) << r.response;
  EXPECT_EQ(Count(r.response, "HTTP/1.1 200 OK"), 1u) << r.response;
  EXPECT_NE(r.response.find("body-3"), std::string::npos) << r.response;
  EXPECT_EQ(r.state, "open");
  EXPECT_FALSE(ran);
}

// What a client puts in its request line reaches the debug and access logs only as a line of printable
// text, without a password, and of bounded length.
TEST_F(ServerLoop, LoggedURLsHoldNoControlBytesNoPasswordAndAreCut) {
  Start();
  for (const std::string& target : {std::string("/hello.txt\x1b[2J\x1b[31mFAKE"),
                                    std::string("/x\0NUL\vVT", 9), std::string("/tab\there")})
    EXPECT_EQ(StatusLine(Raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n").response),
              "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Body(Raw("GET http://user:pw@127.0.0.1/f1?x=1 HTTP/1.1\r\nHost: x\r\n\r\n").response), "body-1");
  const std::string longPath = "/" + std::string(32000, 'u');
  EXPECT_EQ(StatusLine(Raw("GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n").response),
            "HTTP/1.1 404 Not Found");
  // The loop logs from its own thread: a last answer shows it has got past the requests before.
  EXPECT_EQ(Curl(Url("/f2")), "body-2");
  Stop();
  const std::string log = AccessLog();
  std::string all = log;
  for (const std::string& line : logger_.Lines("debug"))
    all += line + "\n";
  for (const char c : all)
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "byte " << int(c) << " in " << all;
  EXPECT_EQ(all.find("pw"), std::string::npos) << all;
  EXPECT_NE(log.find(" GET http://127.0.0.1/f1?x=1\n"), std::string::npos) << log;
  const std::string cut = " GET /" + std::string(1023, 'u') + "\xE2\x80\xA6\n";
  EXPECT_EQ(Count(log, cut), 1u) << log.size();
  EXPECT_EQ(Count(all, std::string(1024, 'u')), 0u);
}

TEST_F(ServerLoop, KeepAliveServesFurtherRequestsOnOneConnection) {
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "plug-in answer"); });
  Start();
  for (const std::string path : {"/test/echo", "/f2"}) {
    SCOPED_TRACE(path);
    const std::string out = RunCommand("curl -sv --max-time 20 " + Url(path) + " " + Url(path)).output;
    EXPECT_EQ(Count(out, "Re-using existing connection"), 1u) << out;
    EXPECT_EQ(Count(out, path == "/f2" ? "body-2" : "plug-in answer"), 2u) << out;
  }
  // Two requests in one send, the first to a plug-in: the second is answered after the first.
  const RawResult r =
      Raw("GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\nGET /f4 HTTP/1.1\r\nHost: x\r\n\r\n", 2.0);
  ASSERT_EQ(Count(r.response, "HTTP/1.1 200 OK"), 2u) << r.response;
  EXPECT_LT(r.response.find("plug-in answer"), r.response.find("body-4"));
}

// A kept-alive connection whose files the loop answers keeps its registration with the kernel from request
// to request: nothing but the loop holds it meanwhile, so it is neither dropped nor made again.
TEST_F(ServerLoop, FileAnswersLeaveTheConnectionsRegistrationAsItIs) {
  Start();
  IdleClient client(port_);
  const std::string request = "GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n";
  client.Send(request);
  ASSERT_EQ(Body(client.Receive(20000)), "body-1");
  const uint64_t before = server_->LoopSet().KernelChanges();
  for (int n = 0; n < 20; ++n) {
    client.Send(request);
    ASSERT_EQ(Body(client.Receive(20000)), "body-1");
  }
  EXPECT_EQ(server_->LoopSet().KernelChanges() - before, 0u);
}

// An endpoint that answers on the loop's thread through the pool, saying so or not.
class LoopAnswering : public HTTPPlugIn {
public:
  LoopAnswering(const char* path, bool says) : HTTPPlugIn(Ref(path), InServerThread), says_(says) {}
  void Run(std::unique_ptr<HTTPPlugInInterface>) override {}
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request, WritingHTTPConnectionPool& pool,
                      const std::atomic<bool>&, const HTTPServerConfiguration&, RequestThreadPool&,
                      RequestThreadHandBack*) override {
    pool.SendResponse(request, PlainTextHTTPResponse(U8("loop")));
  }
  bool AnswersOnTheLoop() const override { return says_; }

private:
  bool says_;
};

// An endpoint answering on the loop keeps its connection's registration as a file does; one that does not
// say so is taken out of the kernel's set at once, since a thread of its own might close the socket.
TEST_F(ServerLoop, AnEndpointAnsweringOnTheLoopLeavesTheRegistrationAsItIs) {
  registry_.Register(std::make_unique<LoopAnswering>("loop/says", true));
  registry_.Register(std::make_unique<LoopAnswering>("loop/silent", false));
  Start();
  for (const bool says : {true, false}) {
    SCOPED_TRACE(says);
    IdleClient client(port_);
    const std::string request =
        std::string("GET /loop/") + (says ? "says" : "silent") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    client.Send(request);
    ASSERT_EQ(Body(client.Receive(20000)), "loop");
    const uint64_t before = server_->LoopSet().KernelChanges();
    for (int n = 0; n < 20; ++n) {
      client.Send(request);
      ASSERT_EQ(Body(client.Receive(20000)), "loop");
    }
    const uint64_t changes = server_->LoopSet().KernelChanges() - before;
    if (says)
      EXPECT_EQ(changes, 0u);
    else
      EXPECT_GE(changes, 20u);
  }
}

// Counts the requests its loop dispatches; lets request threads serve what follows on their connections.
class CountingServer : public HTTPServer {
public:
  using HTTPServer::HTTPServer;
  void OnNewRequest(const std::shared_ptr<HTTPRequestParameters>&) override { ++seen; }
  std::atomic<int> seen{0};
};

// Requests sent together: those that follow one to an endpoint on its connection are served by the thread
// that answered it, past the loop, when the server lets them; anything else the loop dispatches as ever.
// Every answer comes in order, and each request is logged once.
TEST_F(ServerLoop, RequestsFollowingOneToAnEndpointAreServedByItsThreadWhenTheServerLets) {
  const std::string echo = "GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    bool hooked; // HookedServer, whose hooks see every request
    std::string requests;
    std::vector<std::string> answers; // status line and body of each
    int dispatched;                   // by the loop
  } cases[] = {
      {"the same endpoint", false, echo + echo + echo, {"200 echo", "200 echo", "200 echo"}, 1},
      {"the same endpoint, hooked", true, echo + echo + echo, {"200 echo", "200 echo", "200 echo"}, 3},
      {"another endpoint",
       false,
       echo + "GET /test/other HTTP/1.1\r\nHost: x\r\n\r\n" + echo,
       {"200 echo", "200 other", "200 echo"},
       3},
      {"a file",
       false,
       echo + "GET /f4 HTTP/1.1\r\nHost: x\r\n\r\n" + echo,
       {"200 echo", "200 body-4", "200 echo"},
       3},
      {"a malformed head",
       false,
       echo + echo + "GET /test/echo\r\n\r\n",
       {"200 echo", "200 echo", "400 "},
       1},
  };
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "echo"); });
  Register("test/other", [](HTTPPlugInInterface& i) { Answer(i, "other"); });
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hooked)
      Start<HookedServer>();
    else
      Start<CountingServer>();
    const RawResult r = Raw(c.requests);
    std::vector<std::string> answers;
    for (std::size_t at = r.response.find("HTTP/1.1 "); at != std::string::npos;) {
      const std::size_t next = r.response.find("HTTP/1.1 ", at + 1);
      const std::string one =
          r.response.substr(at, next == std::string::npos ? std::string::npos : next - at);
      answers.push_back(one.substr(9, 4) + (StatusLine(one).substr(9, 3) == "400" ? "" : Body(one)));
      at = next;
    }
    EXPECT_EQ(answers, c.answers) << r.response;
    const int seen = c.hooked ? static_cast<HookedServer&>(*server_).seen.load()
                              : static_cast<CountingServer&>(*server_).seen.load();
    Stop();
    stop_.ResetEvent();
    EXPECT_EQ(seen, c.dispatched);
  }
  // Each request to an endpoint was logged once, whoever dispatched it: 3 + 3 + 2 + 2 + 2.
  EXPECT_EQ(Count(AccessLog(), " GET /test/echo\n"), 12u);
}

// A head that is still coming when the thread stops waiting for it goes back to the loop, which reads the
// rest and serves it: a client that sends its next request slowly holds no request thread meanwhile.
TEST_F(ServerLoop, ANextHeadThatComesSlowlyIsReadByTheLoop) {
  auto owned = std::make_unique<TestPlugIn>("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "echo"); });
  const TestPlugIn& plugIn = *owned;
  registry_.Register(std::move(owned));
  Start<CountingServer>();
  IdleClient client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send("GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\nGET /test/ec");
  EXPECT_EQ(Body(client.Receive(20000)), "echo");
  ASSERT_TRUE(TestSupport::Eventually([&] { return plugIn.RunningThreads() == 0; }));
  client.Send("ho HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(client.Receive(20000)), "echo");
  // The loop dispatched both.
  EXPECT_EQ(static_cast<CountingServer&>(*server_).seen, 2);
}

// The older endpoints write whole answers as text past the response writer. One whose head gives its length
// and whose body has exactly that many bytes keeps the connection like any other answer; the rest close it,
// for the client could not tell where they end.
TEST_F(ServerLoop, RawAnswersOfKnownLengthKeepTheConnection) {
  const std::string big(1 << 20, 'b');
  const struct {
    const char* path;
    std::string answer;
    std::size_t piece; // the answer goes out in WriteClient calls of this many bytes
    bool kept;
  } cases[] = {
      {"test/raw/length", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello", 1 << 20, true},
      {"test/raw/pieces", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 3, true},
      {"test/raw/empty", "HTTP/1.1 404\r\nContent-Length: 0\r\nx-kelvar-status: 19\r\n\r\n", 1 << 20, true},
      {"test/raw/big", "HTTP/1.1 200\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       65536, true},
      {"test/raw/nolength", "HTTP/1.1 200\r\nContent-Type: text/html\r\n\r\nhello", 1 << 20, false},
      {"test/raw/short", "HTTP/1.1 200\r\nContent-Length: 9\r\n\r\nhello", 1 << 20, false},
      {"test/raw/long", "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nhello", 1 << 20, false},
      {"test/raw/close", "HTTP/1.1 200\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 1 << 20,
       false},
  };
  for (const auto& c : cases)
    Register(c.path, [&c](HTTPPlugInInterface& i) {
      HTTPClientWriter writer(i);
      for (std::size_t at = 0; at < c.answer.size(); at += c.piece)
        ASSERT_TRUE(writer.WriteClient(Ref(c.answer.substr(at, c.piece))));
    });
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RawResult r = Raw("GET /" + std::string(c.path) +
                            " HTTP/1.1\r\nHost: x\r\n\r\nGET /f4 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(r.response.substr(0, c.answer.size()), c.answer) << r.state;
    if (c.kept) {
      // The second request was read on the same connection and answered after the first.
      EXPECT_EQ(r.state, "open");
      EXPECT_EQ(Body(r.response.substr(c.answer.size())), "body-4");
    } else {
      EXPECT_EQ(r.state, "closed");
      EXPECT_EQ(r.response.size(), c.answer.size());
    }
  }
  // The answers are the test's own: the request threads end before they go.
  Stop();
}

// Whether the client lets the connection stay decides too: HTTP/1.0 keeps it only when both sides say
// keep-alive, for such a client reads to the connection's end otherwise.
TEST_F(ServerLoop, RawAnswersKeepTheConnectionOnlyWhenTheClientAllows) {
  const std::string plain = "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello";
  const std::string confirmed = "HTTP/1.1 200\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello";
  Register("test/raw/plain", [&](HTTPPlugInInterface& i) { HTTPClientWriter(i).WriteClient(Ref(plain)); });
  Register("test/raw/confirmed",
           [&](HTTPPlugInInterface& i) { HTTPClientWriter(i).WriteClient(Ref(confirmed)); });
  Start();
  const struct {
    std::string head; // request line and fields, without the empty line
    const std::string* answer;
    bool kept;
  } cases[] = {
      {"GET /test/raw/plain HTTP/1.1\r\nHost: x", &plain, true},
      {"GET /test/raw/plain HTTP/1.1\r\nHost: x\r\nConnection: keep-alive", &plain, true},
      {"GET /test/raw/plain HTTP/1.1\r\nHost: x\r\nConnection: close", &plain, false},
      {"GET /test/raw/plain HTTP/1.1\r\nHost: x\r\nConnection: TE, Close", &plain, false},
      {"GET /test/raw/plain HTTP/1.0\r\nHost: x", &plain, false},
      {"GET /test/raw/plain HTTP/1.0\r\nHost: x\r\nConnection: keep-alive", &plain, false},
      {"GET /test/raw/confirmed HTTP/1.0\r\nHost: x", &confirmed, false},
      {"GET /test/raw/confirmed HTTP/1.0\r\nHost: x\r\nConnection: keep-alive", &confirmed, true},
      {"GET /test/raw/confirmed HTTP/1.1\r\nHost: x", &confirmed, true},
      {"GET /test/raw/plain HTTP/2.0\r\nHost: x", &plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const RawResult r = Raw(c.head + "\r\n\r\nGET /f4 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(r.response.substr(0, c.answer->size()), *c.answer) << r.state;
    EXPECT_EQ(r.state, c.kept ? "open" : "closed");
    EXPECT_EQ(Body(r.response.substr(c.answer->size())), c.kept ? "body-4" : "");
  }
  Stop();
}

// A large raw answer to a client that takes it slowly goes out whole, written as the socket has room, and
// the connection then serves the next request.
TEST_F(ServerLoop, ALargeRawAnswerToASlowClientArrivesWholeAndKeepsTheConnection) {
  std::string body(8 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4093)
    body[i] = static_cast<char>('a' + i % 26);
  const std::string answer =
      "HTTP/1.1 200\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Register("test/raw/large", [&](HTTPPlugInInterface& i) {
    HTTPClientWriter writer(i);
    // The head alone first, so that the body's first piece meets a buffer that holds bytes.
    const std::size_t head = answer.size() - body.size();
    ASSERT_TRUE(writer.WriteClient(Ref(answer.substr(0, head))));
    for (std::size_t at = head; at < answer.size(); at += 65536)
      ASSERT_TRUE(writer.WriteClient(Ref(answer.substr(at, 65536))));
  });
  Start();
  IdleClient client(port_, "127.0.0.1", 4096);
  ASSERT_TRUE(client.Connected());
  client.Send("GET /test/raw/large HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = client.Receive(120000);
  ASSERT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  client.Send("GET /f4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(client.Receive(20000)), "body-4");
  Stop();
}

// With keep-alive off in the configuration every raw answer closes, whole or not.
TEST_F(ServerLoop, RawAnswersCloseWithoutKeepAlive) {
  configuration_.UseKeepAlive = false;
  const std::string answer = "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello";
  Register("test/raw", [&](HTTPPlugInInterface& i) { HTTPClientWriter(i).WriteClient(Ref(answer)); });
  Start();
  const RawResult r = Raw("GET /test/raw HTTP/1.1\r\nHost: x\r\n\r\nGET /f4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.state, "closed");
  EXPECT_EQ(r.response, answer);
  Stop();
}

// The loop reads a kept-alive connection's next request only once the thread of the one before is idle
// again, so that thread serves it: a client sending request after request costs no new thread.
TEST_F(ServerLoop, KeptAliveRequestsToAnEndpointRunOnTheThreadOfTheOneBefore) {
  std::mutex mutex;
  std::vector<pid_t> ran;
  Register("test/thread", [&](HTTPPlugInInterface& i) {
    {
      std::scoped_lock lock(mutex);
      ran.push_back(::gettid());
    }
    Answer(i, "answered");
  });
  Start();
  IdleClient client(port_);
  for (int n = 0; n < 20; ++n) {
    client.Send("GET /test/thread HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(Body(client.Receive(20000)), "answered") << n;
  }
  // Ten curls one after the other, each on a connection of its own, two requests each.
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(Curl(Url("/test/thread") + " " + Url("/test/thread")), "answeredanswered");
  std::scoped_lock lock(mutex);
  ASSERT_EQ(ran.size(), 40u);
  EXPECT_EQ(std::count(ran.begin(), ran.begin() + 20, ran[0]), 20);
  for (std::size_t n = 20; n < ran.size(); n += 2)
    EXPECT_EQ(ran[n], ran[n + 1]) << n;
}

// A request thread that lets go of a kept-alive connection ends the loop's wait: the next request is read
// then, not when the wait would have timed out. The loop's waits last 60 s here, and the plug-in answers
// only once the loop waits again after handing the request over, so nothing else can end that wait.
TEST_F(ServerLoop, ARequestThreadLettingGoEndsTheLoopsWait) {
  std::atomic<bool> waiting{false};
  Register("test/echo", [&](HTTPPlugInInterface& i) {
    for (int n = 0; n < 1000 && !waiting.load(); ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Answer(i, "plug-in answer");
  });
  StartWithWaits([&](SocketSet& set, TimeInterval timeout) {
    waiting = true;
    set.Select(timeout == TimeInterval::Zero() ? timeout : TimeInterval(60000000));
    waiting = false;
  });
  {
    IdleClient client(port_);
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      client.Send("GET /test/echo HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(Body(client.Receive(20000)), "plug-in answer");
    }
  }
  // A new connection ends the last wait, so that the loop sees the stop.
  stop_.SetEvent();
  IdleClient poke(port_);
  Stop();
}

// A file's answer leaves in the pass that read its request: the loop does not wait again first, not even
// without blocking (with every blocking wait a minute long, an answer left for the next pass would never
// come). An answer whose rate is a share of its group's waits for the shares of the next pass.
TEST_F(ServerLoop, AnAnswerLeavesInThePassOfItsRequest) {
  const std::string content(10000, 'a');
  TestSupport::WriteFileBytes(root_ / "f", content);
  std::atomic<int> immediate{0};
  std::atomic<bool> longWaits{true};
  StartWithWaits([&](SocketSet& set, TimeInterval timeout) {
    if (timeout == TimeInterval::Zero())
      ++immediate;
    set.Select(timeout == TimeInterval::Zero() || !longWaits ? timeout : TimeInterval(60000000));
  });
  {
    IdleClient client(port_);
    for (int n = 0; n < 5; ++n) {
      SCOPED_TRACE(n);
      client.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(Body(client.Receive(20000)), content);
    }
    EXPECT_EQ(immediate.load(), 0);
    longWaits = false;
    client.Send("GET /f HTTP/1.1\r\nHost: x\r\nx-qrn-download-bytespersecond: 100000000\r\n"
                "x-qrn-download-throttlegroup: g\r\n\r\n");
    EXPECT_EQ(Body(client.Receive(20000)), content);
    EXPECT_GE(immediate.load(), 1);
  }
  stop_.SetEvent();
  IdleClient poke(port_);
  Stop();
}

// Records like the test logger, and tells the server whether it takes debug lines at all.
class SwitchableLogger : public TestSupport::InstalledServerLogger {
public:
  bool DebugEnabled() const override { return enabled; }
  std::atomic<bool> enabled{true};
};

// The lines made for every request (the request with its secrets masked, the closing of the connection)
// reach a logger that takes debug lines, and are not made for one that does not.
TEST_F(ServerLoop, PerRequestDebugLinesOnlyForALoggerThatTakesThem) {
  SwitchableLogger logger;
  Start();
  const std::string requestLine = "/f1?password=XXXXX&x=1 - 127.0.0.1";
  const std::string closing = "Closing HTTP connection on 127.0.0.1";
  for (const bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled ? "taken" : "not taken");
    logger.enabled = enabled;
    logger.Clear();
    EXPECT_EQ(Curl("'" + Url("/f1?password=secret&x=1") + "'"), "body-1");
    EXPECT_EQ(Body(Raw("GET /f2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").response), "body-2");
    // The closings are seen a little after the answers; a later answer shows the server has got that far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (enabled && logger.Starting("debug", closing) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!enabled) {
      EXPECT_EQ(Curl(Url("/f3")), "body-3");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (enabled) {
      EXPECT_TRUE(logger.Has("debug", requestLine)) << logger.All();
      EXPECT_TRUE(logger.Has("debug", "/f2 - 127.0.0.1")) << logger.All();
      EXPECT_GE(logger.Starting("debug", closing), 2u) << logger.All();
    } else {
      EXPECT_EQ(logger.Starting("debug", "/f"), 0u) << logger.All();
      EXPECT_EQ(logger.Starting("debug", closing), 0u) << logger.All();
    }
    // Nothing went to the fixture's own logger, which the server does not use.
    EXPECT_TRUE(logger_.Lines("debug").empty()) << logger_.All();
  }
  Stop();
  EXPECT_EQ(logger.Starting("debug", "secret"), 0u);
}

TEST_F(ServerLoop, TenThousandPipelinedRequestsAreAnsweredInOrder) {
  Start();
  const TestSupport::CommandResult r = PythonFile("pipelined_requests.py", std::to_string(port_) + " 10000");
  EXPECT_EQ(r.output, "10000\n");
}

// Many connections with pipelined requests at once, each answer going out in the pass of its request: the
// rest of every connection's bytes must be read on a later pass, however many such connections a pass had.
TEST_F(ServerLoop, PipelinedRequestsOfManyConnectionsAtOnceAreAllAnswered) {
  Start();
  const TestSupport::CommandResult r = PythonFile("pipelined_connections.py", std::to_string(port_));
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream numbers(r.output);
  std::size_t good = 0, total = 0;
  numbers >> good >> total;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(good, total) << r.output;
}

TEST_F(ServerLoop, IdleClientsHoldTheConnectionLimit) {
  configuration_.MaxConnections = 2;
  configuration_.ReadTimeOut = TimeInterval(2000000);
  Start();
  auto first = std::make_unique<IdleClient>(port_);
  IdleClient second(port_);
  ASSERT_TRUE(first->Connected() && second.Connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The system completes the third connection, but the server does not read it yet.
  IdleClient third(port_);
  third.Send("GET /f5 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.Receive(800), "");
  first.reset();
  EXPECT_EQ(Body(third.Receive(1500)), "body-5");
  // The other idle client times out and lets a fourth in.
  IdleClient fourth(port_);
  fourth.Send("GET /f6 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(fourth.Receive(5000)), "body-6");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(logger_.Has("debug", "Closing HTTP connection on 127.0.0.1"));
}

// One host cannot take every slot: past MaxConnectionsPerAddress its connections are closed at accept,
// while other hosts and the host's own loopback address are let in.
TEST_F(ServerLoop, OneAddressHoldsAtMostItsShareOfConnections) {
  const struct {
    uint32_t cap;
    const char* from;
    int kept; // of 10 idle clients
  } cases[] = {
      {4, "127.0.0.2", 4},
      {4, "127.0.0.1", 10}, // the host's own tools and proxies
      {0, "127.0.0.2", 10}, // no cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " cap " + std::to_string(c.cap));
    configuration_.MaxConnectionsPerAddress = c.cap;
    Start();
    std::vector<std::unique_ptr<IdleClient>> clients;
    for (int i = 0; i < 10; ++i)
      clients.push_back(std::make_unique<IdleClient>(port_, c.from));
    int closed = 0;
    for (auto& client : clients)
      closed += client->ClosedWithin(300) ? 1 : 0;
    EXPECT_EQ(10 - closed, c.kept);
    // A client from elsewhere is still answered.
    EXPECT_EQ(
        Body(Raw("GET /f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2.0, "127.0.0.3").response),
        "body-1");
    if (c.kept < 10) {
      EXPECT_GE(logger_.Starting("debug", "Closing HTTP connection on 127.0.0.2: MaxConnectionsPerAddress"),
                1u)
          << logger_.All();
    }
    clients.clear();
    Stop();
    stop_.ResetEvent();
  }
}

// A host's connections are counted as they come and go, through every request they make (handed over to
// the answer and taken back, to a plug-in's thread and back): after many requests on its kept-alive
// connections and some of them closed, the host holds exactly the rest.
TEST_F(ServerLoop, AHostHoldsItsConnectionsThroughTheirRequests) {
  Register("test/echo", [](HTTPPlugInInterface& i) { Answer(i, "plug-in answer"); });
  configuration_.MaxConnectionsPerAddress = 3;
  Start();
  const int waitMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TestSupport::Scaled(std::chrono::seconds(20)))
          .count());
  const auto served = [waitMs](IdleClient& client, const std::string& path) {
    client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return Body(client.Receive(waitMs));
  };
  // The loop logs each refusal before it closes the connection: the refusal is the event, and the close
  // follows it at once, however long a loaded machine keeps the loop from the accept.
  const char* const refusal = "Closing HTTP connection on 127.0.0.2: MaxConnectionsPerAddress reached";
  const auto refused = [&](IdleClient& client, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
    while (logger_.Starting("debug", refusal) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return logger_.Starting("debug", refusal) > before && client.ClosedWithin(waitMs);
  };
  std::vector<std::unique_ptr<IdleClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<IdleClient>(port_, "127.0.0.2"));
  for (int round = 0; round < 4; ++round)
    for (auto& client : clients) {
      EXPECT_EQ(served(*client, "/f1"), "body-1");
      EXPECT_EQ(served(*client, "/test/echo"), "plug-in answer");
    }
  std::size_t refusals = logger_.Starting("debug", refusal);
  IdleClient over(port_, "127.0.0.2");
  EXPECT_TRUE(refused(over, refusals)) << logger_.All();
  // Two go; their places are free once the loop has seen them close, which a connection refused meanwhile
  // only waits for.
  clients[0]->Close();
  clients[1]->Close();
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<IdleClient> next;
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
    do {
      next = std::make_unique<IdleClient>(port_, "127.0.0.2");
    } while (served(*next, "/f2") != "body-2" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(served(*next, "/f3"), "body-3");
    clients.push_back(std::move(next));
  }
  refusals = logger_.Starting("debug", refusal);
  IdleClient stillOver(port_, "127.0.0.2");
  EXPECT_TRUE(refused(stillOver, refusals)) << logger_.All();
  clients.clear();
}

// A few hosts cannot lock everyone else out: the last 5 % of the slots are kept for hosts holding fewer than
// 8 connections. The heavy host's connections there are closed at accept; another host and loopback get in.
TEST_F(ServerLoop, TheLastSlotsAreKeptForHostsHoldingFew) {
  configuration_.MaxConnections = 40; // 2 kept
  configuration_.MaxConnectionsPerAddress = 0;
  configuration_.ReadTimeOut = TimeInterval(60000000);
  Start();
  std::vector<std::unique_ptr<IdleClient>> heavy;
  for (int i = 0; i < 40; ++i) {
    heavy.push_back(std::make_unique<IdleClient>(port_, "127.0.0.2"));
    ASSERT_TRUE(heavy.back()->Connected());
  }
  // Accepted after the heavy host's connections, in the order they came.
  IdleClient light(port_, "127.0.0.3");
  light.Send("GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(light.Receive(10000)), "body-1");
  EXPECT_TRUE(heavy[38]->ClosedWithin(10000));
  EXPECT_TRUE(heavy[39]->ClosedWithin(10000));
  int closed = 0;
  for (int i = 0; i < 38; ++i)
    closed += heavy[static_cast<std::size_t>(i)]->ClosedWithin(0) ? 1 : 0;
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(logger_.Starting("debug", "Closing HTTP connection on 127.0.0.2: the last connections are kept "
                                      "for other hosts"),
            2u)
      << logger_.All();
  // The host's own tools are let into the last slot.
  EXPECT_EQ(Body(Raw("GET /f2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5.0).response), "body-2");
  heavy.clear();
}

TEST(ClientHosts, IPv6AddressesCountByTheirSlash64) {
  const auto address = [](const char* text) {
    return TryUTextToIPAddress(EncodingCast<UStringRef<UTF8>>(text));
  };
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"fe80::1%1", "fe80::2%2", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      // A mapped IPv4 address is that IPv4 address, not the /64 of every mapped one.
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"::ffff:192.0.2.1", "::ffff:0:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const IPAddressUnified a = address(c.a), b = address(c.b);
    ASSERT_TRUE(a.isValid() && b.isValid());
    EXPECT_EQ(SameClientHost(a, b), c.same);
    EXPECT_EQ(SameClientHost(b, a), c.same);
  }
}

TEST_F(ServerLoop, HeadsOfAllClientsStayWithinTheirBudget) {
  const uint32_t limit = HTTPHeaders::m_headersTotalSizeLimit;
  HTTPHeaders::m_headersTotalSizeLimit = 800 * 1024;
  Start();
  // 120 heads of about 600 fields of 1 KB: as the header table stores them (values, entries, names) about
  // 780 KB each, 94 MB together, past the 64 MiB budget by some 34 heads.
  const TestSupport::CommandResult r = PythonFile("large_heads.py", std::to_string(port_) + " 120 600");
  const int closed = std::atoi(r.output.c_str());
  EXPECT_GE(closed, 25) << r.output;
  EXPECT_LE(closed, 45) << r.output;
  EXPECT_EQ(Body(Raw("GET /f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2.0, "127.0.0.3").response),
            "body-1");
  EXPECT_GE(logger_.Starting("debug", "Closing HTTP connection on 127.0.0.2: the request heads"), 1u)
      << logger_.All();
  Stop();
  HTTPHeaders::m_headersTotalSizeLimit = limit;
}

TEST_F(ServerLoop, SlowPlugInsHoldTheConnectionLimitUntilTheyRelease) {
  configuration_.MaxConnections = 2;
  Gate gate;
  std::atomic<int> released{0};
  Register("slow", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    if (released.fetch_add(1) == 0)
      gate.AwaitOpen();
    Answer(i, "slow answer");
  });
  Register("slow2", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Answer(i, "second slow answer");
  });
  Start();
  IdleClient a(port_), b(port_);
  // Done, the first connection is dropped rather than kept: only that frees its place.
  a.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(gate.Await(1));
  b.Send("GET /slow2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.Await(2));
  IdleClient c(port_);
  c.Send("GET /f7 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Receive(700), "");
  gate.Open();
  EXPECT_EQ(Body(a.Receive(2000)), "slow answer");
  EXPECT_EQ(Body(c.Receive(2000)), "body-7");
  EXPECT_EQ(Body(b.Receive(5000)), "second slow answer");
}

TEST_F(ServerLoop, TheStopEventEndsRunAndStopsRunningPlugIns) {
  Gate gate;
  std::atomic<bool> sawAbort{false};
  std::atomic<bool> finished{false};
  Register("wait", [&](HTTPPlugInInterface& i) {
    i.SetPluginTimeout(TimeInterval::Zero());
    gate.Arrive();
    try {
      // The client never sends the body: every read comes back empty until the server stops.
      for (;;) {
        unsigned char bytes[16];
        Buffer buffer(Data(bytes, sizeof bytes));
        i >> buffer;
      }
    } catch (const HTTPPlugInAbortException&) {
      sawAbort = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  });
  Start();
  IdleClient client(port_);
  client.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  ASSERT_TRUE(gate.Await(1));
  const auto start = std::chrono::steady_clock::now();
  stop_.SetEvent();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(failed_);
  EXPECT_TRUE(server_->AbortFlag());
  server_.reset();
  EXPECT_TRUE(sawAbort);
  EXPECT_TRUE(finished);
}

// A stop asked for while the server makes its own TLS credentials (seconds of CPU for the 4096-bit key) ends
// the making: nothing is stored, and the loop ends at once.
TEST_F(ServerLoop, AStopWhileTheCredentialsAreMadeEndsTheStart) {
  EventMaster stop;
  stop.SetEvent();
  sockets_.clear();
  Listen();
  configuration_.AllowSSLMixedMode = true;
  configuration_.GenerateMixedModeCredentials = true;
  const std::string stored = logs_ / "GeneratedServerCredentials.pem";
  configuration_.GeneratedCredentialsFilePath = Loc(stored);
  HTTPServer server(configuration_, registry_, stop, &sockets_);
  EXPECT_FALSE(TestSupport::Exists(stored));
  EXPECT_TRUE(logger_.Has("debug", "Stopped before the server's TLS credentials were made."));
  EXPECT_NO_THROW(server.Run());
}

// The waits a loop asked for, each with what the loop held then (read on the loop's own thread).
class RecordedWaits {
public:
  struct Wait {
    TimeInterval timeout;
    std::size_t reading;
    std::size_t writing;
    std::size_t handedOver;
  };
  HTTPServerWaits For(HTTPServer& server) {
    HTTPServerWaits waits;
    waits.select = [this, &server](SocketSet& set, TimeInterval timeout) {
      {
        std::scoped_lock lock(mutex_);
        waits_.push_back({timeout, server.ReadingConnectionCount(), server.Pool().ConnectionCount(),
                          server.HandedOverCount()});
      }
      set.Select(timeout);
    };
    waits.pause = [](const UnixPlatform::Event&, TimeInterval) { return false; };
    return waits;
  }
  std::vector<Wait> Waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

// Without clients the loop waits for events, not for the next 10 ms pass; with a connection it sleeps until
// that connection's deadline, and the deadline still closes it with no traffic at all: a request head that
// stops half-way ("ReadTimeOut"), a response whose reader stopped ("WriteTimeOut"). A loop that polled would
// ask for dozens of short waits meanwhile, one that ignored the deadline for waits longer than it.
TEST_F(ServerLoop, TheLoopSleepsUntilItsNextDeadlineAndTheDeadlineStillFires) {
  TestSupport::WriteFileBytes(root_ / "big", std::string(8 << 20, 'b'));
  constexpr TimeInterval kDeadline(600000);
  const struct {
    const char* name;
    bool reading;
    const char* request;
  } cases[] = {
      {"half-sent head", true, "GET /f1 HTTP/1.1\r\nHost: x\r\nX-Half: "},
      {"stalled reader", false, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    stop_.ResetEvent();
    logger_.Clear();
    configuration_.ReadTimeOut = c.reading ? kDeadline : TimeInterval(60000000);
    configuration_.WriteTimeOut = c.reading ? TimeInterval(60000000) : kDeadline;
    if (sockets_.empty())
      Listen();
    configuration_.PortNumber = port_;
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    RecordedWaits recorded;
    server_->SetWaitsForTesting(recorded.For(*server_));
    Run();
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(20));
    while (recorded.Waits().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      IdleClient client(port_, "127.0.0.1", 4096);
      client.Send(c.request);
      ASSERT_EQ(AwaitStarting("debug", {"Closing HTTP connection on 127.0.0.1"}), 1u);
      if (c.reading) {
        EXPECT_TRUE(client.ClosedWithin(20000));
      }
    }
    Stop();
    const std::vector<RecordedWaits::Wait> waits = recorded.Waits();
    std::size_t idle = 0;
    std::size_t timed = 0;
    for (const RecordedWaits::Wait& w : waits) {
      if (w.reading + w.writing + w.handedOver == 0) {
        ++idle;
        EXPECT_EQ(w.timeout.Microseconds(), HTTPServer::kIdleRest.Microseconds());
      } else if ((c.reading ? w.reading : w.writing) != 0) {
        // The connection whose deadline is the short one.
        ++timed;
        EXPECT_LE(w.timeout.Microseconds(), kDeadline.Microseconds() + 1000);
      }
    }
    EXPECT_GE(idle, 1u);
    EXPECT_GE(timed, 1u);
    EXPECT_LT(timed, 15u);
  }
}

// The stop ends a wait that would otherwise last for ever.
TEST_F(ServerLoop, TheStopEndsTheLoopsWaitAtOnce) {
  Listen();
  configuration_.PortNumber = port_;
  server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
  std::atomic<int> waits{0};
  HTTPServerWaits endless;
  endless.select = [&](SocketSet& set, TimeInterval) {
    ++waits;
    set.Select(TimeInterval::NoLimit());
  };
  endless.pause = [](const UnixPlatform::Event&, TimeInterval) { return false; };
  server_->SetWaitsForTesting(endless);
  Run();
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(20));
  while (waits.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(waits.load(), 1);
  stop_.SetEvent();
  while (!ran_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran_);
  EXPECT_EQ(waits.load(), 1);
  // Ends a wait the stop did not.
  IdleClient poke(port_);
}

// Keeps every request it answers (through the writing pool, on the loop) until the test lets go of them,
// which tells the loop nothing.
class HoldingPlugIn : public HTTPPlugIn {
public:
  HoldingPlugIn() : HTTPPlugIn(Ref("test/held"), InServerThread) {}
  void Run(std::unique_ptr<HTTPPlugInInterface>) override {}
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request, WritingHTTPConnectionPool& pool,
                      const std::atomic<bool>&, const HTTPServerConfiguration&, RequestThreadPool&,
                      RequestThreadHandBack*) override {
    {
      std::scoped_lock lock(mutex_);
      held_.push_back(request);
    }
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    pool.SendResponse(request, PlainTextHTTPResponse(Ref("held")));
  }
  void LetGo() {
    std::vector<std::shared_ptr<HTTPRequestParameters>> gone;
    std::scoped_lock lock(mutex_);
    gone.swap(held_);
  }

private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<HTTPRequestParameters>> held_;
};

// A loop that holds nothing handed over has nothing to look at before its next event or deadline, and
// rests long between passes; one holding a request still looks now and then, so that a holder letting go
// without a signal does not leave the connection's next request unread for that long.
TEST_F(ServerLoop, OnlyALoopHoldingNoRequestRestsLong) {
  auto holding = std::make_unique<HoldingPlugIn>();
  HoldingPlugIn& plugIn = *holding;
  registry_.Register(std::move(holding));
  Listen();
  configuration_.PortNumber = port_;
  server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
  EXPECT_GE(server_->NextWait(TimeMark::Now()).Microseconds(), 30000000);
  Run();
  {
    IdleClient client(port_);
    client.Send("GET /test/held HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Body(client.Receive(20000)), "held");
    // Unread while the first request is held: its socket is not watched then.
    client.Send("GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n");
    plugIn.LetGo();
    EXPECT_EQ(Body(client.Receive(20000)), "body-1");
  }
  Stop();
}

TEST_F(ServerLoop, BusyWaitsAreRetriedThreeHundredAndOneTimes) {
  for (const int failures : {301, 302, 1000}) {
    SCOPED_TRACE(failures);
    EventMaster stop;
    int calls = 0;
    int pauses = 0;
    const auto server = ServerWithWaits(
        stop,
        [&](SocketSet&, TimeInterval) {
          if (++calls <= failures)
            throw SocketBusyError();
          stop.SetEvent();
        },
        [&](const UnixPlatform::Event&, TimeInterval interval) {
          EXPECT_EQ(interval, TimeInterval(100000));
          ++pauses;
          return false;
        });
    if (failures <= 301) {
      EXPECT_NO_THROW(server->Run());
      EXPECT_EQ(pauses, failures);
      EXPECT_EQ(logger_.Starting("critical", "SocketBusyError"), 0u);
    } else {
      EXPECT_THROW(server->Run(), SocketBusyError);
      EXPECT_EQ(calls, 302);
      EXPECT_TRUE(logger_.Has("critical", "SocketBusyError persisted for 30 seconds, exiting."));
    }
    EXPECT_EQ(logger_.Starting("debug", "SocketBusyError encountered, retrying for up to 30 seconds."), 1u);
    EXPECT_TRUE(server->AbortFlag());
  }
}

TEST_F(ServerLoop, AFailedPassInTheMiddleRestartsTheCount) {
  EventMaster stop;
  int calls = 0;
  const auto server = ServerWithWaits(
      stop,
      [&](SocketSet& set, TimeInterval) {
        ++calls;
        // 300 failures, one good pass, 300 failures again, then stop.
        // A pass that does not wait: nothing comes to end an idle server's wait.
        if (calls == 301) {
          set.Select(TimeInterval::Zero());
          return;
        }
        if (calls > 601) {
          stop.SetEvent();
          return;
        }
        throw SocketBusyError();
      },
      [](const UnixPlatform::Event&, TimeInterval) { return false; });
  EXPECT_NO_THROW(server->Run());
  EXPECT_EQ(logger_.Starting("debug", "SocketBusyError encountered"), 2u);
}

TEST_F(ServerLoop, NoListeningSocketIsAnInitialisationError) {
  boost::ptr_vector<ServerSocket> none;
  EXPECT_THROW(HTTPServer(configuration_, registry_, stop_, &none), HTTPServerInitalizationError);
}

TEST_F(ServerLoop, DebugLineOfAnUnparsableTargetDropsNothing) {
  Register("p", [](HTTPPlugInInterface& i) { Answer(i, "answered"); });
  Start();
  // The authority's port is not a number: the sanitiser cannot rebuild the URL.
  const RawResult r = Raw("GET http://h:x/p?Password=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(r.response), "answered");
}

TEST_F(ServerLoop, FaultsEndOnlyTheirOwnConnection) {
  std::string big(8 << 20, 'x');
  TestSupport::WriteFileBytes(root_ / "big", big);
  Gate gate;
  Register("upload", [&](HTTPPlugInInterface& i) {
    gate.Arrive();
    ReadReader(i, DataReceiver::Ignore());
  });
  Start();
  // Mid-body: the plug-in reading the body sees the reset.
  {
    IdleClient client(port_);
    client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'b'));
    ASSERT_TRUE(gate.Await(1));
    client.Reset();
  }
  // Mid-response: the server's own writing connection sees it.
  {
    IdleClient client(port_, "127.0.0.1", 4096);
    client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(client.Receive(300).empty());
    client.Reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logger_.Starting("debug", "PumpSockets write error with client 127.0.0.1: ") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logger_.Starting("debug", "PumpSockets write error with client 127.0.0.1: "), 1u)
      << logger_.All();
  EXPECT_EQ(logger_.Starting("critical", "Uncaught exception in plugin upload with client 127.0.0.1: "), 1u)
      << logger_.All();
  // A client that connects and resets before sending anything.
  {
    IdleClient client(port_);
    client.Send("GET /f1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Reset();
  }
  EXPECT_EQ(Body(Raw("GET /f8 HTTP/1.1\r\nHost: x\r\n\r\n").response), "body-8");
  EXPECT_EQ(logger_.Starting("debug", "PumpSockets read error with client -- 127.0.0.1: "), 1u)
      << logger_.All();
}

TEST_F(ServerLoop, TLSFaultsEndOnlyTheirOwnConnection) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Start();
  // Not a method name at all on the TLS-only port, then one that starts like one.
  for (const std::string& garbage :
       {std::string("\x16\x03\x01\x00\x05hello", 10), std::string("GARBAGE\r\n\r\n")}) {
    logger_.Clear();
    // The client waits long for the end; a server that ends the connection ends the wait at once.
    const RawResult r = Raw(garbage, 30.0);
    EXPECT_NE(r.state, "open");
    EXPECT_EQ(AwaitStarting("audit-ssl", {"OpenSSL connection failed 127.0.0.1: "}), 1u) << logger_.All();
    EXPECT_EQ(AwaitStarting("debug", {"OpenSSL connection failed -- 127.0.0.1: "}), 1u) << logger_.All();
  }
  // A TLS client that closes without close_notify.
  logger_.Clear();
  const TestSupport::CommandResult closing = PythonFile("tls_abrupt_close.py", std::to_string(port_));
  ASSERT_EQ(closing.output, "done\n");
  // The connection ends with one line, of one of three kinds: a close (the end of the stream, or the TLS
  // library's complaint about it) or, when the server's session tickets were still unread in the client's
  // buffer at its close (a loaded machine delays them), the reset that the client's system sends instead.
  const std::initializer_list<const char*> endLines = {
      "Connection closed by remote host -- 127.0.0.1",
      "OpenSSL read connection failed -- 127.0.0.1: ", "PumpSockets read error with client -- 127.0.0.1: "};
  EXPECT_EQ(AwaitStarting("debug", endLines), 1u) << logger_.All();
  // And the server still serves.
  EXPECT_EQ(Curl("-k " + Url("/f9", "https")), "body-9");
}

TEST_F(ServerLoop, HTTPSFromTheCertificateFile) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Start();
  EXPECT_EQ(Curl("-k " + Url("/f1", "https")), "body-1");
  EXPECT_EQ(Curl("--cacert " + certificates->certificate + " --resolve localhost:" + std::to_string(port_) +
                 ":127.0.0.1 https://localhost:" + std::to_string(port_) + "/f2"),
            "body-2");
  // Not mixed: plain HTTP gets no answer.
  EXPECT_EQ(Curl(Url("/f1")), "");
  EXPECT_EQ(logger_.Starting("debug", "HTTPS server on port " + std::to_string(port_) +
                                          " uses the following TLS ciphers: "),
            1u)
      << logger_.All();
}

TEST_F(ServerLoop, MixedModeWithoutFilesUsesGeneratedCredentials) {
  configuration_.AllowSSLMixedMode = true;
  configuration_.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  Start();
  EXPECT_EQ(Curl(Url("/f1")), "body-1");
  EXPECT_EQ(Curl("-k " + Url("/f2", "https")), "body-2");
  const std::string subject =
      RunCommand("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                 " 2>/dev/null | openssl x509 -noout -subject")
          .output;
  EXPECT_EQ(subject, "subject=CN = Kelvar Server\n");
  const std::vector<std::string> lines = logger_.Lines("debug");
  std::string ciphers;
  for (const std::string& l : lines)
    if (StartsWith(l, "HTTPS server bound to 127.0.0.1 on port " + std::to_string(port_) +
                          " uses the following TLS ciphers: "))
      ciphers = l.substr(l.rfind(": ") + 2);
  // The names the tool lists for the same list and the same security level.
  const std::string listed =
      RunCommand(
          "openssl ciphers -s 'HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP' | tr ':' ' ' | tr -d '\\n'")
          .output;
  EXPECT_EQ(ciphers, listed);
}

TEST_F(ServerLoop, ContextFailuresAreLoggedAndThrown) {
  Listen();
  {
    configuration_.AllowSSLMixedMode = true;
    configuration_.CipherList =
        CopiedUString<Local8Bit>(MakeUString(UStringRef<Local8Bit>("NOSUCHCIPHER", "NOSUCHCIPHER" + 12)));
    EXPECT_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_), SetSSLCipherListFailure);
    EXPECT_TRUE(logger_.Has("critical", "TLS cipher list leaves no available ciphers for HTTPServer."));
  }
  configuration_.SetDefaults();
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(root_ / "missing.pem");
  configuration_.SSLPrivateKeyFilePath = Loc(root_ / "missing.key");
  logger_.Clear();
  EXPECT_ANY_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_));
  EXPECT_EQ(
      logger_.Lines("critical"),
      std::vector<std::string>{
          "Cannot create the SSL context. SSLCertificateFilePath must be set to a valid full path name or "
          "Private key must be stored along with the certificate or SSLPrivateKeyFilePath must be set to "
          "a proper value."});
  // A certificate file whose key does not match it.
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->otherKey);
  logger_.Clear();
  EXPECT_ANY_THROW(HTTPServer(configuration_, registry_, stop_, &sockets_));
  EXPECT_EQ(
      logger_.Lines("critical"),
      std::vector<std::string>{"Cannot create the SSL context. Private key must be stored along with the "
                               "certificate or SSLPrivateKeyFilePath must be set to a proper value."});
}

TEST_F(ServerLoop, ClientCertificatesAreAskedForAndAnyPasses) {
  configuration_.UseSSLFlag = true;
  configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
  configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
  Listen();
  server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
  server_->RequestClientCertificate();
  Run();
  // An unrelated self-signed certificate made now, and none at all.
  TestSupport::TempDir d;
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=client -days 2 -keyout " +
                       (d / "k") + " -out " + (d / "c"))
                .status,
            0);
  for (const std::string& options : {"-cert " + (d / "c") + " -key " + (d / "k"), std::string()}) {
    SCOPED_TRACE(options);
    const std::string out =
        RunCommand("printf 'GET /f3 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                   "openssl s_client -ign_eof -connect 127.0.0.1:" +
                   std::to_string(port_) + " " + options)
            .output;
    EXPECT_NE(out.find("body-3"), std::string::npos) << out;
    // The server sent a certificate request.
    EXPECT_NE(out.find("client certificate CA names sent"), std::string::npos) << out;
  }
}

TEST_F(ServerLoop, ThrottleLimitsClientsFromElsewhere) {
  configuration_.ThrottleKBPS = 100;
  TestSupport::WriteFileBytes(root_ / "mib", std::string(1 << 20, 'm'));
  TestSupport::WriteFileBytes(root_ / "half", std::string(1 << 19, 'h'));
  Start();
  auto timed = [&](const char* from, const char* path) {
    const std::string out =
        PythonFile("timed_get.py", std::to_string(port_) + " " + from + " " + path).output;
    std::istringstream in(out);
    std::size_t bytes = 0;
    double seconds = 0;
    in >> bytes >> seconds;
    return std::make_pair(bytes, seconds);
  };
  // Loopback itself is never limited.
  const auto local = timed("127.0.0.1", "/mib");
  EXPECT_EQ(local.first, 1u << 20);
  EXPECT_LT(local.second, 2.0);
  const auto one = timed("127.0.0.2", "/mib");
  EXPECT_EQ(one.first, 1u << 20);
  EXPECT_NEAR(one.second, 10.24, 1.0);
  // Two at once share the limit: 512 KiB each at about 50 KiB/s.
  std::pair<std::size_t, double> a, b;
  std::thread other([&] { a = timed("127.0.0.2", "/half"); });
  b = timed("127.0.0.3", "/half");
  other.join();
  EXPECT_EQ(a.first, 1u << 19);
  EXPECT_EQ(b.first, 1u << 19);
  EXPECT_NEAR(a.second, 10.24, 1.0);
  EXPECT_NEAR(b.second, 10.24, 1.0);
}

// Serves in a child process whose descriptor limit drops to 64 on a word from the parent, while 100 idle
// clients connect; its critical lines come back through a pipe. Out of descriptors, the sanitizer's checks of
// virtual calls cannot look at memory (they need a pipe) and fail: every such check that the flood reaches
// is made once before the limit drops (a full request, and the accept failure itself), so that it is answered
// from the sanitizer's cache.
const char* const kDescriptorChild = "QRN_TEST_DESCRIPTOR_CHILD";

int ServeWithFewDescriptors(uint16_t port, int logFd, int stopFd, const std::string& root) {
  class PipeLogger : public HTTPServerLogger {
  public:
    explicit PipeLogger(int fd) : fd_(fd) {}
    void Critical(const UStringRef<UTF8>& line) override { Write("critical: " + Str(line)); }
    void Debug(const UStringRef<UTF8>&) override {}
    void AuditSSL(const UStringRef<UTF8>&) override {}

  private:
    void Write(const std::string& line) {
      const std::string l = line + "\n";
      if (::write(fd_, l.data(), l.size()) < 0)
        return;
    }
    int fd_;
  } logger(logFd);
  HTTPServerLogger::Install(&logger);
  HTTPServerConfiguration configuration;
  configuration.SetDefaults();
  configuration.ServerRootPath = Loc(root);
  HTTPPlugInRegistry registry;
  EventMaster stop;
  boost::ptr_vector<ServerSocket> sockets;
  ServerSocketSettings settings;
  settings.PortNumber = port;
  sockets.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
  HTTPServer server(configuration, registry, stop, &sockets);
  try {
    ThrowSocketError(EMFILE);
  } catch (...) {
    logger.Debug(MakeDiagnosticMessage().Ref());
  }
  std::atomic<bool> limited{false};
  std::thread watcher([&] {
    char c;
    while (::read(stopFd, &c, 1) > 0) {
      rlimit limit{64, 64};
      limited = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    stop.SetEvent();
  });
  server.Run();
  watcher.join();
  return limited ? 0 : 3;
}

// Runs the child's part instead of the tests when this program was started as the child.
class DescriptorChild : public ::testing::Environment {
public:
  void SetUp() override {
    const char* childArguments = std::getenv(kDescriptorChild);
    if (childArguments == nullptr)
      return;
    unsigned port = 0;
    int logFd = -1, stopFd = -1;
    char root[4096] = {0};
    if (std::sscanf(childArguments, "%u %d %d %4095s", &port, &logFd, &stopFd, root) != 4)
      _exit(2);
    int rc = 125;
    try {
      rc = ServeWithFewDescriptors(static_cast<uint16_t>(port), logFd, stopFd, root);
    } catch (...) {
    }
    _exit(rc);
  }
};
const auto* const descriptorChild = ::testing::AddGlobalTestEnvironment(new DescriptorChild);

TEST_F(ServerLoop, OutOfDescriptorsPausesAcceptingAndRecovers) {
  Listen();
  const uint16_t port = port_;
  sockets_.clear(); // the child listens on the port itself
  TestSupport::TempDir d;
  TestSupport::WriteFileBytes(d / "suppressions", "vptr:*\nvptr_check:*\n");
  int logPipe[2], stopPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  ASSERT_EQ(::pipe(stopPipe), 0);
  const std::string childArguments = std::to_string(port) + " " + std::to_string(logPipe[1]) + " " +
                                     std::to_string(stopPipe[0]) + " " + root_.Path();
  const std::string ubsan = "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + (d / "suppressions");
  const std::string childVariable = std::string(kDescriptorChild) + "=" + childArguments;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(logPipe[0]);
    ::close(stopPipe[1]);
    const char* argv[] = {"child", nullptr};
    const char* envp[] = {ubsan.c_str(), childVariable.c_str(), "ASAN_OPTIONS=detect_leaks=0", nullptr};
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  ::close(logPipe[1]);
  ::close(stopPipe[0]);
  // A full request once the child listens, then the limit drops.
  port_ = port;
  std::string first;
  for (int i = 0; i < 100 && first != "body-1"; ++i) {
    first = Curl(Url("/f1"));
    if (first != "body-1")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(first, "body-1");
  ASSERT_EQ(::write(stopPipe[1], "L", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 clients, connected and held for 2.5 s.
  const TestSupport::CommandResult r = PythonFile("held_connections.py", std::to_string(port));
  EXPECT_EQ(r.output, "100\n");
  // Serves again afterwards.
  std::string body;
  for (int i = 0; i < 50 && body != "body-2"; ++i) {
    body = Curl(Url("/f2"));
    if (body != "body-2")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, "body-2");
  ::close(stopPipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string lines;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(logPipe[0], buffer, sizeof buffer)) > 0)
    lines.append(buffer, static_cast<std::size_t>(n));
  ::close(logPipe[0]);
  // One line per pause of a second, not one per pass.
  const std::size_t pauses = Count(lines, "critical: PumpSockets accept error: ");
  EXPECT_GE(pauses, 1u) << lines;
  EXPECT_LE(pauses, 5u) << lines;
}

} // namespace
