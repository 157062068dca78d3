// Method text and token lines: a method's text into the token lines of a VQ7Tokens, and back.
#include <cstring>

#include "core/text/legacy_handles.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

// Text versions above this one mark continued lines in their tokens.
constexpr int16_t kLastVersionWithoutLineBreaks = 11;

calcrec** SlotLine(char** lines, int32_t index) {
  calcrec** line;
  std::memcpy(&line, *lines + int64_t(index) * 8, sizeof line);
  return line;
}

}  // namespace

void VQ7Tokens::tabcalchandleToText(char** lines, int32_t count, VStrataTableProxy* table, int16_t version,
                                    kelp::VString& out) {
  if (!lines) return;
  int64_t n = count < 0 ? -int64_t(count) : count;
  if (n > gethsize(lines) / 8) n = gethsize(lines) / 8;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out.AppendUniChar(u'\r');
    CTokens2Text converter(SlotLine(lines, int32_t(i)), table, false, false, version > kLastVersionWithoutLineBreaks);
    kelp::VString text;
    converter.GetText(text);
    out.AppendString(text);
  }
}
