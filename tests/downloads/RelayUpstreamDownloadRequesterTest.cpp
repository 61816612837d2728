#include "downloads/RelayUpstreamDownloadRequester.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestLines.h"
#include "downloads/DownloadTargetText.h"
#include "gather/GatherOptionsManager.h"
#include "platform/Event.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";

class RecordingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<T>& /*targets*/) override {}
  void QueueDownloads(const std::vector<T>& targets, DownloadWhen when) override {
    const std::scoped_lock lock(mutex_);
    calls.push_back(targets);
    whens.push_back(when);
  }
  std::mutex mutex_;
  std::vector<std::vector<T>> calls;
  std::vector<DownloadWhen> whens;
};

// The test parent's "reports" script: answers as scripted and keeps every body.
class Parent {
public:
  Parent()
      : process_(
            {"python3", TestSupport::SupportFile("test_parent.py"), "reports", script_, directory_.Path()},
            "the python3 parent") {}
  void Answer(int status, const std::string& body) const {
    std::string escaped;
    for (char c : body)
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    TestSupport::WriteFileBytes(script_ + ".new", "{\"status\": " + std::to_string(status) +
                                                      ", \"body\": \"" + escaped + "\"}");
    std::rename((script_ + ".new").c_str(), script_.c_str());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(process_.Port()) + path;
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(directory_ / "requests.log");
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  std::string Body(int n) const {
    return TestSupport::ReadFileBytes(directory_ / (std::to_string(n) + ".body"));
  }

private:
  TestSupport::TempDir directory_;
  std::string script_ = directory_ / "script.json";
  TestSupport::PeerProcess process_;
};

class RelayUpstreamDownloadRequesterTest : public ::testing::Test {
protected:
  void SetParent(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"),
                                                    U8("Control"), U8("Server1"), Ref(url)));
  }
  std::string Written(const std::vector<T>& targets) {
    std::string body;
    StringReceiver receiver(body);
    WriteDownloadRequest(targets, receiver);
    return body;
  }

  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event stop_;
  RelayHTTPRequester http_{options_, tls12_, stop_};
  RecordingIntake intake_;
  RelayUpstreamDownloadRequester requester_{intake_, http_};
  ThreadInterruptor interruptor_;
  Parent parent_;
};

TEST_F(RelayUpstreamDownloadRequesterTest, AvailableAnswersAreQueuedAndTheRestSkipped) {
  SetParent(parent_.Url("/relay"));
  const T list = T::URLRequest(ActionID(42));
  const OpenSSLHashValue sha1 = MakeOpenSSLHashValueFromHex(TextView::Bytes(kSha1Hex), U8("sha1"));
  const T dynamic = T::Dynamic(ActionID(7), sha1, 3, URL(U8("http://files/d")));
  const T waiting = T::Indexed(ActionID(8), 1, URL(U8("http://files/w")), {}, {});
  const T sameKey = T::Dynamic(ActionID(7), sha1, 3, URL(U8("http://files/other"))); // the key of dynamic
  parent_.Answer(200, "0\naid=42,index=null,hash=null,status=Available\n"
                      "garbled\n"
                      "aid=7,index=null,sha1=" +
                          kSha1Hex +
                          ",status=Available\n"
                          "aid=8,index=1,hash=null,status=InProcess\n"
                          "aid=99,index=1,hash=null,status=Available\n");
  const std::vector<T> batch{list, dynamic, sameKey, waiting};
  requester_.SendAsyncRequest(batch, interruptor_);
  ASSERT_EQ(parent_.Requests().size(), 1u);
  EXPECT_NE(parent_.Requests()[0].find("\"/relay/DownloadRequest\""), std::string::npos)
      << parent_.Requests()[0];
  EXPECT_EQ(parent_.Body(1), Written(batch));
  ASSERT_EQ(intake_.calls.size(), 1u);
  ASSERT_EQ(intake_.calls[0].size(), 2u);
  EXPECT_TRUE(intake_.calls[0][0] == list);
  EXPECT_TRUE(intake_.calls[0][1] == dynamic) << "of two targets with one key, the first";
  EXPECT_EQ(intake_.whens[0], DownloadWhen::Normal);

  // Nothing available: still one call, with nothing.
  parent_.Answer(200, "0\n");
  requester_.SendAsyncRequest({waiting}, interruptor_);
  ASSERT_EQ(intake_.calls.size(), 2u);
  EXPECT_TRUE(intake_.calls[1].empty());
}

TEST_F(RelayUpstreamDownloadRequesterTest, AFailedRequestQueuesNothing) {
  SetParent(parent_.Url(""));
  const std::vector<T> batch{T::URLRequest(ActionID(1))};
  parent_.Answer(503, "0\naid=1,index=null,hash=null,status=Available\n");
  EXPECT_ANY_THROW(requester_.SendAsyncRequest(batch, interruptor_));
  // Through the thread group: the error ends the thread with a debug line.
  {
    TestSupport::NamedLogRecorder log;
    ThreadGroup threads;
    requester_.Request(batch, threads, interruptor_);
    threads.JoinAll();
    const std::vector<std::string> lines = log.Take("debug");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Upstream download request failed: Unexpected HTTP response: 503 Scripted");
  }
  interruptor_.SetStopRequest(true);
  parent_.Answer(200, "0\naid=1,index=null,hash=null,status=Available\n");
  EXPECT_ANY_THROW(requester_.SendAsyncRequest(batch, interruptor_));
  EXPECT_TRUE(intake_.calls.empty());
}

} // namespace
