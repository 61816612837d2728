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

#include "DownloadFuzzSupport.h"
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
using FuzzSupport::PathLocation;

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

struct World {
  World() : root(FuzzSupport::ScratchDirectory("DownloadRequestEndpointFuzzer")), settings(root) {
    InitializeDownloadState(settings, false);
    cache = FuzzSupport::OpenDownloadCache(settings);
    // "cached file" (sha1 8a21db87...) is in the cache; action 1's indexed download 1 is recorded with it.
    const std::string incoming = root + "/incoming";
    const std::string text = "cached file";
    std::ofstream(incoming, std::ios::binary) << text;
    const MappedOpenSSLHashValue digests(PathLocation(incoming), {});
    cache->MoveIntoCache(PathLocation(incoming), digests);
    DownloadState state(settings);
    const DownloadRequestTarget indexed =
        DownloadRequestTarget::Indexed(ActionID(1), 1, URL(U8("http://files/a")), digests.GetSHA1(), {});
    state.SetIndexedDownloads(ActionID(1), {indexed});
    state.MarkCompleted(DownloadRequestTarget::URLRequest(ActionID(1)));
  }
  std::string root;
  FuzzSupport::ScratchDownloadSettings settings;
  std::unique_ptr<DownloadCache> cache;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&FuzzSupport::DropNamedLine);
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
