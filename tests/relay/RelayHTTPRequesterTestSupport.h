#pragma once

// The fixture of the parent requester tests: the relay's and the agent's settings over a temporary root, the
// agent's key-storage directory with the test deployment's credentials put in or taken out, the parent URL
// setting, the masthead's TLS 1.2 requirement, throttle settings as the gather options would give them, a
// recording of the "audit-ssl" log and a body receiver that reads the scripted parent's description of the
// request.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Streams.h"
#include "crypto/CryptoTestSetUp.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "net/HTTPHeaders.h"
#include "platform/Event.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RequesterTestEnvironment.h"
#include "relay/TLS12Requirement.h"
#include "support/CertificateChainSupport.h"
#include "support/ParentPeerSupport.h"
#include "support/TextTestSupport.h"

namespace ParentRequestTesting {

using TestSupport::DeploymentCertificates;
using TestSupport::ParentPeer;
using TestSupport::Ref;
using TestSupport::Str;

// The status and the parent's description of the request it answered.
class Described : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode s, const UStringRef<UTF8>&) override {
    status = s;
    text.clear();
  }
  DataReceiver& StartBody() override { return collector_(text); }
  void ReceiveEnd() override { seen = ParentPeer::Described(text); }
  std::string operator[](const std::string& key) const {
    const auto it = seen.find(key);
    return it == seen.end() ? "<none>" : it->second;
  }

  HTTP::StatusCode status = 0;
  std::string text;
  std::map<std::string, std::string> seen;

private:
  StringReceiver collector_;
};

class ParentRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.made);
    const std::string storage = settings_.Path() + "/client";
    ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
    keys_ = storage + "/KeyStorage/";
    ASSERT_EQ(::mkdir(keys_.c_str(), 0700), 0);
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("ZuzederidoZaziza"),
                                                    U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
    LogManager::The().AddWriter(&writer_);
  }
  void TearDown() override { LogManager::The().RemoveWriter(&writer_); }

  void SetParent(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"),
                                                    U8("Control"), U8("Server1"), Ref(url)));
  }
  static void SetSetting(const char* application, const char* section, const char* name,
                         const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  static void SettingsChanged() {
    static int n = 0;
    SetSetting("QRNRelay", "Testing", "Change", std::to_string(++n));
  }
  void Put(const std::string& name, const std::string& source) {
    ASSERT_EQ(TestSupport::RunCommand("cp " + source + " " + keys_ + name).status, 0);
  }
  void InstallCredentials() {
    Put("__ClientCertificate.crt", pki_.clientCertificate);
    Put("__ClientCACertificate.crt", pki_.clientCA);
    Put("__ClientKey.pvk", pki_.clientKey);
  }
  void InstallLegacyPair() {
    Put("__ClientCertLegacy.crt", pki_.legacyCertificate);
    Put("__ClientCACertLegacy.crt", pki_.legacyCA);
  }

  // A GET through the requester as its users make it: the base's Request with default options.
  Described Get(const RelayHTTPRequester& requester, const std::string& url,
                const HTTPHeaders& headers = HTTPHeaders()) {
    Described answer;
    requester.Get(URL(Ref(url)), answer, headers, ParentRequest::kStopEventOnly,
                  ParentRequest::kApplyDeploymentTLS12, HTTPRequestOptions());
    return answer;
  }

  const DeploymentCertificates& pki_ = DeploymentCertificates::The();
  TestSupport::SettingsRoot settings_;
  std::string keys_;
  FixedTLS12Requirement tls12_{true};
  Throttle throttle_;
  UnixPlatform::Event stop_;
  TestSupport::RecordingLogWriter writer_{{"audit-ssl"}};
};

} // namespace ParentRequestTesting
