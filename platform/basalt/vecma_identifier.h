// The identifier rules of ECMAScript, which object notation uses for member names.
#pragma once

#include "platform/basalt/vstring.h"

namespace kelp {

// A character that may start an identifier: a Unicode ID_Start character, "$" or "_".
bool IsECMAIdStart(char32_t c);
// A character that may continue one: ID_Continue, "$", "_", U+200C or U+200D.
bool IsECMAIdContinue(char32_t c);
// A whole identifier: one start character, then continue characters (surrogate pairs read as one
// character). The empty text is none.
bool IsECMAIdentifier(const VString& text);

}  // namespace kelp
