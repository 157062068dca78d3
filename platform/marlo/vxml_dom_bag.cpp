// Value bags to and from DOM elements.
#include "platform/marlo/vxml_dom_bag.h"

#include <xercesc/dom/DOM.hpp>

#include <type_traits>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

// The header declares these functions on xercesc_3_2::DOMNode without Xerces-C's headers. This
// stops the build when the xercesc alias used here names another type, which would leave the
// declarations unmatched.
static_assert(std::is_same_v<xercesc_3_2::DOMNode, xercesc::DOMNode>, "vxml_dom_bag.h names another Xerces-C");

namespace {

using xercesc::DOMElement;
using xercesc::DOMNode;

VError NotAnElement() { return VE_INVALID_PARAMETER; }

}  // namespace

VError ReadBagFromDomXML(VValueBag& outBag, const DOMNode* node) {
  // The bag is emptied before the check, so a null or non-element node returns with an empty bag.
  outBag.Clear();
  if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) return NotAnElement();
  // Depth first without recursion: a deep tree must not exhaust the stack.
  struct Pending {
    const DOMNode* element;
    VValueBag* bag;
  };
  std::vector<Pending> pending{{node, &outBag}};
  while (!pending.empty()) {
    Pending at = pending.back();
    pending.pop_back();
    if (xercesc::DOMNamedNodeMap* attributes = at.element->getAttributes())
      for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        DOMNode* attribute = attributes->item(i);
        at.bag->SetAttribute(VString(attribute->getNodeName()), VString(attribute->getNodeValue()));
      }
    std::vector<Pending> children;
    for (const DOMNode* child = at.element->getFirstChild(); child; child = child->getNextSibling()) {
      if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
      // Each child element gets its bag, under its own name, while its parent is visited. So a
      // bag's element lists hold children in document order, whatever order the stack visits them
      // in.
      auto childBag = VRefPtr<VValueBag>::Adopt(new VValueBag());
      at.bag->AddElement(VString(child->getNodeName()), childBag.Get());
      children.push_back({child, childBag.Get()});  // the parent bag keeps it alive
    }
    // Children are pushed in reverse so that the first child is popped, and read, first.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return VE_OK;
}

VError WriteBagToDomXML(const VValueBag& bag, DOMNode* node, void* nodeList) {
  // This is checked before anything is written, so a bad node or a non-null nodeList leaves the
  // tree untouched.
  if (nodeList || !node || node->getNodeType() != DOMNode::ELEMENT_NODE) return NotAnElement();
  xercesc::DOMDocument* document = node->getOwnerDocument();
  struct Pending {
    const VValueBag* bag;
    DOMElement* element;
  };
  std::vector<Pending> pending{{&bag, static_cast<DOMElement*>(node)}};
  while (!pending.empty()) {
    Pending at = pending.back();
    pending.pop_back();
    for (VIndex i = 0; i < at.bag->GetAttributesCount(); ++i) {
      VString name, value;
      // When the bag gives no value for an attribute, value stays empty and an empty attribute is
      // written.
      if (const VValueSingle* single = at.bag->GetNthAttribute(i, &name)) single->GetString(value);
      at.element->setAttribute(name.GetCPointer(), value.GetCPointer());
    }
    for (VIndex i = 0; i < at.bag->GetElementNamesCount(); ++i) {
      const VBagArray* bags = nullptr;
      VString name = at.bag->GetNthElementName(i, &bags);
      for (const VRefPtr<VValueBag>& child : *bags) {
        DOMElement* element = document->createElement(name.GetCPointer());
        // Child elements are appended while their parent is visited, so they come out in the bag's
        // order even though the stack visits them last first.
        at.element->appendChild(element);
        pending.push_back({child.Get(), element});
      }
    }
  }
  return VE_OK;
}

}  // namespace kelp
