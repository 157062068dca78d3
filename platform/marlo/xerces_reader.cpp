// The locked-down SAX2 reader of the XML layer.
#include "platform/marlo/xerces_reader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLUni.hpp>

namespace kelp::marlo {

using xercesc::XMLUni;

std::unique_ptr<xercesc::SAX2XMLReader> CreateLockedDownReader(xercesc::SecurityManager& security, bool namespaces) {
  std::unique_ptr<xercesc::SAX2XMLReader> reader(xercesc::XMLReaderFactory::createXMLReader());
  reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, namespaces);
  reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
  reader->setFeature(XMLUni::fgXercesSchema, false);
  reader->setFeature(XMLUni::fgXercesLoadSchema, false);
  reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
  reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  security.setEntityExpansionLimit(kEntityExpansionLimit);
  reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
  return reader;
}

xercesc::InputSource* EmptyEntity() {
  static const XMLByte kNothing[1] = {0};
  return new xercesc::MemBufInputSource(kNothing, 0, "");
}

}  // namespace kelp::marlo
