// The XML tree reader: a SAX2 pass of the layer's locked-down reader that builds the elements.
#include "platform/marlo/vxml_tree.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>


#include "platform/basalt/verror.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/xerces_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp {

namespace {

using marlo::View;

using marlo::TooDeep;

class TreeHandler : public xercesc::DefaultHandler {
 public:
  explicit TreeHandler(VXMLElement& root) : fRoot(root) {}

  void startElement(const XMLCh*, const XMLCh*, const XMLCh* qname, const xercesc::Attributes& attributes) override {
    if (int(fOpen.size()) >= marlo::kMaxElementDepth)
      throw TooDeep{fLocator ? sLONG8(fLocator->getLineNumber()) : 0,
                    fLocator ? sLONG8(fLocator->getColumnNumber()) : 0};
    VXMLElement* element = &fRoot;
    if (!fOpen.empty()) {
      fOpen.back()->fChildren.emplace_back();
      element = &fOpen.back()->fChildren.back();
    }
    element->fName = VString(View(qname));
    for (XMLSize_t i = 0, n = attributes.getLength(); i < n; ++i)
      element->fAttributes.emplace_back(VString(View(attributes.getQName(i))), VString(View(attributes.getValue(i))));
    // A parent's children vector may grow only while it is the innermost open element, so the
    // pointers kept here stay valid.
    fOpen.push_back(element);
  }

  void endElement(const XMLCh*, const XMLCh*, const XMLCh*) override {
    if (!fOpen.empty()) fOpen.pop_back();
  }

  void characters(const XMLCh* chars, const XMLSize_t length) override {
    if (!fOpen.empty()) fOpen.back()->fText.AppendUniChars(chars, VIndex(length));
  }

  void setDocumentLocator(const xercesc::Locator* locator) override { fLocator = locator; }
  void fatalError(const xercesc::SAXParseException& e) override { throw e; }
  void error(const xercesc::SAXParseException& e) override { throw e; }
  xercesc::InputSource* resolveEntity(const XMLCh*, const XMLCh*) override { return marlo::EmptyEntity(); }

 private:
  VXMLElement& fRoot;
  std::vector<VXMLElement*> fOpen;
  const xercesc::Locator* fLocator = nullptr;
};

}  // namespace

const VString* VXMLElement::GetAttribute(std::string_view name) const {
  VString key(name);
  for (const auto& [attribute, value] : fAttributes)
    if (attribute == key) return &value;
  return nullptr;
}

VError ReadXMLTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot) {
  outRoot = VXMLElement();
  std::u16string_view startFailure;
  if (!marlo::EnsureXercesStarted(&startFailure))
    return marlo::ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, startFailure);

  VXMLElement root;
  try {
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAX2XMLReader> reader = marlo::CreateLockedDownReader(security, false);
    TreeHandler handler(root);
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    reader->setEntityResolver(&handler);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "xml");
    reader->parse(input);
  } catch (...) {
    return marlo::ThrowCurrentParsingError(documentName);
  }
  outRoot = std::move(root);
  return VE_OK;
}

}  // namespace kelp
