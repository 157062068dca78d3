// The DOM types of Xerces-C that the XML registry names, declared without including Xerces-C: headers
// above the platform layer never include a backend library. The sources that use them include the
// library itself; commands/xml_document.cpp checks at compile time that these declarations name the
// library's own classes.
#pragma once

namespace xercesc_3_2 {
class DOMDocument;
class DOMElement;
class DOMErrorHandler;
class DOMLSInput;
class DOMLSParser;
class DOMNode;
class XMLFormatter;
}  // namespace xercesc_3_2

// The namespace the DOM code of this program writes: the library's versioned one.
namespace xdom = xercesc_3_2;
