// JSON texts read as a relay notification record. What must hold: only the readers' own failures escape;
// reading straight from the tokens, of the whole text and of the text in pieces, ends as reading through a
// tree does (the same record, the same class of failure), into an empty record and into one that holds
// entries already; a record that reads is written, and the written text reads back as an equal record and
// writes the same text again; merged into a record holding every other of its entries with other values, it
// gives itself.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/RelayNotification.h"
#include "support/StreamTestSupport.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

std::string Write(const RelayNotification& record) {
  const AutoUString<UTF8> text = JSONSerialize(record);
  return std::string(reinterpret_cast<const char*>(text.Ref().begin()), text.Ref().SizeInBytes());
}

// The class of the readers' own failure, "" when the call returns.
std::string Fault(const std::function<void()>& call) {
  try {
    call();
  } catch (const DebuggableException& e) {
    return typeid(e).name();
  } catch (const ExceptionPL& e) {
    return typeid(e).name();
  }
  return "";
}

// Entries that keys of the corpus hit: computers 1 to 3, a small download, a register command.
const RelayNotification& Held() {
  static const RelayNotification held = [] {
    RelayNotification r;
    r.actionSite = RelayNotification::Version();
    for (unsigned long long id = 1; id <= 3; ++id)
      r.mailboxes[id][0] = static_cast<uint32_t>(id + 10);
    r.indexedDownloads.insert(1);
    r.forwarded.emplace(ClientNotificationMaker::Register());
    r.forwarded.emplace(ClientNotificationMaker::IndexedDownload(1));
    return r;
  }();
  return held;
}

void CompareReaders(const uint8_t* data, size_t size, const RelayNotification& start) {
  const UStringRef<UTF8> text(data, data + size);
  RelayNotification tree = start;
  const std::string treeFault = Fault([&] { JSONSerialize(ParseJSONToTree(text), tree); });
  RelayNotification whole = start;
  Check(Fault([&] { ParseRelayNotification(text, whole); }) == treeFault);
  Check(whole == tree);
  TestSupport::TrickleReader pieces(std::string(reinterpret_cast<const char*>(data), size),
                                    static_cast<uint32_t>(size % 5 + 1));
  RelayNotification cut = start;
  Check(Fault([&] { ParseRelayNotification(pieces, cut); }) == treeFault);
  Check(cut == tree);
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
  CompareReaders(data, size, RelayNotification());
  CompareReaders(data, size, Held());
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
