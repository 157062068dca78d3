// The record cache's side of the journal: the data's journal state in its file, the operations
// appended as the cache takes them, and the replay of a journal's operations.
#include <algorithm>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

// ---------------------------------------------------------------------------------------------
// The journal state of the data file

VError RecordStore::LoadJournalStateLocked() {
  // Three stages, each run only while rc is still SQLITE_OK: probe the schema for the journal
  // table, create it with a fresh link when a writable file lacks it, then read its row into the
  // link, path and operation counters. Every SQLite failure, including one during the creation,
  // leaves through fFile->Throw with Doing::kReading.
  Connection& db = fFile->DB();
  Statement st;
  int rc = db.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'q7_journal'", st);
  if (rc == SQLITE_OK) {
    rc = st.Step();
    fJournalTable = rc == SQLITE_ROW;
    // An absent table steps to SQLITE_DONE, which is no error here; only a code other than ROW or
    // DONE stays in rc.
    rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  if (rc == SQLITE_OK && !fJournalTable && IsWritable()) {
    // Files written before the journal get its table, and their data link, at their first
    // writable opening.
    VUUID link;
    // The link is generated before any write, so a failure here returns without touching the file.
    if (VError error = link.Regenerate()) return error;
    // The connection's read is ended before the write transaction begins, as RecordJournalLocked
    // does too.
    db.EndRead();
    Transaction transaction(db);
    rc = transaction.Begin();
    if (rc == SQLITE_OK)
      rc = db.Exec("CREATE TABLE q7_journal(link BLOB, path TEXT NOT NULL DEFAULT '',"
                   " last_operation INTEGER NOT NULL DEFAULT 0)");
    // The new row is given the link alone; path and last_operation take their column defaults.
    if (rc == SQLITE_OK) rc = db.Prepare("INSERT INTO q7_journal(link) VALUES(?1)", st);
    if (rc == SQLITE_OK) {
      st.BindUUID(1, link);
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.Get());
    }
    if (rc == SQLITE_OK) rc = transaction.Commit();
    // fJournalTable turns true only when the commit succeeds; otherwise rc carries the error to
    // the Throw below and the read stage is skipped.
    fJournalTable = rc == SQLITE_OK;
  }
  // Only the first row is read. With no row (DONE) the link, path and counters keep whatever the
  // store held before.
  if (rc == SQLITE_OK && fJournalTable && (rc = db.Prepare("SELECT link, path, last_operation FROM q7_journal", st)) ==
                                              SQLITE_OK) {
    rc = st.Step();
    if (rc == SQLITE_ROW) {
      st.UUID(0, fJournalLink);
      fJournalPath = st.Text(1);
      // Both counters start from the stored value, so right after loading nothing counts as
      // unflushed.
      fLastOperation = fFlushedOperation = st.Int(2);
    }
    rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  return rc == SQLITE_OK ? VE_OK : fFile->Throw(rc, Doing::kReading);
}

VError RecordStore::RecordJournalLocked(const VString& path, const VUUID& link) {
  if (VError error = CheckOpen(true)) return error;
  // The table is created above only on writable files, so a file opened without it has nowhere to
  // record the journal.
  if (!fJournalTable) return _ThrowError(VE_STREAM_NOT_OPENED);
  Connection& db = fFile->DB();
  db.EndRead();
  VError error;
  auto bag = VRefPtr<VValueBag>::Adopt(fFile->RetainDataBag(&error));
  if (!bag) return error;
  {
    auto element = VRefPtr<VValueBag>::Adopt(bag->RetainUniqueElement("journal_file", true));
    // An empty path removes the filepath attribute rather than storing an empty one; the link is
    // written either way.
    if (path.IsEmpty())
      element->RemoveAttribute("filepath");
    else
      element->SetAttribute("filepath", path);
    element->SetAttribute("datalink", link);
  }
  // The q7_journal row and the bag in q7_data change in one transaction, so the file never holds
  // one without the other.
  Transaction transaction(db);
  Statement st;
  int rc = transaction.Begin();
  if (rc == SQLITE_OK) rc = db.Prepare("UPDATE q7_journal SET link = ?1, path = ?2", st);
  if (rc == SQLITE_OK) {
    st.BindUUID(1, link);
    st.BindText(2, path);
    rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.Get());
  }
  if (rc == SQLITE_OK && (rc = db.Prepare("UPDATE q7_data SET extra = ?", st)) == SQLITE_OK) {
    st.BindBag(1, bag.Get());
    rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.Get());
  }
  if (rc == SQLITE_OK) rc = transaction.Commit();
  if (rc != SQLITE_OK) return fFile->Throw(rc, Doing::kWriting);
  // The members change only after the commit, so a failure leaves them matching what the file
  // still holds.
  fJournalPath = path;
  fJournalLink = link;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Operations appended as the cache takes them

void RecordStore::DescribeOperation(const TableState& state, sLONG8 id, sLONG action, const RowImage* row,
                                    BaseContextImpl* ctx, JournalOperation& out) const {
  out.fAction = action;
  // Time is in Unix milliseconds; the counters are the table's as they stand when the operation is
  // described.
  out.fTime = VTime::Now().GetUnixMilliseconds();
  out.fItems = kJournalHasTable | kJournalHasRecord | kJournalHasCounters;
  out.fTable = state.fUUID;
  out.fRecord = id;
  out.fNextRecord = state.fNextRecord;
  out.fNextSequence = state.fNextSequence;
  // The task id goes to fInfoA without a flag of its own; kJournalHasExtra is set only when at
  // least one of the two names was found.
  if (CStrataContext* process = ctx ? ctx->GetContextOwner() : nullptr) {
    auto extra = VRefPtr<VValueBag>::Adopt(process->RetainExtraData());
    if (extra) {
      sLONG8 task = 0;
      if (extra->GetLong8("task_id", task)) out.fInfoA = task;
      for (const char* key : {"user_name", "task_name"}) {
        VString text;
        if (extra->GetString(key, text)) out.fExtra.emplace_back(key, text.ToUTF8());
      }
      if (!out.fExtra.empty()) out.fItems |= kJournalHasExtra;
    }
  }
  // Deletions pass no row and end here, with table, record, counters and context information only.
  if (!row) return;
  out.fItems |= kJournalHasValues;
  // The row's size is clamped to 0x7FFFFFFF before the cast: a 3,000,000,000-byte row records
  // 2147483647.
  out.fInfoB = sLONG(std::min<size_t>(row->Size(), 0x7FFFFFFF));
  const TableLayout& layout = *row->fLayout;
  out.fFields.reserve(layout.fColumns.size());
  for (size_t c = 0; c < layout.fColumns.size(); ++c) {
    const ColumnInfo& column = layout.fColumns[c];
    const CellRef& cell = row->CellAt(c);
    JournalField& field = out.fFields.emplace_back();
    field.fField = column.fField->GetUUID();
    field.fType = column.fType;
    // Bit 1 marks a UUID column, bit 2 a never-null one: a column that is both gets 3.
    field.fFlags = uBYTE((column.fAsUUID ? 1 : 0) | (column.fNeverNull ? 2 : 0));
    field.fCell.fKind = cell.fKind;
    // Only the member matching the cell's kind is copied; the bytes are copied for every kind.
    if (cell.fKind == Cell::kReal)
      field.fCell.fReal = cell.fReal;
    else
      field.fCell.fInt = cell.fInt;
    field.fCell.fBytes.assign(cell.fBytes);
  }
}

VError RecordStore::AppendToJournalLocked(std::vector<JournalOperation>& ops) {
  // Nothing to do without an open journal or with no operations; fLastOperation then stays put.
  if (!fJournal || ops.empty()) return VE_OK;
  if (VError error = fJournal->Append(ops)) return error;
  // fLastOperation advances only after a successful append, to the number the last operation
  // carries once Append returns.
  fLastOperation = ops.back().fNumber;
  return VE_OK;
}

VError RecordStore::JournalGroupLocked(const std::vector<GroupItem>& items, BaseContextImpl* ctx, bool asTransaction) {
  if (!fJournal || items.empty()) return VE_OK;
  std::vector<JournalOperation> ops;
  // Room for every item plus the two transaction markers.
  ops.reserve(items.size() + 2);
  // Markers carry action, time and task id only: no table, record, counters, values or extra.
  auto marker = [&](sLONG action) {
    JournalOperation& op = ops.emplace_back();
    op.fAction = action;
    op.fTime = VTime::Now().GetUnixMilliseconds();
    if (CStrataContext* process = ctx ? ctx->GetContextOwner() : nullptr) {
      auto extra = VRefPtr<VValueBag>::Adopt(process->RetainExtraData());
      sLONG8 task = 0;
      if (extra && extra->GetLong8("task_id", task)) op.fInfoA = task;
    }
  };
  if (asTransaction) marker(kStrataJournal_StartTransaction);
  for (const GroupItem& item : items) {
    const TableState* state = Known(*item.fTable);
    // Items of tables the store does not know, and of tables kept out of the journal, leave no
    // operation.
    if (!state || item.fTable->IsKeptOutOfJournal()) continue;
    sLONG action = item.fErase ? kStrataJournal_DeleteRecord
                   : item.fIsNew ? kStrataJournal_CreateRecord
                                 : kStrataJournal_ModifyRecord;
    DescribeOperation(*state, item.fID, action, item.fErase ? nullptr : item.fRow.get(), ctx, ops.emplace_back());
  }
  // When every item was skipped nothing is appended, not even a lone start marker: with
  // asTransaction and two Scratch items, ops holds just the start marker (size 1) and the group
  // returns here.
  if (ops.size() == (asTransaction ? 1u : 0u)) return VE_OK;  // only tables kept out of the journal
  if (asTransaction) marker(kStrataJournal_Commit);
  return AppendToJournalLocked(ops);
}

// ---------------------------------------------------------------------------------------------
// Replay

VError RecordStore::Replay(const std::vector<ReplayItem>& items, sLONG8 lastOperation) {
  // The staging, the flush and any undo all happen under the store's lock.
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (VError error = CheckOpen(true)) return error;
  // What was saved before goes first, so that the replay's transaction holds the replay alone and
  // a failure can take it back whole.
  if (VError error = FlushLocked()) return error;
  struct Counters {
    sLONG8 fNextRecord, fNextSequence;
    bool fDirty;
  };
  std::map<TableState*, Counters> saved;
  const sLONG8 savedLast = fLastOperation;
  VError error = VE_OK;
  // fFlushHeld is raised only around the staging loop and dropped before the single FlushLocked
  // below.
  ++fFlushHeld;
  for (const ReplayItem& item : items) {
    TableState* state = State(*item.fTable, error);
    // A table State cannot give sets error and stops the staging; the undo below then runs.
    if (!state) break;
    // try_emplace keeps the first value seen for a table, which is its state before the replay
    // touched it.
    saved.try_emplace(state, Counters{state->fNextRecord, state->fNextSequence, state->fCountersDirty});
    // Counters never go back: with fNextRecord 5, an item of id 9 and an item fNextRecord of 7,
    // the table's next record becomes 10.
    state->fNextRecord = std::max({state->fNextRecord, item.fID + 1, item.fNextRecord});
    state->fNextSequence = std::max(state->fNextSequence, item.fNextSequence);
    state->fCountersDirty = true;
    // Rows go in as new ones (INSERT OR REPLACE), deletions as deletions (nothing when absent): the
    // cache's counts are not read before the flush below.
    Pending& entry = state->fPending[item.fID];
    // The replaced row's size is taken off, clamped so fPendingBytes never drops below zero; a
    // later item for the same id overrides an earlier one.
    if (entry.fRow) fPendingBytes -= std::min(fPendingBytes, entry.fRow->Size());
    entry.fState = item.fRow ? Pending::kInsert : Pending::kDelete;
    entry.fRow = item.fRow;
    if (item.fRow) fPendingBytes += item.fRow->Size();
  }
  --fFlushHeld;
  if (!error) {
    // The last operation only moves forward, and is set before the flush.
    fLastOperation = std::max(fLastOperation, lastOperation);
    error = FlushLocked();
  }
  if (error) {
    // Clearing every table's pending work is sound only because the flush at the top left nothing
    // pending but the replay's.
    for (auto& [table, state] : fTables) {
      state->fPending.clear();
      state->fPendingInserts = state->fPendingDeletes = 0;
    }
    for (const auto& [state, counters] : saved) {
      state->fNextRecord = counters.fNextRecord;
      state->fNextSequence = counters.fNextSequence;
      state->fCountersDirty = counters.fDirty;
    }
    fPendingBytes = 0;
    // With counters, pending bytes and last operation restored, the store's state is back to what
    // it was before the call.
    fLastOperation = savedLast;
  }
  return error;
}

}  // namespace strata_sqlite
