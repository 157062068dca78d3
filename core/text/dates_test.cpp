/*
 * Tests for the dates API, grouped as in its header: day numbers, order and validity, reading
 * text, date, time and duration formats, and the byte-string entry points. The Dates fixture fixes
 * the shared state that every result depends on: the TZ zone (Paris), the current locale, the
 * global century settings and the localization host. TearDown restores that state so that no test
 * leaks into another. The helpers Eval, Format and Duration wrap the VString entry points and
 * return plain values that the table-driven tests compare row by row. Because local time is Paris,
 * the UTC forms of a date alone appear one hour earlier in winter and two hours earlier in summer.
 */
#include "core/text/dates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/resources_folder.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtime.h"
#include "testing/support/core/text/localization_test_host.h"

using namespace kelp;

namespace {

// Takes day first, so D(4, 3, 2020) is 4 March 2020, as every expectation below reads it.
datum D(int16_t day, int16_t month, int16_t year) { return datum{day, month, year}; }

// Prints day/month/year whatever the locale, so failure messages read the same in every test; D(4,
// 3, 2020) prints "4/3/2020".
std::string Str(const datum& d) {
  return std::to_string(d.day) + "/" + std::to_string(d.month) + "/" + std::to_string(d.year);
}

// The application's localization manager for the tests: the program's own strings, or those of
// another folder.
FixedLocalizationHost gHost;

// Every test runs in en_US, in Paris's time zone (UTC+1, +2 in summer) and with the default
// century settings, with the program's own localized strings.
class Dates : public ::testing::Test {
 protected:
  // Each step resets state that a test may change: TZ, the current locale, the century globals and
  // the host's folder. tzset makes the C library reread TZ before any conversion.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) fOldZone = old;
    // When the zoneinfo file is missing, the POSIX rule string gives the same Paris rules: UTC+1,
    // and summer time from the last Sunday of March to the last Sunday of October, ending at
    // 03:00.
    bool hasZones = access("/usr/share/zoneinfo/Europe/Paris", R_OK) == 0;
    setenv("TZ", hasZones ? "Europe/Paris" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    UseLocale("en_US");
    ResetCenturySettings();
    gHost.UseFolder(GetResourcesFolder());
    SetQ7LocalizationHost(&gHost);
  }
  // Undoes SetUp. TZ is unset when it had no value before, so later suites see the original
  // environment. The host is detached before the locale manager is dropped.
  void TearDown() override {
    SetQ7LocalizationHost(nullptr);
    ResetCenturySettings();
    VIntlMgr::SetCurrent(nullptr);
    if (fOldZone)
      setenv("TZ", fOldZone->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Tests call this mid-test to switch the date order and separator; for example, EvalDate's table
  // switches locale on every row.
  static void UseLocale(const char* locale) {
    VRefPtr<VIntlMgr> m = VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(locale));
    VIntlMgr::SetCurrent(m.Get());
  }

  // The -1 seed makes a field that EvalDate left unwritten show up as -1 instead of passing as 0.
  static datum Eval(const char* text) {
    datum d{-1, -1, -1};
    EvalDate(VString(text), &d);
    return d;
  }
  // With the default of 0 seconds the date is formatted as a date alone.
  static std::string Format(const datum& d, int32_t format, int32_t seconds = 0) {
    VString s;
    FormatQ7Date(d, seconds, format, s);
    return s.ToUTF8();
  }
  // Takes milliseconds; for example, 90,000 ms with format 112 gives "1:30".
  static std::string Duration(sLONG8 ms, int32_t format) {
    VString s;
    FormatVDuration(VDuration(ms), format, s);
    return s.ToUTF8();
  }

 private:
  // Empty when TZ was unset before SetUp. It holds an empty string when TZ was set but empty, so
  // TearDown can tell the two cases apart.
  std::optional<std::string> fOldZone;
};

}  // namespace

// ------------------------------------------------------------------------------------------------
// Day numbers, order and validity

TEST_F(Dates, DayNumbersFrom1904BothWays) {
  // Each row is checked both ways, date to days and days back to date. Worked example for 29 Feb
  // 2000: 96 years from 1904 with 24 leap years give 35,064 days, and 31 + 28 more give 35,123.
  struct Case {
    datum date;
    double days;
  } cases[] = {
      {D(1, 1, 1904), 0},          {D(2, 1, 1904), 1},        {D(31, 12, 1903), -1},
      {D(29, 2, 2000), 35123},     {D(4, 3, 2020), 42432},    {D(1, 1, 1), -695055},
      {D(31, 12, 9999), 2957003},  {D(31, 12, 22000), 7340279},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.date));
    // An exact comparison of doubles works here because day numbers are whole.
    EXPECT_EQ(ConvertDateToDays(c.date), c.days);
    datum back{};
    ConvertDaysToDate(c.days, &back);
    EXPECT_TRUE(egald(back, c.date)) << Str(back);
  }
  // Fields outside their ranges carry over; the null date counts as 0.
  EXPECT_EQ(ConvertDateToDays(D(31, 4, 2020)), ConvertDateToDays(D(1, 5, 2020)));
  // The null date shares 0 with 1 January 1904, so converting 0 back gives 1/1/1904, not the null
  // date.
  EXPECT_EQ(ConvertDateToDays(D(0, 0, 0)), 0);
}

// Truncation goes toward zero: 1.9 becomes 1 (2 Jan 1904) and -1.9 becomes -1 (31 Dec 1903, not 30
// Dec). NaN counts as 0, while infinity and counts beyond 32 bits give the null date.
TEST_F(Dates, DayCountsAreTruncatedAndOutOfReachGivesTheNullDate) {
  struct Case {
    double days;
    datum expected;
  } cases[] = {
      {1.9, D(2, 1, 1904)},
      {-1.9, D(31, 12, 1903)},
      {-695055, D(1, 1, 1)},
      {-695056, D(0, 0, 0)},  // 31 December of year 0: before year 1
      {1e12, D(0, 0, 0)},     // beyond 32 bits, and beyond any year the record holds
      {-1e12, D(0, 0, 0)},
      {std::nan(""), D(1, 1, 1904)},
      {std::numeric_limits<double>::infinity(), D(0, 0, 0)},
  };
  for (const Case& c : cases) {
    // The 9/9/9 seed proves that every row writes all three fields, including rows that give the
    // null date.
    datum d{9, 9, 9};
    ConvertDaysToDate(c.days, &d);
    EXPECT_TRUE(egald(d, c.expected)) << c.days << " gave " << Str(d);
  }

  datum d{9, 9, 9};
  // Adding to the null date keeps it null. Going through ConvertDateToDays would instead start
  // from day 0 and give a real date.
  AddDaysToDate(D(0, 0, 0), 1000, &d);
  EXPECT_TRUE(egald(d, D(0, 0, 0)));
  // 2020 is a leap year, so 28 February plus one day is the 29th. In 2021 the same step gives 1
  // March.
  AddDaysToDate(D(28, 2, 2020), 1, &d);
  EXPECT_TRUE(egald(d, D(29, 2, 2020)));
  AddDaysToDate(D(28, 2, 2021), 1, &d);
  EXPECT_TRUE(egald(d, D(1, 3, 2021)));
  // One day before 1 January of year 1 falls in year 0, which ConvertDaysToDate turns into the
  // null date.
  AddDaysToDate(D(1, 1, 1), -1, &d);
  EXPECT_TRUE(egald(d, D(0, 0, 0)));
}

// The null date sorts before 1/1/1 because its year of 0 is smaller. The last row shows that the
// year decides before month and day.
TEST_F(Dates, OrderComparesYearThenMonthThenDay) {
  struct Case {
    datum a, b;
    int order;  // -1 a before b, 0 same, 1 after
  } cases[] = {
      {D(31, 12, 2019), D(1, 1, 2020), -1},
      {D(1, 2, 2020), D(31, 1, 2020), 1},
      {D(5, 5, 2020), D(5, 5, 2020), 0},
      {D(0, 0, 0), D(1, 1, 1), -1},
      {D(1, 1, 22000), D(31, 12, 21999), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.a) + " vs " + Str(c.b));
    // Each of the five predicates is checked against the one expected sign, so they must agree
    // with each other on every row.
    EXPECT_EQ(egald(c.a, c.b), c.order == 0);
    EXPECT_EQ(infd(c.a, c.b), c.order <= 0);
    EXPECT_EQ(supd(c.a, c.b), c.order >= 0);
    EXPECT_EQ(infstrictd(c.a, c.b), c.order < 0);
    EXPECT_EQ(supstrictd(c.a, c.b), c.order > 0);
  }
}

// 1900 is not a leap year (divisible by 100 but not by 400), while 2000 and year 0 are. Days and
// months out of range, years above 22,000 (32,767 included) and negative years are refused, but
// the null date is accepted.
TEST_F(Dates, ValidityLeapYearsAndTheYearLimit) {
  struct Case {
    datum date;
    bool valid;
  } cases[] = {
      {D(0, 0, 0), true},          {D(29, 2, 1900), false},    {D(29, 2, 2000), true},
      {D(29, 2, 0), true},         {D(29, 2, 2024), true},     {D(29, 2, 2023), false},
      {D(31, 4, 2020), false},     {D(30, 4, 2020), true},     {D(31, 12, 22000), true},
      {D(1, 1, 22001), false},     {D(1, 1, -1), false},       {D(1, 13, 2020), false},
      {D(0, 1, 2020), false},      {D(1, 0, 2020), false},     {D(1, 1, 0), true},
      {D(45, 13, 2020), false},    {D(1, 1, 32767), false},
  };
  for (const Case& c : cases) EXPECT_EQ(datevalide(&c.date), c.valid) << Str(c.date);

  // bonnedate refuses year 0 even though datevalide accepts D(1, 1, 0): the two checks differ.
  datum complete = D(1, 1, 2020), noYear = D(1, 1, 0), null = D(0, 0, 0);
  EXPECT_TRUE(bonnedate(&complete));
  EXPECT_FALSE(bonnedate(&noYear));
  EXPECT_FALSE(bonnedate(&null));
}

// ------------------------------------------------------------------------------------------------
// Reading text

TEST_F(Dates, IsoDateTimeByTheFixedFormAndByRfc3339) {
  // Converted examples in Paris: "05:06:07Z" in March is UTC+1, giving 06:06:07 (21,967 s).
  // "05:06:07-05:00" is 10:06:07 UTC, giving 11:06:07 local. "23:30Z" on 1 July is UTC+2, giving
  // 01:30 on 2 July.
  struct Case {
    const char* text;
    bool ok;
    datum date;
    int32_t seconds;
  } cases[] = {
      {"2020-03-04T05:06:07", true, D(4, 3, 2020), 18367},
      {"2020-13-45T99:99:99", true, D(45, 13, 2020), 99 * 3600 + 99 * 60 + 99},  // no range checks
      {"2020-03-04T05:06:07Z", true, D(4, 3, 2020), 6 * 3600 + 6 * 60 + 7},       // in local time
      {"2020-07-01T23:30:00Z", true, D(2, 7, 2020), 3600 + 30 * 60},              // summer, next day
      {"2020-03-04T05:06:07.999-05:00", true, D(4, 3, 2020), 11 * 3600 + 6 * 60 + 7},
      // Without zone designator a fraction or a trailing space changes nothing: fields as written.
      {"2020-03-04T05:06:07.250", true, D(4, 3, 2020), 18367},
      {"2020-03-04T05:06:07 ", true, D(4, 3, 2020), 18367},
      {"2020-07-04T23:30:00.0", true, D(4, 7, 2020), 23 * 3600 + 30 * 60},
      {"2020-03-04 05:06:07", false, D(0, 0, 0), 0},
      {"2020-03-04T05:06:0x", false, D(0, 0, 0), 0},
      {"2020-03-04T05:06:07Zjunk", false, D(0, 0, 0), 0},
      {"2020-13-04T05:06:07Z", false, D(0, 0, 0), 0},  // the RFC 3339 reader does check ranges
      {"2020-03-04T05:06", false, D(0, 0, 0), 0},
      {"", false, D(0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The seeds prove that a failed read clears both outputs to 0 rather than leaving them
    // untouched.
    datum d{9, 9, 9};
    int32_t seconds = -1;
    EXPECT_EQ(EvalTimeDateT(VString(c.text), &d, &seconds), c.ok);
    EXPECT_TRUE(egald(d, c.date)) << Str(d);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// The locale chosen on each row sets the group order: en_GB reads day-month-year, en_US
// month-day-year, ja_JP year-month-day. Two-digit years 29, 30, 99 and 0 become 2029, 1930, 1999
// and 2000, while "100" stays year 100. Only the first three groups count, so "12:00" after
// "4.3.2020" is ignored.
TEST_F(Dates, EvalDateReadsThreeGroupsInTheSystemOrder) {
  struct Case {
    const char* locale;
    const char* text;
    datum expected;
  } cases[] = {
      // Day-month-year with the default century settings.
      {"en_GB", "1/2/29", D(1, 2, 2029)},
      {"en_GB", "1/2/30", D(1, 2, 1930)},
      {"en_GB", "1/2/99", D(1, 2, 1999)},
      {"en_GB", "1/2/0", D(1, 2, 2000)},
      {"en_GB", "1/2/100", D(1, 2, 100)},
      {"en_GB", "12/5", D(0, 0, 0)},
      {"en_GB", "0/0/0", D(0, 0, 0)},
      {"en_GB", "0/5/2020", D(0, 0, 0)},
      {"en_GB", "45/13/2020", D(45, 13, 2020)},  // only datevalide refuses it
      {"en_GB", "  on 4.3.2020, at noon 12:00", D(4, 3, 2020)},
      {"en_GB", "2020-03-04T05:06:07", D(4, 3, 2020)},
      // The other orders.
      {"en_US", "3/4/2020", D(4, 3, 2020)},
      {"ja_JP", "2020/3/4", D(4, 3, 2020)},
      // Digits of other scripts: Arabic-Indic, fullwidth, mathematical (outside the basic plane).
      {"en_GB", "\u0664/\u0663/\u0662\u0660\u0662\u0660", D(4, 3, 2020)},
      {"en_GB", "\uFF14-\uFF13-\uFF12\uFF10", D(4, 3, 2020)},
      {"en_GB", "\U0001D7D2.\U0001D7D1.2020", D(4, 3, 2020)},
      // Malformed or oversized: never a valid date by accident.
      {"en_GB", "", D(0, 0, 0)},
      {"en_GB", "no date here", D(0, 0, 0)},
      {"en_GB", "65537/1/2020", D(32767, 1, 2020)},
      {"en_GB", "1/1/99999999999999999999", D(1, 1, 32767)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.text);
    UseLocale(c.locale);
    // Eval runs a second time only to print what was read when the check fails.
    EXPECT_TRUE(egald(Eval(c.text), c.expected)) << Str(Eval(c.text));
  }
}

// With century 20 and pivot 50 the base is 2000. Year 49 is below the pivot and so becomes 2100 +
// 49 = 2149, while 50 becomes 2050. Century 500 gives a base of 50,000, which does not fit and
// stays at 32,767.
TEST_F(Dates, CenturySettingsCompleteTwoDigitYears) {
  UseLocale("en_GB");
  struct Case {
    int32_t century, pivot;
    const char* text;
    int16_t year;
  } cases[] = {
      {20, 50, "1/1/49", 2149},  // below the pivot: the century after the base
      {20, 50, "1/1/50", 2050},
      {19, 30, "1/1/29", 2029},
      {19, 30, "1/1/30", 1930},
      {19, 0, "1/1/5", 1905},    // pivot 0: every year in the base century
      {500, 0, "1/1/5", 32767},  // a base beyond the record stays out of range
  };
  for (const Case& c : cases) {
    SetDefaultCentury(c.century, c.pivot);
    EXPECT_EQ(Eval(c.text).year, c.year) << c.century << " " << c.pivot << " " << c.text;
  }

  // The setter: a negative century is 0 (the defaults), the pivot is kept modulo 100 and positive.
  SetDefaultCentury(-5, 250);
  EXPECT_EQ(DefaultCentury.load(), 0);
  EXPECT_EQ(PivotYear.load(), 50);
  // With century 0 the fixed window applies, so 29 still gives 2029 even though the pivot is 50.
  EXPECT_EQ(Eval("1/1/29").year, 2029);  // century 0 ignores the pivot
  // -30 modulo 100 is -30 in C++, which is not positive, so the pivot becomes 0. 100 modulo 100
  // also gives 0.
  SetDefaultCentury(20, -30);
  EXPECT_EQ(PivotYear.load(), 0);
  SetDefaultCentury(20, 100);
  EXPECT_EQ(PivotYear.load(), 0);
  SetDefaultCentury(21);
  EXPECT_EQ(DefaultCentury.load(), 21);
  EXPECT_EQ(PivotYear.load(), 0);  // left as it was
  // The century is clamped to 32,767 so that it fits the int16_t atomic.
  SetDefaultCentury(100000, 1);
  EXPECT_EQ(DefaultCentury.load(), 32767);
  ResetCenturySettings();
  EXPECT_EQ(DefaultCentury.load(), 0);
  EXPECT_EQ(PivotYear.load(), 0);
}

// "12:30 AM" maps hour 12 to 0 (1,800 s), while "12:30 PM" keeps 12. A single "p" in any case is
// enough. "10:75" stores 36,000 + 4,500 = 40,500 but answers false. 596523:14:07 is exactly
// 2,147,483,647 seconds, and one more overflows to 0. A fourth group is ignored: "1:2:3:4" gives
// 3,723 s.
TEST_F(Dates, EvalTimeReadsHoursMinutesSecondsAndTheDaySigns) {
  struct Case {
    const char* text;
    bool ok;
    int32_t seconds;
  } cases[] = {
      {"12:30 AM", true, 1800},
      {"12:30", true, 45000},
      {"12:30 PM", true, 45000},
      {"3 p", true, 54000},
      {"3:15 PM", true, 15 * 3600 + 900},
      {"3:15:20 pm", true, 15 * 3600 + 900 + 20},
      {"15:00 PM", true, 54000},  // hours above 12 stay
      {"3 Pm", true, 54000},      // the markers ignore case
      {"3:15 pM", true, 15 * 3600 + 900},
      {"10:75", false, 40500},    // stored, but not a valid time
      {"10:30:60", false, 37860},
      {"25:00:00", true, 90000},
      {"", true, 0},
      {"no digits", true, 0},
      {"1:2:3:4", true, 3723},
      {"2020-03-04T05:06:07", true, 18367},
      {"596523:14:07", true, 2147483647},
      {"596523:14:08", false, 0},  // one second beyond 32 bits
      {"99999999999999999999999", false, 0},
      {"\u0661\u0662:\u0663\u0660", true, 12 * 3600 + 30 * 60},
  };
  for (const Case& c : cases) {
    int32_t seconds = -1;
    EXPECT_EQ(EvalTime(VString(c.text), &seconds), c.ok) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
}

// No trimming is done, so "True " with a trailing space is refused. "1" and "yes" are refused too,
// since only the localized name of true counts.
TEST_F(Dates, EvalBoolAcceptsOnlyTheNameOfTrue) {
  EXPECT_TRUE(EvalBool(VString("True")));
  EXPECT_TRUE(EvalBool(VString("TRUE")));
  EXPECT_TRUE(EvalBool(VString("trué")));  // accents aside
  for (const char* text : {"False", "1", "yes", "", "True ", "Tru"}) EXPECT_FALSE(EvalBool(VString(text))) << text;
}

// ------------------------------------------------------------------------------------------------
// Date formats

TEST_F(Dates, EveryDateFormatOfADateAndOfTheNullDate) {
  // 4 March 2020 is a date alone (shown as it stands) except for 8 to 10, which show local midnight.
  struct Case {
    int32_t format;
    const char* date;
    const char* null;
  } cases[] = {
      {0, "03/04/20", "00/00/00"},
      {1, "3/4/20", "00/00/00"},
      {2, "March 4, 2020", "00/00/00"},
      {3, "Mar 4, 2020", "00/00/00"},
      {4, "03/04/20", "00/00/00"},
      {5, "March 4,2020", "00/00/00"},
      {6, "Mar 4,2020", "00/00/00"},
      {7, "03/04/2020", "00/00/0000"},
      {8, "2020-03-04T00:00:00", "0000-00-00T00:00:00"},
      {9, "2020-03-03T23:00:00Z", "0000-00-00T00:00:00Z"},
      {10, "Tue, 03 Mar 2020 23:00:00 GMT", "Sun, 00 0000 00:00:00 GMT"},
      {11, "", ""},
      {14, "", ""},
      {15, "03/04/2020", "00/00/0000"},
      {16, "", ""},
      {-1, "", ""},
      {107, "03/04/2020", ""},
      {108, "2020-03-04T00:00:00", ""},  // from 100 up a date alone stays in UTC
      {109, "2020-03-04T00:00:00Z", ""},
      {110, "Wed, 04 Mar 2020 00:00:00 GMT", ""},
      {102, "March 4, 2020", ""},
  };
  for (const Case& c : cases) {
    // Each format is checked on a real date and on the null date. Formats 11, 14, 16 and -1 give
    // an empty text for both.
    EXPECT_EQ(Format(D(4, 3, 2020), c.format), c.date) << c.format;
    EXPECT_EQ(Format(D(0, 0, 0), c.format), c.null) << c.format;
  }
  // A day or month of 0 is the null date whatever the year.
  EXPECT_EQ(Format(D(0, 3, 2020), 7), "00/00/0000");
  // Summer time moves the UTC forms by two hours.
  EXPECT_EQ(Format(D(1, 7, 2020), 9), "2020-06-30T22:00:00Z");
}

// The rows show the separator and order that each locale gives to formats 0 and 7, including the
// null date's zeros. The round trip then covers dates inside and outside the two-digit window,
// such as 1850 and 100, which format 0 writes in full.
TEST_F(Dates, NumericFormatsFollowTheOrderAndReadBack) {
  struct Case {
    const char* locale;
    const char* format0;
    const char* format7;
    const char* null7;
  } cases[] = {
      {"en_US", "03/04/20", "03/04/2020", "00/00/0000"},
      {"en_GB", "04/03/20", "04/03/2020", "00/00/0000"},
      {"de_DE", "04.03.20", "04.03.2020", "00.00.0000"},
      {"ja_JP", "20/03/04", "2020/03/04", "0000/00/00"},
  };
  const datum dates[] = {D(4, 3, 2020), D(29, 2, 2000), D(31, 12, 1930), D(1, 1, 2029), D(15, 6, 1850),
                         D(1, 1, 100)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    UseLocale(c.locale);
    EXPECT_EQ(Format(D(4, 3, 2020), 0), c.format0);
    EXPECT_EQ(Format(D(4, 3, 2020), 7), c.format7);
    EXPECT_EQ(Format(D(0, 0, 0), 7), c.null7);
    // Every numeric and ISO form reads back as the same date.
    for (const datum& d : dates) {
      // The read-back checks show why the ISO forms round-trip. Format 9 writes local midnight as
      // 23:00Z the day before, and reading it back as an instant returns the same local date.
      // Format 107 writes a numeric date that reads back the same way.
      for (int32_t format : {0, 4, 7, 15, 8, 9, 100, 107}) {
        EXPECT_TRUE(egald(Eval(Format(d, format).c_str()), d)) << Str(d) << " format " << format << ": "
                                                               << Format(d, format);
      }
    }
  }
}

// Defaults give the window 1930–2029: 1935 is written "35", while 1929 and 2030 are written in
// full so that they read back unchanged. Century 20 with pivot 50 shifts the window to 2050–2149.
// Formats 0 and 4 agree in every row.
TEST_F(Dates, TwoDigitYearsInTheCenturyWindowOnly) {
  struct Case {
    int32_t century, pivot;
    int16_t year;
    const char* text;
  } cases[] = {
      {0, 0, 1935, "01/02/35"},   {0, 0, 1929, "01/02/1929"}, {0, 0, 2005, "01/02/05"},
      {0, 0, 2030, "01/02/2030"}, {0, 0, 1930, "01/02/30"},   {20, 50, 2149, "01/02/49"},
      {20, 50, 2049, "01/02/2049"},
  };
  for (const Case& c : cases) {
    SetDefaultCentury(c.century, c.pivot);
    EXPECT_EQ(Format(D(2, 1, c.year), 0), c.text) << c.year;
    EXPECT_EQ(Format(D(2, 1, c.year), 4), c.text) << c.year;
  }
}

// Format 8 shows the time as given in local time. Formats 9 and 10 show it in UTC, one hour
// earlier in March. Format 7 drops the time.
TEST_F(Dates, DateWithATimeOfDayIsLocal) {
  const datum d = D(4, 3, 2020);
  const int32_t afternoon = 13 * 3600 + 5 * 60 + 9;
  EXPECT_EQ(Format(d, 8, afternoon), "2020-03-04T13:05:09");
  EXPECT_EQ(Format(d, 9, afternoon), "2020-03-04T12:05:09Z");
  EXPECT_EQ(Format(d, 10, afternoon), "Wed, 04 Mar 2020 12:05:09 GMT");
  EXPECT_EQ(Format(d, 7, afternoon), "03/04/2020");
  // Beyond one day, or negative: counted from local midnight.
  EXPECT_EQ(Format(d, 8, 86400 + 3600), "2020-03-05T01:00:00");
  EXPECT_EQ(Format(d, 8, -60), "2020-03-03T23:59:00");
  // A local time in the hour that summer time skips moves past the gap.
  EXPECT_EQ(Format(D(29, 3, 2020), 8, 2 * 3600 + 30 * 60), "2020-03-29T03:30:00");
}

// Unlike the 2020 dates, these UTC forms are not shifted by the Paris offset: 01:00 stays
// "01:00:00 GMT" and year 0 shows midnight with "Z". Format 0 writes 15,000 in full because it is
// outside the window.
TEST_F(Dates, DatesBeyondTheClockAreShownAsTheyStand) {
  EXPECT_EQ(Format(D(31, 12, 15000), 7), "12/31/15000");
  EXPECT_EQ(Format(D(31, 12, 15000), 0), "12/31/15000");
  EXPECT_EQ(Format(D(31, 12, 15000), 2), "December 31, 15000");
  EXPECT_EQ(Format(D(31, 12, 15000), 8), "15000-12-31T00:00:00");
  EXPECT_EQ(Format(D(31, 12, 15000), 10, 3600), "Wed, 31 Dec 15000 01:00:00 GMT");
  EXPECT_EQ(Format(D(29, 2, 0), 7), "02/29/0");
  EXPECT_EQ(Format(D(1, 3, 0), 9), "0000-03-01T00:00:00Z");
  // Fields outside their ranges carry over as in the day numbers.
  EXPECT_EQ(Format(D(31, 4, 2020), 7), "05/01/2020");
  // Month 13 carries into January of 32,768, and 45 January is 14 February, so the year shown goes
  // beyond what the record holds.
  EXPECT_EQ(Format(D(45, 13, 32767), 7), "02/14/32768");
}

// The instant is 23:30:15 UTC on 5 January, which is 00:30:15 on 6 January in Paris. That is why
// format 7 and format 8 in local time land on the 6th, while formats 9 and 10 stay in UTC even
// when local is true.
TEST_F(Dates, FormatVTimeInLocalTimeOrInUTC) {
  VTime t;
  ASSERT_TRUE(t.FromUTCTime(2020, 1, 5, 23, 30, 15));
  struct Case {
    int32_t format;
    bool local;
    const char* text;
  } cases[] = {
      {7, true, "01/06/2020"},   {7, false, "01/05/2020"},
      {8, true, "2020-01-06T00:30:15"}, {8, false, "2020-01-05T23:30:15"},
      {9, true, "2020-01-05T23:30:15Z"}, {10, true, "Sun, 05 Jan 2020 23:30:15 GMT"},
      {102, false, "January 5, 2020"},
  };
  for (const Case& c : cases) {
    VString s;
    FormatVTime(t, c.format, s, c.local);
    EXPECT_EQ(s.ToUTF8(), c.text) << c.format << (c.local ? " local" : " UTC");
  }
  // The same shapes as the clock's own text forms.
  VString ours, clock;
  // Format 10 has to match VTime's own RFC 822 text exactly.
  FormatVTime(t, 10, ours, true);
  t.GetRfc822String(clock);
  EXPECT_EQ(ours, clock);
}

// The folder's strings replace the long pattern with "d MMMM y" and March's names with "Lenzing"
// and "Lnz". Format 6 has no pattern in the folder, so it uses the fallback shape with the
// localized name. April has no entry, so the locale's name is used, which becomes French after
// fr_FR is set.
TEST_F(Dates, PatternFormatsUseTheLocalizedPatternAndMonthNames) {
  // A localization folder of its own, whose strings differ from the locale data's.
  char folder[] = "/tmp/q7_dates_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string lproj = std::string(folder) + "/en.lproj";
  ASSERT_EQ(mkdir(lproj.c_str(), 0700), 0);
  {
    std::ofstream file(lproj + "/dates.xlf");
    file << R"(<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="dates" source-language="en" datatype="plaintext"><body>
    <trans-unit id="DateFormatLong" resname="DateFormatLong"><source>d MMMM y</source></trans-unit>
    <trans-unit id="Month3" resname="Month3"><source>Lenzing</source></trans-unit>
    <trans-unit id="MonthAbbreviated3" resname="MonthAbbreviated3"><source>Lnz</source></trans-unit>
  </body></file>
</xliff>
)";
  }
  VFilePath path;
  ASSERT_TRUE(path.FromFullPath(VString(std::string(folder) + "/")));
  gHost.UseFolder(path);

  EXPECT_EQ(Format(D(4, 3, 2020), 5), "4 Lenzing 2020");
  EXPECT_EQ(Format(D(4, 3, 2020), 6), "Lnz 4,2020");  // the fallback pattern, the localized name
  EXPECT_EQ(Format(D(4, 4, 2020), 5), "4 April 2020");  // no localized name: the locale's
  UseLocale("fr_FR");
  EXPECT_EQ(Format(D(4, 4, 2020), 5), "4 avril 2020");

  // The file has to be removed before each folder, because rmdir only deletes empty folders. The
  // next SetUp points gHost back to the program's own folder.
  std::remove((lproj + "/dates.xlf").c_str());
  rmdir(lproj.c_str());
  rmdir(folder);
}

// ------------------------------------------------------------------------------------------------
// Duration formats

TEST_F(Dates, EveryDurationFormat) {
  // 26 h 3 min 4 s is 93,784 s. Format 6 counts minutes as 26 × 60 + 3 = 1,563, while formats 5
  // and 8 take the hours modulo 24, giving 2:03. Formats 9 to 11 use the system style, with U+202F
  // before AM. Format 13 gives the same text as formats 0 and 1.
  const sLONG8 k = 1000;
  const sLONG8 dayAndABit = (26 * 3600 + 3 * 60 + 4) * k;  // 1 day 2:03:04
  struct Case {
    sLONG8 ms;
    int32_t format;
    const char* text;
  } cases[] = {
      {dayAndABit, 0, "26:03:04"},
      {dayAndABit, 1, "26:03:04"},
      {dayAndABit, 13, "26:03:04"},
      {dayAndABit, 2, "26:03"},
      {dayAndABit, 3, "26 hours 3 minutes 4 seconds"},
      {3661 * k, 3, "1 hour 1 minute 1 second"},
      {0, 3, "0 hour 0 minute 0 second"},
      {dayAndABit, 4, "26 hours 3 minutes "},
      {dayAndABit, 5, "2:03 AM"},
      {(12 * 3600 + 5 * 60) * k, 5, "12:05 PM"},
      {(5 * 60) * k, 5, "12:05 AM"},
      {(23 * 3600) * k, 5, "11:00 PM"},
      {dayAndABit, 6, "1563:04"},
      {dayAndABit, 7, "1563 minutes 4 seconds"},
      {61 * k, 7, "1 minute 1 second"},
      {dayAndABit, 8, "0000-00-00T02:03:04"},
      {dayAndABit, 9, "2:03\u202FAM"},
      {dayAndABit, 10, "2:03:04\u202FAM"},
      {dayAndABit, 11, "2:03:04\u202FAM"},
      {0, 9, "00:00:00"},
      {-3600 * k, 11, "11:00:00\u202FPM"},  // the time of day an hour before midnight
      {3725 * k, 12, "1:02:05"},
      {125 * k, 12, "2:05"},
      {5 * k, 12, "5"},
      {-90 * k, 0, "-00:01:30"},
      {-90 * k, 12, "-1:30"},
      {-90 * k, 3, "-0 hour 1 minute 30 seconds"},
      {0, 100, ""},
      {0, 112, ""},
      {0, 0, "00:00:00"},
      {90 * k, 112, "1:30"},
      {1999, 0, "00:00:01"},  // milliseconds are dropped
      {std::numeric_limits<sLONG8>::min(), 0, "-2562047788015:12:55"},
  };
  // On the minimum sLONG8, the truncated 9,223,372,036,854,775 s give 2,562,047,788,015 hours and
  // 775 s (12:55) left over, shown after a single leading sign.
  for (const Case& c : cases) EXPECT_EQ(Duration(c.ms, c.format), c.text) << c.ms << " format " << c.format;
}

// ------------------------------------------------------------------------------------------------
// Byte-string entry points

TEST_F(Dates, ByteStringEntryPoints) {
  // Builds a length-prefixed string: its first byte is the length, so it holds texts of up to 255
  // bytes.
  auto pstring = [](const char* text) {
    std::string s(1, char(std::strlen(text)));
    return s + text;
  };
  unsigned char out[256];

  datum d{};
  // Under the fixture's en_US order, "04/03/2020" is 3 April, and format 7 writes it back
  // unchanged.
  std::string text = pstring("04/03/2020");
  evaldate(reinterpret_cast<const unsigned char*>(text.data()), &d);
  EXPECT_TRUE(egald(d, D(3, 4, 2020)));
  mystrdate(&d, out, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "04/03/2020");

  int32_t seconds = 0;
  text = pstring("1:02:03 PM");
  EXPECT_TRUE(evaltime(reinterpret_cast<const unsigned char*>(text.data()), &seconds));
  // 1:02:03 PM is 13 × 3600 + 2 × 60 + 3 = 46,923 s, which format 0 writes as "13:02:03".
  EXPECT_EQ(seconds, 13 * 3600 + 123);
  strtime(seconds, out, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "13:02:03");
  // At most 80 characters are written back.
  strtime(std::numeric_limits<int32_t>::max(), out, 3);
  EXPECT_LE(out[0], 80);

  uint8_t value = 7;
  // Any non-zero value gives the name of true. evalbool then reads back into value, overwriting
  // the seed of 7 with 1 or 0.
  strbool(2, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "True");
  evalbool(out, &value);
  EXPECT_EQ(value, 1);
  strbool(0, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "False");
  evalbool(out, &value);
  EXPECT_EQ(value, 0);
}
