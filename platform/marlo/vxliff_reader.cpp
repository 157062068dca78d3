// The XLIFF reader: a SAX2 pass of Xerces-C over the bytes, locked down against hostile documents.
#include "platform/marlo/vxliff_reader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <memory>
#include <new>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/marlo/xerces_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp {

namespace {

using marlo::ThrowParsingError;
using marlo::View;

constexpr std::u16string_view kXLIFF12Namespace = u"urn:oasis:names:tc:xliff:document:1.2";
constexpr std::u16string_view kXLIFF11Namespace = u"urn:oasis:names:tc:xliff:document:1.1";

using marlo::kMaxElementDepth;

// Thrown by the handler to stop at a root that is not <xliff>.
struct NotXLIFF {};

using marlo::TooDeep;

// The value of an attribute without namespace, or an empty view.
std::u16string_view AttributeValue(const xercesc::Attributes& attributes, std::u16string_view name) {
  for (XMLSize_t i = 0, n = attributes.getLength(); i < n; ++i)
    if (View(attributes.getURI(i)).empty() && View(attributes.getLocalName(i)) == name)
      return View(attributes.getValue(i));
  return {};
}

// The attributes in a namespace (other than XLIFF's), by qualified name.
VXLIFFExtraAttributes ExtraAttributes(const xercesc::Attributes& attributes) {
  VXLIFFExtraAttributes extra;
  for (XMLSize_t i = 0, n = attributes.getLength(); i < n; ++i) {
    std::u16string_view ns = View(attributes.getURI(i));
    if (ns.empty() || ns == kXLIFF12Namespace || ns == kXLIFF11Namespace) continue;
    if (ns == u"http://www.w3.org/2000/xmlns/" || ns == u"http://www.w3.org/XML/1998/namespace") continue;
    extra.emplace_back(VString(View(attributes.getQName(i))), VString(View(attributes.getValue(i))));
  }
  return extra;
}

// Builds the document from the SAX events. Every element gets a depth (the root is 1); the state
// below remembers at which depth each open group, unit and text began, so that a matching end tag
// closes it and nothing nested deeper than allowed (an <alt-trans>'s target) is taken for it.
class XLIFFHandler : public xercesc::DefaultHandler {
 public:
  explicit XLIFFHandler(VXLIFFDocument& document) : fDocument(document) {}

  void startElement(const XMLCh* uri, const XMLCh* localName, const XMLCh*,
                    const xercesc::Attributes& attributes) override {
    if (++fDepth > kMaxElementDepth) {
      throw TooDeep{fLocator ? sLONG8(fLocator->getLineNumber()) : 0,
                    fLocator ? sLONG8(fLocator->getColumnNumber()) : 0};
    }
    if (fSkipFrom) return;
    std::u16string_view ns = View(uri), name = View(localName);
    bool ours = ns.empty() || ns == kXLIFF12Namespace || ns == kXLIFF11Namespace;
    if (fDepth == 1) {
      if (!ours || name != u"xliff") throw NotXLIFF();
      return;
    }
    if (!ours) {
      fSkipFrom = fDepth;
      return;
    }
    if (fText) return;  // inline elements of a source or target: only their text counts

    if (fUnitDepth) {
      if (fDepth != fUnitDepth + 1) return;
      if (name == u"source") {
        fText = &fSource;
      } else if (name == u"target") {
        fText = &fTarget;
        fHasTarget = true;
      }
      if (fText) {
        fText->clear();
        fTextDepth = fDepth;
      }
    } else if (name == u"file") {
      fTranslated = !AttributeValue(attributes, u"target-language").empty();
    } else if (name == u"group") {
      VXLIFFGroup group;
      group.fID = VString(AttributeValue(attributes, u"id"));
      group.fResType = VString(AttributeValue(attributes, u"restype"));
      group.fResName = VString(AttributeValue(attributes, u"resname"));
      group.fParent = fOpenGroups.empty() ? -1 : fOpenGroups.back().fIndex;
      group.fInResourceGroup = IsResourceType(group.fResType) ||
                               (group.fParent >= 0 && fDocument.fGroups[size_t(group.fParent)].fInResourceGroup);
      group.fExtraAttributes = ExtraAttributes(attributes);
      fOpenGroups.push_back({sLONG(fDocument.fGroups.size()), fDepth});
      fDocument.fGroups.push_back(std::move(group));
    } else if (name == u"trans-unit") {
      fUnitDepth = fDepth;
      fUnit = VXLIFFUnit();
      fUnit.fID = VString(AttributeValue(attributes, u"id"));
      fUnit.fResName = VString(AttributeValue(attributes, u"resname"));
      fUnit.fGroup = fOpenGroups.empty() ? -1 : fOpenGroups.back().fIndex;
      fUnit.fExtraAttributes = ExtraAttributes(attributes);
      fSource.clear();
      fTarget.clear();
      fHasTarget = false;
    }
  }

  void endElement(const XMLCh*, const XMLCh*, const XMLCh*) override {
    int depth = fDepth--;
    if (fSkipFrom) {
      if (depth == fSkipFrom) fSkipFrom = 0;
      return;
    }
    if (fText) {
      if (depth == fTextDepth) fText = nullptr;
      return;
    }
    if (depth == fUnitDepth) {
      fUnit.fText = VString(fTranslated && fHasTarget ? fTarget : fSource);
      fUnit.fHasTarget = fHasTarget;
      if (fHasTarget) fUnit.fTarget = VString(fTarget);
      fDocument.fUnits.push_back(std::move(fUnit));
      fUnitDepth = 0;
    } else if (!fOpenGroups.empty() && depth == fOpenGroups.back().fDepth) {
      fOpenGroups.pop_back();
    }
  }

  void characters(const XMLCh* chars, const XMLSize_t length) override {
    if (fText && !fSkipFrom) fText->append(chars, length);
  }

  void setDocumentLocator(const xercesc::Locator* locator) override { fLocator = locator; }

  void fatalError(const xercesc::SAXParseException& e) override { throw e; }
  // Without validation, the remaining errors are faults of the document too (namespace misuse).
  void error(const xercesc::SAXParseException& e) override { throw e; }

  // An external entity reads as empty: never a file or URL named by the document.
  xercesc::InputSource* resolveEntity(const XMLCh*, const XMLCh*) override { return marlo::EmptyEntity(); }

 private:
  struct OpenGroup {
    sLONG fIndex;  // in fDocument.fGroups
    int fDepth;    // of its start tag
  };

  VXLIFFDocument& fDocument;
  const xercesc::Locator* fLocator = nullptr;  // the parser's place in the text, when it gives one
  int fDepth = 0;               // of the innermost open element
  int fSkipFrom = 0;            // depth of a foreign element being skipped; 0 when none
  bool fTranslated = false;     // the current <file> has a target-language
  std::vector<OpenGroup> fOpenGroups;
  int fUnitDepth = 0;           // depth of the open trans-unit; 0 when none
  VXLIFFUnit fUnit;             // the open unit
  std::u16string fSource, fTarget;
  bool fHasTarget = false;      // the open unit has a target child
  std::u16string* fText = nullptr;  // fSource or fTarget while inside one; null otherwise
  int fTextDepth = 0;           // depth of that source or target
};

}  // namespace

bool IsResourceType(const VString& type) {
  return type.GetLength() > 3 && type.BeginsWith(VString("x-")) && type.EndsWith(VString("#"));
}

const VString* FindXLIFFExtraAttribute(const VXLIFFExtraAttributes& attributes, std::string_view qualifiedName) {
  VString name(qualifiedName);
  for (const auto& [key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

bool VXLIFFDocument::IsInResourceGroup(sLONG group) const {
  return group >= 0 && size_t(group) < fGroups.size() && fGroups[size_t(group)].fInResourceGroup;
}

VError ReadXLIFF(std::string_view bytes, const VString& documentName, VXLIFFDocument& outDocument) {
  outDocument = VXLIFFDocument();
  std::u16string_view startFailure;
  if (!marlo::EnsureXercesStarted(&startFailure))
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, startFailure);

  VXLIFFDocument document;
  try {
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAX2XMLReader> reader = marlo::CreateLockedDownReader(security, true);

    XLIFFHandler handler(document);
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    reader->setEntityResolver(&handler);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "xliff");
    reader->parse(input);
  } catch (const NotXLIFF&) {
    return ThrowParsingError(VE_XLIFF_NOT_XLIFF, documentName, 0, 0, {});
  } catch (...) {
    return marlo::ThrowCurrentParsingError(documentName);
  }
  outDocument = std::move(document);
  return VE_OK;
}

VError ReadXLIFFFile(const VFile& file, VXLIFFDocument& outDocument) {
  outDocument = VXLIFFDocument();
  std::string bytes;
  if (VError err = file.GetContent(bytes)) return err;
  return ReadXLIFF(bytes, file.GetPath().GetPath(), outDocument);
}

}  // namespace kelp
