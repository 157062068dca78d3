// The DOM editing commands: elements created by name or path, attributes set (singly, by path or
// from arrays) and removed, elements renamed, text and CDATA values set, nodes removed, child nodes
// of every kind appended, elements copied or moved within and between trees. Values given as
// language values become XML text under the document's own options.
//
// A node taken out of a tree leaves the language first (XMLQ7Doc::Unregister, with its
// descendants) and is released afterwards: a reference to it, or to anything below it, is refused
// from then on, whatever memory the tree reuses.
#include <xercesc/dom/DOM.hpp>

#include <string>
#include <vector>

#include "commands/xml/dom_command_support.h"
#include "commands/xml/dom_parse.h"
#include "commands/xml/dom_references.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"

using kelp::VString;
using namespace xercesc;
using namespace dom_commands;

namespace {

void Raise(runtimeq7Link* link, int16_t code) { VXMLMgr::XMLQ7Error(link->fBlock, kXMLMessage_Other, code); }

const XMLCh kXMLNSPrefix[] = u"xmlns";
const XMLCh kXMLPrefix[] = u"xml";

// Sets or replaces attribute name on element: "xmlns" declarations and "xml:" attributes in their
// reserved namespaces, a prefix known at the element in its namespace, anything else without
// namespace. Answers whether the document's identifiers may have changed.
bool SetNodeElementAttribute(DOMElement* element, const VString& name, const VString& value) {
  std::u16string qualified(name.View());
  std::u16string text(value.View());
  size_t colon = qualified.find(u':');
  std::u16string prefix = colon == std::u16string::npos ? std::u16string() : qualified.substr(0, colon);
  const XMLCh* uri = nullptr;
  if (qualified == kXMLNSPrefix || prefix == kXMLNSPrefix)
    uri = XMLUni::fgXMLNSURIName;
  else if (prefix == kXMLPrefix)
    uri = XMLUni::fgXMLURIName;
  else if (!prefix.empty())
    uri = element->lookupNamespaceURI(prefix.c_str());
  if (uri && *uri)
    element->setAttributeNS(uri, qualified.c_str(), text.c_str());
  else
    element->setAttribute(qualified.c_str(), text.c_str());
  return qualified == u"id" || qualified == u"xml:id";
}

// Sets one attribute pair on target, following the element path before the name's last "/" when it
// designates an element below target (which then stays the target). -9918 for an invalid name.
bool ApplyAttribute(runtimeq7Link* link, XMLQ7Doc* document, DOMElement*& target, VString name,
                    const VString& value) {
  std::u16string_view text = name.View();
  size_t slash = text.rfind(u'/');
  if (slash != std::u16string_view::npos && slash > 0) {
    VString path, rest;
    path.FromUTF16(text.substr(0, slash));
    rest.FromUTF16(text.substr(slash + 1));
    bool isPath = false;
    if (VXMLMgr::IsValidPath(path, &isPath) && (isPath || VXMLMgr::IsValidElementName(path))) {
      if (DOMElement* found = FindChildElementByPath(target, path)) {
        target = found;
        name = rest;
      }
    }
  }
  if (!VXMLMgr::IsValidElementName(name)) {
    Raise(link, kXMLErr_BadName);
    return false;
  }
  if (SetNodeElementAttribute(target, name, value)) document->SetIDMapStale();
  return true;
}

// The element named by parameter n (a name or an element path), made below parent as the editing
// commands make new elements; -9918 for an invalid name or path, null when none was made.
DOMElement* MakeNewElement(runtimeq7Link* link, DOMElement* parent, int32_t n, bool* outInvalid) {
  *outInvalid = false;
  VString name;
  if (!GetStringParam(link, n, name)) return nullptr;
  bool isPath = false;
  if (!VXMLMgr::IsValidPath(name, &isPath) || (!isPath && !VXMLMgr::IsValidElementName(name))) {
    Raise(link, kXMLErr_BadName);
    *outInvalid = true;
    return nullptr;
  }
  return MakeElementByPath(parent, name, true);
}

// Element i of an array as XML text.
bool ArrayElementText(VDataSource_array& array, int32_t i, VString& outText, const VXMLSettings& settings) {
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  bool built = false;
  if (array.GetElementValue(i, &cell, &built) != kDS_OK) return false;
  bool converted = VXMLMgr::CvToText(cell, outText, true, settings, false);
  if (built) DisposeCV(cell);
  return converted;
}

// The pairs of arrays (names, values) from parameter 3 on, set on element; false when one stops.
bool SetAttributesFromArrays(runtimeq7Link* link, XMLQ7Doc* document, DOMElement* element) {
  DOMElement* target = element;
  const VXMLSettings& settings = document->GetSettings();
  for (int32_t n = 3; n <= link->fParameterCount; n += 2) {
    VDataSource_array_link names(link, n);
    if (!IsArrayKind(names.GetValueKind())) {
      zsyntax(52, link);
      return false;
    }
    if (!names.CompatibleKindAndReport(kCV_Text)) return false;
    bool withValues = n + 1 <= link->fParameterCount;
    VDataSource_array_link values(link, withValues ? n + 1 : n);
    if (withValues && !IsConvertibleArrayKind(values.GetValueKind())) {
      zsyntax(52, link);
      return false;
    }
    int32_t count = names.GetCount();
    // Pairs are read side by side: arrays of different sizes would leave names without values.
    if (withValues && values.GetCount() != count) {
      Raise(link, kXMLErr_NoAttributeValue);
      return false;
    }
    for (int32_t i = 1; i <= count; ++i) {
      VString name, value;
      if (names.GetString(i, name) != kDS_OK || (withValues && !ArrayElementText(values, i, value, settings))) {
        Raise(link, kXMLErr_NoAttributeValue);
        return false;
      }
      if (name.IsEmpty()) {
        Raise(link, kXMLErr_BadAttribute);
        return false;
      }
      if (!ApplyAttribute(link, document, target, name, value)) return false;
    }
  }
  return true;
}

// Line ends of a text value as XML keeps them after a parse: line feeds.
VString WithLineFeeds(const VString& text) {
  std::u16string out;
  std::u16string_view s = text.View();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'\r') {
      out.push_back(s[i]);
    } else {
      out.push_back(u'\n');
      if (i + 1 < s.size() && s[i + 1] == u'\n') ++i;
    }
  }
  VString result;
  result.FromUTF16(out);
  return result;
}

bool HasMarkup(const VString& text) {
  std::u16string_view s = text.View();
  return s.find(u'<') != std::u16string_view::npos && s.find(u'>') != std::u16string_view::npos;
}

// Takes child out of its parent and releases it, after it left the language.
void RemoveAndRelease(XMLQ7Doc* document, DOMNode* child) {
  document->Unregister(child, true);
  if (DOMNode* parent = child->getParentNode()) parent->removeChild(child);
  child->release();
}

// --- values of child nodes

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r'; }
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
         c > 127;
}

struct Scanner {
  std::u16string_view s;
  size_t at = 0;
  void SkipSpace() {
    while (at < s.size() && IsSpace(s[at])) ++at;
  }
  std::u16string Name() {
    size_t start = at;
    while (at < s.size() && IsNameChar(s[at])) ++at;
    return std::u16string(s.substr(start, at - start));
  }
  // A text in double quotes; false when there is no opening or closing quote.
  bool Quoted(std::u16string& out) {
    if (at >= s.size() || s[at] != u'"') return false;
    size_t close = s.find(u'"', at + 1);
    if (close == std::u16string_view::npos) return false;
    out = std::u16string(s.substr(at + 1, close - at - 1));
    at = close + 1;
    return true;
  }
  bool AtEnd() const { return at >= s.size(); }
};

// "target data" of a processing instruction; false when either is empty.
bool ParseInstruction(const VString& value, std::u16string& outTarget, std::u16string& outData) {
  Scanner scan{value.View()};
  scan.SkipSpace();
  outTarget = scan.Name();
  scan.SkipSpace();
  outData = std::u16string(scan.s.substr(scan.at));
  return !outTarget.empty() && !outData.empty();
}

// "name [PUBLIC "public" "system" | SYSTEM ["system"]]" of a document type declaration.
bool ParseDocType(const VString& value, std::u16string& outName, std::u16string& outPublic, std::u16string& outSystem) {
  Scanner scan{value.View()};
  scan.SkipSpace();
  outName = scan.Name();
  if (outName.empty()) return false;
  scan.SkipSpace();
  if (scan.AtEnd()) return true;
  std::u16string keyword = scan.Name();
  scan.SkipSpace();
  if (keyword == u"PUBLIC") {
    if (!scan.Quoted(outPublic)) return false;
    scan.SkipSpace();
  } else if (keyword != u"SYSTEM") {
    return false;
  }
  if (!scan.AtEnd() && !scan.Quoted(outSystem)) return false;
  scan.SkipSpace();
  // A public identifier needs a system one after it in XML; alone it would make a document that
  // does not read back.
  if (keyword == u"PUBLIC" && outSystem.empty()) return false;
  return scan.AtEnd();
}

// Puts a new document type declaration in place of the document's one, or before its first child.
DOMNode* PlaceDocType(XMLQ7Doc* document, const std::u16string& name, const std::u16string& publicID,
                      const std::u16string& systemID) {
  DOMDocument* dom = document->GetDocument();
  DOMDocumentType* made = dom->getImplementation()->createDocumentType(
      name.c_str(), publicID.empty() ? nullptr : publicID.c_str(), systemID.empty() ? nullptr : systemID.c_str());
  try {
    DOMDocumentType* old = dom->getDoctype();
    DOMNode* before = old ? old->getNextSibling() : dom->getFirstChild();
    if (old) RemoveAndRelease(document, old);
    dom->insertBefore(made, before);
  } catch (...) {
    made->release();
    throw;
  }
  VString n, p, s;
  n.FromUTF16(name);
  p.FromUTF16(publicID);
  s.FromUTF16(systemID);
  document->SetDocType(n, p, s);
  return made;
}

// The index-th element child of parent (from 1) to insert before; out-of-range indexes give the
// first element child, and null (append) when there is none.
DOMNode* InsertionPoint(DOMNode* parent, int32_t index) {
  int32_t childNodes = 0;
  DOMNode* firstElement = nullptr;
  std::vector<DOMNode*> elements;
  for (DOMNode* child = parent->getFirstChild(); child; child = child->getNextSibling()) {
    ++childNodes;
    if (child->getNodeType() == DOMNode::ELEMENT_NODE) elements.push_back(child);
  }
  if (!elements.empty()) firstElement = elements.front();
  if (index < 1 || index - 1 >= childNodes || index > int32_t(elements.size())) return firstElement;
  return elements[size_t(index - 1)];
}

// Copies or moves the source element (parameter 2) under the target parent (parameter 1), last or
// before an element child.
void PlaceElement(runtimeq7Link* link, bool insert) {
  DOMElement* parent = nullptr;
  StUseXMLQ7Doc useTarget(link, &parent, 1);
  if (!parent) return Fail(link, true);
  DOMElement* source = nullptr;
  StUseXMLQ7Doc useSource(link, &source, 2);
  if (!source) return Fail(link, true);
  int32_t index = insert ? GetLongParam(link, 3) : 0;
  int32_t moveParameter = insert ? 4 : 3;
  bool move = IsParamPassed(link, moveParameter) && GetLongParam(link, moveParameter) != 0;
  XMLQ7Doc* target = useTarget.GetDocument();
  XMLQ7Doc* origin = useSource.GetDocument();
  bool sameDocument = target == origin;
  Guarded(link, true, [&] {
    DOMNode* placed = nullptr;
    if (sameDocument)
      placed = move ? source : source->cloneNode(true);
    else
      placed = target->GetDocument()->importNode(source, true);
    if (!placed) {
      Raise(link, kXMLErr_NodeCreation);
      return Fail(link, true);
    }
    DOMNode* before = insert ? InsertionPoint(parent, index) : nullptr;
    if (before == placed) before = placed->getNextSibling();
    try {
      // An element moved into its own subtree, or a node the tree cannot hold, is refused here.
      parent->insertBefore(placed, before);
    } catch (...) {
      if (placed != source) placed->release();
      Raise(link, kXMLErr_NodeCreation);
      return Fail(link, true);
    }
    if (move && !sameDocument) {
      RemoveAndRelease(origin, source);
      origin->SetIDMapStale();
    }
    target->SetIDMapStale();
    SetOKVariable(link, true);
    ReturnNodeRef(link, target, placed);
  });
}

}  // namespace

namespace dom_commands {

bool IsConvertibleArrayKind(uint8_t kind) {
  switch (GetArrayElementKind(kind)) {
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: case kCV_Real: case kCV_Integer:
    case kCV_Longint: case kCV_Long8: case kCV_Boolean: case kCV_Date: case kCV_Time: case kCV_Picture:
    case kCV_Blob:
      return true;
    default:
      return false;
  }
}

}  // namespace dom_commands

bool dom_commands::SetDOMAttributes(runtimeq7Link* link, XMLQ7Doc* document, xdom::DOMElement* element, int32_t n) {
  DOMElement* target = element;
  const VXMLSettings& settings = document->GetSettings();
  for (; n <= link->fParameterCount; n += 2) {
    if (n + 1 > link->fParameterCount) {
      Raise(link, kXMLErr_NoAttributeValue);
      return false;
    }
    VString name, value;
    if (!VXMLMgr::GetXMLTextParam(link, n, name, true, settings, false) || name.IsEmpty() ||
        !VXMLMgr::GetXMLTextParam(link, n + 1, value, true, settings, false)) {
      Raise(link, kXMLErr_BadAttribute);
      return false;
    }
    if (!ApplyAttribute(link, document, target, name, value)) return false;
  }
  return true;
}

void do_CreateXMLElement(runtimeq7Link* link) {
  DOMElement* parent = nullptr;
  StUseXMLQ7Doc use(link, &parent, 1);
  if (!parent) return Fail(link, true);
  Guarded(link, true, [&] {
    bool invalid = false;
    DOMElement* element = MakeNewElement(link, parent, 2, &invalid);
    if (!element) return Fail(link, true);
    if (link->fParameterCount > 2 && !dom_commands::SetDOMAttributes(link, use.GetDocument(), element, 3))
      return Fail(link, true);
    SetOKVariable(link, true);
    ReturnNodeRef(link, use.GetDocument(), element);
  });
}

void do_CreateXMLElementArrays(runtimeq7Link* link) {
  DOMElement* parent = nullptr;
  StUseXMLQ7Doc use(link, &parent, 1);
  if (!parent) return Fail(link, true);
  Guarded(link, true, [&] {
    bool invalid = false;
    DOMElement* element = MakeNewElement(link, parent, 2, &invalid);
    if (!element || !SetAttributesFromArrays(link, use.GetDocument(), element)) return Fail(link, true);
    SetOKVariable(link, true);
    ReturnNodeRef(link, use.GetDocument(), element);
  });
}

void do_SetXMLAttribute(runtimeq7Link* link) {
  DOMElement* element = nullptr;
  StUseXMLQ7Doc use(link, &element, 1);
  if (!element) return Fail(link, false);
  Guarded(link, false,
          [&] { SetOKVariable(link, dom_commands::SetDOMAttributes(link, use.GetDocument(), element, 2)); });
}

void do_RemoveXMLAttribute(runtimeq7Link* link) {
  DOMElement* element = nullptr;
  StUseXMLQ7Doc use(link, &element, 1);
  if (!element) return Fail(link, false);
  Guarded(link, false, [&] {
    VString name;
    bool read = VXMLMgr::GetXMLTextParam(link, 2, name, true, use.GetDocument()->GetSettings(), false);
    std::u16string text(name.View());
    if (read && !text.empty() && element->hasAttribute(text.c_str())) {
      element->removeAttribute(text.c_str());
      if (text == u"id" || text == u"xml:id") use.GetDocument()->SetIDMapStale();
    } else {
      Raise(link, kXMLErr_NoAttributeName);
    }
    SetOKVariable(link, true);
  });
}

void do_SetXMLElementName(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  VString name;
  GetStringParam(link, 2, name);
  if (!VXMLMgr::IsValidElementName(name)) {
    Raise(link, kXMLErr_BadName);
    return Fail(link, false);
  }
  Guarded(link, false, [&] {
    std::u16string text(name.View());
    DOMNode* renamed = use.GetDocument()->GetDocument()->renameNode(node, nullptr, text.c_str());
    SetOKVariable(link, renamed != nullptr);
  });
}

void do_SetXMLElementValue(runtimeq7Link* link) {
  DOMElement* element = nullptr;
  StUseXMLQ7Doc use(link, &element, 1);
  if (!element) return Fail(link, false);
  XMLQ7Doc* document = use.GetDocument();
  int32_t count = link->fParameterCount;
  bool star = count > 2 && IsStarParam(link, count);
  if (star) --count;
  bool withPath = count >= 3;
  const VXMLSettings& settings = document->GetSettings();
  VString path, value;
  if ((withPath && !GetStringParam(link, 2, path)) ||
      !VXMLMgr::GetXMLTextParam(link, withPath ? 3 : 2, value, true, settings, false))
    return Fail(link, false);
  bool raw = settings.fStringEncoding == VXMLSettings::kStringRaw;
  bool cdata = star || raw;
  Guarded(link, false, [&] {
    DOMElement* target = element;
    if (withPath) {
      bool isPath = false;
      if (!VXMLMgr::IsValidPath(path, &isPath) || (!isPath && !VXMLMgr::IsValidElementName(path))) {
        Raise(link, kXMLErr_BadName);
        return Fail(link, false);
      }
      target = MakeElementByPath(element, path, false);
      if (!target) {
        Raise(link, kXMLErr_NoPathElement);
        return Fail(link, false);
      }
    }
    // Raw text that holds markup goes in as XML, after what the element holds already.
    if (raw && !star && HasMarkup(value) && AppendOrInsertXMLDocumentFragment(link, value, target, nullptr)) {
      document->SetIDMapStale();
      return SetOKVariable(link, true);
    }
    short kind = cdata ? DOMNode::CDATA_SECTION_NODE : DOMNode::TEXT_NODE;
    for (DOMNode* child = target->getFirstChild(); child;) {
      DOMNode* next = child->getNextSibling();
      if (child->getNodeType() == kind) RemoveAndRelease(document, child);
      child = next;
    }
    if (!value.IsEmpty()) {
      std::u16string text(cdata ? value.View() : WithLineFeeds(value).View());
      DOMDocument* dom = document->GetDocument();
      DOMNode* made = cdata ? static_cast<DOMNode*>(dom->createCDATASection(text.c_str()))
                            : static_cast<DOMNode*>(dom->createTextNode(text.c_str()));
      target->appendChild(made);
    }
    SetOKVariable(link, true);
  });
}

void do_RemoveXMLElement(runtimeq7Link* link) {
  DOMNode* node = nullptr;
  StUseXMLQ7Doc use(link, &node, 1, true);
  if (!node) return Fail(link, false);
  XMLQ7Doc* document = use.GetDocument();
  Guarded(link, false, [&] {
    if (DOMNode* parent = node->getParentNode()) {
      try {
        parent->removeChild(node);
      } catch (...) {
        return SetOKVariable(link, true);  // the tree keeps it
      }
    }
    document->Unregister(node, true);
    node->release();
    SetOKVariable(link, true);
  });
}

void do_AppendXMLChildNode(runtimeq7Link* link) {
  DOMNode* parent = nullptr;
  StUseXMLQ7Doc use(link, &parent, 1, false);
  if (!parent) return Fail(link, true);
  short type = parent->getNodeType();
  if (type != DOMNode::ELEMENT_NODE && type != DOMNode::DOCUMENT_NODE) {
    Raise(link, kXMLErr_BadReference);
    return Fail(link, true);
  }
  bool toDocument = type == DOMNode::DOCUMENT_NODE;
  XMLQ7Doc* document = use.GetDocument();
  int32_t kind = GetLongParam(link, 2);
  VString value;
  // Only a CDATA section takes a BLOB as Base64; the other kinds read its bytes as UTF-8 text.
  if (!VXMLMgr::GetXMLTextParam(link, 3, value, true, document->GetSettings(), kind != kChildCDATA) ||
      value.IsEmpty()) {
    Raise(link, kXMLErr_NodeCreation);
    return Fail(link, true);
  }
  auto refuse = [&] {
    Raise(link, kXMLErr_NodeCreation);
    Fail(link, true);
  };
  Guarded(link, true, [&] {
    DOMDocument* dom = document->GetDocument();
    std::u16string text(value.View());
    DOMNode* made = nullptr;
    switch (kind) {
      case kChildComment:
        made = dom->createComment(text.c_str());
        break;
      case kChildInstruction: {
        std::u16string target, data;
        if (!ParseInstruction(value, target, data)) return refuse();
        made = dom->createProcessingInstruction(target.c_str(), data.c_str());
        break;
      }
      case kChildText:
        if (!toDocument) made = dom->createTextNode(text.c_str());
        break;
      case kChildCDATA:
        if (!toDocument) made = dom->createCDATASection(text.c_str());
        break;
      case kChildDocType: {
        std::u16string name, publicID, systemID;
        if (!ParseDocType(value, name, publicID, systemID)) return refuse();
        DOMNode* placed = nullptr;
        try {
          placed = PlaceDocType(document, name, publicID, systemID);
        } catch (...) {
          return refuse();
        }
        SetOKVariable(link, true);
        return ReturnNodeRef(link, document, placed);
      }
      case kChildElement:
        if (toDocument) break;
        if (HasMarkup(value) && AppendOrInsertXMLDocumentFragment(link, value, parent, nullptr)) {
          document->SetIDMapStale();
          SetOKVariable(link, true);
          return ReturnNodeRef(link, document, parent->getLastChild());
        }
        if (!VXMLMgr::IsValidElementName(value)) return refuse();
        made = CreateElement(dom, parent, value);
        break;
      default:
        break;
    }
    if (!made) return refuse();
    try {
      DOMNode* before = toDocument ? dom->getDocumentElement() : nullptr;
      parent->insertBefore(made, before);
    } catch (...) {
      made->release();
      return refuse();
    }
    SetOKVariable(link, true);
    ReturnNodeRef(link, document, made);
  });
}

void do_AppendXMLElement(runtimeq7Link* link) { PlaceElement(link, false); }
void do_InsertXMLElement(runtimeq7Link* link) { PlaceElement(link, true); }
