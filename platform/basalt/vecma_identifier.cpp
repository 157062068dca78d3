// ECMAScript identifier characters, from ICU's character properties.
#include "platform/basalt/vecma_identifier.h"

#include <unicode/uchar.h>

namespace kelp {

bool IsECMAIdStart(char32_t c) {
  // "$" and "_" are tested first because Unicode's ID_Start does not include them; the bound keeps
  // values above U+10FFFF out of the ICU lookup.
  return c == U'$' || c == U'_' || (c <= 0x10FFFF && u_hasBinaryProperty(UChar32(c), UCHAR_ID_START));
}

bool IsECMAIdContinue(char32_t c) {
  return c == U'$' || c == U'_' || c == 0x200C || c == 0x200D ||
         (c <= 0x10FFFF && u_hasBinaryProperty(UChar32(c), UCHAR_ID_CONTINUE));
}

bool IsECMAIdentifier(const VString& text) {
  std::u16string_view s = text.View();
  if (s.empty()) return false;
  bool first = true;
  // The loop's increment clears first after the first character, so only that character is held to
  // the start rule.
  for (size_t i = 0; i < s.size(); first = false) {
    char32_t c = s[i++];
    // A high surrogate followed by a low one becomes one code point, for example D800 DC00 gives
    // 0x10000; an unpaired surrogate is checked as it is.
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    if (first ? !IsECMAIdStart(c) : !IsECMAIdContinue(c)) return false;
  }
  return true;
}

}  // namespace kelp
