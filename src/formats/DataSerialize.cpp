#include "formats/DataSerialize.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "core/ByteOrder.h"
#include "core/Numerals.h"

namespace {

constexpr uint32_t kTextPiece = 64 * 1024;

template <uint32_t N, class T>
void WriteLittle(DataWriter& writer, T value) {
  writer << LittleEndian<N>(value);
}

template <uint32_t N, class T>
T ReadLittle(DataReader& reader) {
  T value{};
  reader >> LittleEndian<N>(value);
  return value;
}

unsigned char ReadByte(DataReader& reader) {
  unsigned char b = 0;
  reader >> Data(&b, 1);
  return b;
}

void WriteByte(DataWriter& writer, unsigned char b) {
  writer << ConstData(&b, 1);
}

// The count of a text; 0xFFFFFFFF cannot be held with room for a terminator.
uint32_t ReadCount(DataReader& reader) {
  const uint32_t n = ReadLittle<4, uint32_t>(reader);
  if (n == 0xFFFFFFFFu)
    throw RequiredValueWouldOverflow();
  return n;
}

// n bytes handed to append in pieces of at most 64 KiB, each read before the next is asked for.
template <class Append>
void ReadPieces(DataReader& reader, uint32_t n, Append append) {
  std::vector<unsigned char> piece(std::min(n, kTextPiece));
  while (n != 0) {
    const uint32_t take = std::min(n, kTextPiece);
    reader >> Data(piece.data(), take);
    append(ConstData(piece.data(), take));
    n -= take;
  }
}

template <class E>
AutoUString<E> ReadText(DataReader& reader, const E& encoding) {
  const uint32_t n = ReadCount(reader);
  AutoUString<E> text(encoding);
  ReadPieces(reader, n, [&](ConstData bytes) {
    const auto* b = Reinterpret<UnitOf<E>>(bytes.Start());
    text += UStringRef<E>(b, b + bytes.Length(), encoding);
  });
  return text;
}

template <class E>
void WriteText(DataWriter& writer, const UStringRef<E>& text) {
  const std::size_t size = text.SizeInBytes();
  if (size > 0xFFFFFFFEu)
    throw RequiredValueWouldOverflow();
  const auto n = static_cast<uint32_t>(size);
  WriteLittle<4>(writer, n);
  if (n != 0)
    writer << ConstData(text.begin(), n);
}

} // namespace

void DataSerialize(DataWriter& writer, bool value) {
  WriteByte(writer, value ? 1 : 0);
}
void DataSerialize(DataWriter& writer, unsigned char value) {
  WriteByte(writer, value);
}
void DataSerialize(DataWriter& writer, signed char value) {
  WriteByte(writer, static_cast<unsigned char>(value));
}
void DataSerialize(DataWriter& writer, uint16_t value) {
  WriteLittle<2>(writer, value);
}
void DataSerialize(DataWriter& writer, int32_t value) {
  WriteLittle<4>(writer, value);
}
void DataSerialize(DataWriter& writer, uint32_t value) {
  WriteLittle<4>(writer, value);
}
void DataSerialize(DataWriter& writer, long value) {
  WriteLittle<8>(writer, static_cast<int64_t>(value));
}
void DataSerialize(DataWriter& writer, unsigned long value) {
  WriteLittle<8>(writer, static_cast<uint64_t>(value));
}
void DataSerialize(DataWriter& writer, long long value) {
  WriteLittle<8>(writer, value);
}
void DataSerialize(DataWriter& writer, unsigned long long value) {
  WriteLittle<8>(writer, value);
}
void DataSerialize(DataWriter& writer, double value) {
  WriteLittle<8>(writer, std::bit_cast<uint64_t>(value));
}

void DataSerialize(DataReader& reader, bool& value) {
  value = ReadByte(reader) != 0;
}
void DataSerialize(DataReader& reader, unsigned char& value) {
  value = ReadByte(reader);
}
void DataSerialize(DataReader& reader, signed char& value) {
  value = static_cast<signed char>(ReadByte(reader));
}
void DataSerialize(DataReader& reader, uint16_t& value) {
  value = ReadLittle<2, uint16_t>(reader);
}
void DataSerialize(DataReader& reader, int32_t& value) {
  value = ReadLittle<4, int32_t>(reader);
}
void DataSerialize(DataReader& reader, uint32_t& value) {
  value = ReadLittle<4, uint32_t>(reader);
}
void DataSerialize(DataReader& reader, long& value) {
  value = ReadLittle<8, int64_t>(reader);
}
void DataSerialize(DataReader& reader, unsigned long& value) {
  value = ReadLittle<8, uint64_t>(reader);
}
void DataSerialize(DataReader& reader, long long& value) {
  value = ReadLittle<8, long long>(reader);
}
void DataSerialize(DataReader& reader, unsigned long long& value) {
  value = ReadLittle<8, unsigned long long>(reader);
}
void DataSerialize(DataReader& reader, double& value) {
  value = std::bit_cast<double>(ReadLittle<8, uint64_t>(reader));
}

void DataSerialize(DataWriter& writer, Instant value) {
  WriteLittle<8>(writer, value.Microseconds());
}
void DataSerialize(DataWriter& writer, TimeInterval value) {
  WriteLittle<8>(writer, value.Microseconds());
}
void DataSerialize(DataWriter& writer, const TimeObject& value) {
  DataSerialize(writer, Instant(value));
  WriteLittle<4>(writer, value.zone.Seconds());
}
void DataSerialize(DataWriter& writer, const DateRecord& value) {
  WriteByte(writer, value.day);
  WriteByte(writer, static_cast<unsigned char>(value.month));
  WriteLittle<4>(writer, value.year);
}
void DataSerialize(DataWriter& writer, TimeOfDay value) {
  const unsigned char bytes[3] = {value.hour, value.minute, value.second};
  writer << ConstData(bytes, 3);
}
void DataSerialize(DataWriter& writer, Month value) {
  DataSerializeEnum(writer, value);
}
void DataSerialize(DataWriter& writer, DayOfWeek value) {
  DataSerializeEnum(writer, value);
}

void DataSerialize(DataReader& reader, Instant& value) {
  value = Instant(ReadLittle<8, int64_t>(reader));
}
void DataSerialize(DataReader& reader, TimeInterval& value) {
  value = TimeInterval(ReadLittle<8, int64_t>(reader));
}
void DataSerialize(DataReader& reader, TimeObject& value) {
  const Instant instant(ReadLittle<8, int64_t>(reader));
  const int32_t seconds = ReadLittle<4, int32_t>(reader);
  value = TimeObject(instant, TimeZone(seconds));
}
void DataSerialize(DataReader& reader, DateRecord& value) {
  unsigned char bytes[2];
  reader >> Data(bytes, 2);
  const uint32_t year = ReadLittle<4, uint32_t>(reader);
  value = DateRecord(bytes[0], static_cast<Month>(bytes[1]), year);
}
void DataSerialize(DataReader& reader, TimeOfDay& value) {
  unsigned char bytes[3];
  reader >> Data(bytes, 3);
  value = TimeOfDay(bytes[0], bytes[1], bytes[2]);
}
void DataSerialize(DataReader& reader, Month& value) {
  DataSerializeEnum(reader, value);
}
void DataSerialize(DataReader& reader, DayOfWeek& value) {
  DataSerializeEnum(reader, value);
}

void DataSerialize(DataWriter& writer, ConstData bytes) {
  WriteLittle<4>(writer, bytes.Length());
  if (!bytes.IsEmpty())
    writer << bytes;
}
void DataSerialize(DataWriter& writer, const std::string& bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  WriteText(writer, UStringRef<Binary8Bit>(b, b + bytes.size()));
}
void DataSerialize(DataWriter& writer, const UStringRef<UTF8>& text) {
  WriteText(writer, text);
}
void DataSerialize(DataWriter& writer, const UStringRef<Local8Bit>& text) {
  WriteText(writer, text);
}
void DataSerialize(DataWriter& writer, const UStringRef<IANANamedTextEncoding>& text) {
  WriteText(writer, text);
}

void DataSerialize(DataReader& reader, std::string& bytes) {
  const uint32_t n = ReadCount(reader);
  std::string read;
  ReadPieces(reader, n, [&](ConstData piece) {
    read.append(reinterpret_cast<const char*>(piece.Start()), piece.Length());
  });
  bytes = std::move(read);
}
void DataSerialize(DataReader& reader, AutoUString<UTF8>& text) {
  text = ReadText(reader, UTF8());
}
void DataSerialize(DataReader& reader, AutoUString<Local8Bit>& text) {
  text = ReadText(reader, Local8Bit());
}
void DataSerialize(DataReader& reader, AutoUString<IANANamedTextEncoding>& text) {
  text = ReadText(reader, text.Encoding());
}
void DataSerialize(DataReader& reader, CopiedUString<UTF8>& text) {
  text = ReadText(reader, UTF8());
}
void DataSerialize(DataReader& reader, CopiedUString<Local8Bit>& text) {
  text = ReadText(reader, Local8Bit());
}
void DataSerialize(DataReader& reader, CopiedUString<IANANamedTextEncoding>& text) {
  text = ReadText(reader, text.Encoding());
}

void DataSerialize(DataWriter& writer, const ComputerID& id) {
  DataSerialize(writer, id.Value());
}

void DataSerialize(DataReader& reader, ComputerID& id) {
  uint32_t value = 0;
  DataSerialize(reader, value);
  id = ComputerID(value);
}
