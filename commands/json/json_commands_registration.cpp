// Registers the routines of the object, collection, JSON and shared storage commands in the language's command table.
#include "commands/json/json_commands.h"

#include "language/syntax/definition/command_table.h"

void RegisterJSONCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_JSONStringify),
      Q7_ROUTINE(do_JSONParse),
      Q7_ROUTINE(do_JSONParseArray),
      Q7_ROUTINE(do_JSONSet),
      Q7_ROUTINE(do_JSONGet),
      Q7_ROUTINE(do_JSONCopy),
      Q7_ROUTINE(do_JSONRemove),
      Q7_ROUTINE(do_JSONSetArray),
      Q7_ROUTINE(do_JSONStringifyArray),
      Q7_ROUTINE(do_JSONGetArray),
      Q7_ROUTINE(do_JSONGetType),
      Q7_ROUTINE(do_JSONIsDefined),
      Q7_ROUTINE(do_JSONGetPropertyNames),
      Q7_ROUTINE(do_JSONSetNull),
      Q7_ROUTINE(do_JSONIsEmpty),
      Q7_ROUTINE(do_JSONPathSet),
      Q7_ROUTINE(do_JSONPathGet),
      Q7_ROUTINE(do_JSONValidate),
      Q7_ROUTINE(do_JSONPathGetType),
      Q7_ROUTINE(do_JSONPathIsDefined),
      Q7_ROUTINE(do_OBNew),
      Q7_ROUTINE(do_NewJSONArray),
      Q7_ROUTINE(do_JSONResolvePointers),
      Q7_ROUTINE(do_GetStorage),
      Q7_ROUTINE(do_NewSharedObject),
      Q7_ROUTINE(do_NewSharedCollection),
      Q7_ROUTINE(do_CollectionToArray),
      Q7_ROUTINE(do_ArrayToCollection),
      Q7_ROUTINE(do_GetSharedID),
  };
  RegisterCommandRoutines(kRoutines);
}
