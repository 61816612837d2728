/*
 * Checks time arithmetic in layers: microsecond intervals and points of two clocks, then calendar
 * dates and times of day, then readings that join these with a zone. Interval and clock arithmetic
 * stops at the ends of the 64-bit range, dates carry into months and years, and times of day wrap
 * at midnight. Instants and readings convert into each other through the zone's offset in seconds,
 * positive to the east. The zone tests run in child processes with their own TZ setting, and
 * report failures through return codes.
 */
#include "core/Time.h"

#include <gtest/gtest.h>

#include <concepts>
#include <ctime>
#include <limits>
#include <string>

#include "support/TestSupport.h"
#include "support/TimeTestSupport.h"

namespace {

using TestSupport::D;
using TestSupport::T;

TEST(TimeIntervalTest, UnitsScalingAndSaturation) {
  EXPECT_EQ(TimeInterval::Second().Microseconds(), 1000000);
  EXPECT_EQ(TimeInterval::Zero().Microseconds(), 0);
  EXPECT_EQ((3 * TimeInterval::Second()).Microseconds(), 3000000);
  EXPECT_EQ((-2 * TimeInterval::Second()).Microseconds(), -2000000);
  // A "no limit" time-out must never wrap into the past.
  EXPECT_TRUE((2 * TimeInterval::NoLimit()).IsNoLimit());
  EXPECT_TRUE((Instant::Now() + TimeInterval::NoLimit()) > Instant::Now());
  EXPECT_EQ((TimeMark::Now() + TimeInterval::NoLimit()).Microseconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((Instant::Earliest() - TimeInterval::Second()), Instant::Earliest());
  // Two instants subtract to an interval, in microseconds.
  EXPECT_EQ((Instant(5) - Instant(2)).Microseconds(), 3);
}

// Points of the two clocks move and subtract alike, saturating at both ends; they never mix.
static_assert(!std::equality_comparable_with<Instant, TimeMark>);
static_assert(!std::totally_ordered_with<Instant, TimeMark>);

// Holds the rules shared by both clocks, so that Instant and TimeMark can't drift apart. Point
// must be constructible from a microsecond count and by default.
template <class Point>
void ExpectSaturatingPoint() {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Sum and difference are expected for each pair. In the last row, -1 minus the smallest value is
  // exactly the largest one, although the smallest value has no positive counterpart. Subtraction
  // therefore can't be done by negating the interval and adding it.
  struct Case {
    int64_t point;
    int64_t interval;
    int64_t sum;
    int64_t difference;
  } cases[] = {
      {0, 0, 0, 0},
      {5, 3, 8, 2},
      {kMax, 1, kMax, kMax - 1},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {kMax - 1, kMax, kMax, -1},
      {-1, kMin, kMin, kMax},
  };
  for (const Case& c : cases) {
    Point p(c.point);
    EXPECT_EQ((p + TimeInterval(c.interval)).Microseconds(), c.sum) << c.point << " + " << c.interval;
    EXPECT_EQ((p - TimeInterval(c.interval)).Microseconds(), c.difference) << c.point << " - " << c.interval;
    p += TimeInterval(c.interval);
    EXPECT_EQ(p.Microseconds(), c.sum);
    p -= TimeInterval(c.interval);
    // After a saturated sum, subtracting doesn't lead back to the start: kMax + 1 stays at kMax,
    // and taking 1 away gives kMax - 1. So the expected value is worked out from the sum and not
    // from the original point.
    EXPECT_EQ(p, Point(TimeArithmetic::SaturatingSubtract(c.sum, c.interval)));
  }
  // Differences of two points saturate as well: kMax + 1 doesn't fit and stays at kMax.
  EXPECT_EQ((Point(kMax) - Point(-1)).Microseconds(), kMax);
  EXPECT_EQ((Point(kMin) - Point(1)).Microseconds(), kMin);
  EXPECT_EQ((Point(7) - Point(9)).Microseconds(), -2);
  EXPECT_LT(Point(1), Point(2));
  EXPECT_NE(Point(1), Point(2));
  EXPECT_EQ(Point().Microseconds(), 0);
}

TEST(InstantTest, MovesAndSubtractsSaturating) {
  ExpectSaturatingPoint<Instant>();
}

TEST(TimeMarkTest, MovesAndSubtractsSaturating) {
  ExpectSaturatingPoint<TimeMark>();
}

TEST(InstantTest, NowHasWholeSecondsAndConstantsAreRight) {
  // The wall clock is read in whole seconds, so two quick calls may well return the same instant.
  EXPECT_EQ(Instant::Now().Microseconds() % 1000000, 0);
  EXPECT_EQ(Instant::Jan_1_1970_GMT().Microseconds(), 0);
  EXPECT_EQ(Instant(T(1, 1, 1904, 0, 0, 0)), Instant::Jan_1_1904_GMT());
  EXPECT_EQ(Instant().Microseconds(), 0);
}

TEST(InstantTest, FromSecondsSaturatesBeyondEveryInstant) {
  EXPECT_EQ(Instant::FromSeconds(5).Microseconds(), 5000000);
  EXPECT_EQ(Instant::FromSeconds(-5).Microseconds(), -5000000);
  // 2^62 times 1000000 is a multiple of 2^64, so a wrapped product would be 0 and the far future
  // would read as 1970.
  EXPECT_EQ(Instant::FromSeconds(int64_t{1} << 62).Microseconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Instant::FromSeconds(-(int64_t{1} << 62)), Instant::Earliest());
  // This is the largest number of seconds that still fits. It must be multiplied exactly, so
  // saturation may not set in too early.
  EXPECT_EQ(Instant::FromSeconds(std::numeric_limits<int64_t>::max() / 1000000).Microseconds(),
            std::numeric_limits<int64_t>::max() / 1000000 * 1000000);
}

TEST(TimeMarkTest, ReadingsNeverGoBackwards) {
  TimeMark previous = TimeMark::Now();
  for (int i = 0; i < 1000; ++i) {
    const TimeMark now = TimeMark::Now();
    // Two readings may be equal, so the test asks for "not earlier" and not for "later".
    ASSERT_GE(now, previous);
    previous = now;
  }
}

// Waits (without asserting anything about speed) until the monotonic clock has moved.
void LetTimePass() {
  const TimeMark start = TimeMark::Now();
  // 2000 microseconds are 2 ms. Waiting on the same kind of clock reading gives the stopwatch
  // tests a lower bound for each lap.
  while (TimeMark::Now() - start < TimeInterval(2000)) {
  }
}

TEST(StopwatchTest, AccumulatesLapsAndResets) {
  Stopwatch w;
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.ElapsedTime(), TimeInterval::Zero());
  w.Start();
  LetTimePass();
  w.Stop();
  const TimeInterval first = w.ElapsedTime();
  // Only lower bounds are checked for laps, since a busy machine can stretch them at will.
  EXPECT_GE(first, TimeInterval(2000));
  EXPECT_EQ(w.ElapsedTime(), first) << "a stopped stopwatch does not move";
  w.Start();
  LetTimePass();
  // The watch is still running here, so the reading must add the open lap to the stored total
  // without stopping it.
  EXPECT_GE(w.ElapsedTime(), first + TimeInterval(2000)) << "the running lap adds to the total";
  w.Reset();
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.ElapsedTime(), TimeInterval::Zero());
}

TEST(StopwatchTest, RestartDropsTheRunningLap) {
  Stopwatch w;
  w.Start();
  LetTimePass();
  LetTimePass();
  const TimeInterval longLap = w.ElapsedTime();
  // Start on a running watch throws the open lap away. Two waits made that lap at least 4000
  // microseconds, so a reading right after the restart is smaller unless the thread is held up for
  // as long.
  w.Start();
  EXPECT_LT(w.ElapsedTime(), longLap);
}

TEST(DateRecordTest, Validity) {
  // Years divisible by 100 are leap years only if 400 divides them too: 1900 isn't one, while 2000
  // and year 0 are. Day 0 and month 0 are invalid, as is month 13.
  struct Case {
    unsigned d, m, y;
    bool valid;
  } cases[] = {
      {29, 2, 1900, false}, {29, 2, 2000, true}, {29, 2, 2024, true},  {29, 2, 2023, false},
      {28, 2, 1900, true},  {0, 1, 2000, false}, {1, 13, 2000, false}, {1, 0, 2000, false},
      {31, 4, 2000, false}, {30, 4, 2000, true}, {31, 12, 0, true},    {29, 2, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(D(c.d, c.m, c.y).Valid(), c.valid) << c.d << "." << c.m << "." << c.y;
}

TEST(DateRecordTest, AbsoluteDaysAndWeekdays) {
  // Day 0 is 1 January of year 0, a Saturday. Weekdays follow from the remainder by 7: 719528
  // leaves 5, and five days after Saturday is Thursday.
  EXPECT_EQ(D(1, 1, 0).AbsoluteDay(), 0u);
  EXPECT_EQ(D(1, 1, 0).DayOfWeek(), DayOfWeek::Saturday);
  EXPECT_EQ(D(1, 1, 1970).AbsoluteDay(), 719528u);
  EXPECT_EQ(D(1, 1, 1970).DayOfWeek(), DayOfWeek::Thursday);
  EXPECT_EQ(D(29, 2, 2024).DayOfWeek(), DayOfWeek::Thursday);
  // Year 0 is a leap year, so year 1 starts at day 366. DayOfYear counts from 0, which makes 31
  // December of year 0 day 365.
  EXPECT_EQ(D(1, 1, 1).AbsoluteDay(), 366u);
  EXPECT_EQ(D(31, 12, 0).DayOfYear(), 365u);
  EXPECT_EQ(D(1, 3, 2024) - D(1, 2, 2024), 29);
  EXPECT_EQ(D(1, 2, 2024) - D(1, 3, 2024), -29);
}

TEST(DateRecordTest, AbsoluteDayRoundTripsEveryDateOfYears0To19999) {
  // Goes up by one for each date visited, so every conversion is checked against plain counting
  // and not against a second formula.
  uint32_t expected = 0;
  for (uint32_t year = 0; year < 20000; ++year) {
    ASSERT_EQ(DateRecord::DaysBefore(year), expected) << year;
    for (unsigned m = 1; m <= 12; ++m) {
      const unsigned days = DaysIn(static_cast<Month>(m), DateRecord::IsLeapYear(year));
      for (unsigned d = 1; d <= days; ++d) {
        const DateRecord date = D(d, m, year);
        const uint32_t a = date.AbsoluteDay();
        // ASSERT stops at the first mismatch; one wrong day would otherwise be followed by a
        // message for nearly every later one.
        ASSERT_EQ(a, expected) << d << "." << m << "." << year;
        DateRecord back;
        back.SetAbsoluteDay(a);
        ASSERT_EQ(back, date) << a;
        ++expected;
      }
    }
  }
}

TEST(DateRecordTest, MonthsOfTheYear) {
  // Days of the year count from 0. January and February have 31 + 29 = 60 days in a leap year, so
  // day 59 is 29 February; in other years it is 1 March.
  EXPECT_EQ(MonthOf(59, true), Month::February);
  EXPECT_EQ(MonthOf(59, false), Month::March);
  EXPECT_EQ(MonthOf(0, false), Month::January);
  EXPECT_EQ(MonthOf(365, true), Month::December);
  // A day past the end of the year is given to December and doesn't throw, while a wrong month
  // number below does.
  EXPECT_EQ(MonthOf(400, false), Month::December);
  EXPECT_EQ(DaysBefore(Month::March, true), 60);
  EXPECT_EQ(DaysBefore(Month::February, true), 31);
  EXPECT_EQ(DaysIn(Month::February, true), 29);
  EXPECT_EQ(DaysIn(Month::February, false), 28);
  EXPECT_THROW(DaysIn(static_cast<Month>(13), false), InvalidMonth);
  EXPECT_THROW(DaysBefore(static_cast<Month>(0), false), InvalidMonth);
  DateRecord d = D(1, 1, 2024);
  // The year stays as it was and decides about the leap day, so 59 in 2024 is 29 February.
  d.SetDayOfYear(59);
  EXPECT_EQ(d, D(29, 2, 2024));
}

TEST(DateRecordTest, MovingByDays) {
  DateRecord d = D(31, 12, 1999);
  d += 1;
  EXPECT_EQ(d, D(1, 1, 2000));
  d -= 1;
  EXPECT_EQ(d, D(31, 12, 1999));
  // 365 days back from 31 December 1999 is 31 December 1998, and one more gives the 30th. A
  // negative step in += and in -= must work like its opposite.
  d += -366L;
  EXPECT_EQ(d, D(30, 12, 1998));
  d -= -2;
  EXPECT_EQ(d, D(1, 1, 1999));
  EXPECT_EQ(D(28, 2, 2000) + 1u, D(29, 2, 2000));
  // The number may stand on the left too. From 28 February 2000, two days lead over the leap day
  // to 1 March.
  EXPECT_EQ(2u + D(28, 2, 2000), D(1, 3, 2000));
  EXPECT_EQ(D(1, 3, 2001) - 1, D(28, 2, 2001));
  EXPECT_TRUE(D(31, 12, 1999) < D(1, 1, 2000));
  EXPECT_TRUE(D(1, 2, 2000) < D(2, 2, 2000));
  EXPECT_FALSE(D(2, 2, 2000) < D(2, 2, 2000));
}

TEST(CalendarNamesTest, NamesAndTheirErrors) {
  EXPECT_EQ(MonthToText(Month::September), U8("Sep"));
  EXPECT_EQ(FullNameOfMonth(Month::September), U8("September"));
  EXPECT_EQ(MonthToTwoDigits(Month::September), U8("09"));
  EXPECT_EQ(MonthToTwoDigits(Month::December), U8("12"));
  EXPECT_EQ(DayOfWeekToText(DayOfWeek::Wednesday), U8("Wed"));
  EXPECT_EQ(FullNameOfDayOfWeek(DayOfWeek::Wednesday), U8("Wednesday"));
  EXPECT_THROW(MonthToText(static_cast<Month>(0)), InvalidMonth);
  EXPECT_THROW(MonthToText(static_cast<Month>(13)), InvalidMonth);
  EXPECT_THROW(FullNameOfMonth(static_cast<Month>(13)), InvalidMonth);
  EXPECT_THROW(DayOfWeekToText(static_cast<DayOfWeek>(7)), InvalidDay);
  EXPECT_STREQ(InvalidDay().what(), "InvalidDay");
  EXPECT_EQ(TextToDayOfWeek(U8("Mon")), DayOfWeek::Monday);
  EXPECT_EQ(TextToDayOfWeek(U8("Sat")), DayOfWeek::Saturday);
  // Short names must match in case and length. Text that isn't one of them gives Sunday and no
  // exception, so that result alone doesn't prove that the text named a day.
  EXPECT_EQ(TextToDayOfWeek(U8("mon")), DayOfWeek::Sunday);
  EXPECT_EQ(TextToDayOfWeek(U8("Monday")), DayOfWeek::Sunday);
  // Five bytes take "Mar" and just the first two letters of "Fri". What doesn't fit is cut off and
  // never written past the storage.
  unsigned char storage[5];
  Buffer b(Data(storage, sizeof storage));
  b << Month::March << DayOfWeek::Friday;
  EXPECT_EQ(b.Written(), ConstData("MarFr"));
}

TEST(TimeOfDayTest, WrapsAroundMidnight) {
  TimeOfDay t(23, 59, 59);
  t += 2;
  EXPECT_EQ(t, TimeOfDay(0, 0, 1));
  TimeOfDay u(0, 0, 0);
  // 86401 seconds are one day and one second, so a step longer than a day must wrap too: midnight
  // becomes 23:59:59.
  u -= 86401;
  EXPECT_EQ(u, TimeOfDay(23, 59, 59));
  u += -60L;
  EXPECT_EQ(u, TimeOfDay(23, 58, 59));
  u -= -61;
  EXPECT_EQ(u, TimeOfDay(0, 0, 0));
  TimeOfDay v;
  // The whole day is dropped and 3661 seconds remain, which are 1 hour, 1 minute and 1 second.
  v.SetSecondOfDay(86400 + 3661);
  EXPECT_EQ(v, TimeOfDay(1, 1, 1));
  EXPECT_EQ(TimeOfDay(1, 0, 0) - TimeOfDay(0, 0, 1), 3599);
  EXPECT_TRUE(TimeOfDay(1, 0, 0) < TimeOfDay(1, 0, 1));
  EXPECT_FALSE(TimeOfDay(24, 0, 0).Valid());
  EXPECT_FALSE(TimeOfDay(0, 0, 60).Valid());
}

TEST(TimeObjectTest, InstantConversions) {
  EXPECT_EQ(TimeObject().date, D(1, 1, 1970));
  EXPECT_EQ(Instant(TimeObject()).Microseconds(), 0);
  // Midnight in a zone one hour east of GMT comes 3600 seconds before midnight GMT, so the offset
  // is subtracted on the way to an instant and added on the way back.
  EXPECT_EQ(Instant(T(1, 1, 1970, 0, 0, 0, 3600)).Microseconds(), -3600000000LL);
  const TimeObject plusOne(Instant(0), TimeZone(3600));
  EXPECT_EQ(plusOne.date, D(1, 1, 1970));
  EXPECT_EQ(plusOne.time, TimeOfDay(1, 0, 0));
  EXPECT_EQ(plusOne.zone.Seconds(), 3600);
  EXPECT_EQ(plusOne.zone.Offset().Microseconds(), 3600000000LL);
  // An instant lies in the second that contains it: a microsecond before 1970 is in 1969's last second.
  for (const int64_t us : {-1LL, -999999LL, -1000000LL}) {
    const TimeObject justBefore{Instant(us), TimeZone()};
    EXPECT_EQ(justBefore.date, D(31, 12, 1969)) << us;
    EXPECT_EQ(justBefore.time, TimeOfDay(23, 59, 59)) << us;
  }
  // Rounding goes down, not towards zero: -1000001 microseconds lie in second -2, which reads
  // 23:59:58. Cutting off the fraction would give second -1.
  EXPECT_EQ(TimeObject(Instant(-1000001), TimeZone()).time, TimeOfDay(23, 59, 58));
  EXPECT_EQ(TimeObject(Instant(999999), TimeZone()).time, TimeOfDay(0, 0, 0));
  // Rounding comes out as second -1, and the zone adds 3600, which leaves 3599, or 0:59:59.
  EXPECT_EQ(TimeObject(Instant(-1), TimeZone(3600)).time, TimeOfDay(0, 59, 59));
  const TimeObject before = TimeObject() + -1;
  EXPECT_EQ(before.date, D(31, 12, 1969));
  EXPECT_EQ(before.time, TimeOfDay(23, 59, 59));
  EXPECT_EQ(Instant(before).Microseconds(), -1000000);
  // Round trips across the calendar keep whole seconds (the last one is 9999-12-31 12:00:00 GMT, whose
  // readings in these zones all lie in the year 9999).
  for (int64_t s :
       {-62167219200LL + 86400, -2082844800LL, -1LL, 0LL, 951782400LL, 4102444799LL, 253402257600LL}) {
    // The zones reach from 12 hours west to 5.5 hours east. The earliest instant in the list is a
    // day after the start of year 0, so that its reading 12 hours west still falls in that year.
    for (int32_t zone : {0, 3600, -18000, 19800, -43200}) {
      const TimeObject t(Instant(s * 1000000), TimeZone(zone));
      ASSERT_TRUE(t.Valid());
      ASSERT_EQ(Instant(t).Microseconds(), s * 1000000) << s << " " << zone;
    }
  }
  EXPECT_EQ(TimeObject(Instant(-62167219200LL * 1000000), TimeZone()).date, D(1, 1, 0));
}

// Instants whose reading lies outside the years 0 to 9999 read as the first or last second of that range, in
// the zone asked for, instead of a day count wrapped into some other year.
TEST(TimeObjectTest, InstantsBeyondTheCalendarSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t firstSecond = -62167219200LL; // 0000-01-01 00:00:00 GMT
  const int64_t lastSecond = 253402300799LL;  // 9999-12-31 23:59:59 GMT
  // The zone belongs to the input and must survive saturation. Some rows hold an instant inside
  // the GMT range whose reading leaves it, such as the first second read one hour west, so the
  // limit has to apply after the offset is added.
  const struct {
    Instant instant;
    int32_t zone;
    TimeObject reading;
  } cases[] = {
      {Instant::Earliest(), 0, T(1, 1, 0, 0, 0, 0)},
      {Instant::Earliest(), -18000, T(1, 1, 0, 0, 0, 0, -18000)},
      {Instant::Earliest(), 19800, T(1, 1, 0, 0, 0, 0, 19800)},
      {Instant::FromSeconds(-(int64_t{1} << 62)), 0, T(1, 1, 0, 0, 0, 0)},
      {Instant(firstSecond * 1000000 - 1), 0, T(1, 1, 0, 0, 0, 0)},
      {Instant(firstSecond * 1000000), 0, T(1, 1, 0, 0, 0, 0)},
      {Instant(firstSecond * 1000000), -3600, T(1, 1, 0, 0, 0, 0, -3600)},
      {Instant((firstSecond + 1) * 1000000), 0, T(1, 1, 0, 0, 0, 1)},
      {Instant(lastSecond * 1000000 + 999999), 0, T(31, 12, 9999, 23, 59, 59)},
      {Instant((lastSecond + 1) * 1000000), 0, T(31, 12, 9999, 23, 59, 59)},
      {Instant(lastSecond * 1000000), 3600, T(31, 12, 9999, 23, 59, 59, 3600)},
      {Instant(kMax), 0, T(31, 12, 9999, 23, 59, 59)},
      {Instant(kMax), -43200, T(31, 12, 9999, 23, 59, 59, -43200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.instant.Microseconds()) + " " + std::to_string(c.zone));
    const TimeObject t(c.instant, TimeZone(c.zone));
    EXPECT_TRUE(t.Valid());
    // Date, time and zone are compared one by one, because == on readings compares instants and
    // would also accept the same moment in another zone.
    EXPECT_EQ(t.date, c.reading.date);
    EXPECT_EQ(t.time, c.reading.time);
    EXPECT_EQ(t.zone.Seconds(), c.zone);
  }
}

TEST(TimeObjectTest, ArithmeticAndComparison) {
  EXPECT_EQ(T(2, 1, 2024, 0, 0, 0) - T(1, 1, 2024, 23, 0, 0), 3600);
  EXPECT_EQ(T(1, 1, 2024, 23, 0, 0) - T(2, 1, 2024, 0, 0, 0), -3600);
  // The same instant seen in two zones.
  const TimeObject gmt = T(1, 1, 1970, 0, 0, 0);
  // 19:00 five hours west of GMT is 24:00 GMT, the midnight that starts 1 January. Equality and
  // order go by the instant, so neither reading is less, though their dates differ.
  const TimeObject ny = T(31, 12, 1969, 19, 0, 0, -18000);
  EXPECT_TRUE(gmt == ny);
  EXPECT_TRUE(ny == gmt);
  EXPECT_EQ(gmt - ny, 0);
  EXPECT_FALSE(gmt < ny);
  EXPECT_FALSE(ny < gmt);
  EXPECT_TRUE(ny < gmt + 1);
  // The later time of day belongs to the earlier date, so the date must be compared before the
  // time.
  EXPECT_TRUE(T(1, 1, 1970, 23, 0, 0, 0) < T(2, 1, 1970, 0, 0, 0, 0));
  TimeObject t = T(31, 12, 2023, 23, 59, 30);
  t += 45;
  EXPECT_EQ(t.date, D(1, 1, 2024));
  EXPECT_EQ(t.time, TimeOfDay(0, 0, 15));
  // Sixteen seconds back from 0:00:15 crosses midnight into 31 December, and two more days lead to
  // the 29th.
  t -= 86400 * 2 + 16;
  EXPECT_EQ(t.date, D(29, 12, 2023));
  EXPECT_EQ(t.time, TimeOfDay(23, 59, 59));
  TimeObject z = T(1, 1, 1970, 0, 30, 0);
  // Changing the zone keeps the instant and rewrites date and time: half past midnight GMT is
  // 23:30 of the day before, one hour west.
  z.SetTimeZone(TimeZone(-3600));
  EXPECT_EQ(z.date, D(31, 12, 1969));
  EXPECT_EQ(z.time, TimeOfDay(23, 30, 0));
  EXPECT_EQ(z.zone.Seconds(), -3600);
}

TEST(ZonedTimeOfDayTest, ZoneChangesWrap) {
  ZonedTimeOfDay z(TimeOfDay(0, 30, 0), TimeZone(0));
  z.SetTimeZone(TimeZone(-3600));
  EXPECT_EQ(z.time, TimeOfDay(23, 30, 0));
  // 23:30 one hour west and 6:00 at 5.5 hours east are both 0:30 GMT. There is no date here, so
  // equality only holds modulo one day.
  EXPECT_TRUE(z == ZonedTimeOfDay(TimeOfDay(6, 0, 0), TimeZone(19800)));
  EXPECT_FALSE(z == ZonedTimeOfDay(TimeOfDay(6, 0, 1), TimeZone(19800)));
}

// The two offsets a zone may have during the year, in seconds; both are the same where the clocks
// aren't changed.
struct ZoneCheck {
  int32_t expectedA;
  int32_t expectedB;
};

// Runs in the child process and answers with a code: 0 if all is well, otherwise a number that
// tells which check failed. arg must point to a ZoneCheck.
int CheckLocalZone(void* arg) {
  // Makes the C library take up the TZ value of this process before any local time is asked for.
  tzset();
  const ZoneCheck& check = *static_cast<const ZoneCheck*>(arg);
  const TimeZone local = TimeZone::Local();
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  // tm_gmtoff is the C library's own offset for this moment, in seconds east of UTC, and so gives
  // an independent value to compare with.
  if (local.Seconds() != parts.tm_gmtoff)
    return 2;
  if (local.Seconds() != check.expectedA && local.Seconds() != check.expectedB)
    return 3;
  // The product needs 64 bits: 19800 seconds are already 19800000000 microseconds.
  if (local.Offset().Microseconds() != static_cast<int64_t>(local.Seconds()) * 1000000)
    return 4;
  // The local reading of now is the instant of now.
  if (Instant(NowLocalTime()).Microseconds() / 1000000 - Instant::Now().Microseconds() / 1000000 > 1)
    return 5;
  return 0;
}

TEST(TimeZoneTest, LocalFollowsTheZoneOfTheProcess) {
  // New York is 5 hours behind UTC in winter and 4 in summer. Accepting both lets the test pass at
  // any time of the year.
  ZoneCheck newYork{-18000, -14400};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=America/New_York"}, CheckLocalZone, &newYork), 0);
  ZoneCheck kolkata{19800, 19800};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=Asia/Kolkata"}, CheckLocalZone, &kolkata), 0);
  ZoneCheck utc{0, 0};
  EXPECT_EQ(TestSupport::RunInChild({"TZ=UTC"}, CheckLocalZone, &utc), 0);
}

} // namespace
