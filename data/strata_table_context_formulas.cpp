// Work over the current selection of an engine table context that is not a search: a formula run
// for every record and saved record by record, statistics of a field, and the distinct values and
// attribute paths of a field. The searches by formula are with the other searches.
#include <vector>

#include "core/text/localization_manager.h"
#include "core/value/array_statistics.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "data/query_conversion.h"
#include "data/strata_array_sources.h"
#include "data/strata_table_context.h"
#include "language/runtime/transfer_settings.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;

namespace {

// Progress actions.
constexpr int16_t kActionApplyFormula = 9;
constexpr int16_t kActionDistinctValues = 20;
constexpr int16_t kActionStatistics = 25;

// The form event an applied formula runs under.
constexpr int32_t kFormEventApply = 3;

// Options words of the column lists: plain columns, and values read from an attribute path whose
// dates are texts in local time or in UTC.
constexpr uint32_t kColumnsPlain = 20;
constexpr uint32_t kColumnsPathLocalDates = 84;
constexpr uint32_t kColumnsPathUTCDates = 148;

// The user's stop is how a long engine operation ends, not an error to report.
constexpr kelp::VError kStoppedByUser = MakeStrataError(1093);

using kelp::AdoptRef;

// A scope whose errors of one code are dropped at its end; the others go on to the caller's error
// context in their order.
class StDropError {
 public:
  explicit StDropError(kelp::VError code) : fCode(code) {}
  StDropError(const StDropError&) = delete;
  StDropError& operator=(const StDropError&) = delete;
  ~StDropError() {
    kelp::VErrorContext& context = fInstaller.GetContext();
    kelp::VErrorContext kept;
    for (const auto& error : context.GetErrors())
      if (error->GetError() != fCode) kept.Push(error.Get());
    context.Clear();
    context.Append(kept);
  }

 private:
  kelp::VError fCode;
  kelp::StErrorContextInstaller fInstaller{true};
};

// The engine's column action of a statistical function; 0 for sum of squares, -1 for the functions
// the engine does not compute.
kelp::sLONG StatisticAction(EStatisticalFunction function) {
  switch (function) {
    case kStatistic_Sum: return kStrataColumn_Sum;
    case kStatistic_Average: return kStrataColumn_Average;
    case kStatistic_Maximum: return kStrataColumn_Maximum;
    case kStatistic_Minimum: return kStrataColumn_Minimum;
    case kStatistic_SumOfSquares: return kStrataColumn_SumOfSquares;
    case kStatistic_Count: return kStrataColumn_Count;
    default: return -1;
  }
}

bool HasPath(const kelp::VString* path) { return path && !path->IsEmpty(); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Applying a formula

bool VDBTableContext_strata_Table::ApplyFormula(VDBLanguageContext* context, calcrec** formula) {
  CStrataTable* table = GetStrataTable();
  if (!context || !table) return false;
  auto locked = AdoptRef(table->NewSet());
  uint32_t stamp = GetSelectionStamp();
  int32_t n = CountSelectedRecords();

  kelp::VString title, name;
  LocalizeQ7String(103, 4, title);
  if (GetTable()) GetTable()->GetName(name);
  title += name;
  auto progress = AdoptRef(CreateProgressIndicator(kActionApplyFormula, true));
  progress->BeginSession(n, title);

  context->IncrementDialogRefusalDepth();
  bool ok = locked != nullptr;
  for (int32_t i = 1; i <= n && ok; ++i) {
    if (!progress->Progress(i)) {
      ok = false;
      break;
    }
    GotoSelectedRecord(i - 1, kDBLoad_ManyToOneLinks);
    CStrataRecord* record = GetCurrentStrataRecord();
    int64_t id = record ? record->GetID() : -1;
    // A record another process holds is not changed: it is reported in "LockedSet".
    if (id >= 0 && IsCurrentRecordReadOnly()) locked->SetOrClear(id, true);
    if (context->ExecuteFormula(formula, GetTable(), nullptr, kFormEventApply, nullptr, 0, nullptr) != 0) {
      ok = false;
      break;
    }
    if (GetSelectionStamp() != stamp) {
      ok = false;
      break;
    }
    // A formula that loaded another record of the table took this step's record away: the record
    // now current is not the one this step applies to, and saving it is not asked for.
    record = GetCurrentStrataRecord();
    if (record && id >= 0 && record->GetID() == id) ok = SaveCurrentRecord(kDBSave_ManyToOneLinked);
  }
  context->DecrementDialogRefusalDepth();
  UnloadCurrentRecord(true);
  _SetLockedSet(context, locked.Get());
  progress->EndSession();
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Statistics

bool VDBTableContext_strata_Table::ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function,
                                                                CStrataSelection* selection, ChampVar* result,
                                                                const kelp::VString* path) {
  // A selection with no record answers as no selection does, however it became empty.
  if (!selection || selection->IsEmpty())
    return VDBTableContext::ComputeStatisticsOnSelection(field, function, nullptr, result, path);
  BuildEmptyCV(kCV_Undefined, 0, *result);
  kelp::sLONG action = StatisticAction(function);
  CStrataTable* table = GetStrataTable();
  if (action < 0 || !table || !GetTable()) return false;
  kelp::VValueSingle* value = nullptr;
  {
    StDropError errors(kStoppedByUser);
    auto formulas = AdoptRef(table->NewColumnFormulas());
    auto engineField = AdoptRef(GetTable()->RetainStrataField(field));
    if (!formulas || !engineField) return false;
    if (formulas->AddAction(action, engineField.Get(), HasPath(path) ? path : nullptr) != kelp::VE_OK) return false;
    auto progress = AdoptRef(CreateProgressIndicator(kActionStatistics, true));
    if (formulas->Execute(selection, GetStrataBaseContext(), progress.Get(), GetCurrentStrataRecord()) != kelp::VE_OK)
      return false;
    value = formulas->GetResult(0);
  }
  if (!value) return false;
  VValueToCV(value, *result);
  delete value;
  return true;
}

// ------------------------------------------------------------------------------------------------
// Distinct values and attribute paths

bool VDBTableContext_strata_Table::GetDistinctValues(VDBLanguageContext* context, int16_t field,
                                                     VDataSource_array& values, VDataSource_array* counts,
                                                     const kelp::VString* path) {
  if (!fSelection) return true;
  uint32_t options = kColumnsPlain;
  if (HasPath(path)) {
    VDBLanguageContext* modeContext = context && context->GetParent() ? context->GetParent() : context;
    bool local = modeContext && modeContext->GetJSONConversion() == kJSONConversionLocalString;
    options = local ? kColumnsPathLocalDates : kColumnsPathUTCDates;
  }
  kelp::VError error = kelp::VE_OK;
  {
    StDropError errors(kStoppedByUser);
    std::vector<FieldAndSourceArray> valueColumns{{&values, GetTable(), field, kelp::VString()}};
    VCollection_ArraySources valueList(valueColumns, options);
    auto progress = AdoptRef(CreateProgressIndicator(kActionDistinctValues, true));
    if (counts) {
      std::vector<FieldAndSourceArray> countColumns{{counts, GetTable(), field, kelp::VString()}};
      VCollection_ArraySources countList(countColumns, kColumnsPlain);
      error = fSelection->GetDistinctValues(1, valueList, GetStrataBaseContext(), progress.Get(), 0, 0, nullptr,
                                            &countList);
    } else {
      error = fSelection->GetDistinctValues(1, valueList, GetStrataBaseContext(), progress.Get(), 0, 0,
                                            HasPath(path) ? path : nullptr, nullptr);
    }
  }
  return error == kelp::VE_OK;
}

bool VDBTableContext_strata_Table::GetDistinctAttributePaths(int16_t field, VDataSource_array& paths) {
  if (!fSelection) return true;
  kelp::VError error = kelp::VE_OK;
  {
    StDropError errors(kStoppedByUser);
    std::vector<FieldAndSourceArray> columns{{&paths, GetTable(), field, kelp::VString()}};
    VCollection_ArraySources list(columns, kColumnsPlain);
    auto progress = AdoptRef(CreateProgressIndicator(kActionDistinctValues, true));
    error = fSelection->GetDistinctAttributePaths(1, list, GetStrataBaseContext(), progress.Get());
  }
  return error == kelp::VE_OK;
}
