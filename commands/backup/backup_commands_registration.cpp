// Registers the routines of the journal commands in the language's command table.
#include "commands/backup/backup_commands.h"
#include "commands/backup/maintenance_commands.h"
#include "language/syntax/definition/command_table.h"

void RegisterBackupCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_CheckLogFile),           Q7_ROUTINE(do_NewLogFile),    Q7_ROUTINE(do_IntegrateLogFile),
      Q7_ROUTINE(do_IntegrateMirrorLogFile), Q7_ROUTINE(do_JournalToJSON),
  };
  RegisterCommandRoutines(kRoutines);
  RegisterMaintenanceCommands();
}
