// Registers the routines of the XML encoding commands in the language's command table.
#include "commands/xml_manager.h"

#include "language/syntax/definition/command_table.h"

void RegisterXMLCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_Encode),
      Q7_ROUTINE(do_SetXMLEncodingOptions),
      Q7_ROUTINE(do_XMLDecode),
      Q7_ROUTINE(do_GetXMLEncodingOptions),
  };
  RegisterCommandRoutines(kRoutines);
}
