// Random bytes into the URL-encoded and the multipart parameter readers: no crash, every stored name is
// non-empty, a refused URL-encoded text leaves nothing, and the multipart reader gives the same set when the
// boundary is given again (it starts from an empty set each time).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "httpserver/CGIParameterMgr.h"

namespace {

void CheckNames(const CGIParameterMgr& set) {
  for (const auto& [name, parameter] : set.GetParameters()) {
    FuzzSupport::Check(!name.IsEmpty());
    FuzzSupport::Check(name.compare(parameter.GetName()) == 0);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte: the boundary's length (0 to 15) and which reader.
  const std::size_t boundaryLength = data[0] & 15;
  const bool multipart = (data[0] & 16) != 0;
  const uint8_t* rest = data + 1;
  std::size_t length = size - 1;
  if (multipart) {
    const std::size_t b = boundaryLength < length ? boundaryLength : length;
    const UStringRef<UTF8> boundary(rest, rest + b);
    const URLEncodedData body(UStringRef<UTF8>(rest + b, rest + length));
    CGIParameterMgr first;
    first.GetParamsFromMIME(body, boundary);
    CheckNames(first);
    CGIParameterMgr again = first;
    again.GetParamsFromMIME(body, boundary);
    FuzzSupport::Check(again.SameParams(first));
    return 0;
  }
  CGIParameterMgr set;
  try {
    set.AddParamsFromString(URLEncodedData(UStringRef<UTF8>(rest, rest + length)));
  } catch (const InvalidParameterString&) {
    FuzzSupport::Check(set.GetParameters().empty());
    return 0;
  }
  CheckNames(set);
  // The rebuilt query reads back as the same set.
  const URLEncodedString query = set.ConstructURL();
  CGIParameterMgr back;
  back.AddParamsFromString(query.Data());
  FuzzSupport::Check(back.SameParams(set));
  return 0;
}
