/*
 * Checks both directions between time values and their text: writers that fill fixed-capacity
 * strings, and parsers for mail-style dates, times of day, zones and plain digit strings. Values
 * are compared field by field together with the zone, because equal instants can have different
 * readings. Failures are told apart by exception type: text outside the grammar, a date or hour
 * that does not exist, a wrong weekday, or no zone. A cache of GMT text and the local zone are
 * checked against independent answers.
 */
#include "text/TimeText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "core/Numerals.h"
#include "support/TestSupport.h"
#include "support/TimeTestSupport.h"

namespace {

// The length is passed along, so the whole content is compared even if it were to hold a zero
// byte.
template <uint32_t N>
std::string S(const USAsciiStringOfCapacity<N>& s) {
  return std::string(s.CString(), s.Length());
}

UStringRef<UTF8> R(const char* s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s);
  return UStringRef<UTF8>(b, b + std::strlen(s));
}

using TestSupport::D;
using TestSupport::T;

// Same reading and same zone (operator== compares instants only).
void ExpectSameReading(const TimeObject& actual, const TimeObject& expected, const char* text) {
  EXPECT_EQ(actual.date, expected.date) << text;
  EXPECT_EQ(actual.time, expected.time) << text;
  EXPECT_EQ(actual.zone.Seconds(), expected.zone.Seconds()) << text;
}

TEST(TimeTextTest, WritersForTheEpoch) {
  const TimeObject epoch;
  EXPECT_EQ(S(TimeToText(epoch)), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The zone is in seconds east of GMT: -18000 is five hours behind, which takes midnight back to
  // 19:00 on the day before and changes date, weekday and year with it.
  EXPECT_EQ(S(TimeToText(Instant(0), TimeZone(-18000))), "Wed, 31 Dec 1969 19:00:00 -0500");
  EXPECT_EQ(S(DateToText(epoch.date)), "Thu, 01 Jan 1970");
  EXPECT_EQ(S(DateToISO8601Text(epoch.date)), "1970-01-01");
  EXPECT_EQ(S(TimeOfDayToText(epoch.time)), "00:00:00");
  EXPECT_EQ(S(TimeZoneToText(epoch.zone)), "+0000");
  EXPECT_EQ(S(TimeToExcelText(epoch)), "1970-01-01 00:00:00");
  EXPECT_EQ(S(TimeToISO8601Text(epoch)), "1970-01-01T00:00:00+0000");
  EXPECT_EQ(S(ZonedTimeOfDayToText(ZonedTimeOfDay())), "00:00:00 +0000");
}

TEST(TimeTextTest, WritersForOtherValues) {
  const TimeObject t = T(1, 3, 2024, 13, 5, 9, 19800);
  EXPECT_EQ(S(TimeToISO8601Text(t)), "2024-03-01T13:05:09+0530");
  EXPECT_EQ(S(TimeToExcelText(t)), "2024-03-01 13:05:09");
  EXPECT_EQ(S(TimeToText(t)), "Fri, 01 Mar 2024 13:05:09 +0530");
  EXPECT_EQ(S(TimeZoneToText(TimeZone(5430))), "+0130") << "leftover seconds are dropped";
  // Minutes are cut toward zero on both sides of GMT: 5430 seconds are 1 hour, 30 minutes and 30
  // seconds, so the negative zone gives -0130 and not -0131.
  EXPECT_EQ(S(TimeZoneToText(TimeZone(-5430))), "-0130");
  EXPECT_EQ(S(TimeZoneToText(TimeZone(-43200))), "-1200");
  EXPECT_EQ(S(DateToText(D(5, 6, 7))), "Tue, 05 Jun 0007");
  EXPECT_EQ(S(ZonedTimeOfDayToText(ZonedTimeOfDay(TimeOfDay(9, 5, 0), TimeZone(-14400)))), "09:05:00 -0400");
  // A month outside 1 to 12 makes the writer throw; a year of five digits is cut at the capacity.
  EXPECT_THROW(DateToISO8601Text(D(1, 13, 2000)), InvalidMonth);
  // The full text would be 11 characters, "12345-01-01". The string holds 10, so the last digit is
  // lost without an exception.
  EXPECT_EQ(S(DateToISO8601Text(D(1, 1, 12345))), "12345-01-0");
  EXPECT_THROW(TimeToISO8601Text(T(1, 1, 4000000000u, 0, 0, 0)), DataOverflow);
}

TEST(TimeTextTest, TextToTimeAcceptsTheDocumentedForms) {
  // Names match in either case, and the weekday and the seconds may be left out. A two-digit year
  // gets 1900 added, so 70 is 1970 and 05 is 1905, while the three digits 099 mean the year 99.
  // Zone minutes are not held below 60: +0099 is 99 minutes, or 5940 seconds.
  struct Case {
    const char* text;
    TimeObject expected;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 +0000", T(1, 1, 1970, 0, 0, 0)},
      {"THU, 01 JAN 1970 00:00:00 GMT", T(1, 1, 1970, 0, 0, 0)},
      {"thu,01 jan 1970 00:00:00 ut", T(1, 1, 1970, 0, 0, 0)},
      {"01 Jan 1970 00:00 +0000", T(1, 1, 1970, 0, 0, 0)},
      {"1 Jan 70 00:00:00 EST", T(1, 1, 1970, 0, 0, 0, -18000)},
      {"1 Jan 05 00:00:00 PDT", T(1, 1, 1905, 0, 0, 0, -25200)},
      {"1 Jan 099 00:00:00 +0000", T(1, 1, 99, 0, 0, 0)},
      {"29 Feb 2024 23:59:59 -1130", T(29, 2, 2024, 23, 59, 59, -41400)},
      {"01 Jan 1970 12:00:00 +0099", T(1, 1, 1970, 12, 0, 0, 99 * 60)},
      {"\t01 Jan 1970\r\n12:00  cdt ", T(1, 1, 1970, 12, 0, 0, -18000)},
      {"Fri, 01 Mar 2024 13:05:09 +0530", T(1, 3, 2024, 13, 5, 9, 19800)},
  };
  for (const Case& c : cases) {
    TimeObject parsed;
    ASSERT_NO_THROW(parsed = TextToTime(R(c.text))) << c.text;
    ExpectSameReading(parsed, c.expected, c.text);
  }
}

TEST(TimeTextTest, TextToTimeFailures) {
  EXPECT_THROW(TextToTime(R("Fri, 01 Jan 1970 00:00:00 +0000")), WrongDayOfWeek);
  EXPECT_THROW(TextToTime(R("31 Feb 2001 10:00 +0000")), NoSuchDate);
  EXPECT_THROW(TextToTime(R("29 Feb 1900 10:00 +0000")), NoSuchDate);
  EXPECT_THROW(TextToTime(R("01 Jan 1970 24:00 +0000")), NoSuchTimeOfDay);
  EXPECT_THROW(TextToTime(R("01 Jan 1970 23:60 +0000")), NoSuchTimeOfDay);
  EXPECT_THROW(TextToTime(R("01 Jan 1970 12:00:00 Z")), NoTimeZone) << "a military letter gives no zone";
  EXPECT_THROW(TextToTime(R("01 Jan 1970 12:00:00")), NoTimeZone);
  // These fail in the grammar, before any value is checked, which is why they share one exception
  // type. The cases above are well formed and fail on their meaning.
  const char* notInTheLanguage[] = {
      "Thursday, 01 Jan 1970 00:00:00 +0000", // full day name
      "01 Sept 1970 00:00:00 +0000",          // four-letter month
      "01 Jan 1970 00:00:00 +00:00",          // zone with a colon
      "01 Jan 19700 00:00:00 +0000",          // five-digit year
      "01 Jan 1970 00:00:00 +0000 x",         // anything after the zone
      "01 Jan 1970 00:00:00 +0000 +0000",
      "01 Jan 1970 9:05 +0000", // one-digit hour
      "01 Jan 1970 00:00:00 j", // no military "j"
      "01 Foo 1970 00:00:00 +0000",
      "01 Jan 1970 00:00:00 +0000.",
      "01 Jan 1970",
      "",
  };
  for (const char* text : notInTheLanguage)
    EXPECT_THROW(TextToTime(R(text)), ParsingFailure) << text;
}

TEST(TimeTextTest, TextToTimeWithAZone) {
  // The zone passed in serves two purposes. It fills in when the text gives none, as with Z here,
  // and the reading stays 12:00. When the text has its own zone, the instant is kept and
  // converted: 12:00 at +0100 becomes 11:00 at GMT.
  ExpectSameReading(TextToTime(R("01 Jan 1970 12:00:00 Z"), TimeZone(3600)), T(1, 1, 1970, 12, 0, 0, 3600),
                    "Z");
  ExpectSameReading(TextToTime(R("01 Jan 1970 12:00:00 +0100"), TimeZone()), T(1, 1, 1970, 11, 0, 0),
                    "+0100");
  ExpectSameReading(TextToTime(R("01 Jan 1970 00:30:00 +0000"), TimeZone(-3600)),
                    T(31, 12, 1969, 23, 30, 0, -3600), "back over midnight");
}

// Instants beyond the years 0 to 9999 give the text of the range's end: four-digit year, whole zone.
TEST(TimeTextTest, InstantsBeyondTheCalendarWriteItsEnds) {
  EXPECT_EQ(S(TimeToText(Instant::Earliest(), TimeZone())), "Sat, 01 Jan 0000 00:00:00 +0000");
  // The end of the range is applied to the local reading. Five hours west of GMT the result still
  // starts at year 0000, where subtracting the zone afterwards would fall into the year before.
  EXPECT_EQ(S(TimeToText(Instant::Earliest(), TimeZone(-18000))), "Sat, 01 Jan 0000 00:00:00 -0500");
  // This many seconds times a million does not fit in 64 bits, so the case also covers
  // FromSeconds: a wrapped product could land anywhere in the calendar.
  EXPECT_EQ(S(TimeToText(Instant::FromSeconds(-(int64_t{1} << 62)), TimeZone())),
            "Sat, 01 Jan 0000 00:00:00 +0000");
  EXPECT_EQ(S(TimeToText(Instant(std::numeric_limits<int64_t>::max()), TimeZone(3600))),
            "Fri, 31 Dec 9999 23:59:59 +0100");
  EXPECT_EQ(S(TimeToISO8601Text(TimeObject(Instant::Earliest(), TimeZone()))), "0000-01-01T00:00:00+0000");
  // The text of an end reads back as that end.
  const auto text = TimeToText(Instant::Earliest(), TimeZone());
  EXPECT_EQ(Instant(TextToTime(UStringRef<UTF8>(text.begin(), text.end()))).Microseconds(),
            -62167219200LL * 1000000);
}

TEST(TimeTextTest, WrittenTextReadsBack) {
  // Whole seconds only, because the text has no fraction and could not give one back. The values
  // sit on edges: the second before the epoch, the last second of a day, and the start of 29
  // February 2000.
  for (int64_t s : {0LL, -1LL, 86399LL, 951782400LL, 1709298309LL, 4102444799LL}) {
    for (int32_t zone : {0, 3600, -18000, 19800, -41400}) {
      const TimeObject t(Instant(s * 1000000), TimeZone(zone));
      const auto text = TimeToText(t);
      const TimeObject back = TextToTime(UStringRef<UTF8>(text.begin(), text.end()));
      ExpectSameReading(back, t, text.CString());
      EXPECT_TRUE(back == t);
    }
  }
}

// The cache is only a shortcut: every answer is the text TimeToText gives, for repeats, for new instants,
// for going back, and for instants within one second.
TEST(TimeTextTest, TheGMTCacheAnswersAsTimeToText) {
  const int64_t second = 1000000;
  // The order matters, since each answer may depend on the one before. Three instants differ only
  // in their microseconds and share a text. Around the epoch, -1 microsecond belongs to the last
  // second of 1969, though a division toward zero would put it in second 0. The saturated earliest
  // instant comes twice, then the sequence returns to 0.
  const Instant sequence[] = {
      Instant(0),
      Instant(0),
      Instant(second),
      Instant(0),
      Instant(1797157230 * second),
      Instant(1797157230 * second + 999999),
      Instant(1797157230 * second + 1),
      Instant(1797157230 * second),
      Instant(1797157231 * second),
      Instant(-1),
      Instant(-second),
      Instant(-1),
      Instant::Jan_1_1904_GMT(),
      Instant(4102444799 * second + 500000),
      Instant(253402300799 * second),
      Instant::Now(),
      Instant::Now() + TimeInterval(86400 * second),
      Instant::Now(),
      Instant::Earliest(),
      Instant::Earliest(),
      Instant(0),
  };
  GMTTimeTextCache cache;
  for (const Instant& i : sequence) {
    SCOPED_TRACE(i.Microseconds());
    EXPECT_EQ(S(cache.Text(i)), S(TimeToText(i, TimeZone(0))));
  }
  // A fresh cache is not taken for having made the text of its default instant.
  GMTTimeTextCache fresh;
  EXPECT_EQ(S(fresh.Text(Instant())), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(S(fresh.Text(Instant(second))), "Thu, 01 Jan 1970 00:00:01 +0000");
}

TEST(TimeTextTest, DatesAndTimesOfDay) {
  EXPECT_EQ(TextToDate(R("Sat, 29 Feb 2020")), D(29, 2, 2020));
  EXPECT_EQ(TextToDate(R("9 dec 99")), D(9, 12, 1999));
  EXPECT_THROW(TextToDate(R("Sun, 29 Feb 2020")), WrongDayOfWeek);
  EXPECT_THROW(TextToDate(R("30 Feb 2020")), NoSuchDate);
  EXPECT_THROW(TextToDate(R("29 Feb 2020 00:00")), ParsingFailure);

  // A one-digit hour is accepted here, although the full form above refuses "9:05"; minutes need
  // two digits in both.
  EXPECT_EQ(TextToTimeOfDay(R("9:05")), TimeOfDay(9, 5, 0));
  EXPECT_EQ(TextToTimeOfDay(R("23:59:59")), TimeOfDay(23, 59, 59));
  EXPECT_THROW(TextToTimeOfDay(R("24:00")), NoSuchTimeOfDay);
  EXPECT_THROW(TextToTimeOfDay(R("9:5")), ParsingFailure);
  EXPECT_THROW(TextToTimeOfDay(R("09:05 +0000")), ParsingFailure);

  const ZonedTimeOfDay z = TextToZonedTimeOfDay(R("9:05 -0500"));
  EXPECT_EQ(z.time, TimeOfDay(9, 5, 0));
  EXPECT_EQ(z.zone.Seconds(), -18000);
  EXPECT_EQ(TextToZonedTimeOfDay(R("12:00:30 pst")).zone.Seconds(), -28800);
  EXPECT_THROW(TextToZonedTimeOfDay(R("12:00 z")), NoTimeZone);
  const ZonedTimeOfDay local = TextToZonedTimeOfDay(R("12:00"), TimeZone(3600));
  EXPECT_EQ(local.time, TimeOfDay(12, 0, 0));
  EXPECT_EQ(local.zone.Seconds(), 3600);
  // Half past midnight at +0100 is 23:30 GMT on the day before. There is no date to carry, so the
  // hour simply wraps.
  const ZonedTimeOfDay converted = TextToZonedTimeOfDay(R("00:30 +0100"), TimeZone());
  EXPECT_EQ(converted.time, TimeOfDay(23, 30, 0));
  EXPECT_EQ(converted.zone.Seconds(), 0);
}

TEST(TimeTextTest, KeywordTableIsSortedAndComplete) {
  const TokenTable<TimeParsingAction>& table = TimeLexer::ReservedWords();
  EXPECT_EQ(table.RowCount(), 54u);
  // Strictly rising order also rules out duplicate words. The bound row + 1 keeps the second row
  // of the last pair inside the table.
  for (const auto* row = table.begin(); row + 1 < table.end(); ++row)
    EXPECT_LT(std::strcmp(row[0].text, row[1].text), 0) << row[0].text;
  EXPECT_EQ(table.Default().partOfSpeech, TimeLanguage::End);
  EXPECT_EQ(table.LookFor(ConstData("j")), nullptr);
  ASSERT_NE(table.LookFor(ConstData("k")), nullptr);
  // With j left out, k is the tenth letter and stands for ten hours, 36000 seconds. The table has
  // this value even though the parser reports no zone for a military letter.
  EXPECT_EQ(table.LookFor(ConstData("k"))->value, 36000);
  EXPECT_EQ(table.LookFor(ConstData("y"))->value, -43200);
}

TEST(TimeTextTest, DigitForm) {
  // The length selects the fields: 8 digits give the date, and 10, 12 and 14 add hour, minute and
  // second. Fields that are not there are zero, and the zone comes from the argument.
  const TimeObject d = Text_YYYYMMDDhhmm_ToTimeObject(R("20240229"), TimeZone(3600));
  ExpectSameReading(d, T(29, 2, 2024, 0, 0, 0, 3600), "date only");
  ExpectSameReading(Text_YYYYMMDDhhmm_ToTimeObject(R("2024022913"), TimeZone()), T(29, 2, 2024, 13, 0, 0),
                    "hour");
  ExpectSameReading(Text_YYYYMMDDhhmm_ToTimeObject(R("202402291305"), TimeZone()), T(29, 2, 2024, 13, 5, 0),
                    "minute");
  ExpectSameReading(Text_YYYYMMDDhhmm_ToTimeObject(R("20240229130509"), TimeZone()), T(29, 2, 2024, 13, 5, 9),
                    "second");
  // Nine digits end in the middle of the hour, and no digits lack even the date; both are refused
  // for their length.
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("202402291"), TimeZone()), InvalidTime);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R(""), TimeZone()), InvalidTime);
  // Fields are checked for range.
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("20241399"), TimeZone()), NoSuchDate);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("20241301"), TimeZone()), NoSuchDate);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("20240132"), TimeZone()), NoSuchDate);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("20230229"), TimeZone()), NoSuchDate);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("2024010124"), TimeZone()), NoSuchTimeOfDay);
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("20240101006000"), TimeZone()), NoSuchTimeOfDay);
  // Eight characters pass the length check, so the x is found when the month is read as a number.
  EXPECT_THROW(Text_YYYYMMDDhhmm_ToTimeObject(R("2024x101"), TimeZone()), NotANumeral);
}

// Runs in a child process, so that the changed TZ does not reach the other tests. Its result is a
// number: 0 for success and a different one for each failed step, which tells where it went wrong.
int LocalTimeTextInZone(void*) {
  tzset();
  // Read a written local time back and compare with the C library's own breakdown.
  const time_t now = time(nullptr);
  // Working in whole seconds lets the written text, which has no fraction, give back the same
  // instant at the end.
  tm parts{};
  localtime_r(&now, &parts);
  const TimeObject local(Instant(static_cast<int64_t>(now) * 1000000), TimeZone::Local());
  if (local.zone.Seconds() != parts.tm_gmtoff)
    return 2;
  if (local.time.hour != parts.tm_hour || local.time.minute != parts.tm_min ||
      local.date.day != parts.tm_mday)
    return 3;
  const auto text = TimeToText(local);
  const TimeObject back = TextToTime(UStringRef<UTF8>(text.begin(), text.end()));
  if (Instant(back).Microseconds() != static_cast<int64_t>(now) * 1000000)
    return 4;
  return 0;
}

TEST(TimeTextTest, LocalTimesInRealZones) {
  // The two zones cover different risks: New York changes between standard and daylight time, and
  // Kolkata has an offset of five and a half hours, so the minutes of the zone matter.
  EXPECT_EQ(TestSupport::RunInChild({"TZ=America/New_York"}, LocalTimeTextInZone, nullptr), 0);
  EXPECT_EQ(TestSupport::RunInChild({"TZ=Asia/Kolkata"}, LocalTimeTextInZone, nullptr), 0);
}

} // namespace
