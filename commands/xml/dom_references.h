// Node references: how the DOM commands turn their reference parameters into a registered document
// and node, and nodes back into references; and the reading of a node's value shared by the DOM
// commands. Xerces-C itself stays in the sources (commands/xml_dom_types.h declares its types).
#pragma once

#include <cstdint>
#include <vector>

#include "commands/xml_dom_types.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueBag;
}
class VXMLMgr;
class XMLQ7Doc;
struct runtimeq7Link;

// The reference every DOM command answers on failure: 32 "0".
const kelp::VString& NullNodeRef();

// The 32-digit reference of node in document (the document's number, then the node's, uppercase
// hexadecimal), registering the node in the document. The null reference when either is missing or
// the document is not registered.
kelp::VString BuildNodeRef(XMLQ7Doc* document, xdom::DOMNode* node);
// Sets the command's function result to BuildNodeRef's text.
void ReturnNodeRef(runtimeq7Link* link, XMLQ7Doc* document, xdom::DOMNode* node);

// Decodes reference with manager. Fails (null document and node) for a text that is not exactly 32
// uppercase hexadecimal digits, a document number that names no document of manager, a node number
// of zero or that names no registered node of that document. Without outNode it stops after the
// document. With documentAsRoot, the document node stands for its document element; without it,
// the node must be of a DOM node type (1 to 12). Answers whether it succeeded.
bool ExtractNodeInfoFromReference(const kelp::VString& reference, XMLQ7Doc** outDocument, xdom::DOMNode** outNode,
                                  bool documentAsRoot, VXMLMgr* manager);
// Whether reference decodes (document as root) to a registered node.
bool IsValidDOMNodeReference(const kelp::VString& reference, VXMLMgr* manager);

// A new value bag (one reference for the caller) filled from the element a valid reference designates
// (document as root): its attributes, and its child elements as element lists; null otherwise.
kelp::VValueBag* CreateBagFromDOMNode(const kelp::VString& reference, VXMLMgr* manager);
// Replaces the children of the element a valid reference designates by what bag holds (nothing when
// bag is null); the children removed leave the language with their descendants. False, nothing
// changed, for an invalid reference.
bool WriteBagToDOMNode(const kelp::VString& reference, const kelp::VValueBag* bag, VXMLMgr* manager);

// The manager of the context the link runs in; null outside a language context.
VXMLMgr* GetXMLManager(runtimeq7Link* link);

// A command's use of a document: the document of a reference parameter, with the command's block as
// its current block (and its error handler's) while the scope lives.
class StUseXMLQ7Doc {
 public:
  // Parameter 1 read as a reference; no error when it is invalid (GetDocument answers null).
  StUseXMLQ7Doc(runtimeq7Link* link, bool documentAsRoot);
  // Parameter n read as a reference into outNode; -9926 when no node results.
  StUseXMLQ7Doc(runtimeq7Link* link, xdom::DOMNode** outNode, int32_t n, bool documentAsRoot);
  // As the previous, document as root, and the node must be an element, else -9926 and null.
  StUseXMLQ7Doc(runtimeq7Link* link, xdom::DOMElement** outElement, int32_t n);
  ~StUseXMLQ7Doc();
  StUseXMLQ7Doc(const StUseXMLQ7Doc&) = delete;
  StUseXMLQ7Doc& operator=(const StUseXMLQ7Doc&) = delete;

  XMLQ7Doc* GetDocument() const { return fDocument; }
  xdom::DOMNode* GetNode() const { return fNode; }

 private:
  void Use(runtimeq7Link* link, int32_t n, bool documentAsRoot);
  XMLQ7Doc* fDocument = nullptr;
  xdom::DOMNode* fNode = nullptr;
};

// The value of node: a text node or CDATA section alone; for any other node its children in order,
// text appended to outText and non-empty CDATA sections to outCDATA (ignored without it), entity
// references and entities read the same way, other children ignored. False on an exception.
bool GetNodeText(xdom::DOMNode* node, kelp::VString& outText, kelp::VString* outCDATA);

// The element a path designates from start (the first step names start itself, later steps child
// elements, each with an optional 1-based "[n]"; a text without "/" is start's own name), or null.
// A step holding no ":" is compared with an element's local name when it has one, else with its
// qualified name. The path must have passed VXMLMgr::IsValidPath.
xdom::DOMElement* FindElementByPath(xdom::DOMElement* start, const kelp::VString& path);
// Every element that matches the path's last step, in document order (the earlier steps choose the
// first match, as FindElementByPath); the first of them, or null.
xdom::DOMElement* FindElementsByPath(xdom::DOMElement* start, const kelp::VString& path,
                                     std::vector<xdom::DOMElement*>& outElements);
// The element a path designates below start, every step naming child elements (the form of the
// element part of an attribute name "child/attribute"), or null.
xdom::DOMElement* FindChildElementByPath(xdom::DOMElement* start, const kelp::VString& path);
// FindElementByPath with creation: missing elements are appended to their parent (a step "[n]" gets
// enough elements of its name to reach the n-th). With alwaysNew the last step always appends a new
// element, and a text without "/" names a child of start rather than start itself. Null when the
// first step does not name start. Xerces-C's exceptions pass through (an invalid name refused).
xdom::DOMElement* MakeElementByPath(xdom::DOMElement* start, const kelp::VString& path, bool alwaysNew);
// A new element named name (a qualified name) for parent's document, not attached: in the namespace
// its prefix (or, without one, the default namespace) has at parent; without namespace when parent
// knows none. Xerces-C's exceptions pass through.
xdom::DOMElement* CreateElement(xdom::DOMDocument* document, xdom::DOMNode* parent, const kelp::VString& name);
