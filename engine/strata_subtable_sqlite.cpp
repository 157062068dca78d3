// Subtable values: the sub-records of a master in memory, their sub-selection and in-memory sort,
// and what the master's save writes with it.
#include "engine/strata_subtable_sqlite.h"

#include <map>
#include <optional>

#include <algorithm>

#include "engine/strata_errors.h"
#include "engine/strata_query.h"
#include "engine/strata_selection_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Every position check in this file answers with this error, and the error carries the position
// that was refused.
VError ThrowPosition(sLONG position) { return ThrowNumbered(VE_DB_RECORD_OUT_OF_RANGE, position); }

// Orders two cells as the sorts do: null first, numbers by value, texts by the collator.
int CompareCells(const Cell& a, const Cell& b, const VCollator* collator) {
  // A null cell sorts before any other cell, and two nulls are equal. For example, with a null and
  // b an int, the result is 0 - 1 = -1, so a comes first.
  if (a.fKind == Cell::kNull || b.fKind == Cell::kNull) return int(b.fKind == Cell::kNull) - int(a.fKind == Cell::kNull);
  // An int and a real are compared as reals. Two ints are compared as integers and do not go
  // through AsReal. Each branch answers -1, 0 or 1.
  if ((a.fKind == Cell::kInt || a.fKind == Cell::kReal) && (b.fKind == Cell::kInt || b.fKind == Cell::kReal)) {
    if (a.fKind == Cell::kInt && b.fKind == Cell::kInt) return a.fInt < b.fInt ? -1 : a.fInt > b.fInt;
    return a.AsReal() < b.AsReal() ? -1 : a.AsReal() > b.AsReal();
  }
  // Texts are stored as UTF-8 and are converted to UTF-16 for the collator. When there is no
  // collator, two texts fall through to the plain byte comparison below.
  if (a.fKind == Cell::kText && b.fKind == Cell::kText && collator) {
    std::u16string left, right;
    AppendUTF8AsUTF16(a.fBytes, left);
    AppendUTF8AsUTF16(b.fBytes, right);
    return collator->CompareString(left.data(), VIndex(left.size()), right.data(), VIndex(right.size()), true);
  }
  // Cells of different kinds that are not both numbers are ordered by their kind's enum value.
  // Cells of the same kind are ordered by their bytes.
  if (a.fKind != b.fKind) return a.fKind < b.fKind ? -1 : 1;
  return a.fBytes.compare(b.fBytes) < 0 ? -1 : a.fBytes == b.fBytes ? 0 : 1;
}

}  // namespace

const FieldImpl* SubTableKeyFor(const TableImpl& master, const FieldImpl& field) {
  // There is no answer without a base, or when the field has no table. The relations are then read
  // under the base's lock.
  BaseImpl* base = master.Owner();
  if (!base || !field.Owner()) return nullptr;
  StLocker<VCriticalSection> locker(base->Lock().fSection);
  // This finds the subtable link whose destination is a field of master and whose source belongs
  // to the same table as field. It answers that source, which is the sub-records' key field.
  for (const auto& relation : base->Relations())
    if (relation->IsSubTableLink() && relation->Destination()->Owner() == &master &&
        relation->Source()->Owner() == field.Owner())
      return relation->Source();
  return nullptr;
}

// The path runs from the master's field, through RetainSubTable, to the relation's source (the key
// field) and then to the table that owns the key. The query asks for key equal to id. If any step
// of the path is missing, the result is VE_OK with outIDs left empty.
VError SubRecordNumbers(TableImpl& table, sLONG field, sLONG8 id, CStrataBaseContext* ctx, std::vector<sLONG8>& outIDs) {
  outIDs.clear();
  auto master = VRefPtr<CStrataField>::Adopt(table.RetainNthField(field));
  auto link = VRefPtr<CStrataRelation>::Adopt(master ? master->RetainSubTable() : nullptr);
  auto key = VRefPtr<CStrataField>::Adopt(link ? link->RetainSource() : nullptr);
  CStrataTable* child = key ? key->GetOwner() : nullptr;
  // A negative id is a master that has no number yet, so no sub-record in the file can point at
  // it.
  if (!child || id < 0) return VE_OK;
  auto query = VRefPtr<CStrataQuery>::Adopt(child->NewQuery());
  // A refused criterion leaves its error as the last error, and that error is passed on.
  if (!query->AddCriteria(key.Get(), kStrataCompare_EqualStrict, VLong8(id))) return GetLastError();
  VError error = VE_OK;
  auto found = VRefPtr<CStrataSelection>::Adopt(child->ExecuteQuery(query.Get(), ctx, nullptr, nullptr, 0, 0, &error));
  if (!found) return error;
  // The numbers are taken from the engine's own selection, in the order the query produced them.
  outIDs = static_cast<SelectionImpl*>(found.Get())->IDs();
  return VE_OK;
}

SubTableValueImpl::SubTableValueImpl(RecordImpl& master, sLONG field) : fMaster(master), fField(field) {
  // The child table and the key's number are resolved once, here. If any step is missing, fChild
  // stays null and every later Load answers VE_DB_NO_SUCH_TABLE.
  auto fieldObject = VRefPtr<CStrataField>::Adopt(master.Table().RetainNthField(field));
  auto link = VRefPtr<CStrataRelation>::Adopt(fieldObject ? fieldObject->RetainSubTable() : nullptr);
  auto key = VRefPtr<CStrataField>::Adopt(link ? link->RetainSource() : nullptr);
  if (auto* keyImpl = dynamic_cast<FieldImpl*>(key.Get())) {
    fChild = VRefPtr<TableImpl>(keyImpl->Owner());
    fKey = keyImpl->GetNumber();
  }
}

SubTableValueImpl::~SubTableValueImpl() = default;

sLONG8 SubTableValueImpl::GetLong8() const {
  // A master with no number yet (a negative ID) reads as 0.
  sLONG8 id = fMaster.GetID();
  return id >= 0 ? id : 0;
}

VError SubTableValueImpl::Load() {
  if (fLoaded) return VE_OK;
  if (!fChild) return _ThrowError(VE_DB_NO_SUCH_TABLE);
  // The sub-records as the master's owner sees them, and held by it.
  BaseContextImpl::ForRecords side(fMaster.Context());
  std::vector<sLONG8> ids;
  // A new master that has no number yet has nothing in the file, so the query is skipped and the
  // value starts empty. A new master that already holds a number (ID ≥ 0) is still queried.
  if (!fMaster.IsNew() || fMaster.GetID() >= 0)
    if (VError error = SubRecordNumbers(fMaster.Table(), fField, fMaster.GetID(), &fMaster.Context(), ids))
      return error;
  // Locked with their master: write access when the master has it.
  sLONG mode = fMaster.IsReadOnly() ? kStrataLoad_ReadOnly : kStrataLoad_Write;
  // The records are gathered in a local vector. If one load fails, fRecords and fLoaded stay as
  // they were, the records already loaded are released on return, and the next call tries again.
  std::vector<VRefPtr<RecordImpl>> records;
  for (sLONG8 id : ids) {
    RecordImpl* record = fMaster.Context().LoadRecord(*fChild, id, mode);
    if (!record) return GetLastError();
    records.push_back(VRefPtr<RecordImpl>::Adopt(record));
  }
  fRecords = std::move(records);
  // After a load, the sub-selection is every sub-record in record order.
  fSelection.clear();
  for (const auto& record : fRecords) fSelection.push_back(record.Get());
  fLoaded = true;
  return VE_OK;
}

sLONG SubTableValueImpl::CountSubRecords(CStrataBaseContext*, bool selectedOnly) {
  // A failed load reads as zero sub-records. The error is not returned from here.
  if (Load()) return 0;
  return sLONG(selectedOnly ? fSelection.size() : fRecords.size());
}

CStrataRecord* SubTableValueImpl::LoadSubRecord(sLONG position, VError* outErr, CStrataBaseContext*,
                                                bool inSubSelection) {
  VError error = Load();
  RecordImpl* found = nullptr;
  if (!error) {
    size_t count = inSubSelection ? fSelection.size() : fRecords.size();
    // Positions run from 1 to count. With 3 sub-records, 0 and 4 are both refused.
    if (position < 1 || size_t(position) > count)
      error = ThrowPosition(position);
    else
      found = inSubSelection ? fSelection[size_t(position - 1)] : fRecords[size_t(position - 1)].Get();
  }
  if (outErr) *outErr = error;
  // The caller gets its own reference. The value keeps holding the same object through fRecords.
  if (found) found->Retain();
  return found;
}

CStrataRecord* SubTableValueImpl::NewSubRecord(VError* outErr, CStrataBaseContext*, bool) {
  VError error = Load();
  RecordImpl* record = nullptr;
  // A read-only master (for example, one held by another context) cannot gain sub-records.
  if (!error && fMaster.IsReadOnly()) error = _ThrowError(VE_DB_RECORD_READ_ONLY);
  if (!error) {
    BaseContextImpl::ForRecords side(fMaster.Context());
    if (!(record = fMaster.Context().NewRecord(*fChild))) error = GetLastError();
  }
  if (outErr) *outErr = error;
  if (!record) return nullptr;
  // fRecords adopts the reference that NewRecord returned. The extra Retain below is the caller's
  // reference.
  fRecords.push_back(VRefPtr<RecordImpl>::Adopt(record));
  fSelection.push_back(record);
  record->Retain();
  return record;
}

VError SubTableValueImpl::DeleteSubRecord(sLONG position, CStrataBaseContext*, bool) {
  if (VError error = Load()) return error;
  // The range is checked before write access, so an out-of-range position reports
  // VE_DB_RECORD_OUT_OF_RANGE even on a read-only master.
  if (position < 1 || size_t(position) > fRecords.size()) return ThrowPosition(position);
  if (fMaster.IsReadOnly()) return _ThrowError(VE_DB_RECORD_READ_ONLY);
  // This copy keeps the record alive after the erase, so its pointer can still be found in
  // fSelection.
  VRefPtr<RecordImpl> record = fRecords[size_t(position - 1)];
  // Only sub-records that exist in the file, or already hold a number, are queued for deletion. A
  // new, unnumbered one simply disappears.
  if (!record->IsNew() || record->GetID() >= 0) fDeleted.push_back(record->GetID());
  fRecords.erase(fRecords.begin() + (position - 1));
  // Every occurrence is removed, because SetSubSelection accepts the same position more than once.
  fSelection.erase(std::remove(fSelection.begin(), fSelection.end(), record.Get()), fSelection.end());
  return VE_OK;
}

VError SubTableValueImpl::SelectAllSubRecords(CStrataBaseContext*) {
  if (VError error = Load()) return error;
  fSelection.clear();
  for (const auto& record : fRecords) fSelection.push_back(record.Get());
  return VE_OK;
}

VError SubTableValueImpl::SetSubSelection(CStrataBaseContext*, const std::vector<sLONG>& positions) {
  if (VError error = Load()) return error;
  std::vector<RecordImpl*> selection;
  for (sLONG position : positions) {
    // The new selection is built aside, so one bad position leaves the current sub-selection
    // untouched. For example, {1, 9} with 3 sub-records changes nothing.
    if (position < 1 || size_t(position) > fRecords.size()) return ThrowPosition(position);
    selection.push_back(fRecords[size_t(position - 1)].Get());
  }
  fSelection = std::move(selection);
  return VE_OK;
}

VError SubTableValueImpl::SortSubRecords(CStrataSortingCriteria* criteria, CStrataBaseContext*) {
  if (VError error = Load()) return error;
  auto* impl = dynamic_cast<SortingCriteriaImpl*>(criteria);
  // The criteria must be the engine's own and must belong to the sub-records' table.
  if (!impl || impl->Table() != fChild.Get()) return _ThrowError(VE_INVALID_PARAMETER);
  // The keys of each sub-record, encoded as the file keeps them.
  BaseImpl* base = fChild->Owner();
  if (!base) return _ThrowError(VE_DB_NO_SUCH_TABLE);
  LayoutPtr layout;
  {
    StLocker<VCriticalSection> locker(base->Lock().fSection);
    // The layout is taken under the base's lock and then used without it.
    layout = fChild->LayoutLocked();
  }
  std::vector<std::pair<RecordImpl*, std::vector<Cell>>> keyed;
  for (RecordImpl* record : fSelection) {
    std::vector<Cell> keys;
    for (const auto& key : impl->Keys()) {
      if (!key.fField || !key.fPath.empty()) return _ThrowError(VE_UNIMPLEMENTED);  // fields only in memory
      int c = layout->ColumnOf(key.fField->GetNumber());
      Cell cell;
      // A field with no column in the layout keeps a default-constructed cell.
      if (c >= 0)
        if (VError error = EncodeValue(layout->fColumns[size_t(c)], record->GetFieldValue(key.fField->GetNumber()), cell))
          return error;
      keys.push_back(std::move(cell));
    }
    keyed.emplace_back(record, std::move(keys));
  }
  VRefPtr<VCollator> collator = CollatorFor(base->GetIntlMgr());
  // The sort is stable, so sub-records with equal keys keep their current order. A descending key
  // flips the test on the comparison. For example, products kiwi, fig and apricot sorted by
  // Product descending come out in that order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    for (size_t k = 0; k < impl->Keys().size(); ++k) {
      int order = CompareCells(a.second[k], b.second[k], collator.Get());
      if (order != 0) return impl->Keys()[k].fAscending ? order < 0 : order > 0;
    }
    return false;
  });
  // keyed was built from fSelection, one entry per record, so the two have the same size.
  for (size_t i = 0; i < keyed.size(); ++i) fSelection[i] = keyed[i].first;
  return VE_OK;
}

bool SubTableValueImpl::IsChanged() const {
  // Nothing can wait for a save before the sub-records were ever loaded.
  if (!fLoaded) return false;
  if (!fDeleted.empty()) return true;
  return std::any_of(fRecords.begin(), fRecords.end(), [](const auto& record) { return record->IsModified(); });
}

VError SubTableValueImpl::Prepare(sLONG8 masterID, std::vector<RecordStore::GroupItem>& group) {
  // A value that was never loaded adds nothing to the group.
  if (!fLoaded) return VE_OK;
  // Deletions go into the group first, carrying the number each removed sub-record had.
  for (sLONG8 id : fDeleted) group.push_back({fChild.Get(), true, false, id, nullptr, nullptr});
  for (const auto& record : fRecords) {
    // A new sub-record receives its number before its row is built.
    if (record->IsNew() && record->GetID() < 0)
      if (VError error = record->ReserveRecordNumber()) return error;
    const VValueSingle* key = record->GetFieldValue(fKey);
    // The key is set when it is missing, null, or points at another master. This covers
    // sub-records created before the master had its number.
    if (!key || key->IsNull() || key->GetLong8() != masterID)
      if (VError error = record->SetLong8(fKey, masterID)) return error;
    // Unmodified sub-records are left out of the group.
    if (!record->IsModified()) continue;
    RowPtr row;
    if (VError error = record->BuildRow(row)) return error;
    group.push_back({fChild.Get(), false, record->IsNew(), record->GetID(), std::move(row), record.Get()});
  }
  return VE_OK;
}

// fDeleted is cleared only here. After a refused save the deletions stay queued and go into the
// next Prepare.
void SubTableValueImpl::DidSave() { fDeleted.clear(); }

// ---------------------------------------------------------------------------------------------
// The record's side

std::vector<SubTableValueImpl*> RecordImpl::ChangedSubTables() const {
  std::vector<SubTableValueImpl*> changed;
  // Only the subtable values with something waiting for a save are answered.
  for (const auto& [field, value] : fSubTables)
    if (value->IsChanged()) changed.push_back(value.get());
  return changed;
}

bool RecordImpl::HasSubTables() const {
  // A subtable field has no column, and its entry in fByField is -2.
  return std::find(fLayout->fByField.begin(), fLayout->fByField.end(), -2) != fLayout->fByField.end();
}

// ---------------------------------------------------------------------------------------------
// The store's groups

VError RecordStore::WriteGroup(std::vector<GroupItem>& items, BaseContextImpl* ctx, bool asTransaction) {
  // The whole group is checked, written and journaled under the store's lock.
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckOpen(true)) return error;
  // Any flush the cache needs happens before the group starts. fFlushHeld is raised only after the
  // checks pass and is lowered again on every path after that.
  if (VError error = FlushIfFull()) return error;
  // Checked whole first: a refusal leaves the cache as it was. The unique values are checked with
  // the group's rows standing for the committed rows of their records, and against each other.
  std::map<TableImpl*, RowsInstead> instead = GroupRows(items);
  for (const GroupItem& item : items) {
    VError error;
    TableState* state = State(*item.fTable, error);
    if (!state) return error;
    if (item.fErase) {
      // A deletion is checked with CheckDeleteLocked only. It has no row to size or to test for
      // uniqueness.
      if (VError deleteError = CheckDeleteLocked(*item.fTable, *state, item.fID, ctx)) return deleteError;
      continue;
    }
    if (VError sizeError = CheckFits(*item.fRow)) return sizeError;
    // Each row is tested against the committed rows, and through instead against the group's other
    // rows. In the unique test, two new rows with the same product refuse each other here, before
    // anything reaches the cache.
    if (VError uniqueError = CheckUnique(*item.fTable, *state, *item.fRow, item.fID, &instead[item.fTable]))
      return uniqueError;
  }
  // A write can still fail (no record number left): what the items before the refusal put in the
  // cache is taken back, so that the group is saved whole or not at all.
  struct Counters {
    sLONG8 fNextRecord, fPendingInserts, fPendingDeletes;
    bool fCountersDirty;
  };
  struct Undo {
    TableState* fState;
    sLONG8 fID;                      // the item's number before its write (-1: a new number)
    std::optional<Pending> fPending;  // its cache entry before the write
    bool fHadLock = false, fLockDeleted = false;
  };
  // try_emplace keeps only the counters seen at a table's first item, which are its values before
  // the group.
  std::map<TableState*, Counters> counters;
  std::vector<Undo> undo;
  const size_t pendingBytes = fPendingBytes;
  ++fFlushHeld;
  VError error = VE_OK;
  for (GroupItem& item : items) {
    TableState* state = State(*item.fTable, error);
    if (!state) break;
    counters.try_emplace(state, Counters{state->fNextRecord, state->fPendingInserts, state->fPendingDeletes,
                                         state->fCountersDirty});
    // The undo entry is made before the write. That way the item whose write fails is undone too.
    Undo& before = undo.emplace_back(Undo{state, item.fID, std::nullopt});
    if (auto pending = state->fPending.find(item.fID); pending != state->fPending.end()) before.fPending = pending->second;
    if (auto lock = state->fLocks.find(item.fID); lock != state->fLocks.end()) {
      before.fHadLock = true;
      before.fLockDeleted = lock->second.fDeleted;
    }
    error = item.fErase ? Delete(*item.fTable, item.fID, ctx)
                        : Write(*item.fTable, item.fIsNew, item.fID, item.fRow, ctx, /*checkUnique=*/false);
    if (error) break;
  }
  // The journal has the group before it is acknowledged; when it cannot take it, the group goes.
  if (!error) error = JournalGroupLocked(items, ctx, asTransaction);
  if (error) {
    // Undo walks backwards over the items that got an entry. When two items touch the same record,
    // the earliest saved state is the last one restored. undo can be shorter than items when a
    // write broke the loop.
    for (size_t i = undo.size(); i-- > 0;) {
      const Undo& before = undo[i];
      TableState& state = *before.fState;
      // For a new record, items[i].fID holds the number the write gave it. The cache entry and
      // lock are found under that number, not under before.fID.
      const sLONG8 written = items[i].fID;  // a new record's number once written
      if (auto pending = state.fPending.find(written); pending != state.fPending.end()) state.fPending.erase(pending);
      if (before.fPending) state.fPending[before.fID] = *before.fPending;
      if (auto lock = state.fLocks.find(written); lock != state.fLocks.end()) {
        if (!before.fHadLock)
          state.fLocks.erase(lock);
        else
          lock->second.fDeleted = before.fLockDeleted;
      }
      // The item gets its number from before the write back, so the caller sees the same group it
      // passed in.
      items[i].fID = before.fID;
    }
    for (const auto& [state, saved] : counters) {
      state->fNextRecord = saved.fNextRecord;
      state->fPendingInserts = saved.fPendingInserts;
      state->fPendingDeletes = saved.fPendingDeletes;
      state->fCountersDirty = saved.fCountersDirty;
    }
    // The byte count of pending data goes back to its value before the group.
    fPendingBytes = pendingBytes;
  }
  // fFlushHeld is lowered whether the group went in or was taken back.
  --fFlushHeld;
  return error;
}

}  // namespace strata_sqlite
