// The backup scheduler: when the next automatic backup is due, from the frequency settings and the
// reference time, with the force flag and the failure counter; and what the timer process's backup
// duty calls.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vtime.h"
#include "tools/backup/backup_journal.h"
#include "tools/backup/backup_names.h"
#include "tools/backup/backup_settings.h"

class VQ7TaskConcrete;

// The number of the running backup process, 0 when none.
extern int32_t gXBackupSchedulerTask;

// Times are local wall-clock times: the schedule follows the clock on the wall across daylight-saving
// changes. A wall-clock time that does not exist (the hour skipped in spring) moves forward to the
// first instant that exists; a wall-clock time that occurs twice (the hour repeated in autumn) is its
// first occurrence, so a schedule never runs twice in the repeated hour.
class VBackupScheduler : public kelp::VObject {
 public:
  // The scheduler of the open database (gBackupScheduler), null when none.
  static VBackupScheduler* Get();

  // Reads the settings of gBackupPref unless given others (tests, the settings dialog's preview).
  explicit VBackupScheduler(const sBackupPref* settings = nullptr) : fSettings(settings) {}

  // Raises the reference time to the settings' last backup time when that is later; then runs.
  void StartScheduler();
  void StopScheduler() { fRunning = false; }
  bool IsRunning() const { return fRunning; }
  bool IsBackupRunning() const { return fBackupRunning; }
  void SetBackupRunning(bool running);

  bool IsTimeToStart();
  bool GetForceBackup() const { return fForceBackup; }
  void SetForceBackup(bool force) { fForceBackup = force; }

  int32_t GetFailureCounter() const { return fFailureCounter; }
  void SetFailureCounter(int32_t count) { fFailureCounter = count < 0 ? 0 : count; }
  void ResetFailureCounter() { fFailureCounter = 0; }

  const kelp::VTime& GetReferenceTime() const { return fReferenceTime; }
  void SetReferenceTime(const kelp::VTime& time) { fReferenceTime = time; }

  // The next scheduled backup, null for the frequency "Never" or without settings.
  void ComputeNextScheduledBackup(kelp::VTime& outTime);

  kelp::VSignalT_0& GetBackupStartedSignal() { return fBackupStarted; }
  kelp::VSignalT_0& GetBackupEndedSignal() { return fBackupEnded; }

 private:
  const sBackupPref* Settings() const;
  kelp::VTime ComputeNextWeeklyBackup(const sBackupPref& p, const kelp::VTime& reference) const;
  kelp::VTime ComputeNextMonthlyBackup(const sBackupPref& p, const kelp::VTime& reference) const;

  const sBackupPref* fSettings;
  bool fForceBackup = false;
  int32_t fFailureCounter = 0;
  bool fRunning = false;
  bool fBackupRunning = false;
  kelp::VTime fReferenceTime;
  kelp::VSignalT_0 fBackupStarted{1};
  kelp::VSignalT_0 fBackupEnded{1};
};

extern VBackupScheduler* gBackupScheduler;

// The local hour × 3600 + minute × 60 + second of a time.
int32_t VTimeTimeToSeconds(const kelp::VTime& time);
// The length of a month (1-12) of a year.
int32_t DaysInMonth(int32_t year, int32_t month);

// Removes the settings, the scheduler and the journal of the database that closes (they are made by
// xBackupLoadPref, backup_run.h).
void xBackupPrefDelete();

// The error code of the last backup run (0 when it succeeded or none ran), as the run leaves it.
int16_t xBackupGetLastError();
void xBackupSetLastError(int16_t error);

// The entry of the backup process "BackupProcess" (backup_run.cpp): the run, and its retries as the
// settings say.
void xBackupStartBackupProcess(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
