// Value bags to and from XML documents: a bag is an element whose XML attributes are the bag's
// attributes (as texts) and whose child elements are its element lists.
#pragma once

#include <string>
#include <string_view>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VValueBag;
struct VXMLLocalEntities;

// Reads the XML document in bytes into outBag (emptied first): the document element must be named
// elementName; its attributes become text attributes of the bag, each child element a bag in the list
// of its name, at every depth. Character data is ignored. The reader is the layer's locked-down one
// (no DTD and no external entity ever loaded, entity expansion and depth limited).
// A parse failure pushes and returns VE_XML_PARSING_FAILED; a document element of another name
// returns VE_XML_PARSING_FAILED too (with the reason). outBag stays empty on failure.
VError LoadBagFromXML(std::string_view bytes, const VString& documentName, const VString& elementName,
                      VValueBag& outBag);

// LoadBagFromXML with the external entities and DTD read as entities says (vxml_tree.h).
VError LoadBagFromXML(std::string_view bytes, const VString& documentName, const VString& elementName,
                      VValueBag& outBag, const VXMLLocalEntities& entities);

// The XML document of bag as the element elementName, in UTF-8, with the XML declaration and an indented
// body (VValueBag::DumpXML).
std::string WriteBagToXML(const VValueBag& bag, const VString& elementName);

}  // namespace kelp
