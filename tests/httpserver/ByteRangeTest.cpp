/*
 * Checks how a request's Range field becomes a ByteRange, through two entry points fed the same
 * headers. ByteRangeFromRequest either returns a range or throws one of three exception types,
 * which the loop folds into the Failure enum so that one table can hold good and bad input.
 * UsableByteRange must agree with it on good input and answer kWholeFile wherever the other
 * throws. A second test pairs numbers around the 32-bit and 64-bit limits.
 */
#include "httpserver/ByteRange.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Numerals.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

// The largest uint64_t, 18446744073709551615, stands for an open end: "bytes=100-" reads as {100,
// kEnd}. An explicit "0-18446744073709551615" is therefore equal to kWholeFile.
constexpr uint64_t kEnd = ~uint64_t(0);

enum class Failure { None, NotANumeral, NumeralTooLarge, InvalidRange };

TEST(ByteRange, FromTheRangeField) {
  // An unknown unit or a missing "-" means the field is ignored, not refused. Once "bytes=" and a
  // "-" are there, bad numbers throw: "-500" has an empty first position and gives NotANumeral.
  const struct {
    const char* name;
    const char* value;
    Failure failure;
    ByteRange range;
  } cases[] = {
      {"X-Other", "bytes=1-2", Failure::None, kWholeFile},
      {"Range", "items=1-2", Failure::None, kWholeFile},
      {"Range", "Bytes=1-2", Failure::None, kWholeFile},
      {"Range", "bytes 1-2", Failure::None, kWholeFile},
      {"Range", "bytes=5", Failure::None, kWholeFile},
      {"Range", "bytes=", Failure::None, kWholeFile},
      {"range", "bytes=100-", Failure::None, {100, kEnd}},
      {"RANGE", "bytes=5-5", Failure::None, {5, 5}},
      {"Range", "bytes=0-", Failure::None, {0, kEnd}},
      {"Range", "bytes=0-499", Failure::None, {0, 499}},
      {"Range", "bytes= 100 -\t200 ", Failure::None, {100, 200}},
      {"Range", "bytes=18446744073709551615-", Failure::None, {kEnd, kEnd}},
      {"Range", "bytes=0-18446744073709551615", Failure::None, kWholeFile},
      {"Range", "bytes=6-5", Failure::InvalidRange, {}},
      {"Range", "bytes=-500", Failure::NotANumeral, {}},
      {"Range", "bytes=0-1,5-6", Failure::NotANumeral, {}},
      {"Range", "bytes=a-b", Failure::NotANumeral, {}},
      {"Range", "bytes=+5-", Failure::NotANumeral, {}},
      {"Range", "bytes=5--", Failure::NotANumeral, {}},
      {"Range", "bytes=1 2-3", Failure::NotANumeral, {}},
      {"Range", "bytes=18446744073709551616-", Failure::NumeralTooLarge, {}},
      {"Range", "bytes=0-99999999999999999999", Failure::NumeralTooLarge, {}},
  };
  for (const auto& c : cases) {
    HTTPHeaders headers;
    headers.Add(Ref(c.name), Ref(c.value));
    Failure failure = Failure::None;
    ByteRange range{};
    try {
      range = ByteRangeFromRequest(headers);
    } catch (const NotANumeral&) {
      failure = Failure::NotANumeral;
    } catch (const NumeralTooLarge&) {
      failure = Failure::NumeralTooLarge;
    } catch (const InvalidRange&) {
      failure = Failure::InvalidRange;
    }
    EXPECT_EQ(failure, c.failure) << c.name << ": " << c.value;
    // After an exception, range still holds its initial value, so it is compared only when nothing
    // was thrown.
    if (c.failure == Failure::None) {
      EXPECT_EQ(range, c.range) << c.name << ": " << c.value;
    }
    // What the pool sends: the range, or the whole file where the field is refused.
    EXPECT_EQ(UsableByteRange(headers), c.failure == Failure::None ? c.range : kWholeFile) << c.value;
  }
  EXPECT_EQ(UsableByteRange(HTTPHeaders()), kWholeFile);
}

// Positions on both sides of 32 bits and at the top of 64.
TEST(ByteRange, ReadsEveryWidth) {
  // The list stops at kEnd - 1 so that first + 1 cannot wrap to 0, which would make last smaller
  // than first.
  for (uint64_t first : {uint64_t(0), uint64_t(1), uint64_t(4294967295u), uint64_t(4294967296u), kEnd - 1})
    for (uint64_t last : {first, first + 1, kEnd}) {
      HTTPHeaders headers;
      const std::string value = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
      headers.Add(U8("Range"), Ref(value));
      EXPECT_EQ(ByteRangeFromRequest(headers), ByteRange(first, last)) << value;
    }
}

} // namespace
