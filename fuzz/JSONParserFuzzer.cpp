// Random bytes into the JSON parser, whole and in random pieces: both must give the same events or the same
// exception (only InvalidJSON and DataOverflow may escape). A document that parses is written again through
// JSONWriter and must parse to the same events.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/JSONEventLog.h"
#include "formats/JSONParser.h"
#include "formats/JSONWriter.h"

namespace {

class Text : public UTextReceiver<UTF8> {
public:
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

// The log, or "!" and the exception, of the document cut at the given lengths.
std::string Parse(const std::string& document, const std::vector<size_t>& cuts) {
  TestSupport::JSONEventLog events;
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(events);
  const auto* bytes = reinterpret_cast<const uint8_t*>(document.data());
  try {
    in.Start(UTF8());
    size_t at = 0;
    for (size_t n : cuts) {
      in.Receive(ConstArrayOf<uint8_t>(bytes + at, bytes + at + n));
      at += n;
    }
    in.Receive(ConstArrayOf<uint8_t>(bytes + at, bytes + document.size()));
    in.ReceiveEnd();
  } catch (const InvalidJSON&) {
    return "!InvalidJSON";
  } catch (const DataOverflow&) {
    return "!DataOverflow";
  }
  return events.log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte seeds the cutting; the rest is the document.
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string document(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = Parse(document, {});

  std::vector<size_t> cuts;
  for (size_t left = document.size(); left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = 1 + (seed >> 16) % (left < 9 ? left : 9);
    cuts.push_back(n);
    left -= n;
  }
  if (Parse(document, cuts) != whole)
    std::abort();
  if (whole[0] == '!')
    return 0;

  Text rewritten;
  JSONWriter writer(rewritten);
  TestSupport::JSONRewriter rewriter(writer);
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(rewriter);
  in.Start(UTF8());
  in.Receive(ConstArrayOf<uint8_t>(reinterpret_cast<const uint8_t*>(document.data()),
                                   reinterpret_cast<const uint8_t*>(document.data()) + document.size()));
  in.ReceiveEnd();
  if (Parse(rewritten.text, {}) != whole)
    std::abort();
  return 0;
}
