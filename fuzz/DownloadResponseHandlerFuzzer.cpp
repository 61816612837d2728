// Random answers (status line, header fields, body, the body repeated to a size that is digested on a
// thread of its own when the seed says so) through the download handler, as the client's adapter hands them
// over, into a progress file that already holds a random number of bytes. An answer is refused
// with one of the handler's errors, or accepted: then its status was 200 or 206, the file holds the body
// after the kept bytes (none kept unless a range began exactly there), and a digest, when given, is the
// file's own.

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DownloadFuzzSupport.h"
#include "FuzzSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/RelayDownloadHttpHandler.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::PathLocation;

struct World {
  World() : root(FuzzSupport::ScratchDirectory("DownloadResponseHandlerFuzzer", true)), settings(root) {
    InitializeDownloadState(settings, false);
    state = std::make_unique<DownloadState>(settings);
    // Action 1's download 1 has a recorded size of 5000, download 2 none.
    state->SetIndexedDownloads(ActionID(1), {indexedSized, indexed});
    state->SetSize(ActionID(1), 1, 5000);
  }
  std::string root;
  FuzzSupport::ScratchDownloadSettings settings;
  std::unique_ptr<DownloadState> state;
  const DownloadRequestTarget indexedSized =
      DownloadRequestTarget::Indexed(ActionID(1), 1, URL(U8("http://files/a")), {}, {});
  const DownloadRequestTarget indexed =
      DownloadRequestTarget::Indexed(ActionID(1), 2, URL(U8("http://files/b")), {}, {});
  const DownloadRequestTarget dynamic = DownloadRequestTarget::Dynamic(
      ActionID(2),
      OpenSSLHashValue(ConstData(reinterpret_cast<const unsigned char*>("0123456789abcdefghij"), 20),
                       NID_sha1),
      5000, URL(U8("http://files/c")));
  const DownloadRequestTarget list = DownloadRequestTarget::URLRequest(ActionID(3));
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&FuzzSupport::DropNamedLine);
  static World world;
  if (size < 3 || size > 200000)
    return 0;
  const DownloadRequestTarget* targets[] = {&world.indexedSized, &world.indexed, &world.dynamic, &world.list};
  const DownloadRequestTarget& target = *targets[data[0] % 4];
  const uint64_t resume = data[1] % 4 == 0 ? 0 : data[1] * 20u;
  const uint32_t seed = data[2];
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);

  // The status line's number, the fields up to the first empty line (names in lower case, as the client's
  // parser gives them), the rest the body.
  std::size_t at = input.find('\n');
  const std::string statusLine = input.substr(0, at);
  unsigned status = 0;
  for (std::size_t i = 0; i < statusLine.size() && i < 3; ++i)
    status = status * 10 + static_cast<unsigned char>(statusLine[i]) % 10;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  while (at != std::string::npos) {
    const std::size_t next = input.find('\n', at + 1);
    std::string line = input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (line.empty() || line == "\r") {
      body = next == std::string::npos ? std::string() : input.substr(next + 1);
      break;
    }
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(name, colon == std::string::npos ? std::string() : line.substr(colon + 1));
    at = next;
  }

  // Some bodies are repeated past the size where the digest moves to a thread of its own.
  if ((seed & 4) != 0 && !body.empty()) {
    const std::string piece = body;
    while (body.size() < (3u << 19))
      body += piece;
  }

  const std::string file = world.root + "/progress";
  const std::string kept(resume, 'k');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
  RelayDownloadHttpHandler handler(target, *(target.Url() ? target.Url() : world.indexed.Url()),
                                   PathLocation(file), *world.state, Interruptor(), resume);
  bool accepted = false;
  try {
    HttpHandlerResponseReceiver adapter(handler);
    adapter.Start(static_cast<HTTP::StatusCode>(status), TextView::Ref(statusLine));
    for (const auto& [name, value] : fields) {
      DataReceiver& receiver = adapter.StartField(TextView::Ref(name));
      FuzzSupport::FeedInPieces(receiver, reinterpret_cast<const uint8_t*>(value.data()), value.size(), seed,
                                (seed & 1) != 0, 7);
      adapter.EndField();
    }
    FuzzSupport::FeedInPieces(adapter.StartBody(), reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                              seed, (seed & 2) != 0, 4096);
    adapter.ReceiveEnd();
    accepted = true;
  } catch (const ExceptionPL&) {
  }
  const std::string written = ReadAll(file);
  if (!accepted) {
    // Nothing is written before the head passed; a refusal in the head leaves the file as it was.
    return 0;
  }
  Check(status == 200 || status == 206);
  if (handler.ResumeOffset() == 0) {
    Check(written == body);
  } else {
    Check(handler.ResumeOffset() == resume);
    Check(written == kept + body);
    Check(handler.GetIncrementalHash().IsNull());
  }
  const NullOr<OpenSSLHashValue> digest = handler.GetIncrementalHash();
  if (handler.ResumeOffset() == 0) {
    Check(!digest.IsNull());
    Check(*digest == HashFile(PathLocation(file), GetEVP_MD(digest->GetAlgorithm()), 0));
  }
  return 0;
}
