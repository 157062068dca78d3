// Fuzzes word breaking and sort keys over any text: words lie inside the text, in order, without
// overlap, and never begin or end inside a character; the first byte picks the locale. Sort keys
// order two halves of the input as the collator does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vword_breaker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kLocales[] = {"", "fr", "de", "ja", "th", "zh"};
  const char* locale = kLocales[data[0] % 6];
  std::u16string text;
  kelp::AppendUTF8AsUTF16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), text);
  std::vector<std::pair<kelp::VIndex, kelp::VIndex>> words;
  kelp::SplitWords(text, locale, words);
  kelp::VIndex previous = 0;
  for (auto [start, end] : words) {
    if (start < previous || end <= start || size_t(end) > text.size()) std::abort();
    auto low = [&](kelp::VIndex at) { return at < kelp::VIndex(text.size()) && (text[size_t(at)] & 0xFC00) == 0xDC00; };
    if (low(start) || low(end)) std::abort();  // a word never splits a surrogate pair
    previous = end;
  }

  static kelp::VCollator* collator = kelp::VCollator::Create("");
  if (!collator) return 0;
  std::u16string_view left(text), right;
  left = left.substr(0, text.size() / 2);
  right = std::u16string_view(text).substr(text.size() / 2);
  for (bool diacritics : {false, true}) {
    std::string a, b;
    collator->GetSortKey(left.data(), kelp::VIndex(left.size()), diacritics, a);
    collator->GetSortKey(right.data(), kelp::VIndex(right.size()), diacritics, b);
    int byKeys = a < b ? -1 : a > b ? 1 : 0;
    int byCollator = collator->CompareString(left.data(), kelp::VIndex(left.size()), right.data(),
                                             kelp::VIndex(right.size()), diacritics);
    if (byKeys != byCollator) std::abort();
  }
  return 0;
}
