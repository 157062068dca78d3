// ContextImpl and BaseContextImpl: the process and base contexts, and the record operations that
// every load, save, deletion and release of a record passes through.
#include <optional>

#include "engine/strata_errors.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_subtable_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

using Locker = StLocker<VCriticalSection>;

bool IsState(sLONG state) {
  return state == kStrataRelation_Automatic || state == kStrataRelation_Manual || state == kStrataRelation_AsStructure;
}

VString TableName(const TableImpl& table) {
  VString name;
  table.GetName(name);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process contexts

ContextImpl::~ContextImpl() {
  // Closes every base context still in the map, so their transactions, record locks and definition
  // locks go with the process context. Close runs only once per base context, so a later close
  // from the base context's own destructor does nothing.
  for (auto& [base, ctx] : fBaseContexts) ctx->Close();
}

// Answers null for a base that is not a BaseImpl. The lookup and the insertion run under fSection,
// so two threads asking for the same base get the same object. The third parameter is ignored.
CStrataBaseContext* ContextImpl::RetainBaseContext(CStrataBase* base, bool create, bool) {
  auto* impl = dynamic_cast<BaseImpl*>(base);
  if (!impl) return nullptr;
  Locker locker(fSection);
  auto it = fBaseContexts.find(impl);
  if (it == fBaseContexts.end()) {
    if (!create) return nullptr;
    // Adopt takes the reference that new gives, and the map keeps it. No owning reference to the
    // process context is passed, so the base context does not keep its process context alive.
    it = fBaseContexts.emplace(impl, VRefPtr<BaseContextImpl>::Adopt(new BaseContextImpl(impl, this, nullptr))).first;
  }
  // A second reference is made from the map's and handed to the caller by Forget, so the map and
  // the caller each hold one.
  return VRefPtr<BaseContextImpl>(it->second).Forget();
}

VValueBag* ContextImpl::RetainExtraData() const {
  Locker locker(fSection);
  // The caller gets its own clone, so a later SetExtraData does not change a bag already handed
  // out.
  return fExtra ? fExtra->Clone() : nullptr;
}

void ContextImpl::SetExtraData(const VValueBag* bag) {
  // The copy is made before fSection is taken, so cloning never runs under the lock. A null bag
  // leaves an empty pointer, which clears the data.
  VRefPtr<VValueBag> copy = bag ? VRefPtr<VValueBag>::Adopt(bag->Clone()) : VRefPtr<VValueBag>();
  Locker locker(fSection);
  fExtra = copy;
}

// ---------------------------------------------------------------------------------------------
// Base contexts: identity and settings

BaseContextImpl::BaseContextImpl(BaseImpl* base, ContextImpl* owner, VRefPtr<ContextImpl> ownedOwner)
    : fBase(base), fOwner(owner), fOwnedOwner(std::move(ownedOwner)) {}

// A base context made by CStrataBase::NewContext has no map entry to close it, so its last release
// closes it here.
BaseContextImpl::~BaseContextImpl() { Close(); }

CStrataBase* BaseContextImpl::GetOwner() const { return fBase.Get(); }

void BaseContextImpl::Close() {
  // exchange makes Close idempotent: a second call, whether concurrent or from the destructor
  // after the process context closed it, returns at once.
  if (fClosed.exchange(true)) return;
  // Cleared first, so GetContextOwner answers null from here on.
  fOwner.store(nullptr);
  // An open transaction is rolled back: its overlay goes, and its locks with the others.
  EndTransaction();
  // Releases every record lock this context holds in the store. When the base has no store, there
  // are no store locks to give up.
  if (VRefPtr<RecordStore> store = fBase->RetainStore()) store->UnlockAll(this);
  // The paused owner is closed too, so the locks it took while the transaction was paused go as
  // well.
  if (fPausedOwner) fPausedOwner->Close();
  UnlockDefinition();
  // A backup that ends without its unlock (its process aborted) does not hold the others' saves.
  fBase->ReleaseBackupLockOf(this);
}

// A null relation, or one never set, reads as kStrataRelation_AsStructure. States are keyed by the
// relation's UUID, not by the object.
sLONG BaseContextImpl::GetRelationAutoLoadNto1(const CStrataRelation* relation) const {
  if (!relation) return kStrataRelation_AsStructure;
  Locker locker(fSection);
  auto it = fAutoLoadNto1.find(relation->GetUUID());
  return it == fAutoLoadNto1.end() ? kStrataRelation_AsStructure : it->second;
}

sLONG BaseContextImpl::GetRelationAutoLoad1toN(const CStrataRelation* relation) const {
  if (!relation) return kStrataRelation_AsStructure;
  Locker locker(fSection);
  auto it = fAutoLoad1toN.find(relation->GetUUID());
  return it == fAutoLoad1toN.end() ? kStrataRelation_AsStructure : it->second;
}

VError BaseContextImpl::SetRelationAutoLoadNto1(const CStrataRelation* relation, sLONG state) {
  // Checked before the lock is taken. A valid state replaces any earlier one for that relation.
  if (!relation || !IsState(state)) return _ThrowError(VE_INVALID_PARAMETER);
  Locker locker(fSection);
  fAutoLoadNto1[relation->GetUUID()] = state;
  return VE_OK;
}

VError BaseContextImpl::SetRelationAutoLoad1toN(const CStrataRelation* relation, sLONG state) {
  if (!relation || !IsState(state)) return _ThrowError(VE_INVALID_PARAMETER);
  Locker locker(fSection);
  fAutoLoad1toN[relation->GetUUID()] = state;
  return VE_OK;
}

// Any direction other than 1 or 0 is ignored. The per-relation maps are untouched, so clearing the
// force brings them back into effect.
void BaseContextImpl::SetAllRelationsAutoLoad(sLONG direction, bool forced) {
  Locker locker(fSection);
  if (direction == 1) fForcedNto1 = forced;
  if (direction == 0) fForced1toN = forced;
}

bool BaseContextImpl::IsForcedAutoLoad(sLONG direction) const {
  Locker locker(fSection);
  // Any direction other than 1 or 0 reads as not forced.
  return direction == 1 ? fForcedNto1 : direction == 0 ? fForced1toN : false;
}

VError BaseContextImpl::AdjustWeight(const VUUID& table, bool blobs, sLONG delta) {
  Locker locker(fSection);
  (blobs ? fBlobsAdjust : fCacheAdjust)[table] += delta;
  return VE_OK;
}

// A table with no adjustment answers 0.
sLONG BaseContextImpl::GetWeightAdjustment(const VUUID& table, bool blobs) const {
  Locker locker(fSection);
  const auto& adjustments = blobs ? fBlobsAdjust : fCacheAdjust;
  auto it = adjustments.find(table);
  return it == adjustments.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// Base contexts: records

VRefPtr<RecordStore> BaseContextImpl::Store(VError& outError) const {
  // outError is reset first, so callers can test it even when the store is found. A missing store
  // pushes VE_STREAM_NOT_OPENED.
  outError = VE_OK;
  VRefPtr<RecordStore> store = fBase->RetainStore();
  if (!store) outError = _ThrowError(VE_STREAM_NOT_OPENED);
  return store;
}

VError BaseContextImpl::CallTrigger(sLONG kind, RecordImpl& record) {
  StrataTriggerManager* manager = fBase->TriggerManager();
  // With no trigger manager, or no trigger of this kind for the record's table, the call succeeds
  // without running anything.
  if (!manager || !manager->IsTriggerExisting(kind, record.GetTableNumber())) return VE_OK;
  if (manager->CallTrigger(kind, &record, this) == VE_OK) return VE_OK;
  // Any failing result of the trigger is answered as VE_DB_TRIGGER_REFUSED, with the table's name
  // as parameter.
  StThrowError error(VE_DB_TRIGGER_REFUSED);
  error.SetParameter("name", TableName(record.Table()));
  return VE_DB_TRIGGER_REFUSED;
}

sLONG8 BaseContextImpl::CountRecords(TableImpl& table, VError& outError) {
  VRefPtr<RecordStore> store = Store(outError);
  sLONG8 count = 0;
  if (store) outError = store->Count(table, count);
  // The context's adjustment is added only when the store count succeeded. For example, a store
  // count of 10 with an adjustment of 2 answers 12.
  return count + (outError ? 0 : CountAdjustment(table));
}

RecordImpl* BaseContextImpl::LoadRecord(TableImpl& table, sLONG8 id, sLONG lockMode, RecordImpl* spare) {
  // While the transaction is paused, the whole load runs in the paused context against committed
  // data.
  if (BaseContextImpl* paused = Paused()) return paused->LoadRecord(table, id, lockMode, spare);
  if (IsClosed()) {
    _ThrowError(VE_INVALID_PARAMETER);
    return nullptr;
  }
  // One lock for the whole load: the store's own calls take it again at no cost.
  StLocker<VCriticalSection> locker(fBase->Lock().fSection);
  RecordStore* store = fBase->StoreLocked();
  if (!store) {
    _ThrowError(VE_STREAM_NOT_OPENED);
    return nullptr;
  }
  // Only the two write modes ask for a lock; every other mode reads.
  bool wantLock = lockMode == kStrataLoad_Write || lockMode == kStrataLoad_WriteForLockedSet;
  RowPtr row;
  bool locked = false;
  VError overlayError = VE_OK;
  // The spare's row, given up before the read, may take the new row's cells.
  RowPtr recycle;
  // When the spare cannot be cleared for this table, reusing stays false and no recycled row is
  // offered to the store.
  bool reusing = spare && spare->ClearForReuse(table, *this, recycle);
  // The overlay answers first. When it holds the record, its error alone decides, and the store is
  // not read. A store error answers null.
  if (LoadFromOverlay(table, id, wantLock, *store, row, locked, overlayError)) {
    if (overlayError) return nullptr;
  } else if (store->Load(table, id, wantLock, this, row, locked, reusing ? &recycle : nullptr)) {
    return nullptr;
  }
  RecordImpl* record = nullptr;
  // The spare is reused only when its layout matches the loaded row's. It is retained because the
  // caller gets a new reference, as it would from Make.
  if (reusing && spare->Layout() == row->fLayout) {
    spare->Retain();
    record = spare;
  } else {
    record = RecordImpl::Make(&table, this, row->fLayout);
  }
  // A record whose lock was not obtained is installed read-only.
  record->InstallLoaded(id, std::move(row), !locked, locked);
  return record;
}

RecordImpl* BaseContextImpl::LoadRecordByIntegers(TableImpl& table, const std::vector<sLONG>& fields,
                                                  const std::vector<sLONG8>& values, const std::vector<ValueKind>& kinds,
                                                  sLONG lockMode, bool& outHandled, VError& outError) {
  outHandled = false;
  outError = VE_OK;
  if (BaseContextImpl* paused = Paused())
    return paused->LoadRecordByIntegers(table, fields, values, kinds, lockMode, outHandled, outError);
  // A transaction's own rows are merged by a query and a load: it takes that way.
  if (IsClosed() || InOverlay()) return nullptr;
  StLocker<VCriticalSection> locker(fBase->Lock().fSection);
  RecordStore* store = fBase->StoreLocked();
  if (!store) return nullptr;
  bool wantLock = lockMode == kStrataLoad_Write || lockMode == kStrataLoad_WriteForLockedSet;
  sLONG8 id = -1;
  RowPtr row;
  bool locked = false;
  outError = store->LoadByIntegers(table, fields, values, kinds, wantLock, this, id, row, locked, outHandled);
  // A negative id means no record matched: null, with outError still VE_OK.
  if (outError || id < 0) return nullptr;
  auto* record = RecordImpl::Make(&table, this, row->fLayout);
  record->InstallLoaded(id, std::move(row), !locked, locked);
  return record;
}

RecordImpl* BaseContextImpl::NewRecord(TableImpl& table) {
  if (BaseContextImpl* paused = Paused()) return paused->NewRecord(table);
  if (IsClosed()) {
    _ThrowError(VE_INVALID_PARAMETER);
    return nullptr;
  }
  StLocker<VCriticalSection> locker(fBase->Lock().fSection);
  RecordStore* store = fBase->StoreLocked();
  if (!store) {
    _ThrowError(VE_STREAM_NOT_OPENED);
    return nullptr;
  }
  sLONG8 sequence = 0;
  if (store->TakeSequence(table, sequence)) return nullptr;
  LayoutPtr layout = table.LayoutLocked();
  auto* record = RecordImpl::Make(&table, this, std::move(layout));
  // A record made while the store is not writable starts read-only.
  record->InstallNew(sequence, !store->IsWritable());
  return record;
}

bool BaseContextImpl::SaveRecord(RecordImpl& record) {
  if (record.IsReadOnly()) {
    StThrowError error(VE_DB_RECORD_READ_ONLY);
    error.SetParameter("name", TableName(record.Table()));
    return false;
  }
  // An unmodified record counts as saved, and no trigger runs.
  if (!record.IsModified()) return true;
  if (CallTrigger(record.IsNew() ? kStrataTrigger_SaveNew : kStrataTrigger_SaveExisting, record)) return false;
  // The record is this context's: saved into its transaction when one is open, even paused.
  ForRecords side(*this);
  // The trigger may have changed the record, saved it, or given it its number: its state is read
  // after the call.
  // Sub-records go with their master, which numbers them: a new master takes its number first.
  std::vector<SubTableValueImpl*> subTables = record.ChangedSubTables();
  // Prepare needs the master's number, so a new master without one reserves it first. A negative
  // id means no number yet.
  if (!subTables.empty() && record.IsNew() && record.GetID() < 0 && ReserveRecordNumber(record)) return false;
  std::vector<RecordStore::GroupItem> group;
  for (SubTableValueImpl* subTable : subTables)
    if (subTable->Prepare(record.GetID(), group)) return false;
  // Changes in the overlay are found by table and id, so a new record inside a transaction takes
  // its number now, even without sub-tables.
  if (InOverlay() && record.IsNew() && record.GetID() < 0 && ReserveRecordNumber(record)) return false;
  RowPtr row;
  if (record.BuildRow(row)) return false;
  // Inside a transaction the group goes to the overlay, not the store, and the backup gate is not
  // passed.
  if (InOverlay()) {
    group.push_back({&record.Table(), false, record.IsNew(), record.GetID(), row, &record});
    if (KeepInOverlay(group)) return false;
    for (RecordStore::GroupItem& item : group)
      if (item.fRecord) item.fRecord->DidSave(item.fID, std::move(item.fRow));
    for (SubTableValueImpl* subTable : subTables) subTable->DidSave();
    return true;
  }
  BaseImpl::GatePass pass(&fBase->Gate(), this);  // a backup lock holds saves
  StLocker<VCriticalSection> locker(fBase->Lock().fSection);
  RecordStore* store = fBase->StoreLocked();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED), false;
  sLONG8 id = record.GetID();
  // With no sub-records the record is written alone. Otherwise master and sub-records go in one
  // WriteGroup, all or none.
  if (group.empty()) {
    if (store->Write(record.Table(), record.IsNew(), id, row, this)) return false;
    record.DidSave(id, std::move(row));
    return true;
  }
  group.push_back({&record.Table(), false, record.IsNew(), id, row, &record});
  if (store->WriteGroup(group, this)) return false;
  for (RecordStore::GroupItem& item : group)
    if (item.fRecord) item.fRecord->DidSave(item.fID, std::move(item.fRow));
  for (SubTableValueImpl* subTable : subTables) subTable->DidSave();
  return true;
}

VError BaseContextImpl::DeleteRecord(TableImpl& table, sLONG8 id, RecordImpl* loaded) {
  // Deleted through a record of this context: by its transaction, even paused.
  std::optional<ForRecords> side;
  // The scope is set before the paused check, so deleting through this context's own record still
  // goes to its transaction during a pause.
  if (loaded && &loaded->Context() == this) side.emplace(*this);
  if (BaseContextImpl* paused = Paused()) return paused->DeleteRecord(table, id, loaded);
  if (IsClosed()) return _ThrowError(VE_INVALID_PARAMETER);
  VError error;
  VRefPtr<RecordStore> store = Store(error);
  if (!store) return error;
  // A pending erase in the overlay means the record is already deleted. Only when the overlay has
  // no change does the store check the deletion; a pending save skips that check.
  if (const Change* change = InOverlay() ? FindChange(&table, id) : nullptr; change && change->fErase) {
    StThrowError deleted(VE_DB_RECORD_DELETED);
    deleted.SetParameter("name", TableName(table));
    return VE_DB_RECORD_DELETED;
  } else if (!change) {
    if (VError checkError = store->CheckDelete(table, id, this)) return checkError;
  }
  StrataTriggerManager* manager = fBase->TriggerManager();
  if (manager && manager->IsTriggerExisting(kStrataTrigger_Delete, table.GetID())) {
    // The trigger sees the record, held by this context while it runs: the caller's, or one loaded
    // for writing when the caller's is read-only.
    VRefPtr<RecordImpl> record(loaded);
    // A missing or read-only record is reloaded for writing. If another context holds the lock,
    // the reload stays read-only, and VE_DB_RECORD_LOCKED is answered below.
    if (!record || record->IsReadOnly()) {
      record = VRefPtr<RecordImpl>::Adopt(LoadRecord(table, id, kStrataLoad_Write));
      if (!record) return GetLastError();
    }
    if (record->IsReadOnly()) {
      StThrowError lockError(VE_DB_RECORD_LOCKED);
      lockError.SetParameter("name", TableName(table));
      return VE_DB_RECORD_LOCKED;
    }
    if (VError triggerError = CallTrigger(kStrataTrigger_Delete, *record)) return triggerError;
  }
  // A master goes with its sub-records, all or none.
  std::vector<RecordStore::GroupItem> group;
  // The layout is read under the base's lock.
  auto layout = [&] {
    StLocker<VCriticalSection> locker(fBase->Lock().fSection);
    return table.LayoutLocked();
  }();
  for (size_t f = 0; f < layout->fByField.size(); ++f) {
    // Only fields whose fByField entry is -2 are walked. Field numbers are index plus 1.
    if (layout->fByField[f] != -2) continue;
    std::vector<sLONG8> children;
    if (VError findError = SubRecordNumbers(table, sLONG(f + 1), id, this, children)) return findError;
    auto field = VRefPtr<CStrataField>::Adopt(table.RetainNthField(sLONG(f + 1)));
    // The chain runs field, then sub-table relation, then source field, then owning table. A
    // missing link leaves childTable null.
    auto link = VRefPtr<CStrataRelation>::Adopt(field ? field->RetainSubTable() : nullptr);
    auto key = VRefPtr<CStrataField>::Adopt(link ? link->RetainSource() : nullptr);
    auto* childTable = key ? static_cast<TableImpl*>(key->GetOwner()) : nullptr;
    for (sLONG8 child : children) group.push_back({childTable, true, false, child, nullptr, nullptr});
  }
  // The gate is passed only outside a transaction, where the store is written now.
  BaseImpl::GatePass pass(InOverlay() ? nullptr : &fBase->Gate(), this);  // a backup lock holds deletions
  if (group.empty() && !InOverlay()) return store->Delete(table, id, this);
  group.push_back({&table, true, false, id, nullptr, nullptr});
  // The master is added last to the group, after its sub-records.
  if (InOverlay()) return KeepInOverlay(group);
  return store->WriteGroup(group, this);
}

VError BaseContextImpl::ReserveRecordNumber(RecordImpl& record) {
  // Only new records take a number. One that already has a number answers VE_OK with no change.
  if (!record.IsNew()) return _ThrowError(VE_INVALID_PARAMETER);
  if (record.GetID() >= 0) return VE_OK;
  if (record.IsReadOnly()) {
    StThrowError error(VE_DB_RECORD_READ_ONLY);
    error.SetParameter("name", TableName(record.Table()));
    return VE_DB_RECORD_READ_ONLY;
  }
  VError error;
  VRefPtr<RecordStore> store = Store(error);
  if (!store) return error;
  sLONG8 id = kStrataRecord_New;
  if (VError takeError = store->TakeNumber(record.Table(), this, id)) return takeError;
  record.TookNumber(id);
  return VE_OK;
}

void BaseContextImpl::DetachRecord(RecordImpl& record) {
  // A held lock is released first. Then the record becomes a new one with a fresh sequence,
  // read-only when there is no store or it cannot be written.
  if (record.HoldsLock() && record.GetID() >= 0) ReleaseRecord(record.Table(), record.GetID());
  VRefPtr<RecordStore> store = fBase->RetainStore();
  sLONG8 sequence = 0;
  if (store) store->TakeSequence(record.Table(), sequence);
  record.BecomeNew(sequence, !store || !store->IsWritable());
}

bool BaseContextImpl::AddLockHolder(TableImpl& table, sLONG8 id) {
  VRefPtr<RecordStore> store = fBase->RetainStore();
  // Answers false when the base has no store.
  return store && store->AddHolder(table, id, this);
}

void BaseContextImpl::ReleaseRecord(const TableImpl& table, sLONG8 id) {
  StLocker<VCriticalSection> locker(fBase->Lock().fSection);
  // With no store open there is nothing to unlock.
  if (RecordStore* store = fBase->StoreLocked()) store->Unlock(table, id, this);
}

}  // namespace strata_sqlite
