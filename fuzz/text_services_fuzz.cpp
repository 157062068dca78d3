// Fuzzes the text services the string commands hand user data to: decoding any bytes in any known
// character set (the text reads back to bytes without failing for the Unicode sets), byte-order
// marks, regular expressions compiled from any pattern and searched in any text (groups stay inside
// the text), and collated find and exchange. The first byte picks the set and the split point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vregex_matcher.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static const kelp::sLONG kSets[] = {1, 2, 3, 4, 7, 20, 21, 33, 40, 41, 42, 43, 44, 47, 48, 50};
  kelp::sLONG set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;

  kelp::VString text;
  kelp::VTextConverters::ConvertToVString(set, bytes, n, text);
  kelp::VSize bom = 0;
  kelp::sLONG announced = 0;
  if (kelp::VTextConverters::ParseBOM(bytes, n, bom, announced) && (bom > n || !kelp::VTextConverters::IsUnicodeCharSet(announced)))
    std::abort();
  std::string back;
  bool exact = kelp::VTextConverters::ConvertFromVString(kelp::VTC_UTF_8, text, back);
  // A decoded text is always well formed (malformed input becomes U+FFFD), so it has a UTF-8 form.
  std::u16string_view units = text.View();
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      std::abort();
  }
  if (!exact && !text.IsEmpty()) std::abort();

  // Pattern and text from the two halves of the input read as UTF-8.
  size_t half = n / 2;
  std::u16string pattern16, subject16;
  kelp::AppendUTF8AsUTF16(std::string_view(bytes, half), pattern16);
  kelp::AppendUTF8AsUTF16(std::string_view(bytes + half, n - half), subject16);
  kelp::VString pattern(pattern16), subject(subject16);
  if (kelp::VRegexMatcher* m = kelp::VRegexMatcher::Create(pattern)) {
    // Some patterns never end on some texts (a backtracking engine): bound each search.
    m->SetTimeLimit(50);
    for (kelp::VIndex start : {1, 2, kelp::VIndex(subject.GetLength())}) {
      if (!m->Find(subject, start, (data[0] & 1) != 0)) continue;
      for (kelp::VIndex g = 0; g <= m->GetGroupCount(); ++g) {
        kelp::VIndex s = m->GetGroupStart(g), l = m->GetGroupLength(g);
        if (l < 0 || (s > 0 && s - 1 + l > subject.GetLength())) std::abort();
      }
    }
    m->Release();
  }
  if (kelp::VCollator* c = kelp::VCollator::GetCurrent()) {
    kelp::VIndex length = 0;
    kelp::VIndex at = c->Find(subject, 0, pattern, false, length);
    if (at >= 0 && (length < 0 || at + length > subject.GetLength())) std::abort();
    kelp::VString copy = subject;
    c->Exchange(copy, pattern, kelp::VString("x"), 3, true);
  }
  return 0;
}
