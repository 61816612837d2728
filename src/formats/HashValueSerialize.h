#pragma once

// The binary record of a digest value, as stored state keeps it. SHA-1 values predate the other algorithms
// in these records and are written bare (length and bytes); every other algorithm is marked by a leading
// 0xFFFFFFFF and carries its NID after the bytes. A reader that finds no marker therefore takes SHA-1.

#include "core/Streams.h"
#include "crypto/Digest.h"

// OpenSSLNoAlgorithm, before anything is written, for a value without algorithm.
void DataSerialize(DataWriter& writer, const OpenSSLHashValue& value);
// FormatError for a length above 64 (before the bytes are read), OpenSSLBadHashValueAlgorithm for a stored
// NID that is not one of the six (0 included), the reader's own error for a cut record. The target changes
// only once the whole record has been read and checked.
void DataSerialize(DataReader& reader, OpenSSLHashValue& value);
