// What compiled code passes with an SQL block in place of variable names: per statement, the
// compiled formulas that compute its parameters, the variables they read, and the variables that
// receive its INTO targets.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"

struct runtimeq7Link;
class VDBLanguageContext;

class VSQLCompiledStatementInfo : public kelp::VObject {
 public:
  // A formula (its identifier in the compiled language root) computing parameter key of the
  // statement from parameterCount variables, given next with AddParameterForLastFormula.
  void AddFormula(int32_t identifier, int32_t key, int32_t parameterCount);
  // A variable the last formula reads (copied).
  void AddParameterForLastFormula(const vardef* variable);
  // The variable receiving INTO position key (copied).
  void AddINTOParameter(const vardef* variable, int32_t key);

  bool FormulaExists(int32_t key) const;
  bool INTOVariableExists(int32_t key) const;
  // The first variable of INTO position key, or null.
  const vardef* GetINTOVariable(int32_t key) const;
  // Runs the formula of parameter key in context into result. False when there is no formula of
  // that key, when the context has no compiled language root that holds it (compiled code does not
  // run yet), or when a variable it reads cannot be read.
  bool ExecuteFormula(int32_t key, VDBLanguageContext* context, ChampVar& result) const;

  size_t CountFormulas() const { return fFormulaIDs.size(); }
  const std::vector<vardef>& FormulaParameters(size_t formula) const { return fFormulaParameters[formula]; }

 private:
  std::vector<int32_t> fFormulaIDs, fFormulaKeys, fParameterCounts;
  std::vector<std::vector<vardef>> fFormulaParameters;
  std::vector<vardef> fINTOVariables;
  std::vector<int32_t> fINTOKeys;
};

// Reads the description of a compiled SQL block from the command's parameters (parameters 1 and 2
// are the caller's): the variable references from parameter 3 on (into variables), the parameter
// after them skipped, then the statement count and, per statement, an unused integer, the formula
// count, (identifier, key, parameter count) per formula, the INTO count and the INTO keys. Appends one
// information object per statement to infos (the caller's). Without a variable parameter nothing is
// produced.
void ExtractSQLCompiledStatementInfo(runtimeq7Link* link, std::vector<VSQLCompiledStatementInfo*>& infos,
                                     std::vector<vardef>& variables);
