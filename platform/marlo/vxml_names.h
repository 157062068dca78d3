// The names of XML 1.0: elements, attributes and the steps of element paths.
#pragma once

#include "platform/basalt/vstring.h"

namespace kelp {

// True when name is a name of XML 1.0 (fifth edition): a name start character, then name characters.
// The empty text is not a name.
bool IsValidXMLName(const VString& name);

// True when c is a name character of XML 1.0 (a letter, a digit, ".", "-", "_", ":" and the other
// characters a name may hold after its first).
bool IsXMLNameChar(UniChar c);

}  // namespace kelp
