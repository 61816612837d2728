// Random bytes as a download request body and as a parent's answer body. A request body reads whole or is
// refused with NotADownloadRequestTarget alone; what it reads writes back to a body that reads the same
// targets. An answer body never fails: a bad line is skipped, and every answer read writes a line that
// reads back equal.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestLines.h"
#include "platform/NamedLogLine.h"

namespace {

void Quiet(const UStringRef<UTF8>& /*log*/, const UStringRef<UTF8>& /*line*/) noexcept {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&Quiet);
  using FuzzSupport::Check;
  const ConstData body(data, data + size);
  try {
    ConstDataReader reader(body);
    const std::vector<DownloadRequestTarget> targets = ReadDownloadRequest(reader);
    std::string written;
    StringReceiver receiver(written);
    WriteDownloadRequest(targets, receiver);
    ConstDataReader again(TextView::Bytes(written));
    const std::vector<DownloadRequestTarget> back = ReadDownloadRequest(again);
    Check(back.size() == targets.size());
    for (std::size_t i = 0; i < back.size(); ++i)
      Check(back[i].IsURLRequest() == targets[i].IsURLRequest() &&
            back[i].IsIndexed() == targets[i].IsIndexed());
  } catch (const NotADownloadRequestTarget&) {
  }

  ConstDataReader reader(body);
  const std::vector<DownloadResponse> answers = ReadDownloadResponse(reader);
  for (const DownloadResponse& answer : answers) {
    const AutoUString<UTF8> line = DownloadResponseToText(answer);
    const DownloadResponse back = TextToDownloadResponse(line.Ref());
    Check(back == answer && back.GetStatus() == answer.GetStatus());
  }
  std::string written;
  StringReceiver receiver(written);
  WriteDownloadResponse(answers, receiver);
  ConstDataReader again(TextView::Bytes(written));
  Check(ReadDownloadResponse(again).size() == answers.size());
  return 0;
}
