// Named-placeholder formatting: one pass over the text, placeholders looked up in the bag.
#include "platform/basalt/vstring_format.h"

#include "platform/basalt/vvalue_bag.h"

namespace kelp {

// When the text holds no "{" at all it cannot hold a placeholder, so it is left as it is, buffer
// included.
void FormatStringWithBag(VString& ioText, const VValueBag& bag, uLONG options) {
  std::u16string_view text = ioText.View();
  if (text.find(u'{') == std::u16string_view::npos) return;
  VString result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(u'{', pos);
    if (open == std::u16string_view::npos) break;
    size_t close = text.find_first_of(u"{}", open + 1);
    if (close == std::u16string_view::npos) break;
    // A "{" met before any "}" means the earlier "{" opens nothing: text up to that second brace
    // is copied and the scan resumes at it, so "{{count}}" gives "{", then "3", then "}".
    if (text[close] == u'{' || close == open + 1) {  // "{{" or "{}": not a placeholder
      result.AppendUniChars(text.data() + pos, VIndex(close - pos));
      pos = close;
      continue;
    }
    result.AppendUniChars(text.data() + pos, VIndex(open - pos));
    VString name(text.substr(open + 1, close - open - 1));
    VString value;
    if (bag.GetString(name, value))
      result.AppendString(value);
    else if (options & kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS)
      result.AppendUniChars(text.data() + open, VIndex(close + 1 - open));
    pos = close + 1;
  }
  // An unclosed "{" ends the loop, and this copies it and all that follows unchanged, as in
  // "{count".
  result.AppendUniChars(text.data() + pos, VIndex(text.size() - pos));
  ioText = result;
}

}  // namespace kelp
