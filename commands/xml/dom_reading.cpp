// The DOM walking and reading commands: sibling, child and parent elements, elements by name, path
// or identifier, attributes, names, values and child nodes. Names go into text variables as they are;
// values go into variables of any kind through the XML text conversion of the XML manager.
#include <xercesc/dom/DOM.hpp>

#include <vector>

#include "commands/xml/dom_command_support.h"
#include "commands/xml/dom_references.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vcollator.h"

using kelp::VString;
using namespace xercesc;

namespace {

VString Name(const DOMNode* node) { return VString(node->getNodeName()); }

using namespace dom_commands;

void SetParameterName(runtimeq7Link* link, const DOMNode* node, int32_t n) { SetStringParam(link, n, Name(node)); }

// The node's value into parameter valueParameter (and its CDATA value into cdataParameter, when not
// 0), converted to the kind of each; the read's result.
bool SetParameterValue(runtimeq7Link* link, DOMNode* node, int32_t valueParameter, int32_t cdataParameter) {
  VString text, cdata;
  bool read = GetNodeText(node, text, cdataParameter ? &cdata : nullptr);
  VXMLMgr::SetTextParam(text, link, valueParameter);
  if (cdataParameter) VXMLMgr::SetTextParam(cdata, link, cdataParameter);
  return read;
}

// Answers a found element as the walks do: its reference, then its name into parameter 2 and its
// value into parameter 3 when they are given.
void ReturnFound(runtimeq7Link* link, XMLQ7Doc* document, DOMNode* found) {
  bool ok = true;
  if (IsParamPassed(link, 2)) {
    SetParameterName(link, found, 2);
    if (IsParamPassed(link, 3)) ok = SetParameterValue(link, found, 3, 0);
  }
  SetOKVariable(link, ok);
  ReturnNodeRef(link, document, found);
}

enum class Walk { kFirstChild, kLastChild, kNext, kPrevious };

void WalkToElement(runtimeq7Link* link, Walk walk) {
  DOMNode* node = nullptr;
  // The reference comes from parameter 1, and a document reference resolves to the document's
  // element, so the first or last child of a document reference is searched among that element's
  // children.
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, true);
  Guarded(link, true, [&] {
    DOMNode* at = nullptr;
    switch (walk) {
      case Walk::kFirstChild: at = node->getFirstChild(); break;
      case Walk::kLastChild: at = node->getLastChild(); break;
      case Walk::kNext: at = node->getNextSibling(); break;
      case Walk::kPrevious: at = node->getPreviousSibling(); break;
    }
    // First-child and next walks skip non-elements forward, last-child and previous walks
    // backward. If the last child is whitespace text after the final element, the backward skip
    // lands on that element.
    bool forward = walk == Walk::kFirstChild || walk == Walk::kNext;
    while (at && at->getNodeType() != DOMNode::ELEMENT_NODE) at = forward ? at->getNextSibling() : at->getPreviousSibling();
    // Running off either end without meeting an element fails, just as an empty start does.
    if (!at) return Fail(link, true);
    ReturnFound(link, use.GetDocument(), at);
  });
}

// Element names are compared with the current collator, honouring the document's diacritic
// setting. Without a collator, only exact equality counts.
bool SameName(const DOMNode* element, const VString& name, const XMLQ7Doc* document) {
  VString own = Name(element);
  bool diacritics = const_cast<XMLQ7Doc*>(document)->GetSettings().fDiacriticSensitiveNames;
  if (kelp::VCollator* collator = kelp::VCollator::GetCurrent()) return collator->EqualString(own, name, diacritics);
  return own == name;
}

// The names and values of the node's attributes, in the order of its attribute map.
void BuildAttributeArrays(DOMNode* node, std::vector<VString>& names, std::vector<VString>& values) {
  // A node that is not an element has no attribute map, so both arrays stay empty.
  DOMNamedNodeMap* attributes = node->getAttributes();
  if (!attributes) return;
  for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
    DOMNode* attribute = attributes->item(i);
    VString value;
    // The attribute's value is gathered from its children, and a failed read is not reported here.
    GetNodeText(attribute, value, nullptr);
    names.push_back(Name(attribute));
    values.push_back(value);
  }
}

}  // namespace

namespace dom_commands {

// Resizes the text array in parameter n to the count of texts, sets elements 1 to n, then flushes.
// The first failure stops the fill and reports kXMLErr_BadArray; for example, three texts fill
// elements 1, 2 and 3.
bool FillTextArray(runtimeq7Link* link, int32_t n, const std::vector<VString>& texts) {
  VDataSource_array_link array(link, n);
  bool filled = array.ResizeForKind(int32_t(texts.size()), kCV_Text, 0, true) == kDS_OK;
  for (size_t i = 0; filled && i < texts.size(); ++i) filled = array.SetString(int32_t(i) + 1, texts[i]) == kDS_OK;
  if (filled) filled = array.Flush() == kDS_OK;
  if (!filled) VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadArray);
  return filled;
}

}  // namespace dom_commands

// The four walks differ only in where they start and which way they skip non-element nodes.
void do_GetFirstXMLElement(runtimeq7Link* link) { WalkToElement(link, Walk::kFirstChild); }
void do_GetNextXMLElement(runtimeq7Link* link) { WalkToElement(link, Walk::kNext); }
void do_GetPreviousXMLElement(runtimeq7Link* link) { WalkToElement(link, Walk::kPrevious); }
void do_GetLastXMLElement(runtimeq7Link* link) { WalkToElement(link, Walk::kLastChild); }

void do_GetParentXMLElement(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  // The document is not taken as its root here, so a document reference stays the document node
  // and has no parent.
  StUseXMLQ7Doc use(link, &node, 1, false);
  if (!node) return Fail(link, true);
  Guarded(link, true, [&] {
    // The root element's parent is the document node, whose reference is the document's.
    DOMNode* parent = node->getParentNode();
    if (!parent) return Fail(link, true);
    ReturnFound(link, use.GetDocument(), parent);
  });
}

void do_GetXMLElement(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, true);
  VString name;
  GetStringParam(link, 2, name);
  int32_t index = GetLongParam(link, 3);
  // An index below 1 is rejected before any walk, with the same error as an index past the last
  // match.
  if (index < 1) {
    VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadElementIndex);
    return Fail(link, true);
  }
  Guarded(link, true, [&] {
    bool seen = false;
    DOMNode* found = nullptr;
    // Counts only direct child elements of the matching name. seen separates a name with no match
    // (kXMLErr_NoChildElement) from too high an index: two "item" children asked for index 3 give
    // kXMLErr_BadElementIndex.
    for (DOMNode* child = node->getFirstChild(); child && !found; child = child->getNextSibling()) {
      if (child->getNodeType() != DOMNode::ELEMENT_NODE || !SameName(child, name, use.GetDocument())) continue;
      seen = true;
      if (--index == 0) found = child;
    }
    if (!found) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, seen ? kXMLErr_BadElementIndex : kXMLErr_NoChildElement);
      return Fail(link, true);
    }
    bool ok = true;
    // The value read needs parameter 4. Parameter 5 takes the attribute names and parameter 6
    // their values, in the same order; values are filled only when the names were.
    if (IsParamPassed(link, 4)) ok = SetParameterValue(link, found, 4, 0);
    if (IsParamPassed(link, 5)) {
      std::vector<VString> names, values;
      BuildAttributeArrays(found, names, values);
      ok = FillTextArray(link, 5, names) && (!IsParamPassed(link, 6) || FillTextArray(link, 6, values));
    }
    SetOKVariable(link, ok);
    ReturnNodeRef(link, use.GetDocument(), found);
  });
}

void do_CountXMLElement(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  // An unusable reference still returns a count, 0, with OK set false.
  if (!node) {
    SetOKVariable(link, false);
    return returnLong(link, 0);
  }
  VString name;
  GetStringParam(link, 2, name);
  Guarded(link, false, [&] {
    int32_t count = 0;
    // Only direct children are counted, not deeper descendants.
    for (DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling())
      if (child->getNodeType() == DOMNode::ELEMENT_NODE && SameName(child, name, use.GetDocument())) ++count;
    SetOKVariable(link, true);
    returnLong(link, count);
  });
}

void do_CountXMLAttributes(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) {
    SetOKVariable(link, false);
    return returnLong(link, 0);
  }
  Guarded(link, false, [&] {
    DOMNamedNodeMap* attributes = node->getAttributes();
    SetOKVariable(link, true);
    // A node without an attribute map counts 0 attributes with OK true.
    returnLong(link, attributes ? int32_t(attributes->getLength()) : 0);
  });
}

void do_GetXMLAttributeByName(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  VString name;
  GetStringParam(link, 2, name);
  Guarded(link, false, [&] {
    DOMNamedNodeMap* attributes = node->getAttributes();
    // A node with no attribute map fails without reporting a missing attribute.
    if (!attributes) return Fail(link, false);
    // The name is looked up exactly as given through the attribute map, not through the collator
    // SameName uses.
    DOMNode* attribute = attributes->getNamedItem(name.GetCPointer());
    if (!attribute) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_NoAttributeName);
      return Fail(link, false);
    }
    // Without parameter 3, finding the attribute is enough for OK.
    SetOKVariable(link, IsParamPassed(link, 3) ? SetParameterValue(link, attribute, 3, 0) : true);
  });
}

void do_GetXMLAttributeByIndex(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  int32_t index = GetLongParam(link, 2);
  Guarded(link, false, [&] {
    DOMNamedNodeMap* attributes = node->getAttributes();
    // The index is 1-based. Rejecting anything below 1 first keeps index - 1 from wrapping to a
    // huge unsigned position; past the end, item gives null.
    DOMNode* attribute = attributes && index >= 1 ? attributes->item(XMLSize_t(index - 1)) : nullptr;
    if (!attribute) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_NoAttributeIndex);
      return Fail(link, false);
    }
    bool ok = true;
    // The name is set without affecting OK, which only the value read can clear.
    if (IsParamPassed(link, 3)) SetParameterName(link, attribute, 3);
    if (IsParamPassed(link, 4)) ok = SetParameterValue(link, attribute, 4, 0);
    SetOKVariable(link, ok);
  });
}

void do_GetXMLElementName(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  Guarded(link, false, [&] {
    SetParameterName(link, node, 2);
    SetOKVariable(link, true);
  });
}

void do_GetXMLElementValue(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  // The CDATA sections' text goes to parameter 3 only when it is passed, and otherwise is not
  // gathered.
  Guarded(link, false, [&] { SetOKVariable(link, SetParameterValue(link, node, 2, IsParamPassed(link, 3) ? 3 : 0)); });
}

void do_GetXMLChildNodes(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  // Without documentAsRoot, a document reference lists the document's own children: doctype,
  // top-level comments and instructions, and the root element.
  StUseXMLQ7Doc use(link, &node, 1, false);
  if (!node) return Fail(link, false);
  Guarded(link, false, [&] {
    short type = node->getNodeType();
    // Only elements and documents have child lists to report.
    if (type != DOMNode::ELEMENT_NODE && type != DOMNode::DOCUMENT_NODE) {
      VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadReference);
      return Fail(link, false);
    }
    // kinds and values stay parallel: entry i of each describes the same child, and elements are
    // given as node references.
    std::vector<int32_t> kinds;
    std::vector<VString> values;
    for (DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
      switch (child->getNodeType()) {
        case DOMNode::COMMENT_NODE:
          kinds.push_back(kChildComment);
          values.emplace_back(child->getNodeValue());
          break;
        case DOMNode::PROCESSING_INSTRUCTION_NODE: {
          auto* instruction = static_cast<DOMProcessingInstruction*>(child);
          VString text(instruction->getTarget());
          // The target is followed by a space and the data only when there is data, so a bare
          // target stays alone.
          if (const XMLCh* data = instruction->getData(); data && *data) {
            text += VString(u" ");
            text += VString(data);
          }
          kinds.push_back(kChildInstruction);
          values.push_back(text);
          break;
        }
        case DOMNode::TEXT_NODE:
          kinds.push_back(kChildText);
          values.emplace_back(child->getNodeValue());
          break;
        case DOMNode::CDATA_SECTION_NODE:
          kinds.push_back(kChildCDATA);
          values.emplace_back(child->getNodeValue());
          break;
        case DOMNode::DOCUMENT_TYPE_NODE: {
          auto* doctype = static_cast<DOMDocumentType*>(child);
          VString text(doctype->getName());
          const XMLCh* publicID = doctype->getPublicId();
          const XMLCh* systemID = doctype->getSystemId();
          // For name "html", no public identifier and system identifier "a.dtd", the text is html
          // SYSTEM "a.dtd".
          if (publicID && *publicID) {
            text += VString(u" PUBLIC \"");
            text += VString(publicID);
            text += VString(u"\"");
          } else {
            text += VString(u" SYSTEM");
          }
          if (systemID && *systemID) {
            text += VString(u" \"");
            text += VString(systemID);
            text += VString(u"\"");
          }
          kinds.push_back(kChildDocType);
          values.push_back(text);
          break;
        }
        case DOMNode::ELEMENT_NODE:
          kinds.push_back(kChildElement);
          values.push_back(BuildNodeRef(use.GetDocument(), child));
          break;
        // Entity references and other node kinds are left out of both arrays.
        default:
          break;
      }
    }
    // A resize that fails has reported its error; the arrays stay unfilled.
    if (!SetParam_ArrayLong(link, 2, kinds)) return SetOKVariable(link, false);
    VDataSource_array_link texts(link, 3);
    if (!texts.ResizeForKindAndReport(int32_t(values.size()), kCV_Text, 0, true)) return SetOKVariable(link, false);
    // Failures of single elements are not checked; only the flush decides OK.
    for (size_t i = 0; i < values.size(); ++i) texts.SetString(int32_t(i) + 1, values[i]);
    SetOKVariable(link, texts.Flush() == kDS_OK);
  });
}

void do_FindXMLElement(runtimeq7Link* link) {
  DOMElement* element = nullptr;
  StUseXMLQ7Doc use(link, &element, 1);
  // Only an element reference is accepted; a document reference stands for its root element.
  if (!element) return Fail(link, true);
  VString path;
  if (!GetStringParam(link, 2, path)) return Fail(link, true);
  bool isPath = false;
  // The path is checked before any walk, and a bad path reports kXMLErr_BadName.
  if (!VXMLMgr::IsValidPath(path, &isPath)) {
    VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, kXMLErr_BadName);
    return Fail(link, true);
  }
  Guarded(link, true, [&] {
    // Without an array in parameter 3, only the single element the path designates is returned.
    if (!IsParamPassed(link, 3)) {
      DOMElement* found = FindElementByPath(element, path);
      if (!found) return Fail(link, true);
      SetOKVariable(link, true);
      return ReturnNodeRef(link, use.GetDocument(), found);
    }
    std::vector<DOMElement*> found;
    // With an array, a last step without an index collects every matching sibling. The array gets
    // all their references and the command returns the first.
    FindElementsByPath(element, path, found);
    if (found.empty()) return Fail(link, true);
    std::vector<VString> references;
    for (DOMElement* each : found) references.push_back(BuildNodeRef(use.GetDocument(), each));
    if (!FillTextArray(link, 3, references)) return Fail(link, true);
    SetOKVariable(link, true);
    returnString(link, references.front());
  });
}

void do_FindXMLElementById(runtimeq7Link* link) {
  DOMElement* element = nullptr;
  StUseXMLQ7Doc use(link, &element, 1);
  if (!element) return Fail(link, true);
  VString id;
  GetStringParam(link, 2, id);
  Guarded(link, true, [&] {
    // The element only has to be valid; the identifier is looked up across its whole document.
    DOMElement* found = use.GetDocument()->GetNodeElementById(id);
    if (!found) return Fail(link, true);
    SetOKVariable(link, true);
    ReturnNodeRef(link, use.GetDocument(), found);
  });
}
