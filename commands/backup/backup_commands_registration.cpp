// Registers the routines of the journal, backup and restore commands in the language's command table.
#include "commands/backup/backup_commands.h"
#include "commands/backup/maintenance_commands.h"
#include "language/syntax/definition/command_table.h"

void RegisterBackupCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_CheckLogFile),           Q7_ROUTINE(do_NewLogFile),    Q7_ROUTINE(do_IntegrateLogFile),
      Q7_ROUTINE(do_IntegrateMirrorLogFile), Q7_ROUTINE(do_JournalToJSON),
      Q7_ROUTINE(cmd_xBackupLaunchBackup),   Q7_ROUTINE(cmd_xBackupGetBackupInfo), Q7_ROUTINE(cmd_xBackupGetRestoreInfo),
      Q7_ROUTINE(cmd_xBackupLaunchRestore),
  };
  RegisterCommandRoutines(kRoutines);
  RegisterMaintenanceCommands();
}
