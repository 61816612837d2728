#pragma once

// The binary record of a many-part version: the count n of its parts without trailing zeroes in one byte,
// then those n parts as 4 bytes little-endian each. A version written with trailing zero parts and the
// same version without them give the same bytes.

#include "core/ManyVersion.h"
#include "core/Streams.h"

// A view of more than 128 significant parts cannot be written: RequiredValueWouldOverflow, nothing written.
void DataSerialize(DataWriter& writer, ConstManyVersionRef version);
// RequiredValueWouldOverflow for a count above 128 before any part is read; the reader's own error for a
// cut record. The target changes only once the whole record has been read; its parts beyond n are zero.
void DataSerialize(DataReader& reader, ManyVersionOfSize<128u>& version);
