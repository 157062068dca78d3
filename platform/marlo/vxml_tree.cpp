// The XML tree reader: a SAX2 pass of the layer's locked-down reader that builds the elements.
#include "platform/marlo/vxml_tree.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <fstream>
#include <iterator>


#include "platform/basalt/verror.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/xerces_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp {

namespace {

using marlo::View;

using marlo::TooDeep;

bool StartsWithPrefix(const VXMLLocalEntities& entities, const VString& systemID) {
  std::string id = systemID.ToUTF8(), prefix = entities.fPrefix.ToUTF8();
  return !prefix.empty() && id.compare(0, prefix.size(), prefix) == 0;
}

// The input of an external entity under entities: null (and nothing read) when it is refused.
xercesc::InputSource* ResolveLocalEntity(const VXMLLocalEntities& entities, const VString& systemID);

class TreeHandler : public xercesc::DefaultHandler {
 public:
  TreeHandler(VXMLElement& root, const VXMLLocalEntities* entities) : fRoot(root), fEntities(entities) {}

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
  xercesc::InputSource* resolveEntity(const XMLCh*, const XMLCh* systemID) override {
    if (!fEntities) return marlo::EmptyEntity();
    VString id(View(systemID));
    if (xercesc::InputSource* input = ResolveLocalEntity(*fEntities, id)) return input;
    // Throwing through the scanner leaks what it holds: the refusal is kept, the entity read as
    // empty, and the document refused once the parse is over.
    if (fRefused.IsEmpty()) fRefused = id;
    return marlo::EmptyEntity();
  }

  void startDTD(const XMLCh*, const XMLCh*, const XMLCh* systemID) override {
    if (!fEntities || !systemID || !*systemID) return;
    VString id(View(systemID));
    if (!StartsWithPrefix(*fEntities, id) && fRefused.IsEmpty()) fRefused = id;
  }

  // The first external entity refused, or empty.
  const VString& GetRefused() const { return fRefused; }

 private:
  VXMLElement& fRoot;
  const VXMLLocalEntities* fEntities;  // null: every external entity reads as empty
  VString fRefused;
  std::vector<VXMLElement*> fOpen;
  const xercesc::Locator* fLocator = nullptr;
};

// Whether rest is a plain relative path that stays below its folder.
bool StaysInFolder(const std::string& rest) {
  if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string_view part(rest.data() + start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

xercesc::InputSource* ResolveLocalEntity(const VXMLLocalEntities& entities, const VString& systemID) {
  if (!StartsWithPrefix(entities, systemID)) return nullptr;
  std::string rest = systemID.ToUTF8().substr(entities.fPrefix.ToUTF8().size()), folder = entities.fFolder.ToUTF8();
  if (folder.empty() || !StaysInFolder(rest)) return marlo::EmptyEntity();
  if (folder.back() != '/') folder += '/';
  std::ifstream in(folder + rest, std::ios::binary);
  if (!in) return marlo::EmptyEntity();
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto* bytes = new XMLByte[content.size() + 1];
  std::copy(content.begin(), content.end(), bytes);
  return new xercesc::MemBufInputSource(bytes, content.size(), "local-entity", true);
}

}  // namespace

static VError ReadTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot,
                const VXMLLocalEntities* entities);

const VString* VXMLElement::GetAttribute(std::string_view name) const {
  VString key(name);
  for (const auto& [attribute, value] : fAttributes)
    if (attribute == key) return &value;
  return nullptr;
}

VError ReadXMLTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot) {
  return ReadTree(bytes, documentName, outRoot, nullptr);
}

VError ReadXMLTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot,
                   const VXMLLocalEntities& entities) {
  return ReadTree(bytes, documentName, outRoot, &entities);
}

static VError ReadTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot,
                const VXMLLocalEntities* entities) {
  outRoot = VXMLElement();
  std::u16string_view startFailure;
  if (!marlo::EnsureXercesStarted(&startFailure))
    return marlo::ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, startFailure);

  VXMLElement root;
  try {
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAX2XMLReader> reader = marlo::CreateLockedDownReader(security, false);
    TreeHandler handler(root, entities);
    // The external DTD is never loaded (the library leaks what it scans of one): its identifier
    // is only checked against the policy, in startDTD.
    reader->setLexicalHandler(&handler);
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    reader->setEntityResolver(&handler);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "xml");
    reader->parse(input);
    if (!handler.GetRefused().IsEmpty()) {
      std::u16string reason = u"an external entity or DTD that is never read: ";
      reason += std::u16string_view(handler.GetRefused().GetCPointer(), size_t(handler.GetRefused().GetLength()));
      return marlo::ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, reason);
    }
  } catch (...) {
    return marlo::ThrowCurrentParsingError(documentName);
  }
  outRoot = std::move(root);
  return VE_OK;
}

}  // namespace kelp
