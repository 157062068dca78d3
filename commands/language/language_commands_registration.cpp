// Registers the routines of the commands on variables, pointers and arrays, and of the error handling
// and execution commands, in the language's command table.
#include "commands/language/language_commands.h"

#include "language/syntax/definition/command_table.h"

void RegisterLanguageCommands() {
  // The entries are in a static constexpr array, so the table passed stays in place after this
  // function returns. There is one entry for each of the 40 routines declared in
  // language_commands.h, in the header's order.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_forcetyp),
      Q7_ROUTINE(do_genarray),
      Q7_ROUTINE(do_indefini),
      Q7_ROUTINE(do_efface),
      Q7_ROUTINE(do_TrueFalse),
      Q7_ROUTINE(do_copyarray),
      Q7_ROUTINE(do_insdelrows),
      Q7_ROUTINE(do_countparams),
      Q7_ROUTINE(do_arraysize),
      Q7_ROUTINE(do_isavar),
      Q7_ROUTINE(do_type),
      Q7_ROUTINE(do_ValueType),
      Q7_ROUTINE(do_stringtoptr),
      Q7_ROUTINE(do_self),
      Q7_ROUTINE(do_selfname),
      Q7_ROUTINE(do_isnil),
      Q7_ROUTINE(do_ResolvePointer),
      Q7_ROUTINE(do_AppendToArray),
      Q7_ROUTINE(do_Select),
      Q7_ROUTINE(do_Null),
      Q7_ROUTINE(do_Bool),
      Q7_ROUTINE(do_sortarrays),
      Q7_ROUTINE(do_multisortarrays),
      Q7_ROUTINE(do_findinarray),
      Q7_ROUTINE(do_FindInSortedArray),
      Q7_ROUTINE(do_exec),
      Q7_ROUTINE(do_OnErrorCall),
      Q7_ROUTINE(do_GetOnErrorCall),
      Q7_ROUTINE(do_Abort),
      Q7_ROUTINE(do_Trace),
      Q7_ROUTINE(do_NoTrace),
      Q7_ROUTINE(do_CommandName),
      Q7_ROUTINE(do_GetCurrentMethodName),
      Q7_ROUTINE(do_ExecuteMethod),
      Q7_ROUTINE(do_GetLastError),
      Q7_ROUTINE(do_CallMethodInSubform),
      Q7_ROUTINE(do_Assert),
      Q7_ROUTINE(do_GetAssertEnabled),
      Q7_ROUTINE(do_SetAssertEnabled),
      Q7_ROUTINE(do_Asserted),
  };
  // The whole family is registered in a single call. A routine left out of kRoutines is not
  // registered by this call.
  RegisterCommandRoutines(kRoutines);
}
