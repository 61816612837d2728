/*
 * Runs a RelayHTTPRequester against scripted HTTP parents and checks how it picks, pools and drops
 * connections, when it moves a request to https, and which user agent, throttle headers and client
 * certificate it sends. A test writes the parent URL and other settings through the fixture,
 * builds a requester over the fixture's throttle, TLS 1.2 requirement and stop event, and sends
 * requests with Get. The peer answers with a description of the request it saw, so the checks on
 * port, tls, agent and client rest on what arrived at the other end. Pool checks read
 * PooledConnectionCount or take a connection out with AcquireConnection. SetParent has to come
 * before the request that is meant to count as going to the parent.
 */
#include "relay/RelayHTTPRequester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/NamedLog.h"
#include "net/Curl.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "relay/RelayPersistentConnection.h"
#include "tasks/TaskScheduler.h"

namespace {

using namespace ParentRequestTesting;

// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using ParentRequest::kApplyDeploymentTLS12;
using ParentRequest::kStopEventOnly;
using ParentRequest::kUpstream;
using TestSupport::OpenDescriptors;

class RelayHTTPRequesterTest : public ParentRequestTest {};

// Works on URLs alone and sends nothing. The first table covers which requests count as going to
// the parent, the second which pooled connection may serve which request.
TEST_F(RelayHTTPRequesterTest, WhatCountsAsTheParentAndWhichConnectionMayCarryARequest) {
  struct Case {
    const char* parent;
    const char* request;
    bool toParent;
  };
  // The scheme, path and trailing slash play no part: an https request still matches an http
  // parent. Host, port and user part must agree, so u@h:1 is not h:1. Percent escapes are decoded
  // first, which makes %68 equal to h. An empty parent setting matches nothing here.
  const Case parents[] = {
      {"http://127.0.0.1:52311", "http://127.0.0.1:52311/cgi-bin/x", true},
      {"http://127.0.0.1:52311/", "https://127.0.0.1:52311/y?z", true},
      // Only as written: the parent without a port is not the request naming the default port.
      {"http://127.0.0.1", "http://127.0.0.1:52311/x", false},
      {"http://127.0.0.1:52311", "http://127.0.0.2:52311/x", false},
      {"http://u@h:1", "http://h:1/x", false},
      {"http://%68:1", "http://h:1/x", true},
      {"", "http://127.0.0.1:52311/x", false},
  };
  for (const Case& c : parents) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.request);
    // RequestedUrl is not handed the parent, it finds it in the settings, so the setting must be
    // written before the object is built.
    SetParent(c.parent);
    const RelayHTTPRequester::RequestedUrl requested(URL(Ref(c.request)), false);
    EXPECT_EQ(requested.ToParent(), c.toParent);
  }

  struct Usable {
    const char* pooled;
    const char* request;
    bool usable;
  };
  // An https connection, with its scheme in either case, may serve http and https requests to the
  // same host and port. An http connection serves only a request whose scheme is spelled the same,
  // so even HTTP is turned down, and a plain connection cannot end up carrying a request that
  // asked for https. A missing scheme or authority on either side also rules the connection out.
  const Usable usable[] = {
      {"https://h:1/a", "http://h:1/b", true}, {"HTTPS://h:1/a", "https://h:1/b", true},
      {"http://h:1/a", "http://h:1/b", true},  {"http://h:1/a", "https://h:1/b", false},
      {"http://h:1/a", "HTTP://h:1/b", false}, {"https://h:1/a", "https://h:2/b", false},
      {"//h:1/a", "http://h:1/b", false},      {"http://h:1/a", "//h:1/b", false},
      {"http://h:1/a", "/b", false},
  };
  SetParent("http://h:1");
  for (const Usable& u : usable) {
    SCOPED_TRACE(std::string(u.pooled) + " for " + u.request);
    const PoolableHTTPConnection connection(URL(Ref(u.pooled)), nullptr, HTTPRequestOptions());
    const RelayHTTPRequester::RequestedUrl requested(URL(Ref(u.request)), false);
    EXPECT_EQ(requested.IsConnectionUsable(&connection), u.usable);
  }
}

TEST_F(RelayHTTPRequesterTest, WithCredentialsParentRequestsGoOutAsHttpsWithTheClientCertificate) {
  InstallCredentials();
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, pki_.root);
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  EXPECT_TRUE(requester.Authenticating());
  Described answer;
  {
    // The block ends the log writer thread's life before the recorded lines are read below. The
    // answer is declared outside because it is checked after the block.
    LogWriterThread logging;
    answer = Get(requester, parent.Url("/g/actionsite"));
  }
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer["tls"], "1");
  // The parent trusts only the root: the certificate arrived with the client CA as its chain.
  EXPECT_EQ(answer["client"], "current");
  EXPECT_EQ(answer["version"], "TLSv1.3");
  EXPECT_EQ(answer["agent"], "QRNRelay 10.0.5.50");
  const std::vector<std::string> audit = writer_.Lines();
  ASSERT_FALSE(audit.empty());
  // The URL asked for was http. The audit line names https, so the switch happened before the
  // connection was set up.
  EXPECT_NE(audit.back().find("Enabling Host verification for connection with url https://" +
                              parent.Authority() + "/g/actionsite"),
            std::string::npos)
      << audit.back();
}

TEST_F(RelayHTTPRequesterTest, TheParentsAnswersSwitchHttpsOnAndOff) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  EXPECT_FALSE(requester.Authenticating());
  struct Step {
    const char* query;
    const char* tls; // how this request went
    bool after;      // the flag after its answer
  };
  // The rows share one requester and depend on their order, since each starts with the flag the
  // row before left. An answer changes only later requests: the 403 comes back over plain http and
  // the next request uses TLS, and the request answered with false still went over TLS. The header
  // value is compared with its case, so False leaves the flag on.
  const Step steps[] = {
      {"", "0", false},
      {"?s=403", "0", true},
      {"", "1", true},
      {"?h=x-kelvar-authenticating:%20true", "1", true},
      {"?h=x-kelvar-authenticating:%20False", "1", true},
      {"?h=x-kelvar-authenticating:%20false", "1", false},
      {"", "0", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.query);
    const Described answer = Get(requester, parent.Url(std::string("/g/actionsite") + s.query));
    EXPECT_EQ(answer["tls"], s.tls);
    EXPECT_EQ(requester.Authenticating(), s.after);
  }
}

TEST_F(RelayHTTPRequesterTest, RequestsThatAreNotToTheParentAreLeftAlone) {
  const ParentPeer peer(pki_.serverCertificate, pki_.serverKey, "-");
  // Two ways of not being the parent: no parent is configured at all, or the configured one has no
  // port while the peer's URL names one.
  for (const std::string& parent : {std::string(""), std::string("http://127.0.0.1")}) {
    SCOPED_TRACE(parent);
    SetParent(parent);
    const RelayHTTPRequester requester(throttle_, tls12_, stop_);
    // A 403 from anyone but the parent sets nothing, and nothing is pooled.
    EXPECT_EQ(Get(requester, peer.Url("/x?s=403")).status, 403);
    EXPECT_FALSE(requester.Authenticating());
    const Described answer = Get(requester, peer.Url("/x"));
    EXPECT_EQ(answer["tls"], "0");
    EXPECT_EQ(answer["agent"], "Kelvar 10.0.5.50");
    EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  }
}

TEST_F(RelayHTTPRequesterTest, ParentConnectionsArePooledAndReused) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i)
    ports.insert(Get(requester, parent.Url("/g/" + std::to_string(i)))["port"]);
  // The peer reports the client's port, so a single distinct port over five requests means a
  // single TCP connection.
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(requester.PooledConnectionCount(), 1u);

  // A pooled http connection does not carry an https request: it is destroyed in the search.
  const RelayHTTPRequester::RequestedUrl https(URL(Ref(parent.Url("/g/s", "https"))), false);
  auto fresh = requester.AcquireConnection(https, kStopEventOnly, kUpstream, kApplyDeploymentTLS12);
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  EXPECT_EQ(Str(fresh->Url().UTextWithFragment()), parent.Url("/g/s", "https"));
  fresh.reset();

  // A pooled https connection carries a later http request.
  EXPECT_EQ(Get(requester, parent.Url("/g/s", "https"))["tls"], "1");
  ASSERT_EQ(requester.PooledConnectionCount(), 1u);
  const RelayHTTPRequester::RequestedUrl http(URL(Ref(parent.Url("/g/t"))), false);
  // The connection still bears /g/s over https although /g/t over http was asked for, which shows
  // that it was reused. Acquiring takes it out of the pool, so the count is 0 while the caller
  // holds it.
  auto reused = requester.AcquireConnection(http, kStopEventOnly, kUpstream, kApplyDeploymentTLS12);
  EXPECT_EQ(Str(reused->Url().UTextWithFragment()), parent.Url("/g/s", "https"));
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  EXPECT_EQ(Str(reused->Options().userAgent.Ref()), "QRNRelay 10.0.5.50");
  EXPECT_TRUE(reused->Options().keepAliveThroughProxy);
  reused.reset();

  // Another authority's connection met in the search goes.
  Get(requester, parent.Url("/g/u"));
  ASSERT_EQ(requester.PooledConnectionCount(), 1u);
  const ParentPeer second(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(second.Url(""));
  Get(requester, second.Url("/g/v"));
  // Still 1 and not 2: the search for the second parent destroyed the first parent's connection,
  // and the new one took its place. The acquisition below confirms which of the two is left.
  EXPECT_EQ(requester.PooledConnectionCount(), 1u);
  const RelayHTTPRequester::RequestedUrl next(URL(Ref(second.Url("/g/w"))), false);
  EXPECT_EQ(Str(requester.AcquireConnection(next, kStopEventOnly, kUpstream, kApplyDeploymentTLS12)
                    ->Url()
                    .UTextWithFragment()),
            second.Url("/g/v"));
}

TEST_F(RelayHTTPRequesterTest, OnlyCompletedExchangesArePooled) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  RelayHTTPRequester requester(throttle_, tls12_, stop_);
  EXPECT_THROW(Get(requester, parent.Url("/g/x?reset=1")), curl::Error);
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  // A 503 is an answer like any other.
  const Described unavailable = Get(requester, parent.Url("/g/x?s=503"));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable["target"], "/g/x?s=503");
  EXPECT_EQ(requester.PooledConnectionCount(), 1u);
  // A persistent request's connection never goes to the pool: its own request hands it to the caller.
  HTTPHeaders persistent;
  persistent.Add(U8("x-qrn-persistentrelay-header"), U8("1"));
  EXPECT_EQ(Get(requester, parent.Url("/g/p"), persistent)["field.x-qrn-persistentrelay-header"], "1");
  // The count was 1 before this request. It took the pooled connection left by the 503 and did not
  // put it back.
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  Described head;
  // The caller owns the returned connection, and its socket is still open after the answer has
  // been read.
  const std::unique_ptr<PoolableHTTPConnection> kept =
      requester.GetKeepingConnection(URL(Ref(parent.Url("/g/k"))), head, persistent, HTTPRequestOptions());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(head.status, 200);
  EXPECT_GE(kept->Socket(), 0);
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
}

TEST_F(RelayHTTPRequesterTest, GarbageCollectRemovesConnectionsIdlePastTheLimit) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  // The requester's clock reads this variable by reference, so the test moves time by assigning to
  // it. It is declared before the requester and so outlives it.
  Instant now = Instant::FromSeconds(1700000000);
  RelayHTTPRequester requester(throttle_, tls12_, stop_, [&now] { return now; });
  Get(requester, parent.Url("/g/x"));
  ASSERT_EQ(requester.PooledConnectionCount(), 1u);
  // TimeInterval counts microseconds, so this is exactly 60 seconds idle. That is still within the
  // limit, and the one microsecond added next puts the connection past it.
  now += TimeInterval(60LL * 1000000);
  requester.GarbageCollect();
  EXPECT_EQ(requester.PooledConnectionCount(), 1u);
  now += TimeInterval(1);
  requester.GarbageCollect();
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  // The limit is the setting.
  SetSetting("QRNRelay", "HTTPRequester", "ParentConnectionCleanupIntervalSeconds", "5");
  // The new limit applies to a requester that was built before the setting was written, so it is
  // not fixed at construction.
  Get(requester, parent.Url("/g/y"));
  now += TimeInterval(5LL * 1000000 + 1);
  requester.GarbageCollect();
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);

  TaskScheduler tasks;
  requester.ScheduleTasks(tasks);
  ASSERT_NE(tasks.NextPeriodicTask(), nullptr);
  EXPECT_EQ(tasks.NextPeriodicTask()->Name(), "GarbageCollectParentConnections");
}

TEST_F(RelayHTTPRequesterTest, WithoutThePoolEveryRequestHasItsOwnConnection) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  SetSetting("QRNRelay", "HTTPRequester", "EnableParentConnectionPool", "0");
  RelayHTTPRequester requester(throttle_, tls12_, stop_);
  EXPECT_FALSE(requester.PoolEnabled());
  std::set<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    const Described answer = Get(requester, parent.Url("/g/x"));
    EXPECT_EQ(answer["agent"], "QRNRelay 10.0.5.50");
    ports.insert(answer["port"]);
  }
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  const RelayHTTPRequester::RequestedUrl url(URL(Ref(parent.Url("/g/y"))), false);
  // Keep-alive through a proxy goes with the pool: a parent connection has it when the pool is on
  // and lacks it here.
  EXPECT_FALSE(requester.AcquireConnection(url, kStopEventOnly, kUpstream, kApplyDeploymentTLS12)
                   ->Options()
                   .keepAliveThroughProxy);
  TaskScheduler tasks;
  requester.ScheduleTasks(tasks);
  // With the pool off there is nothing to collect, so no periodic task is registered.
  EXPECT_EQ(tasks.NextPeriodicTask(), nullptr);
}

TEST_F(RelayHTTPRequesterTest, ManyThreadsShareThePoolAndLeaveNoDescriptorBehind) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  Instant now = Instant::FromSeconds(1700000000);
  RelayHTTPRequester requester(throttle_, tls12_, stop_, [&now] { return now; });
  // Taken once the peer and the requester exist but before any request, so whatever they open when
  // built is in both counts and a socket left behind by a request shows as a difference.
  const std::size_t before = OpenDescriptors();
  std::atomic<int> answered{0};
  // The relay's own threads, which free their thread-local state when they end.
  ThreadGroup threads;
  for (int t = 0; t < 50; ++t)
    CreateThread(threads, [&, t] {
      // Every request has its own target, such as /g/3-17, so an answer that reached the wrong
      // thread would not be counted. A request that throws is swallowed here and shows up as a
      // total below 50 * 20 = 1000.
      for (int i = 0; i < 20; ++i) {
        try {
          const Described a = Get(requester, parent.Url("/g/" + std::to_string(t) + "-" + std::to_string(i)));
          if (a.status == 200 && a["target"] == "/g/" + std::to_string(t) + "-" + std::to_string(i))
            ++answered;
        } catch (...) {
        }
      }
    });
  threads.JoinAll();
  EXPECT_EQ(answered.load(), 1000);
  EXPECT_GE(requester.PooledConnectionCount(), 1u);
  // A thread has one request under way at a time, so 50 threads never need more than 50
  // connections.
  EXPECT_LE(requester.PooledConnectionCount(), 50u);
  // The clock variable has no lock. It may change here because the threads that read it have been
  // joined.
  now += TimeInterval(61LL * 1000000);
  requester.GarbageCollect();
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(RelayHTTPRequesterTest, UserAgentAndThrottleOfEachPath) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  const ParentPeer child(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  // The child is not the configured parent, so it gets the general agent, and the override once
  // that is set. The parent keeps seeing the relay's own agent despite the override.
  EXPECT_EQ(Get(requester, child.Url("/c"))["agent"], "Kelvar 10.0.5.50");
  SetSetting("GatherService", "ForwardGet", "UserAgentOverride", "Other 1");
  EXPECT_EQ(Get(requester, child.Url("/c"))["agent"], "Other 1");
  EXPECT_EQ(Get(requester, parent.Url("/p"))["agent"], "QRNRelay 10.0.5.50");
  ASSERT_EQ(requester.PooledConnectionCount(), 1u);

  // Under the dynamic throttle parent requests take fresh connections with the override agent.
  throttle_.dynamic = true;
  throttle_.percentage = 150;
  throttle_.maximum = 9000;
  throttle_.minimum = 100;
  throttle_.limit = 5000;
  throttle_.group = "site";
  // The throttle fields were assigned directly, which does not touch the settings store. This call
  // writes a new value to a setting of its own, so that the store has changed as well.
  SettingsChanged();
  std::set<std::string> ports;
  for (int i = 0; i < 2; ++i) {
    const Described a = Get(requester, parent.Url("/p"));
    EXPECT_EQ(a["agent"], "Other 1");
    // The percentage of 150 goes out capped at 100.
    EXPECT_EQ(a["field.x-qrn-dynamic-percentage"], "100");
    EXPECT_EQ(a["field.x-qrn-dynamic-maxbytespersecond"], "9000");
    EXPECT_EQ(a["field.x-qrn-download-bytespersecond"], "5000");
    EXPECT_EQ(a["field.x-qrn-download-throttlegroup"], "site");
    ports.insert(a["port"]);
  }
  // Two ports for two requests: neither reused the connection pooled earlier, and the unchanged
  // count below shows that neither was pooled afterwards.
  EXPECT_EQ(ports.size(), 2u);
  // The connection pooled before stays where it was.
  EXPECT_EQ(requester.PooledConnectionCount(), 1u);
}

TEST_F(RelayHTTPRequesterTest, TheCurrentPairWithTLS12RequiredElseTheLegacyPair) {
  InstallCredentials();
  InstallLegacyPair();
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, pki_.root);
  const ParentPeer legacyParent(pki_.legacyServerCertificate, pki_.serverKey, pki_.root);
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  // Both pairs are installed throughout, so the TLS 1.2 requirement alone decides between them.
  // The same requester serves both halves of the test, so the choice is not fixed when it is
  // built.
  tls12_.Set(true);
  EXPECT_EQ(Get(requester, parent.Url("/g/a"))["client"], "current");
  // The legacy pair verifies its parent against the legacy CA.
  tls12_.Set(false);
  SetParent(legacyParent.Url(""));
  EXPECT_EQ(Get(requester, legacyParent.Url("/g/b"))["client"], "legacy");
  // This server's certificate is not from the legacy CA, so the handshake fails. The configured
  // parent is now the legacy one, so the URL asks for https itself.
  EXPECT_THROW(Get(requester, parent.Url("/g/c", "https")), curl::Error);
}

TEST_F(RelayHTTPRequesterTest, WithCredentialsAParentOfAnotherCAIsRefused) {
  InstallCredentials();
  const ParentPeer stranger(pki_.strangerCertificate, pki_.strangerKey, "-");
  SetParent(stranger.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  // Written out in place of EXPECT_THROW so that the error code can be checked. Without the
  // ADD_FAILURE, a request that succeeded would pass unnoticed.
  try {
    Get(requester, stranger.Url("/g/actionsite"));
    ADD_FAILURE() << "the stranger was accepted";
  } catch (const curl::Error& e) {
    // In libcurl 60 is CURLE_PEER_FAILED_VERIFICATION, so the refusal came from the certificate
    // check and not from, say, a failed connect.
    EXPECT_EQ(e.Code(), 60);
  }
  // The refusal comes during the handshake, so the stranger never sees the request or its headers.
  EXPECT_TRUE(stranger.Requests().empty());
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
  // Without credentials any parent certificate passes, as before.
  TestSupport::RunCommand("rm -f " + keys_ + "*");
  // The same requester notices that the credential files are gone. The URL names https because,
  // without credentials, a parent request is not moved to it.
  EXPECT_EQ(Get(requester, stranger.Url("/g/actionsite", "https"))["tls"], "1");
}

TEST_F(RelayHTTPRequesterTest, TheStopEventEndsAStalledRequest) {
  const ParentPeer parent(pki_.serverCertificate, pki_.serverKey, "-");
  SetParent(parent.Url(""));
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  // The delay lets the request reach the stalled peer first, so the event interrupts a transfer
  // already under way.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.SetEvent();
  });
  // An EXPECT and not an ASSERT: returning early would destroy a thread that is still joinable,
  // which ends the process.
  EXPECT_THROW(Get(requester, parent.Url("/g/x?stall=60")), StopRequest);
  stopper.join();
  EXPECT_EQ(requester.PooledConnectionCount(), 0u);
}

TEST_F(RelayHTTPRequesterTest, SettingsReadAtConstruction) {
  SetSetting("QRNRelay", "PersistentConnection", "OpenParent", "1");
  SetSetting("QRNRelay", "PersistentConnection", "RetryLimit", "260");
  SetSetting("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", "7");
  const RelayHTTPRequester requester(throttle_, tls12_, stop_);
  const RelayPersistentConnection relay(requester, 42, stop_);
  EXPECT_TRUE(relay.OpenParent());
  // The limit is kept in eight bits: 260 - 256 = 4. A setting above 255 wraps round and is not
  // capped.
  EXPECT_EQ(relay.RetryLimit(), 4);
  EXPECT_EQ(relay.RetryIntervalSeconds(), 7u);
  EXPECT_EQ(relay.ComputerID(), 42u);
  // A connection's protocol floor is the masthead's answer when the connection is made, not a copy taken
  // at construction.
  const RelayHTTPRequester::RequestedUrl url(URL(U8("http://127.0.0.1:1/x")), false);
  // The requirement is switched on and off again under one requester, so a value remembered from
  // an earlier round would fail one of the checks. No parent is set and nothing is sent, so the
  // URL needs no server behind it.
  for (const bool required : {false, true, false}) {
    SCOPED_TRACE(required);
    tls12_.Set(required);
    EXPECT_EQ(requester.AcquireConnection(url, kStopEventOnly, kUpstream, kApplyDeploymentTLS12)
                  ->Options()
                  .requireTLS12,
              required);
  }
}

} // namespace
