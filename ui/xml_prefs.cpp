// VXmlPrefs: XML preference documents read from memory.
#include "ui/xml_prefs.h"

#include <string_view>

bool VXmlPrefs::InitFromXml(const char* bytes, size_t length, bool /*flag*/) {
  if (!bytes) {
    fDocument = kelp::VXMLElement();
    return false;
  }
  return kelp::ReadXMLTree(std::string_view(bytes, length), kelp::VString("preferences"), fDocument) == kelp::VE_OK;
}
