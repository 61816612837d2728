// Random bytes through the small XML tree parser, once whole and once in pieces whose sizes come from the
// input itself: no crash, and the pieces must build the same tree and leave the same elements open. A second
// document parsed into the same tree (its nodes reused) must give what a fresh parser gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>

#include "formats/SimpleXMLParserPL.h"

namespace {

bool Same(const XMLElementPL& a, const XMLElementPL& b) {
  if (!(a.Name() == b.Name()) || !(a.Text() == b.Text()) || a.Attributes().size() != b.Attributes().size())
    return false;
  for (std::size_t i = 0; i < a.Attributes().size(); ++i)
    if (!(a.Attributes()[i] == b.Attributes()[i]))
      return false;
  const std::list<XMLElementPL>& ca = a.GetElementList();
  const std::list<XMLElementPL>& cb = b.GetElementList();
  if (ca.size() != cb.size())
    return false;
  for (auto i = ca.begin(), j = cb.begin(); i != ca.end(); ++i, ++j)
    if (!Same(*i, *j))
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const uint8_t seed = data[0];
  const uint8_t* text = data + 1;
  const std::size_t length = size - 1;
  const UStringRef<UTF8> all(text, text + length);

  XMLTreeParserPL whole;
  whole.Parse(all);

  XMLTreeParserPL pieces;
  uint32_t state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < length;) {
    state = state * 1103515245u + 12345u;
    std::size_t n = 1 + (state >> 16) % 9;
    if (n > length - at)
      n = length - at;
    pieces.Parse(UStringRef<UTF8>(text + at, text + at + n));
    at += n;
  }
  if ((whole.Root() == nullptr) != (pieces.Root() == nullptr) ||
      whole.OpenElements().size() != pieces.OpenElements().size())
    std::abort();
  if (whole.Root() != nullptr && !Same(*whole.Root(), *pieces.Root()))
    std::abort();

  // The parse state carries over between documents, so only after a first one that ended in text.
  if (whole.CurrentState() == SimpleXMLParserPL::State::Text) {
    whole.Reset();
    whole.Parse(all);
    XMLTreeParserPL fresh;
    fresh.Parse(all);
    if (whole.OpenElements().size() != fresh.OpenElements().size() ||
        (fresh.Root() != nullptr && !Same(*whole.Root(), *fresh.Root())))
      std::abort();
  }
  return 0;
}
