// The description of a compiled SQL block's statements (see sql_compiled_statement_info.h).
#include "sql/sql_compiled_statement_info.h"

#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_root.h"

// The four vectors stay parallel: index i of each belongs to formula i, and the empty list pushed
// last is what AddParameterForLastFormula fills.
void VSQLCompiledStatementInfo::AddFormula(int32_t identifier, int32_t key, int32_t parameterCount) {
  fFormulaIDs.push_back(identifier);
  fFormulaKeys.push_back(key);
  fParameterCounts.push_back(parameterCount);
  fFormulaParameters.emplace_back();
}

void VSQLCompiledStatementInfo::AddParameterForLastFormula(const vardef* variable) {
  // A null variable, or a call before any AddFormula, is ignored, so a formula may end up with
  // fewer variables than its parameterCount.
  if (variable && !fFormulaParameters.empty()) fFormulaParameters.back().push_back(*variable);
}

void VSQLCompiledStatementInfo::AddINTOParameter(const vardef* variable, int32_t key) {
  // Returning before either push keeps fINTOVariables and fINTOKeys aligned index by index.
  if (!variable) return;
  fINTOVariables.push_back(*variable);
  fINTOKeys.push_back(key);
}

bool VSQLCompiledStatementInfo::FormulaExists(int32_t key) const {
  for (int32_t k : fFormulaKeys)
    if (k == key) return true;
  return false;
}

bool VSQLCompiledStatementInfo::INTOVariableExists(int32_t key) const { return GetINTOVariable(key) != nullptr; }

// Keys may repeat; the scan answers the earliest added, e.g. keys {2, 2} give the first variable.
const vardef* VSQLCompiledStatementInfo::GetINTOVariable(int32_t key) const {
  for (size_t i = 0; i < fINTOKeys.size(); ++i)
    if (fINTOKeys[i] == key) return &fINTOVariables[i];
  return nullptr;
}

bool VSQLCompiledStatementInfo::ExecuteFormula(int32_t key, VDBLanguageContext* context, ChampVar& result) const {
  size_t formula = 0;
  while (formula < fFormulaKeys.size() && fFormulaKeys[formula] != key) ++formula;
  // An unknown key, a null context or a context without a root all answer false before anything
  // runs.
  if (formula == fFormulaKeys.size() || !context || !context->GetRoot()) return false;
  // The formula lives in the compiled language root; a database without compiled code has none,
  // and nothing compiled runs yet.
  if (!context->GetRoot()->GetRoot_compiled()) return false;
  (void)result;
  // result is never written, so every call answers false.
  return false;
}

void ExtractSQLCompiledStatementInfo(runtimeq7Link* link, std::vector<VSQLCompiledStatementInfo*>& infos,
                                     std::vector<vardef>& variables) {
  VDBLanguageContext* context = GetLinkContext(link);
  // Parameters 1 and 2 are the caller's; variables are read from 3 on until one cannot make a
  // variable data source.
  int32_t n = 3;
  for (; n <= link->fParameterCount; ++n) {
    kelp::VRefPtr<VDataSource_variable> source =
        kelp::VRefPtr<VDataSource_variable>::Adopt(CreateVariableDataSource(link, n, context));
    if (!source) break;
    vardef definition{};
    source->GetVarDef(definition);
    variables.push_back(definition);
  }
  if (variables.empty()) return;
  ++n;  // the first parameter that is not a variable
  const int32_t statements = GetLongParam(link, n++);
  size_t next = 0;  // the next variable to consume
  // The variables are consumed in order across all statements, formulas and INTO targets; once
  // they run out take answers null, which the Add methods ignore.
  auto take = [&]() -> const vardef* { return next < variables.size() ? &variables[next++] : nullptr; };
  // Stops early when the parameters run out. One statement with one formula and one INTO target
  // uses 7 integers: unused, formula count, identifier, key, count, INTO count, one key.
  for (int32_t s = 0; s < statements && n <= link->fParameterCount; ++s) {
    // The raw pointer is pushed into the caller's infos.
    auto* info = new VSQLCompiledStatementInfo;
    ++n;  // not used
    const int32_t formulas = GetLongParam(link, n++);
    for (int32_t f = 0; f < formulas; ++f) {
      const int32_t identifier = GetLongParam(link, n++);
      const int32_t key = GetLongParam(link, n++);
      const int32_t count = GetLongParam(link, n++);
      info->AddFormula(identifier, key, count);
      for (int32_t p = 0; p < count; ++p) info->AddParameterForLastFormula(take());
    }
    const int32_t intos = GetLongParam(link, n++);
    for (int32_t i = 0; i < intos; ++i) info->AddINTOParameter(take(), GetLongParam(link, n++));
    infos.push_back(info);
  }
}
