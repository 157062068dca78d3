// The reader of XML that comes from outside the program (web service requests and replies): one SAX
// pass with namespaces, locked down harder than the layer's readers of our own files, behind a handler
// interface that needs no Xerces-C header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// One attribute of a start tag, valid only during the call that passes it. Namespace declarations
// ("xmlns", "xmlns:p") are passed as attributes too.
struct VXMLSaxAttribute {
  std::u16string_view fURI;
  std::u16string_view fLocalName;
  std::u16string_view fQName;
  std::u16string_view fValue;
};

// What a pass over untrusted XML reports, in document order. Views are valid only during the call.
class IXMLSaxHandler {
 public:
  virtual ~IXMLSaxHandler() = default;
  // The pass begins (called once, before anything else).
  virtual void StartDocument() {}
  virtual void StartElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname,
                            const std::vector<VXMLSaxAttribute>& attributes) = 0;
  virtual void EndElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname) = 0;
  virtual void Characters(std::u16string_view text) = 0;
  // The document is refused: not well formed, too large, too deep, or asking for what is never
  // allowed (a document type declaration, an entity expansion beyond the limit). line and column are 0
  // when unknown. Nothing more is reported after it.
  virtual void FatalError(sLONG8 line, sLONG8 column, const VString& message) = 0;
};

// Bounds of one pass.
struct VXMLUntrustedLimits {
  size_t fMaxBytes = size_t(8) << 20;  // larger documents are refused before the parser sees a byte
  int fMaxDepth = 256;                 // elements nested deeper refuse the document
};

// Parses bytes with namespace processing: no validation, no DTD of any kind (a document type
// declaration is a fatal error, so no entity can be declared, internal or external, and nothing is
// ever loaded from a file or the network), entity expansion limited, size and depth bounded. True
// when the whole document was read; false after handler.FatalError.
bool ParseUntrustedXML(std::string_view bytes, IXMLSaxHandler& handler, const VXMLUntrustedLimits& limits = {});

// A second pass over the same bytes, with the same configuration: the first element whose qualified
// name is qname, written back as UTF-8 XML text without an XML declaration (its own attributes and
// namespace declarations as written, text and attribute values escaped). False when the document is
// refused or holds no such element.
bool ExtractUntrustedElement(std::string_view bytes, std::u16string_view qname, std::string& outXML,
                             const VXMLUntrustedLimits& limits = {});

}  // namespace kelp
