#pragma once

// The fixture of the gather state tests: settings and storage over a temporary root, a real site-ID map and
// registration list, a real revocation file, an outgoing queue that records what it is told, and a clock that
// the test moves on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/ManyVersion.h"
#include "core/VersionChecksum.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509Stack.h"
#include "gather/GatherState.h"
#include "gather/GatherStateFile.h"
#include "notify/DisabledPersistentConnections.h"
#include "platform/Event.h"
#include "registration/RelayRegistrationList.h"
#include "relay/TLS12Requirement.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace GatherStateTesting {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
namespace fs = std::filesystem;

inline const std::string kServer = "http://relay.example:52311/cgi-bin/kvgather/";
inline const std::string kExternal = "http://sites.example:80/cgi-bin/kvgather/ExternalSite";

inline std::string Site(const std::string& tag) {
  return kServer + tag;
}

inline ManyVersionOfSize<128u> Many(std::initializer_list<uint32_t> parts) {
  ManyVersionOfSize<128u> v;
  uint32_t i = 0;
  for (uint32_t p : parts)
    v[i++] = p;
  return v;
}

inline std::string ManyText(ConstManyVersionRef v) {
  return Str(Ref(ManyVersionToText(v).AsConstData()));
}

// CRC-32 of the bit-by-bit definition, the oracle of the hashes of site keys.
inline uint32_t BitwiseCRC(const std::string& text) {
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char byte : text) {
    reg ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

// Keeps what the gather state announces instead of sending it.
class RecordingNotifications : public OutgoingNotificationQueue {
public:
  using OutgoingNotificationQueue::OutgoingNotificationQueue;

  void NewActionSite(const ManyVersionOfSize<128u>& version) override {
    Record("action " + ManyText(version));
  }
  void NewLocalSite(const URL& site, const ManyVersionOfSize<128u>& version) override {
    Record("local " + Str(site.UTextWithFragment()) + " " + ManyText(version));
  }
  void NewExternalSite(const URL& site, uint32_t version) override {
    Record("external " + Str(site.UTextWithFragment()) + " " + std::to_string(version));
  }
  std::vector<std::string> Take() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(calls_, {});
  }

private:
  void Record(const std::string& call) {
    const std::scoped_lock lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The store holds one list (made by the openssl tool), so that every save really writes the file.
inline void FillRevocationStore() {
  static const bool filled = [] {
    const TestSupport::TempDir dir;
    const std::string d = dir.Path();
    TestSupport::WriteFileBytes(d + "/index.txt",
                                "R\t301231235959Z\t230101000000Z\t1234\tunknown\t/CN=revoked\n");
    TestSupport::WriteFileBytes(d + "/crlnumber", "01\n");
    TestSupport::WriteFileBytes(d + "/ca.cnf",
                                "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                                    "/crlnumber\ncertificate=" + d + "/cert.pem\nprivate_key=" + d +
                                    "/key.pem\ndefault_md=sha256\ndefault_crl_days=30\n");
    const std::string commands =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
        " -out cert.pem -subj /CN=Gather-CA -days 2 -set_serial 1 && openssl ca -gencrl -config ca.cnf -out "
        "crl.pem"
        " && openssl crl -in crl.pem -outform DER -out crl.der && openssl x509 -in cert.pem -outform DER "
        "-out cert.der";
    EXPECT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
    const std::string der = TestSupport::ReadFileBytes(d + "/crl.der");
    AutoX509_CRL crl = CreateX509_CRL();
    ConstBuffer in(TestSupport::Bytes(der));
    ReadX509_CRL(in, crl.Get());
    const std::string certificate = TestSupport::ReadFileBytes(d + "/cert.der");
    const AutoX509 signer = CreateX509(TestSupport::Bytes(certificate));
    AutoX509Stack signers = CreateX509Stack();
    PushX509(signers, signer.Get());
    X509RevocationStore::The().Add(crl.Get(), signers.Get());
    EXPECT_FALSE(X509RevocationStore::The().IsEmpty());
    return true;
  }();
  (void)filled;
}

class GatherStateFixture : public ::testing::Test {
protected:
  void SetUp() override {
    FillRevocationStore();
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref("Razedaredu Riraro"),
                                                    Ref("GlobalOptions"), Ref("StoragePath"),
                                                    Ref(settings_.Path() + "/storage")));
    inbox_ = options_.GetInboxLocation();
    content_ = options_.GetContentLocation();
    InitializeRelayRegistrationDatabase(Loc(files_ / "registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(Loc(files_ / "registrationlist.db"));
    requester_ = std::make_unique<RelayHTTPRequester>(options_, tls12_, stop_);
    notifications_ = std::make_unique<RecordingNotifications>(*list_, ClientRegisterConfiguration(),
                                                              *requester_, persistent_, [] { return URL(); });
    map_ = std::make_unique<URLToGatherIDMap>(inbox_, content_);
    Make();
    log_.Take();
  }
  void TearDown() override {
    state_.reset();
    map_.reset();
  }

  void Make() {
    state_.reset();
    GatherStateClock clock;
    clock.now = [this] { return Instant::Now() + TimeInterval(offset_.load()); };
    clock.sleep = [this](uint32_t ms) {
      sleeps_.push_back(ms);
      if (onSleep_)
        onSleep_();
    };
    state_ = std::make_unique<GatherState>(inbox_, options_, *map_, *notifications_, *requester_, clock);
  }
  // The clock of the thresholds runs that far ahead of the wall clock.
  void Advance(TimeInterval by) { offset_ += by.Microseconds(); }
  static void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(value)));
  }

  uint32_t Queue(const std::string& url, const VersionOrCRC& version, bool web = false) {
    state_->QueueSiteGatherRequest(URL(Ref(url)), version, 0, web);
    return map_->GetID(URL(Ref(url)));
  }
  // The site committed at that version, nothing pending, nothing queued.
  uint32_t Committed(const std::string& url, uint32_t version, const ManyVersionOfSize<128u>& many = {}) {
    const uint32_t id = Queue(url, VersionOrCRC());
    state_->PopSiteGatherRequest();
    state_->SuccessfulSiteGather(id, U8("done"), version, many, VersionOrCRC(), Folder(id, version));
    notifications_->Take();
    log_.Take();
    return id;
  }
  FileLocation Folder(uint32_t id, uint32_t version) const {
    return FileLocation(content_,
                        Ref("enterprisemirror_" + std::to_string(id) + "_" + std::to_string(version)));
  }
  SiteGatherStatus StatusOf(uint32_t id) const {
    const auto statuses = state_->Statuses();
    const auto found = statuses.find(id);
    EXPECT_NE(found, statuses.end()) << id;
    return found == statuses.end() ? SiteGatherStatus() : found->second;
  }
  std::vector<std::string> Debug() { return log_.Take("debug"); }
  std::vector<std::string> Critical() { return log_.Take("critical"); }
  std::string StateFile() const { return Str(inbox_.PathRef()) + "/GatherState.xml"; }
  std::string RevocationFile() const { return Str(options_.GetRevocationLocation().PathRef()); }
  std::string ContentPath() const { return Str(content_.PathRef()); }
  size_t QueueSize() const { return state_->QueuedRequests().size(); }

  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
  TestSupport::TempDir files_;
  FileLocation inbox_, content_;
  std::unique_ptr<RelayRegistrationList> list_;
  FixedTLS12Requirement tls12_{true};
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  DisabledPersistentConnections persistent_;
  std::unique_ptr<RecordingNotifications> notifications_;
  std::unique_ptr<URLToGatherIDMap> map_;
  std::atomic<int64_t> offset_{0};
  std::vector<uint32_t> sleeps_;
  std::function<void()> onSleep_;
  TestSupport::NamedLogRecorder log_;
  std::unique_ptr<GatherState> state_;
};

} // namespace GatherStateTesting
