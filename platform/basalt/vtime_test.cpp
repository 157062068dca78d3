/*
 * Tests VTime as a calendar (fields, day numbers and week days checked against known Unix times
 * and a walk over every date), its arithmetic and ordering, its local-time conversions in a fixed
 * zone, its XML, JSON and RFC 822 text forms, and its value, stream and flat forms. Small helpers
 * read and build times and compare all seven fields at once. Tests that depend on local time run
 * under a fixture that sets TZ to Paris and restores it afterwards, because the results depend on
 * the zone's offsets.
 */
#include "platform/basalt/vtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace {

// All seven broken-down fields of a time, so one EXPECT_EQ compares a whole reading and prints it
// on mismatch.
struct Fields {
  sLONG year, month, day, hour, minute, second, ms;
  // The defaulted equality compares every field, which gtest needs for EXPECT_EQ on two Fields.
  bool operator==(const Fields&) const = default;
};

Fields UTCFields(const VTime& t) {
  Fields f;
  t.GetUTCTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms);
  return f;
}

Fields LocalFields(const VTime& t) {
  Fields f;
  t.GetLocalTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms);
  return f;
}

// Builds a UTC time and fails the current test when the fields are refused; the returned time is
// then still null, so later checks fail too.
VTime UTC(sLONG year, sLONG month, sLONG day, sLONG hour = 0, sLONG minute = 0, sLONG second = 0, sLONG ms = 0) {
  VTime t;
  EXPECT_TRUE(t.FromUTCTime(year, month, day, hour, minute, second, ms));
  return t;
}

// The XML text as UTF-8, so it compares directly against string literals; a null time gives "".
std::string XML(const VTime& t, uLONG options = XML_TIME_DEFAULT) {
  VString s;
  t.GetXMLString(s, options);
  return s.ToUTF8();
}

// Sets TZ to Paris for the test's lifetime and puts the previous zone back. Without the zone
// database (no tzdata package) the same rules are given in POSIX form, which lacks only the history.
class TimeLocalZone : public ::testing::Test {
 protected:
  // Saves any TZ, chooses the zone database name when Paris's file is readable, and calls tzset so
  // the C library reads the new TZ.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) fOldZone = old;
    fHasHistory = access("/usr/share/zoneinfo/Europe/Paris", R_OK) == 0;
    // The POSIX fallback holds the same winter and summer offsets and switch days, but not Paris's
    // historical offsets.
    setenv("TZ", fHasHistory ? "Europe/Paris" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // Restores TZ (or removes it when there was none) and calls tzset again, so tests run later do
  // not see Paris.
  void TearDown() override {
    if (fOldZone)
      setenv("TZ", fOldZone->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Tests of historical offsets skip themselves when this is false.
  bool fHasHistory = false;  // the zone database knows Paris's offsets before 1911

 private:
  // Empty when TZ was unset, which TearDown must tell apart from a TZ set to an empty string.
  std::optional<std::string> fOldZone;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calendar

TEST(TimeCalendar, KnownInstantsAndWeekDays) {
  // One instant given as UTC fields, with its independently known Unix milliseconds and week day.
  struct Case {
    Fields utc;
    sLONG8 unixMs;
    sLONG weekDay;  // 0 Sunday
  };
  // Cover the first instant, the first day of the Gregorian reform, 1 March of 1900 (not a leap
  // year) and 2000 (a leap year), the Unix epoch, 29 February 2400 and the last instant.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, -62135596800000, 1},
      {{1582, 10, 15, 0, 0, 0, 0}, -12219292800000, 5},
      {{1900, 3, 1, 0, 0, 0, 0}, -2203891200000, 4},
      {{1970, 1, 1, 0, 0, 0, 0}, 0, 4},
      {{2000, 3, 1, 0, 0, 0, 0}, 951868800000, 3},
      {{2020, 1, 5, 23, 30, 0, 0}, 1578267000000, 0},
      {{2400, 2, 29, 0, 0, 0, 0}, 13574563200000, 2},
      {{9999, 12, 31, 23, 59, 59, 999}, 253402300799999, 5},
  };
  // Each case goes both ways: fields to Unix milliseconds and week day, then Unix milliseconds
  // back to an equal time.
  for (const Case& c : cases) {
    VTime t = UTC(c.utc.year, c.utc.month, c.utc.day, c.utc.hour, c.utc.minute, c.utc.second, c.utc.ms);
    EXPECT_EQ(t.GetUnixMilliseconds(), c.unixMs) << c.utc.year;
    EXPECT_EQ(t.GetWeekDay(), c.weekDay) << c.utc.year;
    EXPECT_EQ(UTCFields(t), c.utc);
    VTime back;
    ASSERT_TRUE(back.FromUnixMilliseconds(c.unixMs));
    EXPECT_EQ(back, t);
  }
  // The internal count starts at the first instant, so it is 0 there.
  EXPECT_EQ(UTC(1, 1, 1).GetMilliseconds(), 0);
}

TEST(TimeCalendar, EveryDayOfTheRangeFollowsTheLastOne) {
  // Walks the whole calendar: each date must be exactly one day after the previous one and read
  // back as the same fields, which pins leap years (1900 no, 2000 and 2400 yes) everywhere.
  static const sLONG kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The millisecond count of each midnight, kept by the test itself at 86400000 per day from 0.
  sLONG8 expected = 0;
  // About 3.65 million dates; the ASSERTs stop at the first mismatch instead of flooding the
  // output.
  for (sLONG year = 1; year <= 9999; ++year) {
    // The Gregorian leap rule, written out here so the expected counts do not depend on the code
    // under test.
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    for (sLONG month = 1; month <= 12; ++month) {
      sLONG days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
      for (sLONG day = 1; day <= days; ++day) {
        VTime t;
        ASSERT_TRUE(t.FromUTCTime(year, month, day, 0, 0, 0, 0)) << year << "-" << month << "-" << day;
        ASSERT_EQ(t.GetMilliseconds(), expected) << year << "-" << month << "-" << day;
        ASSERT_EQ(UTCFields(t), (Fields{year, month, day, 0, 0, 0, 0}));
        expected += 86400000;
      }
    }
  }
}

TEST(TimeCalendar, DayNumbersOfAnyYearCarryFieldsOver) {
  // The same days as a time's, and the calendar goes on beyond a time's range in both directions.
  EXPECT_EQ(VTime::DaysFromDate(1, 1, 1), 0);
  // Day numbers and a time's count share their origin, so days × 86400000 is the count at that
  // midnight.
  EXPECT_EQ(VTime::DaysFromDate(2020, 1, 5) * 86400000, UTC(2020, 1, 5).GetMilliseconds());
  // Day numbers go on past 9999, where a time cannot.
  EXPECT_EQ(VTime::DaysFromDate(10000, 1, 1), VTime::DaysFromDate(9999, 12, 31) + 1);
  // The day before 0001-01-01 is 0000-12-31, day -1.
  EXPECT_EQ(VTime::DaysFromDate(0, 12, 31), -1);
  EXPECT_EQ(VTime::DaysFromDate(0, 3, 1) - VTime::DaysFromDate(0, 2, 28), 2);  // year 0 is a leap year
  // A date that may be out of range and the normalized date it must read back as.
  struct Case {
    sLONG8 year;
    sLONG month, day;
    sLONG8 shownYear;
    sLONG shownMonth, shownDay;
  } cases[] = {
      {2020, 13, 1, 2021, 1, 1},  {2020, 0, 1, 2019, 12, 1},   {2020, -11, 1, 2019, 1, 1},
      {2020, 3, 0, 2020, 2, 29},  {2019, 2, 29, 2019, 3, 1},   {2020, 4, 31, 2020, 5, 1},
      {2020, 1, -30, 2019, 12, 1}, {22000, 12, 31, 22000, 12, 31}, {32767, 24, 1, 32768, 12, 1},
  };
  // The round trip through a day number shows how each carry lands: month -11 of 2020 is eleven
  // months before January 2020, January 2019; day -30 of January 2020 is thirty days before 31
  // December 2019, 1 December 2019; month 24 of 32767 is December 32768.
  for (const Case& c : cases) {
    sLONG8 year;
    sLONG month, day;
    VTime::DateFromDays(VTime::DaysFromDate(c.year, c.month, c.day), year, month, day);
    EXPECT_EQ(year, c.shownYear) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(month, c.shownMonth) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(day, c.shownDay) << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(VTime::WeekDayFromDays(0), 1);                               // 0001-01-01, a Monday
  EXPECT_EQ(VTime::WeekDayFromDays(VTime::DaysFromDate(2020, 1, 5)), 0);  // a Sunday
  // Day -1 is the day before a Monday, so it is a Sunday; this needs a modulo that stays in 0-6
  // for negative days.
  EXPECT_EQ(VTime::WeekDayFromDays(-1), 0);
}

TEST(TimeCalendar, RefusesFieldsOutOfRangeAndKeepsTheValue) {
  // Each field just past a bound, the years just outside the range, 31 April and 29 February in
  // years that are not leap years.
  const Fields bad[] = {
      {0, 12, 31, 0, 0, 0, 0},    {10000, 1, 1, 0, 0, 0, 0}, {2020, 0, 1, 0, 0, 0, 0},
      {2020, 13, 1, 0, 0, 0, 0},  {2020, 1, 0, 0, 0, 0, 0},  {2020, 4, 31, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0},  {2100, 2, 29, 0, 0, 0, 0}, {2020, 1, 1, 24, 0, 0, 0},
      {2020, 1, 1, 0, 60, 0, 0},  {2020, 1, 1, 0, 0, 60, 0}, {2020, 1, 1, 0, 0, 0, 1000},
      {2020, 1, 1, -1, 0, 0, 0},
  };
  VTime t = UTC(2020, 1, 5);
  // Both setters must refuse every bad field set, and neither may change t.
  for (const Fields& f : bad) {
    EXPECT_FALSE(t.FromUTCTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms)) << f.year << "-" << f.month;
    EXPECT_FALSE(t.FromLocalTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms));
  }
  EXPECT_EQ(t, UTC(2020, 1, 5));
  EXPECT_TRUE(t.FromUTCTime(2000, 2, 29));
  EXPECT_TRUE(t.FromUTCTime(2400, 2, 29));
  EXPECT_TRUE(t.FromUTCTime(1582, 10, 10));  // proleptic: the days the reform skipped exist
  // The raw count is bounded too: one below the first instant and one past the last.
  EXPECT_FALSE(t.FromMilliseconds(-1));
  EXPECT_FALSE(t.FromMilliseconds(UTC(9999, 12, 31, 23, 59, 59, 999).GetMilliseconds() + 1));
  // A Unix count this large would overflow if it were shifted to the internal origin; it must
  // still be refused.
  EXPECT_FALSE(t.FromUnixMilliseconds(INT64_MAX));
}

TEST(TimeArithmetic, AddsWithinTheRangeOnly) {
  VTime t = UTC(2000, 2, 28);
  EXPECT_TRUE(t.AddDays(1));
  EXPECT_EQ(t, UTC(2000, 2, 29));
  // 1900 is not a leap year, so one day after 28 February is 1 March.
  t = UTC(1900, 2, 28);
  EXPECT_TRUE(t.AddDays(1));
  EXPECT_EQ(t, UTC(1900, 3, 1));
  // A negative step crosses back over midnight into the previous day.
  EXPECT_TRUE(t.AddMilliseconds(-1));
  EXPECT_EQ(t, UTC(1900, 2, 28, 23, 59, 59, 999));

  VTime last = UTC(9999, 12, 31, 12);
  EXPECT_FALSE(last.AddDays(1));
  // A day count whose conversion to milliseconds would overflow must still be refused, leaving the
  // time unchanged.
  EXPECT_FALSE(last.AddDays(INT64_MAX));
  EXPECT_EQ(last, UTC(9999, 12, 31, 12));
  VTime first = UTC(1, 1, 1);
  EXPECT_FALSE(first.AddMilliseconds(-1));
  EXPECT_FALSE(first.AddMilliseconds(INT64_MIN));
  EXPECT_EQ(first.GetMilliseconds(), 0);

  // A null time takes no arithmetic and stays null.
  VTime null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(null.AddDays(1));
  EXPECT_TRUE(null.IsNull());
}

TEST(TimeArithmetic, SubstractAndCompare) {
  VTime a = UTC(2020, 1, 5, 23, 30);
  VTime b = UTC(2020, 1, 4, 22, 29, 59, 500);
  // From 2020-01-04 22:29:59.500 to 2020-01-05 23:30:00 is one day, one hour and half a second.
  EXPECT_EQ(a.Substract(b).ConvertToMilliseconds(), 86400000 + 3600000 + 500);
  EXPECT_EQ(b.Substract(a).ConvertToMilliseconds(), -(86400000 + 3600000 + 500));
  // A difference with a null time is null, not a count from 0.
  EXPECT_TRUE(a.Substract(VTime()).IsNull());

  VTime null;
  EXPECT_LT(b, a);
  EXPECT_LT(null, UTC(1, 1, 1));  // null sorts first, even before the first instant
  EXPECT_EQ(null, VTime());
  // A null time and the first instant both hold 0, yet they are not equal.
  EXPECT_NE(null, UTC(1, 1, 1));
  EXPECT_GE(a, a);
}

TEST(TimeArithmetic, NowIsCurrent) {
  // std::time truncates to whole seconds, so Now cannot be earlier; the 60 s upper bound leaves
  // room for a slow run.
  sLONG8 before = sLONG8(std::time(nullptr)) * 1000;
  VTime now = VTime::Now();
  EXPECT_FALSE(now.IsNull());
  EXPECT_GE(now.GetUnixMilliseconds(), before);
  EXPECT_LT(now.GetUnixMilliseconds(), before + 60000);
}

// ---------------------------------------------------------------------------------------------
// Local time (Paris: UTC+1 in winter, +2 in summer; clocks go forward at 01:00 UTC on the last
// Sunday of March and back at 01:00 UTC on the last Sunday of October)

TEST_F(TimeLocalZone, ConvertsWithTheOffsetOfTheSeason) {
  // 23:30 UTC at +1 is 00:30 on the next local day.
  VTime winter = UTC(2020, 1, 5, 23, 30);
  EXPECT_EQ(LocalFields(winter), (Fields{2020, 1, 6, 0, 30, 0, 0}));
  EXPECT_EQ(winter.GetLocalOffset(), 3600);
  // In July the offset is +2, and the milliseconds carry through unchanged.
  VTime summer = UTC(2020, 7, 1, 12, 0, 0, 250);
  EXPECT_EQ(LocalFields(summer), (Fields{2020, 7, 1, 14, 0, 0, 250}));

  // FromLocalTime is the inverse in both seasons.
  VTime t;
  ASSERT_TRUE(t.FromLocalTime(2020, 7, 1, 14, 0, 0, 250));
  EXPECT_EQ(t, summer);
  ASSERT_TRUE(t.FromLocalTime(2020, 1, 6, 0, 30));
  EXPECT_EQ(t, winter);
}

TEST_F(TimeLocalZone, DaylightSavingTransitions) {
  VTime t;
  // Spring forward on 2021-03-28: 02:00-02:59 local does not exist and moves past the gap.
  ASSERT_TRUE(t.FromLocalTime(2021, 3, 28, 1, 59, 59));
  EXPECT_EQ(t, UTC(2021, 3, 28, 0, 59, 59));
  // 02:30 does not exist; moved forward by the one-hour gap it is 03:30 at +2, which is 01:30 UTC.
  ASSERT_TRUE(t.FromLocalTime(2021, 3, 28, 2, 30));
  EXPECT_EQ(t, UTC(2021, 3, 28, 1, 30));
  EXPECT_EQ(LocalFields(t), (Fields{2021, 3, 28, 3, 30, 0, 0}));
  // The first valid wall time after the gap, 03:00 at +2.
  ASSERT_TRUE(t.FromLocalTime(2021, 3, 28, 3, 0));
  EXPECT_EQ(t, UTC(2021, 3, 28, 1, 0));

  // Fall back on 2021-10-31: 02:00-02:59 local happens twice; the first is taken.
  ASSERT_TRUE(t.FromLocalTime(2021, 10, 31, 2, 30));
  EXPECT_EQ(t, UTC(2021, 10, 31, 0, 30));
  // The second pass at 01:30 UTC shows the same wall clock.
  EXPECT_EQ(LocalFields(UTC(2021, 10, 31, 1, 30)), (Fields{2021, 10, 31, 2, 30, 0, 0}));
  // After the repeated hour the offset is +1 again.
  ASSERT_TRUE(t.FromLocalTime(2021, 10, 31, 3, 0));
  EXPECT_EQ(t, UTC(2021, 10, 31, 2, 0));

  // Every hour of the year goes to local time and back, except the second pass of the repeated hour.
  VTime hour = UTC(2021, 1, 1);
  int differing = 0;
  // The step is in the increment expression, so each pass sees the next hour.
  for (int i = 0; i < 365 * 24; ++i, hour.AddMilliseconds(3600000)) {
    Fields f = LocalFields(hour);
    ASSERT_TRUE(t.FromLocalTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ms));
    // Only 01:00 UTC on 31 October (02:00 local, second pass) maps back to a different instant,
    // the first pass an hour earlier.
    if (t != hour) {
      ++differing;
      EXPECT_EQ(hour, UTC(2021, 10, 31, 1));
    }
  }
  EXPECT_EQ(differing, 1);
}

TEST_F(TimeLocalZone, LocalTextKeepsTheInstant) {
  EXPECT_EQ(XML(UTC(2020, 1, 5, 23, 30), XML_TIME_LOCAL), "2020-01-06T00:30:00+01:00");
  EXPECT_EQ(XML(UTC(2020, 7, 1, 12, 0, 0, 5), XML_TIME_LOCAL | XML_TIME_WITH_MILLISECONDS),
            "2020-07-01T14:00:00.005+02:00");
  EXPECT_EQ(XML(UTC(2020, 1, 5, 23, 30), XML_TIME_LOCAL | XML_TIME_DATE_ONLY), "2020-01-06");
  // In 1900 Paris was 9 min 21 s ahead of UTC: the text can only carry whole minutes, so the
  // wall clock written goes with "+00:09" and the text still reads back as the same instant.
  if (!fHasHistory) GTEST_SKIP() << "no zone database (tzdata) for the historical offset";
  VTime old = UTC(1900, 6, 1, 12);
  // 12:00 UTC at +00:09 is written as 12:09:00; the extra 21 seconds are left out of both the
  // clock and the offset.
  EXPECT_EQ(XML(old, XML_TIME_LOCAL), "1900-06-01T12:09:00+00:09");
  VTime back;
  // Reading the text subtracts the same nine minutes, giving back 12:00 UTC exactly.
  ASSERT_TRUE(back.FromXMLString(VString(XML(old, XML_TIME_LOCAL))));
  EXPECT_EQ(back, old);
}

// ---------------------------------------------------------------------------------------------
// Text forms

// The JSON text written straight into a buffer is the general writer's form with milliseconds, for
// the ends of the range, padded fields and a null time.
TEST(TimeText, JSONTextIsTheXMLFormWithMilliseconds) {
  // The ends of the range, fields that need padding (year 999 as "0999", 7 ms as "007", 90 ms as
  // "090"), a leap day and a null time.
  std::vector<VTime> times = {UTC(1, 1, 1),           UTC(9999, 12, 31, 23, 59, 59, 999), UTC(2020, 1, 5, 23, 30, 0, 7),
                              UTC(999, 9, 9, 9, 9, 9, 90), UTC(2024, 2, 29, 12, 0, 1, 100), VTime()};
  for (const VTime& t : times) {
    std::string expected = XML(t, XML_TIME_WITH_MILLISECONDS);
    // The buffer has exactly the room the contract names, so any extra unit written would overrun
    // it.
    UniChar text[VTime::kJSONTextLength];
    // For the null time the length is 0, making the string empty like the XML form of a null time.
    VIndex length = t.GetJSONText(text);
    EXPECT_EQ(VString(text, length).ToUTF8(), expected);
    VString s;
    t.GetJSONString(s);
    EXPECT_EQ(s.ToUTF8(), expected);
  }
}

TEST(TimeText, WritesXMLJSONAndRfc822) {
  VTime t = UTC(2020, 1, 5, 23, 30, 0, 123);
  EXPECT_EQ(XML(t), "2020-01-05T23:30:00Z");
  EXPECT_EQ(XML(t, XML_TIME_WITH_MILLISECONDS), "2020-01-05T23:30:00.123Z");
  EXPECT_EQ(XML(t, XML_TIME_DATE_ONLY), "2020-01-05");
  // Year 1 is padded to four digits.
  EXPECT_EQ(XML(UTC(1, 1, 1)), "0001-01-01T00:00:00Z");

  VString s;
  UTC(2020, 1, 5, 23, 30).GetJSONString(s);
  EXPECT_EQ(s.ToUTF8(), "2020-01-05T23:30:00.000Z");
  t.GetRfc822String(s);
  EXPECT_EQ(s.ToUTF8(), "Sun, 05 Jan 2020 23:30:00 GMT");
  // The last whole second of the range, with its week day computed for the Friday.
  UTC(9999, 12, 31, 23, 59, 59).GetRfc822String(s);
  EXPECT_EQ(s.ToUTF8(), "Fri, 31 Dec 9999 23:59:59 GMT");

  // A null time gives an empty text in each form.
  VTime null;
  null.GetRfc822String(s);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(XML(null), "");
}

TEST(TimeText, ReadsXMLForms) {
  struct Case {
    const char* text;
    VTime expected;
  };
  // Accepted variants: a fraction of any length with "." or ",", lowercase "t" and "z", zones with
  // and without a colon or minutes, surrounding white space, a text without a zone read as UTC,
  // and zones that land exactly on the first instant.
  const Case cases[] = {
      {"2020-01-05T23:30:00Z", UTC(2020, 1, 5, 23, 30)},
      {"2020-01-05T23:30:00.123+01:00", UTC(2020, 1, 5, 22, 30, 0, 123)},
      {"2020-01-05", UTC(2020, 1, 5)},
      {"2020-01-05T23:30:00", UTC(2020, 1, 5, 23, 30)},
      {"2020-01-05T23:30Z", UTC(2020, 1, 5, 23, 30)},
      {"2020-01-05t23:30:00.5z", UTC(2020, 1, 5, 23, 30, 0, 500)},
      {"2020-01-05T23:30:00,987654-0230", UTC(2020, 1, 6, 2, 0, 0, 987)},
      {"2020-01-05T23:30:00-05", UTC(2020, 1, 6, 4, 30)},
      {"  2020-02-29T00:00:00Z\n", UTC(2020, 2, 29)},
      {"0001-01-01T00:00:00Z", UTC(1, 1, 1)},
      {"0001-01-01T01:00:00+01:00", UTC(1, 1, 1)},
      {"9999-12-31T23:59:59.999Z", UTC(9999, 12, 31, 23, 59, 59, 999)},
  };
  for (const Case& c : cases) {
    VTime t;
    EXPECT_TRUE(t.FromXMLString(VString(c.text))) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
}

TEST(TimeText, RefusesBadXMLAndKeepsTheValue) {
  // Each text breaks one rule: digit counts, a missing or wrong separator, an empty fraction, a
  // doubled zone, offset or field values out of range, trailing text, a sign on the year, or
  // digits outside ASCII.
  const char* bad[] = {
      "",
      "garbage",
      "2020-1-05",
      "20200-01-05",
      "2020-01-05T",
      "2020-01-05 23:30:00Z",
      "2020-01-05T23:30:00ZZ",
      "2020-01-05T23:30:00.Z",
      "2020-01-05T23:30:00+1:00",
      "2020-01-05T23:30:00+24:00",
      "2020-01-05T23:30:00+01:60",
      "2020-13-05T23:30:00Z",
      "2019-02-29",
      "2020-01-05T24:00:00Z",
      "2020-01-05T23:60:00Z",
      "2020-01-05T23:30:60Z",
      "0000-12-31",
      "0001-01-01T00:00:00+00:01",  // before the first instant once in UTC
      "9999-12-31T23:59:59-00:01",  // after the last
      "2020-01-05T23:30:00Z trailing",
      "-2020-01-05",
      "２０２０-01-05",  // full-width digits
  };
  // Each refusal must leave this value untouched.
  VTime t = UTC(2000, 1, 1);
  for (const char* text : bad) {
    EXPECT_FALSE(t.FromXMLString(VString(text))) << text;
    EXPECT_EQ(t, UTC(2000, 1, 1)) << text;
  }
}

TEST(TimeText, XMLRoundTripsForEveryOption) {
  // Before the Unix epoch, so negative Unix counts are written and read; the 7 ms show whether the
  // fraction survives.
  VTime t = UTC(1969, 12, 31, 23, 59, 58, 7);
  // XML_TIME_LOCAL here uses whatever zone the process has, since this test has no fixture.
  for (uLONG options : std::initializer_list<uLONG>{XML_TIME_DEFAULT, XML_TIME_WITH_MILLISECONDS, XML_TIME_LOCAL,
                        XML_TIME_LOCAL | XML_TIME_WITH_MILLISECONDS}) {
    VTime back;
    ASSERT_TRUE(back.FromXMLString(VString(XML(t, options)))) << XML(t, options);
    bool exact = (options & XML_TIME_WITH_MILLISECONDS) != 0;
    // Without milliseconds the fraction is dropped, not rounded: 58.007 s reads back as 58 s.
    EXPECT_EQ(back, exact ? t : UTC(1969, 12, 31, 23, 59, 58)) << XML(t, options);
  }
}

TEST(TimeText, ReadsAndRefusesRfc822) {
  struct Case {
    const char* text;
    // The UTC fields the text must give, or empty when it must be refused.
    std::optional<Fields> utc;  // none: refused
  };
  // Accepted: a one-digit day without seconds, names in any case, a numeric offset, a North
  // American zone (18:30 EST is 23:30 UTC) and two-digit years (20 as 2020, 99 as 1999). Refused:
  // a wrong week day, a long month name, 31 February, no zone, an unlisted zone, hour 25, a
  // missing comma, a three-digit year and "+01" without minutes.
  const Case cases[] = {
      {"Sun, 05 Jan 2020 23:30:00 GMT", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"5 Jan 2020 23:30 GMT", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"sun, 05 JAN 2020 23:30:00 UTC", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"Mon, 06 Jan 2020 00:30:00 +0100", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"Sun, 05 Jan 2020 18:30:00 EST", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"Sun, 05 Jan 20 23:30:00 GMT", Fields{2020, 1, 5, 23, 30, 0, 0}},
      {"Fri, 31 Dec 99 00:00:00 Z", Fields{1999, 12, 31, 0, 0, 0, 0}},
      {"Mon, 05 Jan 2020 23:30:00 GMT", std::nullopt},  // 5 January 2020 was a Sunday
      {"Sun, 05 Janu 2020 23:30:00 GMT", std::nullopt},
      {"Sun, 31 Feb 2020 23:30:00 GMT", std::nullopt},
      {"Sun, 05 Jan 2020 23:30:00", std::nullopt},
      {"Sun, 05 Jan 2020 23:30:00 CET", std::nullopt},
      {"Sun, 05 Jan 2020 25:30:00 GMT", std::nullopt},
      {"Sun 05 Jan 2020 23:30:00 GMT", std::nullopt},
      {"Sun, 05 Jan 202 23:30:00 GMT", std::nullopt},
      {"Sun, 05 Jan 2020 23:30:00 +01", std::nullopt},
      {"2020-01-05T23:30:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a refused text can be checked for leaving the value unchanged.
    VTime t = UTC(2000, 1, 1);
    bool ok = t.FromRfc822String(VString(c.text));
    EXPECT_EQ(ok, c.utc.has_value()) << c.text;
    EXPECT_EQ(UTCFields(t), c.utc.value_or(Fields{2000, 1, 1, 0, 0, 0, 0})) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// As a value

TEST(TimeValue, StreamsConvertsAndClones) {
  VTime t = UTC(2020, 1, 5, 23, 30, 0, 123);
  VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_EQ(t.WriteToStream(&stream), VE_OK);
  stream.CloseWriting();
  // The stream form is the eight bytes of the count and nothing more.
  ASSERT_EQ(stream.GetSize(), 8);
  VTime back;
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  EXPECT_EQ(back.ReadFromStream(&stream), VE_OK);
  stream.CloseReading();
  EXPECT_EQ(back, t);

  unsigned char flat[8];
  // WriteToPtr and LoadFromPtr return the position just past the eight bytes they used.
  EXPECT_EQ(t.WriteToPtr(flat), flat + 8);
  VTime loaded;
  EXPECT_EQ(loaded.LoadFromPtr(flat), flat + 8);
  EXPECT_EQ(loaded, t);

  EXPECT_EQ(std::unique_ptr<VValue>(VValue::NewValueFromKind(VK_TIME))->GetValueKind(), VK_TIME);
  std::unique_ptr<VValue> clone(t.Clone());
  EXPECT_EQ(*static_cast<VTime*>(clone.get()), t);

  VString text;
  t.GetString(text);
  EXPECT_EQ(text.ToUTF8(), "2020-01-05T23:30:00.123Z");
  EXPECT_EQ(t.GetLong8(), t.GetMilliseconds());

  VTime fromText;
  // A string value is read as RFC 3339 / ISO 8601 text.
  EXPECT_EQ(fromText.FromValue(VStringValue(VString("2020-01-05T23:30:00.123Z"))), VE_OK);
  EXPECT_EQ(fromText, t);
  VTime copy;
  EXPECT_EQ(copy.FromValue(t), VE_OK);
  EXPECT_EQ(copy, t);
  VStringValue nullText;
  nullText.SetNull(true);
  // A null source makes the time null and is not an error.
  EXPECT_EQ(copy.FromValue(nullText), VE_OK);
  EXPECT_TRUE(copy.IsNull());
}

TEST(TimeValue, RefusesWhatIsNotATime) {
  StErrorContextInstaller errors(false);
  VTime t = UTC(2020, 1, 5);
  // A number value is refused rather than taken as a count.
  EXPECT_EQ(t.FromValue(VLong(12)), VE_INVALID_PARAMETER);
  EXPECT_EQ(t.FromValue(VStringValue(VString("yesterday"))), VE_INVALID_PARAMETER);
  // A count beyond 9999 in stored bytes is damage, not a time.
  sLONG8 tooLate = UTC(9999, 12, 31, 23, 59, 59, 999).GetMilliseconds() + 1;
  VConstPtrStream stream(&tooLate, sizeof tooLate);
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  EXPECT_EQ(t.ReadFromStream(&stream), VE_STREAM_BAD_DATA);
  // The flat reader refuses the same count by returning nullptr instead of an end position.
  EXPECT_EQ(t.LoadFromPtr(&tooLate), nullptr);
  // Neither refused read changed the value.
  EXPECT_EQ(t, UTC(2020, 1, 5));
}
