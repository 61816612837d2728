// Random "relay-status" bodies, deflated or not, under a few "Content-Encoding" values, read the endpoint's
// way (from the parser's events) into a scratch map and merged into a seeded map. What must hold: only the
// readers' own failures escape; the tree reader accepts exactly the same bodies and reads the same entries;
// a refused body merges nothing (the seeded map stays as it was); a read document keeps within the site
// bound, merges whole, and the merged map written as a document reads back equal; merged into a map at its
// entry bound it replaces what is held and adds new computers only while there is room.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/DebuggableException.h"
#include "core/StreamReaders.h"
#include "diagnostics/IncomingRelayStatusPlugIn.h"
#include "formats/JSONParser.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  static const std::string codings[] = {"", "deflate", "DEFLATE", "gzip"};
  const uint8_t selector = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 0x80)
    body = Compress(ConstData(body.data(), static_cast<uint32_t>(body.size())));
  const std::string& coding = codings[(selector & 0x3f) % (sizeof codings / sizeof codings[0])];

  RelayStatusEntries seeded;
  seeded[1][CopiedUString<UTF8>(U8("seed"))] = 1;
  RelayStatusMap map;
  *map.Acquire() = seeded;

  RelayStatusEntries entries;
  bool read = false;
  try {
    ConstDataReader reader(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    read = ReadRelayStatusBody(reader, EncodingCast<UStringRef<UTF8>>(coding), RelayStatusBodyLimits(65536),
                               entries);
  } catch (const DebuggableException&) {
  } catch (const ExceptionPL&) {
  }
  // The tree reader under the same limits.
  RelayStatusEntries tree;
  bool treeRead = false;
  try {
    ConstDataReader reader(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    const SharingPtr<JSONValue> root =
        ParseJSONBody(reader, EncodingCast<UStringRef<UTF8>>(coding), RelayStatusBodyLimits(65536));
    if (!root->IsNull()) {
      JSONSerialize(root, tree);
      treeRead = true;
    }
  } catch (const DebuggableException&) {
  } catch (const ExceptionPL&) {
  }
  Check(read == treeRead);
  if (!read) {
    Check(*map.Acquire() == seeded);
    return 0;
  }
  Check(tree == entries);
  for (const auto& entry : entries)
    Check(entry.second.size() <= kRelayStatusSiteLimit);
  RelayStatusEntries expected = seeded;
  for (const auto& entry : entries)
    expected[entry.first] = entry.second;
  MergeRelayStatus(map, RelayStatusEntries(entries));
  const RelayStatusEntries merged = *map.Acquire();
  Check(merged == expected);
  const AutoUString<UTF8> text = JSONSerialize(merged);
  RelayStatusEntries back;
  JSONSerialize(ParseJSONToTree(text.Ref()), back);
  Check(back == merged);

  // A map at its bound: held computers are replaced, new ones added in ascending order until it is full.
  const std::size_t limit = 1 + (selector & 0x40 ? 1 : 2);
  RelayStatusMap bounded;
  *bounded.Acquire() = seeded;
  const std::size_t dropped = MergeRelayStatus(bounded, RelayStatusEntries(entries), limit);
  RelayStatusEntries capped = seeded;
  std::size_t refused = 0;
  for (const auto& entry : entries) {
    if (capped.count(entry.first) != 0 || capped.size() < limit)
      capped[entry.first] = entry.second;
    else
      ++refused;
  }
  Check(*bounded.Acquire() == capped);
  Check(dropped == refused);
  return 0;
}
