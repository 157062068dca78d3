// Registers the routines of the communication channel commands in the language's command table.
#include "commands/communication/communication_commands.h"
#include "language/syntax/definition/command_table.h"

void RegisterCommunicationCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_regle),   Q7_ROUTINE(do_timeout), Q7_ROUTINE(do_usefilter),
      Q7_ROUTINE(do_envpack), Q7_ROUTINE(do_recpack), Q7_ROUTINE(do_recbuf),
      Q7_ROUTINE(do_envvar),  Q7_ROUTINE(do_recvar),  Q7_ROUTINE(do_ecrblock),
      Q7_ROUTINE(do_lisblock), Q7_ROUTINE(do_GetSerialPortMapping),
  };
  RegisterCommandRoutines(kRoutines);
}
