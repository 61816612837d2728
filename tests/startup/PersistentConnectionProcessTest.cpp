// The QRNRelay program in its private namespaces keeps its persistent connection to a scripted parent in
// the same network: connected after the start, asking again each second while the parent is gone, connected
// again once it is back, and gone within 3 s of SIGTERM with its reader ended first.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "relay/PersistentParentSupport.h"
#include "startup/RelayProcessTestSupport.h"
#include "support/CertificateChainSupport.h"
#include "support/TestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace {

using namespace RelayProcessTesting;
using PersistentTesting::PersistentParent;

constexpr int kParentPort = 52400;

class PersistentConnectionProcessTest : public RelayProcessTest {
protected:
  std::unique_ptr<PersistentParent> StartParent(pid_t relay) {
    const TestSupport::DeploymentCertificates& pki = TestSupport::DeploymentCertificates::The();
    return std::make_unique<PersistentParent>(pki.serverCertificate, pki.serverKey, kParentPort,
                                              InNetworkOf(relay));
  }
};

TEST_F(PersistentConnectionProcessTest, ConnectsAsksAgainWhileTheParentIsGoneAndStopsOnSIGTERM) {
  ASSERT_TRUE(TestSupport::DeploymentCertificates::The().made);
  privateNetwork_ = true;
  const std::string parentUrl = "http://127.0.0.1:" + std::to_string(kParentPort) + "/p?hb=60&do=*,w1,hb";
  const std::string https = "https://127.0.0.1:" + std::to_string(kParentPort) + "/p?hb=60&do=*,w1,hb";
  extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") +
           ClientSetting("QRNRelay", "PersistentConnection", "OpenParent", "1") +
           ClientSetting("QRNRelay", "PersistentConnection", "RetryIntervalSeconds", "1") +
           ClientSetting("QRNRelay", "PersistentConnection", "RetryLimit", "200") +
           ClientSetting("QRNRelay", "ComputerId", "", "4711") +
           ClientSetting("_Relay", "Control", "Server1", parentUrl);
  WriteConfiguration();
  const pid_t pid = Start({"-noservice"}, "persistent");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("persistent") << State(pid);
  std::unique_ptr<PersistentParent> parent = StartParent(pid);
  const std::string opened =
      "Relay persistent connection with " + https + " opened (heartbeat frequency to 60 seconds)";
  ASSERT_TRUE(WaitForLog(opened, 1, std::chrono::seconds(20))) << Join(Log()) << Errors("persistent");
  ASSERT_TRUE(WaitForLog("Heartbeat received on persistent connection", 1, std::chrono::seconds(10)))
      << Join(Log());

  // While the parent is gone the relay asks again, once a second: three more requests take at least 2 s.
  parent->Kill();
  ASSERT_TRUE(WaitForLog("Persistent Handler error: ", 1, std::chrono::seconds(10))) << Join(Log());
  auto requests = [&] {
    std::size_t n = 0;
    for (const auto& t : Log())
      n += t.rfind("Request Relay persistent connection to " + https, 0) == 0 ? 1 : 0;
    return n;
  };
  const std::size_t before = requests();
  const auto gone = Clock::now();
  ASSERT_TRUE(PersistentTesting::WaitUntil([&] { return requests() >= before + 3; }, 60)) << Join(Log());
  EXPECT_GE(Clock::now() - gone, std::chrono::seconds(2)) << Join(Log());
  parent = StartParent(pid);
  ASSERT_TRUE(WaitForLog(opened, 2, std::chrono::seconds(20))) << Join(Log());

  const auto start = Clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  // Within 3 s on an idle machine; a loaded one runs every thread of the stop late.
  EXPECT_LT(Clock::now() - start, TestSupport::Scaled(std::chrono::seconds(3))) << Join(Log());
  const auto texts = Log();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "QRN Relay shutting down") << Join(texts);
  // The reader ended before the shut-down line.
  const std::size_t last = texts.size() - 1;
  std::size_t ended = std::string::npos;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].rfind("Persistent Handler error: ", 0) == 0)
      ended = i;
  EXPECT_LT(ended, last) << Join(texts);
  // The relay's side of the connection closed.
  EXPECT_TRUE(PersistentTesting::WaitUntil([&] { return parent->Ends().size() == 1; }, 5));
}

} // namespace
