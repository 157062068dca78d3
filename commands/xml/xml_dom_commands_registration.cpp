// Registers the routines of the DOM and SAX commands in the language's command table.
#include "commands/xml/xml_dom_commands.h"

#include "commands/xml/dom_parse.h"
#include "language/syntax/definition/command_table.h"
#include "web/soap_context.h"
#include "web/soap_server.h"

// Builds the routine table for every DOM and SAX command declared in the header, hands it to the
// language's command table, then installs the two SOAP hooks that turn any-type SOAP arguments
// into DOM references and back; the header asks that it run once at start-up, before the language
// definition is built.
void RegisterXMLDOMCommands() {
  // Being static constexpr, the array is built at compile time and outlives the call. Each
  // `Q7_ROUTINE` entry pairs a routine with its table slot, and the DOM and SAX routines share
  // this single list.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_ParseXMLDocument),     Q7_ROUTINE(do_ParseXMLBlob),         Q7_ROUTINE(do_GetFirstXMLElement),
      Q7_ROUTINE(do_GetNextXMLElement),    Q7_ROUTINE(do_GetXMLElement),        Q7_ROUTINE(do_CountXMLElement),
      Q7_ROUTINE(do_CountXMLAttributes),   Q7_ROUTINE(do_GetXMLAttributeByName), Q7_ROUTINE(do_GetXMLAttributeByIndex),
      Q7_ROUTINE(do_GetXMLElementName),    Q7_ROUTINE(do_GetXMLElementValue),   Q7_ROUTINE(do_FindXMLElement),
      Q7_ROUTINE(do_GetParentXMLElement),  Q7_ROUTINE(do_GetPreviousXMLElement), Q7_ROUTINE(do_GetLastXMLElement),
      Q7_ROUTINE(do_FindXMLElementById),   Q7_ROUTINE(do_GetXMLChildNodes),     Q7_ROUTINE(do_CreateXMLElement),
      Q7_ROUTINE(do_SetXMLAttribute),      Q7_ROUTINE(do_SetXMLElementName),    Q7_ROUTINE(do_SetXMLElementValue),
      Q7_ROUTINE(do_RemoveXMLElement),     Q7_ROUTINE(do_AppendXMLChildNode),   Q7_ROUTINE(do_AppendXMLElement),
      Q7_ROUTINE(do_InsertXMLElement),     Q7_ROUTINE(do_RemoveXMLAttribute),   Q7_ROUTINE(do_CreateXMLElementArrays),
      Q7_ROUTINE(do_GetXMLInformation),    Q7_ROUTINE(do_CloseXML),             Q7_ROUTINE(do_GetXMLError),
      Q7_ROUTINE(do_SetXMLOptions),        Q7_ROUTINE(do_CreateXMLRef),         Q7_ROUTINE(do_ExportToFile),
      Q7_ROUTINE(do_ExportToVar),          Q7_ROUTINE(do_GetRootXMLElement),    Q7_ROUTINE(do_GetXMLDocumentRef),
      Q7_ROUTINE(do_SAX_XMLInitialize),    Q7_ROUTINE(do_SAX_AddXMLDocType),    Q7_ROUTINE(do_SAX_AddXMLComment),
      Q7_ROUTINE(do_SAX_OpenXMLElement),   Q7_ROUTINE(do_SAX_CloseXMLElement),  Q7_ROUTINE(do_SAX_AddXMlData),
      Q7_ROUTINE(do_SAX_AddXMlCData),      Q7_ROUTINE(do_SAX_AddProcessingInstruction),
      Q7_ROUTINE(do_SAX_GetXMLNode),       Q7_ROUTINE(do_SAX_GetXMLNodeValues),
  };
  // Registration happens before the SOAP hooks are set.
  RegisterCommandRoutines(kRoutines);
  // The maker, as the SOAP test below shows, parses an argument's text into a tree of the running
  // process and answers its reference; it fails on text that does not parse or when there is no
  // calcblock.
  SetSOAPDomReferenceMaker(MakeSOAPDomReference);
  SetSOAPDomReferenceSerializer(SerializeSOAPDomReference);
}
