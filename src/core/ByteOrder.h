#pragma once

// Fixed-width integers of the byte-level formats: the system's own files and archives are big-endian, the
// record serialisers little-endian. A LittleEndianRef / BigEndianRef names an integer and its width; written
// into a span it returns the rest of the span, so fields chain, and into a DataWriter it returns the writer.
// Nothing is written or consumed when the span is too short. Signed integers travel as two's complement.

#include <cstdint>
#include <type_traits>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"

// A span given to a writer holds fewer bytes than the integer's width.
class DataTooSmall : public DebuggableException {};
// A span given to a reader holds fewer bytes than the integer's width.
class ConstDataTooSmall : public DebuggableException {};

namespace ByteOrderDetail {
// A signed integer wider than N would read back without its sign extended.
template <class T, uint32_t N>
inline constexpr bool kFits = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                              (std::is_unsigned_v<T> ? sizeof(T) >= N : sizeof(T) == N);
} // namespace ByteOrderDetail

template <uint32_t N, class T>
struct LittleEndianRef {
  static_assert(N == 2 || N == 4 || N == 8, "2-, 4- and 8-byte integers only");
  static_assert(ByteOrderDetail::kFits<std::remove_const_t<T>, N>,
                "an unsigned integer of at least N bytes, or a signed one of exactly N");
  T* value;
};
template <uint32_t N, class T>
struct BigEndianRef {
  static_assert(N == 2 || N == 4 || N == 8, "2-, 4- and 8-byte integers only");
  static_assert(ByteOrderDetail::kFits<std::remove_const_t<T>, N>,
                "an unsigned integer of at least N bytes, or a signed one of exactly N");
  T* value;
};

// The integer is referred to, not copied: use the result within the expression that made it.
template <uint32_t N, class T>
LittleEndianRef<N, T> LittleEndian(T& value) noexcept {
  return {&value};
}
template <uint32_t N, class T>
BigEndianRef<N, T> BigEndian(T& value) noexcept {
  return {&value};
}

namespace ByteOrderDetail {
template <uint32_t N>
inline void PutLittle(unsigned char* to, uint64_t v) noexcept {
  for (uint32_t k = 0; k < N; ++k)
    to[k] = static_cast<unsigned char>(v >> (8 * k));
}
template <uint32_t N>
inline void PutBig(unsigned char* to, uint64_t v) noexcept {
  for (uint32_t k = 0; k < N; ++k)
    to[k] = static_cast<unsigned char>(v >> (8 * (N - 1 - k)));
}
template <uint32_t N>
inline uint64_t GetLittle(const unsigned char* from) noexcept {
  uint64_t v = 0;
  for (uint32_t k = 0; k < N; ++k)
    v |= uint64_t(from[k]) << (8 * k);
  return v;
}
template <uint32_t N>
inline uint64_t GetBig(const unsigned char* from) noexcept {
  uint64_t v = 0;
  for (uint32_t k = 0; k < N; ++k)
    v = (v << 8) | from[k];
  return v;
}
} // namespace ByteOrderDetail

// Writing into a span: DataTooSmall (nothing written) when it holds fewer than N bytes.
template <uint32_t N, class T>
Data operator<<(Data span, LittleEndianRef<N, T> ref) {
  if (span.Length() < N)
    throw DataTooSmall();
  ByteOrderDetail::PutLittle<N>(span.Start(), *ref.value);
  return Data(span.Start() + N, span.End());
}
template <uint32_t N, class T>
Data operator<<(Data span, BigEndianRef<N, T> ref) {
  if (span.Length() < N)
    throw DataTooSmall();
  ByteOrderDetail::PutBig<N>(span.Start(), *ref.value);
  return Data(span.Start() + N, span.End());
}

template <uint32_t N, class T>
DataWriter& operator<<(DataWriter& writer, LittleEndianRef<N, T> ref) {
  unsigned char bytes[N];
  ByteOrderDetail::PutLittle<N>(bytes, *ref.value);
  return writer << ConstData(bytes, N);
}
template <uint32_t N, class T>
DataWriter& operator<<(DataWriter& writer, BigEndianRef<N, T> ref) {
  unsigned char bytes[N];
  ByteOrderDetail::PutBig<N>(bytes, *ref.value);
  return writer << ConstData(bytes, N);
}

// Reading from a span: ConstDataTooSmall (nothing consumed) when it holds fewer than N bytes.
template <uint32_t N, class T>
ConstData operator>>(ConstData span, LittleEndianRef<N, T> ref) {
  static_assert(!std::is_const_v<T>, "reading needs a writable integer");
  if (span.Length() < N)
    throw ConstDataTooSmall();
  *ref.value = static_cast<T>(ByteOrderDetail::GetLittle<N>(span.Start()));
  return ConstData(span.Start() + N, span.End());
}
template <uint32_t N, class T>
ConstData operator>>(ConstData span, BigEndianRef<N, T> ref) {
  static_assert(!std::is_const_v<T>, "reading needs a writable integer");
  if (span.Length() < N)
    throw ConstDataTooSmall();
  *ref.value = static_cast<T>(ByteOrderDetail::GetBig<N>(span.Start()));
  return ConstData(span.Start() + N, span.End());
}

// Reading from a reader: exactly N bytes (NoMoreData when the stream ends first).
template <uint32_t N, class T>
DataReader& operator>>(DataReader& reader, LittleEndianRef<N, T> ref) {
  static_assert(!std::is_const_v<T>, "reading needs a writable integer");
  unsigned char bytes[N];
  reader >> Data(bytes, N);
  *ref.value = static_cast<T>(ByteOrderDetail::GetLittle<N>(bytes));
  return reader;
}
template <uint32_t N, class T>
DataReader& operator>>(DataReader& reader, BigEndianRef<N, T> ref) {
  static_assert(!std::is_const_v<T>, "reading needs a writable integer");
  unsigned char bytes[N];
  reader >> Data(bytes, N);
  *ref.value = static_cast<T>(ByteOrderDetail::GetBig<N>(bytes));
  return reader;
}
