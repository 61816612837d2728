#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/Streams.h"

// ASCII character classes, case tables, case changes and case-insensitive comparisons of bytes. Only the 26
// ASCII letters fold; bytes of 0x80 and above are never letters, digits or white space and are never changed.
namespace Ascii {

// Every entry is its index, except a-z (upper-case table) and A-Z (lower-case table).
extern const std::array<unsigned char, 256> uppercaseTable;
extern const std::array<unsigned char, 256> lowercaseTable;
// Self-check of the two tables.
bool CaseTablesAreCorrect() noexcept;

// Shared class sets, built once and only read afterwards.
const ByteSet& Printable() noexcept;         // 0x21-0x7E
const ByteSet& Unprintable() noexcept;       // 0x00-0x20, 0x7F-0xFF
const ByteSet& PlainText() noexcept;         // 0x20-0x7E
const ByteSet& Control() noexcept;           // 0x00-0x1F, 0x7F
const ByteSet& High() noexcept;              // 0x80-0xFF
const ByteSet& Low() noexcept;               // 0x00-0x7F
const ByteSet& WhiteSpace() noexcept;        // tab, LF, CR, space (not VT or FF)
const ByteSet& LinearWhiteSpace() noexcept;  // tab, space
const ByteSet& Alphabetic() noexcept;        // A-Z, a-z
const ByteSet& Numeric() noexcept;           // 0-9
const ByteSet& Alphanumeric() noexcept;      // 0-9, A-Z, a-z
const ByteSet& Punctuation() noexcept;       // visible, neither letter nor digit
const ByteSet& HexDigits() noexcept;         // 0-9, A-F, a-f
const ByteSet& Alphabetic_() noexcept;       // A-Z, _, a-z
const ByteSet& Alphanumeric_() noexcept;     // 0-9, A-Z, _, a-z
const ByteSet& LowercaseAlphabet() noexcept; // a-z
const ByteSet& UppercaseAlphabet() noexcept; // A-Z
const ByteSet& Newline() noexcept;           // LF, CR
// What the C library's isspace takes in the classic locale: WhiteSpace with VT and FF.
const ByteSet& CWhiteSpace() noexcept; // tab, LF, VT, FF, CR, space

// Case-changed copies.
std::string LowerCase(ConstData source);
std::string RaiseCase(ConstData source);
// Write the changed bytes to the start of target; when target is shorter, the bytes that fit are written and
// DataOverflow is thrown.
void LowerCase(ConstData source, Data target);
void RaiseCase(ConstData source, Data target);
// Move changed bytes while source has bytes and target has room; the rest stays in source.
void LowerCase(ConstBuffer& source, Buffer& target) noexcept;
void RaiseCase(ConstBuffer& source, Buffer& target) noexcept;

// No byte in A-Z (IsLowercase) or a-z (IsUppercase); true for empty data.
bool IsLowercase(ConstData d) noexcept;
bool IsUppercase(ConstData d) noexcept;

bool EqualIgnoringCase(ConstData a, ConstData b) noexcept;
// First difference of the case-folded bytes, else -1 / 1 / 0 by length.
int CompareLowercase(ConstData a, ConstData b) noexcept;
int CompareUppercase(ConstData a, ConstData b) noexcept;
// For zero-terminated strings; where either ends, the two bytes there are subtracted as signed 8-bit values.
int CompareLowercase(const char* a, const char* b) noexcept;

// Value of a member of HexDigits(), either case.
inline uint32_t HexDigitValue(unsigned char c) noexcept {
  return c < 0x3A ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20u) - 0x57u);
}
// "0"-"9", "a"-"f" for 0-15.
inline unsigned char HexDigit(uint32_t v) noexcept {
  return static_cast<unsigned char>(v < 10 ? '0' + v : 'a' + (v - 10));
}

// Filters that change case as bytes pass through; they hold nothing, so one shared instance of each serves
// all.
class CaseLoweringFilter : public DataFilter {
public:
  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;
};

class CaseRaisingFilter : public DataFilter {
public:
  using DataFilter::operator();
  void operator()(ConstBuffer& in, Buffer& out) override;
};

CaseLoweringFilter& LowerCase() noexcept;
CaseRaisingFilter& RaiseCase() noexcept;

} // namespace Ascii
