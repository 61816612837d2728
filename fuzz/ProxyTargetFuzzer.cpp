// Random "RequestUrl" values and queries through the diagnostics proxy's target: whatever the browser sends,
// the fetch goes to the relay's own root, with a path that names no authority, climbs no level ("." and
// ".." resolved) and holds no query mark, and with only the characters a URL may carry.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"

namespace {

using FuzzSupport::Check;
using TextView::Ref;
using TextView::StdView;

const std::string kRoot = "http://localhost:52311";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096)
    return 0;
  FuzzedDataProvider input(data, size);
  const std::string query = input.ConsumeRandomLengthString(256);
  const std::string requestUrl = input.ConsumeRemainingBytesAsString();
  static const URL root(Ref(kRoot + "/"));
  URL target;
  try {
    target = ProxyTargetURL(root, Ref(requestUrl), query);
  } catch (...) {
    return 0; // a query the URL type refuses: the request fails before any fetch
  }
  const std::string text(StdView(target.UTextWithFragment()));
  Check(text.compare(0, kRoot.size() + 1, kRoot + "/") == 0);
  const std::string rest = text.substr(kRoot.size());
  const std::string path = rest.substr(0, rest.find('?'));
  Check(path.find("//") == std::string::npos);
  Check(path.find('#') == std::string::npos);
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at + 1), path.size());
    const std::string segment = path.substr(at + 1, end - at - 1);
    Check(segment != "." && segment != "..");
    at = end;
  }
  for (const unsigned char c : path)
    Check(c > 0x20 && c < 0x7F);
  return 0;
}
