// VDBBaseContext: the table contexts of a process, the inert fall-backs and the engine context.
#include "language/runtime/base_context.h"

#include "structure/q7_database.h"

#include <algorithm>
#include <new>

#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "engine/strata_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vstream.h"
#include "structure/strata_table_proxy.h"
#include "language/runtime/database_language.h"


// Retains the engine context given; ReleaseDependencies or SetStrataBaseContext drops that
// reference.
VDBBaseContext::VDBBaseContext(VQ7Database* database, CStrataBaseContext* engineContext)
    : fDatabase(database), fEngineContext(engineContext) {
  fTableContexts.max_load_factor(1.0f);
  if (fEngineContext) fEngineContext->Retain();
}

// The qualified call runs this class's version, which is also what a virtual call would reach from
// a destructor.
VDBBaseContext::~VDBBaseContext() { VDBBaseContext::ReleaseDependencies(); }

VQ7Database* VDBBaseContext::GetTablesDatabase() const {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  return application ? application : fDatabase;
}

void VDBBaseContext::PopAllRecords() {
  for (auto& entry : fTableContexts) entry.second->PopAllRecords();
}

void VDBBaseContext::SetForcedLinksAuto(bool manyToOne, bool oneToMany) {
  fForcedManyToOne = manyToOne;
  fForcedOneToMany = oneToMany;
}

// Nulling fEngineContext makes a second call, such as the destructor's after an explicit call,
// release nothing.
void VDBBaseContext::ReleaseDependencies() {
  // One context at a time, out of the map before it lets go of its records: releasing a record may
  // come back to this context.
  while (!fTableContexts.empty()) {
    auto first = fTableContexts.begin();
    kelp::VRefPtr<VDBTableContext> context = std::move(first->second);
    fTableContexts.erase(first);
    if (context) context->ReleaseDependencies();
  }
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = nullptr;
}

// Retaining before releasing keeps a context passed in again from losing its last reference
// between the two steps.
void VDBBaseContext::SetStrataBaseContext(CStrataBaseContext* context) {
  if (context) context->Retain();
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = context;
}

// A subtable's context is made by its master table's context, which is first made if needed. Each
// new reference is adopted into the map, which keeps it until ReleaseDependencies.
VDBTableContext* VDBBaseContext::GetTableContext(VStrataTableProxy* table, bool create) {
  if (table == nullptr) return nullptr;
  auto found = fTableContexts.find(table);
  if (found != fTableContexts.end()) return found->second.Get();
  if (!create) return nullptr;

  kelp::VRefPtr<VDBTableContext> context;
  kelp::sWORD field = 0;
  if (VStrataTableProxy* master = GetMasterCritHandle(table, &field)) {
    if (VDBTableContext* masterContext = GetTableContext(master, true))
      context = kelp::VRefPtr<VDBTableContext>::Adopt(masterContext->CreateSubTableContext(table, field));
  } else {
    context = kelp::VRefPtr<VDBTableContext>::Adopt(DoCreateTableContext(table));
  }
  // The inert fall-back means that a request with create set and a non-null table always answers a
  // context.
  if (!context) context = kelp::VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(this, table));

  // The raw pointer is taken before the move, which empties context.
  VDBTableContext* result = context.Get();
  fTableContexts.emplace(table, std::move(context));
  // Keeps the bit map size of StreamTableReadOnlyStates large enough for every context made.
  fHighestTableNumber = std::max<int32_t>(fHighestTableNumber, result->GetTableNumber());
  return result;
}

// A number without a table gives a null table handle, and so null.
VDBTableContext* VDBBaseContext::GetTableContext(int16_t tableNumber, bool create) {
  VQ7Database* database = GetTablesDatabase();
  return database ? GetTableContext(database->GetCritHandle(tableNumber), create) : nullptr;
}

VDBTableContext* VDBBaseContext::RetainTableContext(VStrataTableProxy* table) {
  VDBTableContext* context = GetTableContext(table, true);
  if (context) context->Retain();
  return context;
}

// Only settings are reset: the table contexts and the trigger stack stay, and so do the read-only
// change counters, so no retransmission is forced.
void VDBBaseContext::Reinit() {
  fQuerySettings.RestoreDefaults();
  fArrayToSelectionSettings.Clear();
  fSelectionToArraySettings.Clear();
  fForcedManyToOne = false;
  fForcedOneToMany = false;
  fQueryFormulaJoinsMode = 0;
  fAllTablesReadOnlyCount = 0;
  for (auto& entry : fTableContexts) entry.second->Reinit();
}

// ------------------------------------------------------------------------------------------------
// Read-only states

void VDBBaseContext::SetAllTablesReadOnly(bool readOnly) {
  // GetNextTableNo walks the table numbers from 0 until it answers 0, creating contexts on the
  // way; the false branch touches only contexts that already exist.
  if (readOnly) {
    VQ7Database* database = GetTablesDatabase();
    if (!database) return;
    for (int16_t table = database->GetNextTableNo(0); table != 0; table = database->GetNextTableNo(table))
      if (VDBTableContext* context = GetTableContext(table, true)) context->SetReadOnly(true);
  } else {
    for (auto& entry : fTableContexts) entry.second->SetReadOnly(false);
  }
}

// Counts changes only; StreamTableReadOnlyStatesIfNecessary compares this count with the one last
// sent.
void VDBBaseContext::DidSetTableReadOnly(int16_t, bool) { ++fReadOnlyChangeCount; }

// resize fills new entries with the writable state, and a last table number of 0 or less leaves
// the vector empty. Exclusion from automatic relations wins over read-only: with table 3
// read-only, states[2] is 0.
kelp::VError VDBBaseContext::FillTableReadOnlyStates(std::vector<uint8_t>& states) {
  if (fAllTablesReadOnlyCount != 0) {
    states.clear();
    return kelp::VE_OK;
  }
  VQ7Database* database = GetTablesDatabase();
  int16_t last = database ? database->GetLastTableNo() : 0;
  try {
    states.resize(size_t(std::max<int16_t>(last, 0)), kTableState_ReadWrite);
  } catch (const std::bad_alloc&) {
    return kelp::VE_MEMORY_FULL;
  }
  for (auto& [table, context] : fTableContexts) {
    // A subtable's context is skipped so that it cannot overwrite its master table's entry.
    if (table->GetParent() != nullptr) continue;  // a subtable's context
    int32_t number = context->GetTableNumber();
    if (number < 1 || size_t(number) > states.size()) continue;
    if (context->IsExcludedFromAutoLinkActivation())
      states[size_t(number - 1)] = kTableState_ExcludedFromAutoLinks;
    else if (context->IsReadOnly())
      states[size_t(number - 1)] = kTableState_ReadOnly;
  }
  return kelp::VE_OK;
}

void VDBBaseContext::StreamTableReadOnlyStates(kelp::VStream* stream) {
  // One bit per table number up to the highest made: with highest 10 there are (10 + 7) / 8 = 2
  // bytes, and table 10 sets bit 9 % 8 = 1 of byte 9 / 8 = 1.
  std::vector<uint8_t> bits(size_t((fHighestTableNumber + 7) / 8), 0);
  for (auto& [table, context] : fTableContexts) {
    if (table->GetParent() != nullptr) continue;
    int32_t number = context->GetTableNumber();
    if (number < 1 || size_t(number) > bits.size() * 8) continue;
    if (context->IsReadOnly()) bits[size_t((number - 1) / 8)] |= uint8_t(1u << ((number - 1) % 8));
  }
  // With no contexts made, only the int32 0 is written.
  stream->PutLong(kelp::sLONG(bits.size()));
  if (!bits.empty()) stream->PutData(bits.data(), bits.size());
}

bool VDBBaseContext::StreamTableReadOnlyStatesIfNecessary(kelp::VStream* stream) {
  // The short form is the same int32 0 that an empty bit map would send.
  if (fReadOnlyChangeCount == fReadOnlyCountTransmitted) {
    stream->PutLong(0);
    return false;
  }
  StreamTableReadOnlyStates(stream);
  fReadOnlyCountTransmitted = fReadOnlyChangeCount;
  return true;
}

// In mode 0, a null database gives false.
bool VDBBaseContext::ShouldAutoJoinInQueryFormula() const {
  if (fQueryFormulaJoinsMode == 2) return true;
  if (fQueryFormulaJoinsMode != 0) return false;
  return fDatabase && fDatabase->QueryByFormulaUsesJoins();
}

// ------------------------------------------------------------------------------------------------
// Triggers

int16_t VDBBaseContext::CallTrigger(VDBLanguageContext* languageContext, VDBRecord* record, uint8_t event) {
  // A null record leaves the table null, so 0 is answered without running anything. The trigger
  // definitions are taken from the host application database.
  VDBTableContext* tableContext = record ? record->GetTableContext() : nullptr;
  VStrataTableProxy* table = tableContext ? tableContext->GetTable() : nullptr;
  VQ7Database* database = fDatabase ? fDatabase->GetHostApplicationDatabase() : nullptr;
  if (!table || !database || !database->IsTriggerDefined(table, event) || !table->AreTriggersEnabled() ||
      !database->AreAllTriggersEnabled())
    return 0;

  // The entry is pushed before the trigger runs so that GetNthTriggerAttributes and
  // GetCurrentTriggerAction see it while it runs. No return comes between this push and the pop.
  fTriggers.push_back({record->GetRecordNumber(), event, tableContext->GetTableNumber()});
  // The table context lives on while the trigger runs, whatever the trigger does to the map.
  kelp::VRefPtr<VDBTableContext> keep(tableContext);
  tableContext->PushCurrentRecordInternally();
  tableContext->SetCurrentRecord(record);
  // The position is read after the record is made current, so any move the trigger makes shows in
  // the comparison below.
  int32_t position = tableContext->GetCurrentSelectedRecordNumber();

  int16_t result = 0;
  char** cell = nouvhandle(int64_t(sizeof(ChampVar)));
  if (!cell) {
    result = -108;
  } else {
    ChampVar* value = reinterpret_cast<ChampVar*>(*cell);
    BuildEmptyCV(kCV_Undefined, 0, *value);
    result = ExecuteTrigger(database, languageContext, table, event, 0, cell);
    // $0 becomes the result only when ExecuteTrigger itself answered 0.
    if (result == 0) {
      int16_t converted = 0;
      CVToWord(*reinterpret_cast<ChampVar*>(*cell), &converted, false);
      result = converted;
    }
    int32_t none = 0;
    effcv_array(&cell, &none);
  }

  // A moved record is reported only for a trigger that succeeded, on the calc block of the
  // language context's parent owner when there is one.
  if (result == 0 && tableContext->GetCurrentSelectedRecordNumber() != position) {
    VDBLanguageContext* owner = languageContext ? languageContext->GetParentOwner() : nullptr;
    procerr4(owner ? owner->GetCalcBlock() : nullptr, kMessageTriggerMovedCurrentRecord,
             kErrorTriggerMovedCurrentRecord, tableContext->GetTableNumber(), record->GetRecordNumber());
  }

  // The previous current record is restored whatever the trigger answered.
  tableContext->PullCurrentRecordInternally();
  if (languageContext) languageContext->HideDebugWindow();
  fTriggers.pop_back();
  return result;
}

bool VDBBaseContext::GetNthTriggerAttributes(int32_t n, int16_t* outTable, uint8_t* outEvent,
                                             int32_t* outRecordNumber) const {
  // n counts from the outermost trigger: with two nested triggers, n = 2 is the one running; null
  // outputs are skipped.
  if (n < 1 || size_t(n) > fTriggers.size()) return false;
  const TriggerInfo& info = fTriggers[size_t(n - 1)];
  if (outTable) *outTable = info.fTable;
  if (outEvent) *outEvent = info.fEvent;
  if (outRecordNumber) *outRecordNumber = info.fRecordNumber;
  return true;
}

// 0 is answered when no trigger runs; no ETriggerEvent uses that value.
uint8_t VDBBaseContext::GetCurrentTriggerAction() const { return fTriggers.empty() ? 0 : fTriggers.back().fEvent; }
