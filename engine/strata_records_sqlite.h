// The record side of the engine over SQLite: how a table's rows look in memory, the record cache of
// a data file with its record locks and numbers, the contexts and the records. Private to engine/.
//
// Data flow. A base context (BaseContextImpl) is the one door of every record operation: it asks
// the data file's RecordStore to load a row (the cache first, then SQLite), to lock it, to take a
// number or a sequence value, to keep a saved row and to delete one; the records (RecordImpl) only
// hold values. A transaction's overlay sits in the base context, between the records and the store.
//
// Locking. Every RecordStore call takes the catalog lock of its structure file (CatalogLock), the
// same lock the structure operations take, so that a flush never runs inside a structure change on
// the same connection. A row read and a flush then hold the connection's mutex (ConnectionHold).
// Trigger callbacks are called holding no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_context.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_record.h"

namespace kelp {
class VCollator;
}  // namespace kelp

namespace strata_sqlite {

class BaseContextImpl;
class ContextImpl;
class RecordImpl;
class SubTableValueImpl;
class JournalWriter;
struct JournalOperation;

// A stored integer brought within the range of the smaller integer kind T, as every decode of a
// stored cell into T does.
template <class T>
T Clamp(kelp::sLONG8 value) {
  return T(std::clamp<kelp::sLONG8>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// ---------------------------------------------------------------------------------------------
// Rows in memory

struct CellRef;

// One column value as SQLite stores it, holding its bytes: a value being encoded.
struct Cell {
  enum Kind : kelp::uBYTE { kNull, kInt, kReal, kText, kBlob };
  Kind fKind = kNull;
  union {
    kelp::sLONG8 fInt = 0;  // kInt
    double fReal;           // kReal
  };
  std::string fBytes;  // kText (UTF-8) and kBlob

  static Cell Int(kelp::sLONG8 value) {
    Cell cell;
    cell.fKind = kInt;
    cell.fInt = value;
    return cell;
  }
  // The same cell seen in place (valid while this one is unchanged).
  CellRef Ref() const;
  bool operator==(const Cell& other) const;
  // The value read as each storage class, converted as SQLite converts.
  kelp::sLONG8 AsInt() const;
  double AsReal() const;
};

// A cell seen in place: its bytes belong to the row, the Cell or the SQLite statement it was read
// from, and live as long as that does. Rows hold their cells in this form.
struct CellRef {
  Cell::Kind fKind = Cell::kNull;
  union {
    kelp::sLONG8 fInt = 0;  // kInt
    double fReal;           // kReal
  };
  std::string_view fBytes;  // kText (UTF-8) and kBlob

  bool operator==(const CellRef& other) const;
  // As Cell's.
  kelp::sLONG8 AsInt() const;
  double AsReal() const;
};

inline CellRef Cell::Ref() const {
  CellRef ref;
  ref.fKind = fKind;
  if (fKind == kReal)
    ref.fReal = fReal;
  else
    ref.fInt = fInt;
  ref.fBytes = fBytes;
  return ref;
}

// What the engine needs to know of one column of a table to read and write it.
struct ColumnInfo {
  kelp::VRefPtr<FieldImpl> fField;
  kelp::sLONG fNumber = 0;             // the field number
  kelp::sLONG fType = 0;               // EStrataFieldType
  kelp::ValueKind fValueKind = kelp::VK_EMPTY;
  bool fAsUUID = false;                // a string stored as 16 bytes
  bool fNeverNull = false;             // null is stored as the empty value of the kind
  bool fNotNull = false;               // a null value refuses the save
  bool fUnique = false;
  bool fAutoSequence = false;
  bool fAutoGenerate = false;
  std::string fColumn;                 // "f_<field UUID>"
  kelp::VString fName;                 // for errors
};

// The columns of a table as records see them, made again when the table's definition changes.
// Immutable once made; shared by the records and rows made with it.
struct TableLayout {
  kelp::sLONG fStamp = 0;              // the table's stamp it was made at
  kelp::VUUID fTable;
  kelp::sWORD fTableNumber = 0;
  kelp::VString fTableName;            // for errors
  std::string fDataTable;              // "t_<table UUID>"
  std::vector<ColumnInfo> fColumns;    // the fields that have a column, in number order
  std::vector<int> fByField;           // field number - 1 -> index in fColumns; -1 for no field,
                                       // -2 for a field without a column (a subtable field)
  std::vector<size_t> fValueOffsets;   // per column: where its value goes in a record's block
  size_t fValuesRoom = 0;              // the size of a record's block of values
  bool fAnyUnique = false;             // some column is "unique": a save checks it
  bool fAnyAutomatic = false;          // some column takes an automatic value in a new record
  std::string fSelectSQL, fInsertSQL, fUpdateSQL;
  std::string fSelectManySQL;          // rec and the columns of the rows whose numbers q7ids(?1) lists
  std::string fSelectRangeSQL;         // rec and the columns of the rows numbered ?1 to ?2, in order

  // The column index of a field number, or a negative number (see fByField).
  int ColumnOf(kelp::sLONG field) const {
    return field >= 1 && size_t(field) <= fByField.size() ? fByField[field - 1] : -1;
  }
  // The column of this layout with that column name, or -1.
  int ColumnNamed(const std::string& column) const;
};
using LayoutPtr = std::shared_ptr<const TableLayout>;

class RowPtr;

// One row: a cell per column of its layout, and the bytes of its texts and BLOBs, in a single
// allocation: a loaded or saved row costs one allocation, whatever its columns. Immutable once
// made; shared (counted, RowPtr) by the cache and the records.
class RowImage {
 public:
  // A new row of layout holding a copy of cells (one per column of layout, bytes included).
  static RowPtr Make(LayoutPtr layout, std::span<const CellRef> cells);
  // The same, made again in the allocation of recycle when recycle alone holds its row, of that
  // layout, and the cells fit in it (a record read after record reuses one block); a new row
  // otherwise. cells must not view recycle's bytes.
  static RowPtr Make(const LayoutPtr& layout, std::span<const CellRef> cells, RowPtr recycle);

  const LayoutPtr fLayout;
  size_t CellCount() const { return fCount; }
  const CellRef& CellAt(size_t column) const { return Cells()[column]; }
  const CellRef* Cells() const { return reinterpret_cast<const CellRef*>(this + 1); }
  // The memory the row takes in the cache.
  size_t Size() const { return fSize; }

 private:
  friend class RowPtr;
  RowImage(LayoutPtr layout, size_t count, size_t size) : fLayout(std::move(layout)), fCount(count), fSize(size) {}
  ~RowImage() = default;
  void Release() const;
  // The bytes a row of cells takes.
  static size_t SizeFor(std::span<const CellRef> cells);
  // Copies cells and their bytes after the object.
  void CopyCells(std::span<const CellRef> cells);

  mutable std::atomic<kelp::sLONG> fRefCount{1};
  size_t fCount;  // cells, after the object
  size_t fSize;   // bytes allocated
};
static_assert(sizeof(RowImage) % alignof(CellRef) == 0);

// A counted reference to a row (a shared_ptr without its separate control block).
class RowPtr {
 public:
  RowPtr() = default;
  RowPtr(std::nullptr_t) {}  // NOLINT: a null row reads as nullptr, like a pointer
  RowPtr(const RowPtr& other) : fRow(other.fRow) {
    if (fRow) fRow->fRefCount.fetch_add(1, std::memory_order_relaxed);
  }
  RowPtr(RowPtr&& other) noexcept : fRow(std::exchange(other.fRow, nullptr)) {}
  RowPtr& operator=(RowPtr other) noexcept {
    std::swap(fRow, other.fRow);
    return *this;
  }
  ~RowPtr() {
    if (fRow) fRow->Release();
  }

  const RowImage* get() const { return fRow; }
  const RowImage* operator->() const { return fRow; }
  const RowImage& operator*() const { return *fRow; }
  explicit operator bool() const { return fRow != nullptr; }
  friend bool operator==(const RowPtr& a, const RowPtr& b) { return a.fRow == b.fRow; }

 private:
  friend class RowImage;
  explicit RowPtr(const RowImage* adopted) : fRow(adopted) {}
  const RowImage* fRow = nullptr;
};

// The same row under another layout of the table: cells found by column name, null for columns it
// did not have.
RowPtr RemapRow(const RowPtr& row, const LayoutPtr& layout);

// --- values and cells
// The room a value of the kind takes in a record's block of values (a multiple of 16 bytes).
size_t ValueRoom(kelp::ValueKind kind);
// A value of the column's kind: null, or for a "never_null" column the empty value. It is made at
// memory (ValueRoom bytes, 16-aligned; the caller destroys it in place) or, for null, on the heap.
kelp::VValueSingle* NewDefaultValue(const ColumnInfo& column, void* memory = nullptr);
// The same read from a cell (a "never_null" column reads NULL as empty).
kelp::VValueSingle* DecodeCell(const ColumnInfo& column, const CellRef& cell, void* memory = nullptr);
// Column column of st's current row, seen in place. The caller holds the connection
// (ConnectionHold); the bytes stay SQLite's, valid until the statement moves.
void ReadCell(sqlite3_stmt* st, int column, CellRef& cell);
// Binds cell to parameter index of st, its bytes not copied (they must outlive the statement's
// run). Answers SQLite's code: a value SQLite refuses (longer than its length limit) would
// otherwise stay bound as NULL. An empty BLOB stays a BLOB.
int BindCell(sqlite3_stmt* st, int index, const CellRef& cell);
inline kelp::VValueSingle* DecodeCell(const ColumnInfo& column, const Cell& cell, void* memory = nullptr) {
  return DecodeCell(column, cell.Ref(), memory);
}
// The cell that stores value (null reads as the default value). VE_DB_BAD_VALUE pushed (with the
// field's name) for a value the column cannot store.
kelp::VError EncodeValue(const ColumnInfo& column, const kelp::VValueSingle* value, Cell& out);

// ---------------------------------------------------------------------------------------------
// The record cache of a data file

// A map from record numbers (never negative) to V, its entries in one array with open addressing
// (linear probing, deletion by shifting back): records come and go by the million, and a node per
// entry, as std::unordered_map keeps them, costs an allocation and a scattered read each. The same
// interface as the standard maps for what the store uses; an insertion or erasure invalidates
// iterators and references.
template <class V>
class RecordMap {
 public:
  using value_type = std::pair<kelp::sLONG8, V>;

  template <class Entry>
  class Iterator {
   public:
    Iterator(Entry* at, Entry* end) : fAt(at), fEnd(end) { Skip(); }
    Entry& operator*() const { return *fAt; }
    Entry* operator->() const { return fAt; }
    Iterator& operator++() {
      ++fAt;
      Skip();
      return *this;
    }
    bool operator==(const Iterator& other) const { return fAt == other.fAt; }

   private:
    friend class RecordMap;
    void Skip() {
      while (fAt != fEnd && fAt->first == kFree) ++fAt;
    }
    Entry* fAt;
    Entry* fEnd;
  };
  using iterator = Iterator<value_type>;
  using const_iterator = Iterator<const value_type>;

  iterator begin() { return iterator(fSlots.data(), fSlots.data() + fSlots.size()); }
  iterator end() { return iterator(fSlots.data() + fSlots.size(), fSlots.data() + fSlots.size()); }
  const_iterator begin() const { return const_iterator(fSlots.data(), fSlots.data() + fSlots.size()); }
  const_iterator end() const {
    return const_iterator(fSlots.data() + fSlots.size(), fSlots.data() + fSlots.size());
  }
  size_t size() const { return fCount; }
  bool empty() const { return fCount == 0; }

  iterator find(kelp::sLONG8 key) {
    if (fCount == 0 || key < 0) return end();
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      if (fSlots[i].first == key) return iterator(&fSlots[i], fSlots.data() + fSlots.size());
      if (fSlots[i].first == kFree) return end();
    }
  }
  // The entry of key, made (holding V()) when missing; whether it was made.
  std::pair<iterator, bool> try_emplace(kelp::sLONG8 key) {
    if ((fCount + 1) * 2 > fSlots.size()) Grow();
    size_t i = Home(key);
    for (; fSlots[i].first != kFree; i = (i + 1) & Mask())
      if (fSlots[i].first == key) return {iterator(&fSlots[i], fSlots.data() + fSlots.size()), false};
    fSlots[i].first = key;
    ++fCount;
    return {iterator(&fSlots[i], fSlots.data() + fSlots.size()), true};
  }
  V& operator[](kelp::sLONG8 key) { return try_emplace(key).first->second; }
  void erase(iterator at) {
    size_t hole = size_t(at.fAt - fSlots.data());
    // Later entries of the same run move back into the hole unless their home lies after it.
    for (size_t j = (hole + 1) & Mask(); fSlots[j].first != kFree; j = (j + 1) & Mask()) {
      size_t home = Home(fSlots[j].first);
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      fSlots[hole] = std::move(fSlots[j]);
      hole = j;
    }
    fSlots[hole] = value_type(kFree, V());
    --fCount;
  }
  template <class Predicate>
  void EraseIf(Predicate predicate) {
    std::vector<kelp::sLONG8> keys;
    for (const value_type& entry : *this)
      if (predicate(entry)) keys.push_back(entry.first);
    for (kelp::sLONG8 key : keys) erase(find(key));
  }
  void clear() {
    if (fCount == 0) return;
    // A table grown by a large batch goes: walking and emptying all its slots would otherwise cost
    // every later clear and iteration as much, however few entries they hold (a flush after each
    // commit of a few changes, once a large one has been written).
    if (fSlots.size() > kKeptSlots) {
      std::vector<value_type>().swap(fSlots);
      fBits = 0;
      fCount = 0;
      return;
    }
    for (value_type& entry : fSlots)
      if (entry.first != kFree) entry = value_type(kFree, V());
    fCount = 0;
  }

 private:
  static constexpr kelp::sLONG8 kFree = -1;
  static constexpr size_t kKeptSlots = 256;  // a table this small is emptied in place
  size_t Mask() const { return fSlots.size() - 1; }
  // Record numbers come in runs: neighbours go to neighbouring slots, which keeps a run's entries
  // together in memory (and nearly in order for the flush); the higher bits folded in spread
  // numbers that lie a multiple of the table's size apart.
  size_t Home(kelp::sLONG8 key) const {
    auto bits = kelp::uLONG8(key);
    return size_t((bits ^ (bits >> fBits) ^ (bits >> (2 * fBits))) & Mask());
  }
  void Grow() {
    std::vector<value_type> old = std::move(fSlots);
    size_t capacity = old.empty() ? 16 : old.size() * 2;
    fSlots.assign(capacity, value_type(kFree, V()));
    fBits = unsigned(std::countr_zero(capacity));
    fCount = 0;
    for (value_type& entry : old)
      if (entry.first != kFree) try_emplace(entry.first).first->second = std::move(entry.second);
  }

  std::vector<value_type> fSlots;  // a power of two of them, or none; kFree marks an empty one
  size_t fCount = 0;
  unsigned fBits = 0;  // log2 of the slots
};

// Rows of one table that stand, in a check of unique values, for the committed rows of the same
// numbers: a transaction's changes over the committed data, or a group being written (so that two
// records may swap their values). A null row stands for a deletion. In record order; the rows
// belong to the caller.
struct RowsInstead {
  std::vector<std::pair<kelp::sLONG8, const RowImage*>> fRows;
  bool Has(kelp::sLONG8 id) const;
  // Rows are added in any order, a later one for a number replacing an earlier one; Finish puts
  // them in record order before the first Has.
  void Add(kelp::sLONG8 id, const RowImage* row) { fRows.emplace_back(id, row); }
  void Finish();
};

// Saved rows not yet in the file, the record locks, and each table's record numbers and sequence.
// One per open data file (and one for the structure file's own data); owned by its base.
class RecordStore final : public kelp::IRefCountable {
 public:
  RecordStore(ManagerImpl* manager, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<StrataFile> file);

  bool IsWritable() const { return fFile->IsWritable(); }
  StrataFile* File() const { return fFile.Get(); }
  bool IsOpen() const;
  // The same for a caller that holds the catalog lock already (the store shares its base's).
  bool IsOpenLocked() const { return !fClosed; }
  // A commit made on the file beside the cache did not wait for the disk: the next durable flush
  // syncs it, even with nothing of its own to write (the caller holds the catalog lock).
  void NoteUnsyncedCommitLocked() { fUnsynced = true; }

  // The row of record id, from the cache or the file. With wantLock, the record is locked for ctx
  // when nobody else holds it (outLocked). Errors pushed: VE_DB_RECORD_OUT_OF_RANGE,
  // VE_DB_RECORD_DELETED, the file's.
  // recycle, when not null, holds a row the caller gives up: the row read from the file may be made in it.
  kelp::VError Load(TableImpl& table, kelp::sLONG8 id, bool wantLock, BaseContextImpl* ctx, RowPtr& outRow,
                    bool& outLocked, RowPtr* recycle = nullptr);
  // The first record, in record order, whose fields (by number) hold values, found and read in one
  // statement; outID -1 when none. As for a query, the cache goes to the file first, so that the
  // file answers alone. outHandled false, and nothing done, unless every field is stored as a number
  // of its key's kind (kinds: VK_LONG or VK_LONG8).
  kelp::VError LoadByIntegers(TableImpl& table, const std::vector<kelp::sLONG>& fields,
                              const std::vector<kelp::sLONG8>& values, const std::vector<kelp::ValueKind>& kinds,
                              bool wantLock, BaseContextImpl* ctx, kelp::sLONG8& outID, RowPtr& outRow,
                              bool& outLocked, bool& outHandled);
  kelp::VError Count(TableImpl& table, kelp::sLONG8& outCount);
  // Reads the file's rows of the first records of ids (a walk's next ones, at most kAheadRows)
  // in one statement and keeps them for Load, which serves them while the file and the table's
  // layout are as they were read (a flush, any write to the file or a structure change drops
  // them; a saved or deleted record waiting in the cache is answered from the cache as ever).
  // Does nothing when the first of ids is in the block kept; a failure only leaves no block.
  void ReadAhead(TableImpl& table, const kelp::sLONG8* ids, size_t count);
  static constexpr size_t kAheadRows = 256;
  // The numbers of the table's records in order, the cache's saved and deleted ones merged with the
  // file's.
  kelp::VError AllNumbers(TableImpl& table, std::vector<kelp::sLONG8>& outIDs);
  // Runs body on the connection for a query over table's data, which it sees with every saved
  // record (the cache is flushed first), the q7ids table and the q7 collation of intl at hand;
  // dataTable is empty while the table has never had a row in the file. Holds the store's lock
  // while body runs; body answers the SQLite code of its last step (SQLITE_DONE or SQLITE_OK when
  // it went well).
  kelp::VError Query(TableImpl& table, const StrataIntlSettings& intl,
                     const std::function<int(Connection& db, const std::string& dataTable)>& body);
  // Runs body on the connection for SQL over every table's data, as Query does for one table:
  // every saved record flushed first, the q7 collation and query functions at hand, the store's
  // lock held. ioViews is the text of the temporary views that SQL sessions last made on this
  // connection (empty: none), which body keeps up to date.
  kelp::VError RunSQL(const StrataIntlSettings& intl,
                      const std::function<int(Connection& db, std::string& ioViews)>& body);
  // The statement of sql on the connection, prepared once and kept among the last few asked, for
  // the body of a Query (which holds the lock: the statement is the caller's until it returns).
  // outRC is SQLite's code of the preparation. The caller resets it (StatementReset).
  // A statement of the same sql still being stepped is not handed out again: another is made.
  Statement& CachedStatementLocked(const std::string& sql, int& outRC);
  // Lets go of the kept statements (except those being stepped): the structure changed, and the
  // tables and indexes they were made for may be gone. Takes the store's lock.
  void DropCachedStatements();
  // How many statements are kept, for the tests.
  size_t CachedStatementCount() const;
  // The SQL text a query of that shape was last written as (the query builder's key: the table, and
  // per criterion what its SQL depends on), or null. Kept beside the statements and let go with them.
  const std::string* KeptQueryTextLocked(const std::string& shape) const;
  // The collator q7pkey keys texts with on this store's connection (null before the first query
  // readies it).
  const kelp::VCollator* KeyCollatorLocked() const;
  void KeepQueryTextLocked(const std::string& shape, const std::string& sql);
  // The number the table's next new record will take: every record number is below it.
  kelp::VError NextNumber(TableImpl& table, kelp::sLONG8& outNext);
  // VE_OK when record id exists; else VE_DB_RECORD_OUT_OF_RANGE or VE_DB_RECORD_DELETED (pushed).
  kelp::VError CheckExists(TableImpl& table, kelp::sLONG8 id);
  // The next sequence value of the table, taken (TakeSequence) or only read.
  kelp::VError TakeSequence(TableImpl& table, kelp::sLONG8& outValue);
  kelp::VError GetSequence(TableImpl& table, kelp::sLONG8& outNext);
  kelp::VError SetSequence(TableImpl& table, kelp::sLONG8 next);
  // Gives a new record its number, held by ctx.
  kelp::VError TakeNumber(TableImpl& table, BaseContextImpl* ctx, kelp::sLONG8& outID);
  // Keeps a saved row: a new record (isNew) takes a number unless it has one (ioID), and ctx holds
  // it; an existing one must be held by ctx and not deleted. Checks the unique columns first, and
  // flushes first when the cache is past the flush threshold. Nothing changes on error.
  // checkUnique false: the caller checked the unique values already (a group, as a whole).
  kelp::VError Write(TableImpl& table, bool isNew, kelp::sLONG8& ioID, const RowPtr& row, BaseContextImpl* ctx,
                     bool checkUnique = true);
  // The unique values of row (record id of table) against the committed data where instead stands
  // for the rows it names: VE_DB_DUPLICATE_VALUE pushed on a collision.
  kelp::VError CheckUniqueOver(TableImpl& table, const RowImage& row, kelp::sLONG8 id, const RowsInstead& instead);
  // Whether a row of layout has unique values to check (a "unique" field, or a unique index).
  bool HasUniqueChecks(const TableImpl& table, const TableLayout& layout) const;
  // Whether ctx may delete record id now: VE_DB_RECORD_OUT_OF_RANGE, VE_DB_RECORD_DELETED,
  // VE_DB_RECORD_LOCKED.
  kelp::VError CheckDelete(TableImpl& table, kelp::sLONG8 id, BaseContextImpl* ctx);
  kelp::VError Delete(TableImpl& table, kelp::sLONG8 id, BaseContextImpl* ctx);
  // Rows written or deleted together (a master record with its sub-records): all are checked
  // before any is kept, and no flush comes between them, so that they reach the file in one
  // transaction. New rows carry their numbers already (TakeNumber).
  struct GroupItem {
    TableImpl* fTable = nullptr;
    bool fErase = false;
    bool fIsNew = false;
    kelp::sLONG8 fID = -1;
    RowPtr fRow;                  // null for fErase
    RecordImpl* fRecord = nullptr;  // the record written, for its DidSave; may be null
  };
  // asTransaction: the group is a transaction's commit, journaled between a start and a commit.
  kelp::VError WriteGroup(std::vector<GroupItem>& items, BaseContextImpl* ctx, bool asTransaction = false);

  // Record locks are counted per record: one count per record object that holds it. AddHolder
  // counts one more holder of a lock ctx has (false when ctx does not hold it); Unlock one less.
  bool AddHolder(const TableImpl& table, kelp::sLONG8 id, BaseContextImpl* ctx);
  // Whether a context other than ctx holds record id.
  bool HeldByOther(const TableImpl& table, kelp::sLONG8 id, const BaseContextImpl* ctx);
  // Takes the lock of record id for ctx (one more count when ctx holds it): false when another
  // context holds it, or the file is read-only.
  bool Hold(TableImpl& table, kelp::sLONG8 id, BaseContextImpl* ctx);
  // VE_DB_VALUE_TOO_LONG pushed for a row the file could not hold (see CheckFits).
  kelp::VError CheckRowFits(const RowImage& row) const { return CheckFits(row); }
  void Unlock(const TableImpl& table, kelp::sLONG8 id, BaseContextImpl* ctx);
  void UnlockAll(BaseContextImpl* ctx);
  // The records of table held by a context other than asker (any, for a null asker), in record
  // order, each with its holder's process extra data (null when none).
  std::vector<std::pair<kelp::sLONG8, kelp::VRefPtr<kelp::VValueBag>>> Holders(const TableImpl& table,
                                                                               const BaseContextImpl* asker,
                                                                               kelp::sLONG8 onlyID = -1);

  // The base whose tables and indexes the store serves (null once it is gone: a store the manager
  // keeps writes its rows without looking at the tables again). Attaching readies the connection
  // with the base's collation, which the indexes of texts need to take rows. Under the catalog
  // lock.
  void AttachBaseLocked(BaseImpl* base);

  // --- the journal (strata_journal_store_sqlite.cpp), under the catalog lock. Every operation the
  // cache takes while a journal is set is appended to it, and synced, before it is kept; a failed
  // append refuses the operation. The last operation's number goes to the file with each flush.
  // Reads the data's journal state (q7_journal), which a writable file that lacks it gets, with a
  // new data link.
  kelp::VError LoadJournalStateLocked();
  const kelp::VUUID& JournalLinkLocked() const { return fJournalLink; }
  // The journal path recorded for the data ("./name" inside the data's folder), empty for none.
  const kelp::VString& JournalPathLocked() const { return fJournalPath; }
  // The number of the data's last operation, saved or flushed.
  kelp::sLONG8 LastOperationLocked() const { return fLastOperation; }
  JournalWriter* JournalLocked() const { return fJournal.get(); }
  // Sets the journal the operations go to (null stops journaling).
  void SetJournalLocked(std::shared_ptr<JournalWriter> journal) { fJournal = std::move(journal); }
  // Records the journal's path and the data link in the file (and in the data's property bag, in
  // its "journal_file" element, for the program).
  kelp::VError RecordJournalLocked(const kelp::VString& path, const kelp::VUUID& link);
  // A replayed operation: a row of the table's current layout for a creation or a change, none for
  // a deletion; the table's counters as the operation left them.
  struct ReplayItem {
    TableImpl* fTable = nullptr;
    kelp::sLONG8 fID = -1;
    RowPtr fRow;
    kelp::sLONG8 fNextRecord = 0, fNextSequence = 0;
  };
  // Writes the items, in order, to the file in one transaction with lastOperation as the data's
  // last operation, holding no lock and calling no trigger. All or nothing: on failure the file and
  // the cache are as they were.
  kelp::VError Replay(const std::vector<ReplayItem>& items, kelp::sLONG8 lastOperation);
  // Backups: while held, the file's main part does not change (no checkpoint); see
  // StrataFile::HoldCheckpoints.

  // A bulk import: saves flush once the cache holds bytes (when more than the manager's flush
  // threshold), in fewer, larger transactions; 0 goes back to the threshold. Under the catalog lock.
  void SetBatchLocked(size_t bytes) { fBatchBytes = bytes; }

  // Writes the cache to the file in one transaction; on failure the cache is kept and the error
  // pushed.
  kelp::VError Flush();
  // Whether saved rows or counters wait for a flush (the caller holds the catalog lock).
  bool HasPendingLocked() const;
  // Flushes and closes; later calls fail with kelp::VE_STREAM_NOT_OPENED. When the flush fails the
  // store stays open with its cache, and the error is answered (and pushed).
  kelp::VError Close();

 private:
  ~RecordStore() override;

  // A saved row not yet in the file.
  struct Pending {
    enum State : kelp::uBYTE { kInsert, kUpdate, kDelete } fState = kInsert;
    RowPtr fRow;  // null for kDelete
  };
  struct LockEntry {
    BaseContextImpl* fOwner = nullptr;
    kelp::sLONG fCount = 0;
    bool fDeleted = false;  // the owner deleted the record while holding it
  };
  // Prepared statements for one layout of a table.
  struct Statements {
    LayoutPtr fLayout;
    Statement fSelect, fInsert, fUpdate;  // fUpdate unprepared for a layout without columns
    Statement fSelectMany;                // rows by the numbers bound to q7ids (ReadAhead), on first use
    Statement fSelectRange;               // rows in a range of numbers (ReadAhead), on first use
    std::vector<int> fByIntegersColumns;  // the columns fByIntegers compares (LoadByIntegers)
    Statement fByIntegers;                // rec and the columns of the first row with those columns' values
    Statement fInsertMany;                // fInsert for fInsertRows rows at once (when > 1)
    size_t fInsertRows = 0;
  };
  // A flush's rows of a table, in record order.
  using PendingRows = std::vector<std::pair<kelp::sLONG8, const Pending*>>;
  struct TableState {
    kelp::VUUID fUUID;
    std::string fDataTable;
    kelp::VString fName;                  // the table's name when first met, for errors
    bool fExists = false;                 // the data table is in the file
    kelp::sLONG8 fNextRecord = 0;         // the number the next new record takes
    kelp::sLONG8 fNextSequence = 1;
    bool fCountersDirty = false;          // the counters differ from q7_seq
    RecordMap<Pending> fPending;
    kelp::sLONG8 fPendingInserts = 0;     // kInsert entries: rows not in the file
    kelp::sLONG8 fPendingDeletes = 0;     // kDelete entries: rows in the file
    RecordMap<LockEntry> fLocks;
    std::vector<std::unique_ptr<Statements>> fStatements;  // the newest layout last
    Statement fDelete;
    Statement fCount;  // the rows in the file (Count), prepared on first use
    // The rows ReadAhead read, by record number (null: asked, not read: in the cache or not in
    // the file), valid while the layout and the file's version are those they were read at.
    // Kept in order of number, each once: a block is at most kAheadRows rows, read in one go, so a
    // sorted array answers a look-up in a few comparisons without an allocation per row.
    struct Ahead {
      LayoutPtr fLayout;
      kelp::uLONG8 fVersion = 0;
      // The connection's Exec count and change count when the block was read: the same transaction
      // with no change since is the same version, known without asking SQLite.
      uint64_t fExecs = ~uint64_t(0);
      kelp::sLONG8 fChanges = -1;
      std::vector<std::pair<kelp::sLONG8, RowPtr>> fRows;
      size_t fLast = 0;  // the entry the last look-up found: a walk asks for it or the next one
      // The entry of id, or null when the block does not hold it.
      std::pair<kelp::sLONG8, RowPtr>* Find(kelp::sLONG8 id) {
        size_t at = fLast;
        if (at >= fRows.size() || fRows[at].first != id) {
          if (++at >= fRows.size() || fRows[at].first != id) {
            auto it = std::lower_bound(fRows.begin(), fRows.end(), id,
                                       [](const std::pair<kelp::sLONG8, RowPtr>& entry, kelp::sLONG8 n) {
                                         return entry.first < n;
                                       });
            if (it == fRows.end() || it->first != id) return nullptr;
            at = size_t(it - fRows.begin());
          }
        }
        fLast = at;
        return &fRows[at];
      }
    } fAhead;
  };

  kelp::VError Throw(int rc) const;
  // VE_STREAM_NOT_OPENED once closed; with forWriting, VE_DB_FILE_NOT_WRITABLE for a read-only file.
  kelp::VError CheckOpen(bool forWriting) const;
  // The state of a table already met, or null.
  TableState* Known(const TableImpl& table);
  // The state of a table, its counters read on first use; null with the error in outError.
  TableState* State(TableImpl& table, kelp::VError& outError);
  // CheckOpen, then State: the first step of every record operation (called with the lock held).
  TableState* OpenState(TableImpl& table, bool forWriting, kelp::VError& outError);
  // Null with the error pushed when they cannot be prepared.
  Statements* StatementsFor(TableState& state, const LayoutPtr& layout, kelp::VError& outError);
  // Whether record id is in the file (the cache not counted), and its row when outRow is given.
  // The row is made in recycle's allocation when it can (RowImage::Make).
  kelp::VError RowInFile(TableState& state, const LayoutPtr& layout, kelp::sLONG8 id, RowPtr* outRow, bool& outFound,
                         RowPtr* recycle = nullptr);
  // What changes whenever the file's rows may have: the data version SQLite keeps for the file
  // (any connection's commit) and this connection's count of changed rows. Inside a read
  // transaction. kVersionUnknown while that transaction has not read yet.
  kelp::uLONG8 FileVersionLocked();
  // The block may be served: it was read in the read transaction still open, with no change to the
  // file since. Cheap while that is so.
  bool AheadCurrentLocked(const TableState& state);
  // Notes the file's version (and what tells it is unchanged) as that of the block.
  void NoteAheadVersionLocked(TableState& state, kelp::uLONG8 version);
  // The file's record numbers of the table when they run without a gap (outListed true), from its
  // count and its first and last numbers; otherwise nothing listed. Within the caller's read. Only
  // worth its three statements on a table past kDenseCheckFrom numbers.
  int DenseNumbersLocked(TableState& state, std::vector<kelp::sLONG8>& outIDs, bool& outListed);
  static constexpr kelp::sLONG8 kDenseCheckFrom = 1024;
  static constexpr kelp::uLONG8 kVersionUnknown = ~kelp::uLONG8(0);
  kelp::VError CheckDeleteLocked(TableImpl& table, TableState& state, kelp::sLONG8 id, BaseContextImpl* ctx);
  // Whether record id exists (CheckExists under the lock).
  kelp::VError ExistsLocked(TableImpl& table, TableState& state, kelp::sLONG8 id);
  // The unique values of row against the cache and the file (and the rows instead, when given).
  kelp::VError CheckUnique(TableImpl& table, TableState& state, const RowImage& row, kelp::sLONG8 id,
                           const RowsInstead* instead = nullptr);
  // Takes the record lock of id for ctx (the caller holds the catalog lock): false when another
  // context holds it.
  bool HoldRecord(TableState& state, kelp::sLONG8 id, BaseContextImpl* ctx);
  // VE_DB_VALUE_TOO_LONG pushed for a row with a value, or a record as a whole, longer than the
  // file's length limit.
  kelp::VError CheckFits(const RowImage& row) const;
  // Writes the cache to the file in one transaction. durable: the commit waits for the disk, and so
  // does one that writes nothing while earlier commits did not (see fUnsynced). Not durable: a flush
  // that only lets SQL see the saved rows, which the disk gets with the next durable one; the saved
  // rows were no safer in the cache.
  kelp::VError FlushLocked(bool durable = true);
  // Makes the commits that did not wait for the disk durable (the caller holds the catalog lock).
  kelp::VError SyncLocked();
  // How many of rows, from rows[from] on, are new rows of the statements' layout (up to
  // statements.fInsertRows); 0 when the statements have no insertion of several rows.
  static size_t InsertsAhead(const PendingRows& rows, size_t from, const Statements& statements);
  kelp::VError FlushIfFull();
  // The connection ready for queries and for the indexes' collation: q7ids, and the q7 collation
  // and query functions of intl. Answers the SQLite code.
  int ReadyLocked(const StrataIntlSettings& intl);
  // The unique indexes' check of a row (CheckUnique's second half).
  kelp::VError CheckUniqueIndexes(TableImpl& table, TableState& state, const RowImage& row, kelp::sLONG8 id,
                                  const RowsInstead* instead);
  // Stamps the rows a flush writes of a synchronised table, and leaves tombstones for its deletions
  // (strata_replication_sqlite.cpp); answers the SQLite code.
  int WriteStamps(const TableImpl& table, const PendingRows& rows);
  // Keeps the word tables of table's keyword indexes in step with the rows a flush writes.
  int WriteKeywords(const TableImpl& table, const PendingRows& rows);
  // The journal operation of a write (action 1, 2) or deletion (3, row null) of record id.
  void DescribeOperation(const TableState& state, kelp::sLONG8 id, kelp::sLONG action, const RowImage* row,
                         BaseContextImpl* ctx, JournalOperation& out) const;
  // Appends ops to the journal, when one is set, and moves the last operation's number.
  kelp::VError AppendToJournalLocked(std::vector<JournalOperation>& ops);
  // The journal operations of a group (bracketed as a transaction when asked), appended.
  kelp::VError JournalGroupLocked(const std::vector<GroupItem>& items, BaseContextImpl* ctx, bool asTransaction);

  kelp::VRefPtr<ManagerImpl> fManager;
  kelp::VRefPtr<CatalogLock> fLock;
  kelp::VRefPtr<StrataFile> fFile;
  std::string fSQLViews;  // see RunSQL
  bool fClosed = false;
  bool fQueriesReady = false;                  // q7ids is registered on the connection
  std::optional<StrataIntlSettings> fCollation;  // the settings of the registered q7 collation
  kelp::VRefPtr<kelp::VCollator> fCollator;      // the collator of those settings
  BaseImpl* fBase = nullptr;                     // see AttachBaseLocked
  size_t fPendingBytes = 0;  // Size() of the cached rows
  size_t fBatchBytes = 0;    // SetBatchLocked: the cache a bulk import lets grow before a flush
  int fFlushHeld = 0;        // WriteGroup runs: no flush until its rows are all in
  std::vector<CellRef> fReadCells;  // a row being read from the file (RowInFile)
  std::shared_ptr<JournalWriter> fJournal;  // where operations go; null while journaling is off
  bool fJournalTable = false;               // the file has q7_journal
  kelp::VUUID fJournalLink;                 // the data link; null for a file without one
  kelp::VString fJournalPath;               // as recorded
  kelp::sLONG8 fLastOperation = 0;          // the data's last operation, flushed or not
  kelp::sLONG8 fFlushedOperation = 0;       // the one the file holds
  bool fUnsynced = false;  // a commit of a flush that was not durable may not be on the disk yet
  // CachedStatementLocked's statements, the most recently used last.
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> fCachedStatements;
  Statement fFailedStatement;  // answered (unprepared) when a preparation fails
  std::unordered_map<std::string, std::string> fQueryTexts;  // KeepQueryTextLocked's, by shape
  // By table: the base that owns this store holds its tables for the store's whole life.
  std::unordered_map<const TableImpl*, std::unique_ptr<TableState>> fTables;
  // The table last looked up in fTables (records come in runs of one table): its state.
  const TableImpl* fLastTable = nullptr;
  TableState* fLastState = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Contexts

class ContextImpl final : public CStrataContext, private TrackedObject<Tracked::kContext> {
 public:
  explicit ContextImpl(const kelp::VUUID& id) : fID(id) {}

  kelp::VUUID GetID() const override { return fID; }
  CStrataBaseContext* RetainBaseContext(CStrataBase* base, bool create, bool unused = true) override;
  void SetLanguageContext(VDBLanguageContext* languageContext) override { fLanguage.store(languageContext); }
  VDBLanguageContext* GetLanguageContext() const override { return fLanguage.load(); }
  kelp::VValueBag* RetainExtraData() const override;
  void SetExtraData(const kelp::VValueBag* bag) override;

 private:
  // Closes the base contexts: the context's record locks end with it.
  ~ContextImpl() override;

  const kelp::VUUID fID;
  std::atomic<VDBLanguageContext*> fLanguage{nullptr};
  mutable kelp::VCriticalSection fSection;  // guards what follows
  kelp::VRefPtr<kelp::VValueBag> fExtra;
  std::map<BaseImpl*, kelp::VRefPtr<BaseContextImpl>> fBaseContexts;
};

class BaseContextImpl final : public CStrataBaseContext, private TrackedObject<Tracked::kBaseContext> {
 public:
  // owner is the process context (not retained: it holds this context and closes it); a context of
  // no process passes its own process context as ownedOwner.
  BaseContextImpl(BaseImpl* base, ContextImpl* owner, kelp::VRefPtr<ContextImpl> ownedOwner);

  CStrataBase* GetOwner() const override;
  CStrataContext* GetContextOwner() const override { return fOwner.load(); }
  bool IsRemote() const override { return false; }
  void SetClientIdleTimeOut(kelp::sLONG milliseconds) override { fIdleTimeOut.store(milliseconds); }
  kelp::sLONG GetRelationAutoLoadNto1(const CStrataRelation* relation) const override;
  kelp::sLONG GetRelationAutoLoad1toN(const CStrataRelation* relation) const override;
  kelp::VError SetRelationAutoLoadNto1(const CStrataRelation* relation, kelp::sLONG state) override;
  kelp::VError SetRelationAutoLoad1toN(const CStrataRelation* relation, kelp::sLONG state) override;
  void SetAllRelationsAutoLoad(kelp::sLONG direction, bool forced) override;
  void DescribeQueryExecution(bool on) override { fDescribeQueries.store(on); }
  void GetLastQueryPath(kelp::VString& outText, kelp::sLONG format = 0) const override;
  void GetLastQueryPlan(kelp::VString& outText, kelp::sLONG format = 0) const override;
  bool DescribesQueries() const { return fDescribeQueries.load(); }
  void SetLastQuery(const std::string& path, const std::string& plan);
  kelp::VError StartTransaction(kelp::sLONG options = 0) override;
  kelp::VError CommitTransaction() override;
  kelp::VError RollBackTransaction() override;
  kelp::sLONG GetTransactionLevel() const override;
  bool IsTransactionActive() const override;
  void PauseTransaction(const std::vector<CStrataRecord*>& currentRecords) override;
  void ResumeTransaction(const std::vector<CStrataRecord*>& currentRecords) override;

  bool LockTableDefinition(CStrataTable* table, bool waitForever, kelp::VValueBag** outHolder) override;
  bool LockFieldDefinition(CStrataField* field, bool waitForever, kelp::VValueBag** outHolder) override;
  void UnlockDefinition() override;

  // --- for the engine
  BaseImpl* Base() const { return fBase.Get(); }
  bool IsClosed() const { return fClosed.load(); }
  // Direction 1 many-to-one, 0 one-to-many.
  bool IsForcedAutoLoad(kelp::sLONG direction) const;
  // Gives up every lock and forgets the process context.
  void Close();
  // The context's adjustment of a table's cache weights.
  kelp::VError AdjustWeight(const kelp::VUUID& table, bool blobs, kelp::sLONG delta);
  kelp::sLONG GetWeightAdjustment(const kelp::VUUID& table, bool blobs) const;

  // --- the record operations: every load, save, deletion and release of a record passes here.
  kelp::sLONG8 CountRecords(TableImpl& table, kelp::VError& outError);
  // spare, when given, is a record the caller holds alone and drops after: it takes the row if
  // RecordImpl::ClearForReuse accepts it and the row has its layout (the answer is then spare, one
  // more reference). Once accepted, spare is cleared even when it does not take the row.
  RecordImpl* LoadRecord(TableImpl& table, kelp::sLONG8 id, kelp::sLONG lockMode, RecordImpl* spare = nullptr);
  // LoadRecord of the first record whose fields hold values (RecordStore::LoadByIntegers); null
  // with outError VE_OK when none. outHandled false, and nothing done, inside a transaction or
  // for fields not stored as numbers of the values' kinds.
  RecordImpl* LoadRecordByIntegers(TableImpl& table, const std::vector<kelp::sLONG>& fields,
                                   const std::vector<kelp::sLONG8>& values, const std::vector<kelp::ValueKind>& kinds,
                                   kelp::sLONG lockMode, bool& outHandled, kelp::VError& outError);
  RecordImpl* NewRecord(TableImpl& table);
  bool SaveRecord(RecordImpl& record);
  // loaded (may be null) is the caller's record of that number, for the trigger.
  kelp::VError DeleteRecord(TableImpl& table, kelp::sLONG8 id, RecordImpl* loaded);
  kelp::VError ReserveRecordNumber(RecordImpl& record);
  CStrataRemoteRecordCache* StartCachingRemoteRecords(CStrataSelection*, kelp::sLONG, kelp::sLONG,
                                                      CStrataFieldCacheCollection*,
                                                      const std::vector<kelp::uBYTE>&) override {
    return nullptr;  // a local base brings nothing ahead
  }
  // Makes record a new record again (CStrataRecord::Detach).
  void DetachRecord(RecordImpl& record);
  // While one lives, the context works for the records it loaded or made itself (a save, a
  // deletion through the record, the sub-records of a master): as its transaction, even a paused
  // one, and never through the context that stands in for it during a pause. A record follows the
  // owner it was loaded or made under: one of the transaction's goes on being saved into it while
  // the transaction is paused, one made during the pause (by the stand-in) into committed data.
  class ForRecords {
   public:
    explicit ForRecords(BaseContextImpl& context) : fContext(context) { ++fContext.fForRecords; }
    ~ForRecords() { --fContext.fForRecords; }
    ForRecords(const ForRecords&) = delete;
    ForRecords& operator=(const ForRecords&) = delete;

   private:
    BaseContextImpl& fContext;
  };
  // Whether loads, counts and queries see the transaction's overlay now.
  bool InOverlay() const { return !fLevels.empty() && (!fPaused || fForRecords > 0); }
  // One more holder of a lock ctx has (a record copied); false when ctx does not hold it.
  bool AddLockHolder(TableImpl& table, kelp::sLONG8 id);
  // The record object goes: its lock (when it held one) with it.
  void ReleaseRecord(const TableImpl& table, kelp::sLONG8 id);
  // What the transaction overlay changes in table, when it is active: the numbers of every record
  // it changed or deleted (in order), and the rows of those it keeps, of the table's current
  // layout. False (both empty) when the overlay changes nothing there.
  bool OverlayOf(TableImpl& table, std::vector<kelp::sLONG8>& outChanged,
                 std::vector<std::pair<kelp::sLONG8, RowPtr>>& outRows) const;
  // ids (numbers in order, committed data) as the context sees them: the overlay's deletions out,
  // its new records in.
  void ApplyOverlay(TableImpl& table, std::vector<kelp::sLONG8>& ioIDs) const;
  // Whether the active overlay knows record id of table: outError VE_OK when it keeps the record,
  // VE_DB_RECORD_DELETED (pushed) when it deleted it. False when the committed data decides.
  bool OverlayKnows(TableImpl& table, kelp::sLONG8 id, kelp::VError& outError) const;

 private:
  ~BaseContextImpl() override;

  // The base's store while its data is open; pushes kelp::VE_STREAM_NOT_OPENED otherwise.
  kelp::VRefPtr<RecordStore> Store(kelp::VError& outError) const;
  kelp::VError CallTrigger(kelp::sLONG kind, RecordImpl& record);

  // --- the transaction overlay (strata_transaction_sqlite.cpp)
  using ChangeKey = std::pair<TableImpl*, kelp::sLONG8>;
  // A record as the transaction left it: its after-image, or its deletion.
  struct Change {
    bool fErase = false;
    bool fNew = false;  // created inside the transaction: not in the committed data
    RowPtr fRow;        // null for fErase
  };
  struct TransactionLevel {
    std::map<ChangeKey, Change> fChanges;
    std::vector<ChangeKey> fLocks;  // the locks this level took, held to the end of the transaction
  };
  // The definition lock of (table, field number; 0 for the table itself).
  bool LockDefinition(const kelp::VUUID& table, kelp::sLONG field, bool waitForever, kelp::VValueBag** outHolder);
  // The context that works for this one while its transaction is paused; null otherwise.
  BaseContextImpl* Paused();
  // The transaction ends whole (its levels go; the locks are the caller's).
  void EndTransaction();
  // Pushes VE_INVALID_PARAMETER when a record of the list is neither this context's nor its
  // stand-in's.
  void CheckCurrentRecords(const std::vector<CStrataRecord*>& records) const;
  // The newest change of a record in the overlay, or null.
  const Change* FindChange(TableImpl* table, kelp::sLONG8 id) const;
  // Every change of the overlay, the levels merged.
  std::map<ChangeKey, Change> MergedChanges() const;
  // The transaction holds the record: its lock is taken for the current level unless a level
  // holds it already. VE_DB_RECORD_LOCKED when another context holds it.
  kelp::VError HoldForTransaction(RecordStore& store, TableImpl& table, kelp::sLONG8 id);
  // Gives up the locks of a level.
  void ReleaseLevelLocks(RecordStore* store, const TransactionLevel& level);
  // The overlay's rows of table, then the items' of it: what stands for the committed rows in the
  // unique checks of a save inside the transaction.
  RowsInstead OverlayRows(TableImpl& table, const std::vector<RecordStore::GroupItem>& items) const;
  // The overlay's part of SaveRecord and DeleteRecord: the items kept in the current level.
  kelp::VError KeepInOverlay(std::vector<RecordStore::GroupItem>& items);
  // The overlay's part of a load: true when it knows the record (outRow set, or an error pushed).
  bool LoadFromOverlay(TableImpl& table, kelp::sLONG8 id, bool wantLock, RecordStore& store, RowPtr& outRow,
                       bool& outLocked, kelp::VError& outError);
  // The overlay's difference to the committed count of a table.
  kelp::sLONG8 CountAdjustment(TableImpl& table) const;

  const kelp::VRefPtr<BaseImpl> fBase;
  std::atomic<ContextImpl*> fOwner;
  kelp::VRefPtr<ContextImpl> fOwnedOwner;  // for a context of no process
  std::atomic<bool> fClosed{false};
  std::atomic<kelp::sLONG> fIdleTimeOut{0};
  std::atomic<bool> fDescribeQueries{false};
  mutable kelp::VCriticalSection fSection;  // guards what follows
  std::map<kelp::VUUID, kelp::sLONG> fAutoLoadNto1, fAutoLoad1toN;  // relation -> state, when set
  bool fForcedNto1 = false, fForced1toN = false;
  std::map<kelp::VUUID, kelp::sLONG> fCacheAdjust, fBlobsAdjust;  // table -> weight adjustment
  std::string fLastQueryPath, fLastQueryPlan;
  // The transaction levels, the outermost first; used by the context's own process only.
  std::vector<TransactionLevel> fLevels;
  // Every lock of fLevels' lists, so that a save inside a large transaction finds its record's
  // lock at once.
  std::set<ChangeKey> fTransactionLocks;
  bool fPaused = false;
  int fForRecords = 0;  // ForRecords alive
  // While the transaction is paused, loads, new records and deletions go through this context of
  // the same process, a lock owner of its own: the transaction's locks hold against them too.
  kelp::VRefPtr<BaseContextImpl> fPausedOwner;
};

// ---------------------------------------------------------------------------------------------
// Records

class RecordImpl final : public CStrataRecord, private TrackedObject<Tracked::kRecord> {
 public:
  // A new record object of the layout. Its slots and its block of values live in the same
  // allocation as the object: a load costs one allocation for the record, whatever its fields.
  static RecordImpl* Make(TableImpl* table, BaseContextImpl* ctx, LayoutPtr layout);
  // Frees what Make allocated (the object and its trailing slots and values).
  static void operator delete(void* memory) { ::operator delete(memory); }

  kelp::sLONG8 GetID() const override { return fID; }
  kelp::sWORD GetTableNumber() const override { return fLayout->fTableNumber; }
  CStrataTable* RetainTable() const override;
  bool IsNew() const override { return fNew; }
  bool IsModified() const override;
  bool IsReadOnly() const override;
  bool IsFieldModified(kelp::sLONG field) const override;
  kelp::uLONG GetFieldModificationStamp(kelp::sLONG field) const override;
  void TouchField(kelp::sLONG field) override;
  kelp::sLONG8 GetSequenceNumber() const override { return fSequence; }
  // The record's number; a record not numbered yet answers a negative number of its own (its
  // address), so that two new sub-records never compare equal.
  kelp::sLONG8 GetSubRecordID() const override {
    return fID >= 0 ? fID : -4 - kelp::sLONG8(reinterpret_cast<uintptr_t>(this) >> 4);
  }

  kelp::VValueSingle* GetFieldValue(kelp::sLONG field, bool oldValue = false, kelp::sLONG unused1 = 0,
                                    kelp::sLONG unused2 = 0) override;
  bool ReadStored(kelp::sLONG field, StoredField& out) const override;
  kelp::sLONG GetLong(kelp::sLONG field, kelp::VError* outErr = nullptr) override;
  bool GetBoolean(kelp::sLONG field, kelp::VError* outErr = nullptr) override;
  void GetString(kelp::sLONG field, kelp::VString& outText, kelp::VError* outErr = nullptr) override;
  void GetTime(kelp::sLONG field, kelp::VTime& outTime, kelp::VError* outErr = nullptr) override;
  bool GetBlob(kelp::sLONG field, kelp::VBlob& outBlob, kelp::VError* outErr = nullptr, bool unused = false) override;
  kelp::VError SetLong(kelp::sLONG field, kelp::sLONG value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetLong8(kelp::sLONG field, kelp::sLONG8 value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetReal(kelp::sLONG field, kelp::Real value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetBoolean(kelp::sLONG field, bool value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetString(kelp::sLONG field, const kelp::VString& value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetTime(kelp::sLONG field, const kelp::VTime& value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetDuration(kelp::sLONG field, const kelp::VDuration& value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetBlob(kelp::sLONG field, const void* data, kelp::VSize size, kelp::VError* outErr = nullptr) override;
  kelp::VError SetPicture(kelp::sLONG field, const kelp::VPicture& value, kelp::VError* outErr = nullptr) override;
  kelp::VError SetFieldToNull(kelp::sLONG field, kelp::VError* outErr = nullptr) override;
  kelp::VError SetFieldToNullByField(const CStrataField* field) override;

  bool Save() override;
  kelp::VError Delete() override;
  CStrataRecord* Clone() const override;
  CStrataRecord* PushCopy() override { return Clone(); }
  void RestoreFromPushed(CStrataRecord* copy) override;
  void EndPush() override {}
  void Detach(bool forgetRow) override;
  kelp::VError ReserveRecordNumber() override;
  kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* ctx = nullptr) const override;
  // Writes a value of any kind into a field, refused as the typed setters refuse what the field
  // would only take by losing it (VE_DB_BAD_VALUE).
  kelp::VError SetValue(kelp::sLONG field, const kelp::VValueSingle& value, kelp::VError* outErr = nullptr) {
    return Assign(field, value, outErr);
  }

  // --- for the base context and the store
  TableImpl& Table() const { return *fTable; }
  BaseContextImpl& Context() const { return *fContext; }
  const LayoutPtr& Layout() const { return fLayout; }
  bool HoldsLock() const { return fHoldsLock; }
  // Whether this record can take another row of its table in place of a new object, and if so
  // clears it back to what Make gives, its row moved to outRow (for RowImage::Make to recycle): only
  // a loaded record of table and ctx, unchanged, holding no lock nor subtable values, whose sole
  // reference is the caller's. It may take only a row of its own layout.
  bool ClearForReuse(const TableImpl& table, const BaseContextImpl& ctx, RowPtr& outRow);
  // A record read from the file (or the cache).
  void InstallLoaded(kelp::sLONG8 id, RowPtr row, bool readOnly, bool holdsLock);
  // A new record took its number ahead of its first save; its context holds it.
  void TookNumber(kelp::sLONG8 id) {
    fID = id;
    fHoldsLock = true;
  }
  // A new record: its sequence number in the "autosequence" fields, new UUIDs in the
  // "autogenerate" ones.
  void InstallNew(kelp::sLONG8 sequence, bool readOnly);
  // The row a save writes: the changed values encoded, the others as loaded. Pushes
  // VE_DB_BAD_VALUE or VE_DB_VALUE_REQUIRED.
  kelp::VError BuildRow(RowPtr& outRow);
  // The record's state after a successful save: saved as id, held by its context.
  void DidSave(kelp::sLONG8 id, RowPtr row);
  // The record becomes new again (Detach): values kept, no number, no lock.
  void BecomeNew(kelp::sLONG8 sequence, bool readOnly);
  // The values of the subtable fields made so far that hold changes for the save.
  std::vector<SubTableValueImpl*> ChangedSubTables() const;
  // Whether the record has subtable fields (their sub-records go with it).
  bool HasSubTables() const;

 private:
  // The extra bytes Make allocates after the object.
  struct Trailing {
    size_t fBytes;
  };
  RecordImpl(TableImpl* table, BaseContextImpl* ctx, LayoutPtr layout);
  ~RecordImpl() override;
  static void* operator new(size_t size, Trailing trailing) { return ::operator new(size + trailing.fBytes); }
  static void operator delete(void* memory, Trailing) { ::operator delete(memory); }

  struct Slot {
    kelp::VValueSingle* fValue = nullptr;        // the current value, made on first use
    bool fValueOnHeap = false;                   // fValue was allocated (a copy's), not in fValues
    std::unique_ptr<kelp::VValueSingle> fOld;    // the loaded value, made when asked
    kelp::uLONG fStamp = 0;
    bool fModified = false;
  };

  // The slot's current value, made from the loaded row (or the default) when missing.
  kelp::VValueSingle* Value(int column);
  // The loaded cell of a column of that kind whose value has not been made: the typed getters
  // read it as DecodeCell would, without making a value object. Null otherwise.
  const CellRef* UnreadCell(int column, kelp::ValueKind kind) const;
  // The writable value of a field for the Set functions; null with VE_DB_NO_SUCH_FIELD pushed.
  kelp::VValueSingle* ValueToSet(kelp::sLONG field, int& outColumn);
  kelp::VError Assign(kelp::sLONG field, const kelp::VValueSingle& value, kelp::VError* outErr);
  // The Set functions for a value of class ValueClass, of kind kKind (which has Set(T)): Assign's
  // result.
  template <class ValueClass, kelp::ValueKind kKind, class T>
  kelp::VError SetOwnKind(kelp::sLONG field, T value, kelp::VError* outErr);
  void Touch(int column);
  void FillAutomaticValues();
  // Takes newLoaded as the saved state and marks changed the fields whose values differ from it.
  void Rebase(const RowPtr& newLoaded);

  kelp::VRefPtr<TableImpl> fTable;
  kelp::VRefPtr<BaseContextImpl> fContext;
  LayoutPtr fLayout;
  RowPtr fLoaded;                  // the row as loaded or last saved; null for a record never saved
  std::span<Slot> fSlots;          // one per column of fLayout, after fValues in the allocation
  // The current values live here, after the object (fLayout->fValueOffsets), so that a record
  // costs one allocation whatever its number of fields.
  std::byte* fValues = nullptr;
  kelp::sLONG8 fID = kStrataRecord_New;
  kelp::sLONG8 fSequence = 0;      // the sequence number taken when the record was made new
  bool fNew = true;
  bool fAnyModified = false;       // some slot has fModified
  bool fReadOnly = false;
  bool fHoldsLock = false;         // this object counts in the store's lock of fID
  // The values of subtable fields (which have no column), made when asked: field number, value.
  std::vector<std::pair<kelp::sLONG, std::unique_ptr<SubTableValueImpl>>> fSubTables;
};

// The rows of a group, table by table, as they stand for the committed rows in its unique checks.
std::map<TableImpl*, RowsInstead> GroupRows(const std::vector<RecordStore::GroupItem>& items);

// The sequence object of a table.
class AutoSequenceImpl final : public CStrataAutoSequence {
 public:
  explicit AutoSequenceImpl(TableImpl* table) : fTable(table) {}
  kelp::sLONG8 GetCurrentValue() const override;
  kelp::VError SetCurrentValue(kelp::sLONG8 next) override;

 private:
  ~AutoSequenceImpl() override = default;
  kelp::VRefPtr<TableImpl> fTable;
};

// The base context of an operation on table's records: ctx when it is one of the table's base, else
// null with VE_INVALID_PARAMETER pushed.
BaseContextImpl* ContextFor(const TableImpl& table, CStrataBaseContext* ctx);

// Registers the eponymous table q7ids on db: q7ids(?) reads the record numbers bound to its
// argument with sqlite3_bind_pointer (kQ7IDsPointerType) as rows (value, pos), pos counting from 0.
int RegisterIDsTable(sqlite3* db);
// Whether ids are ascending, each number once, and fill most of the range from the first to the
// last; outLeftOut then holds the numbers of that range that ids leave out, in order.
bool NumbersOfARange(const std::vector<kelp::sLONG8>& ids, std::vector<kelp::sLONG8>& outLeftOut);
// Registers the collation "q7" on db: texts compared by the collator of intl (case ignored, accents
// after their letter), and the function q7pkey(text), the sort key of a text at the collator's first
// level (accents and case ignored), on which indexes of texts are made: SQLite tools that lack the
// engine's functions still read tables with such indexes. Answers the SQLite code.
int RegisterCollation(sqlite3* db, const StrataIntlSettings& intl);
// Registers the query functions on db over the collator of intl: q7like(text, pattern), the
// language's equality with the '@' wildcard (and the option byte's rule for a middle '@'), and
// q7keyword(text, word), whether a word of text equals word so. Answers the SQLite code.
int RegisterQueryFunctions(sqlite3* db, const StrataIntlSettings& intl);
// The collator of a base's settings (the root order when the locale has none); null only when no
// collation data is available.
kelp::VRefPtr<kelp::VCollator> CollatorFor(const StrataIntlSettings& intl);
inline constexpr const char* kQ7IDsPointerType = "q7ids";
// What q7ids reads: a list of record numbers, or the words of a set's bits.
struct IDList {
  const kelp::sLONG8* fIDs = nullptr;
  size_t fCount = 0;
  const kelp::uLONG8* fWords = nullptr;
  size_t fWordCount = 0;
};

}  // namespace strata_sqlite
