/*
 * Tests the scheduler's next-backup computation, its start decision and its month-length helper
 * against a fixed clock in the Europe/Paris zone, so that daylight-saving changes fall on known
 * dates. The fixture swaps the process's TZ and installs a clock through xBackupSetClock that
 * returns fNow, then restores both when the test ends. Each test builds a VBackupScheduler over
 * the fixture's own sBackupPref, so no test depends on gBackupPref. The table test resets the
 * fixture before each row, applies the row's settings, reference time and failure count, and
 * compares the computed time with the expected one as local XML text.
 */
#include "tools/backup/backup_scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>

#include "platform/marlo/vxml_prefs.h"

using namespace kelp;

namespace {

// Builds a time from local wall-clock fields in the zone the fixture set; a field set that
// FromLocalTime rejects fails the test where it is built.
VTime Local(sLONG y, sLONG mo, sLONG d, sLONG h = 0, sLONG mi = 0, sLONG s = 0) {
  VTime time;
  EXPECT_TRUE(time.FromLocalTime(y, mo, d, h, mi, s));
  return time;
}

// The daylight-saving rows give their times in UTC, because a local time inside the skipped or the
// repeated hour does not name one instant.
VTime Utc(sLONG y, sLONG mo, sLONG d, sLONG h, sLONG mi = 0, sLONG s = 0) {
  VTime time;
  EXPECT_TRUE(time.FromUTCTime(y, mo, d, h, mi, s));
  return time;
}

// Times are compared as local XML text, so a failing row prints a readable date and time in the
// test zone.
std::string Text(const VTime& time) {
  VString text;
  time.GetXMLString(text, XML_TIME_FORM_LOCAL);
  return text.ToUTF8();
}

// The scheduler's computations run in a zone with daylight-saving time, on a fixed clock.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's TZ is saved so TearDown can put it back, or unset it when there was none.
    const char* tz = getenv("TZ");
    fHadTZ = tz != nullptr;
    if (tz) fOldTZ = tz;
    setenv("TZ", "Europe/Paris", 1);
    // tzset makes the C library reread TZ; without it local conversions keep the zone they had
    // before.
    tzset();
    fPrefs = sBackupPref();
    // Every step count starts at 1 and the monthly day at 1; fFrequency keeps the record's
    // default, which NeverHasNoNextBackup tests.
    fPrefs.fHourlyEvery = fPrefs.fDailyEvery = fPrefs.fWeeklyEvery = fPrefs.fMonthlyEvery = 1;
    fPrefs.fMonthlyDay = 1;
    // The fixed now is Tuesday 15 December 2026 at 12:00 local; the weekly rows count their
    // Mondays and Thursdays from it.
    SetNow(Local(2026, 12, 15, 12, 0, 0));
  }
  void TearDown() override {
    // The clock lambda captures this, so it is unhooked before the fixture goes away.
    xBackupSetClock(nullptr);
    if (fHadTZ) {
      setenv("TZ", fOldTZ.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetNow(const VTime& now) {
    fNow = now;
    // The clock reads fNow at each call rather than holding a copy of it.
    xBackupSetClock([this] { return fNow; });
  }

  sBackupPref fPrefs;
  VTime fNow;
  bool fHadTZ = false;
  std::string fOldTZ;
};

// One table row: settings applied over the fixture's defaults, the reference time and failure
// count handed to the scheduler, and the next backup expected.
struct NextCase {
  const char* name;
  std::function<void(sBackupPref&)> settings;
  VTime reference;
  int32_t failures;
  VTime expected;
  VTime now{};  // null: the fixture's clock
};

TEST_F(Scheduler, NextBackupForEveryFrequency) {
  // hourly(3, 8) steps at 08:00, 11:00, 14:00 and so on; the "next day" row shows the steps go on
  // past midnight: after 23:30 comes 02:00, since 23:00 is a step.
  auto hourly = [](int32_t every, sLONG hour) {
    return [=](sBackupPref& p) {
      p.fFrequency = kBackupHourly;
      p.fHourlyEvery = every;
      p.fHourlyStart = TimeOfDay(hour, 0, 0);
    };
  };
  auto daily = [](int32_t every, sLONG hour, sLONG minute, bool tryNext) {
    return [=](sBackupPref& p) {
      p.fFrequency = kBackupDaily;
      p.fDailyEvery = every;
      p.fDailyStart = TimeOfDay(hour, minute, 0);
      p.fTryAtNextScheduledDate = tryNext;
    };
  };
  auto mondayThursday = [](int32_t every) {
    return [=](sBackupPref& p) {
      p.fFrequency = kBackupWeekly;
      p.fWeeklyEvery = every;
      p.fDayEnabled[0] = p.fDayEnabled[3] = true;  // Monday, Thursday
      p.fDayStart[0] = p.fDayStart[3] = TimeOfDay(10, 0, 0);
    };
  };
  auto monthly = [](int32_t day, sLONG hour, bool tryNext) {
    return [=](sBackupPref& p) {
      p.fFrequency = kBackupMonthly;
      p.fMonthlyDay = day;
      p.fMonthlyStart = TimeOfDay(hour, 0, 0);
      p.fTryAtNextScheduledDate = tryNext;
    };
  };
  // Daily example: reference 10 December at 02:00:05, every 2 days; with no failure the next is 12
  // December, and with one failure and fTryAtNextScheduledDate set it moves one more period, to 14
  // December.
  const NextCase cases[] = {
      {"hourly: next step of the day", hourly(3, 8), Local(2026, 12, 15, 9, 30), 0, Local(2026, 12, 15, 11, 0)},
      {"hourly: before the start", hourly(3, 8), Local(2026, 12, 15, 5, 0), 0, Local(2026, 12, 15, 8, 0)},
      {"hourly: into the next day", hourly(3, 8), Local(2026, 12, 15, 23, 30), 0, Local(2026, 12, 16, 2, 0)},
      {"hourly: every 0 reads as 1", hourly(0, 8), Local(2026, 12, 15, 9, 30), 0, Local(2026, 12, 15, 10, 0)},
      {"daily: failure deferred a period", daily(2, 2, 0, true), Local(2026, 12, 10, 2, 0, 5), 1,
       Local(2026, 12, 14, 2, 0)},
      {"daily: failures ignored without the setting", daily(2, 2, 0, false), Local(2026, 12, 10, 2, 0, 5), 1,
       Local(2026, 12, 12, 2, 0)},
      {"weekly: later in the week", mondayThursday(1), Local(2026, 12, 15, 12, 0), 0, Local(2026, 12, 17, 10, 0)},
      {"weekly: after Thursday, next Monday", mondayThursday(1), Local(2026, 12, 17, 11, 0), 0,
       Local(2026, 12, 21, 10, 0), Local(2026, 12, 17, 11, 5)},
      {"weekly: every 2 weeks", mondayThursday(2), Local(2026, 12, 17, 11, 0), 0, Local(2026, 12, 28, 10, 0),
       Local(2026, 12, 17, 11, 5)},
      {"weekly: later today", mondayThursday(1), Local(2026, 12, 17, 9, 0), 0, Local(2026, 12, 17, 10, 0),
       Local(2026, 12, 17, 9, 5)},
      {"weekly: no day enabled",
       [](sBackupPref& p) {
         // With no day enabled the expected result is Monday 28 December at midnight, two weeks
         // after the Monday of the fixed now's week.
         p.fFrequency = kBackupWeekly;
         p.fDayEnabled = {};
       },
       Local(2026, 12, 15, 12, 0), 0, Local(2026, 12, 28, 0, 0)},
      {"weekly: failure repeats the step",
       [&](sBackupPref& p) {
         // The same Monday and Thursday schedule; one failure with retry-at-next-date passes over
         // Thursday 17 and lands on Monday 21.
         mondayThursday(1)(p);
         p.fTryAtNextScheduledDate = true;
       },
       Local(2026, 12, 15, 12, 0), 1, Local(2026, 12, 21, 10, 0)},
      {"monthly: just after the day's time", monthly(15, 20, false), Local(2026, 12, 15, 20, 0, 3), 0,
       Local(2027, 1, 15, 20, 0)},
      {"monthly: earlier in the month", monthly(15, 20, false), Local(2026, 12, 10, 9, 0), 0,
       Local(2026, 12, 15, 20, 0)},
      {"monthly: last day, just after", monthly(29, 22, false), Local(2026, 4, 30, 22, 0, 5), 0,
       Local(2026, 5, 31, 22, 0)},
      {"monthly: last day, the day before", monthly(29, 22, false), Local(2026, 4, 29, 9, 0), 0,
       Local(2026, 4, 30, 22, 0)},
      {"monthly: 31 January to February", monthly(29, 22, false), Local(2027, 1, 31, 23, 0), 0,
       Local(2027, 2, 28, 22, 0)},
      {"monthly: 31 January to a leap February", monthly(29, 22, false), Local(2028, 1, 31, 23, 0), 0,
       Local(2028, 2, 29, 22, 0)},
      {"monthly: day 28 after 31 January", monthly(28, 22, false), Local(2028, 1, 31, 23, 0), 0,
       Local(2028, 2, 28, 22, 0)},
      {"monthly: day 40 reads as the last day", monthly(40, 22, false), Local(2027, 1, 31, 23, 0), 0,
       Local(2027, 2, 28, 22, 0)},
      {"monthly: failure delays twice", monthly(15, 20, true), Local(2026, 12, 15, 20, 0, 3), 1,
       Local(2027, 3, 15, 20, 0)},
      {"monthly: failure keeps the last day", monthly(29, 22, true), Local(2026, 4, 30, 22, 0, 5), 1,
       Local(2026, 7, 31, 22, 0)},
      // Europe/Paris: 29 March 2026 the clocks go from 02:00 to 03:00; 25 October 2026 from 03:00 back
      // to 02:00.
      {"spring: a skipped time runs when the gap ends", daily(1, 2, 30, false), Local(2026, 3, 28, 2, 30), 0,
       Utc(2026, 3, 29, 1, 0)},
      {"spring: the hour after the gap", hourly(1, 0), Utc(2026, 3, 29, 0, 0), 0, Utc(2026, 3, 29, 1, 0)},
      {"autumn: the repeated hour runs once", hourly(1, 0), Utc(2026, 10, 25, 0, 0), 0, Utc(2026, 10, 25, 2, 0)},
      {"autumn: from the second pass of the hour", hourly(1, 0), Utc(2026, 10, 25, 1, 30), 0,
       Utc(2026, 10, 25, 2, 0)},
      {"autumn: a daily time in the repeated hour", daily(1, 2, 30, false), Local(2026, 10, 24, 2, 30), 0,
       Utc(2026, 10, 25, 0, 30)},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each row so that settings and a clock moved by the previous row do not
    // carry over.
    SetUp();
    // Rows whose reference lies after the fixture's fixed now bring their own now, a few minutes
    // past the reference.
    if (!c.now.IsNull()) SetNow(c.now);
    c.settings(fPrefs);
    VBackupScheduler scheduler(&fPrefs);
    scheduler.SetReferenceTime(c.reference);
    scheduler.SetFailureCounter(c.failures);
    VTime next;
    scheduler.ComputeNextScheduledBackup(next);
    EXPECT_EQ(Text(next), Text(c.expected));
  }
}

TEST_F(Scheduler, NeverHasNoNextBackup) {
  VBackupScheduler scheduler(&fPrefs);
  scheduler.SetReferenceTime(Local(2026, 12, 1));
  // next starts non-null so the check shows that the call clears it.
  VTime next = Local(2026, 1, 1);
  scheduler.ComputeNextScheduledBackup(next);
  EXPECT_TRUE(next.IsNull());
}

TEST_F(Scheduler, IsTimeToStart) {
  fPrefs.fFrequency = kBackupHourly;
  fPrefs.fHourlyStart = TimeOfDay(0, 0, 0);
  VBackupScheduler scheduler(&fPrefs);
  // Before StartScheduler nothing is due; once started, a scheduler whose settings record no
  // earlier backup is due at once.
  EXPECT_FALSE(scheduler.IsTimeToStart()) << "stopped";
  scheduler.StartScheduler();
  EXPECT_TRUE(scheduler.IsTimeToStart()) << "no backup made yet";

  // Hourly from 00:00, every hour, reference 11:00: the next step is 12:00, so one second before
  // it nothing is due and at that instant it is.
  scheduler.SetReferenceTime(Local(2026, 12, 15, 11, 0, 0));
  SetNow(Local(2026, 12, 15, 11, 59, 59));
  EXPECT_FALSE(scheduler.IsTimeToStart());
  SetNow(Local(2026, 12, 15, 12, 0, 0));
  EXPECT_TRUE(scheduler.IsTimeToStart());

  // The scheduler reads fPrefs through its pointer at each call, so changing the frequency here
  // takes effect without a new scheduler.
  fPrefs.fFrequency = kBackupNever;
  EXPECT_FALSE(scheduler.IsTimeToStart());
  scheduler.StopScheduler();
  // The force flag starts a backup even though the scheduler is stopped and the frequency is
  // Never.
  scheduler.SetForceBackup(true);
  EXPECT_TRUE(scheduler.IsTimeToStart()) << "force, stopped, never";
}

TEST_F(Scheduler, StartRaisesTheReferenceToTheLastBackup) {
  fPrefs.fLastBackupTime = Local(2026, 12, 14, 8, 0);
  VBackupScheduler scheduler(&fPrefs);
  scheduler.SetReferenceTime(Local(2026, 12, 1));
  scheduler.StartScheduler();
  // The reference 1 December is earlier than the last backup, 14 December 08:00, so StartScheduler
  // raises it; the later 15 December is kept below.
  EXPECT_EQ(scheduler.GetReferenceTime(), fPrefs.fLastBackupTime);
  scheduler.SetReferenceTime(Local(2026, 12, 15));
  scheduler.StartScheduler();
  EXPECT_EQ(scheduler.GetReferenceTime(), Local(2026, 12, 15)) << "a later reference stays";
}

TEST_F(Scheduler, DaysInMonth) {
  // 2028 and 2000 are leap years; 2100 is not, being a century year not divisible by 400.
  EXPECT_EQ(DaysInMonth(2027, 2), 28);
  EXPECT_EQ(DaysInMonth(2028, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_EQ(DaysInMonth(2026, 12), 31);
}

}  // namespace
