#include "crypto/ASN1Reading.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t kPiece = 64 * 1024;
constexpr uint64_t kMostHeld = 0xFFFFFFFFu;

// At least one free byte. The storage doubles (64 KiB at first) but never beyond what is still expected,
// so what is allocated stays within twice what has arrived plus one piece. An element longer than a buffer
// can hold fails once the buffer is full.
void MakeRoom(ExpandableBufferBase& buffer, uint64_t expected) {
  if (buffer.FreeLength() != 0)
    return;
  const uint64_t size = buffer.Storage().Length();
  if (size >= kMostHeld)
    throw ASN1Decode_Failed();
  const uint64_t doubled = std::max<uint64_t>(2 * size, kPiece);
  const uint64_t wanted = std::min({doubled, size + std::max<uint64_t>(expected, 1), kMostHeld});
  buffer.ExpandTo(static_cast<uint32_t>(wanted));
}

unsigned char ReadByte(DataReader& reader) {
  unsigned char b = 0;
  reader >> Data(&b, 1);
  return b;
}

// Header octets: few, but a hostile identifier may run on, so the buffer grows as for content, within what
// the element may still hold.
unsigned char AppendByte(DataReader& reader, ExpandableBufferBase& buffer, uint64_t& allowed) {
  if (allowed == 0)
    throw ASN1Decode_Failed();
  --allowed;
  MakeRoom(buffer, std::min<uint64_t>(allowed + 1, kPiece));
  reader >> Data(buffer.Next(), 1);
  const unsigned char b = *buffer.Next();
  buffer.Advance(1);
  return b;
}

template <class NextByte>
unsigned long ReadLength(NextByte next) {
  const unsigned char first = next();
  if (first == 0x80)
    throw ASN1Decode_Failed();
  if (first < 0x80)
    return first;
  const unsigned count = first & 0x7Fu;
  if (count > 4)
    throw ASN1Decode_Failed();
  unsigned long length = 0;
  for (unsigned i = 0; i < count; ++i)
    length = (length << 8) | next();
  return length;
}

} // namespace

void ReadASN1(DataReader& reader, ExpandableBufferBase& buffer, std::optional<uint32_t> maximum) {
  // Without a maximum, what a buffer can hold at all bounds the element.
  uint64_t allowed = maximum ? *maximum : UINT64_MAX;
  const auto next = [&] { return AppendByte(reader, buffer, allowed); };
  if ((next() & 0x1Fu) == 0x1Fu) {
    while ((next() & 0x80u) != 0) {
    }
  }
  // Otherwise checked against what the buffer can hold only as the content arrives: the length alone proves
  // nothing.
  uint64_t still = ReadLength(next);
  if (still > allowed)
    throw ASN1Decode_Failed();
  while (still != 0) {
    MakeRoom(buffer, still);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>({buffer.FreeLength(), kPiece, still}));
    reader >> Data(buffer.Next(), take);
    buffer.Advance(take);
    still -= take;
  }
}

unsigned long ReadASN1Length(DataReader& reader) {
  return ReadLength([&] { return ReadByte(reader); });
}
