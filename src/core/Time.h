#pragma once

// Time values: durations and points in time in microseconds, elapsed-time
// readings, and the Gregorian calendar types. All are small values, copied
// freely; none allocates or locks.
//
// Not std::chrono's durations and time points, whose arithmetic overflows:
// here sums and products saturate at the ends of the range, so a start time
// plus a "no limit" time-out stays "no limit" and Earliest() minus a second
// stays the earliest. An Instant (wall clock, stored and shown) and a
// TimeMark (monotonic, for waits) are distinct types, so one is never
// compared with the other.

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"

namespace TimeArithmetic {

// Sums and products of microsecond counts saturate instead of overflowing:
// a "no limit" time-out added to a start time must stay "no limit", never wrap
// into the past.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t SaturatingSubtract(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t SaturatingMultiply(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

} // namespace TimeArithmetic

// A duration: a signed count of microseconds.
class TimeInterval {
public:
  constexpr TimeInterval() noexcept = default;
  constexpr explicit TimeInterval(int64_t microseconds) noexcept : microseconds_(microseconds) {}

  static constexpr TimeInterval Second() noexcept { return TimeInterval(1000000); }
  static constexpr TimeInterval Zero() noexcept { return TimeInterval(0); }
  // Wherever a time-out is taken, this largest value means "no limit".
  static constexpr TimeInterval NoLimit() noexcept {
    return TimeInterval(std::numeric_limits<int64_t>::max());
  }

  constexpr int64_t Microseconds() const noexcept { return microseconds_; }
  constexpr bool IsNoLimit() const noexcept { return *this == NoLimit(); }

  constexpr auto operator<=>(const TimeInterval&) const noexcept = default;

  constexpr TimeInterval operator-() const noexcept {
    return TimeInterval(TimeArithmetic::SaturatingSubtract(0, microseconds_));
  }
  constexpr TimeInterval& operator+=(TimeInterval d) noexcept {
    microseconds_ = TimeArithmetic::SaturatingAdd(microseconds_, d.microseconds_);
    return *this;
  }
  constexpr TimeInterval& operator-=(TimeInterval d) noexcept {
    microseconds_ = TimeArithmetic::SaturatingSubtract(microseconds_, d.microseconds_);
    return *this;
  }
  friend constexpr TimeInterval operator+(TimeInterval a, TimeInterval b) noexcept { return a += b; }
  friend constexpr TimeInterval operator-(TimeInterval a, TimeInterval b) noexcept { return a -= b; }

private:
  int64_t microseconds_ = 0;
};

// Scales an interval (saturating at the 64-bit limits).
constexpr TimeInterval operator*(long long n, const TimeInterval& d) noexcept {
  return TimeInterval(TimeArithmetic::SaturatingMultiply(n, d.Microseconds()));
}

// A point on one clock: a signed count of microseconds moved by intervals, saturating like them. Points
// of different clocks (the derived Point classes) neither mix nor compare.
template <class Point>
class SaturatingTimePoint {
public:
  constexpr SaturatingTimePoint() noexcept = default;
  constexpr explicit SaturatingTimePoint(int64_t microseconds) noexcept : microseconds_(microseconds) {}

  constexpr int64_t Microseconds() const noexcept { return microseconds_; }

  friend constexpr bool operator==(Point a, Point b) noexcept { return a.microseconds_ == b.microseconds_; }
  friend constexpr auto operator<=>(Point a, Point b) noexcept { return a.microseconds_ <=> b.microseconds_; }

  constexpr Point& operator+=(TimeInterval d) noexcept {
    microseconds_ = TimeArithmetic::SaturatingAdd(microseconds_, d.Microseconds());
    return static_cast<Point&>(*this);
  }
  constexpr Point& operator-=(TimeInterval d) noexcept {
    microseconds_ = TimeArithmetic::SaturatingSubtract(microseconds_, d.Microseconds());
    return static_cast<Point&>(*this);
  }
  friend constexpr Point operator+(Point p, TimeInterval d) noexcept { return p += d; }
  friend constexpr Point operator-(Point p, TimeInterval d) noexcept { return p -= d; }
  friend constexpr TimeInterval operator-(Point a, Point b) noexcept {
    return TimeInterval(TimeArithmetic::SaturatingSubtract(a.microseconds_, b.microseconds_));
  }

private:
  int64_t microseconds_ = 0;
};

class TimeObject;

// A point in time on the wall clock: microseconds since 1970-01-01 00:00:00 GMT.
class Instant : public SaturatingTimePoint<Instant> {
public:
  using SaturatingTimePoint::SaturatingTimePoint;
  // The instant a calendar reading stands for (the reading minus its zone's offset).
  Instant(const TimeObject& t); // NOLINT: converting on purpose

  // The wall clock to the whole second; never has a sub-second part.
  static Instant Now() noexcept;
  // Whole seconds since 1970 (as file systems and stores keep them), saturating at the limits: some file
  // systems keep times beyond every instant.
  static constexpr Instant FromSeconds(int64_t seconds) noexcept {
    return Instant(TimeArithmetic::SaturatingMultiply(seconds, 1000000));
  }
  static constexpr Instant Jan_1_1970_GMT() noexcept { return Instant(0); }
  static constexpr Instant Jan_1_1904_GMT() noexcept { return Instant(-2082844800000000LL); }
  // The earliest representable instant.
  static constexpr Instant Earliest() noexcept { return Instant(std::numeric_limits<int64_t>::min()); }
};

// A reading of elapsed time: microseconds of the monotonic clock since the
// process's first reading. Only differences of readings mean anything; the
// monotonic clock keeps them right when the wall clock is stepped.
class TimeMark : public SaturatingTimePoint<TimeMark> {
public:
  using SaturatingTimePoint::SaturatingTimePoint;

  static TimeMark Now() noexcept;
};

// Adds up laps of elapsed time.
class Stopwatch {
public:
  Stopwatch() noexcept = default;

  // Starting a running stopwatch restarts its lap; the running lap's time is dropped.
  void Start() noexcept;
  // Adds the time since the last start to the total. A stopped stopwatch adds
  // the time since its last start once more.
  void Stop() noexcept;
  void Reset() noexcept;
  TimeInterval ElapsedTime() const noexcept;
  bool IsRunning() const noexcept { return running_; }

private:
  TimeInterval total_;
  TimeMark lapStart_;
  bool running_ = false;
};

// A day name asked for a DayOfWeek above 6.
class InvalidDay : public DebuggableException {};
// A month outside 1 to 12 given to a month function.
class InvalidMonth : public DebuggableException {};

enum class Month : uint8_t {
  January = 1,
  February,
  March,
  April,
  May,
  June,
  July,
  August,
  September,
  October,
  November,
  December
};

enum class DayOfWeek : uint8_t { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// Days in the month (February has 29 when leap); InvalidMonth outside 1 to 12.
uint8_t DaysIn(Month m, bool leap);
// Days of the year before the first of the month; InvalidMonth outside 1 to 12.
uint16_t DaysBefore(Month m, bool leap);
// The month containing the 0-based day of the year (December when past the end).
Month MonthOf(uint16_t dayOfYear, bool leap);

// English names: short ("Jan"), full ("January") and two digits ("01"); InvalidMonth outside 1 to 12.
UStringRef<UTF8> MonthToText(Month m);
UStringRef<UTF8> FullNameOfMonth(Month m);
UStringRef<UTF8> MonthToTwoDigits(Month m);
// Short ("Sun") and full ("Sunday") day names; InvalidDay above 6.
UStringRef<UTF8> DayOfWeekToText(DayOfWeek d);
UStringRef<UTF8> FullNameOfDayOfWeek(DayOfWeek d);
// The day whose short name equals the text exactly (case counts); Sunday when none does.
DayOfWeek TextToDayOfWeek(const UStringRef<UTF8>& text);
// Write the short name.
Buffer& operator<<(Buffer& b, Month m);
Buffer& operator<<(Buffer& b, DayOfWeek d);

// A date of the Gregorian calendar, extended backwards to year 0 (a leap year).
class DateRecord {
public:
  constexpr DateRecord() noexcept = default;
  constexpr DateRecord(uint8_t d, ::Month m, uint32_t y) noexcept : day(d), month(m), year(y) {}

  static bool IsLeapYear(uint32_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  }
  static uint32_t DaysIn(uint32_t year) noexcept { return IsLeapYear(year) ? 366 : 365; }
  // The absolute day of 1 January of the year (0000-01-01 is day 0).
  static uint32_t DaysBefore(uint32_t year) noexcept;
  // The year containing the absolute day.
  static uint32_t YearOf(uint32_t absoluteDay) noexcept;

  bool Valid() const noexcept;
  uint16_t DayOfYear() const;
  void SetDayOfYear(uint16_t d);
  uint32_t AbsoluteDay() const;
  void SetAbsoluteDay(uint32_t a);
  ::DayOfWeek DayOfWeek() const;

  // Move by n days; a negative n moves the other way.
  template <std::integral T>
  DateRecord& operator+=(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        return MoveBack(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    }
    return MoveForward(static_cast<uint64_t>(n));
  }
  template <std::integral T>
  DateRecord& operator-=(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        return MoveForward(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    }
    return MoveBack(static_cast<uint64_t>(n));
  }

  // Days from the other date to this one.
  int32_t operator-(const DateRecord& other) const;

  bool operator==(const DateRecord& o) const noexcept {
    return day == o.day && month == o.month && year == o.year;
  }
  bool operator<(const DateRecord& o) const noexcept {
    if (year != o.year)
      return year < o.year;
    if (month != o.month)
      return static_cast<uint8_t>(month) < static_cast<uint8_t>(o.month);
    return day < o.day;
  }

  uint8_t day = 0;
  ::Month month = static_cast<::Month>(0);
  uint32_t year = 0;

private:
  DateRecord& MoveForward(uint64_t n);
  DateRecord& MoveBack(uint64_t n);
};

template <std::integral T>
DateRecord operator+(const DateRecord& d, T n) {
  DateRecord r = d;
  r += n;
  return r;
}
template <std::integral T>
DateRecord operator+(T n, const DateRecord& d) {
  DateRecord r = d;
  r += n;
  return r;
}
template <std::integral T>
DateRecord operator-(const DateRecord& d, T n) {
  DateRecord r = d;
  r -= n;
  return r;
}

class TimeOfDay {
public:
  constexpr TimeOfDay() noexcept = default;
  constexpr TimeOfDay(uint8_t h, uint8_t m, uint8_t s) noexcept : hour(h), minute(m), second(s) {}

  bool Valid() const noexcept { return hour < 24 && minute < 60 && second < 60; }
  uint32_t SecondOfDay() const noexcept { return (hour * 60u + minute) * 60u + second; }
  // Reduced modulo one day first.
  void SetSecondOfDay(uint64_t s) noexcept;

  // Move by n seconds, wrapping around midnight.
  template <std::integral T>
  TimeOfDay& operator+=(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        return MoveBack(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    }
    return MoveForward(static_cast<uint64_t>(n));
  }
  template <std::integral T>
  TimeOfDay& operator-=(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        return MoveForward(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
    }
    return MoveBack(static_cast<uint64_t>(n));
  }

  // Seconds from the other time of day to this one.
  int32_t operator-(const TimeOfDay& o) const noexcept {
    return static_cast<int32_t>(SecondOfDay()) - static_cast<int32_t>(o.SecondOfDay());
  }
  bool operator==(const TimeOfDay& o) const noexcept {
    return hour == o.hour && minute == o.minute && second == o.second;
  }
  bool operator<(const TimeOfDay& o) const noexcept {
    if (hour != o.hour)
      return hour < o.hour;
    if (minute != o.minute)
      return minute < o.minute;
    return second < o.second;
  }

  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;

private:
  TimeOfDay& MoveForward(uint64_t n) noexcept;
  TimeOfDay& MoveBack(uint64_t n) noexcept;
};

// An offset from GMT, positive east of Greenwich.
class TimeZone {
public:
  constexpr TimeZone() noexcept = default;
  constexpr explicit TimeZone(int32_t seconds) noexcept
      : seconds_(seconds), offset_(static_cast<int64_t>(seconds) * 1000000) {}

  // The local zone now, daylight saving time included, as the C library reports it.
  static TimeZone Local() noexcept;

  constexpr int32_t Seconds() const noexcept { return seconds_; }
  constexpr TimeInterval Offset() const noexcept { return offset_; }
  constexpr bool operator==(const TimeZone& o) const noexcept { return seconds_ == o.seconds_; }

private:
  int32_t seconds_ = 0;
  TimeInterval offset_;
};

// A broken-down time: the local reading of date and time of day in its own zone.
class TimeObject {
public:
  // 1970-01-01 00:00:00 at offset 0.
  TimeObject() noexcept : date(1, Month::January, 1970) {}
  TimeObject(const DateRecord& d, const TimeOfDay& t, TimeZone z) noexcept : date(d), time(t), zone(z) {}
  // The reading of the instant in the zone, to the whole second rounded down (Instant(-1) reads as
  // 1969-12-31 23:59:59 GMT). A reading before year 0 or after year 9999 is the first or last second of
  // that range, so Instant::Earliest() reads as 0000-01-01 00:00:00.
  TimeObject(Instant i, TimeZone z);

  bool Valid() const noexcept { return date.Valid() && time.Valid(); }

  // Moves the reading by s seconds.
  TimeObject& operator+=(long long s);
  TimeObject& operator-=(long long s);
  TimeObject operator+(long long s) const {
    TimeObject r = *this;
    r += s;
    return r;
  }
  TimeObject operator-(long long s) const {
    TimeObject r = *this;
    r -= s;
    return r;
  }

  // Keeps the instant, changes the reading.
  void SetTimeZone(TimeZone z);

  // Seconds from the other time to this one (a count of seconds, not a TimeInterval).
  int64_t operator-(const TimeObject& other) const;
  bool operator==(const TimeObject& other) const;
  bool operator<(const TimeObject& other) const;

  DateRecord date;
  TimeOfDay time;
  TimeZone zone;
};

// The current date in the zone.
DateRecord Today(TimeZone zone);
TimeObject NowGMT();
TimeObject NowLocalTime();
// Whole seconds since 1970-01-01 00:00:00 GMT, as Unix time stamps are kept.
uint64_t NowUnixTime() noexcept;

// A time of day with its zone.
class ZonedTimeOfDay {
public:
  constexpr ZonedTimeOfDay() noexcept = default;
  constexpr ZonedTimeOfDay(const TimeOfDay& t, TimeZone z) noexcept : time(t), zone(z) {}

  // The time of day moves by the change of offset, wrapping around midnight.
  void SetTimeZone(TimeZone z) noexcept;

  TimeOfDay time;
  TimeZone zone;
};

// Equal when a's time, brought into b's zone, equals b's.
bool operator==(ZonedTimeOfDay a, ZonedTimeOfDay b) noexcept;
