// Random bytes as a Content-Type value, whole and in random pieces: only InvalidMIMEData and DataOverflow may
// escape, and both ways must read the same type and parameters or fail the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "formats/ContentType.h"
#include "formats/StructuredField.h"

namespace {

std::string Read(const uint8_t* data, size_t size, uint32_t seed, bool cut) {
  ContentTypeReceiver receiver;
  StructuredFieldMaker maker(receiver);
  try {
    FuzzSupport::FeedInPieces(maker, data, size, seed, cut, 7);
  } catch (const InvalidMIMEData&) {
    return "!InvalidMIMEData";
  } catch (const DataOverflow&) {
    return "!DataOverflow";
  }
  std::string out = std::to_string(receiver.majorType) + " " + std::to_string(receiver.type) + " ";
  out += MakeString(receiver.boundary.Written()) + "|" + MakeString(receiver.typeParameter.Written()) + "|";
  out += MakeString(receiver.charset.Written()) + "|" + MakeString(receiver.protocol.Written()) + "|";
  for (long nid : receiver.micalg)
    out += std::to_string(nid) + ",";
  if (receiver.boundary.WrittenLength() > 80 || receiver.charset.WrittenLength() > 40)
    std::abort();
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  if (Read(data + 1, size - 1, seed, false) != Read(data + 1, size - 1, seed, true))
    std::abort();
  return 0;
}
