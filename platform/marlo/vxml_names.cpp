// XML names, checked by Xerces-C's character tables.
#include "platform/marlo/vxml_names.h"

#include <xercesc/util/XMLChar.hpp>

#include <type_traits>

namespace kelp {

// GetCPointer's text is handed to Xerces as XMLCh text, which holds only when the two character
// types are the same.
static_assert(std::is_same_v<XMLCh, UniChar>, "Xerces-C must be built with char16_t as XMLCh");

bool IsValidXMLName(const VString& name) {
  // The empty text is refused here, before Xerces sees it.
  if (name.IsEmpty()) return false;
  return xercesc::XMLChar1_0::isValidName(name.GetCPointer(), XMLSize_t(name.GetLength()));
}

bool IsXMLNameChar(UniChar c) { return xercesc::XMLChar1_0::isNameChar(c); }

}  // namespace kelp
