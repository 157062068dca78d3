// Private to the XML layer: starting Xerces-C once per process and reading its strings. Like every
// header of this layer it includes nothing of Xerces-C.
#pragma once

#include <string_view>

namespace kelp::marlo {

// Starts Xerces-C the first time it is called, from any thread; false when it could not start (the
// reason is then in *outReason when given). Xerces stays up until the process ends.
bool EnsureXercesStarted(std::u16string_view* outReason = nullptr);

// A Xerces string (null allowed) as a view. Xerces-C is built with char16_t as its XMLCh, like our
// UniChar, so its strings pass without copying (the sources that include Xerces check this).
inline std::u16string_view View(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace kelp::marlo
