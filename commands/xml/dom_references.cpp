// Node references, the scoped use of a document by a command, node values and element paths.
#include "commands/xml/dom_references.h"

#include <xercesc/dom/DOM.hpp>

#include "commands/xml_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_dom_bag.h"

using kelp::VString;
using namespace xercesc;

namespace {

// Writes 16 uppercase digits, most significant first and zero-padded, so 255 becomes
// 00000000000000FF.
void AppendHex(std::u16string& out, uint64_t value) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// 16 uppercase hexadecimal digits; false for anything else.
bool ReadHex(std::u16string_view digits, uint64_t& outValue) {
  // The caller supplies the length. Lowercase digits are rejected, and outValue is untouched on
  // failure.
  uint64_t value = 0;
  for (char16_t c : digits) {
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return false;
    value = (value << 4) | uint64_t(digit);
  }
  outValue = value;
  return true;
}

// A path step: its name and its 1-based index (0: none given).
struct Step {
  std::u16string_view name;
  int32_t index = 0;
};

// A leading slash is dropped and the rest is split at each slash; at least one step always
// results. "/a/b[2]/c" gives a, b with index 2, and c. Digits after "[" are read until the first
// non-digit, so "b[x]" has index 0; an empty path gives one step with an empty name.
std::vector<Step> SplitPath(std::u16string_view path) {
  std::vector<Step> steps;
  if (!path.empty() && path[0] == u'/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find(u'/');
    std::u16string_view text = path.substr(0, slash);
    Step step;
    size_t open = text.find(u'[');
    if (open != std::u16string_view::npos) {
      int64_t index = 0;
      for (char16_t c : text.substr(open + 1)) {
        if (c < u'0' || c > u'9') break;
        index = index * 10 + (c - u'0');
        if (index > INT32_MAX) break;
      }
      step.index = int32_t(index);
      text = text.substr(0, open);
    }
    step.name = text;
    steps.push_back(step);
    if (slash == std::u16string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

bool StepMatches(const DOMElement* element, std::u16string_view name) {
  const XMLCh* local = element->getLocalName();
  // A step with a colon is compared with the element's full tag name, otherwise with its local
  // name. An element without a local name, created without namespaces, is compared by tag. For
  // "soap:Body", "Body" and "soap:Body" both match.
  bool qualified = name.find(u':') != std::u16string_view::npos || !local;
  const XMLCh* own = qualified ? element->getTagName() : local;
  return own && std::u16string_view(own) == name;
}

// The index-th (1-based; 0 means the first) child element of parent matching name, or null.
DOMElement* FindChild(DOMNode* parent, const Step& step) {
  // Index 0, meaning no index given, selects the first match.
  int32_t wanted = step.index > 0 ? step.index : 1;
  for (DOMNode* child = parent->getFirstChild(); child; child = child->getNextSibling()) {
    if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
    auto* element = static_cast<DOMElement*>(child);
    if (StepMatches(element, step.name) && --wanted == 0) return element;
  }
  return nullptr;
}

}  // namespace

const VString& NullNodeRef() {
  // It has the same 32-digit length as every reference.
  static const VString sNull(u"00000000000000000000000000000000");
  return sNull;
}

VString BuildNodeRef(XMLQ7Doc* document, xdom::DOMNode* node) {
  // A document with number 0, or a missing document or node, yields the null reference.
  if (!document || !node || document->GetNumber() == 0) return NullNodeRef();
  std::u16string text;
  text.reserve(32);
  AppendHex(text, document->GetNumber());
  // Registering the node gives the number that FindRegisteredNode later resolves. The reference is
  // the document's 16 digits followed by the node's 16.
  AppendHex(text, document->Register(node));
  VString reference;
  reference.FromUTF16(text);
  return reference;
}

void ReturnNodeRef(runtimeq7Link* link, XMLQ7Doc* document, xdom::DOMNode* node) {
  returnString(link, BuildNodeRef(document, node));
}

bool ExtractNodeInfoFromReference(const VString& reference, XMLQ7Doc** outDocument, xdom::DOMNode** outNode,
                                  bool documentAsRoot, VXMLMgr* manager) {
  *outDocument = nullptr;
  // The outputs are cleared first, so every false return leaves them null.
  if (outNode) *outNode = nullptr;
  std::u16string_view s = reference.View();
  uint64_t documentNumber = 0, nodeNumber = 0;
  // Exactly 32 uppercase hexadecimal digits are required; anything else fails before any lookup.
  if (!manager || s.size() != 32 || !ReadHex(s.substr(0, 16), documentNumber) || !ReadHex(s.substr(16), nodeNumber))
    return false;
  XMLQ7Doc* document = documentNumber ? manager->FindDocument(documentNumber) : nullptr;
  DOMNode* node = document && nodeNumber ? document->FindRegisteredNode(nodeNumber) : nullptr;
  if (!node) return false;
  // Without outNode, only the document is resolved, and the node kind is not checked.
  if (!outNode) {
    *outDocument = document;
    return true;
  }
  try {
    short type = node->getNodeType();
    // With documentAsRoot, a document node becomes its document element, and a document without
    // one fails. Otherwise the node's type must lie between the element and notation node types.
    if (documentAsRoot) {
      if (type == DOMNode::DOCUMENT_NODE) {
        node = static_cast<DOMDocument*>(node)->getDocumentElement();
        if (!node) return false;
      }
    } else if (type < DOMNode::ELEMENT_NODE || type > DOMNode::NOTATION_NODE) {
      return false;
    }
  } catch (...) {
    return false;
  }
  *outDocument = document;
  *outNode = node;
  return true;
}

bool IsValidDOMNodeReference(const VString& reference, VXMLMgr* manager) {
  XMLQ7Doc* document = nullptr;
  DOMNode* node = nullptr;
  // The check is applied to the node after the document is taken as its root.
  return ExtractNodeInfoFromReference(reference, &document, &node, true, manager) && document->IsRegistered(node);
}

kelp::VValueBag* CreateBagFromDOMNode(const VString& reference, VXMLMgr* manager) {
  XMLQ7Doc* document = nullptr;
  DOMNode* node = nullptr;
  if (!ExtractNodeInfoFromReference(reference, &document, &node, true, manager)) return nullptr;
  // The caller owns the bag returned; on any failure it is released here and null is returned.
  auto* bag = new kelp::VValueBag();
  try {
    if (kelp::ReadBagFromDomXML(*bag, node) == kelp::VE_OK) return bag;
  } catch (...) {
  }
  bag->Release();
  return nullptr;
}

bool WriteBagToDOMNode(const VString& reference, const kelp::VValueBag* bag, VXMLMgr* manager) {
  XMLQ7Doc* document = nullptr;
  DOMNode* node = nullptr;
  if (!ExtractNodeInfoFromReference(reference, &document, &node, true, manager)) return false;
  try {
    // Each child is detached, unregistered and released before the next, so old references to it
    // no longer resolve.
    while (DOMNode* child = node->getFirstChild()) {
      node->removeChild(child);
      document->Unregister(child, true);
      child->release();
    }
    // Identifiers in the removed subtrees may be gone, so the document's identifier map is marked
    // stale before writing.
    document->SetIDMapStale();
    // A null bag just leaves the node emptied, and the write still counts as done.
    if (bag) kelp::WriteBagToDomXML(*bag, node, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

VXMLMgr* GetXMLManager(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetXMLManager() : nullptr;
}

// ------------------------------------------------------------------------------------------------
// StUseXMLQ7Doc

void StUseXMLQ7Doc::Use(runtimeq7Link* link, int32_t n, bool documentAsRoot) {
  VString reference;
  // A missing parameter leaves both the document and the node null.
  if (!GetStringParam(link, n, reference)) return;
  VXMLMgr* manager = GetXMLManager(link);
  XMLQ7Doc* document = nullptr;
  DOMNode* node = nullptr;
  // The node designated is registered; a document reference stands for whatever element is the
  // document's element now.
  if (!ExtractNodeInfoFromReference(reference, &document, &node, documentAsRoot, manager))
    ExtractNodeInfoFromReference(reference, &document, nullptr, documentAsRoot, manager);
  fDocument = document;
  fNode = node;
  // The current block set here is cleared by the destructor, for as long as this object lives.
  if (fDocument) fDocument->SetCurrentBlock(link->fBlock);
}

StUseXMLQ7Doc::StUseXMLQ7Doc(runtimeq7Link* link, bool documentAsRoot) { Use(link, 1, documentAsRoot); }

StUseXMLQ7Doc::StUseXMLQ7Doc(runtimeq7Link* link, xdom::DOMNode** outNode, int32_t n, bool documentAsRoot) {
  Use(link, n, documentAsRoot);
  *outNode = fNode;
  // Only an unresolved node is reported; the caller decides what to answer.
  if (!fNode) VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadReference);
}

StUseXMLQ7Doc::StUseXMLQ7Doc(runtimeq7Link* link, xdom::DOMElement** outElement, int32_t n) {
  Use(link, n, true);
  *outElement = nullptr;
  // A non-element node is reported just like an unresolved reference.
  if (fNode && fNode->getNodeType() == DOMNode::ELEMENT_NODE)
    *outElement = static_cast<DOMElement*>(fNode);
  else
    VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadReference);
}

StUseXMLQ7Doc::~StUseXMLQ7Doc() {
  if (fDocument) fDocument->SetCurrentBlock(nullptr);
}

// ------------------------------------------------------------------------------------------------
// Node values and paths

bool GetNodeText(xdom::DOMNode* node, VString& outText, VString* outCDATA) {
  try {
    short type = node->getNodeType();
    if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
      outText += VString(node->getNodeValue());
      return true;
    }
    // Entity references nest; a list keeps the walk off the call stack.
    std::vector<DOMNode*> order;
    for (DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) order.push_back(child);
    for (size_t i = 0; i < order.size(); ++i) {
      DOMNode* child = order[i];
      switch (child->getNodeType()) {
        case DOMNode::TEXT_NODE:
          outText += VString(child->getNodeValue());
          break;
        case DOMNode::CDATA_SECTION_NODE:
          if (outCDATA && child->getNodeValue() && *child->getNodeValue()) *outCDATA += VString(child->getNodeValue());
          break;
        case DOMNode::ENTITY_REFERENCE_NODE:
        case DOMNode::ENTITY_NODE: {
          // Its children are read in its place, before the nodes that follow it.
          std::vector<DOMNode*> inner;
          for (DOMNode* c = child->getFirstChild(); c; c = c->getNextSibling()) inner.push_back(c);
          // Inserting right after position i keeps document order, and nested references expand
          // the same way when reached.
          order.insert(order.begin() + std::ptrdiff_t(i) + 1, inner.begin(), inner.end());
          break;
        }
        default:
          break;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

xdom::DOMElement* FindElementByPath(xdom::DOMElement* start, const VString& path) {
  if (!start) return nullptr;
  std::vector<Step> steps = SplitPath(path.View());
  // The first step must name start itself, and its index is ignored; each later step descends one
  // level. For start a and "/a/b[2]/c", the result is the first c of a's second b.
  if (!StepMatches(start, steps[0].name)) return nullptr;
  DOMElement* current = start;
  for (size_t i = 1; i < steps.size() && current; ++i) current = FindChild(current, steps[i]);
  return current;
}

xdom::DOMElement* FindElementsByPath(xdom::DOMElement* start, const VString& path,
                                     std::vector<xdom::DOMElement*>& outElements) {
  outElements.clear();
  if (!start) return nullptr;
  std::vector<Step> steps = SplitPath(path.View());
  if (!StepMatches(start, steps[0].name)) return nullptr;
  if (steps.size() == 1) {
    outElements.push_back(start);
    return start;
  }
  DOMElement* parent = start;
  // Every step but the last picks a single child, its first match when no index is given.
  for (size_t i = 1; i + 1 < steps.size() && parent; ++i) parent = FindChild(parent, steps[i]);
  if (!parent) return nullptr;
  const Step& last = steps.back();
  // A last step with an index yields at most one element; without one, every matching child is
  // collected in order.
  if (last.index > 0) {
    if (DOMElement* element = FindChild(parent, last)) outElements.push_back(element);
  } else {
    for (DOMNode* child = parent->getFirstChild(); child; child = child->getNextSibling())
      if (child->getNodeType() == DOMNode::ELEMENT_NODE && StepMatches(static_cast<DOMElement*>(child), last.name))
        outElements.push_back(static_cast<DOMElement*>(child));
  }
  return outElements.empty() ? nullptr : outElements.front();
}

xdom::DOMElement* FindChildElementByPath(xdom::DOMElement* start, const VString& path) {
  // Unlike the other path searches, the first step here is already a child of start.
  if (!start || path.IsEmpty()) return nullptr;
  DOMElement* current = start;
  for (const Step& step : SplitPath(path.View())) {
    current = FindChild(current, step);
    if (!current) return nullptr;
  }
  return current;
}

xdom::DOMElement* CreateElement(xdom::DOMDocument* document, xdom::DOMNode* parent, const VString& name) {
  std::u16string_view qualified = name.View();
  size_t colon = qualified.find(u':');
  std::u16string prefix(colon == std::u16string_view::npos ? std::u16string_view() : qualified.substr(0, colon));
  // The prefix, or the default namespace when there is none, is resolved in the parent's scope. A
  // namespace found makes the element namespaced; otherwise it gets a plain qualified name.
  const XMLCh* uri = parent ? parent->lookupNamespaceURI(prefix.empty() ? nullptr : prefix.c_str()) : nullptr;
  std::u16string text(qualified);
  if (uri && *uri) return document->createElementNS(uri, text.c_str());
  return document->createElement(text.c_str());
}

xdom::DOMElement* MakeElementByPath(xdom::DOMElement* start, const VString& path, bool alwaysNew) {
  if (!start) return nullptr;
  std::vector<Step> steps = SplitPath(path.View());
  size_t first = 1;
  // With alwaysNew, a one-step path creates that element under start without matching start.
  // Otherwise the first step must name start.
  if (steps.size() == 1 && alwaysNew)
    first = 0;
  else if (!StepMatches(start, steps[0].name))
    return nullptr;
  DOMDocument* document = start->getOwnerDocument();
  DOMElement* current = start;
  for (size_t i = first; i < steps.size(); ++i) {
    const Step& step = steps[i];
    VString name;
    name.FromUTF16(step.name);
    // With alwaysNew, the last step is always appended as a new element, even when one already
    // matches.
    if (alwaysNew && i + 1 == steps.size()) {
      DOMElement* made = CreateElement(document, current, name);
      current->appendChild(made);
      return made;
    }
    DOMElement* found = FindChild(current, step);
    if (!found) {
      // Enough matching children are appended to reach the index, and the last one appended is
      // used: b[3] under one existing b appends two.
      int32_t wanted = step.index > 0 ? step.index : 1;
      int32_t have = 0;
      for (DOMNode* child = current->getFirstChild(); child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE && StepMatches(static_cast<DOMElement*>(child), step.name))
          ++have;
      for (; have < wanted; ++have) {
        found = CreateElement(document, current, name);
        current->appendChild(found);
      }
    }
    current = found;
  }
  return current;
}
