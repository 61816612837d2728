// The response receivers behind the HTTP client, against a python3 http.server peer on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/Ascii.h"
#include "crypto/CryptoTestSetUp.h"
#include "net/HTTPRequest.h"
#include "net/HTTPResponseMaker.h"
#include "net/HeaderHandlerResponseReceiver.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "net/ResponseReceiversTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace ReceiverTesting;
using TestSupport::Bytes;
using TestSupport::Ref;
using TestSupport::Str;

class Peer {
public:
  explicit Peer(const std::string& script) : process_({"python3", script}) {}

  URL Url(const std::string& path) const {
    const std::string text = "http://127.0.0.1:" + std::to_string(process_.Port()) + path;
    return URL(Ref(text));
  }

private:
  TestSupport::PeerProcess process_;
};

class ResponseReceiversWire : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestSupport::CryptoSetUp().SetUp(); }

  TestSupport::SettingsRoot root_;
  TestSupport::TempDir dir_;
  Peer peer_{TestSupport::SupportFile("response_receivers_peer.py")};
};

TEST_F(ResponseReceiversWire, TheMakerCollectsAndPassesOnTheResponse) {
  Log log;
  RecordingReceiver target(log, "");
  HTTPResponse response;
  HTTPResponseMaker maker;
  HTTPGet(peer_.Url("/multi"), maker(target, response));
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(Values(response, "x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Values(response, "content-length"), (std::vector<std::string>{"11"}));
  EXPECT_EQ(Str(response.GetBody()), "hello world");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Start 200 OK");
  EXPECT_EQ(log.back(), "ReceiveEnd");
  std::string multi, body;
  bool inBody = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "StartField x-multi")
      multi += log[i + 2].substr(5) + ";";
    inBody = inBody || log[i] == "StartBody";
    if (inBody && log[i].rfind("data ", 0) == 0 && log[i] != "data Start" && log[i] != "data End")
      body += log[i].substr(5);
  }
  EXPECT_EQ(multi, "one;two;");
  EXPECT_EQ(body, "hello world");
}

// A retried request streams into the same receivers: after a 404 and then a 200, only the 200 remains.
TEST_F(ResponseReceiversWire, ARetryIntoTheSameReceiversHoldsOnlyTheSecondAnswer) {
  const std::string path = dir_ / "body.bin";
  HTTPResponse response;
  HTTPResponseMaker maker;
  HeaderHandler handler(U8("Kelvar QRNGather"));
  HeaderHandlerResponseReceiver file(handler, TestSupport::Loc(path));
  HTTPResponseTee2 tee(maker(response), file);
  HTTPGet(peer_.Url("/missing"), tee);
  ASSERT_EQ(response.GetStatus(), 404);
  ASSERT_EQ(TestSupport::ReadFileBytes(path), "not here");
  HTTPGet(peer_.Url("/multi"), tee);

  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(Values(response, "x-first"), std::vector<std::string>());
  EXPECT_EQ(Values(response, "x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Str(response.GetBody()), "hello world");
  const std::string head = Str(file.HeaderText());
  EXPECT_EQ(head.rfind("http/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(Ascii::LowerCase(Bytes(head)).find("x-first"), std::string::npos) << head;
  EXPECT_EQ(head.find("404"), std::string::npos) << head;
  EXPECT_EQ(file.BytesRead(), 11u);
  EXPECT_EQ(TestSupport::ReadFileBytes(path), "hello world");
  EXPECT_EQ(handler.Status(), 200u);
  EXPECT_EQ(handler.ContentLength(), 11u);
}

TEST_F(ResponseReceiversWire, TheHandlerAdapterCallsInOrder) {
  Log log;
  RecordingHttpHandler handler(log);
  HttpHandlerResponseReceiver receiver(handler);
  HTTPGet(peer_.Url("/multi"), receiver);
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "SetHttpStatus 200");
  EXPECT_EQ(log[1], "SetContentLength 11");
  const std::string head = "ProcessResponseHeader " + Str(receiver.Head());
  EXPECT_EQ(log[2], head);
  EXPECT_EQ(head.find("ProcessResponseHeader http/1.0 200 OK\r\n"), 0u);
  EXPECT_NE(head.find("\r\nx-multi: one\r\nx-multi: two\r\ncontent-length: 11\r\n\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(log[3], "SetHeadersProcessed");
  EXPECT_EQ(log[4], "ReceiveStart");
  std::string body;
  for (std::size_t i = 5; i + 1 < log.size(); ++i)
    body += log[i].substr(std::string("Receive ").size());
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(log.back(), "ReceiveEnd");
}

} // namespace
