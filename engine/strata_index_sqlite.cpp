// Indexes: their objects, the base's creation and deletion calls, the builds in engine tasks, the
// table's pause and resume, and the lookups (FindKey, FindRecordIDByKeys, ScanIndex).
#include "engine/strata_index_sqlite.h"

#include <algorithm>
#include <memory>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_query_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vword_breaker.h"

using namespace kelp;
using namespace strata_keys;
using Locker = StLocker<VCriticalSection>;

namespace strata_sqlite {

namespace {

// Index objects for a base stored in SQLite: creating and deleting them, building their SQL data
// on a background task, and looking up records through them. CreateIndex writes a catalog row
// inside a structure-file transaction, then AdoptIndexesLocked turns the row into an IndexImpl,
// and StartBuildsLocked hands plans to a task whose RunJob makes each SQL index or word table
// under the data file's write gate. BuildEnded settles each plan, dropping a unique index that
// meets duplicate keys and signalling the events waiting on it. The state of an index (waiting,
// building, ready, paused, removed) is read and changed under the catalog lock and the write gate,
// and ReadyIndexesLocked, StopBuildsLocked and CollationChangedLocked move indexes between these
// states as the file opens, closes or changes collation. The lookups (Find, FindKey,
// LoadRecordByKeys, ScanIndex) go through the table's queries and sorts rather than reading the
// SQL index directly.
sLONG KindOf(const VValueBag& canonical) {
  sLONG kind = GetLong(canonical, kIndexKeys, kKind);
  return kind == 0 ? kStrataIndex_Default : kind;
}

// The UUID's string form as UTF-8; SQLName builds every index's SQL name from it.
std::string HexOf(const VUUID& id) {
  VString hex;
  id.GetString(hex);
  return hex.ToUTF8();
}

// Text for indexing means any string field except one of the UUID sub-kind, or a text field; these
// columns are indexed through q7pkey keys, and they are the only ones a keyword index takes.
bool HoldsText(const FieldImpl& field) {
  sLONG type = field.GetType();
  return (type == kStrataField_String && field.GetTextSubKind() != kStrataTextSubKind_UUID) ||
         type == kStrataField_Text;
}

// A field an index of that kind can cover: one of this base, with a column; a keyword index needs
// text.
bool CanIndex(const FieldImpl& field, bool keyword) {
  // A keyword index takes only text fields; any other kind leaves the choice to the field's own
  // IsIndexable.
  if (keyword) return HoldsText(field);
  return field.IsIndexable();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The index object

IndexImpl::IndexImpl(BaseImpl* base, VRefPtr<CatalogLock> lock, VRefPtr<VValueBag> canonical,
                     std::vector<VRefPtr<FieldImpl>> fields)
    : fBase(base),
      fLock(std::move(lock)),
      fUUID(strata_sqlite::GetUUID(*canonical, kUUID)),
      fCanonical(canonical),
      fKind(KindOf(*canonical)),
      fUnique(GetBool(*canonical, kIndexKeys, kUniqueKeys)),
      fFields(std::move(fields)) {}

// Read from the canonical bag on each call, so the name is always the one the catalog row holds.
void IndexImpl::GetName(VString& outName) const { outName = strata_sqlite::GetString(*fCanonical, kIndexKeys, kName); }

// The caller gets one retain per field and must release each one; the output list is cleared
// first.
void IndexImpl::RetainFields(std::vector<CStrataField*>& outFields) const {
  outFields.clear();
  for (const auto& field : fFields) {
    field->Retain();
    outFields.push_back(field.Get());
  }
}

// The first field is the target; an index whose field references matched no field has none, and
// the result is then null.
CStrataField* IndexImpl::RetainTargetField() const {
  if (fFields.empty()) return nullptr;
  fFields.front()->Retain();
  return fFields.front().Get();
}

// "k_" names the word table of a keyword index and "i_" a plain SQL index, each followed by the
// UUID's hex; ReadyIndexesLocked looks for this exact name in sqlite_schema.
std::string IndexImpl::SQLName() const { return (IsKeyword() ? "k_" : "i_") + HexOf(fUUID); }

// A null event is ignored. The list is guarded by the catalog lock because BuildEnded takes it
// from the build task's thread.
void IndexImpl::AddWaiter(VSyncEvent* event) {
  if (!event) return;
  Locker locker(fLock->fSection);
  fWaiters.push_back(VRefPtr<VSyncEvent>(event));
}

// The list is moved out and left empty, so each waiter is handed out, and signalled, by one caller
// only.
std::vector<VRefPtr<VSyncEvent>> IndexImpl::TakeWaiters() {
  Locker locker(fLock->fSection);
  return std::move(fWaiters);
}

void IndexImpl::Discard() {
  // The base pointer is atomic; with no base left there is no catalog to remove the index from.
  BaseImpl* base = fBase.load();
  if (!base) return;
  VString name;
  GetName(name);
  StErrorContextInstaller quiet(false);  // a removed or building index stays as it is
  Locker locker(fLock->fSection);
  if (fState.load() != State::kBuilding && fState.load() != State::kRemoved) base->RemoveIndexLocked(*this);
}

// Builds one query over the table that ANDs an equality criterion per index field, in the index's
// field order, and returns the first found record's ID. Both "not found" and a failure return -1;
// only outErr tells them apart, staying VE_OK when nothing matched.
sLONG8 IndexImpl::Find(const std::vector<const VValueSingle*>& keys, VError* outErr, CStrataBaseContext* ctx,
                       CStrataSelection* filter, const StrataCompareOptions& options) {
  auto fail = [&](VError error) -> sLONG8 {
    if (outErr) *outErr = error;
    return -1;
  };
  if (outErr) *outErr = VE_OK;
  TableImpl* table = Table();
  // Keyword indexes have no keys to match, the key count must equal the field count, and a removed
  // index answers nothing.
  if (!table || IsKeyword() || keys.size() != fFields.size() || fState.load() == State::kRemoved)
    return fail(_ThrowError(VE_INVALID_PARAMETER));
  VRefPtr<CStrataQuery> query = VRefPtr<CStrataQuery>::Adopt(table->NewQuery());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) return fail(_ThrowError(VE_INVALID_PARAMETER));
    if (i > 0) query->AddLogicalOperator(kStrataQuery_And);
    // Plain equality is used only when fLike is set and fDiacritical is not; e.g. fLike true with
    // fDiacritical false gives kStrataCompare_Equal, any other pair gives
    // kStrataCompare_EqualStrict.
    sLONG comparator = options.fDiacritical || !options.fLike ? kStrataCompare_EqualStrict : kStrataCompare_Equal;
    if (!query->AddCriteria(fFields[i].Get(), comparator, *keys[i])) return fail(GetLastError());
  }
  VError error = VE_OK;
  VRefPtr<CStrataSelection> found =
      VRefPtr<CStrataSelection>::Adopt(table->ExecuteQuery(query.Get(), ctx, filter, nullptr, 0, 1, &error));
  // A query that returns no selection but reports no error still fails, with VE_INVALID_PARAMETER.
  if (!found) return fail(error ? error : VE_INVALID_PARAMETER);
  // Position 1 is the first record of the selection.
  return found->IsEmpty() ? -1 : found->GetSelectedRecordID(1, ctx);
}

// After a hit, the record is loaded read-only and the stored value of the first field is copied to
// outKey; if the record or value cannot be had, outKey is left as it was while the ID is still
// returned.
sLONG8 IndexImpl::FindKey(const VValueSingle& key, VError* outErr, CStrataBaseContext* ctx, VValueSingle* outKey,
                          CStrataSelection* filter, const StrataCompareOptions& options) {
  sLONG8 id = Find({&key}, outErr, ctx, filter, options);
  if (id >= 0 && outKey) {
    VRefPtr<CStrataRecord> record = VRefPtr<CStrataRecord>::Adopt(Table()->LoadRecord(id, kStrataLoad_ReadOnly, ctx));
    if (const VValueSingle* stored = record ? record->GetFieldValue(fFields.front()->GetNumber()) : nullptr)
      outKey->FromValue(*stored);
  }
  return id;
}

// The two sLONG arguments are not used, and no filter is applied.
sLONG8 IndexImpl::FindRecordIDByKeys(const std::vector<const VValueSingle*>& keys, VError* outErr,
                                     CStrataBaseContext* ctx, sLONG, sLONG, const StrataCompareOptions& options) {
  return Find(keys, outErr, ctx, nullptr, options);
}

// Tries the context's integer fast path first, then falls back to Find and a load by ID.
CStrataRecord* IndexImpl::LoadRecordByKeys(const std::vector<const VValueSingle*>& keys, sLONG lockMode,
                                           CStrataBaseContext* ctx, VError* outErr) {
  if (outErr) *outErr = VE_OK;
  TableImpl* table = Table();
  if (table && !IsKeyword() && keys.size() == fFields.size() && fState.load() != State::kRemoved) {
    std::vector<sLONG> fields;
    std::vector<sLONG8> values;
    std::vector<ValueKind> kinds;
    for (size_t i = 0; i < keys.size(); ++i) {
      // A null key stops the collection, so the field count falls short of the key count and the
      // fast path is skipped below.
      if (!keys[i] || keys[i]->IsNull()) break;
      fields.push_back(fFields[i]->GetNumber());
      // Every key is taken as a 64-bit integer here, with its value kind sent along so that the
      // context can judge whether the path applies.
      values.push_back(keys[i]->GetLong8());
      kinds.push_back(keys[i]->GetValueKind());
    }
    BaseContextImpl* context = fields.size() == keys.size() ? ContextFor(*table, ctx) : nullptr;
    bool handled = false;
    if (context) {
      VError error = VE_OK;
      RecordImpl* record = context->LoadRecordByIntegers(*table, fields, values, kinds, lockMode, handled, error);
      // When the context does not handle the request, its result is ignored and the general path
      // below runs.
      if (handled) {
        if (outErr) *outErr = error;
        return record;
      }
    }
  }
  VError error = VE_OK;
  // Default compare options are used for the fallback lookup.
  sLONG8 id = Find(keys, &error, ctx, nullptr, {});
  if (outErr) *outErr = error;
  if (id < 0) return nullptr;
  // Find fails for a null table, removed index or keyword index, so the table is non-null when
  // this line runs.
  CStrataRecord* record = table->LoadRecord(id, lockMode, ctx);
  if (!record && outErr) *outErr = GetLastError();
  return record;
}

// Collects the record IDs to scan (the filter's, sorted and without duplicates, or all of the
// table's), sorts them by the index's fields in the asked direction, cuts them to the limit and
// builds a query result from them.
CStrataQueryResult* IndexImpl::ScanIndex(CStrataQueryOptions* options, bool ascending, CStrataBaseContext* ctx,
                                         VError* outErr) {
  auto fail = [&](VError error) -> CStrataQueryResult* {
    if (outErr) *outErr = error;
    return nullptr;
  };
  if (outErr) *outErr = VE_OK;
  TableImpl* table = Table();
  if (!table || IsKeyword() || fState.load() == State::kRemoved) return fail(_ThrowError(VE_INVALID_PARAMETER));
  BaseContextImpl* context = ContextFor(*table, ctx);
  if (!context) return fail(VE_INVALID_PARAMETER);
  // The default options exist only for when the caller passes none.
  auto defaults = VRefPtr<CStrataQueryOptions>::Adopt(new QueryOptionsImpl);
  const CStrataQueryOptions& settings = options ? *options : *defaults;
  std::vector<sLONG8> ids;
  if (CStrataSelection* filter = settings.GetFilter()) {
    auto* impl = dynamic_cast<SelectionImpl*>(filter);
    // The filter must be this engine's selection over the same table.
    if (!impl || impl->Table() != table) return fail(_ThrowError(VE_INVALID_PARAMETER));
    ids = impl->IDs();
    std::sort(ids.begin(), ids.end());
    // Duplicates are dropped after sorting; e.g. filter IDs [5, 3, 5] become [3, 5].
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else {
    VError error = VE_OK;
    VRefPtr<CStrataSelection> all = VRefPtr<CStrataSelection>::Adopt(table->SelectAllRecords(ctx, &error));
    if (!all) return fail(error);
    // The cast relies on SelectAllRecords returning this engine's selection.
    ids = static_cast<SelectionImpl*>(all.Get())->IDs();
  }
  auto sorted = VRefPtr<SelectionImpl>::Adopt(new SelectionImpl(VRefPtr<TableImpl>(table), kStrataSelection_Array));
  // The swap moves the IDs into the new selection without copying them.
  sorted->IDs().swap(ids);
  VRefPtr<CStrataSortingCriteria> criteria = VRefPtr<CStrataSortingCriteria>::Adopt(table->NewSortingCriteria());
  for (const auto& field : fFields)
    if (!criteria->AddCriteria(field.Get(), nullptr, ascending)) return fail(GetLastError());
  if (!sorted->SortSelection(criteria.Get(), nullptr, ctx)) return fail(GetLastError());
  sLONG limit = settings.GetLimit();
  // A limit of zero or less keeps every ID; e.g. a limit of 10 over 25 sorted IDs keeps the first
  // 10 in sort order.
  if (limit > 0 && sorted->IDs().size() > size_t(limit)) sorted->IDs().resize(size_t(limit));
  return MakeQueryResult(*table, ctx, context, settings, std::move(sorted->IDs()));
}

// ---------------------------------------------------------------------------------------------
// Words

void KeywordsOf(std::string_view text, const std::string& locale, const VCollator& collator,
                std::vector<std::string>& outWords) {
  // Splits the text into words for the locale and keeps each word once: a word the collator finds
  // equal to one already kept is dropped, and the rest come out as UTF-8 in first-seen order. Each
  // word is compared against every kept word, so the cost grows with the square of the distinct
  // words.
  outWords.clear();
  std::u16string utf16;
  AppendUTF8AsUTF16(text, utf16);
  std::vector<std::pair<VIndex, VIndex>> ranges;
  SplitWords(utf16, locale, ranges);
  std::vector<std::u16string_view> kept;
  for (auto [start, end] : ranges) {
    // The views point into utf16, which outlives kept since both are local to this call.
    std::u16string_view word(utf16.data() + start, size_t(end - start));
    bool seen = std::any_of(kept.begin(), kept.end(), [&](std::u16string_view other) {
      return collator.EqualString(word.data(), VIndex(word.size()), other.data(), VIndex(other.size()), true);
    });
    if (seen) continue;
    kept.push_back(word);
    std::string utf8;
    AppendUTF16AsUTF8(word, utf8);
    outWords.push_back(std::move(utf8));
  }
}

// ---------------------------------------------------------------------------------------------
// Builds

namespace {

// Everything a build task needs: references that keep the base and data file alive while the task
// runs, a copy of the international settings so the collation stays fixed for the whole build, and
// one plan per index.
struct BuildJob {
  VRefPtr<BaseImpl> fBase;
  VRefPtr<StrataFile> fFile;
  StrataIntlSettings fIntl;
  std::vector<IndexBuildPlan> fPlans;
};

// The key is created once on first use and then shared by every build task.
VTaskDataKey JobKey() {
  static const VTaskDataKey key = VTask::CreateDataKey();
  return key;
}

// The SQL that makes the index (and, for a word table, its own indexes).
std::string CreationSQL(const IndexBuildPlan& plan) {
  // For a keyword index: a word table of (word, rec) rows with indexes on q7pkey(word) and on rec,
  // then a DELETE so a table left from before is refilled from empty. Otherwise one SQL index over
  // the data table, e.g. CREATE UNIQUE INDEX IF NOT EXISTS "i_<hex>" ON "data"(q7pkey("a"), "b")
  // for a text field a and a non-text field b.
  const IndexImpl& index = *plan.fIndex;
  std::string name = index.SQLName();
  if (index.IsKeyword())
    return "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(name) + "(word TEXT NOT NULL, rec INTEGER NOT NULL);" +
           "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name + "_word") + " ON " + QuoteIdentifier(name) +
           "(q7pkey(word));" + "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name + "_rec") + " ON " +
           QuoteIdentifier(name) + "(rec);" + "DELETE FROM " + QuoteIdentifier(name) + ";";
  std::string sql = std::string("CREATE ") + (index.IsUnique() ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                    QuoteIdentifier(name) + " ON " + QuoteIdentifier(plan.fDataTable) + "(";
  for (size_t i = 0; i < plan.fColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    // Texts by their keys at the collation's first level: the language's equality, and an order
    // that narrows the ranges of the collation. (A COLLATE q7 index would keep SQLite tools from
    // reading the table at all.)
    sql += plan.fTexts[i] ? "q7pkey(" + QuoteIdentifier(plan.fColumns[i]) + ")" : QuoteIdentifier(plan.fColumns[i]);
  }
  return sql + ")";
}

// Fills a word table from the data table.
int FillWords(Connection& db, const IndexBuildPlan& plan, const std::string& locale, const VCollator& collator) {
  // Reads the record ID and the first column of every row whose value is text, and inserts one
  // (word, rec) row per distinct word. The read ending with SQLITE_DONE counts as success; any
  // other code is returned as the failure.
  Statement read, insert;
  int rc = db.Prepare("SELECT rec, " + QuoteIdentifier(plan.fColumns.front()) + " FROM " +
                          QuoteIdentifier(plan.fDataTable) + " WHERE typeof(" + QuoteIdentifier(plan.fColumns.front()) +
                          ") = 'text'", read);
  if (rc == SQLITE_OK)
    rc = db.Prepare("INSERT INTO " + QuoteIdentifier(plan.fIndex->SQLName()) + "(word, rec) VALUES(?1, ?2)", insert);
  std::vector<std::string> words;
  // The loop ends on a failed prepare, at the end of the rows, on a read error or after a failed
  // insert.
  while (rc == SQLITE_OK && (rc = read.Step()) == SQLITE_ROW) {
    sLONG8 id = read.Int(0);
    KeywordsOf(read.Blob(1), locale, collator, words);
    // Reset so that a row with no words lets the loop go on.
    rc = SQLITE_OK;
    for (const std::string& word : words) {
      insert.BindText(1, std::string_view(word));
      insert.BindInt(2, id);
      rc = insert.Step();
      // Each insert is reset after its step so it can be bound again for the next word.
      insert.Reset();
      // A failed insert leaves rc not OK, which also ends the outer loop.
      if (rc != SQLITE_DONE) break;
      rc = SQLITE_OK;
    }
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Builds the job's indexes one after the other, each on a connection of its own. Each build changes
// the file under the file's write gate, so that the store's flushes wait for it rather than meet a
// busy file; the index is ready before the gate opens again. The connection lives only inside the
// gate and only for an index still to build: once a close has stopped the builds (under the gate),
// no connection of a build is left on the file, which the close must find alone to fold its
// write-ahead log into it.
void RunJob(BuildJob& job) {
  // The collator can be null; a keyword build then fails with SQLITE_ERROR rather than filling
  // words.
  VRefPtr<VCollator> collator = CollatorFor(job.fIntl);
  std::string locale = job.fIntl.fCollationLocale.ToUTF8();
  for (IndexBuildPlan& plan : job.fPlans) {
    VError error = VE_OK;
    {
      // The gate is taken per index, not for the whole job, so the store's flushes can run between
      // two builds.
      std::lock_guard<std::recursive_mutex> gate(job.fFile->WriteGate());
      // Checked under the gate because StopBuildsLocked changes building states under the same
      // gate.
      if (plan.fIndex->GetState() != IndexImpl::State::kBuilding) {
        // Removed, paused or stopped by a close while it waited: nothing to build.
      } else {
        Connection db;
        int rc = db.Open(job.fFile->SystemPath(), SQLITE_OPEN_READWRITE);
        if (rc == SQLITE_OK) rc = RegisterCollation(db.Get(), job.fIntl);
        // Checkpoints are the working connection's alone: a backup lock holds them, so that the main
        // file stays as the lock found it while a backup reads it.
        if (rc == SQLITE_OK) rc = db.Exec("PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0");
        // BEGIN IMMEDIATE takes the write lock at once, before any schema change is made.
        if (rc == SQLITE_OK) rc = db.Exec("BEGIN IMMEDIATE");
        // Records whether a transaction is open, so ROLLBACK runs only then.
        bool begun = rc == SQLITE_OK;
        if (rc == SQLITE_OK) rc = db.Exec(CreationSQL(plan));
        if (rc == SQLITE_OK && plan.fIndex->IsKeyword())
          rc = collator ? FillWords(db, plan, locale, *collator) : SQLITE_ERROR;
        if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
        if (rc == SQLITE_OK) {
          // The index becomes ready while the gate is still held.
          plan.fIndex->SetState(IndexImpl::State::kReady);
        } else {
          VString name;
          plan.fIndex->GetName(name);
          // The mask keeps the primary result code, so an extended constraint code still counts;
          // on a unique index it means the existing rows hold duplicate keys.
          if ((rc & 0xFF) == SQLITE_CONSTRAINT && plan.fIndex->IsUnique()) {
            error = ThrowNamed(VE_DB_DUPLICATE_KEYS, name);
          } else {
            error = ThrowSQLiteError(rc, Doing::kWriting, job.fFile->GetPath(),
                                     db.IsOpen() ? db.ErrorMessage() : sqlite3_errstr(rc), {{"name", name}});
          }
          if (begun) db.Exec("ROLLBACK");
        }
        db.Close();
      }
    }
    // Called for every plan, including one skipped above, which gets VE_OK, so each plan counted
    // in fBuilds is settled once. The call is made outside the gate.
    job.fBase->BuildEnded(*plan.fIndex, error);
  }
}

// Takes ownership of the job from the task's data and clears the slot, so the job is deleted when
// the entry returns; a task without a job does nothing.
sLONG BuildEntry(VTask* task) {
  std::unique_ptr<BuildJob> job(static_cast<BuildJob*>(task->GetData(JobKey())));
  task->SetData(JobKey(), nullptr);
  if (job) RunJob(*job);
  return 0;
}

}  // namespace

// An empty list means every waiting index. Without an open, writable data file and a store,
// nothing changes and the indexes stay as they were. Each planned index becomes building with its
// error cleared and adds one to fBuilds, which BuildEnded takes off again.
void BaseImpl::StartBuildsLocked(std::vector<IndexImpl*> indexes) {
  if (indexes.empty())
    for (const auto& index : fIndexObjects)
      if (index->GetState() == IndexImpl::State::kWaiting) indexes.push_back(index.Get());
  StrataFile* file = DataFile();
  if (indexes.empty() || !file || !file->IsOpen() || !file->IsWritable() || !StoreLocked()) return;
  auto job = std::make_unique<BuildJob>();
  job->fBase = VRefPtr<BaseImpl>(this);
  job->fFile = VRefPtr<StrataFile>(file);
  job->fIntl = fIntl;
  for (IndexImpl* index : indexes) {
    TableImpl* table = index->Table();
    // An index with no table is skipped and keeps its state.
    if (!table) continue;
    IndexBuildPlan plan;
    plan.fIndex = VRefPtr<IndexImpl>(index);
    plan.fDataTable = table->DataTableName();
    for (const auto& field : index->Fields()) {
      plan.fColumns.push_back(field->ColumnName());
      plan.fTexts.push_back(HoldsText(*field));
    }
    index->SetState(IndexImpl::State::kBuilding);
    index->SetBuildError(VE_OK);
    ++fBuilds;
    job->fPlans.push_back(std::move(plan));
  }
  if (job->fPlans.empty()) return;
  // Unique keys are checked against the file by every save from now on; saves waiting in the
  // cache reach the file first, so that the build meets them.
  if (RecordStore* store = StoreLocked()) {
    StErrorContextInstaller quiet(false);
    store->Flush();
  }
  // A copy, since the job itself passes to the task and may be gone by the time a failure is
  // handled here.
  std::vector<IndexBuildPlan> plans = job->fPlans;  // for the failure below
  auto task = VRefPtr<VTask>::Adopt(new VTask(nullptr, 0, eTaskStylePreemptive, &BuildEntry));
  task->SetName(VString("Index builder"));
  task->SetData(JobKey(), job.get());
  // Released before Run so the task can own the job; if the task never starts, the data slot is
  // cleared and the job deleted here.
  BuildJob* started = job.release();
  // A task that cannot start puts each index back to waiting and settles it through BuildEnded
  // with VE_TASK_CANNOT_START, which keeps fBuilds balanced and signals the waiters.
  if (!task->Run()) {
    task->SetData(JobKey(), nullptr);
    delete started;
    for (IndexBuildPlan& plan : plans) {
      plan.fIndex->SetState(IndexImpl::State::kWaiting);
      BuildEnded(*plan.fIndex, VE_TASK_CANNOT_START);
    }
  }
}

// Under the catalog lock: records the error, returns a still-building index to waiting, and
// removes a unique index that met duplicate keys after leaving a warning that names its index,
// table and fields. Waiters are signalled after the lock is released.
void BaseImpl::BuildEnded(IndexImpl& index, VError error) {
  std::vector<VRefPtr<VSyncEvent>> waiters;
  {
    Locker locker(fLock->fSection);
    if (error) {
      index.SetBuildError(error);
      // The state is checked because a stop may already have moved the index out of building.
      if (index.GetState() == IndexImpl::State::kBuilding) index.SetState(IndexImpl::State::kWaiting);
      // A unique index over duplicate keys cannot stand: it goes, with a warning for the program.
      if (error == VE_DB_DUPLICATE_KEYS && index.GetState() != IndexImpl::State::kRemoved) {
        auto warning = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
        VString name, tableName;
        index.GetName(name);
        if (TableImpl* table = index.Table()) table->GetName(tableName);
        auto fields = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
        for (const auto& field : index.Fields()) {
          VString fieldName;
          field->GetName(fieldName);
          fields->Push(VJSONValue(fieldName));
        }
        warning->SetProperty(VString("index"), VJSONValue(name));
        warning->SetProperty(VString("table"), VJSONValue(tableName));
        warning->SetProperty(VString("fields"), VJSONValue(fields.Get()));
        // The error is kept as its number, stored as a JSON real.
        warning->SetProperty(VString("error"), VJSONValue(Real(NumberOfError(error))));
        fWarnings.push_back(VJSONValue(warning.Get()));
        StErrorContextInstaller quiet(false);
        RemoveIndexLocked(index);
      }
    }
    // Every build settled here lowers the count, whether it succeeded or not.
    --fBuilds;
    // The file's schema changed (an index made, or gone again): the statements kept before it go.
    if (RecordStore* store = StoreLocked()) store->DropCachedStatements();
  }
  for (auto& event : index.TakeWaiters()) event->Signal();
}

// Null when there are no warnings, otherwise a new array holding each one; the stored warnings are
// not cleared.
VJSONValue BaseImpl::RetainIndexingWarnings() const {
  Locker locker(fLock->fSection);
  if (fWarnings.empty()) return VJSONValue(JSON_null);
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (const VJSONValue& warning : fWarnings) array->Push(warning);
  return VJSONValue(array.Get());
}

// ---------------------------------------------------------------------------------------------
// The catalog of indexes

void BaseImpl::AdoptIndexesLocked() {
  // Only catalog entries past those already adopted get an object, so fIndexObjects and fIndexes
  // stay aligned position by position.
  for (size_t i = fIndexObjects.size(); i < fIndexes.size(); ++i) {
    const VValueBag& bag = *fIndexes[i];
    std::vector<VRefPtr<FieldImpl>> fields;
    if (const VBagArray* refs = bag.GetElements(VString(kFieldRef))) {
      for (const auto& ref : *refs) {
        // Each field reference is resolved by UUID across all tables; a reference that matches no
        // field is dropped from the list.
        VUUID id = strata_sqlite::GetUUID(*ref, kUUID);
        for (const auto& table : fTables)
          if (FieldImpl* field = table ? table->FieldByUUID(id) : nullptr) fields.push_back(VRefPtr<FieldImpl>(field));
      }
    }
    fIndexObjects.push_back(VRefPtr<IndexImpl>::Adopt(new IndexImpl(this, fLock, fIndexes[i], std::move(fields))));
  }
}

// Only enforced indexes of the given table.
std::vector<IndexImpl*> BaseImpl::IndexesOfLocked(const TableImpl& table) const {
  std::vector<IndexImpl*> found;
  for (const auto& index : fIndexObjects)
    if (index->Enforced() && index->Table() == &table) found.push_back(index.Get());
  return found;
}

// True when an enforced, non-keyword index of the field's table has this field as its first field.
bool BaseImpl::HasIndexLeadingWithLocked(const FieldImpl& field) const {
  for (const auto& index : fIndexObjects)
    if (index->Enforced() && index->Table() == field.Owner() && !index->IsKeyword() &&
        index->Fields().front().Get() == &field)
      return true;
  return false;
}

// Validates the fields, answers an identical existing index as it is, picks or checks the name,
// writes the catalog row and structure stamp in one transaction, adopts the new object and starts
// its build.
VError BaseImpl::CreateIndex(const std::vector<CStrataField*>& fields, sLONG kind, bool unique, const VString* name,
                             CStrataIndex** outIndex, VSyncEvent* event) {
  if (outIndex) *outIndex = nullptr;
  Locker locker(fLock->fSection);
  if (VError error = CheckCanChangeStructure()) return error;
  // Kind 0 means the default kind.
  if (kind == 0) kind = kStrataIndex_Default;
  const bool keyword = kind == kStrataIndex_Keyword;
  // A keyword index takes exactly one field, and any kind below the keyword kind is refused.
  if (fields.empty() || (keyword && fields.size() != 1) || kind < kStrataIndex_Keyword)
    return _ThrowError(VE_INVALID_PARAMETER);
  std::vector<VRefPtr<FieldImpl>> impls;
  TableImpl* table = nullptr;
  for (CStrataField* field : fields) {
    auto* impl = dynamic_cast<FieldImpl*>(field);
    TableImpl* owner = impl ? impl->Owner() : nullptr;
    // Each field must belong to a table of this base.
    if (!owner || owner->Owner() != this) return _ThrowError(VE_INVALID_PARAMETER);
    VString fieldName;
    impl->GetName(fieldName);
    // All fields must come from one table and be indexable for the kind asked.
    if ((table && owner != table) || !CanIndex(*impl, keyword)) return ThrowNamed(VE_DB_NOT_INDEXABLE, fieldName);
    table = owner;
    impls.push_back(VRefPtr<FieldImpl>(impl));
  }
  // The same index asked again is answered as it stands.
  for (const auto& index : fIndexObjects) {
    // A match needs the same kind, the same uniqueness (forced off for keyword) and the same
    // fields in the same order.
    if (!index->Enforced() || index->GetKind() != kind || index->IsUnique() != (unique && !keyword) ||
        index->Fields() != impls)
      continue;
    if (outIndex) {
      index->Retain();
      *outIndex = index.Get();
    }
    if (event) {
      // A waiter on a build still running is kept until the build ends; otherwise the event is
      // signalled at once.
      if (index->GetState() == IndexImpl::State::kBuilding)
        index->AddWaiter(event);
      else
        event->Signal();
    }
    return VE_OK;
  }
  VString indexName = name ? *name : VString();
  if (indexName.IsEmpty()) {
    // Named after its table and fields, made unique with a number when needed.
    VString base;
    table->GetName(base);
    for (const auto& field : impls) {
      VString fieldName;
      field->GetName(fieldName);
      base += VString("_");
      base += fieldName;
    }
    if (keyword) base += VString("_keywords");
    indexName = base;
    // For table "Person" with fields "name" and "city" the first choice is "Person_name_city",
    // then "Person_name_city_2", "Person_name_city_3", and so on until no enforced index uses it.
    for (sLONG n = 2;; ++n) {
      bool used = std::any_of(fIndexObjects.begin(), fIndexObjects.end(), [&](const auto& index) {
        VString other;
        index->GetName(other);
        return index->Enforced() && other.EqualTo(indexName);
      });
      if (!used) break;
      indexName = base;
      indexName += VString("_");
      indexName.AppendLong(n);
    }
  } else {
    for (const auto& index : fIndexObjects) {
      VString other;
      index->GetName(other);
      // An explicit name that an enforced index already uses is refused, not made unique.
      if (index->Enforced() && other.EqualTo(indexName)) return ThrowNamed(VE_DB_NAME_ALREADY_USED, indexName);
    }
  }

  VRefPtr<VValueBag> canonical = VRefPtr<VValueBag>::Adopt(new VValueBag);
  VUUID uuid;
  // A fresh UUID for the new index.
  if (VError error = uuid.Regenerate()) return error;
  SetUUID(*canonical, kUUID, uuid);
  SetString(*canonical, kIndexKeys, kName, indexName);
  SetLong(*canonical, kIndexKeys, kKind, kind);
  SetBool(*canonical, kIndexKeys, kUniqueKeys, unique && !keyword);
  for (const auto& field : impls) {
    auto ref = VRefPtr<VValueBag>::Adopt(new VValueBag);
    SetUUID(*ref, kUUID, field->GetUUID());
    canonical->AddElement(VString(kFieldRef), ref.Get());
  }
  {
    Transaction transaction(fStructureFile->DB());
    int rc = transaction.Begin();
    VError error = rc == SQLITE_OK ? VE_OK : fStructureFile->Throw(rc, Doing::kWriting);
    sLONG previousStamp = fStamp;
    if (!error) error = WriteIndexRow(*canonical);
    if (!error) error = BumpStructureStamp();
    if (!error && (rc = transaction.Commit()) != SQLITE_OK) error = fStructureFile->Throw(rc, Doing::kWriting);
    if (error) {
      // The stamp is restored because BumpStructureStamp may have moved it before the commit
      // failed.
      fStamp = previousStamp;
      return error;
    }
  }
  fIndexes.push_back(canonical);
  // With the row appended, adoption creates exactly the new object, which lands at the back.
  AdoptIndexesLocked();
  IndexImpl* index = fIndexObjects.back().Get();
  index->AddWaiter(event);
  if (outIndex) {
    index->Retain();
    *outIndex = index;
  }
  // Starts the build at once when a writable data file is open.
  StartBuildsLocked({index});
  // No data open (or a read-only one): the index waits for the next writable opening.
  if (index->GetState() == IndexImpl::State::kWaiting)
    for (auto& waiter : index->TakeWaiters()) waiter->Signal();
  return VE_OK;
}

void BaseImpl::ReadyIndexesLocked() {
  // Attaches the store to this base first, whether or not any index needs readying.
  if (RecordStore* store = StoreLocked()) store->AttachBaseLocked(this);
  StrataFile* file = DataFile();
  if (fIndexObjects.empty() || !file || !file->IsOpen()) return;
  std::vector<std::string> existing;
  Statement st;
  // The names of every SQL table and index in the data file; if the read fails the list stays
  // empty and each index is treated as not built.
  if (file->DB().Prepare("SELECT name FROM sqlite_schema WHERE type IN ('index', 'table')", st) == SQLITE_OK)
    while (st.Step() == SQLITE_ROW) existing.push_back(st.Text(0).ToUTF8());
  for (const auto& index : fIndexObjects) {
    IndexImpl::State state = index->GetState();
    if (state == IndexImpl::State::kBuilding || state == IndexImpl::State::kRemoved) continue;
    bool built = std::find(existing.begin(), existing.end(), index->SQLName()) != existing.end();
    // The state follows what the file holds, so a paused index whose SQL data was dropped comes
    // back as waiting and is built again below.
    index->SetState(built ? IndexImpl::State::kReady : IndexImpl::State::kWaiting);
  }
  StartBuildsLocked();
}

// Only needed while builds are counted.
void BaseImpl::StopBuildsLocked() {
  StrataFile* file = DataFile();
  if (!file || fBuilds.load() == 0) return;
  // Under the gate no build is writing: those not done yet find their index no longer building.
  std::lock_guard<std::recursive_mutex> gate(file->WriteGate());
  // The current build, if any, has finished (and its index is ready) once the gate is held; each
  // remaining planned index is set back to waiting, so RunJob skips it and still settles it
  // through BuildEnded.
  for (const auto& index : fIndexObjects)
    if (index->GetState() == IndexImpl::State::kBuilding) index->SetState(IndexImpl::State::kWaiting);
}

void BaseImpl::CollationChangedLocked() {
  // The keys of texts follow the collation: the indexes that hold them are made again.
  std::vector<IndexImpl*> rebuilt;
  // An index is affected when it is a keyword index or any of its fields holds text.
  for (const auto& index : fIndexObjects) {
    bool texts = index->IsKeyword();
    for (const auto& field : index->Fields()) texts = texts || HoldsText(*field);
    IndexImpl::State state = index->GetState();
    // Removed and paused indexes are left alone; paused ones are rebuilt later when resumed.
    if (!texts || state == IndexImpl::State::kRemoved || state == IndexImpl::State::kPaused) continue;
    StErrorContextInstaller quiet(false);
    // A building index is not touched, and one whose data could not be dropped keeps its state.
    if (state != IndexImpl::State::kBuilding && DropIndexDataLocked(*index) == VE_OK) {
      index->SetState(IndexImpl::State::kWaiting);
      rebuilt.push_back(index.Get());
    }
  }
  if (RecordStore* store = StoreLocked()) store->AttachBaseLocked(this);
  if (!rebuilt.empty()) StartBuildsLocked(rebuilt);
}

VError BaseImpl::DropIndexDataLocked(IndexImpl& index) {
  StrataFile* file = DataFile();
  // Without an open, writable data file nothing is dropped and the call succeeds.
  if (!file || !file->IsOpen() || !file->IsWritable()) return VE_OK;
  Transaction transaction(file->DB());
  int rc = transaction.Begin();
  std::string kind = index.IsKeyword() ? "TABLE" : "INDEX";
  // Cached statements are dropped before the DROP, since some of them read this index or word
  // table.
  if (RecordStore* store = StoreLocked()) store->DropCachedStatements();  // those that read the index
  if (rc == SQLITE_OK) rc = file->DB().Exec("DROP " + kind + " IF EXISTS " + QuoteIdentifier(index.SQLName()));
  if (rc == SQLITE_OK) rc = transaction.Commit();
  return rc == SQLITE_OK ? VE_OK : file->Throw(rc, Doing::kWriting);
}

// Order: the SQL data is dropped, the catalog row deleted, then the object and its bag leave the
// aligned vectors at the same position. Any error returns before the in-memory removal. Holders of
// a reference keep the object, whose removed state makes every lookup fail.
VError BaseImpl::RemoveIndexLocked(IndexImpl& index) {
  if (VError error = CheckCanChangeStructure()) return error;
  if (VError error = DropIndexDataLocked(index)) return error;
  if (VError error = DeleteCatalogRow("q7_index", index.UUID())) return error;
  for (size_t i = 0; i < fIndexObjects.size(); ++i) {
    if (fIndexObjects[i].Get() != &index) continue;
    fIndexObjects.erase(fIndexObjects.begin() + ptrdiff_t(i));
    fIndexes.erase(fIndexes.begin() + ptrdiff_t(i));
    break;
  }
  index.SetState(IndexImpl::State::kRemoved);
  return VE_OK;
}

// Collects the enforced indexes that match, with references so removal cannot destroy them
// mid-loop. A matching index that is still building refuses the whole deletion before anything is
// removed. Removal stops at the first failure, and indexes already removed stay removed. The event
// is signalled only on success, outside the lock, including when nothing matched and none had to
// be found.
VError BaseImpl::DeleteIndexes(const std::function<bool(const IndexImpl&)>& match, bool mustFind, const VString& name,
                               VSyncEvent* event) {
  VError error = VE_OK;
  {
    Locker locker(fLock->fSection);
    if ((error = CheckCanChangeStructure())) return error;
    std::vector<VRefPtr<IndexImpl>> chosen;
    for (const auto& index : fIndexObjects)
      if (index->Enforced() && match(*index)) chosen.push_back(index);
    if (chosen.empty() && mustFind) return ThrowNamed(VE_DB_NO_SUCH_INDEX, name);
    for (const auto& index : chosen) {
      if (index->GetState() != IndexImpl::State::kBuilding) continue;
      VString indexName;
      index->GetName(indexName);
      return ThrowNamed(VE_DB_INDEX_BUILDING, indexName);
    }
    for (const auto& index : chosen)
      if ((error = RemoveIndexLocked(*index))) break;
  }
  if (event && !error) event->Signal();
  return error;
}

// ---------------------------------------------------------------------------------------------
// The base's calls

VError BaseImpl::CreateIndexOnOneField(CStrataField* field, sLONG kind, bool unique, VProgressIndicator*, sLONG,
                                       const VString* name, CStrataIndex** outIndex, sLONG, VSyncEvent* event,
                                       CStrataBaseContext*) {
  // The progress, the extra numbers and the context are not used.
  return CreateIndex({field}, kind, unique, name, outIndex, event);
}

VError BaseImpl::CreateIndexOnMultipleFields(const std::vector<CStrataField*>& fields, sLONG kind, bool unique,
                                             VProgressIndicator*, const VString* name, CStrataIndex** outIndex, sLONG,
                                             VSyncEvent* event, CStrataBaseContext*) {
  // Keyword indexes have their own call and are refused here.
  if (kind == kStrataIndex_Keyword) return _ThrowError(VE_INVALID_PARAMETER);
  return CreateIndex(fields, kind, unique, name, outIndex, event);
}

VError BaseImpl::CreateKeywordIndexOnOneField(CStrataField* field, VProgressIndicator*, const VString* name,
                                              CStrataIndex** outIndex, sLONG, VSyncEvent* event, CStrataBaseContext*) {
  // A keyword index is never unique.
  return CreateIndex({field}, kStrataIndex_Keyword, false, name, outIndex, event);
}

VError BaseImpl::DeleteIndexOnOneField(CStrataField* field, VProgressIndicator*, sLONG, VSyncEvent* event,
                                       CStrataBaseContext*) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  if (!impl) return _ThrowError(VE_INVALID_PARAMETER);
  return DeleteIndexes(
      [impl](const IndexImpl& index) {
        // Only a single-field, non-keyword index on exactly this field matches; composite indexes
        // led by it stay.
        return !index.IsKeyword() && index.Fields().size() == 1 && index.Fields().front().Get() == impl;
      },
      false, VString(), event);
}

VError BaseImpl::DeleteKeywordIndexOnOneField(CStrataField* field, VProgressIndicator*, VSyncEvent* event,
                                              CStrataBaseContext*) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  if (!impl) return _ThrowError(VE_INVALID_PARAMETER);
  return DeleteIndexes(
      [impl](const IndexImpl& index) { return index.IsKeyword() && index.Fields().front().Get() == impl; }, false,
      VString(), event);
}

VError BaseImpl::DeleteIndexByName(const VString& name, VProgressIndicator*, sLONG, CStrataBaseContext*) {
  // Names are compared with EqualTo; a name that matches no enforced index is an error here.
  return DeleteIndexes(
      [&name](const IndexImpl& index) {
        VString other;
        index.GetName(other);
        return other.EqualTo(name);
      },
      true, name, nullptr);
}

VError BaseImpl::RetainIndexes(std::vector<CStrataIndex*>& outIndexes) {
  outIndexes.clear();
  Locker locker(fLock->fSection);
  // Only enforced indexes are listed, each retained once for the caller to release.
  for (const auto& index : fIndexObjects) {
    if (!index->Enforced()) continue;
    index->Retain();
    outIndexes.push_back(index.Get());
  }
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Fields and tables

bool HasTextIndex(const FieldImpl& field) {
  // True only for a text field that leads an enforced, non-keyword index of its table.
  if (!HoldsText(field)) return false;
  // Asked for each text criterion of each query: no list of the table's indexes is made for it.
  TableImpl* table = field.Owner();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return false;
  Locker locker(base->Lock().fSection);
  return base->HasIndexLeadingWithLocked(field);
}

// The SQL name of the field's keyword word table, or an empty string when it has none or the index
// is not ready.
std::string KeywordTableOf(const FieldImpl& field) {
  TableImpl* table = field.Owner();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return {};
  Locker locker(base->Lock().fSection);
  for (IndexImpl* index : base->IndexesOfLocked(*table))
    if (index->IsKeyword() && index->Fields().front().Get() == &field && index->GetState() == IndexImpl::State::kReady)
      return index->SQLName();
  return {};
}

// Asks RetainIndex and releases the answer at once.
bool FieldImpl::IsIndexed() const {
  CStrataIndex* index = RetainIndex();
  if (index) index->Release();
  return index != nullptr;
}

// A single-field index led by this field wins; otherwise the first composite index led by it;
// keyword indexes never count.
CStrataIndex* FieldImpl::RetainIndex(bool, CStrataBaseContext*, bool, bool) const {
  Locker locker(fLock->fSection);
  TableImpl* table = Owner();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return nullptr;
  IndexImpl* composite = nullptr;
  for (IndexImpl* index : base->IndexesOfLocked(*table)) {
    if (index->IsKeyword() || index->Fields().front().Get() != this) continue;
    if (index->Fields().size() == 1) {
      index->Retain();
      return index;
    }
    if (!composite) composite = index;
  }
  if (composite) composite->Retain();
  return composite;
}

// Only ready indexes pause: their SQL data is dropped and they become paused. If a drop fails the
// index stays ready, and if the structure cannot change nothing happens.
void TableImpl::PauseIndexes(bool) {
  Locker locker(fLock->fSection);
  BaseImpl* base = Owner();
  if (!base || base->CheckCanChangeStructure() != VE_OK) return;
  for (IndexImpl* index : base->IndexesOfLocked(*this)) {
    if (index->GetState() != IndexImpl::State::kReady) continue;
    StErrorContextInstaller quiet(false);
    if (base->DropIndexDataLocked(*index) == VE_OK) index->SetState(IndexImpl::State::kPaused);
  }
}

// Paused and waiting indexes become waiting, are retained into outTasks for the caller to release,
// and are built. With wait set, each gets its own event, and the call blocks until all are
// signalled.
void TableImpl::ResumeIndexes(std::vector<CStrataIndex*>& outTasks, VProgressIndicator*, bool wait) {
  outTasks.clear();
  std::vector<VRefPtr<VSyncEvent>> events;
  {
    Locker locker(fLock->fSection);
    BaseImpl* base = Owner();
    if (!base) return;
    std::vector<IndexImpl*> resumed;
    for (IndexImpl* index : base->IndexesOfLocked(*this)) {
      IndexImpl::State state = index->GetState();
      if (state != IndexImpl::State::kPaused && state != IndexImpl::State::kWaiting) continue;
      index->SetState(IndexImpl::State::kWaiting);
      if (wait) {
        events.push_back(VRefPtr<VSyncEvent>::Adopt(new VSyncEvent));
        index->AddWaiter(events.back().Get());
      }
      index->Retain();
      outTasks.push_back(index);
      resumed.push_back(index);
    }
    base->StartBuildsLocked(resumed);
    // Left waiting (no writable data open): nothing to wait for.
    for (IndexImpl* index : resumed)
      if (index->GetState() == IndexImpl::State::kWaiting)
        for (auto& waiter : index->TakeWaiters()) waiter->Signal();
  }
  // Waiting happens after the lock is released, so BuildEnded, which takes that lock, can run and
  // signal.
  for (auto& event : events) event->Wait();
}

}  // namespace strata_sqlite
