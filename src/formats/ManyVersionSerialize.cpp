/*
 * Writes and reads a version as a count byte followed by its parts, through the DataSerialize
 * overloads for single values. Both directions check the count against 128 before they touch a
 * part.
 */
#include "formats/ManyVersionSerialize.h"

#include "core/Numerals.h"
#include "formats/DataSerialize.h"

void DataSerialize(DataWriter& writer, ConstManyVersionRef version) {
  const ConstManyVersionRef parts = WithoutTrailingZeroes(version);
  // Has to come before the cast to one byte, which would turn a count of 256 into 0.
  if (parts.Count() > 128u)
    throw RequiredValueWouldOverflow();
  DataSerialize(writer, static_cast<unsigned char>(parts.Count()));
  for (uint32_t part : parts)
    DataSerialize(writer, part);
}

void DataSerialize(DataReader& reader, ManyVersionOfSize<128u>& version) {
  unsigned char count = 0;
  DataSerialize(reader, count);
  if (count > 128u)
    throw RequiredValueWouldOverflow();
  // Parts collect in a local, so an exception midway leaves the caller's version as it was.
  ManyVersionOfSize<128u> read;
  for (uint32_t i = 0; i < count; ++i)
    DataSerialize(reader, read[i]);
  version = read;
}
