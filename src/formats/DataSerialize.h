#pragma once

// The binary record mapping: one DataSerialize pair per basic type, writing a fixed little-endian layout into
// a DataWriter and reading it back from a DataReader. There is no framing, tag or version: a record is its
// fields' encodings in order, and its reader reads them in the same order. The widths are the wire's, not
// the host's: the 32-bit numbers are int32_t / uint32_t, and integers are encoded byte by byte.
//
// Text is a 32-bit byte count and the bytes, without terminator or encoding name. A count read from a stream
// is never allocated up front: the text grows in pieces of at most 64 KiB as its bytes arrive, so a hostile
// count costs only what follows it. A target is assigned only once its whole value has been read; after an
// error the stream position is undefined and the caller abandons the record.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/Identifiers.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

// Integers and truth values. Reading a bool takes any non-zero byte as true.
void DataSerialize(DataWriter& writer, bool value);
void DataSerialize(DataWriter& writer, unsigned char value);
void DataSerialize(DataWriter& writer, signed char value);
void DataSerialize(DataWriter& writer, uint16_t value);
void DataSerialize(DataWriter& writer, int32_t value);
void DataSerialize(DataWriter& writer, uint32_t value);
void DataSerialize(DataWriter& writer, long value);
void DataSerialize(DataWriter& writer, unsigned long value);
void DataSerialize(DataWriter& writer, long long value);
void DataSerialize(DataWriter& writer, unsigned long long value);
// The IEEE 754 binary64 bit pattern as an unsigned 64-bit number.
void DataSerialize(DataWriter& writer, double value);
void DataSerialize(DataReader& reader, bool& value);
void DataSerialize(DataReader& reader, unsigned char& value);
void DataSerialize(DataReader& reader, signed char& value);
void DataSerialize(DataReader& reader, uint16_t& value);
void DataSerialize(DataReader& reader, int32_t& value);
void DataSerialize(DataReader& reader, uint32_t& value);
void DataSerialize(DataReader& reader, long& value);
void DataSerialize(DataReader& reader, unsigned long& value);
void DataSerialize(DataReader& reader, long long& value);
void DataSerialize(DataReader& reader, unsigned long long& value);
void DataSerialize(DataReader& reader, double& value);

// Time: an Instant and an interval as signed microseconds (8 bytes); a TimeObject as its instant and its zone
// offset in seconds (4 bytes), its calendar fields recomputed when read; a DateRecord as day, month and a
// 32-bit year; a TimeOfDay as hour, minute, second. Calendar values are stored unchecked.
void DataSerialize(DataWriter& writer, Instant value);
void DataSerialize(DataWriter& writer, TimeInterval value);
void DataSerialize(DataWriter& writer, const TimeObject& value);
void DataSerialize(DataWriter& writer, const DateRecord& value);
void DataSerialize(DataWriter& writer, TimeOfDay value);
void DataSerialize(DataWriter& writer, Month value);
void DataSerialize(DataWriter& writer, DayOfWeek value);
void DataSerialize(DataReader& reader, Instant& value);
void DataSerialize(DataReader& reader, TimeInterval& value);
void DataSerialize(DataReader& reader, TimeObject& value);
void DataSerialize(DataReader& reader, DateRecord& value);
void DataSerialize(DataReader& reader, TimeOfDay& value);
void DataSerialize(DataReader& reader, Month& value);
void DataSerialize(DataReader& reader, DayOfWeek& value);

// Four bytes, little-endian.
void DataSerialize(DataWriter& writer, const ComputerID& id);
void DataSerialize(DataReader& reader, ComputerID& id);

// An enumeration as the low 8 bits of its number. Reading stores the byte unchecked, so the enumeration needs
// a fixed underlying type that holds every byte.
template <class E>
void DataSerializeEnum(DataWriter& writer, E value) {
  static_assert(std::is_enum_v<E>);
  DataSerialize(writer, static_cast<unsigned char>(static_cast<std::underlying_type_t<E>>(value)));
}
template <class E>
void DataSerializeEnum(DataReader& reader, E& value) {
  static_assert(std::is_enum_v<E> && sizeof(E) >= 1);
  unsigned char b = 0;
  DataSerialize(reader, b);
  value = static_cast<E>(b);
}

// Text. A count of 0xFFFFFFFF throws RequiredValueWouldOverflow before anything is read or allocated; the
// bytes are not validated. An IANANamedTextEncoding target keeps the encoding it had.
void DataSerialize(DataWriter& writer, ConstData bytes);
void DataSerialize(DataWriter& writer, const std::string& bytes);
void DataSerialize(DataWriter& writer, const UStringRef<UTF8>& text);
void DataSerialize(DataWriter& writer, const UStringRef<Local8Bit>& text);
void DataSerialize(DataWriter& writer, const UStringRef<IANANamedTextEncoding>& text);
void DataSerialize(DataReader& reader, std::string& bytes);
void DataSerialize(DataReader& reader, AutoUString<UTF8>& text);
void DataSerialize(DataReader& reader, AutoUString<Local8Bit>& text);
void DataSerialize(DataReader& reader, AutoUString<IANANamedTextEncoding>& text);
void DataSerialize(DataReader& reader, CopiedUString<UTF8>& text);
void DataSerialize(DataReader& reader, CopiedUString<Local8Bit>& text);
void DataSerialize(DataReader& reader, CopiedUString<IANANamedTextEncoding>& text);

// Owning strings are written through their views.
template <class E>
void DataSerialize(DataWriter& writer, const AutoUString<E>& text) {
  DataSerialize(writer, text.Ref());
}
template <class E>
void DataSerialize(DataWriter& writer, const CopiedUString<E>& text) {
  DataSerialize(writer, text.Ref());
}
