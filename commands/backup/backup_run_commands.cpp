// The backup and restore commands: a backup started through the scheduler and waited for (887), the
// backup and restore information (888, 889) and the restore of an archive into a folder (918).
#include <cstdint>

#include "commands/backup/backup_commands.h"
#include "core/text/datum.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vtime.h"
#include "process/controller_services.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "tools/backup/backup_requests.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"
#include "tools/backup/restore.h"

using kelp::VFilePath;
using kelp::VString;
using kelp::VTime;

namespace {

// Waits ms while the other processes run.
void Pause(int32_t ms) {
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
    process->FreezeOrSleep(ms);
  } else {
    kelp::VTaskMgr::YieldNow();
  }
}

bool ProgramIsQuitting() {
  IQ7ControllerServices* services = GetQ7ControllerServices();
  return services && (services->IsQuitting() || services->IsQuitRequested());
}

// The local date and time of day (seconds) of time; the null date and 0 for a null time.
void SetDateAndTime(runtimeq7Link* link, const VTime& time) {
  datum date{0, 0, 0};
  int32_t seconds = 0;
  if (!time.IsNull()) {
    kelp::sLONG y, mo, d, h, mi, s, ms;
    time.GetLocalTime(y, mo, d, h, mi, s, ms);
    date = datum{int16_t(d), int16_t(mo), int16_t(y)};
    seconds = h * 3600 + mi * 60 + s;
  }
  if (SetDateParam(link, 2, date)) SetTimeParam(link, 3, seconds);
}

// Parameter n as a path of the language read as a file or a folder; empty when not given as text.
VFilePath PathParameter(runtimeq7Link* link, int32_t n, bool asFolder) {
  VFilePath path;
  VString text;
  if (IsParamPassed(link, n) && GetStringOptParam(link, n, text) && !text.IsEmpty())
    GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, asFolder);
  return path;
}

// Asks the timer process for a backup and waits for it to end. The wait for its start is bounded:
// with no timer process to serve the request the command would otherwise never return. The end is
// told by the count of ended backup processes, so that a backup that starts and ends between two
// looks is not missed.
void LaunchAndWait() {
  VBackupScheduler* scheduler = gBackupScheduler;
  if (!scheduler || ProgramIsQuitting()) return;
  const uint32_t ends = xBackupCountBackupProcessEnds();
  const int32_t limit = xBackupGetLaunchWaitLimit();
  scheduler->SetForceBackup(true);
  int32_t idle = 0;
  while (xBackupCountBackupProcessEnds() == ends) {
    if (gBackupScheduler != scheduler) return;  // the database closed
    if (gXBackupSchedulerTask != 0) {
      idle = 0;
      Pause(500);
      continue;
    }
    // Not started yet (or started and not numbered yet): bounded.
    if (idle >= limit || ProgramIsQuitting()) {
      scheduler->SetForceBackup(false);
      xBackupSetLastError(-1);
      return;
    }
    Pause(20);
    idle += 20;
  }
}

}  // namespace

void cmd_xBackupLaunchBackup(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) {
    // Request 47 needs the connection to the server, which a client does not have yet.
    xBackupSetLastError(-1);
  } else if (int32_t running = gXBackupSchedulerTask; running == 0) {
    xBackupSetLastError(-1);
    LaunchAndWait();
  } else {
    // A backup runs: one waiting to retry retries at once.
    if (auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(running)); process && process->GetTask())
      process->GetTask()->SetMessageQueueEvent();
    kelp::VTaskMgr::YieldNow();
    xBackupSetLastError(-1);
  }
  SetOKVariable(link, xBackupGetLastError() == 0);
}

void cmd_xBackupGetBackupInfo(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) xBackupGetServerBKinfo(nullptr);
  if (link->fParameterCount != 3) return;
  switch (GetLongParam(link, 1)) {
    case 0: {
      VTime last;
      if (gBackupPref && gBackupPref->GetPrefs().fCurrentBackupSet != 0) last = gBackupPref->GetPrefs().fLastBackupTime;
      SetDateAndTime(link, last);
      break;
    }
    case 2: {
      VString text;
      xBackupGetLongError(text);
      if (SetLongParam(link, 2, xBackupGetLastError())) SetStringParam(link, 3, text);
      break;
    }
    case 4:
      if (VBackupScheduler* scheduler = gBackupScheduler) {
        VTime next;
        scheduler->ComputeNextScheduledBackup(next);
        SetDateAndTime(link, next);
      }
      break;
    default:
      break;
  }
}

void cmd_xBackupGetRestoreInfo(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) xBackupGetServerRTinfo();
  if (link->fParameterCount != 3) return;
  switch (GetLongParam(link, 1)) {
    case 0:
      SetDateAndTime(link, gLastRestore.GetTime());
      break;
    case 2:
      if (SetLongParam(link, 2, 0)) SetStringParam(link, 3, VString());
      break;
    default:
      break;
  }
}

void cmd_xBackupLaunchRestore(runtimeq7Link* link) {
  VFilePath archive = PathParameter(link, 1, false);
  VFilePath destination = PathParameter(link, 2, true);
  VFilePath restored;
  bool ok = xBackupOpenRestoreDialog(restored, archive.IsValid() ? &archive : nullptr,
                                     destination.IsValid() ? &destination : nullptr);
  SetOKVariable(link, ok);
  SetDocumentVariable(link, ok ? GetLanguagePathFromVFilePath(restored) : VString());
}
