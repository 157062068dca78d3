// The web service commands of the server side.
#include "web/soap_commands.h"

#include "language/syntax/definition/command_table.h"

void do_send_soap_arg(runtimeq7Link*) {}

void RegisterWebServiceCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {Q7_ROUTINE(do_send_soap_arg)};
  RegisterCommandRoutines(kRoutines);
}
