// The DOM commands of the language: parsing XML into trees held by node references, and walking and
// reading them. Each sets OK and may run in a preemptive process.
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

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterXMLDOMCommands();
