// Character-set sniffing and the BODY part on any bytes: marks, meta elements and XML declarations cut
// short or repeated, names of every kind. The set found must be a known one, decoding with it must end,
// and the BODY part must lie inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/vtext_converters.h"
#include "web/page_charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  kelp::sLONG charSet = 0;
  if (GuessCharsetFromContent(data, size, charSet)) {
    if (!kelp::VTextConverters::IsKnownCharSet(charSet)) std::abort();
    kelp::VString text;
    kelp::VTextConverters::ConvertToVString(charSet, data, size, text);
  } else if (charSet != 0) {
    std::abort();
  }
  std::u16string text(data, data + size);
  size_t begin = 0, end = 0;
  GetHTMLBodyRange(text, begin, end);
  if (begin > end || end > text.size()) std::abort();
  return 0;
}
