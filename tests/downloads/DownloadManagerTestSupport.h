#pragma once

// The download manager's fixture: settings and storage over a temporary root, the real download state and
// cache, an outgoing queue that records the download pings, a clock the test moves on, and workers of the
// test's own: a downloader whose threads write the progress file from a script (and may hold until let
// go, polling the interruptor as real workers do), plug-ins that report from their batch start, and an
// upstream requester that records its batches.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadTargetText.h"
#include "downloads/ServiceDownloadManager.h"
#include "gather/GatherOptionsManager.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/Event.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/MappedHashValue.h"

namespace DownloadManagerTesting {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;
using S = DownloadStatus;

inline URL Url(const std::string& text) {
  return URL(Ref(text));
}
// The digest of the text, by the sha1sum or sha256sum tool.
inline OpenSSLHashValue DigestOf(const std::string& text, const char* algorithm = "sha1") {
  const std::string hex =
      TestSupport::TrimmedCommandOutput("printf '%s' '" + text + "' | " + algorithm + "sum | cut -d' ' -f1");
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(algorithm));
}
// A dynamic target of action 1 whose file is the text "file {n}", fetched from http://files/{n}.
inline T Dynamic(int n, const std::string& scheme = "http") {
  const std::string content = "file " + std::to_string(n);
  return T::Dynamic(ActionID(1), DigestOf(content), content.size(),
                    Url(scheme + "://files/" + std::to_string(n)));
}
inline std::string ContentOf(const T& target) {
  const std::string url = Str(target.Url()->UTextWithFragment());
  return "file " + url.substr(url.rfind('/') + 1);
}

class RecordingPings : public OutgoingNotificationQueue {
public:
  using OutgoingNotificationQueue::OutgoingNotificationQueue;
  void NewIndexedDownload(uint32_t id) override { Record("indexed " + std::to_string(id)); }
  void NewDynamicDownload(const OpenSSLHashValue& hash) override { Record("dynamic " + hash.AsHexString()); }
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

class RecordingRequester : public UpstreamDownloadRequester {
public:
  void Request(const std::vector<T>& targets, ThreadGroup& /*threads*/, ThreadInterruptor& /*i*/) override {
    batches.push_back(targets);
    if (onRequest)
      onRequest();
  }
  std::vector<std::vector<T>> batches;
  std::function<void()> onRequest;
};

// What a download does: write its text and succeed, fail with a text, or hold (running) until let go.
struct DownloadScript {
  enum Mode { Succeed, Fail, Hold } mode = Succeed;
  std::string content; // empty: ContentOf(target)
  std::string error = "downloader error";
};

class ScriptedDownloader : public Downloader {
public:
  explicit ScriptedDownloader(ServiceDownloadManager*& manager) : manager_(manager) {}

  void StartDownload(const T& target, const FileLocation& file, ThreadGroup& threads,
                     ThreadInterruptor& interruptor) override {
    DownloadScript script;
    {
      const std::scoped_lock lock(mutex_);
      starts_.push_back(target);
      const auto found = scripts_.find(target);
      if (found != scripts_.end())
        script = found->second;
    }
    ServiceDownloadManager* manager = manager_;
    CreateThread(threads, [this, manager, target, file, script, &interruptor] {
      try {
        if (script.mode == DownloadScript::Hold)
          AwaitRelease(target, interruptor);
        if (script.mode == DownloadScript::Fail) {
          manager->DownloadFailed(target, DownloadError(DownloadError::Generic, Ref(script.error)));
        } else {
          TestSupport::WriteFileBytes(Str(file.PathRef()),
                                      script.content.empty() ? ContentOf(target) : script.content);
          manager->DownloadSuccessful(target, {});
        }
      } catch (const StopRequest&) {
        manager->DownloadInterrupted(target);
      }
      Reported();
    });
  }

  void Script(const T& target, DownloadScript script) {
    const std::scoped_lock lock(mutex_);
    scripts_[target] = std::move(script);
  }
  void Release(const T& target) {
    const std::scoped_lock lock(mutex_);
    released_.insert(target);
    changed_.notify_all();
  }
  std::vector<T> Starts() {
    const std::scoped_lock lock(mutex_);
    return starts_;
  }
  // Waits until count workers in all have reported.
  bool AwaitReports(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, TestSupport::Scaled(std::chrono::seconds(30)),
                             [&] { return reports_ >= count; });
  }

private:
  void AwaitRelease(const T& target, const ThreadInterruptor& interruptor) {
    std::unique_lock lock(mutex_);
    while (released_.count(target) == 0) {
      lock.unlock();
      interruptor.ThrowOnStopRequest();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  void Reported() {
    const std::scoped_lock lock(mutex_);
    ++reports_;
    changed_.notify_all();
  }

  ServiceDownloadManager*& manager_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<T, DownloadScript> scripts_;
  std::set<T> released_;
  std::vector<T> starts_;
  std::size_t reports_ = 0;
};

// URLs of the scheme "plug" have a plug-in; every download of a started batch fails at once (on the
// pass's thread, as the plug-in manager reports), unless it is held: then a suspend reports it interrupted.
class ScriptedPlugins : public DownloadPlugins {
public:
  explicit ScriptedPlugins(ServiceDownloadManager*& manager) : manager_(manager) {}
  bool HasPluginFor(const URL& url) override { return Str(url.UTextWithFragment()).rfind("plug:", 0) == 0; }
  void AddToBatch(const T& target, const FileLocation& /*file*/) override { batch_.push_back(target); }
  void StartBatch() override {
    for (const T& target : batch_) {
      added.push_back(target);
      if (hold)
        running_.push_back(target);
      else
        manager_->DownloadFailed(target, DownloadError(DownloadError::Generic, U8("plug-in error")));
    }
    batch_.clear();
  }
  void Suspend() override {
    for (const T& target : running_)
      manager_->DownloadInterrupted(target);
    running_.clear();
  }
  // The held downloads are no longer the plug-ins' to report.
  void Forget() { running_.clear(); }
  std::vector<T> added;
  bool hold = false;

private:
  ServiceDownloadManager*& manager_;
  std::vector<T> batch_;
  std::vector<T> running_;
};

class ManagerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(settingsRoot_.Path() + "/storage")));
    ASSERT_TRUE(SetSettingValueString(U8("_QRNRelay_HTTPServer_ServerRootPath"),
                                      Ref(settingsRoot_.Path() + "/root")));
    InitializeDownloadState(settings_, false);
    cache_ = std::make_unique<DownloadCache>(settings_.DownloadCacheLocation(),
                                             settings_.DownloadCacheDatabaseLocation(),
                                             settings_.CacheLimitBytes(), settings_.CacheMinAge());
    InitializeRelayRegistrationDatabase(Loc(files_ / "registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(Loc(files_ / "registrationlist.db"));
    requester_ = std::make_unique<RelayHTTPRequester>(options_, tls12_, stop_);
    pings_ = std::make_unique<RecordingPings>(*list_, ClientRegisterConfiguration(), *requester_, persistent_,
                                              [] { return URL(); });
    check_ = std::make_unique<DownloadState>(settings_);
    Make();
  }
  void TearDown() override {
    manager_.reset();
    managerPointer_ = nullptr;
  }

  void Make() {
    manager_.reset();
    manager_ = std::make_unique<ServiceDownloadManager>(settings_, *cache_, *pings_, stop_, false, [this] {
      return Instant::Now() + TimeInterval(offset_.load());
    });
    managerPointer_ = manager_.get();
    manager_->SetUpstreamRequester(&upstream_);
    manager_->SetDownloader(&downloader_);
    manager_->SetPlugins(&plugins_);
  }
  void Advance(TimeInterval by) { offset_ += by.Microseconds(); }
  static void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(SetSettingValueString(Ref(key), Ref(value)));
  }

  NullOr<S> Status(const T& target) const { return check_->GetStatus(target); }
  // The recorded state's name, or "none".
  std::string State(const T& target) const {
    const NullOr<S> status = Status(target);
    return status ? Str(DownloadStatusToText(status->GetState()).Ref()) : "none";
  }
  std::string Error(const T& target) const {
    const NullOr<S> status = Status(target);
    return status && status->error ? Str(status->error->Text()) : "";
  }
  std::string Progress(const T& target) const {
    return Str(settings_.ProgressFileLocation(target).PathRef());
  }
  // Puts a file with the text into the cache as a verified download.
  void Cache(const std::string& text) {
    const std::string file = files_ / "incoming";
    TestSupport::WriteFileBytes(file, text);
    cache_->MoveIntoCache(Loc(file), MappedOpenSSLHashValue(Loc(file), {}));
  }

  TestSupport::SettingsRoot settingsRoot_;
  GatherOptionsManager options_;
  RelayDownloadSettings settings_{options_};
  TestSupport::TempDir files_;
  std::unique_ptr<DownloadCache> cache_;
  std::unique_ptr<RelayRegistrationList> list_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayHTTPRequester> requester_;
  DisabledPersistentConnections persistent_;
  std::unique_ptr<RecordingPings> pings_;
  std::unique_ptr<DownloadState> check_;
  std::atomic<int64_t> offset_{0};
  ServiceDownloadManager* managerPointer_ = nullptr;
  RecordingRequester upstream_;
  ScriptedDownloader downloader_{managerPointer_};
  ScriptedPlugins plugins_{managerPointer_};
  TestSupport::NamedLogRecorder log_;
  std::unique_ptr<ServiceDownloadManager> manager_;
};

} // namespace DownloadManagerTesting
