// Random bytes into ParseJSONToTree: only InvalidJSON and DataOverflow may escape. A tree that builds must
// equal itself and the tree of the same text read in small pieces, unless it holds a NaN (none can come from
// text, so any inequality is a fault).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StreamReaders.h"
#include "formats/JSONValue.h"
#include "support/StreamTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  SharingPtr<JSONValue> whole;
  try {
    whole = ParseJSONToTree(text);
  } catch (const InvalidJSON&) {
  } catch (const DataOverflow&) {
  }
  TestSupport::TrickleReader pieces(std::string(reinterpret_cast<const char*>(data), size),
                                    static_cast<uint32_t>(size % 7 + 1));
  SharingPtr<JSONValue> cut;
  try {
    cut = ParseJSONToTree(pieces);
  } catch (const InvalidJSON&) {
  } catch (const DataOverflow&) {
  }
  if (whole.IsNull() != cut.IsNull())
    std::abort();
  if (!whole.IsNull() && (!(whole == whole) || !(whole == cut)))
    std::abort();
  return 0;
}
