#include "httpserver/HTTPPlugInInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/StreamReaders.h"
#include "httpserver/RequestTestSupport.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Str;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

std::string AddressText(const IPAddressUnified& address) {
  const auto text = IPAddressToText(address);
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

class PlugInInterface : public ::testing::Test {
protected:
  PlugInInterface() {
    configuration_.SetDefaults();
    configuration_.UseKeepAlive = true;
  }

  // A head needs a field: one goes after the request line.
  std::shared_ptr<HTTPRequestParameters> Request(TestSupport::Client& client, const std::string& bytes) {
    const std::size_t line = bytes.find("\r\n") + 2;
    client.Send(bytes.substr(0, line) + "User-Agent: test\r\n" + bytes.substr(line));
    return server_.AcceptRequest(configuration_);
  }
  std::unique_ptr<HTTPPlugInInterface> Interface(const std::shared_ptr<HTTPRequestParameters>& record) {
    return std::make_unique<HTTPPlugInInterface>(record, abort_, configuration_);
  }
  // Reads the body to its end.
  static std::string Body(HTTPPlugInInterface& interface) { return ReadReader(interface); }

  TestSupport::InstalledServerLogger logger_;
  HTTPServerConfiguration configuration_;
  std::atomic<bool> abort_{false};
  TestSupport::LoopbackServer server_;
};

TEST_F(PlugInInterface, BytesThatCameWithTheHeadComeFirstAndTheBodyEndsAtItsLength) {
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'a'));
  auto interface = Interface(record);
  EXPECT_EQ(interface->GetContentLength(), 1000u);
  unsigned char storage[4096];
  Buffer first(Data(storage, sizeof storage));
  *interface >> first;
  // Nothing more is in the socket yet: exactly the pre-read bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage), first.WrittenLength()),
            std::string(300, 'a'));
  EXPECT_FALSE(interface->Finished());
  client->Send(std::string(700, 'b'));
  std::string rest;
  while (interface->Unfinished()) {
    Buffer more(Data(storage, sizeof storage));
    *interface >> more;
    rest.append(reinterpret_cast<const char*>(storage), more.WrittenLength());
  }
  EXPECT_EQ(rest, std::string(700, 'b'));
  EXPECT_EQ(interface->BytesRead(), 1000u);
  EXPECT_TRUE(interface->Finished());
}

TEST_F(PlugInInterface, APipelinedRequestStaysForTheLoop) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  // Body and next request with the head (pre-read), and after the head (in the socket); the body read by
  // the endpoint, or left to the interface's drain.
  for (bool withHead : {true, false}) {
    for (bool endpointReads : {true, false}) {
      SCOPED_TRACE(std::string(withHead ? "with head" : "after head") +
                   (endpointReads ? ", read" : ", drained"));
      auto client = server_.Connect();
      const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
      auto record = Request(*client, withHead ? head + "0123456789" + next : head);
      if (!withHead)
        client->Send("0123456789" + next);
      {
        auto interface = Interface(record);
        if (endpointReads) {
          EXPECT_EQ(Body(*interface), "0123456789");
        }
        StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("ok")));
      }
      ASSERT_TRUE(record->socket.IsOpen());
      auto second = TestSupport::LoopbackServer::NextRequest(*record, configuration_);
      EXPECT_EQ(Str(second->url.UTextWithFragment()), "/next");
      EXPECT_EQ(Str(second->headers.ValueOrEmpty(U8("Host"))), "h");
    }
  }
}

TEST_F(PlugInInterface, ChunkedBodiesAreDecodedAndEndAtTheirTrailer) {
  const std::string next = "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
  for (bool withHead : {true, false}) {
    SCOPED_TRACE(withHead);
    auto client = server_.Connect();
    const std::string head = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    auto record = Request(*client, withHead ? head + body + next : head);
    if (!withHead)
      client->Send(body + next);
    {
      auto interface = Interface(record);
      EXPECT_TRUE(interface->IsChunked());
      EXPECT_EQ(Body(*interface), "hello");
      EXPECT_TRUE(interface->Finished());
      StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("ok")));
    }
    ASSERT_TRUE(record->socket.IsOpen());
    EXPECT_EQ(Str(TestSupport::LoopbackServer::NextRequest(*record, configuration_)->url.UTextWithFragment()),
              "/after");
  }
}

// python3's HTTP client frames the body in chunks of its own; the plug-in reads back what it sent.
TEST_F(PlugInInterface, ChunkedBodyFromPython) {
  TestSupport::TempDir directory;
  std::string data;
  for (int i = 0; i < 70000; ++i)
    data += static_cast<char>((i * 7919) % 251);
  TestSupport::WriteFileBytes(directory / "body", data);
  std::string printed;
  std::thread peer([&] {
    printed = TestSupport::RunCommand("python3 " + TestSupport::SupportFile("chunked_post_client.py") + " " +
                                      std::to_string(server_.Port()) + " " + directory / "body")
                  .output;
  });
  std::string received;
  try {
    auto record = server_.AcceptRequest(configuration_);
    auto interface = Interface(record);
    received = Body(*interface);
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("read")));
  } catch (...) {
    peer.join();
    throw;
  }
  peer.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_EQ(printed, "200 read\n");
}

// A python3 TLS client sends head and body in one write: what the reading connection left decrypted in the
// session belongs to the body.
TEST_F(PlugInInterface, BodiesOverTLS) {
  AutoSSL_CTX context =
      CreateSSLContext(TestSupport::Loc(TestSupport::TLSTestEnvironment::Certificates()->certificate),
                       TestSupport::Loc(TestSupport::TLSTestEnvironment::Certificates()->key), false);
  std::string printed;
  std::thread peer([&] {
    printed = TestSupport::RunCommand("python3 " + TestSupport::SupportFile("tls_body_client.py") + " " +
                                      std::to_string(server_.Port()))
                  .output;
  });
  std::string received;
  bool tls = false;
  try {
    auto record = server_.AcceptRequest(configuration_, context.Get());
    auto interface = Interface(record);
    tls = interface->UsingSSL();
    received = Body(*interface);
    EXPECT_EQ(Str(interface->GetLocalhostRootUrl().UTextWithFragment()), "https://localhost:52311");
    EXPECT_EQ(Str(interface->GetFullRequestURL().UTextWithFragment()), "https://h/tls");
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("read")));
  } catch (...) {
    peer.join();
    throw;
  }
  peer.join();
  std::string expected;
  for (int i = 0; i < 5000; ++i)
    expected += static_cast<char>((i * 31) % 256);
  EXPECT_TRUE(tls);
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(printed, "HTTP/1.1 200 OK\n");
}

TEST_F(PlugInInterface, BrokenChunkedFramingThrowsAndCloses) {
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX");
  {
    auto interface = Interface(record);
    unsigned char storage[64];
    Buffer out(Data(storage, sizeof storage));
    EXPECT_THROW(*interface >> out, ChunkedBodyFramingError);
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("ok")));
  }
  EXPECT_FALSE(record->socket.IsOpen());
  EXPECT_TRUE(client->SeesClose());
}

TEST_F(PlugInInterface, AnIdleClientTimesOut) {
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  auto interface = Interface(record);
  interface->SetPluginTimeout(TimeInterval::Second());
  EXPECT_THROW(Body(*interface), HTTPPlugInTimeoutException);
  // Without a time-out a read only comes back empty.
  interface->SetPluginTimeout(TimeInterval::Zero());
  unsigned char storage[8];
  Buffer out(Data(storage, sizeof storage));
  *interface >> out;
  EXPECT_EQ(out.WrittenLength(), 0u);
  interface->SetPluginTimeout(TimeInterval(100000));
}

// Sends a byte of the body now and then, from its own thread, until the server closes or the bytes run out.
class Trickle {
public:
  Trickle(TestSupport::Client& client, int bytes, std::chrono::milliseconds every)
      : thread_([this, &client, bytes, every] {
          for (int i = 0; i < bytes && !stop_; ++i) {
            try {
              client.Send("x");
            } catch (const std::exception&) {
              return;
            }
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kSlowBodyLine = "Closing HTTP connection on 127.0.0.1: the request body came too slowly";

// A byte every 50 ms keeps the client active, but not its body within "ReadTimeOut": read by the endpoint or
// drained after its answer, the body is cut there and the connection closed, with one line. Without the
// deadline the reads would go on until the bytes run out (10 s), then time out for inactivity (5 s).
TEST_F(PlugInInterface, ASlowBodyIsCutAtItsDeadlineReadOrDrained) {
  for (const bool chunked : {false, true}) {
    for (const bool endpointReads : {true, false}) {
      SCOPED_TRACE(std::string(chunked ? "chunked, " : "length, ") + (endpointReads ? "read" : "drained"));
      logger_.Clear();
      auto client = server_.Connect();
      // The trickled bytes are chunk data, so the framing stays sound throughout.
      auto record =
          Request(*client, chunked ? "POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n"
                                   : "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
      configuration_.ReadTimeOut = TimeInterval::Second();
      {
        Trickle trickle(*client, 200, std::chrono::milliseconds(50));
        {
          auto interface = Interface(record);
          interface->SetPluginTimeout(5 * TimeInterval::Second());
          if (endpointReads) {
            EXPECT_THROW(Body(*interface), HTTPPlugInSlowBodyException);
            EXPECT_GT(interface->BodyDeadline().WaitedFor(), TimeInterval::Second());
            // The request is over for every further use.
            EXPECT_THROW(interface->GetClientIPAddress(), HTTPPlugInSlowBodyException);
            EXPECT_THROW(StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("late"))),
                         HTTPPlugInSlowBodyException);
          } else {
            StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("answered")));
          }
        }
        EXPECT_FALSE(record->socket.IsOpen());
        const std::string answer = client->Receive(30000);
        EXPECT_EQ(answer.find("answered") != std::string::npos, !endpointReads) << answer;
        EXPECT_TRUE(client->SeesClose(30000));
      }
      EXPECT_EQ(logger_.Starting("debug", kSlowBodyLine), 1u) << logger_.All();
    }
  }
}

// The deadline counts the waits for the client's bytes, not the endpoint's own work between its reads.
TEST_F(PlugInInterface, TheEndpointsPausesAreNotTheClientsDelay) {
  configuration_.ReadTimeOut = TimeInterval(200000);
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\n");
  client->Send("0123456789abcdefghij");
  auto interface = Interface(record);
  std::string body;
  while (interface->Unfinished()) {
    unsigned char storage[5];
    Buffer piece(Data(storage, sizeof storage));
    *interface >> piece;
    body.append(reinterpret_cast<const char*>(storage), piece.WrittenLength());
    if (piece.WrittenLength() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(body, "0123456789abcdefghij");
  StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("ok")));
  interface.reset();
  EXPECT_TRUE(record->socket.IsOpen());
  EXPECT_EQ(logger_.Starting("debug", kSlowBodyLine), 0u);
}

TEST_F(PlugInInterface, TheAbortFlagStopsEveryUse) {
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  auto interface = Interface(record);
  abort_ = true;
  unsigned char storage[8];
  Buffer out(Data(storage, sizeof storage));
  EXPECT_THROW(*interface >> out, HTTPPlugInAbortException);
  EXPECT_THROW(interface->Finished(), HTTPPlugInAbortException);
  EXPECT_THROW(interface->GetClientIPAddress(), HTTPPlugInAbortException);
  EXPECT_THROW(interface->GetClientPreferredLanguage(), HTTPPlugInAbortException);
  EXPECT_THROW(interface->Receive(ConstData("x")), HTTPPlugInAbortException);
  EXPECT_TRUE(interface->IsAbortRequested());
  interface.reset();
  EXPECT_FALSE(record->socket.IsOpen());
}

TEST_F(PlugInInterface, ForwardedAddressOnlyFromLoopbackPeers) {
  const struct {
    const char* from;
    const char* field; // null: none
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "10.1.1.1, 10.2.2.2", "10.1.1.1"},
      {"127.0.0.2", "10.1.1.1, 10.2.2.2", "127.0.0.2"},
      {"127.0.0.1", nullptr, "127.0.0.1"},
      {"127.0.0.1", "word, 10.1.1.1", "127.0.0.1"},
      {"127.0.0.1", ",10.1.1.1", "127.0.0.1"},
      {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + (c.field ? c.field : "-"));
    auto client = server_.Connect(c.from);
    auto record =
        Request(*client, std::string("GET / HTTP/1.1\r\n") +
                             (c.field ? std::string("X-Forwarded-For: ") + c.field + "\r\n" : "") + "\r\n");
    auto interface = Interface(record);
    EXPECT_EQ(AddressText(interface->GetClientIPAddress()), c.from);
    EXPECT_EQ(AddressText(interface->GetForwardedOrClientIPAddress()), c.expected);
  }
}

TEST_F(PlugInInterface, PreferredLanguageAndURLs) {
  configuration_.PortNumber = 52311;
  const struct {
    const char* fields;
    const char* language;
    const char* full;
    const char* host;
  } cases[] = {
      {"Accept-Language: en-US, en;q=0.9\r\nHost: h:52311\r\n", "en-US", "http://h:52311/a/b?x=1",
       "http://h:52311"},
      {"Accept-Language: en;q=0.8, fr\r\n", "en;q=0.8", "http:///a/b?x=1", "http://"},
      {"Host: relay\r\n", "", "http://relay/a/b?x=1", "http://relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto client = server_.Connect();
    auto record = Request(*client, std::string("GET /a/b?x=1 HTTP/1.1\r\n") + c.fields + "\r\n");
    auto interface = Interface(record);
    EXPECT_EQ(Str(interface->GetClientPreferredLanguage().Ref()), c.language);
    EXPECT_EQ(Str(interface->GetFullRequestURL().UTextWithFragment()), c.full);
    EXPECT_EQ(Str(interface->GetHostURL().UTextWithFragment()), c.host);
    EXPECT_EQ(Str(interface->GetLocalhostRootUrl().UTextWithFragment()), "http://localhost:52311");
    EXPECT_FALSE(interface->UsingSSL());
  }
  configuration_.UseSSLFlag = true;
  auto client = server_.Connect();
  auto record = Request(*client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  auto interface = Interface(record);
  EXPECT_EQ(Str(interface->GetHostURL().UTextWithFragment()), "https://h");
  const HTTPResponse redirect = RedirectToHttpsResponse(*interface);
  EXPECT_EQ(redirect.GetStatus(), 301);
  EXPECT_EQ(Str(redirect.Headers().ValueOrEmpty(U8("Location"))), "https://h/a");
}

TEST_F(PlugInInterface, RefererMustNameThisHost) {
  const struct {
    const char* fields;
    bool valid;
  } cases[] = {
      {"Host: h:52311\r\nReferer: http://h:52311/x\r\n", true},
      {"Host: h:52311\r\nReferer: https://H:52311/x?y\r\n", true},
      {"Host: h:52311\r\nReferer: http://evil/h:52311\r\n", false},
      {"Host: h:52311\r\nReferer: http://h:52311.evil/\r\n", false},
      {"Host: h:52311\r\nReferer: http://h.evil:52311/\r\n", false},
      {"Host: h:52311\r\nReferer: http://h:52312/\r\n", false},
      {"Host: h:52311\r\nReferer: http://h/\r\n", false},
      {"Host: h:52311\r\nReferer: http://h:52311@evil/\r\n", false},
      {"Host: h:52311\r\nReferer: /x\r\n", false},
      {"Host: h:52311\r\n", true},
      {"", true},
      {"Host: h:52311\r\nOrigin: http://h:52311\r\n", true},
      {"Host: h:52311\r\nOrigin: http://evil:52311\r\n", false},
      {"Host: h:52311\r\nOrigin: null\r\n", false},
      {"Referer: http://h:52311/x\r\n", false},
      {"Origin: http://h:52311\r\n", false},
      // Only the Referer counts when both are there.
      {"Host: h:52311\r\nReferer: http://h:52311/\r\nOrigin: http://evil\r\n", true},
      {"Host: h:52311\r\nReferer: http://evil/\r\nOrigin: http://h:52311\r\n", false},
      {"Host: [::1]:52311\r\nReferer: http://[::1]:52311/x\r\n", true},
      {"Host: [::1]:52311\r\nReferer: http://[::2]:52311/x\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto client = server_.Connect();
    auto record = Request(*client, std::string("GET /d HTTP/1.1\r\n") + c.fields + "\r\n");
    auto interface = Interface(record);
    EXPECT_EQ(IsRefererValid(*interface), c.valid);
  }
}

TEST_F(PlugInInterface, ResponsesCarryTheExtraFieldsAndOneTransportSecurityField) {
  const std::string page = Str(ErrorHTTPResponse(401).GetBody());
  ASSERT_EQ(page.size(), 102u);
  const struct {
    const char* extraName;
    const char* extraValue;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr,
       "HTTP/1.1 401 Unauthorized\r\nStrict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
       "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 102\r\n\r\n" +
           page},
      {"X-Frame-Options", "SAMEORIGIN",
       "HTTP/1.1 401 Unauthorized\r\nX-Frame-Options: SAMEORIGIN\r\n"
       "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
       "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 102\r\n\r\n" +
           page},
      {"Strict-Transport-Security", "max-age=5",
       "HTTP/1.1 401 Unauthorized\r\nStrict-Transport-Security: max-age=5\r\n"
       "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 102\r\n\r\n" +
           page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extraName ? c.extraName : "-");
    auto client = server_.Connect();
    auto record = Request(*client, "GET /r HTTP/1.1\r\n\r\n");
    {
      auto interface = Interface(record);
      if (c.extraName != nullptr)
        interface->extraHeaders.Add(EncodingCast<UStringRef<UTF8>>(c.extraName),
                                    EncodingCast<UStringRef<UTF8>>(c.extraValue));
      StartReceiveAndEnd(interface->response, ErrorHTTPResponse(401));
      EXPECT_TRUE(interface->ResponseStarted());
      EXPECT_TRUE(interface->ResponseFinished());
    }
    EXPECT_EQ(client->Receive(300), c.expected);
  }
}

TEST_F(PlugInInterface, RawBytesBypassTheWriterAndArriveWhole) {
  auto client = server_.Connect();
  auto record = Request(*client, "GET /raw HTTP/1.1\r\n\r\n");
  std::string bytes;
  for (int i = 0; i < 100000; ++i)
    bytes += static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] { received = client->Receive(2000); });
  {
    auto interface = Interface(record);
    interface->Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_FALSE(interface->ResponseStarted());
    EXPECT_EQ(&interface->ResumeResponse(), &DataReceiver::Ignore());
  }
  reader.join();
  EXPECT_TRUE(received == bytes);
  // No response was started: the connection closes even with keep-alive.
  EXPECT_FALSE(record->socket.IsOpen());
}

TEST_F(PlugInInterface, KeepAliveRule) {
  const struct {
    bool keepAlive;
    const char* fields;
    int answer; // 0 none, 1 whole, 2 declares 10 bytes and sends 5
    bool open;
  } cases[] = {
      {true, "", 1, true},
      {false, "", 1, false},
      {true, "Connection: close\r\n", 1, false},
      {true, "Connection: CLOSE\r\n", 1, false},
      {true, "Connection: keep-alive\r\n", 1, true},
      {true, "", 0, false},
      {true, "", 2, false},
      // The body is not read to its end within the time-out: its rest would pass as the next request.
      {true, "Content-Length: 20\r\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + std::to_string(c.answer) + (c.keepAlive ? " keep" : " close"));
    configuration_.UseKeepAlive = c.keepAlive;
    auto client = server_.Connect();
    auto record = Request(*client, std::string("POST /k HTTP/1.1\r\n") + c.fields + "\r\n");
    {
      auto interface = Interface(record);
      interface->SetPluginTimeout(TimeInterval(200000));
      if (c.answer == 1) {
        StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("done")));
      } else if (c.answer == 2) {
        interface->response.Start(200, U8("OK"));
        PutEntireField(interface->response, U8("Content-Length"), U8("10"));
        StartReceiveAndEnd(interface->response.StartBody(), ConstData("12345"));
        interface->response.ReceiveEnd();
      }
    }
    EXPECT_EQ(record->socket.IsOpen(), c.open);
  }
}

TEST_F(PlugInInterface, LogErrorNamesClientAndURL) {
  auto client = server_.Connect();
  auto record = Request(*client, "GET /e?Password=secret&a=1 HTTP/1.1\r\n\r\n");
  auto interface = Interface(record);
  interface->LogError(U8("Component"), U8(" went wrong"));
  const auto lines = logger_.Lines("debug");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "(127.0.0.1)Component(/e?Password=XXXXX&a=1) went wrong");
}

} // namespace
