// VDBTableContext_strata_SubTable: a subtable field handled like a table, over the subtable value of
// the master context's current record.
#include "data/strata_subtable_context.h"

#include <algorithm>
#include <cmath>

#include "core/value/champvar.h"
#include "data/query_conversion.h"
#include "data/strata_base_context.h"
#include "language/runtime/transfer_settings.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_subtable.h"
#include "language/runtime/language_context.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vref_adopt.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;

namespace {

// QueryByFormula runs its formula under this event and ApplyFormula runs its formula under
// kFormEventApply.
constexpr int32_t kFormEventNone = 0;
constexpr int32_t kFormEventApply = 3;  // the form event an applied formula runs under

using kelp::AdoptRef;

// Whether a formula's result is the boolean true.
bool IsTrue(const ChampVar& result) {
  // Only a boolean result can be true, so a formula that answers a number, a text or nothing
  // selects no sub-record.
  return result.kind == kCV_Boolean && CVGet<uint8_t>(result, kCVOff_Payload) != 0;
}

}  // namespace

// The stamp starts at 0, and the field is not checked here: _GetSubTable tests on every call
// whether the master's current record holds a subtable in that field.
VDBTableContext_strata_SubTable::VDBTableContext_strata_SubTable(VDBBaseContext_strata* base,
                                                                 VStrataTableProxy* subtable,
                                                                 VDBTableContext_strata_Table* master, int16_t field)
    : VDBTableContext_strata(base, subtable), fMaster(master), fField(field), fSubSelectionStamp(0) {}

// The value is looked up again on each call rather than kept, so every operation works on whatever
// record the master holds at that moment.
CStrataSubTableValue* VDBTableContext_strata_SubTable::_GetSubTable() {
  CStrataRecord* master = fMaster ? fMaster->GetCurrentStrataRecord() : nullptr;
  if (!master) return nullptr;
  kelp::VValueSingle* value = master->GetFieldValue(fField, false, 0, 0);
  // A field of any other kind, such as the test's string field Name, gives null before the cast is
  // tried.
  if (!value || value->GetValueKind() != kelp::VK_SUBTABLE) return nullptr;
  return dynamic_cast<CStrataSubTableValue*>(value);
}

int32_t VDBTableContext_strata_SubTable::CountSubRecords(bool selectedOnly) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return 0;
  kelp::StErrorContextInstaller errors(false);
  // The engine's count is narrowed to int32_t; with no master record or no subtable value the
  // answer is 0 and the engine is not asked.
  return int32_t(subtable->CountSubRecords(GetStrataBaseContext(), selectedOnly));
}

void VDBTableContext_strata_SubTable::MasterRecordChanged() {
  ++fSubSelectionStamp;
  // Passing nullptr sets the position without loading, so the first sub-record is loaded only by a
  // later Goto or FirstRecord.
  _SetCurrentRecord(CountSubRecords(true) > 0 ? 1 : 0, nullptr);
}

// ------------------------------------------------------------------------------------------------
// Counts and positions

int32_t VDBTableContext_strata_SubTable::CountRecords() { return CountSubRecords(false); }

int32_t VDBTableContext_strata_SubTable::CountSelectedRecords() { return CountSubRecords(true); }

// Only the low 16 bits of the master stamp survive the shift: master stamp 0x10005 and sub stamp 2
// give 0x00050002.
uint32_t VDBTableContext_strata_SubTable::GetSelectionStamp() {
  uint32_t master = fMaster ? fMaster->GetCurrentRecordStamp() : 0;
  return (master << 16) | fSubSelectionStamp;
}

bool VDBTableContext_strata_SubTable::EndSelection() {
  // The index is -1 once the position has moved past the last sub-record, so both an empty
  // sub-selection and a finished loop end the selection.
  return CountSelectedRecords() == 0 || GetCurrentSelectedRecordNumber() == -1;
}

// Past the end the current record is unloaded, which is why IsCurrentRecordLoaded answers false
// there.
bool VDBTableContext_strata_SubTable::NextRecordAfterEndSelection() { return UnloadCurrentRecord(false); }

// ------------------------------------------------------------------------------------------------
// Loading

bool VDBTableContext_strata_SubTable::GotoSelectedRecord(int32_t index, uint32_t loadOptions) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  // -1 is accepted and means position 0, no current sub-record; any other index must lie in
  // 0..count-1, so with 3 sub-records both 3 and -2 are refused and the current record stays as it
  // was.
  if (index != -1 && (index < 0 || index >= CountSubRecords(true))) return false;
  int64_t position = int64_t(index) + 1;
  bool manyToOne = loadOptions & kDBLoad_ManyToOneLinks, oneToMany = loadOptions & kDBLoad_OneToManyLinks;
  // The links are activated here even when neither link flag is set, unlike the loading path
  // below.
  if (loadOptions & kDBLoad_PositionOnly) {
    _SetCurrentRecord(position, nullptr);
    ActivateAutomaticLinks(manyToOne, oneToMany, true);
    return true;
  }
  VRefPtr<CStrataRecord> record;
  // At position 0 nothing is loaded and record stays null, so the current record is cleared.
  if (position > 0) {
    kelp::StErrorContextInstaller errors(false);
    kelp::VError error = kelp::VE_OK;
    record = AdoptRef(subtable->LoadSubRecord(position, &error, GetStrataBaseContext(), true));
  }
  CStrataRecord* current = GetCurrentStrataRecord();
  // When the same sub-record is loaded again, only the position moves and the current record
  // object is kept, together with its record stamp.
  if (record && current && current->GetSubRecordID() == record->GetSubRecordID())
    SetPosition(position);
  else
    _SetCurrentRecord(position, record.Get());
  // The local reference is dropped before the links are activated.
  record = nullptr;
  if (manyToOne || oneToMany) ActivateAutomaticLinks(manyToOne, oneToMany, true);
  return true;
}

// LoadSubRecord gets false here where GotoSelectedRecord passes true, and the index is not checked
// against any count before the load.
bool VDBTableContext_strata_SubTable::GotoRecord(int32_t index, uint32_t loadOptions) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  if (loadOptions & kDBLoad_PositionOnly) {
    // With PositionOnly the current position is set again with no record loaded.
    _SetCurrentRecord(GetPosition(), nullptr);
    return true;
  }
  kelp::StErrorContextInstaller errors(false);
  kelp::VError error = kelp::VE_OK;
  auto record = AdoptRef(subtable->LoadSubRecord(int64_t(index) + 1, &error, GetStrataBaseContext(), false));
  // The position stays as it was; a failed load leaves a null current record at that position.
  _SetCurrentRecord(GetPosition(), record.Get());
  // With 3 sub-records, index 7 loads nothing and the answer is false.
  return error == kelp::VE_OK && record;
}

void VDBTableContext_strata_SubTable::AllRecords(uint32_t loadOptions) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return;
  // The stamp is raised before the engine selects everything, and FirstRecord then loads position
  // 1.
  ++fSubSelectionStamp;
  {
    kelp::StErrorContextInstaller errors(false);
    subtable->SelectAllSubRecords(GetStrataBaseContext());
  }
  FirstRecord(loadOptions);
}

// ------------------------------------------------------------------------------------------------
// Deleting and adding: the changes wait for the master record's save

bool VDBTableContext_strata_SubTable::DeleteSelectedRecord(int32_t index, uint32_t mode) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  CStrataBaseContext* engine = GetStrataBaseContext();
  kelp::StErrorContextInstaller errors(false);
  // The engine deletes by place among all the sub-records, while index counts in the sub-selection:
  // once the sub-selection is sorted or searched the two differ, so the sub-record is found first.
  kelp::VError error = kelp::VE_OK;
  // A negative index loads nothing, so the method answers false.
  auto record = AdoptRef(index >= 0 ? subtable->LoadSubRecord(int64_t(index) + 1, &error, engine, true) : nullptr);
  if (!record) return false;
  int32_t all = int32_t(subtable->CountSubRecords(engine, false));
  int32_t place = 0;
  // The scan stops at the first match. The match is by object identity, so a place is found only
  // when the engine answers the same record object for both loads. Example: after sorting to
  // kiwi,pear,fig,apple, index 1 is pear, which is place 1 among all.
  for (int32_t i = 1; i <= all && place == 0; ++i) {
    auto candidate = AdoptRef(subtable->LoadSubRecord(i, nullptr, engine, false));
    if (candidate.Get() == record.Get()) place = i;
  }
  // place 0 means no sub-record matched, and nothing is deleted.
  if (place == 0 || subtable->DeleteSubRecord(place, engine, true) != kelp::VE_OK) return false;
  // Only mode 2 empties the sub-selection and raises the stamp; the other modes keep the remaining
  // sub-selection as it is.
  if (mode == 2) {
    subtable->SetSubSelection(engine, {});
    ++fSubSelectionStamp;
  }
  return true;
}

bool VDBTableContext_strata_SubTable::DeleteCurrentRecord(uint32_t mode) {
  int32_t index = GetCurrentSelectedRecordNumber();
  // With no current sub-record (-1) nothing is deleted and the answer is still true.
  if (index == -1) return true;
  return DeleteSelectedRecord(index, mode);
}

bool VDBTableContext_strata_SubTable::AddNewRecordToSelection() {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  kelp::StErrorContextInstaller errors(false);
  kelp::VError error = kelp::VE_OK;
  auto record = AdoptRef(subtable->NewSubRecord(&error, GetStrataBaseContext(), true));
  if (!record || error != kelp::VE_OK) return false;
  // The new sub-record becomes current at the last selected position: after kiwi,fig an added lime
  // is at position 3.
  _SetCurrentRecord(subtable->CountSubRecords(GetStrataBaseContext(), true), record.Get());
  ++fSubSelectionStamp;
  return true;
}

// ------------------------------------------------------------------------------------------------
// Sorting, formulas and searches

bool VDBTableContext_strata_SubTable::SortCurrentSelection(const VSortLines& lines) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  auto criteria = AdoptRef(ConvertSortLinesToStrataSortingCriteria(lines, GetTable(), nullptr));
  // A sort that cannot be converted fails before the stamp moves; once conversion succeeds the
  // stamp is raised even if the engine sort then fails.
  if (!criteria) return false;
  ++fSubSelectionStamp;
  kelp::StErrorContextInstaller errors(false);
  return subtable->SortSubRecords(criteria.Get(), GetStrataBaseContext()) == kelp::VE_OK;
}

bool VDBTableContext_strata_SubTable::ApplyFormula(VDBLanguageContext* context, calcrec** formula) {
  if (!_GetSubTable() || !context) return false;
  bool ok = true;
  int32_t count = CountSubRecords(true);
  for (int32_t i = 0; i < count && ok; ++i) {
    // Each pass loads the sub-record at index i, so the formula runs with that sub-record current.
    GotoSelectedRecord(i, 0);
    // Run as a statement, as over a table's selection: with a result cell the formula would be an
    // expression, where the assignment the formula is applied for is refused.
    ok = context->ExecuteFormula(formula, GetTable(), nullptr, kFormEventApply, nullptr, 0, nullptr) == 0;
  }
  // FirstRecord runs whether or not a formula failed, so the sub-selection's first sub-record is
  // current afterwards.
  FirstRecord(0);
  return ok;
}

bool VDBTableContext_strata_SubTable::QueryByFormula(VDBLanguageContext* context, calcrec** formula, int32_t count,
                                                     ChampVar** parameters, const VQuerySettings& settings) {
  // Every refusal happens before any formula runs or the stamp moves, so a refused search leaves
  // the sub-selection and its stamp as they were.
  if (settings.GetSelectionMode() != kQueryMode_New || settings.GetDestination() != kQueryDest_CurrentSelection ||
      settings.GetLimit() != 0)
    return false;
  if (!_GetSubTable() || !context) return false;
  bool ok = true;
  std::vector<kelp::sLONG> found;
  int32_t all = CountSubRecords(false);
  // A new search walks all the sub-records, not only the sub-selection, and keeps their 1-based
  // places: if the formula is true on the 1st and 3rd of pear,apple,fig, found is {1,3}.
  for (int32_t i = 0; i < all && ok; ++i) {
    GotoRecord(i, 0);
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    // The parameter count is passed only when a parameter array exists.
    ok = context->ExecuteFormula(formula, GetTable(), nullptr, kFormEventNone, &result, parameters ? count : 0,
                                 reinterpret_cast<char**>(parameters)) == 0;
    if (ok && IsTrue(result)) found.push_back(i + 1);
    DisposeCV(result);
  }
  // A failing formula returns here, before the sub-selection is replaced, so the earlier
  // sub-selection stays.
  if (!ok) return false;
  // The formula may have moved the master record: the value is asked for again.
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  ++fSubSelectionStamp;
  kelp::VError error = kelp::VE_OK;
  {
    kelp::StErrorContextInstaller errors(false);
    error = subtable->SetSubSelection(GetStrataBaseContext(), found);
  }
  if (error != kelp::VE_OK) return false;
  FirstRecord(0);
  return true;
}

// ------------------------------------------------------------------------------------------------
// Statistics and arrays

bool VDBTableContext_strata_SubTable::ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function,
                                                                   CStrataSelection*, ChampVar* result,
                                                                   const kelp::VString*) {
  // The result is made undefined first, so it stays undefined on every false answer.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  int32_t n = CountSubRecords(true);
  // Count is answered as a Longint before the field kind is checked, so it works on any field, and
  // it is 0 on an empty sub-selection.
  if (function == kStatistic_Count) {
    BuildEmptyCV(kCV_Longint, 0, *result);
    CVSet<int32_t>(*result, kCVOff_Payload, n);
    return true;
  }
  // Every function other than Count needs a numerical field.
  if (!IsNumericalKind(VStrataTableProxy::GetFieldKind(GetTable(), field, nullptr, false))) return false;

  double sum = 0, squares = 0, minimum = 0, maximum = 0;
  CStrataBaseContext* engine = GetStrataBaseContext();
  kelp::StErrorContextInstaller errors(false);
  for (int32_t position = 1; position <= n; ++position) {
    kelp::VError error = kelp::VE_OK;
    // Positions 1..n are loaded from the sub-selection, and any failed load makes the whole
    // statistic fail.
    auto record = AdoptRef(subtable->LoadSubRecord(position, &error, engine, true));
    if (!record || error != kelp::VE_OK) return false;
    kelp::VValueSingle* value = record->GetFieldValue(field, false, 0, 0);
    // A field with no value counts as 0.
    double x = value ? double(value->GetReal()) : 0;
    if (position == 1) {
      minimum = maximum = x;
    } else {
      minimum = std::min(minimum, x);
      maximum = std::max(maximum, x);
    }
    sum += x;
    squares += x * x;
  }
  // An empty sub-selection has no average and one subrecord no spread: 0, never the not-a-number of
  // 0 / 0.
  double m = n;
  // This is the sample variance (n·Σx² − (Σx)²) / ((n − 1)·n). For 3, 1 and 8: sum 12, squares 74,
  // so (222 − 144) / 6 = 13.
  double variance = n >= 2 ? (squares * m - sum * sum) / ((m - 1) * m) : 0;
  double answer = 0;
  switch (function) {
    case kStatistic_Sum: answer = sum; break;
    case kStatistic_Average: answer = n > 0 ? sum / m : 0; break;
    case kStatistic_Maximum: answer = maximum; break;
    case kStatistic_Minimum: answer = minimum; break;
    case kStatistic_SumOfSquares: answer = squares; break;
    case kStatistic_StandardDeviation: answer = std::sqrt(variance); break;
    case kStatistic_Variance: answer = variance; break;
    // A function not listed here answers false and leaves the result undefined.
    default: return false;
  }
  BuildEmptyCV(kCV_Real, 0, *result);
  CVSet<double>(*result, kCVOff_Payload, answer);
  return true;
}

bool VDBTableContext_strata_SubTable::SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t from,
                                                        int32_t to) {
  CStrataSubTableValue* subtable = _GetSubTable();
  if (!subtable) return false;
  int32_t n = CountSubRecords(true);
  // A from outside 0..n-1 starts at n, which copies nothing; so from 3 with 3 sub-records and from
  // -4 both give empty arrays.
  int32_t start = from >= 0 && from < n ? from : n;
  // A to of -1, or one at or past the last index, runs to the end: with n = 3, from 1 to 9 copies
  // indexes 1 and 2, and from 1 to 1 copies only index 1.
  int32_t end = to >= 0 && to + 1 < n ? to + 1 : n;
  // All columns are checked before any array is touched, so one column from another table leaves
  // every array unchanged.
  for (const FieldAndSourceArray& column : arrays)
    if (!column.fArray || column.fTable != GetTable()) return false;
  for (FieldAndSourceArray& column : arrays) {
    kelp::sWORD length = 0;
    uint8_t kind = VStrataTableProxy::GetFieldKind(GetTable(), column.fField, &length, false);
    // Each array is resized to 0 for its field's kind and length, so the copy replaces the arrays'
    // earlier contents.
    if (column.fArray->ResizeForKind(0, kind, length, true) != kDS_OK) return false;
  }
  CStrataBaseContext* engine = GetStrataBaseContext();
  kelp::StErrorContextInstaller errors(false);
  bool ok = true;
  for (int32_t position = start; position < end && ok; ++position) {
    kelp::VError error = kelp::VE_OK;
    auto record = AdoptRef(subtable->LoadSubRecord(int64_t(position) + 1, &error, engine, true));
    if (!record) return false;
    for (FieldAndSourceArray& column : arrays) {
      kelp::VValueSingle* value = record->GetFieldValue(column.fField, false, 0, 0);
      // A missing value or a failed add stops the loop once the current sub-record's columns are
      // done, and the arrays keep the rows added so far.
      if (!value || column.fArray->AddVValue(*value) != kDS_OK) ok = false;
    }
  }
  return ok;
}
