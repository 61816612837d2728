// Random request bodies through what the DownloadRequest endpoint does with a body: read, decided target by
// target over a real download state and cache (one cached file, one completed record), handed to the
// intake, answered. A body is refused (NotADownloadRequestTarget, the endpoint's 500) with nothing queued,
// or answered with the version line and one line per target, each target queued once: upstream when the
// answer says InProcess, locally only when Available and unrecorded.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadRequestLines.h"
#include "downloads/DownloadRequestPlugIn.h"
#include "downloads/DownloadState.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "trust/MappedHashValue.h"

namespace {

using FuzzSupport::Check;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

// Everything below one scratch directory.
class ScratchSettings : public DownloadSettingsProvider {
public:
  explicit ScratchSettings(const std::string& root) : root_(root) {}
  FileLocation DownloadStateLocation() const override { return Loc(root_ + "/DownloadState.db"); }
  FileLocation DownloadPluginDatabaseLocation() const override { return Loc(root_ + "/DownloadPlugins.db"); }
  FileLocation DownloadCacheDatabaseLocation() const override { return Loc(root_ + "/DownloadCache.db"); }
  FileLocation DownloadCacheLocation() const override { return Loc(root_ + "/content/sha1"); }
  FileLocation DownloadContentLocation() const override { return Loc(root_ + "/content"); }
  FileLocation DownloadURLLocation() const override { return Loc(root_ + "/content/ActionURLs"); }
  FileLocation DownloadProgressLocation() const override { return Loc(root_ + "/content/ActiveDownloads"); }
  FileLocation DownloadWhitelistLocation() const override { return Loc(root_ + "/DownloadWhitelist.txt"); }
  FileLocation ProgressFileLocation(const DownloadRequestTarget& target) const override {
    return DownloadProgressLocation().Child(FileName(ProgressFileName(target).Ref()));
  }
  CopiedURLPath BaseDownloadURLPath() const override { return CopiedURLPath(U8("/kvmirror/downloads")); }
  CopiedURLPath HashURLPath(const OpenSSLHashValue&) const override { return CopiedURLPath(U8("/h")); }
  CopiedURLPath URLRequestURLPath(ActionID) const override { return CopiedURLPath(U8("/u")); }
  uint32_t RetryLimit() const override { return 5; }
  TimeInterval RetryInterval() const override { return TimeInterval(600000000); }
  uint32_t MaxDownloadJobs() const override { return 4; }
  uint64_t CacheLimitBytes() const override { return 1 << 30; }
  TimeInterval CacheMinAge() const override { return TimeInterval(0); }
  TimeInterval CacheCleanInterval() const override { return TimeInterval(0); }
  bool UseDownloadService() const override { return false; }
  bool UseURLMon() const override { return false; }
  bool DownloadFromParent() const override { return true; }
  bool DownloadFromInternet() const override { return false; }
  TimeInterval InactivityTimeout() const override { return TimeInterval(0); }
  HTTPThrottleSettings ThrottleSettings() const override { return HTTPThrottleSettings(); }

private:
  std::string root_;
};

class CountingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<DownloadRequestTarget>& targets) override {
    upstream.insert(upstream.end(), targets.begin(), targets.end());
  }
  void QueueDownloads(const std::vector<DownloadRequestTarget>& targets, DownloadWhen) override {
    local.insert(local.end(), targets.begin(), targets.end());
  }
  std::vector<DownloadRequestTarget> upstream;
  std::vector<DownloadRequestTarget> local;
};

void Quiet(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}

struct World {
  World() : root(FuzzSupport::ScratchDirectory("DownloadRequestEndpointFuzzer")), settings(root) {
    InitializeDownloadState(settings, false);
    CreateDirectoryTree(settings.DownloadCacheLocation());
    cache = std::make_unique<DownloadCache>(settings.DownloadCacheLocation(),
                                            settings.DownloadCacheDatabaseLocation(),
                                            settings.CacheLimitBytes(), settings.CacheMinAge());
    // "cached file" (sha1 8a21db87...) is in the cache; action 1's indexed download 1 is recorded with it.
    const std::string incoming = root + "/incoming";
    const std::string text = "cached file";
    std::ofstream(incoming, std::ios::binary) << text;
    const MappedOpenSSLHashValue digests(Loc(incoming), {});
    cache->MoveIntoCache(Loc(incoming), digests);
    DownloadState state(settings);
    const DownloadRequestTarget indexed =
        DownloadRequestTarget::Indexed(ActionID(1), 1, URL(U8("http://files/a")), digests.GetSHA1(), {});
    state.SetIndexedDownloads(ActionID(1), {indexed});
    state.MarkCompleted(DownloadRequestTarget::URLRequest(ActionID(1)));
  }
  std::string root;
  ScratchSettings settings;
  std::unique_ptr<DownloadCache> cache;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&Quiet);
  static World world;
  if (size > 65536)
    return 0;
  CountingIntake intake;
  std::string answer;
  try {
    answer = AnswerDownloadRequest(ConstData(data, data + size), world.settings, *world.cache, intake);
  } catch (const NotADownloadRequestTarget&) {
    Check(intake.upstream.empty() && intake.local.empty());
    return 0;
  }
  ConstDataReader reader(ConstData(data, data + size));
  const std::vector<DownloadRequestTarget> targets = ReadDownloadRequest(reader);
  ConstDataReader answerReader(TextView::Bytes(answer));
  const std::vector<DownloadResponse> responses = ReadDownloadResponse(answerReader);
  Check(answer.rfind("0\n", 0) == 0);
  Check(responses.size() == targets.size());
  std::size_t inProcess = 0;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    Check(responses[i] == DownloadResponse(targets[i], responses[i].GetStatus()));
    inProcess += responses[i].GetStatus() == DownloadResponse::InProcess ? 1 : 0;
  }
  Check(intake.upstream.size() == inProcess);
  Check(intake.local.size() <= targets.size() - inProcess);
  return 0;
}
