// Named-placeholder formatting of texts from a value bag: "{name}" takes the bag's attribute name.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VValueBag;

// Options of FormatStringWithBag.
enum : uLONG {
  // A placeholder whose name the bag does not hold stays as it stands (without it, it is removed), so
  // that a text can be filled one parameter at a time.
  kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS = 1,
};

// Replaces every placeholder of ioText, a "{" followed by a name and "}" (the name holds neither brace
// and is not empty), by the text form of the bag's attribute of that name. Inserted values are not
// scanned again, so a value that holds "{x}" stays as it is. Text that is not a placeholder ("{}",
// a lone brace) is kept.
void FormatStringWithBag(VString& ioText, const VValueBag& bag, uLONG options);

}  // namespace kelp
