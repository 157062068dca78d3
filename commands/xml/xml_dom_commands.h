// The DOM commands of the language: parsing XML into trees held by node references, walking,
// reading and editing them, and saving them. Each sets OK and may run in a preemptive process.
#pragma once

struct runtimeq7Link;

// Parsing (dom_parse.cpp).
void do_ParseXMLDocument(runtimeq7Link* link);  // 719: a file; optional validation and DTD or schema
void do_ParseXMLBlob(runtimeq7Link* link);      // 720: a BLOB or a text; the same options

// Walking and reading (dom_reading.cpp).
void do_GetFirstXMLElement(runtimeq7Link* link);     // 723
void do_GetNextXMLElement(runtimeq7Link* link);      // 724
void do_GetXMLElement(runtimeq7Link* link);          // 725: the n-th child element of a name
void do_CountXMLElement(runtimeq7Link* link);        // 726
void do_CountXMLAttributes(runtimeq7Link* link);     // 727
void do_GetXMLAttributeByName(runtimeq7Link* link);  // 728
void do_GetXMLAttributeByIndex(runtimeq7Link* link); // 729
void do_GetXMLElementName(runtimeq7Link* link);      // 730
void do_GetXMLElementValue(runtimeq7Link* link);     // 731
void do_FindXMLElement(runtimeq7Link* link);         // 864: by element path
void do_GetParentXMLElement(runtimeq7Link* link);    // 923
void do_GetPreviousXMLElement(runtimeq7Link* link);  // 924
void do_GetLastXMLElement(runtimeq7Link* link);      // 925
void do_FindXMLElementById(runtimeq7Link* link);     // 1010
void do_GetXMLChildNodes(runtimeq7Link* link);       // 1081

// Editing (dom_editing.cpp).
void do_CreateXMLElement(runtimeq7Link* link);        // 865: by name or path, with attribute pairs
void do_SetXMLAttribute(runtimeq7Link* link);         // 866: attribute pairs
void do_SetXMLElementName(runtimeq7Link* link);       // 867
void do_SetXMLElementValue(runtimeq7Link* link);      // 868: text or CDATA, optionally by path
void do_RemoveXMLElement(runtimeq7Link* link);        // 869
void do_AppendXMLChildNode(runtimeq7Link* link);      // 1080: a node of any kind
void do_AppendXMLElement(runtimeq7Link* link);        // 1082: copied or moved, last
void do_InsertXMLElement(runtimeq7Link* link);        // 1083: copied or moved, before an element child
void do_RemoveXMLAttribute(runtimeq7Link* link);      // 1084
void do_CreateXMLElementArrays(runtimeq7Link* link);  // 1097: attributes from arrays

// Whole trees (dom_document.cpp).
void do_GetXMLInformation(runtimeq7Link* link);  // 721: declaration data
void do_CloseXML(runtimeq7Link* link);           // 722
void do_GetXMLError(runtimeq7Link* link);        // 732: the last parse message
void do_SetXMLOptions(runtimeq7Link* link);      // 859: encoding, standalone, indentation
void do_CreateXMLRef(runtimeq7Link* link);       // 861: a new tree with its root element
void do_ExportToFile(runtimeq7Link* link);       // 862
void do_ExportToVar(runtimeq7Link* link);        // 863: into a BLOB or a text
void do_GetRootXMLElement(runtimeq7Link* link);  // 1053
void do_GetXMLDocumentRef(runtimeq7Link* link);  // 1088

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterXMLDOMCommands();

// The SAX commands (sax_commands.cpp).
void do_SAX_XMLInitialize(runtimeq7Link* link);             // 858
void do_SAX_AddXMLDocType(runtimeq7Link* link);             // 851
void do_SAX_AddXMLComment(runtimeq7Link* link);             // 852
void do_SAX_OpenXMLElement(runtimeq7Link* link);            // 853, and 921 with arrays
void do_SAX_CloseXMLElement(runtimeq7Link* link);           // 854
void do_SAX_AddXMlData(runtimeq7Link* link);                // 855
void do_SAX_AddXMlCData(runtimeq7Link* link);               // 856
void do_SAX_AddProcessingInstruction(runtimeq7Link* link);  // 857
void do_SAX_GetXMLNode(runtimeq7Link* link);                // 860
void do_SAX_GetXMLNodeValues(runtimeq7Link* link);          // 873 to 879
