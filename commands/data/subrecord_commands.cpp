// The subrecord commands: the subrecords of the current record through the process's subtable
// contexts.
#include "commands/data/subrecord_commands.h"

#include <utility>

#include "language/runtime/db_record.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "language/runtime/table_context.h"
#include "forms/runtime/record_loops.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"

namespace {

constexpr int16_t kErrFormNotFound = 81;
constexpr int16_t kErrSortOutsideSubtable = 22;
constexpr int16_t kErrNotSubtableOrInteger = 6;

// Deleting the current subrecord also empties the subselection.
constexpr uint32_t kDeleteAndEmptySubselection = 2;
// The formula of 73 and 108 begins after the subtable: its slots start at parameter 2.
constexpr int32_t kFormulaParam = 3;
// Parameters of 202 and 203.
constexpr int32_t kFormNameParam = 2;
constexpr int32_t kContinuationParam = 3;

// The record loop of the subtable's input form on the current subrecord, in modify mode, as a
// subrecord's form (the loop never saves it: it is saved with its master). True when accepted.
bool RunEntryLoop(VDBTableContext* subtable, bool noStar) {
  return modif(subtable->GetTable(), kNewRecordNumber, subtable->GetTableNumber(), true, true, noStar);
}

// Finds the subtable's form named by parameter 2 in the database of the running code and makes it
// the subtable context's input form. False, with OK left to the caller, when there is none (81) or
// the user may not use it (the alert).
bool UseSubtableForm(runtimeq7Link* link, VDBTableContext* subtable) {
  kelp::VString name;
  GetStringParam(link, kFormNameParam, name);
  VQ7Database* database = link->GetDatabase();
  VFormInfo* info = database ? database->RetainFormInfo(subtable->GetTable(), name) : nullptr;
  if (!info) {
    zsyntax(kErrFormNotFound, link);
    return false;
  }
  const bool allowed = info->IsAllowed(nullptr);
  const int32_t formID = info->GetID();
  info->Release();
  if (!allowed) {
    sorryform();
    return false;
  }
  VCurrentForm& form = subtable->GetInputForm();
  form.SetCritRoot(subtable->GetTable());
  form.UseFormByResourceID(formID, name);
  return true;
}

// 202: a new subrecord entered through the form. A cancelled entry takes the new subrecord out again
// and goes back to the subrecord that was current, so that the subselection is as before the call.
bool EnterNewSubRecord(VDBTableContext* subtable, bool noStar) {
  const int32_t before = subtable->GetCurrentSelectedRecordNumber();
  if (!subtable->AddNewRecordToSelection()) return false;
  const int32_t position = subtable->GetCurrentSelectedRecordNumber();
  if (RunEntryLoop(subtable, noStar)) return true;
  if (subtable->GetCurrentSelectedRecordNumber() == position && subtable->IsCurrentRecordLoaded()) {
    subtable->DeleteSelectedRecord(position, 0);
    // The deleted subrecord must not stay current.
    if (before >= 0 && before < subtable->CountSelectedRecords())
      subtable->GotoSelectedRecord(before, 0);
    else
      subtable->UnloadCurrentRecord(false);
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Navigation, creation, deletion and counts

void do_genesous(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  if (!subtable) return;
  switch (link->fCommandNumber) {
    case 61: subtable->FirstRecord(0); break;
    case 62: subtable->NextRecord(0); break;
    case 111: subtable->PreviousRecord(0); break;
    case 201: subtable->LastRecord(0); break;
    case 72: subtable->AddNewRecordToSelection(); break;
    case 96: subtable->DeleteCurrentRecord(kDeleteAndEmptySubselection); break;
    case 109: subtable->AllRecords(0); break;
    default: break;
  }
}

void do_nbrede(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  returnLong(link, subtable ? subtable->CountSelectedRecords() : 0);
}

void do_findesous(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  bool answer = true;
  if (subtable) answer = link->fCommandNumber == 199 ? subtable->BeforeSelection() : subtable->EndSelection();
  returnBool(link, answer);
}

// ------------------------------------------------------------------------------------------------
// Entry through a form

void do_addsub(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  if (!subtable || !UseSubtableForm(link, subtable)) {
    SetOKVariable(link, false);
    return;
  }
  const bool noStar = !IsStarParam(link, kContinuationParam);
  bool ok = false;
  if (link->fCommandNumber == 202)
    ok = EnterNewSubRecord(subtable, noStar);
  else if (subtable->IsCurrentRecordLoaded())
    ok = RunEntryLoop(subtable, noStar);
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// Formulas, searches and sorts

void do_FormulaOnSubRecords(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  calcrec** formula = subtable ? ParseFormula(link, kFormulaParam, nullptr) : nullptr;
  if (!formula) {
    SetOKVariable(link, false);
    return;
  }
  bool ok = false;
  if (link->fCommandNumber == 73) {
    ok = subtable->ApplyFormula(GetLinkContext(link), formula);
  } else {
    // A new search into the subselection whatever the process's query settings say.
    VQuerySettings settings;
    ok = subtable->QueryByFormula(GetLinkContext(link), formula, -1, nullptr, settings);
  }
  DisposeFormula(formula);
  SetOKVariable(link, ok);
}

void do_trisous(runtimeq7Link* link) {
  VDBTableContext* subtable = GetSubTableContextParam(link, 1);
  if (!subtable) return;
  VSortLines lines;
  if (!ParseSortLines(link, 2, lines, nullptr)) return;
  if (!lines.AllFromSameTable(subtable->GetTable())) {
    zsyntax(kErrSortOutsideSubtable, link);
    return;
  }
  if (subtable->SortCurrentSelection(lines)) subtable->FirstRecord(0);
}

// ------------------------------------------------------------------------------------------------
// Subtable key

void do_GetSubtableKey(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (!GetFieldParam(link, 1, &table, &field, false) || !table || field == 0) {
    zsyntax(kErrNotSubtableOrInteger, link);
    returnLong(link, 0);
    return;
  }
  VDBTableContext* context = link->GetTableContext(table);
  int32_t key = 0;
  if (context && context->IsCurrentRecordLoaded()) {
    const kelp::VValueSingle* value = nullptr;
    bool owned = false;
    if (context->GetCurrentRecord()->GetFieldVValue(field, false, &value, &owned) == kDS_OK && value) {
      switch (value->GetValueKind()) {
        case kelp::VK_LONG:
        case kelp::VK_LONG8:
        case kelp::VK_SUBTABLE: key = value->GetLong(); break;
        default: zsyntax(kErrNotSubtableOrInteger, link); break;
      }
    }
    if (owned) delete value;
  }
  returnLong(link, key);
}
