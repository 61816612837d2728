#include "core/Bytes.h"

#include <cstring>

#include "core/Arithmetic.h"
#include "core/Ascii.h"

namespace {

// First occurrence of pattern in [from, end), or null. pattern is non-empty.
const unsigned char* Search(const unsigned char* from, const unsigned char* end, ConstData pattern) noexcept {
  const uint32_t n = pattern.Length();
  const unsigned char first = pattern.Start()[0];
  while (from < end && static_cast<std::size_t>(end - from) >= n) {
    const void* hit = std::memchr(from, first, static_cast<std::size_t>(end - from) - n + 1);
    if (!hit)
      return nullptr;
    const unsigned char* at = static_cast<const unsigned char*>(hit);
    if (std::memcmp(at, pattern.Start(), n) == 0)
      return at;
    from = at + 1;
  }
  return nullptr;
}

} // namespace

bool ConstData::StartsWith(ConstData prefix) const noexcept {
  const uint32_t n = prefix.Length();
  if (n > Length())
    return false;
  return n == 0 || std::memcmp(start_, prefix.Start(), n) == 0;
}

bool ConstData::EndsWith(ConstData suffix) const noexcept {
  const uint32_t n = suffix.Length();
  if (n > Length())
    return false;
  return n == 0 || std::memcmp(end_ - n, suffix.Start(), n) == 0;
}

bool ConstData::Contains(ConstData pattern) const noexcept {
  if (pattern.IsEmpty())
    return true;
  return PositionOf(pattern) != NotFound;
}

bool ConstData::Contains(unsigned char b) const noexcept {
  return PositionOf(b) != NotFound;
}

uint32_t ConstData::PositionOf(ConstData pattern) const noexcept {
  if (pattern.IsEmpty() || pattern.Length() > Length())
    return NotFound;
  const unsigned char* at = Search(start_, end_, pattern);
  return at ? static_cast<uint32_t>(at - start_) : NotFound;
}

uint32_t ConstData::PositionOf(unsigned char b) const noexcept {
  if (IsEmpty())
    return NotFound;
  const void* hit = std::memchr(start_, b, Length());
  return hit ? static_cast<uint32_t>(static_cast<const unsigned char*>(hit) - start_) : NotFound;
}

std::vector<uint32_t> ConstData::PositionsOf(ConstData pattern) const {
  std::vector<uint32_t> positions;
  const uint32_t n = pattern.Length();
  if (n == 0 || n > Length())
    return positions;
  const unsigned char* cursor = start_;
  while (static_cast<std::size_t>(end_ - cursor) >= n) {
    const unsigned char* at = Search(cursor, end_, pattern);
    if (!at)
      break;
    positions.push_back(static_cast<uint32_t>(at - start_));
    cursor = at + n;
  }
  return positions;
}

std::vector<ConstData> ConstData::Split(ConstData separator, bool trim, bool keepEmpty) const {
  std::vector<ConstData> pieces;
  auto add = [&](ConstData piece) {
    if (trim)
      piece = TrimAsciiWhitespace(piece);
    if (!piece.IsEmpty() || keepEmpty)
      pieces.push_back(piece);
  };
  if (separator.IsEmpty() || separator.Length() > Length()) {
    pieces.push_back(trim ? TrimAsciiWhitespace(*this) : *this);
    return pieces;
  }
  const unsigned char* pieceStart = start_;
  for (uint32_t position : PositionsOf(separator)) {
    if (pieceStart > end_)
      break;
    add(ConstData(pieceStart, start_ + position));
    pieceStart = start_ + position + separator.Length();
  }
  add(ConstData(pieceStart, end_));
  return pieces;
}

ConstData ConstData::operator>>(Data d) const noexcept {
  const uint32_t count = BoundedLength(d.Length());
  unsigned char* to = d.Start();
  for (uint32_t i = 0; i < count; ++i)
    to[i] = start_[i];
  return count == 0 ? *this : ConstData(start_ + count, end_);
}

bool operator==(const ConstData& a, const ConstData& b) noexcept {
  const uint32_t n = a.Length();
  if (n != b.Length())
    return false;
  return n == 0 || std::memcmp(a.Start(), b.Start(), n) == 0;
}

bool operator<(const ConstData& a, const ConstData& b) noexcept {
  return Compare(a, b) < 0;
}

int Compare(ConstData a, ConstData b) noexcept {
  const uint32_t la = a.Length();
  const uint32_t lb = b.Length();
  const uint32_t common = la < lb ? la : lb;
  for (uint32_t i = 0; i < common; ++i) {
    if (a[i] != b[i])
      return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int CompareReversed(ConstData a, ConstData b) noexcept {
  uint32_t ia = a.Length();
  uint32_t ib = b.Length();
  while (ia > 0 && ib > 0) {
    --ia;
    --ib;
    if (a[ia] != b[ib])
      return static_cast<int>(a[ia]) - static_cast<int>(b[ib]);
  }
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

std::string MakeString(ConstData d) {
  if (d.IsEmpty())
    return std::string();
  return std::string(reinterpret_cast<const char*>(d.Start()), d.Length());
}

ConstData TrimLeading(ConstData d, const ByteSet& set) noexcept {
  const unsigned char* p = d.begin();
  const unsigned char* end = d.end();
  while (p < end && set.Contains(*p))
    ++p;
  return ConstData(p, end);
}

ConstData TrimTrailing(ConstData d, const ByteSet& set) noexcept {
  const unsigned char* start = d.begin();
  const unsigned char* end = d.end();
  while (end > start && set.Contains(end[-1]))
    --end;
  return ConstData(start, end);
}

ConstData Trim(ConstData d, const ByteSet& set) noexcept {
  return TrimTrailing(TrimLeading(d, set), set);
}

ConstData TrimLeadingAsciiWhitespace(ConstData d) noexcept {
  return TrimLeading(d, Ascii::WhiteSpace());
}

ConstData TrimAsciiWhitespace(ConstData d) noexcept {
  return Trim(d, Ascii::WhiteSpace());
}

Data Data::operator<<(ConstData source) const noexcept {
  const uint32_t count = source.BoundedLength(Length());
  if (count == 0)
    return *this;
  std::memmove(start_, source.Start(), count);
  return Data(start_ + count, end_);
}

void Buffer::Put(unsigned char b) {
  if (free_.IsEmpty())
    throw DataOverflow();
  *free_.Start() = b;
  Advance(1);
}

Buffer& operator<<(Buffer& b, ConstData d) noexcept {
  const uint32_t count = d.BoundedLength(b.FreeLength());
  b.Free() << ConstData(d.Start(), count);
  b.Advance(count);
  return b;
}

Buffer& operator<<(Buffer& b, ConstBuffer& c) noexcept {
  const uint32_t count = c.Remaining().BoundedLength(b.FreeLength());
  b.Free() << ConstData(c.Next(), count);
  b.Advance(count);
  c.Advance(count);
  return b;
}

ConstBuffer& operator>>(ConstBuffer& c, Buffer& b) noexcept {
  b << c;
  return c;
}

Buffer& operator<<(Buffer& b, ConstDataRopeReference r) noexcept {
  for (const ConstData& piece : r)
    b << piece;
  return b;
}

void BufferMaster::ShiftOut(uint32_t count) noexcept {
  if (count == 0)
    return;
  const uint32_t written = WrittenLength();
  const uint32_t remaining = count < written ? written - count : 0;
  unsigned char* from = start_ + count;
  if (remaining <= 32) {
    for (uint32_t i = 0; i < remaining; ++i)
      start_[i] = from[i];
  } else {
    std::memmove(start_, from, remaining);
  }
  free_ = Data(start_ + remaining, free_.End());
}

ExpandableBufferBase::ExpandableBufferBase(Data storage) noexcept
    : BufferMaster(storage), storage_(storage) {}

ExpandableBufferBase::ExpandableBufferBase(Data storage, uint32_t minimumSize)
    : BufferMaster(storage), storage_(storage) {
  if (minimumSize > storage.Length()) {
    SizedAutoArray<unsigned char> array = CreateArray<unsigned char>(minimumSize);
    storage_ = Data(array.Start(), array.End());
    owned_ = array;
    free_ = storage_;
    start_ = storage_.Start();
  }
}

void ExpandableBufferBase::ExpandTo(uint32_t size) {
  if (size <= storage_.Length())
    return;
  SizedAutoArray<unsigned char> array = CreateArray<unsigned char>(size);
  const ConstData written = Written();
  Data rest = Data(array.Start(), array.End()) << written;
  storage_ = Data(array.Start(), array.End());
  start_ = storage_.Start();
  free_ = rest;
  owned_ = array; // frees the previous owned array, never the caller's storage
}

uint32_t TotalLength(ConstDataRopeReference r) noexcept {
  // Saturates rather than wraps, so a capacity check on the total can never pass by accident.
  uint32_t total = 0;
  for (const ConstData& piece : r)
    total = CanAdd(total, piece.Length()) ? total + piece.Length() : 0xFFFFFFFFu;
  return total;
}

Data operator<<(Data d, ConstDataRopeReference r) noexcept {
  for (const ConstData& piece : r)
    d = d << piece;
  return d;
}

std::string MakeString(ConstDataRopeReference r) {
  std::string s;
  s.reserve(TotalLength(r));
  for (const ConstData& piece : r)
    if (!piece.IsEmpty())
      s.append(reinterpret_cast<const char*>(piece.Start()), piece.Length());
  return s;
}

const ByteSet& ByteSet::All() noexcept {
  static constexpr ByteSet all(~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u);
  return all;
}

const ByteSet& ByteSet::None() noexcept {
  static constexpr ByteSet none;
  return none;
}

ByteSet& ByteSet::Add(ConstData d) noexcept {
  for (unsigned char b : d)
    Add(b);
  return *this;
}

void ByteSet::AddAll() noexcept {
  for (uint32_t& w : words_)
    w = ~0u;
}

void ByteSet::RemoveAll() noexcept {
  for (uint32_t& w : words_)
    w = 0;
}

void ByteSet::ChangeAll() noexcept {
  for (uint32_t& w : words_)
    w = ~w;
}

ByteSet& ByteSet::operator&=(const ByteSet& o) noexcept {
  for (int i = 0; i < 8; ++i)
    words_[i] &= o.words_[i];
  return *this;
}

ByteSet& ByteSet::operator|=(const ByteSet& o) noexcept {
  for (int i = 0; i < 8; ++i)
    words_[i] |= o.words_[i];
  return *this;
}

ByteSet& ByteSet::operator^=(const ByteSet& o) noexcept {
  for (int i = 0; i < 8; ++i)
    words_[i] ^= o.words_[i];
  return *this;
}

ByteSet& ByteSet::operator-=(const ByteSet& o) noexcept {
  for (int i = 0; i < 8; ++i)
    words_[i] &= ~o.words_[i];
  return *this;
}

ByteSet& ByteSet::Complement(const ByteSet& universe) noexcept {
  for (int i = 0; i < 8; ++i)
    words_[i] = universe.words_[i] & ~words_[i];
  return *this;
}

ByteSet ByteSet::operator&(const ByteSet& o) const noexcept {
  return ByteSet(*this) &= o;
}
ByteSet ByteSet::operator|(const ByteSet& o) const noexcept {
  return ByteSet(*this) |= o;
}
ByteSet ByteSet::operator^(const ByteSet& o) const noexcept {
  return ByteSet(*this) ^= o;
}
ByteSet ByteSet::operator-(const ByteSet& o) const noexcept {
  return ByteSet(*this) -= o;
}

ByteSet ByteSet::operator~() const noexcept {
  ByteSet inverted(*this);
  inverted.ChangeAll();
  return inverted;
}

bool ByteSet::operator==(const ByteSet& o) const noexcept {
  for (int i = 0; i < 8; ++i)
    if (words_[i] != o.words_[i])
      return false;
  return true;
}

bool ByteSet::operator<=(const ByteSet& o) const noexcept {
  for (int i = 0; i < 8; ++i)
    if (words_[i] & ~o.words_[i])
      return false;
  return true;
}

bool ByteSet::ContainsAll(ConstData d) const noexcept {
  for (unsigned char b : d)
    if (!Contains(b))
      return false;
  return true;
}

bool ByteSet::ContainsAny(ConstData d) const noexcept {
  for (unsigned char b : d)
    if (Contains(b))
      return true;
  return false;
}
