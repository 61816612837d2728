/*
 * Pins down how version text of up to four 16-bit parts is read, written back and compared. Each
 * reading case sends one string through the flag-reporting, plain and null-returning readers,
 * which must agree on validity and part count. The count is kept apart from the part values, so
 * 10.0 and 10 stay different when written. Comparison depends on it too, since parts that one side
 * lacks are ignored.
 */
#include "text/WinVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

using TestSupport::Utf8;

namespace {

using TestSupport::Bytes;

TEST(WinVersionTest, Reading) {
  const struct {
    std::string text;
    bool valid;
    uint32_t parts[4];
    uint32_t count;
  } cases[] = {
      {"6.2.14.7", true, {6, 2, 14, 7}, 4},
      {"9,0,1", true, {9, 0, 1, 0}, 3},
      {"1..2", true, {1, 0, 2, 0}, 3},
      {"1.2.", true, {1, 2, 0, 0}, 3},
      {"", true, {0, 0, 0, 0}, 4},
      {"7", true, {7, 0, 0, 0}, 1},
      {"65535.0", true, {65535, 0, 0, 0}, 2},
      {"1.2.3.", true, {1, 2, 3, 0}, 4},
      {".", true, {0, 0, 0, 0}, 2},
      {"1.2.3.4.5", false, {0, 0, 0, 0}, 4},
      {"1.2.3.4.", false, {0, 0, 0, 0}, 4},
      {"1.2.3.65536", false, {0, 0, 0, 0}, 4},
      {"1.2a", false, {0, 0, 0, 0}, 4},
      {"-1", false, {0, 0, 0, 0}, 4},
      {" 1", false, {0, 0, 0, 0}, 4},
      {"99999999999999999999", false, {0, 0, 0, 0}, 4},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so the check below passes only if the reader
    // writes the flag on success and on refusal alike.
    bool valid = !c.valid;
    const WinVersion v = ValidWinVersionFromString(Utf8(c.text), valid);
    EXPECT_EQ(valid, c.valid) << c.text;
    // Parts past the count must read as 0: "7" gives 7, 0, 0, 0 with a count of 1.
    for (unsigned i = 0; i < 4; ++i)
      EXPECT_EQ(v.Part(i), c.parts[i]) << c.text << " part " << i;
    EXPECT_EQ(v.Count(), c.count) << c.text;
    EXPECT_EQ(WinVersionFromString(Bytes(c.text)).Count(), c.count) << c.text;
    EXPECT_EQ(NullOrWinVersionFromString(Bytes(c.text)).IsNull(), !c.valid) << c.text;
  }
}

TEST(WinVersionTest, WritingAndFullyQualified) {
  EXPECT_EQ(WinVersionFromString(Utf8("6.2.14.7")).AsString(), "6.2.14.7");
  EXPECT_EQ(WinVersionFromString(Utf8("")).AsString(), "0.0.0.0");
  // Commas are accepted as separators on reading, but dots are always written, and no fourth part
  // is added.
  EXPECT_EQ(WinVersionFromString(Utf8("9,0,1")).AsString(), "9.0.1");
  EXPECT_EQ(TestSupport::Str(WinVersionFromString(Utf8("10.0")).AsUString()), "10.0");
  WinVersion v = WinVersionFromString(Utf8("9.1"));
  // Raises the count from 2 to 4 without changing a value; the added parts are the zeros already
  // read there.
  v.ConvertToFullyQualifiedVersion();
  EXPECT_EQ(v.Count(), 4u);
  EXPECT_EQ(v.AsString(), "9.1.0.0");
}

// The shorter count sets how many parts are compared. "9.2" against "9.1.7" compares two parts and
// 2 > 1 decides; "9" against "9.1" compares one part, so they are equal and both <= and >= hold.
TEST(WinVersionTest, ComparisonLooksOnlyAtSharedParts) {
  const auto V = [](const char* text) { return WinVersionFromString(Utf8(text)); };
  const struct {
    const char* a;
    const char* b;
    bool eq, lt, le, gt, ge;
  } cases[] = {
      {"9.0.0.0", "10", false, true, true, false, false},
      {"9.2", "9.1.7", false, false, false, true, true},
      {"9", "9.1", true, false, true, false, true},
      {"9.1.2.3", "9", true, false, true, false, true},
      {"1.2.3.4", "1.2.3.5", false, true, true, false, false},
      {"8.65535", "9.0", false, true, true, false, false},
  };
  for (const auto& c : cases) {
    const WinVersion a = V(c.a), b = V(c.b);
    EXPECT_EQ(a == b, c.eq) << c.a << " " << c.b;
    EXPECT_EQ(a != b, !c.eq) << c.a << " " << c.b;
    EXPECT_EQ(a < b, c.lt) << c.a << " " << c.b;
    EXPECT_EQ(a <= b, c.le) << c.a << " " << c.b;
    EXPECT_EQ(a > b, c.gt) << c.a << " " << c.b;
    EXPECT_EQ(a >= b, c.ge) << c.a << " " << c.b;
    // Swapping the operands mirrors every answer.
    EXPECT_EQ(b > a, c.lt) << c.a << " " << c.b;
    EXPECT_EQ(b >= a, c.le) << c.a << " " << c.b;
  }
  // Not a strict weak ordering: 9 ~ 9.1 and 9 ~ 9.2, yet 9.1 < 9.2.
  EXPECT_FALSE(V("9") < V("9.1") || V("9.1") < V("9"));
  EXPECT_FALSE(V("9") < V("9.2") || V("9.2") < V("9"));
  // Because equivalence does not carry over from one pair to the next, operator< does not meet
  // what std::sort or the key of a std::map requires.
  EXPECT_TRUE(V("9.1") < V("9.2"));
}

} // namespace
