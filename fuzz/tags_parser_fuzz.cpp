// The tag processor on any text: tags of every kind opened, nested, cut or left without their end,
// dollar forms with unbalanced parentheses and strings, raw markers and characters of every kind. The
// expressions run in a process of the fuzz database with every command unbound (a call is a language
// error), so nothing outside the process is touched; code tags are renamed before the run (their loops have no bound here: the
// interpreter has a target of its own), and so are loop tags other than loops over a table (a
// condition loop whose condition stays true renders without end, as its page asks). IF blocks, loops
// over the selection, their ends and their nesting errors run. A rendering must end with a text or an
// error, never a crash, and a text without "<!--" or "$" comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/language_services.h"
#include "fuzz/fuzz_process_context.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/parser.h"
#include "platform/basalt/vstring.h"
#include "web/tags_parser.h"

namespace {

VDBLanguageContext* sContext = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();
  LoadLanguageForFuzzing();
  VLegacyLanguage& language = VLegacyLanguage::sInstance;
  for (int32_t number = 1; number <= language.GetCommandCount(); ++number) language.DeclareCommand(number, nullptr, 0);
  language.BuildJumpTables();
  InstallParserAsFormulaTokenizer();
  VStrataTableProxy* table = nullptr;
  sContext = MakeFuzzProcessContext(&table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::u16string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) text += char16_t(data[i]);
  for (size_t at = 0; (at = text.find(u"7CODE", at)) != std::u16string::npos; at += 5) text[at + 2] = u'0';
  for (size_t at = 0; (at = text.find(u"7code", at)) != std::u16string::npos; at += 5) text[at + 2] = u'0';
  for (size_t at = 0; at + 6 <= text.size(); ++at) {
    if (!AsciiBeginsWith(text.data() + at, text.size() - at, "7LOOP ", 6)) continue;
    // Only "[Table]" loops are kept: they end with the selection.
    size_t start = at + 6, end = text.find(u"-->", start);
    std::u16string expression = text.substr(start, end == std::u16string::npos ? 0 : end - start);
    while (!expression.empty() && expression.back() == u' ') expression.pop_back();
    bool table = expression.size() >= 2 && expression.front() == u'[' && expression.back() == u']' &&
                 expression.find(u']') == expression.size() - 1;
    if (!table) text[at + 2] = u'0';
  }
  kelp::VString input{std::u16string_view(text)}, output;
  VQ7TagsParser parser(sContext, nullptr, false, nullptr);
  kelp::VError error = parser.Parse(input, output);
  if (parser.GetPassCount() > kMaxTagPasses) std::abort();
  if (error == kelp::VE_OK && text.find(u"<!--") == std::u16string::npos && text.find(u'$') == std::u16string::npos &&
      !(output == input))
    std::abort();
  sContext->SetError(0);
  return 0;
}
