// The backup scheduler's computations on local wall-clock time, and the backup module's objects of
// the open database.
#include "tools/backup/backup_scheduler.h"

#include <algorithm>
#include <atomic>

#include "core/text/localization_manager.h"
#include "platform/marlo/vxml_prefs.h"
#include "tools/backup/backup_run.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VTime;

int32_t gXBackupSchedulerTask = 0;
VBackupScheduler* gBackupScheduler = nullptr;

namespace {
std::atomic<int16_t> sBackupLastError{0};
}  // namespace

int16_t xBackupGetLastError() { return sBackupLastError.load(); }
void xBackupSetLastError(int16_t error) { sBackupLastError.store(error); }

namespace {

constexpr sLONG8 kSecondsPerDay = 86400;

// A local wall-clock reading: the day number of the date and the seconds since its midnight.
struct Wall {
  sLONG8 days = 0;
  sLONG8 seconds = 0;

  sLONG8 Total() const { return days * kSecondsPerDay + seconds; }
  void AddSeconds(sLONG8 delta) {
    sLONG8 total = Total() + delta;
    days = total >= 0 ? total / kSecondsPerDay : -((-total + kSecondsPerDay - 1) / kSecondsPerDay);
    seconds = total - days * kSecondsPerDay;
  }
};

Wall WallOf(const VTime& time) {
  sLONG y, mo, d, h, mi, s, ms;
  time.GetLocalTime(y, mo, d, h, mi, s, ms);
  return {VTime::DaysFromDate(y, mo, d), sLONG8(h) * 3600 + mi * 60 + s};
}

// The instant of a wall-clock reading. A reading that occurs twice is its first occurrence (what
// FromLocalTime gives); one that does not exist becomes the first instant whose reading is later,
// the end of the gap.
VTime InstantOf(const Wall& wall) {
  sLONG8 year;
  sLONG month, day;
  VTime::DateFromDays(wall.days, year, month, day);
  VTime time;
  if (!time.FromLocalTime(sLONG(year), month, day, sLONG(wall.seconds / 3600), sLONG((wall.seconds % 3600) / 60),
                          sLONG(wall.seconds % 60))) {
    return time;  // outside the calendar's range: null
  }
  if (WallOf(time).Total() == wall.Total()) return time;
  // In a gap: the clocks jumped over the reading. Search, to the second, for the first instant
  // whose reading is at or after the one asked for; a gap lasts far less than a day.
  sLONG8 hi = time.GetUnixMilliseconds() / 1000, lo = hi - kSecondsPerDay;
  VTime probe;
  while (hi - lo > 1) {
    sLONG8 mid = lo + (hi - lo) / 2;
    probe.FromUnixMilliseconds(mid * 1000);
    if (WallOf(probe).Total() >= wall.Total()) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  time.FromUnixMilliseconds(hi * 1000);
  return time;
}

sLONG8 DayCodeOf(sLONG8 days) { return VTime::WeekDayFromDays(days); }

// The stored start time of a day code, in seconds of the day.
sLONG8 DayStartSeconds(const sBackupPref& p, int32_t code) { return kelp::SecondsOfTimeOfDay(p.GetStartTimeOnDay(code)); }

// Adds months to a year and month.
void AddMonths(sLONG8& year, sLONG& month, sLONG8 months) {
  sLONG8 index = year * 12 + (month - 1) + months;
  year = index / 12;
  month = sLONG(index % 12) + 1;
}

}  // namespace

int32_t VTimeTimeToSeconds(const VTime& time) {
  sLONG y, mo, d, h, mi, s, ms;
  time.GetLocalTime(y, mo, d, h, mi, s, ms);
  return h * 3600 + mi * 60 + s;
}

int32_t DaysInMonth(int32_t year, int32_t month) {
  static const int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

VBackupScheduler* VBackupScheduler::Get() { return gBackupScheduler; }

const sBackupPref* VBackupScheduler::Settings() const {
  if (fSettings) return fSettings;
  return gBackupPref ? &gBackupPref->GetPrefs() : nullptr;
}

void VBackupScheduler::StartScheduler() {
  if (const sBackupPref* p = Settings()) {
    if (p->fLastBackupTime > fReferenceTime) fReferenceTime = p->fLastBackupTime;
  }
  fRunning = true;
}

void VBackupScheduler::SetBackupRunning(bool running) {
  fBackupRunning = running;
  if (running) {
    fBackupStarted.Trigger();
  } else {
    fBackupEnded.Trigger();
  }
}

bool VBackupScheduler::IsTimeToStart() {
  if (fForceBackup) return true;
  const sBackupPref* p = Settings();
  if (!fRunning || !p || p->fFrequency < kBackupHourly || p->fFrequency > kBackupMonthly) return false;
  if (fReferenceTime.IsNull()) return true;
  VTime next;
  ComputeNextScheduledBackup(next);
  return !next.IsNull() && xBackupNow() >= next;
}

void VBackupScheduler::ComputeNextScheduledBackup(VTime& outTime) {
  outTime.SetNull(true);
  const sBackupPref* settings = Settings();
  if (!settings) return;
  // Settings set in memory by a caller may be out of range too: compute on clamped values.
  sBackupPref p = *settings;
  p.ClampToRanges();
  VTime reference = fReferenceTime;
  if (reference.IsNull()) {
    reference = xBackupNow();
    reference.AddMilliseconds(-1);
  }
  sLONG8 shift = fFailureCounter > 0 && p.fTryAtNextScheduledDate ? fFailureCounter : 0;
  switch (p.fFrequency) {
    case kBackupHourly:
    case kBackupDaily: {
      bool hourly = p.fFrequency == kBackupHourly;
      sLONG8 step = hourly ? sLONG8(p.fHourlyEvery) * 3600 : sLONG8(p.fDailyEvery) * kSecondsPerDay;
      Wall next{WallOf(reference).days, kelp::SecondsOfTimeOfDay(hourly ? p.fHourlyStart : p.fDailyStart)};
      // The wall clock never runs back by more than a step, so this ends within a day's steps.
      for (int guard = 0; guard < 100000 && InstantOf(next) <= reference; ++guard) next.AddSeconds(step);
      next.AddSeconds(shift * step);
      outTime = InstantOf(next);
      break;
    }
    case kBackupWeekly: {
      VTime next = ComputeNextWeeklyBackup(p, reference);
      for (sLONG8 i = 0; i < shift && !next.IsNull(); ++i) next = ComputeNextWeeklyBackup(p, next);
      outTime = next;
      break;
    }
    case kBackupMonthly: {
      VTime next = ComputeNextMonthlyBackup(p, reference);
      if (shift > 0 && !next.IsNull()) {
        Wall wall = WallOf(next);
        sLONG8 year;
        sLONG month, day;
        VTime::DateFromDays(wall.days, year, month, day);
        AddMonths(year, month, shift * p.fMonthlyEvery);
        // The last day of the month stays the last day: adding months to 30 April must not give 30 May.
        day = p.fMonthlyDay >= kBackupLastDayOfMonth ? DaysInMonth(int32_t(year), month) : p.fMonthlyDay;
        next = InstantOf({VTime::DaysFromDate(year, month, day), wall.seconds});
      }
      outTime = next;
      break;
    }
    default:
      break;
  }
}

VTime VBackupScheduler::ComputeNextWeeklyBackup(const sBackupPref& p, const VTime& reference) const {
  Wall t = WallOf(reference);
  Wall today = WallOf(xBackupNow());
  int32_t code = int32_t(DayCodeOf(t.days));
  // 1. Later today, when today is the reference's day.
  sLONG8 referenceSeconds = t.seconds - t.seconds % 60;  // hour and minute only
  if (today.days == t.days && p.IsBackupEnabledOnDay(code) && referenceSeconds < DayStartSeconds(p, code))
    return InstantOf({t.days, DayStartSeconds(p, code)});
  // 2. The rest of the reference's week (weeks run Monday to Sunday).
  sLONG8 day = t.days;
  if (code != 0) {
    for (;;) {
      ++day;
      int32_t dayCode = int32_t(DayCodeOf(day));
      if (p.IsBackupEnabledOnDay(dayCode)) return InstantOf({day, DayStartSeconds(p, dayCode)});
      if (dayCode == 0) break;
    }
  }
  // 3. The week "every" weeks later, from its Monday.
  sLONG8 monday = t.days + 7 * sLONG8(p.fWeeklyEvery);
  while (DayCodeOf(monday) != 1) --monday;
  for (int i = 0; i < 7; ++i) {
    int32_t dayCode = (1 + i) % 7;
    if (p.IsBackupEnabledOnDay(dayCode)) return InstantOf({monday + i, DayStartSeconds(p, dayCode)});
  }
  return InstantOf({monday + 7, DayStartSeconds(p, 1)});
}

VTime VBackupScheduler::ComputeNextMonthlyBackup(const sBackupPref& p, const VTime& reference) const {
  sLONG y, mo, d, h, mi, s, ms;
  reference.GetLocalTime(y, mo, d, h, mi, s, ms);
  bool lastDay = p.fMonthlyDay >= kBackupLastDayOfMonth;
  sLONG target = lastDay ? DaysInMonth(y, mo) : p.fMonthlyDay;
  sLONG8 start = kelp::SecondsOfTimeOfDay(p.fMonthlyStart);
  sLONG8 year = y;
  sLONG month = mo;
  if (target < d || (target == d && start <= sLONG8(h) * 3600 + mi * 60 + s)) {
    sLONG8 months = sLONG8(fFailureCounter + 1) * p.fMonthlyEvery;
    AddMonths(year, month, std::max<sLONG8>(months, 1));
  }
  sLONG day = lastDay ? DaysInMonth(int32_t(year), month) : p.fMonthlyDay;
  return InstantOf({VTime::DaysFromDate(year, month, day), start});
}

void xBackupPrefDelete() {
  xBackupDeInitPref();
  delete gBackupJournal;
  gBackupJournal = nullptr;
  xBackupSetSettingsFilePathOfData(kelp::VFilePath());
}
