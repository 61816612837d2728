#pragma once

// The DER form of a context-specific [1] IMPLICIT SET OF, in which certificate stacks and CRL stacks are
// stored: identifier 0xA1, a definite length, then the elements' own DER encodings. The library that once
// coded these (i2d/d2i_ASN1_SET) no longer has the calls, so the coding is ours; the elements themselves
// stay the library's business.
//
// DER orders a SET OF by the elements' encodings, compared byte by byte over the shorter length, the shorter
// first when one is a prefix of the other. The writer sorts; the reader keeps the order it finds.

#include <cstdint>
#include <vector>

#include "core/Bytes.h"

namespace DERSetOf {

inline constexpr unsigned char kContextSet1 = 0xA1;
// The universal SET OF, as PKCS#7 lists its recipient infos.
inline constexpr unsigned char kUniversalSet = 0x31;

// The bytes of a definite length field for the content length.
uint32_t LengthFieldSize(uint32_t contentLength) noexcept;
// Identifier, length field and the elements; DataOverflow when that passes 32 bits.
uint32_t WrittenSize(const std::vector<ConstData>& elements);
// The same for elements of that many bytes in all.
uint32_t WrittenSizeForContent(uint64_t contentLength);
// Writes the set (identifier 0xA1 unless said), its elements in DER order, and advances the buffer;
// DataOverflow (nothing written) when the buffer has less room than WrittenSize.
void Write(Buffer& buffer, std::vector<ConstData> elements, unsigned char identifier = kContextSet1);

// Reads one set from the buffer's position: the identifier must be the given one (0xA1 unless said) and the
// length definite and within the buffer; the content is split into its elements (each a tag, a definite
// length within the content and the content bytes), viewed in place. False, with the buffer unmoved, for
// anything else; on success the buffer is advanced past the set.
bool Read(ConstBuffer& buffer, std::vector<ConstData>& elements, unsigned char identifier = kContextSet1);

} // namespace DERSetOf
