// Registers the routines of the structure commands in the language's command table.
#include "commands/structure/structure_commands.h"

#include "language/syntax/definition/command_table.h"

// Every do_ routine declared in structure_commands.h appears exactly once, covering both the
// description and the title commands.
void RegisterStructureCommands() {
  // Being static constexpr, the array lives in static storage, so its entries outlive this call.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_default),
      Q7_ROUTINE(do_file),
      Q7_ROUTINE(do_field),
      Q7_ROUTINE(do_countfiles),
      Q7_ROUTINE(do_fieldattribute),
      Q7_ROUTINE(do_currentdeffile),
      Q7_ROUTINE(do_setfiletitles),
      Q7_ROUTINE(do_setfieldtitles),
      Q7_ROUTINE(do_getfieldentryattr),
      Q7_ROUTINE(do_getfieldrelattr),
      Q7_ROUTINE(do_gettableproperties),
      Q7_ROUTINE(do_IsDatabaseLocked),
      Q7_ROUTINE(do_getfiletitles),
      Q7_ROUTINE(do_getfieldtitles),
      Q7_ROUTINE(do_NoDefaultTable),
      Q7_ROUTINE(do_IsTableNumberValid),
      Q7_ROUTINE(do_IsFieldNumberValid),
  };
  RegisterCommandRoutines(kRoutines);
}
