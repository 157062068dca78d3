// VDBLanguageExpression: per-record language formulas evaluated for the engine.
#include "data/language_expression.h"

#include "language/syntax/tokens/formula.h"

VDBLanguageExpression::VDBLanguageExpression(const kelp::VString& description, calcrec** formula)
    : fFormula(formula), fParameters(0, 0), fDescription(description), fOwnsParameters(1) {}

VDBLanguageExpression::VDBLanguageExpression(const kelp::VString& description, calcrec** formula, int32_t count,
                                             char** cells)
    : fFormula(formula), fParameters(0, 0), fDescription(description), fOwnsParameters(0) {
  fParameters.BorrowCells(count >= 0 ? count + 1 : 0, cells);
}

VDBLanguageExpression::VDBLanguageExpression(const kelp::VString& description, calcrec** formula,
                                             VLanguageParameterList& parameters)
    : fFormula(formula), fParameters(0, 0), fDescription(description), fOwnsParameters(1) {
  fParameters.swap(parameters);
}

VDBLanguageExpression::~VDBLanguageExpression() {
  if (!fOwnsParameters) fParameters.ForgetCells();
  DisposeFormula(fFormula);
}

kelp::VValueSingle* VDBLanguageExpression::Execute(CStrataBaseContext*, void*&, CStrataRecord*, kelp::VError& outErr,
                                                   std::vector<CachedRelatedRecord>*) {
  outErr = kVE_ExpressionNoValue;
  return nullptr;
}

bool VDBLanguageExpression::ExecuteForQuery(CStrataBaseContext*, void*&, CStrataRecord*, kelp::VError& outErr) {
  outErr = kelp::VE_OK;
  return false;
}

void VDBLanguageExpression::GetDescription(kelp::VString& outText) const { outText.Clear(); }

kelp::VError VDBLanguageExpression::PutInto(kelp::VStream&) const { return kVE_DB_CannotBeStreamed; }

void VDBLanguageExpression::ResetSelectionsAndRecords(CStrataBaseContext*, void*&, kelp::sWORD, kelp::VError&,
                                                      std::vector<CachedRelatedRecord>*) {}

StrataLanguageExpression* VDBLanguageExpression::Creator(kelp::VStream*, kelp::VError&) { return nullptr; }

kelp::VError VDBLanguageExpression::Evaluate(CStrataBaseContext*, CStrataRecord*, std::vector<CachedRelatedRecord>*,
                                             ChampVar&, bool& outRan) {
  outRan = false;
  return kelp::VE_OK;
}
