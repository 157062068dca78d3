// Registers the routines of the environment commands in the language's command table.
#include "commands/environment/environment_commands.h"
#include "commands/environment/file_command_support.h"

#include "language/syntax/definition/command_table.h"

void RegisterEnvironmentCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_quitq7),
      Q7_ROUTINE(do_TextToDocument),
  };
  RegisterCommandRoutines(kRoutines);
  RegisterFileCommands();
}
