// VDBTableContext_strata and VDBTableContext_strata_Table: the current record, the stacks, the
// weights and, for a real table, the selection, loading, creation, saving and deletion.
#include "data/strata_table_context.h"

#include <typeinfo>

#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "data/strata_subtable_context.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "structure/strata_table_proxy.h"

namespace {

// The error procerr4 reports when _GotoRecord ends without a record and either the engine failed
// or kDBLoad_ReportMissing asked for a report.
constexpr int16_t kErrorRecordNotLoaded = -10503;
constexpr int32_t kActionLoadingRecord = 22;  // "loading a record" in the command actions
// The language errors a refused save is reported with, after the engine's own.
constexpr int16_t kErrorDuplicateValue = -9998;
// _SaveRecord picks at most one of these three, in order: duplicate value only when it is the
// engine's last error, then value required, then trigger refused, each found anywhere among the
// errors.
constexpr int16_t kErrorValueRequired = -9987;
constexpr int16_t kErrorTriggerRefused = -9999;

// The calcblock the process of engine runs; null outside any execution.
calcblock* CurrentBlock(CStrataBaseContext* engine) {
  // Each link of the chain may be absent, and the first null makes the answer null.
  CStrataContext* process = engine ? engine->GetContextOwner() : nullptr;
  VDBLanguageContext* language = process ? process->GetLanguageContext() : nullptr;
  return language ? language->GetCalcBlock() : nullptr;
}

// Drops the errors with code from context, keeping the others in their order.
void FilterError(kelp::VErrorContext& context, kelp::VError code) {
  // Without the code the context is left untouched. Otherwise the kept errors are copied out
  // before Clear, because clearing first would lose them, and they are pushed back in their
  // original order.
  if (!context.Contains(code)) return;
  std::vector<kelp::VRefPtr<kelp::VErrorBase>> kept;
  for (const auto& error : context.GetErrors())
    if (error->GetError() != code) kept.push_back(error);
  context.Clear();
  for (const auto& error : kept) context.Push(error.Get());
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// VDBTableContext_strata

VDBTableContext_strata::VDBTableContext_strata(VDBBaseContext_strata* base, VStrataTableProxy* table)
    : VDBTableContext(base, table),
      fStrataTable(table ? table->RetainStrataTable() : nullptr),
      fBase(base),
      fRecordStamp(0),
      fPosition(0) {}

// Pushed copies are ended and released first. Each internal entry then gives back its one
// reference on its wrapper, and the engine table reference taken in the constructor goes last.
VDBTableContext_strata::~VDBTableContext_strata() {
  PopAllRecords();
  for (InternalEntry& entry : fInternalStack) entry.record->Release();
  fInternalStack.clear();
  if (fStrataTable) fStrataTable->Release();
}

VDBBaseContext* VDBTableContext_strata::GetBaseContext() const { return fBase; }

CStrataBaseContext* VDBTableContext_strata::GetStrataBaseContext() {
  return fBase ? fBase->GetStrataBaseContext() : nullptr;
}

CStrataRecord* VDBTableContext_strata::GetCurrentStrataRecord() const {
  VDBRecord* current = GetCurrentRecord();
  return current ? current->GetStrataRecord() : nullptr;
}

// The position is stored even when the record does not change. For example, with record r current
// at 3, a call with (4, r) sets fPosition to 4 and returns with no new stamp.
void VDBTableContext_strata::_SetCurrentRecord(int64_t position, CStrataRecord* record, VDBRecord_strata* wrapper) {
  fPosition = position;
  if (GetCurrentStrataRecord() == record) return;
  // A given wrapper holds no record, so Rewrap puts record into it and it becomes current without
  // a new wrapper being allocated.
  if (record && wrapper) {
    wrapper->Rewrap(record);
    SetCurrentRecord(wrapper);
  } else if (record) {
    // made adopts the new wrapper's reference and releases it when it leaves scope.
    auto made = kelp::VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(this, record));
    SetCurrentRecord(made.Get());
  } else {
    NullifyCurrentRecord();
  }
  // This is virtual: the table context's override also tells its subtable contexts.
  DidChangeCurrentRecord();
}

void VDBTableContext_strata::DidChangeCurrentRecord() {
  // fRecordStamp is uint16_t, so after 65535 it wraps to 0.
  ++fRecordStamp;
  if (fBase) fBase->DidThingsToForget();
}

int32_t VDBTableContext_strata::GetCurrentSelectedRecordNumber() {
  // This turns the 1-based position into a 0-based index: position 3 gives 2, position 0 gives -1.
  // The past-the-end position n + 1 gives n here.
  return fPosition >= 1 ? int32_t(fPosition - 1) : -1;
}

uint32_t VDBTableContext_strata::GetCurrentRecordFieldStamp(int16_t field) {
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!record) return fRecordStamp;
  // The record stamp fills the high half and the field's stamp is XORed in, so a change of either
  // changes the result. For example, stamp 2 and field stamp 5 give (2 << 16) ^ 5 = 131077.
  // Without a record the bare stamp is answered.
  return (uint32_t(fRecordStamp) << 16) ^ uint32_t(record->GetFieldModificationStamp(field));
}

bool VDBTableContext_strata::IsCurrentRecordModified(bool withRelated) {
  // A null or read-only record counts as unmodified.
  auto modified = [](CStrataRecord* record) { return record && record->IsModified() && !record->IsReadOnly(); };
  if (modified(GetCurrentStrataRecord())) return true;
  if (!withRelated) return false;
  // withRelated also checks the current records of the contexts reached by automatic many-to-one
  // relations.
  std::set<VDBTableContext*> related;
  GetAutomaticManyToOneContexts(related);
  for (VDBTableContext* context : related) {
    VDBRecord* current = context->GetCurrentRecord();
    if (current && modified(current->GetStrataRecord())) return true;
  }
  return false;
}

bool VDBTableContext_strata::IsCurrentRecordReadOnly() {
  CStrataRecord* record = GetCurrentStrataRecord();
  // The null record counts as read-only.
  return !record || record->IsReadOnly();
}

bool VDBTableContext_strata::UnloadCurrentRecord(bool keepPosition) {
  // Without keepPosition the position becomes 0, meaning no place in the selection.
  _SetCurrentRecord(keepPosition ? fPosition : 0, nullptr);
  return true;
}

// --- record stacks

bool VDBTableContext_strata::PushRecord() {
  // With no current record, or when the engine makes no copy, nothing is pushed and the answer is
  // false. The stack keeps the copy's one reference until PullRecord or PopAllRecords.
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!record) return false;
  CStrataRecord* copy = record->PushCopy();
  if (!copy) return false;
  fRecordStack.push_back(copy);
  return true;
}

bool VDBTableContext_strata::PullRecord() {
  if (fRecordStack.empty()) return false;
  CStrataRecord* copy = fRecordStack.back();
  fRecordStack.pop_back();
  // The current record first takes back the pushed state. It is then unloaded, and the copy's push
  // is ended before the copy becomes current in its place.
  if (CStrataRecord* current = GetCurrentStrataRecord()) current->RestoreFromPushed(copy);
  _SetCurrentRecord(fPosition, nullptr);
  copy->EndPush();
  _SetCurrentRecord(fPosition, copy);
  // The stack's reference on the copy is given back now that the copy is current.
  copy->Release();
  return true;
}

// Copies are ended and released newest first.
void VDBTableContext_strata::PopAllRecords() {
  while (!fRecordStack.empty()) {
    CStrataRecord* copy = fRecordStack.back();
    fRecordStack.pop_back();
    copy->EndPush();
    copy->Release();
  }
}

bool VDBTableContext_strata::PushCurrentRecordInternally() {
  VDBRecord* current = GetCurrentRecord();
  // A current record is required here, since current is used without a null test. Its wrapper is
  // retained for the entry, the position and stamp are saved, and then it stops being current.
  current->Retain();
  fInternalStack.push_back({current, fPosition, fRecordStamp});
  // Only the stamp advances. DidChangeCurrentRecord is not called, so neither the base nor the
  // subtable contexts are told.
  NullifyCurrentRecord();
  ++fRecordStamp;
  return true;
}

bool VDBTableContext_strata::PullCurrentRecordInternally() {
  // An empty stack does nothing and still answers true; the same holds for Swap and Pop.
  if (fInternalStack.empty()) return true;
  InternalEntry entry = fInternalStack.back();
  fInternalStack.pop_back();
  // The entry's reference is released only after SetCurrentRecord has installed the wrapper. The
  // position and stamp return to their pushed values, so a reader that saw the stamp before the
  // push sees it unchanged.
  SetCurrentRecord(entry.record);
  entry.record->Release();
  fPosition = entry.position;
  fRecordStamp = entry.stamp;
  return true;
}

bool VDBTableContext_strata::SwapCurrentRecordInternally() {
  if (fInternalStack.empty()) return true;
  // This exchanges the current record, position and stamp with the top entry. A current record is
  // required here too: its wrapper is retained before being replaced, and the entry's old
  // reference is released once that wrapper is current.
  InternalEntry& entry = fInternalStack.back();
  VDBRecord* current = GetCurrentRecord();
  current->Retain();
  SetCurrentRecord(entry.record);
  entry.record->Release();
  entry.record = current;
  std::swap(entry.position, fPosition);
  std::swap(entry.stamp, fRecordStamp);
  return true;
}

bool VDBTableContext_strata::PopCurrentRecordInternally() {
  if (fInternalStack.empty()) return true;
  // The top entry is discarded without restoring anything.
  fInternalStack.back().record->Release();
  fInternalStack.pop_back();
  return true;
}

bool VDBTableContext_strata::DetachCurrentRecord() {
  if (CStrataRecord* record = GetCurrentStrataRecord()) record->Detach(false);
  return true;
}

// --- cache weights: the engine's answers (0 without engine table); the engine keeps no index weights

kelp::VError VDBTableContext_strata::SetCacheWeight(int32_t weight) {
  // Without an engine table the setters and adjusters answer VE_OK and do nothing, and the getters
  // answer 0.
  return fStrataTable ? fStrataTable->SetCacheWeight(weight) : kelp::VE_OK;
}

kelp::VError VDBTableContext_strata::SetBlobsWeight(int32_t weight) {
  return fStrataTable ? fStrataTable->SetBlobsWeight(weight) : kelp::VE_OK;
}

kelp::VError VDBTableContext_strata::AdjusteCacheWeight(int32_t weight) {
  return fStrataTable ? fStrataTable->AdjustCacheWeight(GetStrataBaseContext(), weight) : kelp::VE_OK;
}

kelp::VError VDBTableContext_strata::AdjusteBlobsWeight(int32_t weight) {
  return fStrataTable ? fStrataTable->AdjustBlobsWeight(GetStrataBaseContext(), weight) : kelp::VE_OK;
}

int32_t VDBTableContext_strata::GetCacheWeight() {
  return fStrataTable ? fStrataTable->GetCacheWeight(GetStrataBaseContext()) : 0;
}

int32_t VDBTableContext_strata::GetBlobsWeight() {
  return fStrataTable ? fStrataTable->GetBlobsWeight(GetStrataBaseContext()) : 0;
}

namespace {

// Field n of the table's engine table (a new reference), or null.
kelp::VRefPtr<CStrataField> RetainField(VStrataTableProxy* table, int32_t field) {
  // The field number is narrowed to int16_t. The retained field is adopted, so the returned
  // pointer alone holds it and releases it at scope end.
  return kelp::VRefPtr<CStrataField>::Adopt(table ? table->RetainStrataField(int16_t(field)) : nullptr);
}

}  // namespace

kelp::VError VDBTableContext_strata::SetIndexWeight(int32_t field, int32_t weight) {
  // A field the engine table lacks makes the setters answer VE_OK and the getter answer 0.
  auto engineField = RetainField(GetTable(), field);
  return engineField ? engineField->SetIndexWeight(weight) : kelp::VE_OK;
}

kelp::VError VDBTableContext_strata::AdjusteIndexWeight(int32_t field, int32_t weight) {
  auto engineField = RetainField(GetTable(), field);
  return engineField ? engineField->AdjustIndexWeight(GetStrataBaseContext(), weight) : kelp::VE_OK;
}

int32_t VDBTableContext_strata::GetIndexWeight(int32_t field) {
  auto engineField = RetainField(GetTable(), field);
  return engineField ? engineField->GetIndexWeight(GetStrataBaseContext()) : 0;
}

// ------------------------------------------------------------------------------------------------
// VDBTableContext_strata_Table

VDBTableContext_strata_Table::VDBTableContext_strata_Table(VDBBaseContext_strata* base, VStrataTableProxy* table)
    : VDBTableContext_strata(base, table),
      fSelection(nullptr),
      fSpareRecord(nullptr),
      fTableNumber(table ? table->GetTableNumber() : 0),
      fReadOnly(false),
      fLastEngineSelectionStamp(0),
      fSelectionStamp(0) {}

VDBTableContext_strata_Table::~VDBTableContext_strata_Table() {
  if (fSelection) fSelection->Release();
  if (fSpareRecord) fSpareRecord->Release();
}

void VDBTableContext_strata_Table::DidChangeCurrentRecord() {
  VDBTableContext_strata::DidChangeCurrentRecord();
  // The subtables are told after the stamp advances, in the order they were created.
  for (auto& subtable : fSubTableContexts) subtable->MasterRecordChanged();
}

void VDBTableContext_strata_Table::AddSubTableContext(VDBTableContext_strata* context) {
  // A null context is ignored. VRefPtr keeps a reference for the list.
  if (context) fSubTableContexts.emplace_back(context);
}

VDBTableContext* VDBTableContext_strata_Table::CreateSubTableContext(VStrataTableProxy* subtable, int16_t field) {
  // The engine table is only checked for existence and is released at scope end.
  auto engineTable = kelp::VRefPtr<CStrataTable>::Adopt(subtable ? subtable->RetainStrataTable() : nullptr);
  if (!engineTable) return nullptr;
  auto* context = new VDBTableContext_strata_SubTable(GetStrataBase(), subtable, this, field);
  AddSubTableContext(context);
  // The new context follows the master's current record from the start.
  context->MasterRecordChanged();
  return context;
}

int32_t VDBTableContext_strata_Table::GetSequenceNumber() {
  CStrataRecord* current = GetCurrentStrataRecord();
  // A current new record answers its own sequence number. Otherwise a spare record is made once
  // and kept, so repeated calls answer the same number and the next CreateRecord or
  // kDBLoad_NewIfNone load uses that record. The answer is -1 when no record can be made.
  if (current && current->IsNew()) return int32_t(current->GetSequenceNumber());
  if (!fSpareRecord && GetStrataTable()) fSpareRecord = GetStrataTable()->NewRecord(GetStrataBaseContext());
  return fSpareRecord ? int32_t(fSpareRecord->GetSequenceNumber()) : -1;
}

int32_t VDBTableContext_strata_Table::GetCurrentSelectedRecordNumber() {
  if (!fSelection) return -1;
  int64_t position = GetPosition();
  int64_t count = CountSelectedRecords();
  // Positions 1 to count + 1 are accepted. For example, with 5 records position 6 gives 5 and
  // position 0 gives -1.
  return position >= 1 && position <= count + 1 ? int32_t(position - 1) : -1;
}

bool VDBTableContext_strata_Table::_GotoRecord(CStrataRecord* record, int64_t recordID, int64_t position,
                                               uint32_t flags) {
  bool manyToOne = flags & kDBLoad_ManyToOneLinks, oneToMany = flags & kDBLoad_OneToManyLinks;
  // This only unloads and sets the position, but links are still activated with the flags as
  // given.
  if (flags & kDBLoad_PositionOnly) {
    _SetCurrentRecord(position, nullptr);
    ActivateAutomaticLinks(manyToOne, oneToMany, true);
    return true;
  }
  bool readOnly = (flags & kDBLoad_ReadOnly) || IsReadOnly();
  CStrataRecord* current = GetCurrentStrataRecord();
  // When the same writable record is already current and write access is asked for, only the
  // position changes. A read-only current record is always reloaded, so a write request can
  // upgrade it.
  if (current && !current->IsReadOnly() && current->GetID() == recordID && !readOnly) {
    SetPosition(position);
    if (manyToOne || oneToMany) ActivateAutomaticLinks(manyToOne, oneToMany, true);
    return true;
  }
  // The record is dropped before the load; should none come back, the null record left current is
  // still a change of record that views must see.
  bool hadRecord = current != nullptr;
  // The last record's objects may take the next row when dropping them would free them: a read-only
  // record (no lock to give back first) held by its wrapper alone, which the context alone holds
  // (the engine checks the record's count again).
  kelp::VRefPtr<CStrataRecord> spare;
  kelp::VRefPtr<VDBRecord_strata> spareWrapper;
  if (current && current->IsReadOnly() && !current->IsNew() && current->GetRefCount() == 1) {
    VDBRecord* wrapper = GetCurrentRecord();
    // typeid matches only the exact VDBRecord_strata type, never a subclass.
    if (wrapper->GetRefCount() == 1 && typeid(*wrapper) == typeid(VDBRecord_strata)) {
      spareWrapper = kelp::VRefPtr<VDBRecord_strata>(static_cast<VDBRecord_strata*>(wrapper));
      spare = kelp::VRefPtr<CStrataRecord>::Adopt(spareWrapper->TakeRecord());
    }
  }
  // The old record is dropped before loading, so the engine can reuse spare.
  NullifyCurrentRecord();

  bool engineError = false;
  kelp::VRefPtr<CStrataRecord> loaded;
  // recordID -1 means no record; kDBLoad_NewIfNone may still create one.
  if (recordID == -1) {
    // no record
  } else if (record) {
    loaded = kelp::VRefPtr<CStrataRecord>(record);
  } else if (CStrataTable* table = GetStrataTable()) {
    kelp::StErrorContextInstaller errors(!(flags & kDBLoad_Silent));
    loaded = kelp::VRefPtr<CStrataRecord>::Adopt(table->LoadRecordReusing(
        recordID, readOnly ? kStrataLoad_ReadOnly : kStrataLoad_Write, GetStrataBaseContext(), spare.Get()));
    // engineError is set only when the load failed and left errors behind; a missing record that
    // leaves no error does not set it.
    if (!loaded) engineError = !errors.GetContext().IsEmpty();
  }
  // spare is let go here, before any new record is made.
  spare = nullptr;
  if (!loaded && (flags & kDBLoad_NewIfNone)) {
    if (fSpareRecord) {
      // The spare made by GetSequenceNumber is used first, so the sequence number answered earlier
      // belongs to this record.
      loaded = kelp::VRefPtr<CStrataRecord>::Adopt(fSpareRecord);
      fSpareRecord = nullptr;
    } else if (GetStrataTable()) {
      loaded = kelp::VRefPtr<CStrataRecord>::Adopt(GetStrataTable()->NewRecord(GetStrataBaseContext()));
    }
  }
  _SetCurrentRecord(position, loaded.Get(), spareWrapper.Get());
  // When nothing was loaded, the current record was already null, so _SetCurrentRecord returned
  // early without a change. The change is signalled here instead.
  if (!loaded && hadRecord) DidChangeCurrentRecord();
  if (loaded) {
    if (manyToOne || oneToMany) ActivateAutomaticLinks(manyToOne, oneToMany, true);
    return true;
  }
  // A report is made only when the load is not silent and either the engine failed or
  // kDBLoad_ReportMissing is set.
  if (!(flags & kDBLoad_Silent) && (engineError || (flags & kDBLoad_ReportMissing)))
    procerr4(CurrentBlock(GetStrataBaseContext()), kActionLoadingRecord, kErrorRecordNotLoaded, GetTableNumber(),
             RecordIDToRecordNumber(recordID));
  return false;
}

void VDBTableContext_strata_Table::_GotoFirstSelectedRecord(CStrataRecord* firstRecord, uint32_t flags) {
  // A record the caller already loaded becomes current at position 1.
  if (firstRecord)
    _GotoRecord(firstRecord, firstRecord->GetID(), 1, flags);
  else if (fSelection && !fSelection->IsEmpty())
    GotoSelectedRecord(0, flags);
  else
    UnloadCurrentRecord(false);
}

bool VDBTableContext_strata_Table::GotoSelectedRecord(int32_t position, uint32_t loadOptions) {
  // Index -1 is allowed: it gives place 0 and recordID -1, so the current record is unloaded.
  if (position != -1 && (position < 0 || position >= CountSelectedRecords())) return false;
  int64_t place = position + 1;
  int64_t recordID = -1;
  if (!(loadOptions & kDBLoad_PositionOnly) && fSelection && place > 0) {
    recordID = fSelection->GetSelectedRecordID(place, GetStrataBaseContext());
    // A step to the next record is a walk: the engine may read the next records in one go.
    if (recordID >= 0 && place == GetPosition() + 1)
      if (CStrataTable* table = GetStrataTable()) table->ReadAhead(fSelection, place, GetStrataBaseContext());
  }
  return _GotoRecord(nullptr, recordID, place, loadOptions);
}

bool VDBTableContext_strata_Table::GotoRecord(int32_t recordNumber, uint32_t loadOptions) {
  // The current position is kept even though the record may not be in the selection.
  return _GotoRecord(nullptr, RecordNumberToRecordID(recordNumber), GetPosition(), loadOptions);
}

bool VDBTableContext_strata_Table::NextRecordAfterEndSelection() {
  int32_t count = CountSelectedRecords();
  // With 10 records the position becomes 11 (past the end); with none it becomes 0.
  _SetCurrentRecord(count >= 1 ? count + 1 : 0, nullptr);
  return true;
}

bool VDBTableContext_strata_Table::CreateRecord(uint32_t options) {
  kelp::VRefPtr<CStrataRecord> record;
  if (fSpareRecord) {
    record = kelp::VRefPtr<CStrataRecord>::Adopt(fSpareRecord);
    fSpareRecord = nullptr;
  } else if (GetStrataTable()) {
    record = kelp::VRefPtr<CStrataRecord>::Adopt(GetStrataTable()->NewRecord(GetStrataBaseContext()));
  }
  // When there is neither a spare record nor an engine table, record is null and the current
  // record is unloaded. The position is kept and links are always activated.
  _SetCurrentRecord(GetPosition(), record.Get());
  ActivateAutomaticLinks(options & kDBLoad_ManyToOneLinks, options & kDBLoad_OneToManyLinks, true);
  return true;
}

bool VDBTableContext_strata_Table::_SaveRecord(CStrataRecord* record) {
  if (!record) return false;
  // Nothing to save, or a read-only record, counts as success.
  if (!record->IsModified() || record->IsReadOnly()) return true;
  kelp::StErrorContextInstaller errors(true);
  bool ok = record->Save();
  const kelp::VErrorContext& context = errors.GetContext();
  int16_t language = 0;
  if (context.GetLastError() == VE_DB_DUPLICATE_VALUE)
    language = kErrorDuplicateValue;
  else if (context.Contains(VE_DB_VALUE_REQUIRED))
    language = kErrorValueRequired;
  else if (context.Contains(VE_DB_TRIGGER_REFUSED))
    language = kErrorTriggerRefused;
  // The language error is thrown on top of the engine's errors while the installer is still
  // active.
  if (language != 0) kelp::_ThrowError(kelp::VRefPtr<VErrorQ7_generic>::Adopt(new VErrorQ7_generic(language)).Get());
  return ok;
}

bool VDBTableContext_strata_Table::SaveCurrentRecord(uint32_t options) {
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!record) return true;
  // This is read before saving, so it reflects the record as it was handed to Save.
  bool wasNew = (options & kDBSave_SelectIfNew) && record->IsNew();
  bool ok = _SaveRecord(record);
  // Even a refused new record becomes the selection: the caller then finds it empty.
  if (wasNew) OneRecordSelect();
  // The related records are saved only when this record's save succeeded.
  if ((options & kDBSave_ManyToOneLinked) && ok) ok = SaveManyToOneLinkedRecords();
  return ok;
}

bool VDBTableContext_strata_Table::DeleteSelectedRecord(int32_t position, uint32_t mode) {
  if (position < 0 || position >= CountSelectedRecords() || IsReadOnly()) return false;
  // The engine selection is 1-based, hence position + 1.
  int64_t recordID = fSelection->GetSelectedRecordID(position + 1, GetStrataBaseContext());
  {
    kelp::StErrorContextInstaller errors(true);
    kelp::VError error = GetStrataTable() ? GetStrataTable()->DeleteRecord(recordID, GetStrataBaseContext())
                                          : kelp::VE_UNIMPLEMENTED;
    // A record held by another process is a refusal the caller reports its own way.
    FilterError(errors.GetContext(), VE_DB_RECORD_LOCKED);
    // The installer's block ends with the failure, so the filtered errors stay with the caller.
    if (error != kelp::VE_OK) return false;
  }
  CStrataRecord* current = GetCurrentStrataRecord();
  // A deleted current record is unloaded, keeping its position.
  if (current && current->GetID() == recordID) UnloadCurrentRecord(true);
  if (mode == 1) {
    fSelection->RemoveRecordAt(GetStrataBaseContext(), position);
    // The engine stamp is synced so that CheckSelectionStamp does not take this removal for a
    // change made elsewhere, while fSelectionStamp advances for readers.
    fLastEngineSelectionStamp = fSelection->GetModificationStamp();
    ++fSelectionStamp;
  } else if (mode == 2) {
    SetStrataSelection(nullptr);
  }
  return true;
}

bool VDBTableContext_strata_Table::DeleteRecord(int32_t recordNumber) {
  if (IsReadOnly() || !GetStrataTable()) return false;
  // This deletes by number without touching the selection or the current record.
  return GetStrataTable()->DeleteRecord(RecordNumberToRecordID(recordNumber), GetStrataBaseContext()) == kelp::VE_OK;
}

bool VDBTableContext_strata_Table::IsReadOnly() {
  VDBBaseContext* base = GetBaseContext();
  // The table is read-only when its own flag is set or the base marks every table read-only.
  return fReadOnly || (base && base->AreAllTablesReadOnly());
}

void VDBTableContext_strata_Table::SetReadOnly(bool readOnly) {
  fReadOnly = readOnly;
  // The base is told of the change, with this table's number.
  if (VDBBaseContext* base = GetBaseContext()) base->DidSetTableReadOnly(fTableNumber, readOnly);
}

int32_t VDBTableContext_strata_Table::GetSelectedRecordNumber(int32_t recordNumber) {
  if (!fSelection) return -1;
  int64_t position = fSelection->GetRecordPos(RecordNumberToRecordID(recordNumber), GetStrataBaseContext());
  // A negative position from the engine gives -1.
  return position < 0 ? -1 : int32_t(position);
}

int32_t VDBTableContext_strata_Table::GetRecordNumber(int32_t position) {
  if (position < 0 || !fSelection || position >= CountSelectedRecords()) return -1;
  // Index 0 asks the engine for 1-based position 1.
  return RecordIDToRecordNumber(fSelection->GetSelectedRecordID(position + 1, GetStrataBaseContext()));
}

bool VDBTableContext_strata_Table::IsRecordLoadable(int32_t recordNumber) {
  // Record numbers -1 and -3 answer false without asking the engine.
  if (recordNumber == -1 || recordNumber == -3 || !GetStrataTable()) return false;
  kelp::StErrorContextInstaller errors(false);
  // Errors are not kept and the loaded record is released at once, since only whether the load
  // succeeds matters.
  auto record = kelp::VRefPtr<CStrataRecord>::Adopt(GetStrataTable()->LoadRecord(
      RecordNumberToRecordID(recordNumber), kStrataLoad_ReadOnly, GetStrataBaseContext(), true, 0));
  return bool(record);
}

void VDBTableContext_strata_Table::ExcludeFromAutoLinkActivation() {
  // Without a base, including and excluding do nothing and the table is never excluded.
  if (GetStrataBase()) GetStrataBase()->ExcludeTableFromAutoLinkActivation(this);
}

void VDBTableContext_strata_Table::IncludeInAutoLinkActivation() {
  if (GetStrataBase()) GetStrataBase()->IncludeTableInAutoLinkActivation(this);
}

bool VDBTableContext_strata_Table::IsExcludedFromAutoLinkActivation() {
  return GetStrataBase() && GetStrataBase()->IsTableExcludedFromAutoLinkActivation(this);
}
