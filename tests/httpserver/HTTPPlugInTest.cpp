#include "httpserver/HTTPPlugIn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "httpserver/RequestTestSupport.h"
#include "platform/ThreadLocal.h"
#include "support/ThreadTestSupport.h"

namespace {

using TestSupport::Str;

class TestPlugIn : public HTTPPlugIn {
public:
  TestPlugIn(const char* path, ThreadingModel model, std::function<void(HTTPPlugInInterface&)> body)
      : HTTPPlugIn(EncodingCast<UStringRef<UTF8>>(path), model), body_(std::move(body)) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override { body_(*interface); }

private:
  std::function<void(HTTPPlugInInterface&)> body_;
};

// Passes of the writing pool, as the server loop makes them, until it has sent everything.
void Drain(WritingHTTPConnectionPool& pool) {
  const TimeMark deadline = TimeMark::Now() + TimeInterval(10000000);
  while (!pool.IsEmpty() && TimeMark::Now() < deadline) {
    SocketSet set;
    pool.AddSocketsForSelect(set);
    set.Select(TimeInterval(10000));
    pool.PumpSockets(set, TimeMark::Now());
  }
}

// The status line and the body of a whole answer.
std::pair<std::string, std::string> StatusAndBody(const std::string& answer) {
  const std::size_t body = answer.find("\r\n\r\n");
  return {answer.substr(0, answer.find("\r\n")), body == std::string::npos ? "" : answer.substr(body + 4)};
}

using Gate = TestSupport::CountingGate;
using TestSupport::Eventually;

// Waits for the signal a request thread gives once it is done and idle, and takes it back.
bool AwaitReleased(RequestThreadHandBack& released) {
  pollfd p{released.Descriptor(), POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1)
    return false;
  released.Drain();
  return true;
}

const std::string kClientKey = "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\";

class PlugInBase : public ::testing::Test {
protected:
  PlugInBase() {
    configuration_.SetDefaults();
    configuration_.UseKeepAlive = true;
  }
  // Settings of the relay's file, as "name = value" lines of the limit keys.
  void SetLimits(const std::vector<std::pair<std::string, std::string>>& limits) {
    std::string text;
    for (const auto& [path, value] : limits)
      text += "[" + kClientKey + "_HTTPServer_ThreadLimit_" + path + "]\nvalue = " + value + "\n";
    const std::string file = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
    TestSupport::WriteFileBytes(file, text);
    // A time of its own, so that the settings store reloads the file.
    const time_t when = ::time(nullptr) + 1000 + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
  }
  // A head needs a field: one goes after the request line.
  std::shared_ptr<HTTPRequestParameters> Request(TestSupport::Client& client, const std::string& bytes) {
    const std::size_t line = bytes.find("\r\n") + 2;
    client.Send(bytes.substr(0, line) + "User-Agent: test\r\n" + bytes.substr(line));
    return server_.AcceptRequest(configuration_);
  }
  bool HasLine(const std::string& level, const std::string& line) {
    for (const std::string& l : logger_.Lines(level))
      if (l == line)
        return true;
    return false;
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::InstalledServerLogger logger_;
  HTTPServerConfiguration configuration_;
  std::atomic<bool> abort_{false};
  TestSupport::LoopbackServer server_;
  WritingHTTPConnectionPool pool_{configuration_};
  RequestThreadPool threads_;
  int tick_ = 0;
};

TEST_F(PlugInBase, TheThreadLimitAnswersServerTooBusy) {
  SetLimits({{"Block", "1"}, {"Zero", "0"}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  TestPlugIn block("Block", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
    running.set_value();
    released.wait();
    StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("first")));
  });
  EXPECT_EQ(block.ThreadLimit(), 1u);
  auto first = server_.Connect();
  auto firstRecord = Request(*first, "GET /block HTTP/1.1\r\n\r\n");
  block.ProcessRequest(firstRecord, pool_, abort_, configuration_, threads_);
  running.get_future().wait();
  EXPECT_EQ(block.RunningThreads(), 1u);

  auto second = server_.Connect();
  block.ProcessRequest(Request(*second, "GET /block HTTP/1.1\r\n\r\n"), pool_, abort_, configuration_,
                       threads_);
  EXPECT_EQ(pool_.ConnectionCount(), 1u);
  Drain(pool_);
  const std::string reply = second->Receive(500);
  EXPECT_EQ(StatusAndBody(reply),
            std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"), std::string("Server too busy")));
  EXPECT_NE(reply.find("\r\nServer: KelvarHTTPServer\r\n"), std::string::npos);
  EXPECT_TRUE(HasLine("critical",
                      "Server could be busy. The HTTP threads limit of 1 for the internal 'Block' "
                      "service has been reached. "));

  release.set_value();
  threads_.JoinAll();
  EXPECT_EQ(block.RunningThreads(), 0u);
  const std::string answer = first->Receive(500);
  EXPECT_EQ(answer.substr(answer.size() - 5), "first");
  // The thread let go of the record: only this test holds it, and the kept-alive socket is open.
  EXPECT_EQ(firstRecord.use_count(), 1);
  EXPECT_TRUE(firstRecord->socket.IsOpen());

  TestPlugIn zero("Zero", HTTPPlugIn::ThreadPerRequest, [](HTTPPlugInInterface&) { FAIL(); });
  for (int i = 0; i < 2; ++i) {
    auto client = server_.Connect();
    zero.ProcessRequest(Request(*client, "GET /zero HTTP/1.1\r\n\r\n"), pool_, abort_, configuration_,
                        threads_);
    Drain(pool_);
    EXPECT_EQ(StatusAndBody(client->Receive(500)).second, "Server too busy");
  }
  EXPECT_EQ(zero.RunningThreads(), 0u);
}

// A limit of 3 with 5 requests at once: 3 run and 2 are refused, and the 3 threads are all the endpoint
// ever has: the next 5 find them again.
TEST_F(PlugInBase, TheLimitBoundsRunningRequestsAndTheThreadsKeptForThem) {
  SetLimits({{"Limited", "3"}});
  std::mutex mutex;
  std::set<pid_t> threads;
  auto gate = std::make_shared<Gate>();
  TestPlugIn limited("Limited", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
    std::shared_ptr<Gate> current;
    {
      std::scoped_lock lock(mutex);
      threads.insert(::gettid());
      current = gate;
    }
    current->Pass();
    StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("ran")));
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    logger_.Clear();
    std::vector<std::unique_ptr<TestSupport::Client>> clients;
    for (int n = 0; n < 5; ++n) {
      clients.push_back(server_.Connect());
      limited.ProcessRequest(Request(*clients.back(), "GET /limited HTTP/1.1\r\n\r\n"), pool_, abort_,
                             configuration_, threads_);
    }
    ASSERT_TRUE(gate->Await(3));
    // The refusals went to the writing pool at once, the running requests not.
    EXPECT_EQ(pool_.ConnectionCount(), 2u);
    EXPECT_EQ(logger_.Starting("critical", "Server could be busy. The HTTP threads limit of 3 for the "
                                           "internal 'Limited' service has been reached. "),
              2u);
    EXPECT_EQ(threads_.Workers(&limited), 3u);
    Drain(pool_);
    for (int n = 3; n < 5; ++n)
      EXPECT_EQ(
          StatusAndBody(clients[n]->Receive(500)),
          std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"), std::string("Server too busy")));
    gate->Open();
    for (int n = 0; n < 3; ++n)
      EXPECT_EQ(StatusAndBody(clients[n]->Receive(500)).second, "ran");
    // A request's count returns once its thread is idle again.
    ASSERT_TRUE(Eventually([&] { return limited.RunningThreads() == 0; }));
    EXPECT_EQ(threads_.IdleWorkers(&limited), 3u);
    std::scoped_lock lock(mutex);
    EXPECT_EQ(threads.size(), 3u);
    gate = std::make_shared<Gate>();
  }
  threads_.JoinAll();
}

// Requests one after the other run on one thread; one that throws ends only itself.
TEST_F(PlugInBase, SequentialRequestsShareAThreadAndAThrowEndsOnlyItsOwn) {
  std::vector<pid_t> ran;
  TestPlugIn plugIn("Sequential", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
    ran.push_back(::gettid());
    if (ran.size() == 2)
      throw std::runtime_error("second");
    StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("answer")));
  });
  // The thread serves no further request itself: each kept-alive connection goes back.
  RequestThreadHandBack released(
      configuration_, *HTTPServerLogger::s_logger,
      [](const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) { return false; });
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    auto client = server_.Connect();
    auto record = Request(*client, "GET /s HTTP/1.1\r\n\r\n");
    plugIn.ProcessRequest(record, pool_, abort_, configuration_, threads_, &released);
    ASSERT_TRUE(AwaitReleased(released));
    // The thread has let go of the record, and counts as idle.
    EXPECT_EQ(record.use_count(), 1);
    EXPECT_EQ(plugIn.RunningThreads(), 0u);
    const auto returned = released.TakeReturned();
    ASSERT_EQ(returned.size(), n != 1 ? 1u : 0u);
    if (n != 1) {
      EXPECT_TRUE(returned[0].connection->Parameters()->socket.IsOpen());
    }
    if (n != 1)
      EXPECT_EQ(StatusAndBody(client->Receive(500)).second, "answer");
    else
      EXPECT_TRUE(client->SeesClose());
  }
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], ran[1]);
  EXPECT_EQ(ran[1], ran[2]);
  EXPECT_NE(ran[0], ::gettid());
  EXPECT_EQ(threads_.Workers(&plugIn), 1u);
  EXPECT_TRUE(HasLine("critical", "Uncaught exception in plugin Sequential with client 127.0.0.1: second"));
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string URLText(const HTTPRequestParameters& request) {
  return Str(request.url.UTextWithFragment());
}

// The thread that answered a kept-alive connection's request serves the requests that follow on it itself,
// one after the other, as long as the admission lets it; a client's close ends that.
TEST_F(PlugInBase, ARequestThreadServesTheNextRequestsOfItsConnection) {
  std::vector<std::string> ran;
  std::vector<pid_t> on;
  TestPlugIn plugIn("Chain", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
    ran.push_back(URLText(i.Request()));
    on.push_back(::gettid());
    StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("answer")));
  });
  std::vector<std::string> admitted;
  RequestThreadHandBack handBack(
      configuration_, *HTTPServerLogger::s_logger,
      [&](const std::shared_ptr<HTTPRequestParameters>& request, const HTTPPlugIn& running) {
        EXPECT_EQ(&running, &plugIn);
        admitted.push_back(URLText(*request));
        return true;
      },
      RequestThreadHandBack::Limits{TimeInterval(30000000), TimeInterval(30000000)});
  auto client = server_.Connect();
  // The second request sits behind the first; the third comes while the thread waits.
  auto record = Request(*client, "GET /chain/1 HTTP/1.1\r\n\r\nGET /chain/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  plugIn.ProcessRequest(record, pool_, abort_, configuration_, threads_, &handBack);
  std::string answers;
  ASSERT_TRUE(TestSupport::Eventually([&] {
    answers += client->Receive(20);
    return Occurrences(answers, "HTTP/1.1 200 OK") == 2;
  })) << answers;
  client->Send("GET /chain/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  client->ShutdownWrite();
  ASSERT_TRUE(AwaitReleased(handBack));
  answers += client->Receive(500);
  EXPECT_EQ(Occurrences(answers, "HTTP/1.1 200 OK"), 3u) << answers;
  EXPECT_EQ(ran, (std::vector<std::string>{"/chain/1", "/chain/2", "/chain/3"}));
  EXPECT_EQ(admitted, (std::vector<std::string>{"/chain/2", "/chain/3"}));
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[0], on[1]);
  EXPECT_EQ(on[1], on[2]);
  // The close ended it: nothing goes back.
  EXPECT_TRUE(handBack.TakeReturned().empty());
  EXPECT_TRUE(HasLine("debug", "Connection closed by remote host -- 127.0.0.1"));
  EXPECT_EQ(record.use_count(), 1);
  EXPECT_EQ(plugIn.RunningThreads(), 0u);
  EXPECT_EQ(threads_.Workers(&plugIn), 1u);
}

// What the thread does not serve goes back to the loop as it stands after the first request.
TEST_F(PlugInBase, WhatTheThreadDoesNotServeGoesBackToTheLoop) {
  const TimeInterval wait(30000000);
  const struct {
    const char* name;
    std::string first; // the first request's head and what follows it in the same send
    bool admit;
    RequestThreadHandBack::Limits limits;
    std::size_t returned;
    bool headComplete;
    HTTP::StatusCode error;
    std::string url; // of the head given back whole
  } cases[] = {
      {"refused by the admission",
       "GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       {wait, wait},
       1,
       true,
       0,
       "/d"},
      {"a head still coming",
       "GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\nHo",
       true,
       {TimeInterval(50000), wait},
       1,
       false,
       0,
       ""},
      {"a malformed head", "GET /c HTTP/1.1\r\n\r\nGET /d\r\n\r\n", true, {wait, wait}, 1, false, 400, ""},
      {"the serving time used up",
       "GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n",
       true,
       {wait, TimeInterval(0)},
       1,
       false,
       0,
       ""},
      {"a close asked for",
       "GET /c HTTP/1.1\r\nConnection: close\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n",
       true,
       {wait, wait},
       0,
       false,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    TestPlugIn plugIn("C", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
      ++ran;
      StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("answer")));
    });
    RequestThreadHandBack handBack(
        configuration_, *HTTPServerLogger::s_logger,
        [&](const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) { return c.admit; }, c.limits);
    auto client = server_.Connect();
    auto record = Request(*client, c.first);
    plugIn.ProcessRequest(record, pool_, abort_, configuration_, threads_, &handBack);
    ASSERT_TRUE(AwaitReleased(handBack));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(StatusAndBody(client->Receive(500)).second, "answer");
    auto returned = handBack.TakeReturned();
    ASSERT_EQ(returned.size(), c.returned);
    if (c.returned == 0) {
      EXPECT_TRUE(client->SeesClose());
      continue;
    }
    const ReadingHTTPConnection& back = *returned[0].connection;
    EXPECT_TRUE(back.Parameters()->socket.IsOpen());
    EXPECT_EQ(back.HeadComplete(), c.headComplete);
    EXPECT_EQ(returned[0].error, c.error);
    if (c.headComplete) {
      EXPECT_EQ(URLText(*back.Parameters()), c.url);
    }
  }
}

// A thread waits long for its connection's next head only while its endpoint turns no one away: once the
// endpoint refused a request at its limit, the thread gives a connection that is not quick back to the loop
// after the short wait, and the count it held is free for the next client.
TEST_F(PlugInBase, AThreadWaitsBrieflyForTheNextHeadOnceItsEndpointRefusedARequest) {
  SetLimits({{"Busy", "1"}});
  // Longer than the wait for the release below: a thread that waits the long wait fails the test.
  const TimeInterval longWait(120000000);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    TestPlugIn plugIn("Busy", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
      if (++ran == 1)
        gate->Pass();
      StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("answer")));
    });
    RequestThreadHandBack handBack(
        configuration_, *HTTPServerLogger::s_logger,
        [](const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) { return true; },
        RequestThreadHandBack::Limits{longWait, longWait, TimeInterval(0), longWait});
    auto client = server_.Connect();
    plugIn.ProcessRequest(Request(*client, "GET /busy HTTP/1.1\r\n\r\n"), pool_, abort_, configuration_,
                          threads_, &handBack);
    ASSERT_TRUE(gate->Await(1));
    if (refused) {
      auto other = server_.Connect();
      plugIn.ProcessRequest(Request(*other, "GET /busy HTTP/1.1\r\n\r\n"), pool_, abort_, configuration_,
                            threads_, &handBack);
      Drain(pool_);
      EXPECT_EQ(StatusAndBody(other->Receive(500)).second, "Server too busy");
    }
    gate->Open();
    std::string answers;
    ASSERT_TRUE(Eventually([&] {
      answers += client->Receive(20);
      return Occurrences(answers, "HTTP/1.1 200 OK") == 1;
    })) << answers;
    if (!refused) {
      // Sent only once the answer is in: the thread is still waiting, and serves it.
      client->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(Eventually([&] {
        answers += client->Receive(20);
        return Occurrences(answers, "HTTP/1.1 200 OK") == 2;
      })) << answers;
      client->ShutdownWrite();
    }
    ASSERT_TRUE(AwaitReleased(handBack));
    EXPECT_EQ(ran, refused ? 1 : 2);
    const auto returned = handBack.TakeReturned();
    ASSERT_EQ(returned.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_FALSE(returned[0].connection->HeadComplete());
      EXPECT_TRUE(returned[0].connection->Parameters()->socket.IsOpen());
    }
    EXPECT_EQ(plugIn.RunningThreads(), 0u);
  }
}

TEST_F(PlugInBase, AThreadThatDoesNotStartAnswers503) {
  RequestThreadPool failing(RequestThreadPool::Bounds(), [](Callable<void()>&) -> UnixPlatform::Thread {
    throw UnixPlatform::ThreadError(EAGAIN);
  });
  bool ran = false;
  TestPlugIn plugIn("Starved", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface&) { ran = true; });
  auto client = server_.Connect();
  auto record = Request(*client, "POST /s HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  plugIn.ProcessRequest(record, pool_, abort_, configuration_, failing);
  EXPECT_EQ(plugIn.RunningThreads(), 0u);
  EXPECT_EQ(failing.Workers(&plugIn), 0u);
  // The body is passed over, as for any request the endpoint never saw.
  EXPECT_EQ(record->unreadBody, 4u);
  Drain(pool_);
  EXPECT_EQ(StatusAndBody(client->Receive(500)).first, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(logger_.Starting("critical", "Failed to create plugin thread for client 127.0.0.1: "), 1u)
      << logger_.All();
  EXPECT_FALSE(ran);
}

TEST_F(PlugInBase, TheLimitComesFromTheFirstPathAsWritten) {
  SetLimits({{"Mixed", "7"}, {"other", "9"}});
  TestPlugIn mixed("Mixed", HTTPPlugIn::ThreadPerRequest, [](HTTPPlugInInterface&) {});
  mixed.AddPath(U8("other"));
  EXPECT_EQ(mixed.ThreadLimit(), 7u);
  EXPECT_EQ(mixed.Paths().size(), 2u);
  TestPlugIn plain("Plain", HTTPPlugIn::ThreadPerRequest, [](HTTPPlugInInterface&) {});
  EXPECT_EQ(plain.ThreadLimit(), 250u);
  struct Defaults : HTTPPlugIn {
    void Run(std::unique_ptr<HTTPPlugInInterface>) override {}
  } defaults;
  EXPECT_EQ(defaults.ThreadLimit(), 0u);
  EXPECT_EQ(defaults.Model(), HTTPPlugIn::InServerThread);
  EXPECT_TRUE(defaults.Paths().empty());
  EXPECT_TRUE(defaults.RequireValidClientCertificate());
  EXPECT_TRUE(defaults.RequireDescendant());
  EXPECT_FALSE(defaults.AcceptOnlyHttpsConnections());
}

TEST_F(PlugInBase, NinetyPercentWarningOnlyForApi) {
  TestPlugIn api("api", HTTPPlugIn::ThreadPerRequest, [](HTTPPlugInInterface&) {});
  TestPlugIn other("apix", HTTPPlugIn::ThreadPerRequest, [](HTTPPlugInInterface&) {});
  for (int i = 0; i < 225; ++i) {
    ASSERT_TRUE(api.TryIncrementThreadCount());
    ASSERT_TRUE(other.TryIncrementThreadCount());
  }
  EXPECT_TRUE(logger_.Lines("critical").empty());
  EXPECT_TRUE(api.TryIncrementThreadCount());
  EXPECT_TRUE(other.TryIncrementThreadCount());
  EXPECT_EQ(
      logger_.Lines("critical"),
      std::vector<std::string>{"Thread pool is going over 90%. The number of running HTTP threads is 226. "
                               "The internal 'api' service limit for HTTP threads is 250. "});
  for (int i = 226; i < 250; ++i)
    EXPECT_TRUE(other.TryIncrementThreadCount());
  EXPECT_FALSE(other.TryIncrementThreadCount());
  EXPECT_EQ(other.RunningThreads(), 250u);
  other.DecrementThreadCount();
  EXPECT_TRUE(other.TryIncrementThreadCount());
}

TEST_F(PlugInBase, WhatRunThrowsIsLoggedAndTheConnectionCloses) {
  const struct {
    const char* name;
    std::function<void(HTTPPlugInInterface&)> body;
    const char* request;
    std::string line; // the whole line, or its end for ThreadPerRequest time-outs
    const char* level;
  } cases[] = {
      {"partly written",
       [](HTTPPlugInInterface& i) {
         i.response.Start(200, U8("OK"));
         PutEntireField(i.response, U8("Content-Length"), U8("100"));
         StartReceiveAndEnd(i.response.StartBody(), ConstData("partial"));
         throw std::runtime_error("boom");
       },
       "GET /t HTTP/1.1\r\n\r\n", "Uncaught exception in plugin Thrower with client 127.0.0.1: boom",
       "critical"},
      {"time-out",
       [](HTTPPlugInInterface& i) {
         i.SetPluginTimeout(TimeInterval(200000));
         ReadReader(i);
       },
       "POST /t HTTP/1.1\r\nContent-Length: 9\r\n\r\n",
       "Uncaught exception in plugin Thrower with client 127.0.0.1: HTTPPlugInTimeoutException", "critical"},
      {"abort",
       [this](HTTPPlugInInterface& i) {
         abort_ = true;
         StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("late")));
       },
       "GET /t HTTP/1.1\r\n\r\n", "HTTPPlugInAbortException in plugin Thrower with client 127.0.0.1",
       "debug"},
  };
  for (HTTPPlugIn::ThreadingModel model : {HTTPPlugIn::ThreadPerRequest, HTTPPlugIn::InServerThread}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (model == HTTPPlugIn::InServerThread ? " inline" : " thread"));
      abort_ = false;
      logger_.Clear();
      TestPlugIn thrower("Thrower", model, c.body);
      auto client = server_.Connect();
      auto record = Request(*client, c.request);
      thrower.ProcessRequest(record, pool_, abort_, configuration_, threads_);
      threads_.JoinAll();
      EXPECT_EQ(thrower.RunningThreads(), 0u);
      EXPECT_FALSE(record->socket.IsOpen());
      EXPECT_TRUE(client->SeesClose());
      EXPECT_TRUE(HasLine(c.level, c.line));
      EXPECT_TRUE(HasLine("debug", "Running plugin /t with client 127.0.0.1"));
    }
  }
  EXPECT_TRUE(pool_.IsEmpty());
}

// A body past its deadline is the client's doing: one debug line, no uncaught exception, on either model.
TEST_F(PlugInBase, ASlowBodyClosesTheConnectionWithOneDebugLine) {
  configuration_.ReadTimeOut = TimeInterval(200000);
  const std::string slow = "Closing HTTP connection on 127.0.0.1: the request body came too slowly";
  for (HTTPPlugIn::ThreadingModel model : {HTTPPlugIn::ThreadPerRequest, HTTPPlugIn::InServerThread}) {
    SCOPED_TRACE(model == HTTPPlugIn::InServerThread ? "inline" : "thread");
    logger_.Clear();
    TestPlugIn reader("Reader", model, [](HTTPPlugInInterface& i) {
      // Without the body's deadline this inactivity limit would end the read, as an uncaught exception.
      i.SetPluginTimeout(5 * TimeInterval::Second());
      ReadReader(i);
      StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("read")));
    });
    auto client = server_.Connect();
    auto record = Request(*client, "POST /r HTTP/1.1\r\nContent-Length: 9\r\n\r\n1234");
    reader.ProcessRequest(record, pool_, abort_, configuration_, threads_);
    threads_.JoinAll();
    EXPECT_EQ(reader.RunningThreads(), 0u);
    EXPECT_FALSE(record->socket.IsOpen());
    EXPECT_TRUE(client->SeesClose());
    EXPECT_EQ(logger_.Lines("critical"), std::vector<std::string>{}) << logger_.All();
    EXPECT_EQ(logger_.Starting("debug", slow), 1u) << logger_.All();
  }
}

// A logger that fails every line must not keep the request from running, nor the count from returning.
TEST_F(PlugInBase, FailingLogLinesChangeNothing) {
  class Throwing : public HTTPServerLogger {
  public:
    void Critical(const UStringRef<UTF8>&) override { throw std::runtime_error("log"); }
    void Debug(const UStringRef<UTF8>&) override { throw std::runtime_error("log"); }
    void AuditSSL(const UStringRef<UTF8>&) override { throw std::runtime_error("log"); }
  } throwing;
  HTTPServerLogger::Install(&throwing);
  std::atomic<int> ran{0};
  TestPlugIn plugIn("Quiet", HTTPPlugIn::ThreadPerRequest, [&](HTTPPlugInInterface& i) {
    ++ran;
    StartReceiveAndEnd(i.response, PlainTextHTTPResponse(U8("ok")));
    if (ran == 2)
      throw std::runtime_error("after the answer");
  });
  for (int i = 0; i < 2; ++i) {
    auto client = server_.Connect();
    auto record = Request(*client, "GET /q HTTP/1.1\r\n\r\n");
    plugIn.ProcessRequest(record, pool_, abort_, configuration_, threads_);
    threads_.JoinAll();
    EXPECT_EQ(record->socket.IsOpen(), i == 0);
  }
  HTTPServerLogger::Install(&logger_);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(plugIn.RunningThreads(), 0u);
}

TEST_F(PlugInBase, RequestThreadsAreNamedAfterThePath) {
  std::string name;
  TestPlugIn named("Named", HTTPPlugIn::ThreadPerRequest,
                   [&](HTTPPlugInInterface&) { name = GetThreadNameBytes(); });
  auto client = server_.Connect();
  named.ProcessRequest(Request(*client, "GET /named/x%20y?q=1 HTTP/1.1\r\n\r\n"), pool_, abort_,
                       configuration_, threads_);
  threads_.JoinAll();
  EXPECT_EQ(name, "/named/x%20y");
}

} // namespace
