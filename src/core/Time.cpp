/*
 * Converts between microseconds since 1970 and calendar readings in a time zone, and supplies the
 * clocks and name tables around them. The pivot is the absolute day, counted from 0000-01-01 as
 * day 0: an instant splits into a day and a second of day, and the day into year, month and day of
 * month. Wall time from time() feeds Instant, while the monotonic clock feeds TimeMark and,
 * through it, Stopwatch. TimeObject comparisons and differences first shift a copy of the other
 * operand into this object's zone.
 */
#include "core/Time.h"

#include <algorithm>
#include <ctime>

#include "core/TextView.h"

namespace {

using TextView::Bytes;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kMicrosecondsPerDay = kSecondsPerDay * kMicrosecondsPerSecond;
// Absolute day of 1970-01-01.
constexpr int64_t kAbsoluteDay1970 = 719528;

// Both tables are indexed by month number, so entry 0 is filler. They hold common-year values; the
// functions that read them correct for the leap day.
constexpr uint16_t kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint8_t kDaysIn[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

unsigned CheckedMonth(Month m) {
  const unsigned n = static_cast<uint8_t>(m);
  if (n < 1 || n > 12)
    throw InvalidMonth();
  return n;
}

// CLOCK_MONOTONIC does not jump when the system date is set, so measured laps do not either.
// Nanoseconds are cut to whole microseconds.
int64_t ReadMonotonicMicroseconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMicrosecondsPerSecond + ts.tv_nsec / 1000;
}

} // namespace

// ---- Instants and elapsed time ---------------------------------------------------------------

Instant Instant::Now() noexcept {
  return Instant(static_cast<int64_t>(time(nullptr)) * kMicrosecondsPerSecond);
}

namespace {

int64_t MicrosecondsSince1970(const TimeObject& t) {
  const int64_t days = static_cast<int64_t>(t.date.AbsoluteDay()) - kAbsoluteDay1970;
  int64_t us = TimeArithmetic::SaturatingMultiply(days, kMicrosecondsPerDay);
  us = TimeArithmetic::SaturatingAdd(us, static_cast<int64_t>(t.time.SecondOfDay()) * kMicrosecondsPerSecond);
  // The reading is local, that is UTC plus offset, so the offset comes off: 01:00 on 1970-01-01 at
  // +3600 seconds gives 0.
  return TimeArithmetic::SaturatingSubtract(us, t.zone.Offset().Microseconds());
}

} // namespace

Instant::Instant(const TimeObject& t) : SaturatingTimePoint(MicrosecondsSince1970(t)) {}

TimeMark TimeMark::Now() noexcept {
  // The base is the first reading of the process; the static's initialisation
  // is thread-safe, and every later reading is at least the base.
  static const int64_t base = ReadMonotonicMicroseconds();
  return TimeMark(ReadMonotonicMicroseconds() - base);
}

void Stopwatch::Start() noexcept {
  running_ = true;
  lapStart_ = TimeMark::Now();
}

void Stopwatch::Stop() noexcept {
  total_ += TimeMark::Now() - lapStart_;
  running_ = false;
}

void Stopwatch::Reset() noexcept {
  total_ = TimeInterval::Zero();
  running_ = false;
}

TimeInterval Stopwatch::ElapsedTime() const noexcept {
  // A running lap is added to the result only; total_ stays as it is until Stop folds the lap in,
  // so reading does not disturb the watch.
  if (!running_)
    return total_;
  return total_ + (TimeMark::Now() - lapStart_);
}

// ---- Months and days -------------------------------------------------------------------------

uint8_t DaysIn(Month m, bool leap) {
  const unsigned n = CheckedMonth(m);
  return (leap && n == 2) ? 29 : kDaysIn[n];
}

uint16_t DaysBefore(Month m, bool leap) {
  const unsigned n = CheckedMonth(m);
  return static_cast<uint16_t>(kDaysBefore[n] + ((leap && n >= 3) ? 1 : 0));
}

Month MonthOf(uint16_t dayOfYear, bool leap) {
  unsigned d = dayOfYear;
  // Maps a leap year onto the common-year table. February 28 (58) and 29 (59) both become 58;
  // March 1 (60) becomes 59, which is not below 59 but is below 90, hence March.
  if (leap && d >= 59)
    --d;
  for (unsigned m = 1; m < 12; ++m)
    if (kDaysBefore[m + 1] > d)
      return static_cast<Month>(m);
  return Month::December;
}

namespace {

struct MonthNames {
  UStringRef<UTF8> shortName, fullName, twoDigits;
};

// The views point into string literals, so they stay valid for the whole run. A month outside 1 to
// 12 throws InvalidMonth.
const MonthNames& NamesOf(Month m) {
  static const MonthNames names[12] = {
      {U8("Jan"), U8("January"), U8("01")},   {U8("Feb"), U8("February"), U8("02")},
      {U8("Mar"), U8("March"), U8("03")},     {U8("Apr"), U8("April"), U8("04")},
      {U8("May"), U8("May"), U8("05")},       {U8("Jun"), U8("June"), U8("06")},
      {U8("Jul"), U8("July"), U8("07")},      {U8("Aug"), U8("August"), U8("08")},
      {U8("Sep"), U8("September"), U8("09")}, {U8("Oct"), U8("October"), U8("10")},
      {U8("Nov"), U8("November"), U8("11")},  {U8("Dec"), U8("December"), U8("12")},
  };
  return names[CheckedMonth(m) - 1];
}

struct DayNames {
  UStringRef<UTF8> shortName, fullName;
};

const DayNames& NamesOf(DayOfWeek d) {
  static const DayNames names[7] = {
      {U8("Sun"), U8("Sunday")},    {U8("Mon"), U8("Monday")},   {U8("Tue"), U8("Tuesday")},
      {U8("Wed"), U8("Wednesday")}, {U8("Thu"), U8("Thursday")}, {U8("Fri"), U8("Friday")},
      {U8("Sat"), U8("Saturday")},
  };
  const unsigned n = static_cast<uint8_t>(d);
  if (n > 6)
    throw InvalidDay();
  return names[n];
}

} // namespace

UStringRef<UTF8> MonthToText(Month m) {
  return NamesOf(m).shortName;
}
UStringRef<UTF8> FullNameOfMonth(Month m) {
  return NamesOf(m).fullName;
}
UStringRef<UTF8> MonthToTwoDigits(Month m) {
  return NamesOf(m).twoDigits;
}
UStringRef<UTF8> DayOfWeekToText(DayOfWeek d) {
  return NamesOf(d).shortName;
}
UStringRef<UTF8> FullNameOfDayOfWeek(DayOfWeek d) {
  return NamesOf(d).fullName;
}

DayOfWeek TextToDayOfWeek(const UStringRef<UTF8>& text) {
  for (unsigned d = 0; d < 7; ++d)
    if (NamesOf(static_cast<DayOfWeek>(d)).shortName == text)
      return static_cast<DayOfWeek>(d);
  return DayOfWeek::Sunday;
}

Buffer& operator<<(Buffer& b, Month m) {
  return b << Bytes(MonthToText(m));
}

Buffer& operator<<(Buffer& b, DayOfWeek d) {
  return b << Bytes(DayOfWeekToText(d));
}

// ---- DateRecord ------------------------------------------------------------------------------

uint32_t DateRecord::DaysBefore(uint32_t year) noexcept {
  // Handled apart because year - 1 would wrap around.
  if (year == 0)
    return 0;
  const uint32_t p = year - 1;
  // The quotients count the leap years from 1 to p; the final 1 is the leap day of year 0. For
  // 1970: 719050 + 492 - 19 + 4 + 1 = 719528.
  return 365u * year + p / 4 - p / 100 + p / 400 + 1;
}

uint32_t DateRecord::YearOf(uint32_t absoluteDay) noexcept {
  // Inverts DaysBefore by evening out the leap days, so that a plain division by 365 remains; the
  // order of the steps matters. Day 719528: e = 719527, less 4 is 719523, plus 19 is 719542, less
  // 492 is 719050, and 719050 / 365 = 1970.
  uint32_t e = absoluteDay == 0 ? 0 : absoluteDay - 1;
  e -= e / 146097;
  e += e / 36524;
  return (e - e / 1461) / 365;
}

bool DateRecord::Valid() const noexcept {
  const unsigned m = static_cast<uint8_t>(month);
  // The month is tested before the call to ::DaysIn, which throws InvalidMonth for a bad one; an
  // exception leaving this noexcept function would end the process.
  if (m < 1 || m > 12 || day < 1)
    return false;
  return day <= ::DaysIn(month, IsLeapYear(year));
}

uint16_t DateRecord::DayOfYear() const {
  return static_cast<uint16_t>(day - 1 + ::DaysBefore(month, IsLeapYear(year)));
}

void DateRecord::SetDayOfYear(uint16_t d) {
  const bool leap = IsLeapYear(year);
  month = MonthOf(d, leap);
  day = static_cast<uint8_t>(d + 1 - ::DaysBefore(month, leap));
}

uint32_t DateRecord::AbsoluteDay() const {
  return DaysBefore(year) + DayOfYear();
}

void DateRecord::SetAbsoluteDay(uint32_t a) {
  year = YearOf(a);
  SetDayOfYear(static_cast<uint16_t>(a - DaysBefore(year)));
}

DayOfWeek DateRecord::DayOfWeek() const {
  // Day 0 is a Saturday, number 6, hence the shift. For 1970-01-01, (719528 + 6) % 7 = 4,
  // Thursday.
  return static_cast<::DayOfWeek>((AbsoluteDay() + 6u) % 7u);
}

DateRecord& DateRecord::MoveForward(uint64_t n) {
  SetAbsoluteDay(static_cast<uint32_t>(AbsoluteDay() + n));
  return *this;
}

DateRecord& DateRecord::MoveBack(uint64_t n) {
  SetAbsoluteDay(static_cast<uint32_t>(AbsoluteDay() - n));
  return *this;
}

int32_t DateRecord::operator-(const DateRecord& other) const {
  return static_cast<int32_t>(AbsoluteDay() - other.AbsoluteDay());
}

DateRecord Today(TimeZone zone) {
  return TimeObject(Instant::Now(), zone).date;
}

// ---- TimeOfDay -------------------------------------------------------------------------------

void TimeOfDay::SetSecondOfDay(uint64_t s) noexcept {
  s %= kSecondsPerDay;
  hour = static_cast<uint8_t>(s / 3600);
  minute = static_cast<uint8_t>((s / 60) % 60);
  second = static_cast<uint8_t>(s % 60);
}

TimeOfDay& TimeOfDay::MoveForward(uint64_t n) noexcept {
  SetSecondOfDay(SecondOfDay() + n % kSecondsPerDay);
  return *this;
}

TimeOfDay& TimeOfDay::MoveBack(uint64_t n) noexcept {
  // A whole day is added first so the sum cannot go below zero; SetSecondOfDay takes it off again.
  // Second 10 moved back by 20 gives 86390, 23:59:50.
  SetSecondOfDay(SecondOfDay() + kSecondsPerDay - n % kSecondsPerDay);
  return *this;
}

// ---- TimeZone --------------------------------------------------------------------------------

TimeZone TimeZone::Local() noexcept {
  const time_t now = time(nullptr);
  tm local{};
  tm gmt{};
  localtime_r(&now, &local);
  gmtime_r(&now, &gmt);
  // Both readings are of the same moment, so their difference is the offset in force now, daylight
  // saving included. Absolute days keep it right across New Year: local 00:30 on January 1 against
  // 23:30 GMT on December 31 gives 86400 - 23 * 3600 = 3600.
  const int64_t localDay =
      DateRecord::DaysBefore(static_cast<uint32_t>(local.tm_year + 1900)) + local.tm_yday;
  const int64_t gmtDay = DateRecord::DaysBefore(static_cast<uint32_t>(gmt.tm_year + 1900)) + gmt.tm_yday;
  const int64_t seconds = (localDay - gmtDay) * kSecondsPerDay + (local.tm_hour - gmt.tm_hour) * 3600 +
                          (local.tm_min - gmt.tm_min) * 60 + (local.tm_sec - gmt.tm_sec);
  return TimeZone(static_cast<int32_t>(seconds));
}

// ---- TimeObject ------------------------------------------------------------------------------

namespace {

// The absolute day of 1 January of a year, for the constants below.
constexpr int64_t FirstDayOf(int64_t year) {
  return 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 + 1;
}

// The calendar's range in seconds since 1970: the years whose texts hold four digits, from
// 0000-01-01 00:00:00 to 9999-12-31 23:59:59.
constexpr int64_t kFirstCalendarSecond = -kAbsoluteDay1970 * kSecondsPerDay;
constexpr int64_t kLastCalendarSecond = (FirstDayOf(10000) - kAbsoluteDay1970) * kSecondsPerDay - 1;
static_assert(FirstDayOf(1970) == kAbsoluteDay1970 && kLastCalendarSecond == 253402300799);

// Plain division rounds toward zero; this rounds down for a positive b, so -1 over 1000000 gives
// -1, not 0.
constexpr int64_t FloorDivide(int64_t a, int64_t b) {
  return a / b - ((a % b < 0) ? 1 : 0);
}

} // namespace

TimeObject::TimeObject(Instant i, TimeZone z) : zone(z) {
  // The whole second rounded down: a microsecond before 1970 lies in 1969's last second. The reading
  // saturates at the calendar's ends rather than wrap its unsigned day count.
  const int64_t seconds = FloorDivide(i.Microseconds(), kMicrosecondsPerSecond) + z.Seconds();
  const int64_t reading = std::clamp(seconds, kFirstCalendarSecond, kLastCalendarSecond);
  const int64_t days = FloorDivide(reading, kSecondsPerDay);
  // The clamp keeps this sum between 0 and 3652424, so the cast to unsigned cannot wrap.
  date.SetAbsoluteDay(static_cast<uint32_t>(kAbsoluteDay1970 + days));
  time.SetSecondOfDay(static_cast<uint64_t>(reading - days * kSecondsPerDay));
}

TimeObject& TimeObject::operator+=(long long s) {
  // Whole days rounded toward minus infinity, and a remainder 0 <= r < one day.
  long long days = s / kSecondsPerDay;
  long long r = s % kSecondsPerDay;
  // For s = -1 this gives days = -1 and r = 86399. From 00:00:10 the sum passes one day, so the
  // date steps forward again and the time goes back by 86400 - 86399 = 1 second, to 00:00:09.
  if (r < 0) {
    --days;
    r += kSecondsPerDay;
  }
  date += days;
  if (time.SecondOfDay() + r >= kSecondsPerDay) {
    date += 1;
    time -= static_cast<uint64_t>(kSecondsPerDay - r);
  } else {
    time += static_cast<uint64_t>(r);
  }
  return *this;
}

TimeObject& TimeObject::operator-=(long long s) {
  // The smallest value has no positive counterpart, so its negation would overflow; the move is
  // made in two parts instead.
  if (s == std::numeric_limits<long long>::min()) {
    *this += std::numeric_limits<long long>::max();
    return *this += 1;
  }
  return *this += -s;
}

// Keeps the moment and changes the reading: 12:00 at +3600 becomes 11:00 at 0. The shift needs the
// old offset, so zone is assigned last.
void TimeObject::SetTimeZone(TimeZone z) {
  *this += static_cast<long long>(z.Seconds()) - zone.Seconds();
  zone = z;
}

int64_t TimeObject::operator-(const TimeObject& other) const {
  TimeObject o = other;
  o.SetTimeZone(zone);
  return static_cast<int64_t>(date - o.date) * kSecondsPerDay + (time - o.time);
}

bool TimeObject::operator==(const TimeObject& other) const {
  TimeObject o = other;
  o.SetTimeZone(zone);
  return date == o.date && time == o.time;
}

bool TimeObject::operator<(const TimeObject& other) const {
  TimeObject o = other;
  o.SetTimeZone(zone);
  if (date == o.date)
    return time < o.time;
  return date < o.date;
}

TimeObject NowGMT() {
  return TimeObject(Instant::Now(), TimeZone());
}

TimeObject NowLocalTime() {
  return TimeObject(Instant::Now(), TimeZone::Local());
}

uint64_t NowUnixTime() noexcept {
  return static_cast<uint64_t>((Instant::Now() - Instant::Jan_1_1970_GMT()).Microseconds() / 1000000);
}

// ---- ZonedTimeOfDay --------------------------------------------------------------------------

void ZonedTimeOfDay::SetTimeZone(TimeZone z) noexcept {
  // There is no date to carry into, so a shift past midnight just wraps. In the comparison below,
  // 23:30 at 0 therefore equals 00:30 at +3600.
  time += static_cast<long>(z.Seconds()) - static_cast<long>(zone.Seconds());
  zone = z;
}

bool operator==(ZonedTimeOfDay a, ZonedTimeOfDay b) noexcept {
  a.SetTimeZone(b.zone);
  return a.time == b.time;
}
