#pragma once
// Percent encoding (RFC 3986) of UTF-8 text: every byte outside the caller's set becomes "%" and two
// lower-case hexadecimal digits; decoding turns such escapes back into bytes and copies incomplete ones.
// The byte work is done by the URL encoder and decoder filters.
#include <cstdint>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"

// The byte count plus 2 for every byte not in keep.
uint32_t PercentEncodedLength(const unsigned char* begin, const unsigned char* end, const ByteSet& keep);
// The decoded length: each "%" with two hexadecimal digits counts 1, every other byte 1.
uint32_t PercentDecodedLength(const unsigned char* begin, const unsigned char* end);

AutoUString<UTF8> PercentEncodeUTF8(const UStringRef<UTF8>& text, const ByteSet& keep);
// The decoded bytes, not validated as UTF-8.
AutoUString<UTF8> PercentDecodeUTF8(const UStringRef<UTF8>& text);
