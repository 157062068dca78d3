// Word breaking by the rules of a locale (ICU's word boundaries): the words of a text for keyword
// indexes and keyword searches.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {

// The words of text as [start, end) offsets in UTF-16 units, in order: the runs that ICU's word
// rules for locale ("" or "C": the root rules) call words holding letters, digits, kana or
// ideographs; spaces and punctuation are left out. A text ICU cannot break gives no words.
void SplitWords(std::u16string_view text, std::string_view locale, std::vector<std::pair<VIndex, VIndex>>& outWords);

}  // namespace kelp
