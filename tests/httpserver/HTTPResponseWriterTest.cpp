/*
 * Turns HTTP responses into bytes in memory and compares them with the exact text expected on the
 * wire. The writer tests bind an HTTPResponseWriter to an Output with w(out), then pass status,
 * fields and body through the receiver this returns. The calls run in that order, closed by
 * ReceiveEnd, because the fields seen before the body decide between Content-Length and chunked
 * framing. The chunker is also run on its own, and responses built by the factories are checked
 * both as objects and as written.
 */
#include "httpserver/HTTPResponseWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "httpserver/HTTPResponseChunker.h"
#include "net/HTTPResponse.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Str;

// The view borrows the bytes of s. Given a const char*, as with c.name below, s is a temporary
// that lasts until the end of the full expression.
UStringRef<UTF8> View(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// Records the output and how it was framed.
class Output : public DataReceiver {
public:
  void Start() override { ++starts; }
  // Pieces are appended without marks between them, so the tests see the bytes but not how they
  // were split. Overriding one Receive hides the base's other overloads, which the using
  // declaration below brings back.
  void Receive(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override { ++ends; }
  using DataReceiver::Receive;
  std::string text;
  int starts = 0, ends = 0;
};

// With no length declared and the whole body at hand, the writer adds Content-Length itself: "hi"
// gives 2. The output is started and ended once.
TEST(HTTPResponseWriter, WholeResponseWithComputedLength) {
  Output out;
  HTTPResponseWriter w;
  StartReceiveAndEnd(w(out), 200, U8("OK"), HTTPHeaders(), U8("hi"));
  EXPECT_EQ(out.text, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  EXPECT_TRUE(w.ResponseStarted());
  EXPECT_TRUE(w.ResponseFinished());
}

// A declared length is recognised in any letter case and written as spelled, with no second
// framing field. It does not cut the body: 4 declared and 6 sent still writes all 6 bytes. Only
// falling short leaves the response unfinished, as with 10 declared and 5 sent.
TEST(HTTPResponseWriter, DeclaredLengthDecidesFramingAndFinish) {
  const struct {
    const char* name;
    const char* value;
    std::string body;
    bool finished;
  } cases[] = {
      {"content-length", "3", "abc", true},
      {"CONTENT-LENGTH", "10", "12345", false},
      {"Content-Length", "1x", "abcdef", true}, // written unchanged; counts as declaring nothing
      {"Content-Length", "4", "abcdef", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(": ") + c.value);
    Output out;
    HTTPResponseWriter w;
    HTTPHeaders h;
    h.Add(View(c.name), View(c.value));
    StartReceiveAndEnd(w(out), 200, U8("OK"), h, View(c.body));
    EXPECT_EQ(out.text, "HTTP/1.1 200 OK\r\n" + std::string(c.name) + ": " + c.value + "\r\n\r\n" + c.body);
    EXPECT_EQ(w.ResponseFinished(), c.finished);
  }
}

TEST(HTTPResponseWriter, StreamedBodyIsChunkedAndDecodesWithPython) {
  // The fixed seed gives the same pieces on every run, so a failure can be repeated.
  std::mt19937 random(7);
  Output out;
  HTTPResponseWriter w;
  HTTPResponseReceiver& r = w(out);
  r.Start(404, ReasonPhrase(404));
  PutEntireField(r, U8("X-A"), U8("1"));
  DataReceiver& body = r.StartBody();
  body.Start();
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    // Every twentieth piece may have up to 2999 bytes and the others up to 299, so the body mixes
    // writes that are gathered in the buffer with some that can exceed it at once. A size of 0 is
    // possible too.
    std::string piece(random() % (i % 20 == 0 ? 3000 : 300), static_cast<char>('a' + i % 26));
    body.Receive(Bytes(piece));
    sent += piece;
  }
  body.ReceiveEnd();
  r.ReceiveEnd();
  EXPECT_TRUE(w.ResponseFinished());
  // No length was declared before StartBody, so the writer adds the chunked field after the
  // caller's own.
  const std::string head = "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(out.text.substr(0, head.size()), head);
  EXPECT_EQ(out.text.substr(out.text.size() - 5), "0\r\n\r\n");
  // Searching head and body together is sound here: the body has only lower-case letters, so it
  // cannot contain these names.
  EXPECT_EQ(out.text.find("Date:"), std::string::npos);
  EXPECT_EQ(out.text.find("Server:"), std::string::npos);
  EXPECT_EQ(out.text.find("Connection:"), std::string::npos);

  // python3's own HTTP client reads the response back.
  const std::string file = "/tmp/chunked-" + std::to_string(::getpid()) + ".bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(out.text.data(), 1, out.text.size(), f);
  // Closing flushes what stdio still buffers; python reads the file by name and would otherwise
  // see a truncated response.
  std::fclose(f);
  const auto result =
      TestSupport::RunCommand("python3 -c \"import http.client,io,hashlib,sys\n"
                              "class S:\n"
                              "  def makefile(self,*a,**k): return open(sys.argv[1],'rb')\n"
                              "r=http.client.HTTPResponse(S()); r.begin(); b=r.read()\n"
                              "print(r.status, r.reason, len(b), hashlib.sha256(b).hexdigest())\" " +
                              file);
  std::remove(file.c_str());
  // The body can stand in single quotes because it is only letters. It has at most 190 * 299 + 10
  // * 2999 = 86800 bytes, which fits in one command argument on Linux.
  const auto digest = TestSupport::RunCommand("printf '%s' '" + sent + "' | sha256sum | cut -c1-64");
  EXPECT_EQ(result.output, "404 Not Found " + std::to_string(sent.size()) + " " + digest.output);
}

TEST(HTTPResponseWriter, WithoutOutputAndResumeBeforeStart) {
  HTTPResponseWriter w;
  // Before w(out) there is nowhere to write, so each step that would produce output throws, while
  // ReceiveEnd is allowed.
  EXPECT_THROW(w.Start(200, U8("OK")), HTTPWriterOutputCannotBeNull);
  EXPECT_THROW(w.StartField(U8("A")), HTTPWriterOutputCannotBeNull);
  EXPECT_THROW(w.EndField(), HTTPWriterOutputCannotBeNull);
  EXPECT_THROW(w.StartBody(), HTTPWriterOutputCannotBeNull);
  EXPECT_NO_THROW(w.ReceiveEnd());

  Output out;
  w(out);
  // Before Start there is no body to resume: the receiver handed back accepts the calls and
  // discards the bytes, and the response does not count as started.
  StartReceiveAndEnd(w.Resume(), ConstData("dropped"));
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(w.ResponseStarted());

  // After the head, Resume continues the same chunked body.
  w.Start(200, U8(""));
  DataReceiver& body = w.StartBody();
  body.Start();
  body.Receive(ConstData("ab"));
  // Both receivers feed one buffer: "ab" and "cd" leave as a single chunk of 4, not two of 2.
  // Ending through the second one ends the body.
  DataReceiver& more = w.Resume();
  more.Receive(ConstData("cd"));
  more.ReceiveEnd();
  w.ReceiveEnd();
  EXPECT_EQ(out.text, "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  // ReceiveEnd detached the output, so the writer is back in its first state and needs another
  // w(out) before Start.
  EXPECT_THROW(w.Start(200, U8("OK")), HTTPWriterOutputCannotBeNull);
}

TEST(HTTPResponseWriter, ReusedForASecondResponse) {
  Output first, second;
  HTTPResponseWriter w;
  HTTPHeaders h;
  h.Add(U8("Content-Length"), U8("9"));
  // 9 bytes are declared and 5 sent, so the first response stays unfinished. Binding the second
  // output must clear that declared length, or the empty 204 would be judged by it.
  StartReceiveAndEnd(w(first), 200, U8("OK"), h, U8("short"));
  EXPECT_FALSE(w.ResponseFinished());
  StartReceiveAndEnd(w(second), 204, U8("No Content"), HTTPHeaders(), U8(""));
  EXPECT_EQ(second.text, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(w.ResponseFinished());
}

TEST(HTTPResponseWriter, FieldsFromHeaderText) {
  Output out;
  HTTPResponseWriter w;
  HTTPResponseReceiver& r = w(out);
  r.Start(200, U8("OK"));
  // Reading stops at the empty line, so "Ignored" is not sent. Names arrive in lower case, and the
  // length among them still prevents chunking.
  PutAllFields(r, U8("Content-Length: 3\r\nX-B: b\r\n\r\nIgnored: yes\r\n"));
  StartReceiveAndEnd(r.StartBody(), ConstData("abc"));
  r.ReceiveEnd();
  EXPECT_EQ(out.text, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nx-b: b\r\n\r\nabc");
  EXPECT_TRUE(w.ResponseFinished());
}

// Writes are held until 1024 bytes are pending; then everything pending leaves as one chunk,
// however large. ReceiveEnd sends the rest and the closing zero chunk.
TEST(HTTPResponseChunker, ChunksByTheBufferRule) {
  auto run = [](const std::vector<std::size_t>& writes) {
    Output out;
    HTTPResponseChunker c;
    c(out);
    c.Start();
    std::vector<std::string> afterEach;
    for (std::size_t n : writes) {
      c.Receive(Bytes(std::string(n, 'x')));
      // A copy after each write shows what had already left by then, which the final text alone
      // cannot tell.
      afterEach.push_back(out.text);
    }
    c.ReceiveEnd();
    EXPECT_EQ(out.ends, 0); // the writer ends its own output
    return std::make_pair(afterEach, out.text);
  };
  auto chunk = [](const char* hex, std::size_t n) {
    return std::string(hex) + "\r\n" + std::string(n, 'x') + "\r\n";
  };
  EXPECT_EQ(run({}).second, "0\r\n\r\n");
  // An empty write must produce no chunk, since a chunk of size 0 would end the body early.
  EXPECT_EQ(run({0, 0}).second, "0\r\n\r\n");
  EXPECT_EQ(run({10, 20}).second, chunk("1e", 30) + "0\r\n\r\n");
  {
    const auto [each, all] = run({1024});
    EXPECT_EQ(each[0], chunk("400", 1024));
  }
  {
    const auto [each, all] = run({1023});
    EXPECT_EQ(each[0], "");
    EXPECT_EQ(all, chunk("3ff", 1023) + "0\r\n\r\n");
  }
  {
    const auto [each, all] = run({1000, 24});
    EXPECT_EQ(each[1], chunk("400", 1024));
  }
  {
    const auto [each, all] = run({1000, 23});
    EXPECT_EQ(each[1], "");
  }
  {
    // 100 bytes are held; 5000 more make 5100, sent as one chunk of hex 13ec. The last byte waits
    // for the end.
    const auto [each, all] = run({100, 5000, 1});
    EXPECT_EQ(each[0], "");
    EXPECT_EQ(each[1], chunk("13ec", 5100));
    EXPECT_EQ(all, chunk("13ec", 5100) + chunk("1", 1) + "0\r\n\r\n");
  }
}

// The page is 90 bytes plus the reason phrase: 12 for "Unauthorized" gives 102, 19 for "Service
// Unavailable" gives 109. 418 has no phrase here, so 90 remain and the status line keeps its
// trailing space.
TEST(HTTPResponse, ErrorPagesAndTheirBytesOnTheWire) {
  const struct {
    int code;
    std::size_t length;
    const char* heading;
    const char* statusLine;
  } cases[] = {
      {401, 102, "<h1>401 -- Unauthorized</h1>", "HTTP/1.1 401 Unauthorized\r\n"},
      {503, 109, "<h1>503 -- Service Unavailable</h1>", "HTTP/1.1 503 Service Unavailable\r\n"},
      {418, 90, "<h1>418 -- </h1>", "HTTP/1.1 418 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const HTTPResponse r = ErrorHTTPResponse(c.code);
    const std::string page = Str(r.GetBody());
    EXPECT_EQ(page.size(), c.length);
    EXPECT_NE(page.find(c.heading), std::string::npos);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html><head><title>Error</title></head><body><h1>", 0), 0u);
    Output out;
    HTTPResponseWriter w;
    StartReceiveAndEnd(w(out), r);
    EXPECT_EQ(out.text, std::string(c.statusLine) +
                            "Content-Type: text/html; charset=UTF-8\r\nContent-Length: " +
                            std::to_string(c.length) + "\r\n\r\n" + page);
  }
}

TEST(HTTPResponse, FactoriesAndOverride) {
  auto fields = [](const HTTPResponse& r) {
    std::string s;
    for (auto it = r.Headers().begin(); !(it == r.Headers().end()); ++it)
      s += Str(it.Name()) + "=" + Str(it.Value()) + ";";
    return s;
  };
  EXPECT_EQ(fields(ClientHTTPResponse(200)), "x-kelvar-itclient-status=1;");
  for (int code : {204, 206, 404})
    EXPECT_EQ(fields(ClientHTTPResponse(code)), "x-kelvar-itclient-status=0;");
  EXPECT_EQ(fields(ClientHTTPResponse(200, U8("b"))),
            "Content-Type=text/plain; charset=UTF-8;x-kelvar-itclient-status=1;");
  // The explicit length 2 is needed because the literal starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(fields(BinaryHTTPResponse(std::string("\0\1", 2))), "Content-Type=application/octet-stream;");
  EXPECT_EQ(BinaryHTTPResponse(std::string("\0\1", 2)).GetBody().SizeInUnits(), 2u);
  EXPECT_EQ(fields(ApplicationXMLHTTPResponse(201, U8("<a/>"))), "Content-Type=application/xml;");
  EXPECT_EQ(PlainTextHTTPResponse(U8("x")).GetStatus(), 200);

  HTTPResponse base = PlainTextHTTPResponse(200, U8("keep"));
  base.Header(U8("X"), U8("1")).Header(U8("X"), U8("2"));
  HTTPResponse other(500, U8(""));
  other.Header(U8("x"), U8("3"));
  // The status is replaced, but an empty body leaves "keep" in place. Names match in any case: "x"
  // replaces both values of "X" with one, under the name's existing spelling.
  base.OverrideWith(other);
  EXPECT_EQ(base.GetStatus(), 500);
  EXPECT_EQ(Str(base.GetBody()), "keep");
  EXPECT_EQ(fields(base), "Content-Type=text/plain; charset=UTF-8;X=3;");
  base.OverrideWith(HTTPResponse(201, U8("new")));
  EXPECT_EQ(Str(base.GetBody()), "new");

  // Both values of a repeated name are sent.
  HTTPResponse twice(200, U8(""));
  twice.Header(U8("Set-Cookie"), U8("a=1")).Header(U8("Set-Cookie"), U8("b=2"));
  Output out;
  HTTPResponseWriter w;
  StartReceiveAndEnd(w(out), twice);
  EXPECT_EQ(out.text, "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n");
}

} // namespace
