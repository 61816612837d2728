#pragma once

// The one byte range a file answer understands from a request's "Range" field ("bytes=first-" or
// "bytes=first-last"). Forms it does not understand (a suffix range, a list, garbage) are not errors of the
// request: a server may ignore Range and send the whole file, which is what the writing pool does.

#include <cstdint>
#include <utility>

#include "core/DebuggableException.h"
#include "net/HTTPHeaders.h"

// "bytes=first-last" with first after last.
class InvalidRange : public DebuggableException {};

// Inclusive positions; last 2^64-1 means "to the end".
using ByteRange = std::pair<uint64_t, uint64_t>;
constexpr ByteRange kWholeFile{0, ~uint64_t(0)};

// kWholeFile without a "Range" field, without the exact prefix "bytes=" or without a "-" after it. The
// text before the first "-" (blanks trimmed) is first and the text after it, when not empty, last:
// NotANumeral (an empty first too, so a suffix range), NumeralTooLarge or InvalidRange otherwise; a list of
// ranges fails as NotANumeral.
ByteRange ByteRangeFromRequest(const HTTPHeaders& headers);

// The range, or kWholeFile where ByteRangeFromRequest refuses the field.
ByteRange UsableByteRange(const HTTPHeaders& headers) noexcept;
