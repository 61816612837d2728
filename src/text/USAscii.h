#pragma once

// The US-ASCII test on raw byte ranges. Text in any named encoding that holds
// only bytes below 0x80 reads the same as UTF-8, which is what lets callers use
// such text as UTF-8 without converting it.

// True when every byte in [begin, end) is below 0x80; true for the empty range.
// begin must not lie after end.
bool NamedPointersWrapUSAscii(const unsigned char* begin, const unsigned char* end);

// The same function under the name the relay's HTTP and download code use.
inline constexpr bool (&IsUSAscii)(const unsigned char*, const unsigned char*) = NamedPointersWrapUSAscii;
