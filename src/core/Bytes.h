#pragma once

// Non-owning byte views, read/write cursors over them, growable buffers, inline copies of small data, ropes
// of pieces handed on without joining, and 256-bit byte sets. Views never own what they point at.
// Not std::span<const std::byte>: lengths are the unsigned 32 bits that the wire and file formats carry, so
// a length read from a peer or a file has the view's own type, and a view whose pointers cross is empty
// rather than undefined.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/DebuggableException.h"

// Buffer::Put found no free byte (and other writers whose output does not fit the space given).
class DataOverflow : public DebuggableException {};
// A ConstDataOfCapacity<N> was built from more than N bytes.
class ConstDataCapacityExceeded : public DebuggableException {};

class Data;

// Read-only view of bytes. A view whose start is not below its end is empty, whatever its pointers hold.
class ConstData {
public:
  constexpr ConstData() noexcept = default;
  ConstData(const void* start, uint32_t length) noexcept
      : start_(static_cast<const unsigned char*>(start)),
        end_(static_cast<const unsigned char*>(start) + length) {}
  ConstData(const void* start, const void* end) noexcept
      : start_(static_cast<const unsigned char*>(start)), end_(static_cast<const unsigned char*>(end)) {}
  // The bytes of a character literal without its terminating zero.
  template <std::size_t N>
  ConstData(const char (&literal)[N]) noexcept // NOLINT: implicit by design
      : start_(reinterpret_cast<const unsigned char*>(literal)),
        end_(reinterpret_cast<const unsigned char*>(literal) + (N - 1)) {}

  const unsigned char* Start() const noexcept { return start_; }
  const unsigned char* End() const noexcept { return end_; }
  const unsigned char* begin() const noexcept { return start_; }
  const unsigned char* end() const noexcept { return IsEmpty() ? start_ : end_; }
  uint32_t Length() const noexcept { return start_ < end_ ? static_cast<uint32_t>(end_ - start_) : 0u; }
  bool IsEmpty() const noexcept { return !(start_ < end_); }
  uint32_t BoundedLength(uint32_t n) const noexcept { return Length() < n ? Length() : n; }
  ConstData BoundedHead(uint32_t n) const noexcept { return ConstData(start_, BoundedLength(n)); }
  // Byte at an offset below Length(); not checked.
  unsigned char operator[](uint32_t offset) const noexcept { return start_[offset]; }

  bool StartsWith(ConstData prefix) const noexcept;
  bool EndsWith(ConstData suffix) const noexcept;
  // True for an empty pattern.
  bool Contains(ConstData pattern) const noexcept;
  bool Contains(unsigned char b) const noexcept;
  // Offset of the first occurrence; NotFound when absent, when the pattern is empty or longer than the view.
  uint32_t PositionOf(ConstData pattern) const noexcept;
  uint32_t PositionOf(unsigned char b) const noexcept;
  // Offsets of the non-overlapping occurrences, from the front.
  std::vector<uint32_t> PositionsOf(ConstData pattern) const;
  // The pieces between separators, viewing the same bytes.
  std::vector<ConstData> Split(ConstData separator, bool trim, bool keepEmpty) const;
  // Copies min(Length(), d.Length()) bytes to the start of d; returns the bytes not copied.
  ConstData operator>>(Data d) const noexcept;

  static constexpr uint32_t NotFound = 0xFFFFFFFFu;

private:
  const unsigned char* start_ = nullptr;
  const unsigned char* end_ = nullptr;
};

bool operator==(const ConstData& a, const ConstData& b) noexcept;
bool operator<(const ConstData& a, const ConstData& b) noexcept;
// First differing byte a[i] - b[i] (unsigned bytes); else -1 / 1 / 0 by length.
int Compare(ConstData a, ConstData b) noexcept;
// As Compare, walking from the last bytes backwards: orders by suffix.
int CompareReversed(ConstData a, ConstData b) noexcept;
std::string MakeString(ConstData d);
// Without surrounding (or leading) tab, line feed, carriage return and space.
ConstData TrimAsciiWhitespace(ConstData d) noexcept;
ConstData TrimLeadingAsciiWhitespace(ConstData d) noexcept;

// Writable view: the same two pointers over non-const bytes.
class Data {
public:
  constexpr Data() noexcept = default;
  Data(void* start, void* end) noexcept
      : start_(static_cast<unsigned char*>(start)), end_(static_cast<unsigned char*>(end)) {}
  Data(void* start, uint32_t length) noexcept
      : start_(static_cast<unsigned char*>(start)), end_(static_cast<unsigned char*>(start) + length) {}

  unsigned char* Start() const noexcept { return start_; }
  unsigned char* End() const noexcept { return end_; }
  unsigned char* begin() const noexcept { return start_; }
  unsigned char* end() const noexcept { return IsEmpty() ? start_ : end_; }
  uint32_t Length() const noexcept { return start_ < end_ ? static_cast<uint32_t>(end_ - start_) : 0u; }
  bool IsEmpty() const noexcept { return !(start_ < end_); }
  operator ConstData() const noexcept { return ConstData(start_, end_); } // NOLINT: implicit by design

  // Copies what fits of source to the start of the span (overlap-safe); returns the rest of the span. Never
  // throws.
  Data operator<<(ConstData source) const noexcept;

private:
  unsigned char* start_ = nullptr;
  unsigned char* end_ = nullptr;
};

// Read cursor: [Start(), Next()) has been read, Remaining() is what is left.
class ConstBuffer {
public:
  constexpr ConstBuffer() noexcept = default;
  explicit ConstBuffer(ConstData span) noexcept : rest_(span), start_(span.Start()) {}
  ConstBuffer(const void* start, const void* end) noexcept : ConstBuffer(ConstData(start, end)) {}

  // Next byte, advancing. The caller checks that a byte remains.
  unsigned char Get() noexcept {
    unsigned char b = *rest_.Start();
    rest_ = ConstData(rest_.Start() + 1, rest_.End());
    return b;
  }
  const unsigned char* Start() const noexcept { return start_; }
  const unsigned char* Next() const noexcept { return rest_.Start(); }
  const unsigned char* End() const noexcept { return rest_.End(); }
  ConstData Remaining() const noexcept { return rest_; }
  ConstData Read() const noexcept { return ConstData(start_, rest_.Start()); }
  uint32_t RemainingLength() const noexcept { return rest_.Length(); }
  bool IsEmpty() const noexcept { return rest_.IsEmpty(); }
  // Skips count bytes (at most RemainingLength()).
  void Advance(uint32_t count) noexcept { rest_ = ConstData(rest_.Start() + count, rest_.End()); }

private:
  ConstData rest_;
  const unsigned char* start_ = nullptr;
};

// Write cursor: [Start(), Next()) has been written, Free() is the space left.
class Buffer {
public:
  constexpr Buffer() noexcept = default;
  explicit Buffer(Data span) noexcept : free_(span), start_(span.Start()) {}
  Buffer(void* start, void* end) noexcept : Buffer(Data(start, end)) {}

  // Throws DataOverflow (changing nothing) when no byte is free.
  void Put(unsigned char b);
  unsigned char* Start() const noexcept { return start_; }
  unsigned char* Next() const noexcept { return free_.Start(); }
  unsigned char* End() const noexcept { return free_.End(); }
  Data Free() const noexcept { return free_; }
  ConstData Written() const noexcept { return ConstData(start_, free_.Start()); }
  uint32_t FreeLength() const noexcept { return free_.Length(); }
  uint32_t WrittenLength() const noexcept { return Written().Length(); }
  bool IsFull() const noexcept { return free_.IsEmpty(); }
  // Marks count bytes written directly into Free() as written (at most FreeLength()).
  void Advance(uint32_t count) noexcept { free_ = Data(free_.Start() + count, free_.End()); }
  // Forgets what was written.
  void Reset() noexcept { free_ = Data(start_, free_.End()); }

protected:
  Data free_;
  unsigned char* start_ = nullptr;
};

class ConstDataRopeReference;

// Copy what fits and advance; never throw.
Buffer& operator<<(Buffer& b, ConstData d) noexcept;
Buffer& operator<<(Buffer& b, ConstBuffer& c) noexcept;
ConstBuffer& operator>>(ConstBuffer& c, Buffer& b) noexcept;
Buffer& operator<<(Buffer& b, ConstDataRopeReference r) noexcept;

// A Buffer that can drop written bytes from its front.
class BufferMaster : public Buffer {
public:
  using Buffer::Buffer;
  // Drops the first count written bytes (count at most WrittenLength()) and moves the rest down to Start().
  void ShiftOut(uint32_t count) noexcept;
};

// Single owner of an array made with new[]. Assignment and construction from a non-const source take its
// array.
template <class T>
class SizedAutoArray {
public:
  SizedAutoArray() noexcept = default;
  SizedAutoArray(T* start, T* end) noexcept : start_(start), end_(end) {}
  SizedAutoArray(SizedAutoArray& other) noexcept : start_(other.start_), end_(other.end_) {
    other.start_ = other.end_ = nullptr;
  }
  // The take-over constructor above is the move: it empties the other array.
  SizedAutoArray(SizedAutoArray&& other) noexcept
      : SizedAutoArray(other) {} // NOLINT(performance-move-constructor-init)
  SizedAutoArray& operator=(SizedAutoArray& other) noexcept {
    if (this != &other) {
      delete[] start_;
      start_ = other.start_;
      end_ = other.end_;
      other.start_ = other.end_ = nullptr;
    }
    return *this;
  }
  SizedAutoArray& operator=(SizedAutoArray&& other) noexcept { return *this = other; }
  ~SizedAutoArray() { delete[] start_; }

  T* Start() const noexcept { return start_; }
  T* End() const noexcept { return end_; }
  T* begin() const noexcept { return start_; }
  T* end() const noexcept { return end_; }
  uint32_t Count() const noexcept { return static_cast<uint32_t>(end_ - start_); }
  bool IsEmpty() const noexcept { return start_ == end_; }
  T& operator[](uint32_t i) const noexcept { return start_[i]; }
  // Gives up ownership without freeing.
  T* Release() noexcept {
    T* p = start_;
    start_ = end_ = nullptr;
    return p;
  }

private:
  T* start_ = nullptr;
  T* end_ = nullptr;
};

// count default-constructed (value-initialised) elements.
template <class T>
SizedAutoArray<T> CreateArray(uint32_t count) {
  T* start = new T[count]();
  return SizedAutoArray<T>(start, start + count);
}

// A BufferMaster whose storage moves to the heap when it must grow. Not copyable: its cursors point into
// storage.
class ExpandableBufferBase : public BufferMaster {
public:
  explicit ExpandableBufferBase(Data storage) noexcept;
  // Starts on an owned array of exactly minimumSize bytes when storage is shorter than that.
  ExpandableBufferBase(Data storage, uint32_t minimumSize);
  ExpandableBufferBase(const ExpandableBufferBase&) = delete;
  ExpandableBufferBase& operator=(const ExpandableBufferBase&) = delete;

  // Makes the whole storage at least size bytes long, keeping what was written. Allocates exactly size bytes.
  void ExpandTo(uint32_t size);
  Data Storage() const noexcept { return storage_; }
  bool IsOnHeap() const noexcept { return !owned_.IsEmpty(); }

private:
  SizedAutoArray<unsigned char> owned_;
  Data storage_;
};

namespace BytesDetail {
template <uint32_t N>
struct InlineBytes {
  unsigned char inlineBytes[N];
};
} // namespace BytesDetail

// An ExpandableBufferBase over N inline bytes of its own; touches the heap only when more must be held.
template <uint32_t N>
class ExpandableBuffer : private BytesDetail::InlineBytes<N>, public ExpandableBufferBase {
public:
  ExpandableBuffer() noexcept : ExpandableBufferBase(Data(this->inlineBytes, N)) {}
};

// N inline bytes with a write cursor; its content is what was written.
template <uint32_t N>
class BufferOfSize : private BytesDetail::InlineBytes<N>, public Buffer {
public:
  BufferOfSize() noexcept : Buffer(Data(this->inlineBytes, N)) {}
  BufferOfSize(const BufferOfSize& other) noexcept : BufferOfSize() { *this << other.Written(); }
  BufferOfSize& operator=(const BufferOfSize& other) noexcept {
    if (this != &other) {
      Reset();
      *this << other.Written();
    }
    return *this;
  }
  operator ConstData() const noexcept { return Written(); } // NOLINT: implicit by design
};

// A run of pieces, viewed.
class ConstDataRopeReference {
public:
  constexpr ConstDataRopeReference() noexcept = default;
  constexpr ConstDataRopeReference(const ConstData* first, const ConstData* last) noexcept
      : first_(first), last_(last) {}
  const ConstData* begin() const noexcept { return first_; }
  const ConstData* end() const noexcept { return last_; }
  uint32_t PieceCount() const noexcept { return static_cast<uint32_t>(last_ - first_); }

private:
  const ConstData* first_ = nullptr;
  const ConstData* last_ = nullptr;
};

// N pieces held inline, in order. Made from one piece, or from a rope of N - 1 pieces and one more.
template <uint32_t N>
class ConstDataRope {
  static_assert(N >= 1, "a rope holds at least one piece");

public:
  explicit ConstDataRope(ConstData piece) noexcept requires(N == 1) : pieces_{piece} {}
  ConstDataRope(const ConstDataRope<N - 1>& head, ConstData piece) noexcept requires(N > 1) {
    for (uint32_t i = 0; i + 1 < N; ++i)
      pieces_[i] = head.Piece(i);
    pieces_[N - 1] = piece;
  }

  const ConstData& Piece(uint32_t i) const noexcept { return pieces_[i]; }
  operator ConstDataRopeReference() const noexcept {
    return ConstDataRopeReference(pieces_, pieces_ + N);
  } // NOLINT
  ConstDataRopeReference Reference() const noexcept { return *this; }

private:
  ConstData pieces_[N];
};

template <uint32_t N>
ConstDataRope<N + 1> operator+(const ConstDataRope<N>& head, ConstData piece) noexcept {
  return ConstDataRope<N + 1>(head, piece);
}

template <uint32_t N>
ConstDataRope<N> MakeRopeFrom(const ConstDataRope<N>& rope) noexcept {
  return rope;
}
template <uint32_t N, class Next, class... Rest>
auto MakeRopeFrom(const ConstDataRope<N>& rope, const Next& next, const Rest&... rest) noexcept {
  return MakeRopeFrom(rope + ConstData(next), rest...);
}
// MakeRope(a, "b", c): a rope of the given pieces in order (literals keep their length).
template <class First, class... Rest>
auto MakeRope(const First& first, const Rest&... rest) noexcept {
  return MakeRopeFrom(ConstDataRope<1>(ConstData(first)), rest...);
}

uint32_t TotalLength(ConstDataRopeReference r) noexcept;
// Writes each piece in turn; a piece that no longer fits is cut and later pieces are dropped.
Data operator<<(Data d, ConstDataRopeReference r) noexcept;
std::string MakeString(ConstDataRopeReference r);

// Inline copy of at most N bytes, followed by zero bytes so the content reads as a zero-terminated string.
template <uint32_t N>
class ConstDataOfCapacity {
public:
  ConstDataOfCapacity() noexcept : length_(0), bytes_{} {}
  // Throws ConstDataCapacityExceeded, copying nothing, when d holds more than N bytes.
  explicit ConstDataOfCapacity(ConstData d) : length_(d.Length()) {
    if (length_ > N)
      throw ConstDataCapacityExceeded();
    Data(bytes_, length_) << d;
    bytes_[length_] = 0;
    bytes_[length_ + 1] = 0;
  }
  explicit ConstDataOfCapacity(ConstDataRopeReference r) : length_(TotalLength(r)) {
    if (length_ > N)
      throw ConstDataCapacityExceeded();
    Data(bytes_, length_) << r;
    bytes_[length_] = 0;
  }

  uint32_t Length() const noexcept { return length_; }
  static constexpr uint32_t Capacity() noexcept { return N; }
  const unsigned char* Start() const noexcept { return bytes_; }
  const unsigned char* End() const noexcept { return bytes_ + length_; }
  const unsigned char* begin() const noexcept { return bytes_; }
  const unsigned char* end() const noexcept { return bytes_ + length_; }
  const char* CString() const noexcept { return reinterpret_cast<const char*>(bytes_); }
  ConstData AsConstData() const noexcept { return ConstData(bytes_, length_); }
  operator ConstData() const noexcept { return AsConstData(); } // NOLINT: implicit by design

private:
  uint32_t length_;
  unsigned char bytes_[N + 2];
};

// Fixed-capacity ASCII text held inline (numeral, time and interval writers return these).
template <uint32_t N>
class USAsciiStringOfCapacity : public ConstDataOfCapacity<N> {
public:
  using ConstDataOfCapacity<N>::ConstDataOfCapacity;
  USAsciiStringOfCapacity() noexcept = default;
};

// A span of stream positions: first byte, and the position after the last.
template <class T>
struct Range {
  T first{};
  T last{};
  friend bool operator==(const Range&, const Range&) = default;
};

// Set of byte values: bit (b mod 32) of word (b div 32).
class ByteSet {
public:
  constexpr ByteSet() noexcept : words_{} {}
  constexpr ByteSet(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6,
                    uint32_t w7) noexcept
      : words_{w0, w1, w2, w3, w4, w5, w6, w7} {}

  constexpr bool Contains(unsigned char b) const noexcept { return (words_[b >> 5] >> (b & 31u)) & 1u; }
  constexpr uint32_t Word(uint32_t i) const noexcept { return words_[i]; }
  // Shared full and empty sets.
  static const ByteSet& All() noexcept;
  static const ByteSet& None() noexcept;

  constexpr ByteSet& Add(unsigned char b) noexcept {
    words_[b >> 5] |= 1u << (b & 31u);
    return *this;
  }
  constexpr ByteSet& Remove(unsigned char b) noexcept {
    words_[b >> 5] &= ~(1u << (b & 31u));
    return *this;
  }
  // Adds every byte from first to last, both included.
  constexpr ByteSet& AddRange(unsigned char first, unsigned char last) noexcept {
    for (unsigned b = first; b <= last; ++b)
      Add(static_cast<unsigned char>(b));
    return *this;
  }
  // Adds every byte of d.
  ByteSet& Add(ConstData d) noexcept;
  void AddAll() noexcept;
  void RemoveAll() noexcept;
  void ChangeAll() noexcept;
  ByteSet& operator&=(const ByteSet& o) noexcept;
  ByteSet& operator|=(const ByteSet& o) noexcept;
  ByteSet& operator^=(const ByteSet& o) noexcept;
  ByteSet& operator-=(const ByteSet& o) noexcept;
  // The set becomes the members of universe that were not members of it.
  ByteSet& Complement(const ByteSet& universe) noexcept;
  ByteSet operator&(const ByteSet& o) const noexcept;
  ByteSet operator|(const ByteSet& o) const noexcept;
  ByteSet operator^(const ByteSet& o) const noexcept;
  ByteSet operator-(const ByteSet& o) const noexcept;
  ByteSet operator~() const noexcept;
  bool operator==(const ByteSet& o) const noexcept;
  // Subset test.
  bool operator<=(const ByteSet& o) const noexcept;
  // True for empty d.
  bool ContainsAll(ConstData d) const noexcept;
  // False for empty d.
  bool ContainsAny(ConstData d) const noexcept;

private:
  uint32_t words_[8];
};

// Without the surrounding (or leading, or trailing) bytes of the set. TrimAsciiWhitespace is Trim over
// Ascii::WhiteSpace(); a grammar that names another set (blanks only, the C library's isspace) passes its
// own.
ConstData Trim(ConstData d, const ByteSet& set) noexcept;
ConstData TrimLeading(ConstData d, const ByteSet& set) noexcept;
ConstData TrimTrailing(ConstData d, const ByteSet& set) noexcept;
