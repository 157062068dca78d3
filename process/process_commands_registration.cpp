// Registers the routines of the process commands in the language's command table.
#include "process/process_commands.h"

#include "language/syntax/definition/command_table.h"

// Hands the language's command table one routine entry for each process command, from new
// processes and workers to process information, control and events.
void RegisterProcessCommands() {
  // Being static constexpr, the table is built at compile time and its storage lasts for the whole
  // program, not just this call, so whatever the registration keeps of it stays valid.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_semaphore),
      Q7_ROUTINE(do_clearsem),
      Q7_ROUTINE(do_newprocess),
      Q7_ROUTINE(do_freeze),
      Q7_ROUTINE(do_awake),
      Q7_ROUTINE(do_processid),
      Q7_ROUTINE(do_puttosleep),
      Q7_ROUTINE(do_hideprocess),
      Q7_ROUTINE(do_showprocess),
      Q7_ROUTINE(do_bringtofront),
      Q7_ROUTINE(do_frontmost),
      Q7_ROUTINE(do_processstate),
      Q7_ROUTINE(do_nbprocess),
      Q7_ROUTINE(do_getprocessinfo),
      Q7_ROUTINE(do_countusers),
      Q7_ROUTINE(do_countuserprocess),
      Q7_ROUTINE(do_findtask),
      Q7_ROUTINE(do_ExecOnServer),
      Q7_ROUTINE(do_CheckSema),
      Q7_ROUTINE(do_IsProcessStopped),
      Q7_ROUTINE(do_CallWorker),
      Q7_ROUTINE(do_KillWorker),
      Q7_ROUTINE(do_CallForm),
      Q7_ROUTINE(do_getprocessvar),
      Q7_ROUTINE(do_vartovar),
      Q7_ROUTINE(do_RegisterClient),
      Q7_ROUTINE(do_UnregisterClient),
      Q7_ROUTINE(do_GetRegisteredClientsList),
      Q7_ROUTINE(do_ExecuteOnClient),
      Q7_ROUTINE(do_CurrentProcessName),
      Q7_ROUTINE(do_GetActivity),
      Q7_ROUTINE(do_OnEventCall),
      Q7_ROUTINE(do_GetOnEventCall),
      Q7_ROUTINE(do_filtreevent),
  };
  // The whole array is passed at once, so its element count comes from the array type itself.
  RegisterCommandRoutines(kRoutines);
}
