// Parsing XML into DOM trees: the parser every DOM parse uses (locked down: entity expansion is
// limited, and external resources go only through the resolver's rules), the memory input over a
// text, and the parse of a fragment into an existing tree.
#pragma once

#include <string>

#include "commands/xml_dom_types.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class calcblock;

// An input over the UTF-16 code units of text (which must outlive it), system identifier "Blob",
// encoding forced to UTF-16. The caller releases it.
xdom::DOMLSInput* CreateDOMInputSource(const kelp::VString& text);

// Parses text as a fragment (wrapped in a root element) and puts its top-level nodes under parent,
// before before (appended when null). True when at least one node was added; a fragment that is not
// well-formed adds nothing.
bool AppendOrInsertXMLDocumentFragment(runtimeq7Link* link, const kelp::VString& text, xdom::DOMNode* parent,
                                       xdom::DOMNode* before);

// The DOM reference of an any-type SOAP argument: elementXML (the argument's element as the SOAP
// parser wrote it back) parsed into a tree of the XML manager of block's process. False, nothing
// registered, without a block or when the text does not parse. Installed for the SOAP parser by
// RegisterXMLDOMCommands.
bool MakeSOAPDomReference(calcblock* block, const std::string& elementXML, kelp::VString& outReference);

// The XML text (UTF-8, without declaration) of what a DOM reference of the running process designates:
// the element, or for a document's root the whole document. False for a reference that designates
// nothing. Installed for the SOAP client's headers and the server's DOM outputs by
// RegisterXMLDOMCommands.
bool SerializeSOAPDomReference(const kelp::VString& reference, std::string& outXML);
