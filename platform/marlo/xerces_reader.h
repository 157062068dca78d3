// Private to the XML layer's sources (it includes Xerces-C): the one locked-down SAX2 reader that
// every document of the layer is parsed with.
#pragma once

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include <memory>
#include <string_view>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}

namespace kelp::marlo {

// Entity expansions allowed in one document. Our files use the predefined entities and character
// references, which do not count; a few declared entities are plenty.
constexpr XMLSize_t kEntityExpansionLimit = 1000;

// Elements nested deeper than this refuse a document: none of the layer's formats needs more than a
// handful of levels, and a limit keeps a hostile file from making readers walk ever longer chains.
constexpr int kMaxElementDepth = 256;

// A reader without validation and without schemas, that never loads a DTD and never resolves an
// entity by itself, with entity expansion capped by security (which must outlive the reader).
// Namespace processing as asked. The caller still sets its handlers and should make its entity
// resolver answer EmptyEntity.
std::unique_ptr<xercesc::SAX2XMLReader> CreateLockedDownReader(xercesc::SecurityManager& security, bool namespaces);

// An empty input in place of an external entity: never a file or URL named by a document.
xercesc::InputSource* EmptyEntity();

// Thrown by a handler at the first element beyond kMaxElementDepth; where it starts.
struct TooDeep {
  sLONG8 fLine, fColumn;
};

// Pushes error code with the "path" documentName and, when known, the "line", "column" and "reason";
// returns code.
VError ThrowParsingError(VError code, const VString& documentName, sLONG8 line, sLONG8 column,
                         std::u16string_view reason);

// Inside a catch block of a parse: pushes and returns the error of the exception being handled
// (TooDeep, the exceptions of Xerces-C, memory exhaustion; anything else as a parsing failure).
VError ThrowCurrentParsingError(const VString& documentName);

}  // namespace kelp::marlo
