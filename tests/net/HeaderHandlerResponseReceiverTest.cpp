/*
 * Checks the receiver that collects a response's status line and fields into one head text, hands
 * that to a header handler, and then streams the body into a file while counting its bytes. The
 * order matters: the handler gets the head when the body starts, before the file is opened. An
 * empty location leaves just the counting. The last test covers the appender that adds received
 * bytes to a string while it is bound to one.
 */
#include "net/HeaderHandlerResponseReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Records what the handler saw and how many body bytes had reached the file by then.
class RecordingHandler : public HeaderHandler {
public:
  // Takes a pointer to a pointer because the receiver needs the handler in its constructor. The
  // test fills in the inner pointer once the receiver exists.
  explicit RecordingHandler(const HeaderHandlerResponseReceiver** receiver = nullptr) : receiver_(receiver) {}
  void ProcessResponseHeader(const UStringRef<UTF8>& head) override {
    heads.push_back(Str(head));
    if (receiver_ != nullptr && *receiver_ != nullptr)
      bytesWhenHeadSeen = (*receiver_)->BytesRead();
  }
  void ProcessRequestHeader(CopiedUString<UTF8>&) override {}
  void AddSocketAddress(CopiedUString<UTF8>&, int) override {}

  std::vector<std::string> heads;
  // Starts at a value other than 0, so a head seen with no bytes read differs from a head never
  // seen.
  uint64_t bytesWhenHeadSeen = 99;

private:
  const HeaderHandlerResponseReceiver** receiver_;
};

// The step is rounded up by one: 13 characters in 3 pieces give 13 / 3 + 1 = 5, so 5, 5 and 3. An
// empty value gets a start and an end but no Receive. The number of pieces must not be 0.
void Field(HTTPResponseReceiver& r, const char* name, const std::string& value, int pieces = 1) {
  DataReceiver& d = r.StartField(Ref(name));
  d.Start();
  const std::size_t step = value.size() / pieces + 1;
  for (std::size_t at = 0; at < value.size(); at += step)
    d.Receive(ConstData(value.data() + at, static_cast<uint32_t>(std::min(step, value.size() - at))));
  d.ReceiveEnd();
  r.EndField();
}

// An empty string in the list is passed on as a Receive of length 0, unlike an empty value in the
// helper above.
void Body(DataReceiver& d, const std::vector<std::string>& pieces) {
  d.Start();
  for (const std::string& p : pieces)
    d.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  d.ReceiveEnd();
}

TEST(HeaderHandlerResponseReceiver, HeadReachesHandlerBeforeBodyAndBodyGoesToFile) {
  TestSupport::TempDir dir;
  const std::string path = dir / "body.bin";
  TestSupport::WriteFileBytes(path, std::string(5000, 'o')); // a longer old file: must be emptied
  const HeaderHandlerResponseReceiver* self = nullptr;
  RecordingHandler handler(&self);
  HeaderHandlerResponseReceiver receiver(handler, TestSupport::Loc(path));
  // Set before Start, so the handler can ask for the byte count when the head arrives.
  self = &receiver;

  receiver.Start(200, U8("OK"));
  Field(receiver, "Content-Length", "11");
  Field(receiver, "X-Multi", "one two three", 3);
  DataReceiver& body = receiver.StartBody();
  // Checked before any body byte is sent: StartBody itself must deliver the head, complete with
  // its closing blank line.
  ASSERT_EQ(handler.heads.size(), 1u);
  EXPECT_EQ(handler.heads[0], "http/1.0 200 OK\r\nContent-Length: 11\r\nX-Multi: one two three\r\n\r\n");
  EXPECT_EQ(handler.bytesWhenHeadSeen, 0u);
  Body(body, {"hello", " ", "", "world"});
  receiver.ReceiveEnd();

  EXPECT_EQ(receiver.BytesRead(), 11u);
  // If the old file were only overwritten, 4989 of its 5000 bytes would still follow these 11.
  EXPECT_EQ(TestSupport::ReadFileBytes(path), "hello world");
  EXPECT_EQ(handler.heads.size(), 1u);
}

TEST(HeaderHandlerResponseReceiver, NewFileAndBinaryBody) {
  TestSupport::TempDir dir;
  const std::string path = dir / "new.bin";
  RecordingHandler handler;
  HeaderHandlerResponseReceiver receiver(handler, TestSupport::Loc(path));
  receiver.Start(404, U8("Not Found"));
  std::string bytes;
  // Seven is odd, so the low byte runs through all 256 values, zero and line ends among them.
  for (int i = 0; i < 70000; ++i)
    bytes.push_back(static_cast<char>(i * 7));
  // Pieces of 1, 65535 and 4464 bytes. The first two end exactly at 65536, so the last begins on
  // that boundary.
  Body(receiver.StartBody(), {bytes.substr(0, 1), bytes.substr(1, 65535), bytes.substr(65536)});
  receiver.ReceiveEnd();
  EXPECT_EQ(handler.heads.at(0), "http/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(receiver.BytesRead(), 70000u);
  EXPECT_EQ(TestSupport::ReadFileBytes(path), bytes);
}

TEST(HeaderHandlerResponseReceiver, EmptyLocationOnlyCounts) {
  TestSupport::TempDir dir;
  RecordingHandler handler;
  HeaderHandlerResponseReceiver receiver(handler, FileLocation());
  receiver.Start(206, U8("Partial Content"));
  Field(receiver, "content-range", "bytes 0-2/3");
  Body(receiver.StartBody(), {"abc", "defg"});
  receiver.ReceiveEnd();
  EXPECT_EQ(handler.heads.at(0), "http/1.0 206 Partial Content\r\ncontent-range: bytes 0-2/3\r\n\r\n");
  // The count comes from the bytes received, 3 + 4, and not from the range field, which announces
  // 3.
  EXPECT_EQ(receiver.BytesRead(), 7u);
  EXPECT_TRUE(TestSupport::Entries(dir.Path()).empty());
}

TEST(HeaderHandlerResponseReceiver, UnopenableFileRaisesAfterHandlerSawHead) {
  TestSupport::TempDir dir;
  RecordingHandler handler;
  HeaderHandlerResponseReceiver receiver(handler, TestSupport::Loc(dir / "missing/dir/body"));
  receiver.Start(200, U8("OK"));
  Field(receiver, "Server", "x");
  // The file is opened here and not in the constructor, so the handler already has the head when
  // the error is raised.
  EXPECT_THROW(receiver.StartBody(), FileIOError);
  ASSERT_EQ(handler.heads.size(), 1u);
  EXPECT_EQ(handler.heads[0], "http/1.0 200 OK\r\nServer: x\r\n\r\n");
  // Ending the response without an open file must not raise a second error.
  receiver.ReceiveEnd();
  EXPECT_EQ(receiver.BytesRead(), 0u);
}

// A retried request streams into the same receiver: the first attempt, ended or broken off in its body,
// leaves nothing in the head, the count or the file.
TEST(HeaderHandlerResponseReceiver, StartsOverAtEachStart) {
  for (const bool firstComplete : {true, false}) {
    SCOPED_TRACE(firstComplete);
    TestSupport::TempDir dir;
    const std::string path = dir / "body.bin";
    HeaderHandler handler(U8("Kelvar QRNGather"));
    HeaderHandlerResponseReceiver receiver(handler, TestSupport::Loc(path));
    receiver.Start(404, U8("Not Found"));
    Field(receiver, "Content-Length", "27");
    Field(receiver, "X-First", "1");
    DataReceiver& first = receiver.StartBody();
    first.Start();
    // 25 of the announced 27 bytes. The other two follow only in the complete run; in the other
    // the response just stops here.
    first.Receive(ConstData("a longer body of the 404 ", 25));
    if (firstComplete) {
      first.Receive(ConstData("!!", 2));
      first.ReceiveEnd();
      receiver.ReceiveEnd();
    }

    // No end was sent in the broken-off run, so Start must also cope with a body that is still
    // open.
    receiver.Start(200, U8("OK"));
    Field(receiver, "Content-Length", "5");
    Body(receiver.StartBody(), {"fo", "und"});
    receiver.ReceiveEnd();
    EXPECT_EQ(Str(receiver.HeaderText()), "http/1.0 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(receiver.BytesRead(), 5u);
    // Shorter than the first body, so any leftover of it would show after these five bytes.
    EXPECT_EQ(TestSupport::ReadFileBytes(path), "found");
    // The handler read the second head as well: its status and length replace the 404 and the 27.
    EXPECT_EQ(handler.Status(), 200u);
    EXPECT_EQ(handler.ContentLength(), 5u);
  }
}

TEST(UStringAppender, AppendsWhileBoundAndUnbindsAtEnd) {
  CopiedUString<UTF8> text(U8("head:"));
  UStringAppender<UTF8> appender;
  EXPECT_FALSE(appender.IsBound());
  // Calling the appender binds it to the string, which must stay alive until ReceiveEnd lets go of
  // it.
  DataReceiver& r = appender(text);
  r.Start();
  // The length is given because the zero byte would otherwise end the literal early. With the five
  // characters already there the text grows to 8 bytes.
  r.Receive(ConstData("\xff\x00x", 3)); // bytes as they are, unchecked
  r.Receive(ConstData());
  r.ReceiveEnd();
  EXPECT_FALSE(appender.IsBound());
  EXPECT_EQ(Str(text.Ref()), std::string("head:\xff\x00x", 8));
  // After the end there is no string to write to, so a late piece raises an error and the text
  // keeps its 8 bytes.
  EXPECT_THROW(appender.Receive(ConstData("y", 1)), std::logic_error);
  EXPECT_EQ(Str(text.Ref()).size(), 8u);
}

} // namespace
