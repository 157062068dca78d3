// Formula checks and the reducer on token lines of any bytes: the balance check, the simple
// expression test, the queries, the text of the tokens and the reduction to data sources (made,
// cloned and rebuilt as formulas, never read, so that nothing is evaluated); the split of a line into
// formula arguments, and a line taken as a sort formula. Nothing may crash or read outside the line.
#include <cstdint>
#include <cstring>

#include "app/shell/language_services.h"
#include "core/text/legacy_handles.h"
#include "platform/os/handles.h"
#include "fuzz/fuzz_process_context.h"
#include "language/runtime/sort_lines.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/structured_parameters.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

VDBLanguageContext* sContext = nullptr;
VStrataTableProxy* sTable = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();  // the commands the methods call, as the program binds them
  LoadLanguageForFuzzing();
  InstallParserAsFormulaTokenizer();
  sContext = MakeFuzzProcessContext(&sTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte chooses the options; the rest are the packed tokens behind a valid header.
  uint8_t options = data[0];
  ++data;
  --size;
  char** handle = nouvhandle(int64_t(kCalcHeaderSize + size));
  if (!handle) return 0;
  calcrec** line = reinterpret_cast<calcrec**>(handle);
  InitTokenLineHeader(*line, int16_t(size));
  if (size) std::memcpy(GetTokenBytes(line), data, size);

  kelp::VString text;
  wCheckCalc(line, (options & 1) != 0, text);
  wIsCalcSimpleExpression(line);
  IsAssignmentFormula(line);
  bool noCommand = false;
  wFindCommandInCalc(line, int16_t(options), &noCommand);
  wDetokenize((options & 2) ? sTable : nullptr, line, text, (options & 4) != 0);
  int32_t position = 0;
  champoper variable;
  getchamp(line, variable, position);
  int32_t first = 0, second = 0;
  GetArrayIndicesFromCalc(line, position, &first, &second, (options & 8) ? &variable : nullptr);

  VDataSource* source = (options & 16) ? CreateDataSourceFromCalcInContext(sContext, line, true, 0, 0)
                                       : CreateDataSourceFromCalc(sContext, line, (options & 32) != 0, 0);
  if (source) {
    // What a source tells of itself without evaluating: its formula, a clone, a lone token.
    calcrec** formula = source->CreateFormula();
    DisposeFormula(formula);
    VDataSource* clone = source->Clone();
    if (clone) clone->Release();
    if (auto* expression = dynamic_cast<VDataSource_expression*>(source)) {
      champoper token;
      expression->GetExpressionAsSingleToken(token);
    }
    source->Release();
  }

  // Every argument of the line in turn, as a command's inline formula is read.
  int16_t at = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    int16_t before = at;
    int32_t count = 0;
    calcrec** argument = ParseSubFormula(line, at, &count);
    DisposeFormula(argument);
    if (at <= before) break;
  }
  // The line as a sort formula (a single field becomes a field key); the lines take the copy.
  os::Handle copy = nullptr;
  if (os::HandToHand(handle, &copy) == os::noErr) {
    VSortLines lines;
    lines.AddFormula(nullptr, reinterpret_cast<calcrec**>(copy), (options & 64) != 0, 0);
    VSortLines other(lines);
    other.HasFormula();
  }
  effhandle(handle);
  return 0;
}
