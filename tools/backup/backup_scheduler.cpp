// The backup duty's services, before scheduled backups exist.
#include "tools/backup/backup_scheduler.h"

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

int32_t gXBackupSchedulerTask = 0;

VBackupScheduler* VBackupScheduler::Get() { return nullptr; }

bool VBackupScheduler::IsTimeToStart() { return false; }

void VBackupScheduler::ComputeNextScheduledBackup(kelp::VTime& outTime) { outTime.SetNull(true); }

void VBackupScheduler::SetReferenceTime(const kelp::VTime& time) { (void)time; }

VBackupPref* VBackupPref::Get() { return nullptr; }

void VBackupPref::Load(bool withDefaults) { (void)withDefaults; }

void VBackupJournal::AddFullBackupPostponed(const kelp::VTime& next, const kelp::VTime& now,
                                            const kelp::VTime& following) {
  (void)next;
  (void)now;
  (void)following;
}

void xBackupGetXMLPrefFilePath(const kelp::VFilePath& structurePath, kelp::VFilePath& outPath) {
  outPath = structurePath;
  if (!outPath.ToParent() || !outPath.ToSubFolder(kelp::VString("Preferences")) ||
      !outPath.ToSubFolder(kelp::VString("Backup")) || !outPath.ToSubFile(kelp::VString("backup.xml"))) {
    outPath = kelp::VFilePath();
  }
}

void xBackupStartBackupProcess(VQ7TaskConcrete* process, kelp::IRefCountable* argument) {
  (void)process;
  (void)argument;
}
