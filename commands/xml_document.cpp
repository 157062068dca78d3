// XMLQ7Doc and DOMQ7ImplErrorHandler: a DOM tree held for the language, the numbers of the nodes
// handed out, its identifier map and the reports of its parser.
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/AbstractDOMParser.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <cstdio>
#include <type_traits>
#include <vector>

#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/text/localization_manager.h"

using kelp::VString;
using namespace xercesc;

// The declarations of xml_dom_types.h must name the library's classes.
static_assert(std::is_same_v<xdom::DOMNode, XERCES_CPP_NAMESPACE::DOMNode>,
              "commands/xml_dom_types.h names another Xerces-C namespace than the one installed");
// FromXerces and the attribute names below rely on XMLCh being char16_t, so that Xerces text and
// VString text share one code unit.
static_assert(std::is_same_v<XMLCh, char16_t>, "Xerces-C must be built with char16_t characters");

namespace {

// A null Xerces string becomes an empty VString.
VString FromXerces(const XMLCh* text) { return text ? VString(text) : VString(); }

// Zero-terminated Xerces strings for the attribute names "id" and "xml:id".
const XMLCh kAttributeID[] = {u'i', u'd', 0};
const XMLCh kAttributeNSID[] = {u'x', u'm', u'l', u':', u'i', u'd', 0};

// An element's identifier attribute is removed when it leaves the language, so that an identifier
// lookup no longer finds it.
void DropIdentifier(DOMNode* node) {
  // Nodes that are not elements have no attributes to drop.
  if (node->getNodeType() != DOMNode::ELEMENT_NODE) return;
  auto* element = static_cast<DOMElement*>(node);
  // Only one attribute is removed: when an element has both, "id" goes and "xml:id" stays.
  if (element->hasAttribute(kAttributeID))
    element->removeAttribute(kAttributeID);
  else if (element->hasAttribute(kAttributeNSID))
    element->removeAttribute(kAttributeNSID);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Error handler

class DOMQ7ImplErrorHandler::Adapter : public DOMErrorHandler {
 public:
  explicit Adapter(DOMQ7ImplErrorHandler& owner) : fOwner(owner) {}
  // Passes each Xerces report to the owning handler. The bool returned tells Xerces whether to
  // keep parsing.
  bool handleError(const DOMError& error) override {
    DOMLocator* where = error.getLocation();
    // A report with no location gets line and column 0.
    int32_t line = where ? int32_t(where->getLineNumber()) : 0;
    int32_t column = where ? int32_t(where->getColumnNumber()) : 0;
    return fOwner.HandleError(int32_t(error.getSeverity()), FromXerces(error.getMessage()), line, column);
  }

 private:
  DOMQ7ImplErrorHandler& fOwner;
};

// The handler owns its adapter; the destructor deletes it, so Xerces must not keep the pointer
// from GetXercesHandler after the handler is gone.
DOMQ7ImplErrorHandler::DOMQ7ImplErrorHandler() : fAdapter(new Adapter(*this)) {}
DOMQ7ImplErrorHandler::~DOMQ7ImplErrorHandler() { delete fAdapter; }

xdom::DOMErrorHandler* DOMQ7ImplErrorHandler::GetXercesHandler() { return fAdapter; }

// Every report, warnings included, replaces the stored message, position and level, and fLevel is
// the severity plus one. Reports below error severity return true, so parsing goes on. Errors and
// fatal errors return false, which stops it.
bool DOMQ7ImplErrorHandler::HandleError(int32_t severity, const VString& message, int32_t line, int32_t column) {
  fMessage = message;
  fLine = line;
  fColumn = column;
  fLevel = severity + 1;
  if (severity < DOMError::DOM_SEVERITY_ERROR || severity > DOMError::DOM_SEVERITY_FATAL_ERROR) return true;
  VString detail = VXMLMgr::ParserProblemDetail(message, line, column);
  // With no block set, the error is only stored and not raised in the language.
  if (fBlock) VXMLMgr::XMLQ7Error(fBlock, kXMLMessage_Parser, kXMLErr_DOMParse, &detail);
  return false;
}

// ------------------------------------------------------------------------------------------------
// Document

XMLQ7Doc::XMLQ7Doc(xdom::DOMLSParser* parser, xdom::DOMDocument* document, xdom::DOMNode* root,
                   DOMQ7ImplErrorHandler* errorHandler, const VXMLSettings& settings)
    : fSettings(new VXMLSettings(settings)),
      fParser(parser),
      fDocument(document),
      fRoot(root),
      fErrorHandler(errorHandler) {
  // With a null document, the doctype, version and URI fields keep their default values. The
  // settings are always a fresh copy, so changing them leaves the caller's settings untouched.
  if (!document) return;
  if (const DOMDocumentType* type = document->getDoctype()) {
    fPublicID = FromXerces(type->getPublicId());
    fSystemID = FromXerces(type->getSystemId());
    fDocTypeName = FromXerces(type->getName());
  }
  // An absent or empty declared encoding keeps the encoding copied from the given settings.
  if (const XMLCh* encoding = document->getXmlEncoding(); encoding && *encoding)
    fSettings->fEncoding = FromXerces(encoding);
  fVersion = FromXerces(document->getXmlVersion());
  fDocumentURI = FromXerces(document->getDocumentURI());
}

XMLQ7Doc::~XMLQ7Doc() {
  if (fParser)
    fParser->release();  // frees its document
  else if (fDocument)
    fDocument->release();
  // The error handler and the settings reference made in the constructor both belong to the
  // document.
  delete fErrorHandler;
  fSettings->Release();
}

void XMLQ7Doc::SetDocType(const VString& name, const VString& publicID, const VString& systemID) {
  fDocTypeName = name;
  fPublicID = publicID;
  fSystemID = systemID;
}

// Keeps the parser's error handler on the same block, so parse errors are raised where the
// document is currently used.
void XMLQ7Doc::SetCurrentBlock(calcblock* block) {
  fCurrentBlock = block;
  if (fErrorHandler) fErrorHandler->fBlock = block;
}

// The two maps mirror each other, number to node and node to number. A node registered again gets
// its first number back, and a null node gets 0 without being stored.
uint64_t XMLQ7Doc::Register(xdom::DOMNode* node) {
  if (!node) return 0;
  auto found = fNodeNumbers.find(node);
  if (found != fNodeNumbers.end()) return found->second;
  // Numbers only grow, so a number freed by Unregister is never handed to another node of this
  // document.
  uint64_t number = fNextNodeNumber++;
  fNodeNumbers.emplace(node, number);
  fNodes.emplace(number, node);
  return number;
}

xdom::DOMNode* XMLQ7Doc::FindRegisteredNode(uint64_t number) const {
  auto found = fNodes.find(number);
  return found == fNodes.end() ? nullptr : found->second;
}

bool XMLQ7Doc::IsRegistered(const xdom::DOMNode* node) const { return fNodeNumbers.count(node) != 0; }

// Removes the node, and with withDescendants its whole subtree, from both maps. It clears fRoot if
// the walk reaches the root, strips identifier attributes, and marks the ID map stale so the next
// lookup by identifier rebuilds it.
void XMLQ7Doc::Unregister(xdom::DOMNode* node, bool withDescendants) {
  if (!node) return;
  auto forget = [this](DOMNode* n) {
    if (n == fRoot) fRoot = nullptr;
    auto found = fNodeNumbers.find(n);
    if (found != fNodeNumbers.end()) {
      fNodes.erase(found->second);
      fNodeNumbers.erase(found);
    }
    DropIdentifier(n);
  };
  forget(node);
  if (withDescendants) {
    // Depth first in document order, without recursion: deep trees must not exhaust the stack.
    std::vector<DOMNode*> stack;
    // The walk starts at the first child, because the node itself was forgotten above.
    DOMNode* current = node->getFirstChild();
    while (current) {
      forget(current);
      if (DOMNode* child = current->getFirstChild()) {
        stack.push_back(current);
        current = child;
        continue;
      }
      // Climbs back through the saved ancestors until one has a next sibling. When the stack is
      // empty the walk is at the node's own children with none left, so it ends without visiting
      // the node's siblings.
      while (current && !current->getNextSibling()) {
        if (stack.empty()) {
          current = nullptr;
          break;
        }
        current = stack.back();
        stack.pop_back();
      }
      if (current) current = current->getNextSibling();
    }
  }
  fIDMapStale = true;
}

// The ID declarations are rebuilt only when stale. Each element below fRoot has its "id"
// attribute, or failing that its "xml:id", declared as an ID, so that getElementById can find it.
xdom::DOMElement* XMLQ7Doc::GetNodeElementById(const VString& id) {
  if (!fDocument) return nullptr;
  try {
    // With no root there is nothing to declare, and the map stays stale.
    if (fIDMapStale && fRoot) {
      DOMTreeWalker* walker = fDocument->createTreeWalker(fRoot, DOMNodeFilter::SHOW_ELEMENT, nullptr, true);
      // The root itself is not visited: the walk starts below it.
      for (DOMNode* node = walker->nextNode(); node; node = walker->nextNode()) {
        auto* element = static_cast<DOMElement*>(node);
        if (DOMAttr* attribute = element->getAttributeNode(kAttributeID)) {
          element->setIdAttributeNode(attribute, true);
        } else if (DOMAttr* nsAttribute = element->getAttributeNode(kAttributeNSID)) {
          static const XMLCh kLocalID[] = {u'i', u'd', 0};
          // "xml:id" is declared by its namespace and the local name "id".
          element->setIdAttributeNS(nsAttribute->getNamespaceURI(), kLocalID, true);
        }
      }
      walker->release();
      fIDMapStale = false;
    }
    DOMElement* element = fDocument->getElementById(id.GetCPointer());
    // An element that is no longer in the tree (it has no parent) is not returned.
    return element && element->getParentNode() ? element : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void XMLQ7Doc::ForgetDocument() {
  if (fParser) {
    // adoptDocument takes the document away from the parser, so releasing the parser leaves it
    // alive. After this the object holds no document, root or node numbers, and its destructor
    // frees no document.
    if (auto* parser = dynamic_cast<AbstractDOMParser*>(fParser)) parser->adoptDocument();
    fParser->release();
    fParser = nullptr;
  }
  fDocument = nullptr;
  fRoot = nullptr;
  fNodes.clear();
  fNodeNumbers.clear();
}
