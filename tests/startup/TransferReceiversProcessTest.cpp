// The transfer header handler and the response receivers against the real QRNRelay program (in a private
// mount and network namespace, dynamic throttling on): the handler's request lines reach the server, which
// offers the back channel, and the answer's head, length and body reach the handler and the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/Curl.h"
#include "net/HTTPRequest.h"
#include "net/HeaderHandler.h"
#include "net/HeaderHandlerResponseReceiver.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "net/ResponseReceiversTestSupport.h"
#include "startup/RelayProcessTestSupport.h"
#include "support/FileTestSupport.h"

namespace {

using namespace RelayProcessTesting;
using ReceiverTesting::RecordingHttpHandler;

// Global because the length callback is a plain function pointer without a context argument. The
// client thread fills it and the test reads it after the join, so it needs no lock.
std::vector<uint64_t> g_lengths;
void RecordLength(uint64_t length) {
  g_lengths.push_back(length);
}

// Runs the request on a thread that joins the program's network, retrying while the port is not yet open.
std::string InProgramNetwork(pid_t pid, const std::function<void()>& request) {
  std::string failure;
  // Joining a network namespace changes only the calling thread, so the test's own thread keeps
  // its network. Exceptions are turned into text here, since one that left the thread would
  // terminate the test program.
  std::thread client([&] {
    if (!JoinNetworkOf(pid)) {
      failure = "cannot join the program's network";
      return;
    }
    for (int i = 0;; ++i) {
      try {
        request();
        return;
      } catch (const curl::Error& e) {
        // 7 is curl's "could not connect": no answer has reached the receiver yet, so the same
        // request can run again on the same objects. Other errors end the loop at once.
        if (e.Code() != 7 || i == 600) { // a minute: a loaded machine starts slowly
          failure = e.what();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } catch (const std::exception& e) {
        failure = e.what();
        return;
      }
    }
  });
  client.join();
  return failure;
}

TEST_F(RelayProcessTest, AHeaderHandlerAndTheHandlerAdapterFetchAFile) {
  privateNetwork_ = true;
  extra_ += ClientSetting("QRNRelay", "HTTPServer", "DynamicThrottleEnabled", "1");
  WriteConfiguration();
  std::string content(300 * 1024 + 17, '\0');
  // The bytes vary with the position, so a lost or misplaced block shows: byte 0 is 0, byte 1 is
  // the low byte of 2654435761 >> 13 = 324027, which is 0xBB.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteDocument("site.bin", content);
  const pid_t pid = Start({"-noservice"}, "receivers");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("receivers") << State(pid);
  const URL url(U8("http://127.0.0.1:52311/site.bin"));

  HeaderHandler handler(U8("Kelvar QRNGather"));
  handler.SetDynamic(true, 2000000, 1000, 50);
  handler.SetLengthCallback(&RecordLength);
  CopiedUString<UTF8> lines;
  handler.ProcessRequestHeader(lines);
  // The handler's lines become the headers of both requests below.
  const HTTPHeaders headers(lines.Ref());
  const std::string got = root_ / "got.bin";
  HeaderHandlerResponseReceiver file(handler, TestSupport::Loc(got));
  g_lengths.clear();
  ASSERT_EQ(InProgramNetwork(pid, [&] { HTTPGet(url, file, HTTPRequestOptions(), headers); }), "")
      << Join(Log());
  EXPECT_EQ(handler.Status(), 200u);
  EXPECT_EQ(handler.ContentLength(), content.size());
  EXPECT_FALSE(handler.LengthUnusable());
  EXPECT_EQ(g_lengths, std::vector<uint64_t>{content.size()});
  EXPECT_TRUE(handler.BackChannel()) << TestSupport::Str(file.HeaderText());
  EXPECT_EQ(file.BytesRead(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print some 300 KB of binary data.
  EXPECT_TRUE(TestSupport::ReadFileBytes(got) == content);

  ReceiverTesting::Log log;
  RecordingHttpHandler recorder(log);
  HttpHandlerResponseReceiver adapter(recorder);
  ASSERT_EQ(InProgramNetwork(pid, [&] { HTTPGet(url, adapter, HTTPRequestOptions(), headers); }), "")
      << Join(Log());
  const std::string head = TestSupport::Str(adapter.Head());
  const std::vector<std::string> expected = {
      "SetHttpStatus 200", "SetContentLength " + std::to_string(content.size()),
      "ProcessResponseHeader " + head, "SetHeadersProcessed", "ReceiveStart"};
  // More than six entries means the five of the head, at least one Receive and the closing
  // ReceiveEnd; it also keeps the range below inside the log.
  ASSERT_GT(log.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_EQ(head.rfind("http/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nx-qrn-sendbackchannel: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  std::string body;
  // Stops before the last entry, which must be ReceiveEnd. The body may come in several pieces;
  // each follows the eight characters of "Receive " and they are joined in order.
  for (std::size_t i = expected.size(); i + 1 < log.size(); ++i) {
    ASSERT_EQ(log[i].rfind("Receive ", 0), 0u) << log[i].substr(0, 40);
    body += log[i].substr(8);
  }
  EXPECT_EQ(log.back(), "ReceiveEnd");
  EXPECT_TRUE(body == content) << body.size();

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
}

} // namespace
