#pragma once
// Percent encoding (RFC 3986) of bytes and text: every byte outside the caller's set becomes "%" and two
// lower-case hexadecimal digits; decoding turns such escapes back into bytes and copies incomplete ones
// ("+" stays "+"). The byte work is done by the URL encoder and decoder filters; the functions here fix how
// they are applied to raw bytes, UTF-8, run-time-named text and text that travels through another
// character set. Each allocates its output once, sized in advance.
#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/CharacterSet.h"
#include "text/NamedEncoding.h"

// The byte count plus 2 for every byte not in keep.
uint32_t PercentEncodedLength(const unsigned char* begin, const unsigned char* end, const ByteSet& keep);
// The decoded length: each "%" with two hexadecimal digits counts 1, every other byte 1.
uint32_t PercentDecodedLength(const unsigned char* begin, const unsigned char* end);

std::string PercentEncode(ConstData bytes, const ByteSet& keep);
std::string PercentDecode(ConstData bytes);
AutoUString<UTF8> PercentEncodeUTF8(const UStringRef<UTF8>& text, const ByteSet& keep);
// The decoded bytes, not validated as UTF-8.
AutoUString<UTF8> PercentDecodeUTF8(const UStringRef<UTF8>& text);
// The result carries the input's encoding; an empty input gives an empty, unnamed string.
AutoUString<IANANamedTextEncoding> PercentEncodeNamed(const UStringRef<IANANamedTextEncoding>& text,
                                                      const ByteSet& keep);
AutoUString<IANANamedTextEncoding> PercentDecodeNamed(const UStringRef<IANANamedTextEncoding>& text);

// The text converted into encoding under action, then its bytes percent-encoded with keep. Conversion
// failures throw CharacterSetResult, an encoding that cannot be opened ICUResult.
AutoUString<UTF8> PercentEncodeToUTF8WithEncoding(const UStringRef<UTF8>& text,
                                                  const IANANamedTextEncoding& encoding, const ByteSet& keep,
                                                  CharacterSet::InvalidCharacterAction action);
// The text percent-decoded, the bytes read in encoding and converted to UTF-8 under action.
AutoUString<UTF8> PercentDecodeToUTF8WithEncoding(const UStringRef<UTF8>& text,
                                                  const IANANamedTextEncoding& encoding,
                                                  CharacterSet::InvalidCharacterAction action);
// A percent-encoded UTF-8 text re-expressed in encoding: unescaped characters are converted under action
// and stay unescaped; each run of escapes is decoded, read as UTF-8 and converted with substitution, and
// its bytes in encoding escaped again. A "%" outside a valid escape comes out as %25.
AutoUString<IANANamedTextEncoding> PercentEncodedUTF8ToEncoding(const UStringRef<UTF8>& text,
                                                                const IANANamedTextEncoding& encoding,
                                                                CharacterSet::InvalidCharacterAction action);
