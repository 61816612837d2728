/*
 * Feeds request heads to a ReadingHTTPConnection over loopback and checks what it parsed, what it
 * answered and what it left unread. Tests of parsing go through the fixture's Exchange, which runs
 * a connection to its end; tests that need starting bytes, several connections at once or memory
 * figures build the connection themselves. For the memory figures, the global new and delete are
 * replaced so that g_heapInUse follows the size of live blocks. A test takes the difference of two
 * readings, so nothing unrelated should allocate between them.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "httpserver/ReadingHTTPConnectionTestSupport.h"
#include "httpserver/RequestTestSupport.h"

// The heap blocks of this executable in use, in the bytes each block really holds.
namespace {
// Atomic because the peer threads allocate too. It is initialized as a constant, so allocations
// made before main are already counted properly.
std::atomic<long long> g_heapInUse{0};
} // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // malloc may return null for size 0, which would look like a failure here, while operator new
  // must return a real pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  // The usable size is counted rather than the requested one, because delete can ask for it again
  // from the pointer alone and so subtract the same amount.
  g_heapInUse += static_cast<long long>(::malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The exception has to be stopped here: leaving a noexcept function would end the program.
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  // The size must be read before free gives the block back.
  if (p != nullptr)
    g_heapInUse -= static_cast<long long>(::malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size passed in is the requested one. Subtracting it would let the counter drift upwards,
// since new added the usable size, so it is ignored.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace ReadingHTTPConnectionTesting;

TEST_F(ReadingConnection, MalformedHeadsAreAnsweredWithTheirStatus) {
  // A method or transfer coding that is not supported gives 501; a broken request line, field or
  // length gives 400. Methods are case-sensitive, so "get" is unknown. The GET with no fields is
  // refused for having none, not for lacking Host: AcceptedFramingPasses has heads without Host.
  // 18446744073709551616 is 2^64, one more than 64 bits hold.
  const struct {
    std::string head;
    HTTP::StatusCode status;
    const char* line;
  } cases[] = {
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"GET /x\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n: value\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      // Framing that two readers could see differently.
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Outcome o = Exchange(c.head);
    // Must stop the test here, since the next line reads the optional.
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(*o.error, c.status);
    EXPECT_EQ(o.peerSaw, c.line);
    EXPECT_FALSE(o.headComplete);
  }
}

TEST_F(ReadingConnection, AcceptedFramingPasses) {
  // 18446744073709551615 is 2^64 - 1, the largest length accepted, and the head completes without
  // waiting for a body. Equal repeated lengths pass, and field names and "Chunked" are matched
  // without regard to case.
  const char* const heads[] = {
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    const Outcome o = Exchange(head);
    EXPECT_FALSE(o.error.has_value());
    EXPECT_TRUE(o.headComplete);
    // Reading a good head writes nothing; Exchange then closes the socket, so the client has no
    // answer to report.
    EXPECT_EQ(o.peerSaw, "NO-ANSWER");
  }
}

TEST_F(ReadingConnection, LineLengthBoundAppliesToEveryLine) {
  // The literals below are built around this default; if it changes, they must change with it.
  ASSERT_EQ(configuration_.MaxRequestLineLength, 32768u);
  // Request line of exactly n bytes, and a field line of exactly n bytes.
  auto requestLine = [](std::size_t n) { return "GET /" + std::string(n - 14, 'a') + " HTTP/1.1"; };
  // The fixed text is 8 bytes here and 14 in the request line (5 before the letters, 9 after), so
  // n is the length of the line without its CR LF.
  auto fieldLine = [](std::size_t n) { return "X-Long: " + std::string(n - 8, 'b'); };
  // The bound is inclusive: 32768 bytes pass and 32769 do not. A field line that is too long gets
  // the same 414 as a request line.
  const struct {
    std::string head;
    std::optional<HTTP::StatusCode> status;
  } cases[] = {
      {requestLine(32768) + "\r\nHost: a\r\n\r\n", std::nullopt},
      {requestLine(32769) + "\r\nHost: a\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\n" + fieldLine(32768) + "\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n" + fieldLine(32769) + "\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.size());
    // Pieces of 1000 bytes make the bound apply to a line put together from many pieces.
    const Outcome o = Exchange(c.head, 1000);
    EXPECT_EQ(o.error, c.status);
    EXPECT_EQ(o.headComplete, !c.status.has_value());
    if (c.status) {
      EXPECT_EQ(o.peerSaw, "HTTP/1.1 414 Request-URI Too Long");
    }
  }
  // The URL is the line without "GET " (4 bytes) and " HTTP/1.1" (9 bytes): 32755 bytes, the slash
  // included.
  EXPECT_EQ(Exchange(requestLine(32768) + "\r\nHost: a\r\n\r\n").url.size(), 32768u - 13u);
}

TEST_F(ReadingConnection, FieldsFoldingAndUnreadBytes) {
  const std::string head =
      "POST /up?x=1 HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost:  example  \r\nx-a: 3\r\nContent-Length: "
      "5\r\n\r\n";
  // Both the 5 body bytes and the next request must stay unread: reading the head does not consume
  // the body, even though its length is known.
  const std::string rest = "HELLOGET /next HTTP/1.1\r\nHost: b\r\n\r\n";
  const Outcome whole = Exchange(head + rest);
  ASSERT_FALSE(whole.error.has_value());
  EXPECT_TRUE(whole.headComplete);
  EXPECT_EQ(whole.method, HTTPMethod::POST);
  EXPECT_EQ(whole.url, "/up?x=1");
  // Found once, with the record.
  EXPECT_EQ(whole.path, "/up");
  EXPECT_EQ(whole.query, "x=1");
  EXPECT_TRUE(whole.partsOfTheURL);
  // The fields come out ordered by name, not in the order sent, and repeated ones keep their own
  // order. "x-a" is found under X-A, the fold joins as "1", tab, "2", and the blanks around
  // "example" are gone.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Length", "5"}, {"Host", "example"}, {"X-A", "1\t2"}, {"X-A", "3"}};
  EXPECT_EQ(whole.fields, expected);
  EXPECT_EQ(whole.unread, rest);

  // The same head over many small reads parses the same; what follows it in the last read stays.
  for (std::size_t piece : {1u, 3u, 7u}) {
    SCOPED_TRACE(piece);
    // A piece of 1 separates CR from LF and a fold from the line it continues, so the parser must
    // carry its state from one read to the next.
    const Outcome split = Exchange(head, piece);
    EXPECT_TRUE(split.headComplete);
    EXPECT_EQ(split.fields, expected);
    EXPECT_EQ(split.url, "/up?x=1");
    EXPECT_EQ(split.path, "/up");
    EXPECT_EQ(split.query, "x=1");
    EXPECT_EQ(split.unread, "");
  }
}

TEST_F(ReadingConnection, LineEndingsOtherThanCRLF) {
  // A bare LF ends a line, and an empty line made of one ends the head.
  const Outcome o = Exchange(std::string("GET /a HTTP/1.0\nHost: h\n\nBODY"));
  EXPECT_TRUE(o.headComplete);
  EXPECT_EQ(o.unread, "BODY");
  // The unread bytes are not checked here: sent one at a time, BODY may not have arrived when the
  // head completes.
  const Outcome c = Exchange(std::string("GET /a HTTP/1.0\r\nHost: h\r\n\r\nBODY"), 1);
  EXPECT_TRUE(c.headComplete);
}

TEST_F(ReadingConnection, StartingBytesOfAKeptConnectionAreReadFirst) {
  const std::string carried = "GET /kept HTTP/1.1\r\nHost: k\r\n\r\nTAIL";
  // The peer connects, sends nothing and stays for a second, so the head can come from nowhere but
  // the carried bytes.
  std::thread peer([&] {
    TestSupport::RunCommand("python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1'," +
                            std::to_string(Port()) + ")); time.sleep(1)\"");
  });
  ASSERT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
  ReadingHTTPConnection c(server_->Accept(nullptr), configuration_, logger_, TimeMark::Now(),
                          ConstData(carried.data(), static_cast<uint32_t>(carried.size())));
  ASSERT_TRUE(c.HasStartingData());
  // The constructor just keeps the starting bytes; nothing is parsed until this call, so whoever
  // builds a connection with such bytes must make it before waiting on the socket.
  c.ProcessStartingData();
  EXPECT_FALSE(c.HasStartingData());
  EXPECT_TRUE(c.HeadComplete());
  EXPECT_EQ(Str(c.Parameters()->url.UTextWithFragment()), "/kept");
  EXPECT_EQ(c.Parameters()->unread.RemainingLength(), 4u);
  c.Parameters()->socket.Reset();
  peer.join();
}

// A connection waiting for its request holds less than the room of one read: a kept-alive connection may
// wait for hours, and most heads come alone. The bytes after a head are the record's, whatever the loop
// thread reads next into the room it shares with every connection.
TEST_F(ReadingConnection, AWaitingConnectionHoldsNoReadRoomAndBytesPastAHeadStayWithItsRecord) {
  const std::string head = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string pipelined = "GET /second HTTP/1.1\r\nHost: a\r\n\r\n";
  TestSupport::Client first(Port(), "127.0.0.1");
  TestSupport::Client second(Port(), "127.0.0.1");
  std::vector<std::unique_ptr<ReadingHTTPConnection>> connections;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
    ConnectedSocket accepted = server_->Accept(nullptr);
    // Read after the accept, so the difference covers what the connection itself allocates.
    const long long before = g_heapInUse.load();
    connections.push_back(std::make_unique<ReadingHTTPConnection>(std::move(accepted), configuration_,
                                                                  logger_, TimeMark::Now(), ConstData()));
    EXPECT_LT(g_heapInUse.load() - before, static_cast<long long>(HTTPRequestParameters::kPreReadSize));
  }
  first.Send(head + pipelined);
  // These bytes go to the second connection so that its read has something to write over the first
  // one's leftovers if those still lay in the shared room.
  second.Send(head + std::string(200, 'x'));
  const auto readHead = [](ReadingHTTPConnection& c) {
    const TimeMark deadline = TimeMark::Now() + TimeInterval(20000000);
    while (!c.IsComplete() && TimeMark::Now() < deadline)
      if (SelectReadSocket(c.Parameters()->socket.Descriptor(), TimeInterval(10000)))
        c.Read(TimeMark::Now());
    // A failure leaves just this lambda; the test itself goes on.
    ASSERT_TRUE(c.HeadComplete());
  };
  // The order is the point: the second connection reads before the first one's unread bytes are
  // looked at.
  readHead(*connections[0]);
  readHead(*connections[1]);
  const auto unread = [](const ReadingHTTPConnection& c) {
    const ConstBuffer& u = c.Parameters()->unread;
    return std::string(reinterpret_cast<const char*>(u.Remaining().Start()), u.RemainingLength());
  };
  EXPECT_EQ(unread(*connections[0]), pipelined);
  EXPECT_EQ(unread(*connections[1]), std::string(200, 'x'));

  // The next request of the first connection is read from the bytes its record kept.
  auto next = std::make_unique<ReadingHTTPConnection>(std::move(connections[0]->Parameters()->socket),
                                                      configuration_, logger_, TimeMark::Now(),
                                                      connections[0]->Parameters()->unread.Remaining());
  // The old connection goes away before the kept bytes are parsed, so the new one must not rely on
  // it to hold them.
  connections[0].reset();
  ASSERT_TRUE(next->HasStartingData());
  next->ProcessStartingData();
  EXPECT_TRUE(next->HeadComplete());
  EXPECT_EQ(Str(next->Parameters()->url.UTextWithFragment()), "/second");
  next->Parameters()->socket.Reset();
  connections[1]->Parameters()->socket.Reset();
}

TEST_F(ReadingConnection, IdleClientIsClosedWithoutAnswer) {
  configuration_.ReadTimeOut = TimeInterval(1000000);
  const TimeMark start = TimeMark::Now();
  // With nothing sent, the waits run out and Exchange calls CheckIdle until the connection counts
  // as complete, though its head is not and no error was thrown.
  const Outcome o = Exchange("");
  EXPECT_GE((TimeMark::Now() - start).Microseconds(), 1000000);
  EXPECT_FALSE(o.error.has_value());
  EXPECT_FALSE(o.headComplete);
  EXPECT_EQ(o.peerSaw, "NO-ANSWER");
  const std::vector<std::string> debug = logger_.Lines("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Closing HTTP connection on 127.0.0.1");
}

TEST_F(ReadingConnection, HeaderMemoryBoundEndsTheRequest) {
  // The limit is static, so without restoring it the tests that follow in this process would run
  // with 4096.
  const uint32_t saved = HTTPHeaders::m_headersTotalSizeLimit;
  HTTPHeaders::m_headersTotalSizeLimit = 4096;
  std::string head = "GET / HTTP/1.1\r\n";
  // These lines come to 2890 bytes of text (13 to 15 each), below the limit of 4096, so it is
  // crossed because storing a field is charged at more than its text.
  for (int i = 0; i < 200; ++i)
    head += "X-F" + std::to_string(i) + ": value\r\n";
  head += "\r\n";
  // Unlike an HTTPRequestError, this exception is not turned into an answer: it passes through
  // Exchange, which joins the client first.
  EXPECT_THROW(
      {
        try {
          Exchange(head);
        } catch (...) {
          HTTPHeaders::m_headersTotalSizeLimit = saved;
          throw;
        }
      },
      ExceptionPL);
  HTTPHeaders::m_headersTotalSizeLimit = saved;
}

// What reading a head keeps is what the server's budget is charged: the line buffers' room, the URL, the
// fields as the header table stores them. Each head stops short of its end, as a hostile client's would.
TEST_F(ReadingConnection, HeldBytesChargeWhatReadingKeeps) {
  const auto fields = [](int n, bool sameName) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i)
      head += (sameName ? std::string("a") : "a" + std::to_string(i)) + ":b\r\n";
    return head;
  };
  // The single X after a long line starts the next one, so the room the long line took must still
  // be charged if it is kept. substr(16) drops "GET / HTTP/1.1" and its CR LF, leaving just the
  // field lines.
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"tiny fields", fields(1500, false)},
      {"one name many times", fields(1500, true)},
      {"a long request line and a byte", "GET /" + std::string(30000, 'a') + " HTTP/1.1\r\nX"},
      {"a long field and a byte", "GET / HTTP/1.1\r\nX-Long: " + std::string(30000, 'b') + "\r\nX"},
      {"a long field, then short ones",
       "GET / HTTP/1.1\r\nX-Long: " + std::string(30000, 'b') + "\r\n" + fields(20, false).substr(16)},
      {"folded lines", "GET / HTTP/1.1\r\nX-Fold: a\r\n" +
                           [] {
                             // The 200 folds of 101 bytes extend one value to about 20 KB, so the
                             // charge has to grow with a field that is not finished.
                             std::string folds;
                             for (int i = 0; i < 200; ++i)
                               folds += "\t" + std::string(100, 'c') + "\r\n";
                             return folds;
                           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain socket is used instead of Exchange's client thread, whose own allocations would be
    // counted in the figures below.
    const int peer = TestSupport::ConnectFrom("127.0.0.1", Port());
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, c.head.data(), c.head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.head.size()));
    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(SelectReadSocket(server_->Descriptor(), TimeInterval(10000000)));
    ReadingHTTPConnection connection(server_->Accept(nullptr), configuration_, logger_, TimeMark::Now(),
                                     ConstData());
    // Both starting values are taken after construction, so the comparison covers what reading
    // adds.
    const long long heapBefore = g_heapInUse.load();
    const uint64_t chargedBefore = connection.HeldBytes();
    // Read to the end of the stream: everything sent has been taken in.
    bool ended = false;
    const TimeMark deadline = TimeMark::Now() + TimeInterval(20000000);
    while (!ended && TimeMark::Now() < deadline) {
      // The end of the stream shows up as a readable socket whose Read throws; here that is the
      // expected way out of the loop.
      try {
        if (SelectReadSocket(connection.Parameters()->socket.Descriptor(), TimeInterval(10000)))
          connection.Read(TimeMark::Now());
      } catch (const SocketClosedError&) {
        ended = true;
      }
    }
    ASSERT_TRUE(ended);
    ASSERT_FALSE(connection.HeadComplete());
    const long long kept = g_heapInUse.load() - heapBefore;
    const auto charged = static_cast<long long>(connection.HeldBytes() - chargedBefore);
    // Charging less than is kept would let clients hold memory the budget does not see. If 10000
    // bytes are kept, the charge may lie between 10000 and 24096.
    EXPECT_GE(charged, kept);
    // Not so far above that heads of honest clients are closed early.
    EXPECT_LE(charged, 2 * kept + 4096);
    connection.Parameters()->socket.Reset();
    ::close(peer);
  }
}

} // namespace
