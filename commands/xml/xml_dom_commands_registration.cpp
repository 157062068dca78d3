// Registers the routines of the DOM parsing and reading commands in the language's command table.
#include "commands/xml/xml_dom_commands.h"

#include "language/syntax/definition/command_table.h"

void RegisterXMLDOMCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_ParseXMLDocument),     Q7_ROUTINE(do_ParseXMLBlob),         Q7_ROUTINE(do_GetFirstXMLElement),
      Q7_ROUTINE(do_GetNextXMLElement),    Q7_ROUTINE(do_GetXMLElement),        Q7_ROUTINE(do_CountXMLElement),
      Q7_ROUTINE(do_CountXMLAttributes),   Q7_ROUTINE(do_GetXMLAttributeByName), Q7_ROUTINE(do_GetXMLAttributeByIndex),
      Q7_ROUTINE(do_GetXMLElementName),    Q7_ROUTINE(do_GetXMLElementValue),   Q7_ROUTINE(do_FindXMLElement),
      Q7_ROUTINE(do_GetParentXMLElement),  Q7_ROUTINE(do_GetPreviousXMLElement), Q7_ROUTINE(do_GetLastXMLElement),
      Q7_ROUTINE(do_FindXMLElementById),   Q7_ROUTINE(do_GetXMLChildNodes),
  };
  RegisterCommandRoutines(kRoutines);
}
