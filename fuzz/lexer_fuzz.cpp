// Fuzzes the tokenizer on random UTF-16 lines (hidden-run markers, unpaired surrogates, unterminated
// literals included): every scanner runs with object notation on and off, in English mode and not,
// never reads outside the line, and the tokens it stores make a line that reads back token by token.
// The first byte chooses the mode; the rest are the code units (little-endian pairs).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "structure/q7_database.h"
#include "fuzz/fuzz_language.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/bg_string.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"

namespace {

VLegacyLanguage* gEnglish = nullptr;  // the program's definition in English mode, when it loads
VLegacyLanguage gLocal;               // not English
VQ7Database* gDotDatabase = nullptr;  // object notation on

class Parser : public CParser {
 public:
  Parser(VQ7Database* database, VLegacyLanguage* language) : CParser(true, database, false, language, 0) {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (LoadLanguageForFuzzing()) gEnglish = &VLegacyLanguage::sInstance;
  gDotDatabase = new VQ7Database();
  auto settings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  gDotDatabase->SetSettings(settings.Get());
  gDotDatabase->SetParameterTokenizationLevel(23);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::u16string units((size - 1) / 2, u'\0');
  std::memcpy(units.data(), data + 1, units.size() * 2);
  BGString line;
  line.FromUniBlock(units.data(), int32_t(units.size()));

  VLegacyLanguage* language = (mode & 1) && gEnglish ? gEnglish : &gLocal;
  Parser parser((mode & 2) ? gDotDatabase : nullptr, language);
  parser.ScanLine(line);
  calcrec** formula = parser.GetBuilder().Create();
  if (formula) {
    // Every stored token reads back, and the walk ends exactly at the line's length.
    int32_t position = 0;
    int32_t length = GetTokenLineLength(formula);
    for (;;) {
      champoper token;
      int32_t before = position;
      getchamp(formula, token, position);
      if (token.kind == kToken_End) {
        if (before != length) std::abort();
        break;
      }
      if (GetTokenSize(token) <= 0) std::abort();
    }
    DisposeFormula(formula);
  }
  return 0;
}
