// Random text as one line of a download request body. A line that reads as a target writes back to a line
// that reads as an equal target, and that target writes the same line again (the writer puts SHA-1 third,
// so the first read may reorder the hash list, never a later one). Nothing else than the refusal escapes.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadTargetText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  using FuzzSupport::Check;
  const UStringRef<UTF8> line(data, data + size);
  try {
    const DownloadRequestTarget first = TextToDownloadRequestTarget(line);
    const AutoUString<UTF8> written = DownloadRequestTargetToText(first);
    const DownloadRequestTarget second = TextToDownloadRequestTarget(written.Ref());
    Check(second.Hashes().size() == first.Hashes().size());
    const AutoUString<UTF8> again = DownloadRequestTargetToText(second);
    Check(TextView::StdView(again.Ref()) == TextView::StdView(written.Ref()));
    Check(TextToDownloadRequestTarget(again.Ref()) == second);
    Check(first.IsURLRequest() == second.IsURLRequest() && first.IsIndexed() == second.IsIndexed() &&
          first.IsDynamic() == second.IsDynamic());
  } catch (const NotADownloadRequestTarget&) {
  }
  return 0;
}
