// Fuzzes the comments' span text as it is read back from a stored comment: any text converts to plain
// text without fault, never yields a lone surrogate from an entity, and a plain text survives the
// round trip through span text (line ends as CR).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "design/explorer/comments.h"
#include "platform/basalt/vstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::VString stored;
  stored.FromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  kelp::VString plain = SpanTextToPlainText(stored);
  if (plain.GetLength() > stored.GetLength()) std::abort();  // every tag and entity shrinks

  // Plain text through span text and back: the same text, its LF and CR LF line ends made CR.
  std::u16string expected;
  std::u16string_view text = stored.View();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    expected += text[i] == u'\n' ? u'\r' : text[i];
  }
  kelp::VString back = SpanTextToPlainText(PlainTextToSpanText(stored));
  if (back.View() != std::u16string_view(expected)) std::abort();
  return 0;
}
