// Fuzzes the parser proper on random lines: name resolution against a small structure with methods
// and plug-ins, the token array, the balance check, the swapped assignment, the rebuilt text and SQL
// lines. Every line the parser builds must read back token by token to its exact end with valid
// kinds and sizes, and every token's place must lie inside the rebuilt text. The first byte chooses
// the mode; the rest is UTF-8 text (invalid sequences become U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "fuzz/fuzz_language.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/command_enabler.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/structure.h"

namespace {

VQ7Database* gPlain = nullptr;  // object notation off
VQ7Database* gDot = nullptr;    // object notation on
VStrataTableProxy* gTable = nullptr;

void CheckLine(CParser& parser) {
  calcrec** line = parser.GetBuilder().Create();
  if (!line) return;
  if (!ReadsToItsEnd(line)) std::abort();
  checkoneline(nullptr, gTable, line, nullptr, 1);
  if (calcrec** first = ExtractFirstFunctionCallParameterFormula(line, 0)) DisposeFormula(first);
  DisposeFormula(line);

  BGString rebuilt;
  parser.Retokenise(rebuilt, false, false, false, false);
  for (int32_t i = 0; i < parser.CountTokens(); ++i) {
    const CToken* token = parser.GetTokenByID(i);
    if (token->GetStart() > token->GetEnd() || token->GetEnd() > rebuilt.GetLength() ||
        token->GetTrimmedEnd() > token->GetEnd())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  gPlain = MakeFuzzDatabase(false, &gTable);
  gDot = MakeFuzzDatabase(true, &gTable);
  VQ7Database::SetApplicationDatabase(gPlain);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  kelp::VString text;
  text.FromUTF8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  VQ7Database* database = (mode & 1) ? gDot : gPlain;
  ACommandEnabler* enabler = (mode & 2) ? ACommandEnabler::GetEnabler() : nullptr;
  if (mode & 4) {
    CSQLParser parser(true, database, (mode & 8) != 0, nullptr, 0);
    parser.Parse((mode & 16) ? gTable : nullptr, text, 0, enabler);
    CheckLine(parser);
    return 0;
  }
  CParser parser((mode & 32) != 0, database, (mode & 8) != 0, nullptr, 0);
  if (mode & 64) parser.ForceFullyQualified();
  parser.Parse((mode & 16) ? gTable : nullptr, text, 0, enabler);
  CheckLine(parser);
  kelp::VString message, swapped;
  bool isPrototype = false;
  parser.CheckLineError(message, int32_t(size / 2), isPrototype, (mode & 128) != 0);
  parser.SwapAssignment(swapped);
  parser.ValidIdentifier(text);
  BGString retokenised;
  parser.Retokenise(retokenised, false, true, false, false);
  std::vector<int16_t> breaks;
  for (size_t i = 1; i < size && i < 8; ++i) breaks.push_back(int16_t(data[i] % 16) - 2);
  parser.SetLineBreaks(breaks);
  CheckLine(parser);
  return 0;
}
