// VDBLanguageExpression: language formulas the engine evaluates record by record, run in the process
// that owns the engine context of the call, and their stream form.
#include "data/language_expression.h"

#include <memory>
#include <set>

#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "language/runtime/current_process.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_access.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

namespace {

// Commands whose call may reach any table: running text as code, running a method by name.
constexpr int16_t kCommandExecute = 63;
constexpr int16_t kCommandExecuteMethod = 1007;

// The base context of the language process that owns ctx: the engine context's process carries a
// language context whose data context works on ctx itself. Null for a call made on an engine
// context of another process, or of no process.
VDBBaseContext* OwningBaseContext(CStrataBaseContext* ctx, VDBLanguageContext** outLanguage) {
  *outLanguage = nullptr;
  if (!ctx || !ctx->GetOwner()) return nullptr;
  CStrataContext* process = ctx->GetContextOwner();
  VDBLanguageContext* language = process ? process->GetLanguageContext() : nullptr;
  VDBBaseContext* base = language ? language->GetBaseContext() : nullptr;
  if (!base || base->GetStrataBaseContext() != ctx) return nullptr;
  *outLanguage = language;
  return base;
}

// Makes the records and selections the engine loaded with a record current in their tables'
// contexts (only an engine-backed data context has engine records to take).
void InstallCachedRelatedRecords(VDBBaseContext* base, const std::vector<CachedRelatedRecord>& related) {
  if (auto* strata = dynamic_cast<VDBBaseContext_strata*>(base)) strata->InstallCachedRecords(related);
}

// Counts the evaluation in the calling process for as long as it runs.
class StEngineEvaluation {
 public:
  StEngineEvaluation() : fProcess(GetCurrentLanguageProcess()) {
    if (fProcess) fProcess->RaiseEngineEvaluationDepth();
  }
  ~StEngineEvaluation() {
    if (fProcess) fProcess->LowerEngineEvaluationDepth();
  }
  StEngineEvaluation(const StEngineEvaluation&) = delete;
  StEngineEvaluation& operator=(const StEngineEvaluation&) = delete;

 private:
  VLanguageProcess* fProcess;
};

// A formula handle too short to hold a line header cannot be run.
bool IsRunnable(calcrec** formula) {
  return formula && gethsize(reinterpret_cast<char**>(formula)) >= kCalcHeaderSize;
}

bool IsCompiled(calcrec** formula) { return IsRunnable(formula) && (*formula)->length == -1; }

}  // namespace

struct VDBLanguageExpression::Run {
  CStrataBaseContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  int16_t fTableNumber = 0;
  kelp::VRefPtr<VDBTableContext> fTable;  // retained: it lives on while the formula runs, whatever it does
  FieldOperandRun fFields;
  // The last record's wrapper of fTable, held by nothing else and wrapping nothing: the next record
  // takes it in place of a new one.
  kelp::VRefPtr<VDBRecord_strata> fSpareWrapper;
};

// ------------------------------------------------------------------------------------------------
// Construction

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
  fRun.reset();
  // Borrowed cells belong to the caller: the list lets go of them before it is destroyed.
  if (!fOwnsParameters) fParameters.ForgetCells();
  DisposeFormula(fFormula);
}

// ------------------------------------------------------------------------------------------------
// Evaluation

kelp::VError VDBLanguageExpression::Evaluate(CStrataBaseContext* ctx, CStrataRecord* record,
                                             std::vector<CachedRelatedRecord>* related, ChampVar& result,
                                             bool& outRan) {
  outRan = false;
  VDBLanguageContext* language = nullptr;
  VDBBaseContext* base = OwningBaseContext(ctx, &language);
  if (!base || !record || !IsRunnable(fFormula)) return kelp::VE_OK;
  int16_t tableNumber = int16_t(record->GetTableNumber());
  // The table context is looked up once for a run; a call on another context or table looks it
  // up again.
  if (!fRun || fRun->fContext != ctx || fRun->fBase != base || fRun->fTableNumber != tableNumber) {
    if (!fRun) fRun = std::make_unique<Run>();
    fRun->fContext = ctx;
    fRun->fBase = base;
    fRun->fTableNumber = tableNumber;
    fRun->fTable = kelp::VRefPtr<VDBTableContext>(base->GetTableContext(tableNumber, true));
    fRun->fFields.Clear();
    fRun->fSpareWrapper = nullptr;
  }
  kelp::VRefPtr<VDBTableContext> keep(fRun->fTable);
  VDBTableContext* table = keep.Get();
  if (!table) return kelp::VE_OK;

  table->PushCurrentRecordInternally();
  kelp::VRefPtr<VDBRecord_strata> wrapper = std::move(fRun->fSpareWrapper);
  if (wrapper)
    wrapper->Rewrap(record);
  else
    wrapper = kelp::VRefPtr<VDBRecord_strata>::Adopt(new VDBRecord_strata(table, record));
  table->SetCurrentRecord(wrapper.Get());
  // A query or sort formula reads data; it never changes it.
  base->IncrementAllTablesReadOnly();

  if (related) {
    InstallCachedRelatedRecords(base, *related);
  } else {
    if (!fRelationsScanned) ScanForRelations(table);
    if (fActivateManyToOne || fActivateOneToMany)
      table->ActivateAutomaticLinks(fActivateManyToOne != 0, fActivateOneToMany != 0, true);
  }

  int16_t error = 0;
  {
    StEngineEvaluation counted;
    StFieldOperandRun fields(&fRun->fFields);
    error = language->ExecuteFormula(fFormula, table->GetTable(), nullptr, 0, &result,
                                     fParameters.GetParameterCount(), fParameters.GetCells());
  }
  outRan = true;

  base->DecrementAllTablesReadOnly();
  kelp::VError handed = kelp::VE_OK;
  if (error != 0) {
    kelp::VErrorBase* languageError = new VErrorQ7_generic(error);
    ThrowErrorAndReleaseNoDisplay(languageError);
    handed = MakeErrorQ7(error);
  }
  table->PullCurrentRecordInternally();
  // Kept for the next record only when the formula left no reference to it (a copy of the record, a
  // pointer); it lets go of the engine record at once, which the engine may then reuse in turn.
  if (wrapper->GetRefCount() == 1 && fRun && fRun->fTable.Get() == table) {
    wrapper->Rewrap(nullptr);
    fRun->fSpareWrapper = std::move(wrapper);
  }
  language->HideDebugWindow();
  return handed;
}

void VDBLanguageExpression::ScanForRelations(VDBTableContext* table) {
  fRelationsScanned = 1;
  std::set<VDBTableContext*> manyToOne;
  std::set<VDBTableContext*> oneToMany;
  table->GetAutomaticManyToOneContexts(manyToOne);
  table->GetAutomaticOneToManyContexts(oneToMany);
  if (manyToOne.empty() && oneToMany.empty()) return;
  VDBBaseContext* base = table->GetBaseContext();
  bool askManyToOne = false;
  bool askOneToMany = false;
  for (VQ7TokenIterator token(fFormula); token.IsValid(); ++token) {
    switch (token->kind) {
      case kToken_Field: {
        int16_t number = TokenGet<int16_t>(*token, kTokenOff_FieldTable);
        VDBTableContext* reached = base && number > 0 ? base->GetTableContext(number, false) : nullptr;
        if (!reached) break;
        askManyToOne = askManyToOne || manyToOne.count(reached) != 0;
        askOneToMany = askOneToMany || oneToMany.count(reached) != 0;
        break;
      }
      case kToken_Command: {
        int16_t command = TokenGet<int16_t>(*token, kTokenOff_Payload);
        if (command == kCommandExecute || command == kCommandExecuteMethod) askManyToOne = askOneToMany = true;
        break;
      }
      // Code the formula calls, or a pointer, may read any table.
      case kToken_ProjectMethod:
      case kToken_PluginCommand:
      case kToken_Pointer: askManyToOne = askOneToMany = true; break;
      default: break;
    }
  }
  fActivateManyToOne = askManyToOne && !manyToOne.empty() ? 1 : 0;
  fActivateOneToMany = askOneToMany && !oneToMany.empty() ? 1 : 0;
}

kelp::VValueSingle* VDBLanguageExpression::Execute(CStrataBaseContext* ctx, void*&, CStrataRecord* record,
                                                   kelp::VError& outErr, std::vector<CachedRelatedRecord>* related) {
  outErr = kelp::VE_OK;
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  bool ran = false;
  outErr = Evaluate(ctx, record, related, result, ran);
  kelp::VValueSingle* value = nullptr;
  if (outErr == kelp::VE_OK && ran && CVToVValue(result, &value) != 0) {
    delete value;
    value = nullptr;
  }
  effcv(result);
  if (!value && outErr == kelp::VE_OK) outErr = kVE_ExpressionNoValue;
  return value;
}

bool VDBLanguageExpression::ExecuteForQuery(CStrataBaseContext* ctx, void*&, CStrataRecord* record,
                                            kelp::VError& outErr) {
  outErr = kelp::VE_OK;
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  bool ran = false;
  outErr = Evaluate(ctx, record, nullptr, result, ran);
  // Only a boolean true matches: a longint 1 is not a yes.
  bool matches = ran && outErr == kelp::VE_OK && result.kind == kCV_Boolean &&
                 CVGet<uint8_t>(result, kCVOff_Payload) != 0;
  effcv(result);
  return matches;
}

void VDBLanguageExpression::ResetSelectionsAndRecords(CStrataBaseContext* ctx, void*&, kelp::sWORD tableNumber,
                                                      kelp::VError&, std::vector<CachedRelatedRecord>* related) {
  // The run is over: nothing it resolved outlives it.
  fRun.reset();
  VDBLanguageContext* language = nullptr;
  VDBBaseContext* base = OwningBaseContext(ctx, &language);
  if (!base) return;
  if (VDBTableContext* table = base->GetTableContext(int16_t(tableNumber), true)) {
    auto empty = kelp::VRefPtr<VDBRecord>::Adopt(table->RetainDefaultNullRecord());
    table->SetCurrentRecord(empty.Get());
  }
  if (related) InstallCachedRelatedRecords(base, *related);
}

// ------------------------------------------------------------------------------------------------
// Description and stream form

void VDBLanguageExpression::GetDescription(kelp::VString& outText) const {
  outText.Clear();
  if (IsRunnable(fFormula)) wDetokenize(nullptr, fFormula, outText, true);
}

kelp::VError VDBLanguageExpression::PutInto(kelp::VStream& stream) const {
  // A compiled formula holds no tokens: nothing of it could run on the other side.
  if (IsCompiled(fFormula)) return kVE_DB_CannotBeStreamed;
  kelp::VError error = stream.PutString(fDescription);
  kelp::VError formula = wWriteCalcToStream(&stream, fFormula);
  if (error == kelp::VE_OK) error = formula;
  kelp::VError parameters = fParameters.WriteToStream(&stream, nullptr);
  if (error == kelp::VE_OK) error = parameters;
  return error != kelp::VE_OK ? error : stream.GetLastError();
}

StrataLanguageExpression* VDBLanguageExpression::Creator(kelp::VStream* stream, kelp::VError&) {
  if (!stream) return nullptr;
  kelp::VString description;
  if (stream->GetString(description) != kelp::VE_OK) return nullptr;
  calcrec** formula = nullptr;
  if (wReadCalcFromStream(stream, 0, &formula) != kelp::VE_OK || !formula) {
    DisposeFormula(formula);
    return nullptr;
  }
  VLanguageParameterList parameters(0, 0);
  if (parameters.ReadFromStream(stream) != kelp::VE_OK || stream->GetLastError() != kelp::VE_OK) {
    DisposeFormula(formula);
    return nullptr;
  }
  return new VDBLanguageExpression(description, formula, parameters);
}
