// JSON texts read as a relay notification record. What must hold: only the readers' own failures escape;
// a record that reads is written, and the written text reads back as an equal record and writes the same
// text again; merged into a record holding every other of its entries with other values, it gives itself.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "notify/RelayNotification.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

std::string Write(const RelayNotification& record) {
  const AutoUString<UTF8> text = JSONSerialize(record);
  return std::string(reinterpret_cast<const char*>(text.Ref().begin()), text.Ref().SizeInBytes());
}

// Every other entry of the source, map values replaced by the default.
template <class Map>
void AlternateEntries(const Map& from, Map& into) {
  bool keep = false;
  for (const auto& entry : from)
    if ((keep = !keep))
      into.emplace(entry.first, typename Map::mapped_type{});
}
template <class Set>
void AlternateElements(const Set& from, Set& into) {
  bool keep = false;
  for (const auto& element : from)
    if ((keep = !keep))
      into.insert(element);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size > 65536)
    return 0;
  SharingPtr<JSONValue> root;
  try {
    root = ParseJSONToTree(UStringRef<UTF8>(data, data + size));
  } catch (const DebuggableException&) {
    return 0;
  }
  RelayNotification record;
  try {
    JSONSerialize(root, record);
  } catch (const DebuggableException&) {
    return 0;
  } catch (const ExceptionPL&) {
    // An unknown digest algorithm, or a forwarded command beyond the makers' limits.
    return 0;
  }
  const std::string written = Write(record);
  RelayNotification back;
  JSONSerialize(ParseJSONToTree(UStringRef<UTF8>(reinterpret_cast<const unsigned char*>(written.data()),
                                                 reinterpret_cast<const unsigned char*>(written.data()) +
                                                     written.size())),
                back);
  Check(back == record);
  Check(Write(back) == written);

  RelayNotification part;
  AlternateEntries(record.localSites, part.localSites);
  AlternateEntries(record.externalSites, part.externalSites);
  AlternateEntries(record.mailboxes, part.mailboxes);
  AlternateElements(record.indexedDownloads, part.indexedDownloads);
  AlternateElements(record.dynamicDownloads, part.dynamicDownloads);
  AlternateElements(record.queries, part.queries);
  AlternateElements(record.forwarded, part.forwarded);
  part.CombineWith(record);
  Check(part == record);
  return 0;
}
