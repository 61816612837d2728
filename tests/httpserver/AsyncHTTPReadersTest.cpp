/*
 * Drives the file reader and the in-memory response reader into writers that keep the bytes they
 * take, then compares the message byte for byte or has python3's http.client parse it. A test
 * opens a file from the fixture's temporary directory or builds a response, calls Write until
 * Finished, directly or through Drain, and looks at head, body and whatever follows. The fixture's
 * content_ equals the 1000 bytes of "file", so expected bodies are cut from it with substr. Two
 * helper types near the end show whether a body came from memory or straight from the file.
 */
#include <gtest/gtest.h>

#include "httpserver/AsyncHTTPReadersTestSupport.h"

namespace {

using namespace AsyncHTTPReadersTesting;

// Ranges include both ends. A last byte past the end is cut to it, so 500-kMax of 1000 bytes is
// 500-999; a first byte past the end moves to the last byte, so 5000-6000 becomes 999-999, one
// byte. A range that covers the whole file is answered with 200 and no Content-Range. An empty
// file has no last byte to name, so a range on it gives 200 with length 0.
TEST_F(AsyncReaders, RangesAreClampedAndAnnounced) {
  const struct {
    const char* file;
    uint64_t first, last;
    int status;
    const char* contentRange; // nullptr: no field
    uint64_t from, count;     // expected body
  } cases[] = {
      {"file", 0, kMax, 200, nullptr, 0, 1000},
      {"file", 0, 999, 200, nullptr, 0, 1000},
      {"file", 100, 199, 206, "bytes 100-199/1000", 100, 100},
      {"file", 0, 499, 206, "bytes 0-499/1000", 0, 500},
      {"file", 500, kMax, 206, "bytes 500-999/1000", 500, 500},
      {"file", 5000, 6000, 206, "bytes 999-999/1000", 999, 1},
      {"file", 999, 999, 206, "bytes 999-999/1000", 999, 1},
      {"file", 0, 0, 206, "bytes 0-0/1000", 0, 1},
      // A first byte after the last: the whole file rather than a wrapped length.
      {"file", 500, 100, 200, nullptr, 0, 1000},
      {"file", 5000, 100, 200, nullptr, 0, 1000},
      {"empty", 0, kMax, 200, nullptr, 0, 0},
      {"empty", 5, 10, 200, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.first) + "-" + std::to_string(c.last));
    AsyncHTTPFileReader reader(Open(c.file), {c.first, c.last}, Instant(0), HTTPResponse(), ConstData());
    const std::string message = Drain(reader, 4096);
    // The head's length includes the blank line, hence the 4 for its two line ends.
    EXPECT_EQ(reader.HeadLength(), message.find("\r\n\r\n") + 4);
    const Parsed p = Parse(message);
    EXPECT_FALSE(reader.EndedEarly());
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.reason, c.status == 200 ? "OK" : "Partial Content");
    EXPECT_EQ(p.Field("Content-Range"), c.contentRange ? c.contentRange : "<none>");
    EXPECT_EQ(p.Field("Content-Length"), std::to_string(c.count));
    EXPECT_FALSE(p.incomplete);
    EXPECT_EQ(p.body, content_.substr(c.from, c.count));
    // Bytes left over here would be read as the start of the next response on a connection that
    // stays open.
    EXPECT_EQ(p.rest, "");
  }
}

// Pins the order of the head: status line, the caller's fixed bytes unchanged, range, length,
// date, then the extra fields sorted by name, so Content-Type precedes X-Extra though it was added
// later. A budget of 7 splits the head and the body at many places.
TEST_F(AsyncReaders, FileHeadBytesInOrder) {
  HTTPResponse extra;
  extra.Header(U8("X-Extra"), U8("1"));
  extra.Header(U8("Content-Type"), U8("text/plain"));
  const std::string fixed = "Server: S\r\nDate: D\r\n";
  // 2026-12-13 10:20:30 GMT.
  AsyncHTTPFileReader reader(Open("file"), {100, 199}, Instant(1797157230LL * 1000000), extra, Bytes(fixed));
  const std::string message = Drain(reader, 7);
  EXPECT_EQ(message, "HTTP/1.1 206 Partial Content\r\nServer: S\r\nDate: D\r\n"
                     "Content-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n"
                     "Last-Modified: Sun, 13 Dec 2026 10:20:30 +0000\r\n"
                     "Content-Type: text/plain\r\nX-Extra: 1\r\n\r\n" +
                         content_.substr(100, 100));
}

// Heads far larger than the reader's own room, made from many fields or from long ones, come out byte for
// byte, whole and partial, before the body.
TEST_F(AsyncReaders, LongHeadsComeOutWhole) {
  // Three times the limit keeps this body from being joined to the head; the 17 extra bytes make
  // the last piece an uneven one.
  const std::string big(3 * AsyncHTTPFileReader::kJoinedBodyLimit + 17, 'b');
  TestSupport::WriteFileBytes(dir_ / "big", big);
  const struct {
    const char* file;
    int fields;
    std::size_t valueLength;
    std::size_t fixedLength;
    uint64_t first, last;
  } cases[] = {
      {"file", 1, 8050, 0, 0, kMax},           // the head ends close to the inline room
      {"file", 1, 8192, 0, 100, 199},          // a field as long as the room
      {"file", 300, 20, 0, 0, kMax},           // many short fields past 8 KiB
      {"file", 2500, 30, 0, 10, 19},           // many more, past 64 KiB
      {"file", 3, 100000, 0, 0, kMax},         // long fields past 256 KiB
      {"file", 0, 0, 70000, 999, 999},         // long fixed fields
      {"big", 2500, 30, 20, 0, kMax},          // head first, then a body sent on its own
      {"big", 1, 70000, 20, 65536, 2 * 65536}, // the same, partial
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.fields) + "x" + std::to_string(c.valueLength) +
                 " fixed " + std::to_string(c.fixedLength));
    const std::string& content = std::string(c.file) == "big" ? big : content_;
    std::string fixed;
    // Adds whole lines until the length is reached, so the result may run over: for 20, the first
    // line has 18 bytes and the second brings it to 37. The current size in the name keeps the
    // names distinct.
    while (fixed.size() < c.fixedLength)
      fixed += "X-Fixed-" + std::to_string(fixed.size()) + ": value\r\n";
    HTTPResponse extra;
    std::string fields;
    for (int i = 0; i < c.fields; ++i) {
      char name[16];
      // Zero padding makes byte order equal to number order, 00002 before 00010; without it the
      // reader's sorting would differ from the expected text.
      std::snprintf(name, sizeof name, "X-F%05d", i); // sorted as added
      std::string value(c.valueLength, '\0');
      // Each value starts one letter after the previous field's, so a swapped or shifted piece
      // shows up as a difference.
      for (std::size_t j = 0; j < value.size(); ++j)
        value[j] = static_cast<char>('a' + (i + j) % 26);
      extra.Header(Ref(name), Ref(value));
      fields += std::string(name) + ": " + value + "\r\n";
    }
    // Repeats the reader's clamping to work out the expected head: 0-kMax of 1000 bytes gives last
    // 999, not partial, count 1000; 10-19 gives partial, count 10.
    const uint64_t last = std::min<uint64_t>(c.last, content.size() - 1);
    const bool partial = c.first != 0 || last != content.size() - 1;
    const uint64_t count = last - c.first + 1;
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += fixed;
    if (partial)
      head += "Content-Range: bytes " + std::to_string(c.first) + "-" + std::to_string(last) + "/" +
              std::to_string(content.size()) + "\r\n";
    head += "Content-Length: " + std::to_string(count) + "\r\n";
    head += "Last-Modified: Sun, 13 Dec 2026 10:20:30 +0000\r\n" + fields + "\r\n";
    const std::string expected = head + content.substr(c.first, count);
    // With the writer limited to 10000 bytes a call, the small budget is the bound in the first
    // round and the writer in the second.
    for (const uint32_t budget : {4096u, 1u << 20}) {
      SCOPED_TRACE(budget);
      AsyncHTTPFileReader reader(Open(c.file), {c.first, c.last}, Instant(1797157230LL * 1000000), extra,
                                 Bytes(fixed));
      const std::string message = Drain(reader, budget, 10000);
      EXPECT_EQ(reader.HeadLength(), head.size());
      EXPECT_EQ(message.size(), expected.size());
      // A plain comparison with the offset of the first difference keeps a failure from printing
      // messages of several hundred kilobytes.
      EXPECT_TRUE(message == expected)
          << "first difference at "
          << std::mismatch(message.begin(), message.end(), expected.begin(), expected.end()).first -
                 message.begin();
      EXPECT_FALSE(reader.EndedEarly());
    }
  }
}

// The length given at construction is the one announced and sent, not the file's length now.
TEST_F(AsyncReaders, ALengthGivenIsTheFilesLength) {
  // The file has 1000 bytes throughout. With length 600, 100-kMax ends at 599 and gives 500 bytes,
  // while 0-799 is cut to 0-599, which is the whole and so a 200. Length 0 sends an empty body
  // although the file has bytes.
  const struct {
    uint64_t length;
    uint64_t first, last;
    const char* status;
    std::string contentRange;
    std::size_t from, count;
  } cases[] = {
      {1000, 0, kMax, "200 OK", "", 0, 1000},
      {600, 0, kMax, "200 OK", "", 0, 600},
      {600, 100, kMax, "206 Partial Content", "bytes 100-599/600", 100, 500},
      {600, 0, 599, "200 OK", "", 0, 600},
      {600, 0, 799, "200 OK", "", 0, 600},
      {1, 0, kMax, "200 OK", "", 0, 1},
      {0, 0, kMax, "200 OK", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.first) + "-" + std::to_string(c.last));
    AsyncHTTPFileReader reader(Open("file"), c.length, {c.first, c.last}, Instant(0), HTTPResponse(),
                               ConstData());
    const std::string message = Drain(reader, 4096);
    EXPECT_EQ(message.compare(0, 9 + std::strlen(c.status), std::string("HTTP/1.1 ") + c.status), 0)
        << message.substr(0, 40);
    const Parsed p = Parse(message);
    EXPECT_EQ(p.Field("Content-Range"), c.contentRange.empty() ? "<none>" : c.contentRange);
    EXPECT_EQ(p.Field("Content-Length"), std::to_string(c.count));
    EXPECT_FALSE(p.incomplete);
    EXPECT_EQ(p.body, content_.substr(c.from, c.count));
    EXPECT_EQ(p.rest, "");
    EXPECT_FALSE(reader.EndedEarly());
  }
}

TEST_F(AsyncReaders, LastModifiedAgreesWithPython) {
  // Includes the epoch, the leap day of 2000 and the last second of the year 9999. The script
  // prints one line for each value in this order, and the loop below reads them back in step.
  // LC_ALL=C keeps the day and month names English.
  const long long seconds[] = {0, 951782400, 1797157230, 4102444799, 253402300799};
  std::string script = "import time\nfor t in [";
  for (long long s : seconds)
    script += std::to_string(s) + ",";
  script += "]:\n    print(time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(t)))\n";
  TestSupport::WriteFileBytes(dir_ / "dates.py", script);
  const auto r = TestSupport::RunCommand("LC_ALL=C python3 " + (dir_ / "dates.py"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream expected(r.output);
  for (long long s : seconds) {
    std::string line;
    std::getline(expected, line);
    // The added 999999 microseconds must be dropped, not rounded: rounding up the last value would
    // give the year 10000.
    AsyncHTTPFileReader reader(Open("empty"), {0, kMax}, Instant(s * 1000000 + 999999), HTTPResponse(),
                               ConstData());
    EXPECT_EQ(Parse(Drain(reader, 4096)).Field("Last-Modified"), line) << s;
  }
}

// A file system may date a file far beyond the calendar (tmpfs keeps -2^62 seconds): the field still holds
// a whole date, the calendar's end.
TEST_F(AsyncReaders, LastModifiedBeyondTheCalendarIsItsEnd) {
  // Written as microseconds, 2^62 seconds would not fit in 64 bits, so these cases cover the
  // conversion as well as the formatting.
  const struct {
    Instant modified;
    const char* text;
  } cases[] = {
      {Instant::FromSeconds(-(int64_t{1} << 62)), "Sat, 01 Jan 0000 00:00:00 +0000"},
      {Instant::Earliest(), "Sat, 01 Jan 0000 00:00:00 +0000"},
      {Instant::FromSeconds(int64_t{1} << 62), "Fri, 31 Dec 9999 23:59:59 +0000"},
  };
  for (const auto& c : cases) {
    AsyncHTTPFileReader reader(Open("empty"), {0, kMax}, c.modified, HTTPResponse(), ConstData());
    EXPECT_EQ(Parse(Drain(reader, 4096)).Field("Last-Modified"), c.text) << c.modified.Microseconds();
  }
}

TEST_F(AsyncReaders, SmallBudgetsAndSlowWritersDeliverEverythingInOrder) {
  // The smaller number bounds a call: with {7, 3} the reader may offer 7 bytes but the writer
  // takes 3, and the rest has to go out next, neither lost nor repeated.
  const struct {
    uint32_t budget, writerLimit;
  } cases[] = {{1, 0xFFFFFFFFu}, {7, 3}, {4096, 1000}, {5000, 0xFFFFFFFFu}, {1 << 20, 4097}};
  // The large-budget message is parsed once and then serves as reference, so the cases below
  // compare strings without running python3 again.
  AsyncHTTPFileReader whole(Open("file"), {0, kMax}, Instant(0), HTTPResponse(), ConstData());
  const std::string reference = Drain(whole, 1 << 20);
  ASSERT_EQ(Parse(reference).body, content_);
  HTTPResponse response(404, Ref(content_));
  AsyncHTTPResponseReader wholeResponse(response, U8("Server: S\r\n"));
  const std::string responseReference = Drain(wholeResponse, 1 << 20);
  ASSERT_EQ(Parse(responseReference).body, content_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + "/" + std::to_string(c.writerLimit));
    AsyncHTTPFileReader file(Open("file"), {0, kMax}, Instant(0), HTTPResponse(), ConstData());
    EXPECT_EQ(Drain(file, c.budget, c.writerLimit), reference);
    AsyncHTTPResponseReader memory(response, U8("Server: S\r\n"));
    EXPECT_EQ(Drain(memory, c.budget, c.writerLimit), responseReference);
  }
}

TEST_F(AsyncReaders, FileCutShortWhileSentEndsEarly) {
  std::string big;
  // i * 13 alone repeats every 256 bytes; i / 256 shifts each block by one, so bytes from a wrong
  // block do not match.
  for (int i = 0; i < 65536; ++i)
    big += static_cast<char>((i * 13 + i / 256) & 0xFF);
  const struct {
    uint64_t first, last;
    off_t cutAt;
  } cases[] = {{0, kMax, 20000}, {5000, 60000, 30000}, {0, kMax, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cutAt);
    // Written anew for each case, since the previous one truncated it.
    TestSupport::WriteFileBytes(dir_ / "cut", big);
    AsyncHTTPFileReader reader(Open("cut"), {c.first, c.last}, Instant(0), HTTPResponse(), ConstData());
    CollectingWriter writer;
    // Gets the head and part of the body out before the cut. The announced length is then already
    // sent and cannot be corrected, so the reader can only finish short and say so through
    // EndedEarly.
    while (writer.bytes.size() < 10000)
      reader.Write(writer, 1000);
    const std::size_t sentBeforeCut = writer.bytes.size() - (writer.bytes.find("\r\n\r\n") + 4);
    ASSERT_EQ(::truncate((dir_ / "cut").c_str(), c.cutAt), 0);
    // The bound turns a reader that never finishes into a failure instead of a hang.
    int rounds = 0;
    while (!reader.Finished() && ++rounds < 1000)
      reader.Write(writer, 1000);
    EXPECT_TRUE(reader.Finished());
    EXPECT_TRUE(reader.EndedEarly());
    const Parsed p = Parse(writer.bytes);
    EXPECT_TRUE(p.incomplete);
    const uint64_t announced = std::min<uint64_t>(c.last, big.size() - 1) - c.first + 1;
    EXPECT_EQ(p.Field("Content-Length"), std::to_string(announced));
    EXPECT_EQ(p.body, big.substr(c.first, p.body.size()));
    // Up to 4096 bytes are allowed for data read ahead but not yet sent. Cuts beyond that margin
    // give an exact body: 20000 bytes for the first case, 30000 - 5000 = 25000 for the second.
    // After a cut to 0 the size depends on what had been read, so only a lower bound holds.
    if (static_cast<uint64_t>(c.cutAt) > c.first + sentBeforeCut + 4096)
      EXPECT_EQ(p.body.size(), c.cutAt - c.first); // everything up to the cut
    else
      EXPECT_GE(p.body.size(), sentBeforeCut); // what was read before the cut still goes out
    EXPECT_LT(p.body.size(), announced);
  }
}

TEST_F(AsyncReaders, ResponseMessageBytes) {
  // Here Content-Length follows the response's own fields, unlike in the file reader's head. A
  // length the response already carries, in whatever case, is kept and none is added, as two would
  // leave the framing in doubt. A code without a known phrase, here 418, still keeps the space
  // after the number.
  const struct {
    HTTPResponse response;
    std::string expected;
  } cases[] = {
      {HTTPResponse(200, U8("hi")), "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Length: 2\r\n\r\nhi"},
      {HTTPResponse(404, U8("")), "HTTP/1.1 404 Not Found\r\nServer: S\r\nContent-Length: 0\r\n\r\n"},
      {HTTPResponse(418, U8("x")), "HTTP/1.1 418 \r\nServer: S\r\nContent-Length: 1\r\n\r\nx"},
      {HTTPResponse(200, U8("hello")).Header(U8("content-length"), U8("5")).Header(U8("B"), U8("2")),
       "HTTP/1.1 200 OK\r\nServer: S\r\nB: 2\r\ncontent-length: 5\r\n\r\nhello"},
      {HTTPResponse(200, U8("abc")).Header(U8("Content-Type"), U8("text/plain")),
       "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    AsyncHTTPResponseReader reader(c.response, U8("Server: S\r\n"));
    const std::string message = Drain(reader, 3);
    EXPECT_EQ(message, c.expected);
    EXPECT_EQ(reader.HeadLength(), message.find("\r\n\r\n") + 4);
    const Parsed p = Parse(message);
    EXPECT_EQ(p.Count("Content-Length: ") + p.Count("content-length: "), 1);
    EXPECT_EQ(p.rest, "");
  }
}

TEST_F(AsyncReaders, ZeroBudgetHandsOutNothing) {
  AsyncHTTPFileReader file(Open("file"), {0, kMax}, Instant(0), HTTPResponse(), ConstData());
  AsyncHTTPResponseReader memory(HTTPResponse(200, U8("hi")), U8(""));
  CollectingWriter writer;
  // A return of 0 does not mean the end; only Finished tells that.
  EXPECT_EQ(file.Write(writer, 0), 0u);
  EXPECT_EQ(memory.Write(writer, 0), 0u);
  EXPECT_EQ(writer.bytes, "");
  EXPECT_FALSE(file.Finished());
  EXPECT_FALSE(memory.Finished());
}

} // namespace

// Takes the file's bytes through WriteFile, as a plain socket does, and counts how they came.
class FileTakingWriter : public CollectingWriter {
public:
  // pread leaves the descriptor's own position alone, so the caller's offset is the only one and
  // moves by what was really read, which may be less than count. Reading 0 bytes is passed on as
  // the end of the file, a read error as nullopt with offset and bytes unchanged.
  std::optional<AsyncFileWrite> WriteFile(int descriptor, uint64_t& offset, uint32_t count) override {
    std::string chunk(count, '\0');
    const ssize_t n = ::pread(descriptor, chunk.data(), count, static_cast<off_t>(offset));
    if (n < 0)
      return std::nullopt;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    offset += static_cast<uint64_t>(n);
    fileBytes += static_cast<uint64_t>(n);
    return AsyncFileWrite{static_cast<uint32_t>(n), n == 0};
  }
  // Counts only what came through WriteFile. Bytes handed to Write land in the same string but not
  // here, so 0 means that the body came from memory.
  uint64_t fileBytes = 0;
};

TEST_F(AsyncReaders, SmallBodiesLeaveWithTheHeadLargeOnesWithoutACopy) {
  const std::string big(3 * AsyncHTTPFileReader::kJoinedBodyLimit, 'b');
  TestSupport::WriteFileBytes(dir_ / "big", big);
  const struct {
    const char* name;
    std::size_t length;
    bool joined;
  } cases[] = {{"file", 1000, true}, {"big", big.size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncHTTPFileReader reader(Open(c.name), {0, kMax}, Instant(0), HTTPResponse(), ConstData());
    FileTakingWriter writer;
    // The budget of 1 MiB leaves room for the head and the small body together, so a first write
    // holding the head alone is the reader's choice, not the budget's.
    const uint32_t first = reader.Write(writer, 1 << 20);
    const uint64_t head = reader.HeadLength();
    if (c.joined) {
      // One write for the whole response, nothing through WriteFile.
      EXPECT_EQ(first, head + c.length);
      EXPECT_TRUE(reader.Finished());
      EXPECT_EQ(writer.fileBytes, 0u);
    } else {
      // The head alone, then the body straight from the file.
      EXPECT_EQ(first, head);
      // Asserting progress ends the test when a call takes nothing, where the loop would otherwise
      // spin.
      while (!reader.Finished())
        ASSERT_GT(reader.Write(writer, 1 << 20), 0u);
      EXPECT_EQ(writer.fileBytes, c.length);
    }
    EXPECT_EQ(Parse(writer.bytes).body.size(), c.length);
  }
}

// A file whose opener holds its bytes: they are what is sent (here unlike the file's own), whole or a range,
// in pieces or at once, and never partly from the file through WriteFile.
class HeldFile : public FileReadingPath {
public:
  HeldFile(const std::string& path, std::string held)
      : FileReadingPath(TestSupport::Loc(path), false), held_(std::move(held)) {}
  ConstData HeldBytes() const noexcept override {
    // Gives out held_ by pointer and length; the string is set in the constructor and not changed
    // afterwards, so both stay valid as long as the object lives.
    return ConstData(held_.data(), static_cast<uint32_t>(held_.size()));
  }

private:
  std::string held_;
};

TEST_F(AsyncReaders, HeldBytesAreTheBody) {
  std::string held(content_.size(), 'h');
  for (std::size_t i = 0; i < held.size(); ++i)
    held[i] = static_cast<char>('a' + i % 26);
  // Same length but different bytes: if the two were equal, the body could not tell which source
  // it came from.
  ASSERT_NE(held, content_);
  const struct {
    uint64_t first, last;
    uint32_t budget, writerLimit;
    std::size_t from, count;
  } cases[] = {
      {0, kMax, 1 << 20, 0xFFFFFFFFu, 0, 1000},
      {100, 599, 1 << 20, 0xFFFFFFFFu, 100, 500},
      {0, kMax, 7, 0xFFFFFFFFu, 0, 1000},
      {250, kMax, 4096, 13, 250, 750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last) + " budget " +
                 std::to_string(c.budget) + " writer " + std::to_string(c.writerLimit));
    AsyncHTTPFileReader reader(std::make_unique<HeldFile>(dir_ / "file", held), held.size(),
                               {c.first, c.last}, Instant(0), HTTPResponse(), ConstData());
    FileTakingWriter writer;
    std::string message;
    // FileTakingWriter has no limit of its own, so a case with one goes through Drain, which makes
    // a CollectingWriter. The unlimited cases are those that offer the reader WriteFile.
    if (c.writerLimit == 0xFFFFFFFFu) {
      while (!reader.Finished())
        ASSERT_GT(reader.Write(writer, c.budget), 0u);
      message = writer.bytes;
    } else {
      message = Drain(reader, c.budget, c.writerLimit);
    }
    EXPECT_EQ(writer.fileBytes, 0u);
    const Parsed p = Parse(message);
    EXPECT_FALSE(p.incomplete);
    EXPECT_EQ(p.body, held.substr(c.from, c.count));
    EXPECT_FALSE(reader.EndedEarly());
  }
}
