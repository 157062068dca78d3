// The locked-down SAX2 reader of the XML layer.
#include "platform/marlo/xerces_reader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <exception>
#include <new>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp::marlo {

using xercesc::XMLUni;

// Each call sets the same features, so every document of the layer is read the same way; the limit
// is set on the caller's manager and the reader is given a pointer to it.
std::unique_ptr<xercesc::SAX2XMLReader> CreateLockedDownReader(xercesc::SecurityManager& security, bool namespaces) {
  std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
  reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, namespaces);
  reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
  reader->setFeature(XMLUni::fgXercesSchema, false);
  reader->setFeature(XMLUni::fgXercesLoadSchema, false);
  // Not loading the external DTD skips the external subset a DOCTYPE names, and disabling default
  // entity resolution keeps Xerces from opening any external entity itself, so only the caller's
  // resolver can answer.
  reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
  reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  security.setEntityExpansionLimit(kEntityExpansionLimit);
  reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
  return reader;
}

// A zero-length buffer: kNothing is static so the input source may keep pointing at it after
// return, and the new source belongs to whoever receives it, Xerces when it is returned from
// resolveEntity.
xercesc::InputSource* EmptyEntity() {
  static const XMLByte kNothing[1] = {0};
  return new xercesc::MemBufInputSource(kNothing, 0, "");
}

// Line and column of 0 or less are left out, as is an empty reason, so the error names only what
// is known.
VError ThrowParsingError(VError code, const VString& documentName, sLONG8 line, sLONG8 column,
                         std::u16string_view reason) {
  StThrowError error(code);
  error.SetParameter("path", documentName);
  if (line > 0) error.SetParameter("line", VString().AppendLong(line));
  if (column > 0) error.SetParameter("column", VString().AppendLong(column));
  if (!reason.empty()) error.SetParameter("reason", VString(reason));
  return code;
}

// The bare throw rethrows the exception being handled, so this must be called inside a catch
// block; each catch translates one kind, SAXParseException before SAXException because it derives
// from it.
VError ThrowCurrentParsingError(const VString& documentName) {
  try {
    throw;
  } catch (const TooDeep& e) {
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, e.fLine, e.fColumn,
                             u"elements are nested more than 256 levels deep");
  } catch (const xercesc::SAXParseException& e) {
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, sLONG8(e.getLineNumber()),
                             sLONG8(e.getColumnNumber()), View(e.getMessage()));
  } catch (const xercesc::SAXException& e) {
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, View(e.getMessage()));
  } catch (const xercesc::XMLException& e) {
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, sLONG8(e.getSrcLine()), 0, View(e.getMessage()));
  } catch (const xercesc::OutOfMemoryException&) {
    // Memory exhaustion from either Xerces or the C++ runtime becomes VE_MEMORY_FULL without a
    // reason.
    return ThrowParsingError(VE_MEMORY_FULL, documentName, 0, 0, {});
  } catch (const std::bad_alloc&) {
    return ThrowParsingError(VE_MEMORY_FULL, documentName, 0, 0, {});
  } catch (...) {
    return ThrowParsingError(VE_XML_PARSING_FAILED, documentName, 0, 0, {});
  }
}

}  // namespace kelp::marlo
