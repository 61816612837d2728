/*
 * Writes and reads a DER set whose elements are already encoded, handling only the outer
 * identifier and length and the boundaries between elements. Writing computes the full size first,
 * checks the room, sorts the views and then emits the bytes. Reading works on a copy of the
 * caller's buffer and a local list, and hands both over only when the whole set has parsed. Sizes
 * are summed in 64 bits and checked before they are narrowed to 32.
 */
#include "crypto/DERSetOf.h"

#include <algorithm>
#include <cstring>

namespace DERSetOf {

// Below 128 the length is its own single byte. Above that, one byte gives the count of length
// bytes that follow: 300 is 0x012C, two bytes, so the field takes 3.
uint32_t LengthFieldSize(uint32_t contentLength) noexcept {
  if (contentLength < 0x80)
    return 1;
  uint32_t bytes = 0;
  for (uint32_t rest = contentLength; rest != 0; rest >>= 8)
    ++bytes;
  return 1 + bytes;
}

namespace {

uint32_t ContentLength(const std::vector<ConstData>& elements) {
  uint64_t total = 0;
  for (const ConstData& element : elements)
    total += element.Length();
  if (total > 0xFFFFFFFFu)
    throw DataOverflow();
  return static_cast<uint32_t>(total);
}

// Compares as memcmp does, by unsigned bytes: 30 01 05 goes before 30 01 07. The zero check keeps
// memcmp away from the possibly null start of an empty view.
bool DEROrder(const ConstData& a, const ConstData& b) noexcept {
  const uint32_t shorter = std::min(a.Length(), b.Length());
  const int byBytes = shorter == 0 ? 0 : std::memcmp(a.Start(), b.Start(), shorter);
  return byBytes != 0 ? byBytes < 0 : a.Length() < b.Length();
}

// A definite length at the buffer's position, moving past it; false for the indefinite form, more than four
// length bytes, or a field that runs past the end.
bool ReadLength(ConstBuffer& buffer, uint32_t& length) {
  if (buffer.IsEmpty())
    return false;
  const unsigned char first = buffer.Get();
  if (first < 0x80) {
    length = first;
    return true;
  }
  // The low seven bits count the length bytes, high byte first: 82 01 2C gives 300. Four bytes at
  // most, so the shifts below lose nothing in 32 bits.
  const uint32_t count = first & 0x7Fu;
  if (count == 0 || count > 4 || buffer.RemainingLength() < count)
    return false;
  length = 0;
  for (uint32_t i = 0; i < count; ++i)
    length = (length << 8) | buffer.Get();
  return true;
}

// One element's identifier (low or high tag number form), length and content.
bool ReadElement(ConstBuffer& buffer, ConstData& element) {
  const unsigned char* start = buffer.Next();
  if (buffer.IsEmpty())
    return false;
  // Five set low bits announce a tag number in the following bytes, which go on while their top
  // bit is set: in BF 81 01 the identifier ends at 01.
  if ((buffer.Get() & 0x1Fu) == 0x1Fu) {
    unsigned char b;
    do {
      if (buffer.IsEmpty())
        return false;
      b = buffer.Get();
    } while (b & 0x80u);
  }
  uint32_t length = 0;
  if (!ReadLength(buffer, length) || length > buffer.RemainingLength())
    return false;
  buffer.Advance(length);
  element = ConstData(start, buffer.Next());
  return true;
}

} // namespace

uint32_t WrittenSizeForContent(uint64_t contentLength) {
  if (contentLength > 0xFFFFFFFFu)
    throw DataOverflow();
  const uint32_t content = static_cast<uint32_t>(contentLength);
  // Content of 300 bytes gives 1 + 3 + 300 = 304. The largest content that fits is 0xFFFFFFF9,
  // since six bytes of header bring it to 0xFFFFFFFF.
  const uint64_t total = 1ull + LengthFieldSize(content) + content;
  if (total > 0xFFFFFFFFu)
    throw DataOverflow();
  return static_cast<uint32_t>(total);
}

uint32_t WrittenSize(const std::vector<ConstData>& elements) {
  return WrittenSizeForContent(ContentLength(elements));
}

// Takes the list by value, so sorting leaves the caller's order alone. The views still point to
// the caller's bytes, which must stay valid during the call.
void Write(Buffer& buffer, std::vector<ConstData> elements, unsigned char identifier) {
  const uint32_t size = WrittenSize(elements);
  if (buffer.FreeLength() < size)
    throw DataOverflow();
  if (elements.size() > 1)
    std::stable_sort(elements.begin(), elements.end(), DEROrder);
  const uint32_t content = ContentLength(elements);
  buffer.Put(identifier);
  const uint32_t lengthBytes = LengthFieldSize(content) - 1;
  if (lengthBytes == 0) {
    buffer.Put(static_cast<unsigned char>(content));
  } else {
    buffer.Put(static_cast<unsigned char>(0x80u | lengthBytes));
    // High byte first: for 300 the shifts by 8 and 0 put 01 and 2C after the 82.
    for (uint32_t i = lengthBytes; i > 0; --i)
      buffer.Put(static_cast<unsigned char>(content >> (8 * (i - 1))));
  }
  for (const ConstData& element : elements)
    buffer << element;
}

bool Read(ConstBuffer& buffer, std::vector<ConstData>& elements, unsigned char identifier) {
  ConstBuffer at = buffer;
  if (at.IsEmpty() || at.Get() != identifier)
    return false;
  uint32_t length = 0;
  if (!ReadLength(at, length) || length > at.RemainingLength())
    return false;
  ConstBuffer content(ConstData(at.Next(), length));
  std::vector<ConstData> found;
  // An element takes at least two bytes, identifier and length, so the loop ends. The elements
  // must fill the content exactly; a cut last one fails the whole read.
  while (!content.IsEmpty()) {
    ConstData element;
    if (!ReadElement(content, element))
      return false;
    found.push_back(element);
  }
  at.Advance(length);
  // Appends to what the caller's list already holds. The buffer moves last, after the insertion
  // that could still throw.
  elements.insert(elements.end(), found.begin(), found.end());
  buffer = at;
  return true;
}

} // namespace DERSetOf
