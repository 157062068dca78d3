// Transactions of a base context: the overlay of its uncommitted saves and deletions, level by
// level, and the locks they hold to the end; who holds a record.
#include <algorithm>
#include <limits>

#include "engine/strata_errors.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Raises code with the table name and record number as parameters, and answers code so that
// callers can return it directly.
VError ThrowRecordError(VError code, const TableImpl& table, sLONG8 id) {
  StThrowError error(code);
  VString name;
  table.GetName(name);
  error.SetParameter("name", name);
  VString number;
  number.AppendLong(id);
  error.SetParameter("number", number);
  return code;
}

}  // namespace

// Each call pushes one level. Only the first level tells the base a transaction opened, so nested
// starts do not count twice. A closed context is refused.
VError BaseContextImpl::StartTransaction(sLONG) {
  if (IsClosed()) return _ThrowError(VE_INVALID_PARAMETER);
  try {
    fLevels.emplace_back();
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  if (fLevels.size() == 1) fBase->TransactionOpened();
  return VE_OK;
}

// Drops every level and the lock set, but does not give locks back to the store; callers run
// ReleaseLevelLocks first. Without levels it does nothing, so TransactionEnded follows each
// TransactionOpened exactly once.
void BaseContextImpl::EndTransaction() {
  if (fLevels.empty()) return;
  fLevels.clear();
  fTransactionLocks.clear();
  fPaused = false;
  fBase->TransactionEnded();
}

sLONG BaseContextImpl::GetTransactionLevel() const { return sLONG(fLevels.size()); }

// A paused transaction keeps its levels but is not active.
bool BaseContextImpl::IsTransactionActive() const { return !fLevels.empty() && !fPaused; }

void BaseContextImpl::PauseTransaction(const std::vector<CStrataRecord*>& currentRecords) {
  CheckCurrentRecords(currentRecords);
  // Pausing without a transaction leaves fPaused false, while resuming clears it in every case.
  if (!fLevels.empty()) fPaused = true;
}

void BaseContextImpl::ResumeTransaction(const std::vector<CStrataRecord*>& currentRecords) {
  CheckCurrentRecords(currentRecords);
  fPaused = false;
}

// The first record that belongs neither to this context nor to its paused owner raises
// VE_INVALID_PARAMETER and ends the check. Nothing else is changed.
void BaseContextImpl::CheckCurrentRecords(const std::vector<CStrataRecord*>& records) const {
  // Each record keeps the owner it was loaded or made under (ForRecords): the switch changes
  // nothing in them, but a record of another process or base in the list is the caller's mistake.
  for (CStrataRecord* record : records) {
    if (!record) continue;
    auto* impl = dynamic_cast<RecordImpl*>(record);
    if (impl && (&impl->Context() == this || (fPausedOwner && &impl->Context() == fPausedOwner.Get()))) continue;
    StThrowError error(VE_INVALID_PARAMETER);
    error.SetParameter("name", "currentRecords");
    return;
  }
}

// Answers the context that works while the transaction is paused. It is made once and reused. The
// answer is null when nothing is paused, inside ForRecords (fForRecords > 0), on a closed context,
// or when memory runs out.
BaseContextImpl* BaseContextImpl::Paused() {
  if (!fPaused || fForRecords > 0 || IsClosed()) return nullptr;
  if (!fPausedOwner) {
    try {
      fPausedOwner = VRefPtr<BaseContextImpl>::Adopt(new BaseContextImpl(fBase.Get(), fOwner.load(), nullptr));
    } catch (const std::bad_alloc&) {
      return nullptr;  // the context itself does the work, as its own lock owner
    }
  }
  return fPausedOwner.Get();
}

const BaseContextImpl::Change* BaseContextImpl::FindChange(TableImpl* table, sLONG8 id) const {
  // Looks at the innermost level first, so the newest change to a record is the one found.
  for (size_t level = fLevels.size(); level-- > 0;) {
    auto it = fLevels[level].fChanges.find({table, id});
    if (it != fLevels[level].fChanges.end()) return &it->second;
  }
  return nullptr;
}

std::map<BaseContextImpl::ChangeKey, BaseContextImpl::Change> BaseContextImpl::MergedChanges() const {
  std::map<ChangeKey, Change> merged;
  for (const TransactionLevel& level : fLevels)
    for (const auto& [key, change] : level.fChanges) merged[key] = change;
  return merged;
}

// Collects the table's rows from every level and then from the pending group, with a deletion
// passed as a null row. Keys sort by (table, id), so the lower_bound at the smallest id starts at
// the table's first change.
RowsInstead BaseContextImpl::OverlayRows(TableImpl& table, const std::vector<RecordStore::GroupItem>& items) const {
  RowsInstead rows;
  for (const TransactionLevel& level : fLevels)
    for (auto it = level.fChanges.lower_bound({&table, std::numeric_limits<sLONG8>::min()});
         it != level.fChanges.end() && it->first.first == &table; ++it)
      rows.Add(it->first.second, it->second.fErase ? nullptr : it->second.fRow.get());
  for (const RecordStore::GroupItem& item : items)
    if (item.fTable == &table) rows.Add(item.fID, item.fErase ? nullptr : item.fRow.get());
  rows.Finish();
  return rows;
}

VError BaseContextImpl::HoldForTransaction(RecordStore& store, TableImpl& table, sLONG8 id) {
  const ChangeKey key{&table, id};
  // A record is held at most once per transaction. fLocks notes which level took the hold, so that
  // rolling back that level gives it back.
  if (fTransactionLocks.count(key)) return VE_OK;
  if (!store.Hold(table, id, this)) return ThrowRecordError(VE_DB_RECORD_LOCKED, table, id);
  fLevels.back().fLocks.push_back(key);
  fTransactionLocks.insert(key);
  return VE_OK;
}

void BaseContextImpl::ReleaseLevelLocks(RecordStore* store, const TransactionLevel& level) {
  // The bookkeeping is cleared even when there is no store to unlock in.
  for (const ChangeKey& key : level.fLocks) fTransactionLocks.erase(key);
  if (!store) return;
  // Latest first: the store keeps a run of record numbers in neighbouring slots, and giving the
  // run back from its end frees each slot without moving the ones after it.
  for (auto it = level.fLocks.rbegin(); it != level.fLocks.rend(); ++it) store->Unlock(*it->first, it->second, this);
}

// Works in phases: per-item checks, unique values, holds, and then writing into the innermost
// level. A refusal in the first two phases changes neither the overlay nor the locks.
VError BaseContextImpl::KeepInOverlay(std::vector<RecordStore::GroupItem>& items) {
  VError error;
  VRefPtr<RecordStore> store = Store(error);
  if (!store) return error;
  if (!store->IsWritable()) {
    StThrowError fileError(VE_DB_FILE_NOT_WRITABLE);
    fileError.SetParameter("path", store->File()->GetPath());
    return VE_DB_FILE_NOT_WRITABLE;
  }
  // Checked whole first: a refusal leaves the overlay as it was.
  for (const RecordStore::GroupItem& item : items) {
    const Change* known = FindChange(item.fTable, item.fID);
    // A record that the transaction has deleted can be neither saved nor deleted again.
    if (known && known->fErase) return ThrowRecordError(VE_DB_RECORD_DELETED, *item.fTable, item.fID);
    if (store->HeldByOther(*item.fTable, item.fID, this))
      return ThrowRecordError(item.fErase ? VE_DB_RECORD_LOCKED : VE_DB_RECORD_READ_ONLY, *item.fTable, item.fID);
    // CheckDelete runs only for records the transaction has not touched yet.
    if (item.fErase && !known)
      if (VError deleteError = store->CheckDelete(*item.fTable, item.fID, this)) return deleteError;
    if (!item.fErase)
      if (VError sizeError = store->CheckRowFits(*item.fRow)) return sizeError;
  }
  // Unique values now, against the committed data as the transaction sees it: its own rows (and
  // the group's) stand for the committed rows of their records. The commit checks them again
  // against what other contexts committed meanwhile.
  std::map<TableImpl*, RowsInstead> instead;
  for (const RecordStore::GroupItem& item : items) {
    if (item.fErase || !store->HasUniqueChecks(*item.fTable, *item.fRow->fLayout)) continue;
    // OverlayRows is built once per table per call and reused for every item of that table.
    auto [rows, made] = instead.try_emplace(item.fTable);
    if (made) rows->second = OverlayRows(*item.fTable, items);
    if (VError uniqueError = store->CheckUniqueOver(*item.fTable, *item.fRow, item.fID, rows->second))
      return uniqueError;
  }
  for (const RecordStore::GroupItem& item : items)
    if (VError lockError = HoldForTransaction(*store, *item.fTable, item.fID)) return lockError;
  TransactionLevel& level = fLevels.back();
  for (const RecordStore::GroupItem& item : items) {
    const Change* known = FindChange(item.fTable, item.fID);
    Change change;
    change.fErase = item.fErase;
    // fNew keeps its first value: a record made in the transaction and then saved or deleted stays
    // new. When a new record is deleted, the commit writes nothing and CountAdjustment counts
    // nothing.
    change.fNew = known ? known->fNew : item.fIsNew;
    change.fRow = item.fRow;
    level.fChanges[{item.fTable, item.fID}] = std::move(change);
  }
  return VE_OK;
}

bool BaseContextImpl::LoadFromOverlay(TableImpl& table, sLONG8 id, bool wantLock, RecordStore& store, RowPtr& outRow,
                                      bool& outLocked, VError& outError) {
  outError = VE_OK;
  if (!InOverlay()) return false;
  const Change* change = FindChange(&table, id);
  if (!change) return false;
  if (change->fErase) {
    outError = ThrowRecordError(VE_DB_RECORD_DELETED, table, id);
    return true;
  }
  const LayoutPtr& layout = table.LayoutLocked();
  // When the table's layout has changed since the row was kept, the row is remapped to the current
  // layout.
  outRow = change->fRow->fLayout == layout ? change->fRow : RemapRow(change->fRow, layout);
  // The transaction holds the record: a record object for writing counts once more in its lock.
  outLocked = wantLock && store.AddHolder(table, id, this);
  return true;
}

// Example: two records made and one committed record deleted give +2 − 1 = +1.
sLONG8 BaseContextImpl::CountAdjustment(TableImpl& table) const {
  if (!InOverlay()) return 0;
  sLONG8 delta = 0;
  for (const auto& [key, change] : MergedChanges()) {
    if (key.first != &table) continue;
    if (change.fNew && !change.fErase) ++delta;
    if (!change.fNew && change.fErase) --delta;
  }
  return delta;
}

// outChanged gets every record number the overlay touches, deletions included; outRows gets only
// the surviving rows. The layout is fetched once, under the base lock.
bool BaseContextImpl::OverlayOf(TableImpl& table, std::vector<sLONG8>& outChanged,
                                std::vector<std::pair<sLONG8, RowPtr>>& outRows) const {
  outChanged.clear();
  outRows.clear();
  if (!InOverlay()) return false;
  LayoutPtr layout;
  for (const auto& [key, change] : MergedChanges()) {
    if (key.first != &table) continue;
    outChanged.push_back(key.second);
    if (change.fErase) continue;
    if (!layout) {
      StLocker<VCriticalSection> locker(fBase->Lock().fSection);
      layout = table.LayoutLocked();
    }
    outRows.emplace_back(key.second, change.fRow->fLayout == layout ? change.fRow : RemapRow(change.fRow, layout));
  }
  return !outChanged.empty();
}

// ioIDs must be sorted in ascending order. Example: {1, 2, 5}, with 2 deleted and 3 made, becomes
// {1, 5}, then {1, 5, 3}, and the merge gives {1, 3, 5}.
void BaseContextImpl::ApplyOverlay(TableImpl& table, std::vector<sLONG8>& ioIDs) const {
  if (!InOverlay()) return;
  std::vector<sLONG8> result;
  bool any = false;
  auto merged = MergedChanges();
  for (const auto& [key, change] : merged) any = any || key.first == &table;
  // ioIDs is left unchanged when the overlay does not touch the table.
  if (!any) return;
  result.reserve(ioIDs.size());
  for (sLONG8 id : ioIDs) {
    auto it = merged.find({&table, id});
    if (it == merged.end() || !it->second.fErase) result.push_back(id);
  }
  size_t committed = result.size();
  for (const auto& [key, change] : merged)
    if (key.first == &table && change.fNew && !change.fErase) result.push_back(key.second);
  std::inplace_merge(result.begin(), result.begin() + ptrdiff_t(committed), result.end());
  ioIDs.swap(result);
}

// Answers true when the overlay has the record; a deleted record also sets outError.
bool BaseContextImpl::OverlayKnows(TableImpl& table, sLONG8 id, VError& outError) const {
  outError = VE_OK;
  if (!InOverlay()) return false;
  const Change* change = FindChange(&table, id);
  if (!change) return false;
  if (change->fErase) outError = ThrowRecordError(VE_DB_RECORD_DELETED, table, id);
  return true;
}

VError BaseContextImpl::RollBackTransaction() {
  if (fLevels.empty()) return _ThrowError(VE_DB_NO_TRANSACTION);
  // Only the innermost level's locks are given back, and the outer levels keep theirs. Rolling
  // back the last level ends the transaction.
  ReleaseLevelLocks(fBase->RetainStore().Get(), fLevels.back());
  if (fLevels.size() == 1)
    EndTransaction();
  else
    fLevels.pop_back();
  return VE_OK;
}

VError BaseContextImpl::CommitTransaction() {
  if (fLevels.empty()) return _ThrowError(VE_DB_NO_TRANSACTION);
  // A nested commit writes nothing. The inner changes replace the parent's for the same records,
  // and the inner locks move to the parent, so they are held until the outermost level ends.
  if (fLevels.size() > 1) {
    TransactionLevel inner = std::move(fLevels.back());
    fLevels.pop_back();
    TransactionLevel& parent = fLevels.back();
    for (auto& [key, change] : inner.fChanges) parent.fChanges[key] = std::move(change);
    parent.fLocks.insert(parent.fLocks.end(), inner.fLocks.begin(), inner.fLocks.end());
    return VE_OK;
  }
  VRefPtr<RecordStore> store = fBase->RetainStore();
  VError error = VE_OK;
  // Without a store the error is kept, but the locks are still released and the transaction still
  // ends below.
  if (!store) error = _ThrowError(VE_STREAM_NOT_OPENED);
  std::map<ChangeKey, Change> changes = MergedChanges();
  if (!error && !changes.empty()) {
    // The whole overlay as one group: it goes into the cache whole or not at all (the unique
    // values checked again against the committed data), and no flush comes between its rows.
    std::vector<RecordStore::GroupItem> group;
    group.reserve(changes.size());
    for (auto& [key, change] : changes) {
      if (change.fErase && change.fNew) continue;  // made and deleted inside: nothing to write
      group.push_back({key.first, change.fErase, change.fNew, key.second, change.fRow, nullptr});
    }
    BaseImpl::GatePass pass(&fBase->Gate(), this);  // a backup lock holds commits
    if (!group.empty()) error = store->WriteGroup(group, this, true);
  }
  // The locks are released and the transaction ends whatever WriteGroup answered, so a failed
  // write loses the overlay and its error is returned.
  ReleaseLevelLocks(store.Get(), fLevels.back());
  EndTransaction();
  return error;
}

VError BaseImpl::CheckNoTransactionOpen() const {
  return AnyTransactionOpen() ? _ThrowError(VE_DB_TRANSACTION_OPEN) : VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Who holds records

VError TableImpl::WhoLockedRecord(sLONG8 id, CStrataBaseContext* ctx, sLONG& outState, VValueBag** outHolder) {
  outState = 0;
  if (outHolder) *outHolder = nullptr;
  BaseContextImpl* asker = nullptr;
  // A ctx that does not belong to this table's base answers VE_INVALID_PARAMETER without raising
  // an error.
  if (ctx && !(asker = ContextFor(*this, ctx))) return VE_INVALID_PARAMETER;
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  auto holders = store->Holders(*this, asker, id);
  if (holders.empty()) return VE_OK;
  outState = 1;
  // Forget hands the retained bag of the first holder to the caller.
  if (outHolder) *outHolder = holders.front().second.Forget();
  return VE_OK;
}

// Answers {"records": [{"record": id, "holder": {...}}]}. Booleans stay booleans, strings and
// UUIDs become text, and any other value becomes a number through GetReal. Without a store the
// list is empty.
VJSONValue TableImpl::RetainLocksDescription() const {
  auto records = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  BaseImpl* base = Owner();
  if (VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>()) {
    for (const auto& [id, bag] : store->Holders(*this, nullptr)) {
      auto holder = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      for (VIndex i = 0; bag && i < bag->GetAttributesCount(); ++i) {
        VString name;
        const VValueSingle* value = bag->GetNthAttribute(i, &name);
        if (!value) continue;
        if (value->GetValueKind() == VK_BOOLEAN) {
          holder->SetProperty(name, VJSONValue(value->GetBoolean()));
        } else if (value->GetValueKind() == VK_STRING || value->GetValueKind() == VK_UUID) {
          VString text;
          value->GetString(text);
          holder->SetProperty(name, VJSONValue(text));
        } else {
          holder->SetProperty(name, VJSONValue(value->GetReal()));
        }
      }
      auto record = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      record->SetProperty("record", VJSONValue(Real(id)));
      record->SetProperty("holder", VJSONValue(holder.Get()));
      records->Push(VJSONValue(record.Get()));
    }
  }
  auto description = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  description->SetProperty("records", VJSONValue(records.Get()));
  return VJSONValue(description.Get());
}

VJSONValue TableImpl::RetainLocks() const { return RetainLocksDescription(); }

// ---------------------------------------------------------------------------------------------
// Definition locks

bool BaseContextImpl::LockDefinition(const VUUID& table, sLONG field, bool waitForever, VValueBag** outHolder) {
  if (outHolder) *outHolder = nullptr;
  if (IsClosed()) {
    _ThrowError(VE_INVALID_PARAMETER);
    return false;
  }
  BaseImpl::DefinitionLocks& locks = fBase->DefinitionLockTable();
  std::unique_lock<std::mutex> guard(locks.fMutex);
  const auto key = std::make_pair(table, field);
  for (;;) {
    // There is one holder for each (table UUID, field) key, where field 0 stands for the table
    // itself. The holder asking again succeeds at once.
    auto [holder, created] = locks.fHolders.try_emplace(key, this);
    if (created || holder->second == this) return true;
    if (!waitForever) {
      if (outHolder)
        if (CStrataContext* process = holder->second->GetContextOwner()) *outHolder = process->RetainExtraData();
      return false;
    }
    // A context that closes gives its definition locks up, which wakes this wait.
    locks.fReleased.wait(guard);
    // After each wake the lock is tried again; a context closed meanwhile gives up with false.
    if (IsClosed()) return false;
  }
}

bool BaseContextImpl::LockTableDefinition(CStrataTable* table, bool waitForever, VValueBag** outHolder) {
  if (!table) {
    if (outHolder) *outHolder = nullptr;
    _ThrowError(VE_INVALID_PARAMETER);
    return false;
  }
  return LockDefinition(table->GetUUID(), 0, waitForever, outHolder);
}

bool BaseContextImpl::LockFieldDefinition(CStrataField* field, bool waitForever, VValueBag** outHolder) {
  CStrataTable* table = field ? field->GetOwner() : nullptr;
  if (!table) {
    if (outHolder) *outHolder = nullptr;
    _ThrowError(VE_INVALID_PARAMETER);
    return false;
  }
  return LockDefinition(table->GetUUID(), field->GetNumber(), waitForever, outHolder);
}

void BaseContextImpl::UnlockDefinition() {
  BaseImpl::DefinitionLocks& locks = fBase->DefinitionLockTable();
  {
    std::lock_guard<std::mutex> guard(locks.fMutex);
    // Drops all of this context's definition locks. Waiters are woken only when some lock was
    // dropped, after the mutex has been released.
    if (std::erase_if(locks.fHolders, [this](const auto& holder) { return holder.second == this; }) == 0) return;
  }
  locks.fReleased.notify_all();
}

}  // namespace strata_sqlite
