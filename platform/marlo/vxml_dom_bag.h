// Value bags to and from elements of a Xerces-C DOM tree, in the form of vxml_bag.h: the element's
// attributes are the bag's attributes (as texts), each child element a bag in the element list of its
// name, at every depth. Xerces-C's types are declared here without its headers.
#pragma once

#include "platform/basalt/types.h"

namespace xercesc_3_2 {
class DOMNode;
}

namespace kelp {

class VValueBag;

// Fills outBag (emptied first) from node, an element (any other node leaves the bag empty). Character
// data is ignored.
VError ReadBagFromDomXML(VValueBag& outBag, const xercesc_3_2::DOMNode* node);

// Writes bag into node, an element: its attributes as attributes of node, its element lists as child
// elements appended in the bag's order. nodeList is kept for callers of the older form and must be
// null. Fails (nothing written) for a node that is not an element.
VError WriteBagToDomXML(const VValueBag& bag, xercesc_3_2::DOMNode* node, void* nodeList = nullptr);

}  // namespace kelp
