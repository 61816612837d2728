// What the server loop tells an operator about itself: a full house of connections gets one line at most
// once a minute, and a readiness wait cut short by a signal (a stop request's among them) gets none.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "httpserver/HTTPServerTestSupport.h"

namespace {

using namespace HTTPServerTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

const char kCapLine[] = "MaxConnections (2) reached: new connections wait until one closes";

TEST_F(ServerLoop, AFullHouseIsLoggedOnceWhileItLasts) {
  configuration_.MaxConnections = 2;
  Start();
  IdleClient first(port_);
  IdleClient second(port_);
  ASSERT_TRUE(first.Connected() && second.Connected());
  // The third waits in the system's queue, unseen by the loop.
  IdleClient third(port_);
  third.Send("GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(AwaitStarting("critical", {kCapLine}), 1u) << logger_.All();
  // Every byte of an unfinished head makes another pass at the cap.
  for (const char c : std::string("GET /f1 HTTP/1.1\r\nHost: x\r\n")) {
    first.Send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  second.Send("GET /f2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(second.Receive(5000)), "body-2");
  // The place the second left lets the third in.
  EXPECT_EQ(Body(third.Receive(5000)), "body-3");
  EXPECT_EQ(logger_.Starting("critical", "MaxConnections"), 1u) << logger_.All();
}

TEST_F(ServerLoop, TheCapLineComesAgainOnlyAfterAMinute) {
  configuration_.MaxConnections = 2;
  Listen();
  HTTPServer server(configuration_, registry_, stop_, &sockets_);
  const TimeMark start = TimeMark::Now();
  const TimeInterval second(1000000);
  const struct {
    TimeInterval after;
    bool logged;
  } steps[] = {{TimeInterval::Zero(), true}, {second, false},       {59 * second, false}, {60 * second, true},
               {61 * second, false},         {119 * second, false}, {120 * second, true}};
  std::size_t lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after.Microseconds());
    EXPECT_EQ(server.NoteConnectionCap(start + step.after), step.logged);
    lines += step.logged ? 1 : 0;
    EXPECT_EQ(logger_.Starting("critical", kCapLine), lines);
  }
}

// A wait cut short by the stop request's own signal, or a few waits by stray signals sent together, are no
// error; a wait that stays busy keeps its line (ServerLoop.BusyWaitsAreRetriedThreeHundredAndOneTimes).
TEST_F(ServerLoop, WaitsCutShortByAFewSignalsLogNothing) {
  for (const bool stopInPause : {true, false}) {
    SCOPED_TRACE(stopInPause);
    EventMaster stop;
    int calls = 0;
    const auto server = ServerWithWaits(
        stop,
        [&](SocketSet& set, TimeInterval) {
          ++calls;
          if (calls <= 3)
            throw SocketBusyError();
          // Passes that do not wait: nothing comes to end an idle server's wait.
          set.Select(TimeInterval::Zero());
          if (calls == 5)
            stop.SetEvent();
        },
        [&](const UnixPlatform::Event&, TimeInterval) {
          if (stopInPause)
            stop.SetEvent();
          return stopInPause;
        });
    EXPECT_NO_THROW(server->Run());
    EXPECT_EQ(calls, stopInPause ? 1 : 5);
    EXPECT_EQ(logger_.Starting("debug", "SocketBusyError"), 0u) << logger_.All();
  }
}

} // namespace
