// The plug-in request's client writer over a real loopback connection: bytes reach the client unchanged, a
// client that has gone makes a write false, and an aborted request is never turned into a write failure.

#include "httpserver/HTTPClientWriter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/TextView.h"
#include "httpserver/RequestTestSupport.h"
#include "support/ServerTestSupport.h"

namespace {

using TextView::Ref;

class HTTPClientWriterTest : public ::testing::Test {
protected:
  HTTPClientWriterTest() { configuration_.SetDefaults(); }

  std::shared_ptr<HTTPRequestParameters> Request(TestSupport::Client& client, const std::string& bytes) {
    client.Send(bytes);
    return server_.AcceptRequest(configuration_);
  }
  std::unique_ptr<HTTPPlugInInterface> Interface(const std::shared_ptr<HTTPRequestParameters>& record) {
    return std::make_unique<HTTPPlugInInterface>(record, abort_, configuration_);
  }

  TestSupport::InstalledServerLogger logger_;
  HTTPServerConfiguration configuration_;
  std::atomic<bool> abort_{false};
  TestSupport::LoopbackServer server_;
};

TEST_F(HTTPClientWriterTest, TextOfAnySizeReachesTheClientRawAndInOrder) {
  auto client = server_.Connect();
  auto record = Request(*client, "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string expected;
  {
    auto interface = Interface(record);
    HTTPClientWriter writer(*interface);
    // Around the interface's 1 KiB buffer, and an empty piece, through both sides of the writer.
    const std::string pieces[] = {"HTTP/1.1 404\r\n", "", std::string(1023, 'a'), std::string(1, 'b'),
                                  std::string(5000, 'c')};
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(writer.WriteClient(Ref(piece)));
      expected += piece;
    }
    writer.Start();
    writer.Receive(TextView::Bytes(std::string("tail")));
    writer.ReceiveEnd();
    expected += "tail";
  }
  // No response was started through the channel: the connection ends after the raw bytes.
  EXPECT_EQ(client->Receive(), expected);
  EXPECT_TRUE(client->SeesClose());
}

TEST_F(HTTPClientWriterTest, AClientThatHasGoneMakesTheWriteFalse) {
  auto client = server_.Connect();
  auto record = Request(*client, "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  auto interface = Interface(record);
  HTTPClientWriter writer(*interface);
  // A reset, not an orderly close: the server's next send fails at once.
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(client->Descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  client.reset();
  const std::string piece(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i)
    failed = !writer.WriteClient(Ref(piece));
  EXPECT_TRUE(failed);
  // The DataReceiver side turns the same failure into WriteClientError.
  EXPECT_THROW(writer.Receive(TextView::Bytes(piece)), WriteClientError);
}

TEST_F(HTTPClientWriterTest, AnAbortedRequestPassesTheAbortOn) {
  auto client = server_.Connect();
  auto record = Request(*client, "GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  auto interface = Interface(record);
  HTTPClientWriter writer(*interface);
  EXPECT_NO_THROW(writer.CheckForAbort());
  abort_ = true;
  EXPECT_THROW(writer.WriteClient(U8("x")), HTTPPlugInAbortException);
  EXPECT_THROW(writer.CheckForAbort(), HTTPPlugInAbortException);
  unsigned char storage[16];
  uint32_t count = 99;
  EXPECT_THROW(writer.ReadClient(Data(storage, sizeof storage), count), HTTPPlugInAbortException);
}

TEST_F(HTTPClientWriterTest, ReadingGivesTheBodyAndThenFalseOnceItIsExhausted) {
  auto client = server_.Connect();
  auto record = Request(*client, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123");
  auto interface = Interface(record);
  HTTPClientWriter writer(*interface);
  client->Send("456789");
  std::string body;
  unsigned char storage[4];
  uint32_t count = 0;
  while (writer.ReadClient(Data(storage, sizeof storage), count)) {
    ASSERT_GT(count, 0u);
    ASSERT_LE(count, sizeof storage);
    body.append(reinterpret_cast<const char*>(storage), count);
  }
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(body, "0123456789");
}

TEST(ClientWriterTest, APlainWriterTakesEveryWriteAndReadsNothing) {
  ClientWriter sink;
  EXPECT_TRUE(sink.WriteClient(U8("anything")));
  EXPECT_NO_THROW(sink.Receive(ConstData()));
  EXPECT_NO_THROW(sink.Receive(TextView::Bytes(std::string("text"))));
  unsigned char storage[8];
  uint32_t count = 5;
  EXPECT_FALSE(sink.ReadClient(Data(storage, sizeof storage), count));
  EXPECT_EQ(count, 0u);
}

} // namespace
