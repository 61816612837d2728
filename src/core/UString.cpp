/*
 * Throws the string templates' range and length errors from two non-template functions.
 */
#include "core/UString.h"

namespace UStringDetail {

void ThrowOutOfRange(const char* what) {
  throw std::out_of_range(what);
}

void ThrowAppendTooLong() {
  throw std::length_error("UString size above 32 bits");
}

} // namespace UStringDetail
