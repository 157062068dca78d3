// VDBTableContext and VDBTableContext_void: construction with the default forms and the user set,
// the base answers, navigation over the current selection, deletion of the current record and the
// statistics of an empty selection.
#include "language/runtime/table_context.h"

#include <atomic>

#include "structure/q7_database.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/transfer_settings.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/os/handles.h"
#include "structure/form_list.h"
#include "structure/strata_table_proxy.h"

namespace {

// The database's setting that sends query formulas to the server ("server", "misc" element of its
// settings); off without settings.
bool IsQueryByFormulaOnServerSet(const VQ7Database* database) {
  // Walks the settings, then the "server" element, then "misc"; if any level is missing the answer
  // is false.
  const kelp::VValueBag* settings = database ? database->GetSettings() : nullptr;
  const kelp::VValueBag* server = settings ? settings->GetUniqueElement(kelp::VString("server")) : nullptr;
  const kelp::VValueBag* misc = server ? server->GetUniqueElement(kelp::VString("misc")) : nullptr;
  bool value = false;
  // GetBool answers whether the key was found, so the setting counts only when it is both found
  // and true.
  return misc && misc->GetBool(kelp::VString("query_by_formula_on_server"), value) && value;
}

VQ7Database* DatabaseOf(const VDBBaseContext* base) { return base ? base->GetDatabase() : nullptr; }

// Atomic, so a maker installed at start-up is seen by contexts built on other threads; both stay
// null until SetUserSetMaker runs.
std::atomic<VNamedSet* (*)(int16_t)> sMakeUserSet{nullptr};
std::atomic<void (*)(VNamedSet*)> sReleaseUserSet{nullptr};

VNamedSet* MakeUserSet(int16_t table) {
  auto make = sMakeUserSet.load(std::memory_order_acquire);
  return make ? make(table) : nullptr;
}

// A null set or an uninstalled releaser makes this do nothing.
void ReleaseUserSet(VNamedSet* set) {
  auto release = sReleaseUserSet.load(std::memory_order_acquire);
  if (set && release) release(set);
}

}  // namespace

void SetUserSetMaker(const VUserSetMaker& maker) {
  // Release is stored before make, so a thread whose acquire load sees the new make also sees the
  // matching release.
  sReleaseUserSet.store(maker.release, std::memory_order_release);
  sMakeUserSet.store(maker.make, std::memory_order_release);
}

// base is read only here, for its database; afterwards the class reaches the base through the
// virtual GetBaseContext, which answers null in this class, so IsRemote and mode 0 of
// ShouldExecuteQueryFormulaOnServer answer false unless a subclass overrides it.
VDBTableContext::VDBTableContext(VDBBaseContext* base, VStrataTableProxy* table)
    : fTable(table),
      fTableNumber(0),
      fInputForm(DatabaseOf(base), table),
      fOutputForm(DatabaseOf(base), table),
      fCurrentRecord(nullptr),
      fNullRecord(new VDBRecord_null(this)) {
  // Without a database or a form list, both forms keep what their constructors gave them.
  if (VQ7Database* database = DatabaseOf(base)) {
    VFormList* forms = table ? database->GetTableFormList(table) : database->GetProjectFormList();
    if (forms) {
      fOutputForm.UseFormByResourceID(forms->GetDefaultOutputFormID(), nullptr);
      fInputForm.UseFormByResourceID(forms->GetDefaultInputFormID(), nullptr);
    }
  }
  // For a subtable the number becomes that of its root table and no user set is made; if no root
  // is found, the subtable's own number stays.
  bool subtable = false;
  if (fTable) {
    fTableNumber = fTable->GetTableNumber();
    if (fTable->GetParent()) {
      subtable = true;
      if (VStrataTableProxy* root = wFindRootTable(fTable)) fTableNumber = root->GetTableNumber();
    }
  }
  if (!subtable) fUserSet = MakeUserSet(fTableNumber);
  // This extra reference belongs to fCurrentRecord, so SetCurrentRecord can release it like any
  // other record while fNullRecord keeps its own.
  fNullRecord->Retain();
  fCurrentRecord = fNullRecord;
}

VDBTableContext::~VDBTableContext() {
  // Drops the current record while the null record is still held, then the handles, and last the
  // context's own reference to the null record. Called from the destructor, ReleaseDependencies
  // runs this class's version.
  ReleaseDependencies();
  DisposeHandles();
  fNullRecord->Release();
}

void VDBTableContext::ReleaseDependencies() {
  // Leaves fCurrentRecord null rather than the null record; GetCurrentLoadedRecordNumber then
  // answers -1.
  if (fCurrentRecord) fCurrentRecord->Release();
  fCurrentRecord = nullptr;
  ReleaseUserSet(fUserSet);
  fUserSet = nullptr;
}

void VDBTableContext::DisposeHandles() {
  if (fHandle1) os::DisposeHandle(fHandle1);
  if (fHandle2) os::DisposeHandle(fHandle2);
  fHandle1 = nullptr;
  fHandle2 = nullptr;
}

void VDBTableContext::Reinit() {
  // The virtual steps run first, so a subclass clears its stacks and selection before the shared
  // state is reset; GetUserSet(true) makes the user set again later.
  PopAllRecords();
  NullifyCurrentRecord();
  ReduceCurrentSelection(0);
  ReleaseUserSet(fUserSet);
  fUserSet = nullptr;
  fQueryLines.Kill();
  fUserModeQueryLines.Kill();
  fSortLines.Kill();
  DisposeHandles();
  fQueryByFormulaOnServerMode = 0;
  fOrderByFormulaOnServerMode = 0;
}

bool VDBTableContext::IsRemote() const {
  VQ7Database* database = DatabaseOf(GetBaseContext());
  return database && database->IsRemote();
}

VNamedSet* VDBTableContext::GetUserSet(bool create) {
  // Without an installed maker this stays null, so a later call with create tries again.
  if (!fUserSet && create && !(fTable && fTable->GetParent())) fUserSet = MakeUserSet(fTableNumber);
  return fUserSet;
}

bool VDBTableContext::ShouldExecuteQueryFormulaOnServer() const {
  // Mode 2 forces the server, 0 defers to the database setting, and any other value, such as 1,
  // keeps the formula local.
  if (fQueryByFormulaOnServerMode == 2) return true;
  if (fQueryByFormulaOnServerMode != 0) return false;
  return IsQueryByFormulaOnServerSet(DatabaseOf(GetBaseContext()));
}

void VDBTableContext::SetCurrentRecord(VDBRecord* record) {
  // Null maps to the null record, so after this call fCurrentRecord is never null; passing the
  // record that is already current returns before any reference count changes.
  if (!record) record = fNullRecord;
  if (record == fCurrentRecord) return;
  record->Retain();
  if (fCurrentRecord) fCurrentRecord->Release();
  fCurrentRecord = record;
}

VDBRecord* VDBTableContext::RetainDefaultNullRecord() const {
  fNullRecord->Retain();
  return fNullRecord;
}

int32_t VDBTableContext::GetCurrentLoadedRecordNumber() {
  return fCurrentRecord ? fCurrentRecord->GetRecordNumber() : -1;
}

bool VDBTableContext::IsCurrentRecordNew() { return fCurrentRecord && fCurrentRecord->IsNewRecord(); }

bool VDBTableContext::ReserveCurrentRecordNumber() { return fCurrentRecord && fCurrentRecord->ReserveRecordNumber(); }

// ------------------------------------------------------------------------------------------------
// Navigation

bool VDBTableContext::EndSelection() {
  // With 3 records, position 3 is past the end (true), while positions 2 and -1 are not; an empty
  // selection is always at its end.
  int32_t count = CountSelectedRecords();
  return count == 0 || GetCurrentSelectedRecordNumber() >= count;
}

bool VDBTableContext::BeforeSelection() { return CountSelectedRecords() == 0 || GetCurrentSelectedRecordNumber() == -1; }

bool VDBTableContext::CanNextRecord() { return GetCurrentSelectedRecordNumber() + 1 < CountSelectedRecords(); }

bool VDBTableContext::CanPreviousRecord() { return GetCurrentSelectedRecordNumber() > 0; }

bool VDBTableContext::CanFirstRecord() { return CountSelectedRecords() > 0; }

bool VDBTableContext::CanLastRecord() { return CountSelectedRecords() > 0; }

bool VDBTableContext::FirstRecord(uint32_t loadOptions) {
  // An empty selection unloads the current record without keeping its position.
  if (CountSelectedRecords() <= 0) return UnloadCurrentRecord(false);
  return GotoSelectedRecord(0, loadOptions);
}

bool VDBTableContext::LastRecord(uint32_t loadOptions) {
  int32_t count = CountSelectedRecords();
  if (count <= 0) return UnloadCurrentRecord(false);
  return GotoSelectedRecord(count - 1, loadOptions);
}

bool VDBTableContext::PreviousRecord(uint32_t loadOptions) {
  int32_t position = GetCurrentSelectedRecordNumber();
  // Positions 0 and -1 have no previous record, so the current record is unloaded.
  if (position <= 0) return UnloadCurrentRecord(false);
  return GotoSelectedRecord(position - 1, loadOptions);
}

bool VDBTableContext::NextRecord(uint32_t loadOptions) {
  int32_t position = GetCurrentSelectedRecordNumber();
  int32_t count = CountSelectedRecords();
  // With 3 records, positions 0 and 1 move on and position 2 calls NextRecordAfterEndSelection.
  // Position 3, already past the end, answers true and changes nothing, and any larger position
  // unloads. With an empty selection, position -1 takes the second case.
  if (position + 1 < count) return GotoSelectedRecord(position + 1, loadOptions);
  if (position + 1 == count) return NextRecordAfterEndSelection();
  if (position == count) return true;
  return UnloadCurrentRecord(false);
}

bool VDBTableContext::DeleteCurrentRecord(uint32_t options) {
  int32_t position = GetCurrentSelectedRecordNumber();
  int32_t loaded = GetCurrentLoadedRecordNumber();
  // Nothing loaded: with no position there is nothing to delete; otherwise the record at the
  // position is deleted.
  if (loaded == -1) return position == -1 ? true : DeleteSelectedRecord(position, options);
  // The loaded record sits at the position: it leaves the selection and is unloaded, keeping the
  // position only when options is 0. Otherwise it is deleted by number, and with options 2 and
  // success the selection is emptied.
  if (GetRecordNumber(position) == loaded) {
    bool ok = DeleteSelectedRecord(position, options);
    UnloadCurrentRecord(options == 0);
    return ok;
  }
  bool ok = DeleteRecord(loaded);
  UnloadCurrentRecord(false);
  if (options == 2 && ok) ReduceCurrentSelection(0);
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Server transfers, queries and arrays

kelp::VError VDBTableContext::SetStrataSelectionFromStream(kelp::VStream*, bool, int32_t) {
  // The base installs nothing and reports the unimplemented error, as does the cached-record
  // installer below.
  return kelp::VE_UNIMPLEMENTED;
}

kelp::VError VDBTableContext::LoadAndInstallCachedRecords(CStrataRemoteRecordCache*, int32_t) {
  return kelp::VE_UNIMPLEMENTED;
}

bool VDBTableContext::QuerySingle(int16_t, const kelp::VValueSingle&, bool, kelp::VValueSingle**,
                                  int32_t* outRecordNumber) {
  *outRecordNumber = -1;
  return false;
}

bool VDBTableContext::SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t, int32_t) {
  // Every present array becomes empty with undefined kind, as for an empty selection; entries with
  // a null array are skipped.
  for (FieldAndSourceArray& column : arrays)
    if (column.fArray) column.fArray->ResizeForKind(0, kCV_Undefined, 0, true);
  return true;
}

// ------------------------------------------------------------------------------------------------
// Relations, statistics, locks and cache priorities

VDBTableContext* VDBTableContext::GetLinkDestination(int16_t, int16_t* outField) {
  // outField may be null; there is never a destination here.
  if (outField) *outField = 0;
  return nullptr;
}

bool VDBTableContext::GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out) {
  // out is cleared even though nothing is added, so no entries from an earlier call remain.
  out.clear();
  return false;
}

bool VDBTableContext::GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out) {
  out.clear();
  return false;
}

bool VDBTableContext::ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection*,
                                                   ChampVar* result, const kelp::VString*) {
  // The count of an empty selection is the long integer 0, whatever the field.
  if (function == kStatistic_Count) {
    BuildEmptyCV(kCV_Longint, 0, *result);
    return true;
  }
  // The kind comes from the static GetFieldKind, called with fTable, which may be null.
  uint8_t kind = VStrataTableProxy::GetFieldKind(fTable, field, nullptr, false);
  if (IsNumericalKind(kind)) {
    // Only functions 1 to 5 write an empty real; any other function on a numeric field leaves
    // result as it was, yet still answers true.
    if (function >= 1 && function <= 5) BuildEmptyCV(kCV_Real, 0, *result);
    return true;
  }
  if (kind == kCV_Time) {
    BuildEmptyCV(kCV_Time, 0, *result);
    return true;
  }
  // Any other kind gets an undefined result and false.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  return false;
}

int32_t VDBTableContext::WhoLockedCurrentRecord(int32_t*, int32_t*, kelp::VString&, kelp::VString&, kelp::VString&) {
  // Answers 0 and writes none of the outputs.
  return 0;
}

// All six weight operations report unimplemented, so in this class the getters' 0 is the only
// weight ever seen.
kelp::VError VDBTableContext::SetCacheWeight(int32_t) { return kelp::VE_UNIMPLEMENTED; }
kelp::VError VDBTableContext::SetBlobsWeight(int32_t) { return kelp::VE_UNIMPLEMENTED; }
kelp::VError VDBTableContext::SetIndexWeight(int32_t, int32_t) { return kelp::VE_UNIMPLEMENTED; }
kelp::VError VDBTableContext::AdjusteCacheWeight(int32_t) { return kelp::VE_UNIMPLEMENTED; }
kelp::VError VDBTableContext::AdjusteBlobsWeight(int32_t) { return kelp::VE_UNIMPLEMENTED; }
kelp::VError VDBTableContext::AdjusteIndexWeight(int32_t, int32_t) { return kelp::VE_UNIMPLEMENTED; }

// ------------------------------------------------------------------------------------------------
// VDBTableContext_void

bool VDBTableContext_void::IsSubTable() { return GetTable() && GetTable()->GetParent() != nullptr; }

bool VDBTableContext_void::ComputeStatisticsOnSelection(int16_t, EStatisticalFunction, CStrataSelection*,
                                                        ChampVar* result, const kelp::VString*) {
  // Unlike the base, even Count gets an undefined result and false.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  return false;
}

bool VDBTableContext_void::QuerySingle(int16_t, const kelp::VValueSingle&, bool, kelp::VValueSingle** outValue,
                                       int32_t* outRecordNumber) {
  // Either output may be null here; the answer is true with no value and no record.
  if (outValue) *outValue = nullptr;
  if (outRecordNumber) *outRecordNumber = -1;
  return true;
}

int32_t VDBTableContext_void::WhoLockedCurrentRecord(int32_t* outProcess, int32_t*, kelp::VString&, kelp::VString&,
                                                     kelp::VString&) {
  // Only the process id is written, with 0; the other outputs are untouched.
  if (outProcess) *outProcess = 0;
  return 0;
}
