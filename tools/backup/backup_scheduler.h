// What the timer process's backup duty uses: the backup scheduler, the backup settings and their file,
// the backup journal and the backup process. Scheduled backups do not exist yet: there is no
// scheduler and no settings, so the duty never starts a backup.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"

namespace kelp {
class VFilePath;
class VTime;
}  // namespace kelp
class VQ7TaskConcrete;

// The number of the running backup process, 0 when none.
extern int32_t gXBackupSchedulerTask;

class VBackupScheduler {
 public:
  // The scheduler, null when there is none (always, so far).
  static VBackupScheduler* Get();
  bool IsTimeToStart();
  bool GetForceBackup() const { return fForceBackup; }
  void SetForceBackup(bool force) { fForceBackup = force; }
  // The next scheduled backup after the reference time.
  void ComputeNextScheduledBackup(kelp::VTime& outTime);
  void SetReferenceTime(const kelp::VTime& time);
  void ResetPostponementCounter() { fPostponementCounter = 0; }

 private:
  bool fForceBackup = false;
  int32_t fPostponementCounter = 0;
};

class VBackupPref {
 public:
  // The backup settings, null when there are none (always, so far).
  static VBackupPref* Get();
  void Load(bool withDefaults);
  // The setting to back up only when the data file changed.
  bool GetBackupOnlyIfDataFileChanged() const { return fOnlyIfChanged; }

 private:
  bool fOnlyIfChanged = false;
};

class VBackupJournal {
 public:
  // Records that a full backup due at next was postponed at now until following.
  static void AddFullBackupPostponed(const kelp::VTime& next, const kelp::VTime& now, const kelp::VTime& following);
};

// The path of the backup settings file of the structure at structurePath.
void xBackupGetXMLPrefFilePath(const kelp::VFilePath& structurePath, kelp::VFilePath& outPath);
// The entry of the backup process.
void xBackupStartBackupProcess(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
