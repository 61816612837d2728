/*
 * Checks that FormatError is caught as DebuggableException and that what() gives its class name.
 */
#include "formats/FormatError.h"

#include <gtest/gtest.h>

#include "text/Exceptions.h"

namespace {

TEST(FormatError, IsADebuggableExceptionNamedByItsClass) {
  try {
    throw FormatError();
  } catch (const DebuggableException& e) {
    EXPECT_STREQ(e.what(), "FormatError");
  }
}

} // namespace
