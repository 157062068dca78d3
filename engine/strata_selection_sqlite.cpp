// Selections and sets in memory: record numbers of one table, as an ordered list and as bits.
#include <algorithm>
#include <bit>
#include <functional>
#include <limits>

#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_selection_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Markers of the stream forms.
constexpr sLONG kSetMarker = sLONG(MakeOsType("q7st"));
// ToServer writes this marker first and FromServer checks it first; any other value reads as
// VE_STREAM_CANNOT_READ.
constexpr sLONG kSelectionMarker = sLONG(MakeOsType("q7sl"));
// RecordImpl::ToServer writes this marker before the record number, and BuildRecordFromServer
// refuses any other marker.
constexpr sLONG kRecordMarker = sLONG(MakeOsType("q7rc"));
// The highest capacity a set takes: record numbers are 64-bit, but a set of more than 2^40 bits
// (128 GB) is no set the engine can hold.
constexpr sLONG8 kMaxSetCapacity = sLONG8(1) << 40;

// Stores code in outErr when one is given, throws it on the current error context when it is
// nonzero, and returns it, so a caller can report and return in one step. VE_OK is stored but not
// thrown.
VError Fail(VError code, VError* outErr) {
  if (outErr) *outErr = code;
  if (code) _ThrowError(code);
  return code;
}

// The store is reached through the table's owning base. A table with no owner gives a null
// pointer, which callers treat as VE_STREAM_NOT_OPENED or as kUnsure.
VRefPtr<RecordStore> StoreOf(const TableImpl& table) {
  BaseImpl* base = table.Owner();
  return base ? base->RetainStore() : VRefPtr<RecordStore>();
}

// What the bulk read of DataToArrays came to.
enum class BulkRead { kDone, kUnsure, kFailed };

// Rows 1..ids.size() of the collection from one SQL read of the fields' columns per batch of
// records, in selection order. It reads committed data only (the store's pending saves reach the
// file first, as for queries): kUnsure, with nothing pushed, when it cannot answer as a load of
// each record would — the context's transaction changes the table, a field has no column, a
// record is not in the file (deleted: the load reports it). kFailed with outError otherwise.
BulkRead ReadArraysInBulk(TableImpl& table, BaseContextImpl& context, std::span<const sLONG8> ids,
                          const std::vector<sLONG>& fields, StrataCollectionManager& collection, VError& outError) {
  // Cleared first, so that only a kFailed answer carries an error back.
  outError = VE_OK;
  // A closed context gives kUnsure, so the caller's per-record loop runs instead.
  if (context.IsClosed()) return BulkRead::kUnsure;
  if (context.InOverlay()) {
    std::vector<sLONG8> changed;
    std::vector<std::pair<sLONG8, RowPtr>> rows;
    // The two vectors are filled only to ask the question. A true answer means the transaction has
    // changes for this table, which a read of the committed file would not show.
    if (context.OverlayOf(table, changed, rows)) return BulkRead::kUnsure;
  }
  BaseImpl* base = table.Owner();
  VRefPtr<RecordStore> store = StoreOf(table);
  if (!base || !store) return BulkRead::kUnsure;
  // Each batch holds the store's lock for its own read only.
  constexpr size_t kBatch = 16384;
  BulkRead result = BulkRead::kDone;
  // The loop stops at the first batch that is not kDone. Rows that earlier batches already set are
  // set again by DataToArrays' per-record loop, which covers every row.
  for (size_t start = 0; start < ids.size() && result == BulkRead::kDone; start += kBatch) {
    // For example, 40000 numbers make batches of 16384, 16384 and 7232. Count is at least 1,
    // because start < ids.size().
    size_t count = std::min(kBatch, ids.size() - start);
    // A nonzero VError from Query makes the whole read kFailed. The callback returns a SQLite
    // code: SQLITE_DONE after a kUnsure or kFailed decision, or the failing code from prepare or
    // step.
    VError error = store->Query(table, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
      // An empty name means the table has no data table in the file, so only the loads can answer.
      if (dataTable.empty()) {
        result = BulkRead::kUnsure;
        return SQLITE_DONE;
      }
      const LayoutPtr& layout = table.LayoutLocked();  // the store's lock is the catalog's
      const sLONG8* batch = ids.data() + start;
      // Numbers ascending and close together (the usual selection of all records, or sorted by
      // number): a scan of that range of the table, skipping the records not selected, costs less
      // than a lookup of each. Otherwise the list is the outer loop (LEFT JOIN): the rows come in
      // its order, a missing record as a NULL rec.
      bool ascending = std::adjacent_find(batch, batch + count, std::greater_equal<sLONG8>()) == batch + count;
      // A scan needs a span less than twice the count. With 4 numbers, 10,11,13,15 has a span of
      // 5, which is below 8, so it scans. 10,20,30,40 has a span of 30, so it joins.
      bool scan = ascending && batch[count - 1] - batch[0] < 2 * sLONG8(count);
      // Every number of the range selected: each row of the scan is the next selected record, and a
      // missing record shows as too few rows, so the scan need not read the numbers.
      bool whole = scan && batch[count - 1] - batch[0] == sLONG8(count) - 1;
      // Per collection column: its layout column (-1 for the record number).
      std::vector<int> columns(fields.size(), -1);
      // The whole form selects a NULL in place of rec, so that in all three forms the field
      // columns start at result column 1.
      std::string sql = whole ? "SELECT NULL" : "SELECT t.rec";
      for (size_t c = 0; c < fields.size(); ++c) {
        // A field number of 0 is the record-number column. It is filled from ids, not from SQL,
        // and keeps -1.
        if (fields[c] == 0) continue;
        columns[c] = layout->ColumnOf(fields[c]);
        // A field with no layout column cannot be read from SQL, so the loads must answer.
        if (columns[c] < 0) {
          result = BulkRead::kUnsure;
          return SQLITE_DONE;
        }
        sql += ", t." + QuoteIdentifier(layout->fColumns[size_t(columns[c])].fColumn);
      }
      // BETWEEN takes both ends, so the first and last selected numbers are included.
      if (scan)
        sql += " FROM " + QuoteIdentifier(dataTable) + " AS t WHERE t.rec BETWEEN ?1 AND ?2 ORDER BY t.rec";
      else
        sql += " FROM q7ids(?1) AS s LEFT JOIN " + QuoteIdentifier(dataTable) + " AS t ON t.rec = s.value";
      Statement st;
      // A failed prepare returns its SQLite code, and Query turns it into the error that makes the
      // read kFailed.
      int rc = db.Prepare(sql, st);
      if (rc != SQLITE_OK) return rc;
      // The list must stay alive on this frame for the whole step loop: bind_pointer is given a
      // nullptr destructor, so SQLite only borrows the address.
      IDList list{batch, count, nullptr, 0};
      if (scan) {
        sqlite3_bind_int64(st.Get(), 1, batch[0]);
        sqlite3_bind_int64(st.Get(), 2, batch[count - 1]);
      } else {
        sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
      }
      // Room for one decoded value of each kind at a time, 16-aligned as values want.
      struct alignas(16) Block {
        unsigned char fBytes[16];
      };
      size_t room = 0;
      // The room is sized for the largest value kind of any layout column, so one buffer fits
      // whatever DecodeCell builds.
      for (const ColumnInfo& info : layout->fColumns) room = std::max(room, ValueRoom(info.fValueKind));
      // Rounds up to whole 16-byte blocks plus one. For example, a room of 40 gives 3+1 = 4
      // blocks, or 64 bytes.
      std::vector<Block> memory((room + sizeof(Block) - 1) / sizeof(Block) + 1);
      VStringValue text;
      VLong8 number;
      VLong longint;
      sqlite3_stmt* raw = st.Get();
      // row is the index into ids of the next expected record. After its increment it is the
      // 1-based collection row, so batches continue each other's numbering.
      sLONG8 row = sLONG8(start);
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (whole) {
          // In the whole form the row count is the only check. Extra rows end the read as kUnsure.
          if (row >= sLONG8(start + count)) {
            result = BulkRead::kUnsure;  // cannot be: the range holds no more rows than numbers
            return SQLITE_DONE;
          }
        } else if (scan) {
          sLONG8 rec = sqlite3_column_int64(raw, 0);
          // Rows in the scanned range that are not selected are skipped. For ids 10,12, the scan
          // reads 10, 11, 12 and skips 11, because 11 < 12.
          if (row < sLONG8(start + count) && rec < ids[size_t(row)]) continue;  // not selected
          // A row past the expected one means the expected record is absent from the file, so its
          // load must report it.
          if (row >= sLONG8(start + count) || rec > ids[size_t(row)]) {
            result = BulkRead::kUnsure;  // a selected record the file does not have
            return SQLITE_DONE;
          }
        } else if (sqlite3_column_type(raw, 0) == SQLITE_NULL) {
          result = BulkRead::kUnsure;
          return SQLITE_DONE;
        }
        // Every accepted row moves to the next selected number, so after this row is the 1-based
        // collection row and ids[row-1] is its record.
        ++row;
        // Result column 0 is rec or the NULL placeholder, so field cells start at 1. at advances
        // only for field columns, in collection order.
        int at = 1;
        for (size_t c = 0; c < fields.size(); ++c) {
          if (columns[c] < 0) {
            // The record-number column takes the number itself, not a cell.
            outError = collection.SetNthElement(row, sLONG(c + 1), VLong8(ids[size_t(row - 1)]));
          } else {
            CellRef cell;
            ReadCell(raw, at++, cell);
            const ColumnInfo& info = layout->fColumns[size_t(columns[c])];
            // The commonest kinds set one value kept for the column, as DecodeCell would set a new one.
            if (info.fValueKind == VK_STRING && !info.fAsUUID && cell.fKind == Cell::kText) {
              // A text array takes the decoded buffer itself: no count changes, no value between.
              VString decoded(cell.fBytes);
              // When the text array does not take the buffer, the value is set through the one
              // VStringValue kept for the column.
              if (!collection.TakeNthText(row, sLONG(c + 1), decoded)) {
                text.Set(decoded);
                outError = collection.SetNthElement(row, sLONG(c + 1), text);
              }
            } else if (info.fValueKind == VK_LONG && cell.fKind == Cell::kInt) {
              // A 64-bit integer cell is clamped into the 32-bit range before it is stored in a
              // VK_LONG column.
              longint.Set(Clamp<sLONG>(cell.fInt));
              outError = collection.SetNthElement(row, sLONG(c + 1), longint);
            } else if (info.fValueKind == VK_LONG8 && cell.fKind == Cell::kInt) {
              number.Set(cell.fInt);
              outError = collection.SetNthElement(row, sLONG(c + 1), number);
            } else {
              // Builds the value inside memory. A cell that cannot be decoded gives nullptr, and
              // the loads are left to decide.
              VValueSingle* value = DecodeCell(info, cell, memory.data());
              if (!value) {
                result = BulkRead::kUnsure;
                return SQLITE_DONE;
              }
              outError = collection.SetNthElement(row, sLONG(c + 1), *value);
              // The value is destroyed in place, not deleted, because the next decode reuses the
              // same memory.
              value->~VValueSingle();
            }
          }
          // Any collection failure stops the read as kFailed, with outError kept.
          if (outError) {
            result = BulkRead::kFailed;
            return SQLITE_DONE;
          }
        }
      }
      // Rows run out before the numbers do when a selected record is absent. For example, a whole
      // scan of 10..13 with 12 deleted yields 3 rows and falls back as kUnsure.
      if (rc == SQLITE_DONE && row != sLONG8(start + count)) result = BulkRead::kUnsure;
      return rc;
    });
    if (error) {
      outError = error;
      return BulkRead::kFailed;
    }
  }
  return result;
}

// The number the table's next record takes (every record number is below it).
VError NextNumberOf(TableImpl& table, sLONG8& outNext) {
  // A table whose store cannot be reached throws VE_STREAM_NOT_OPENED.
  VRefPtr<RecordStore> store = StoreOf(table);
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store->NextNumber(table, outNext);
}

// Writes 7 bits per byte, lowest first, with bit 7 set while more follow. For example, 300 gives
// 0xAC 0x02, and 0 gives the single byte 0x00. At most 10 bytes are written for 64 bits.
void PutVarint(VStream& stream, uLONG8 value) {
  uBYTE bytes[10];
  int n = 0;
  do {
    bytes[n] = uBYTE(value & 0x7F);
    value >>= 7;
    if (value) bytes[n] |= 0x80;
    ++n;
  } while (value);
  stream.PutData(bytes, VSize(n));
}

// False for a truncated or over-long number.
bool GetVarint(VStream& stream, uLONG8& outValue) {
  outValue = 0;
  // Shifts of 0, 7, ..., 63 allow ten bytes. Only bit 0 of the tenth byte fits in 64 bits.
  for (int shift = 0; shift < 64; shift += 7) {
    uBYTE byte = 0;
    if (stream.GetByte(byte) != VE_OK) return false;
    // In the tenth byte, payload bits 1..6 would overflow 64 bits, so they are refused.
    if (shift == 63 && (byte & 0x7E)) return false;
    outValue |= uLONG8(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  // A tenth byte that still sets its continuation bit is over-long.
  return false;
}

// Clamped at 0, so that comparisons against claimed counts never see a negative remainder.
sLONG8 Remaining(VStream& stream) { return std::max<sLONG8>(0, stream.GetSize() - stream.GetPos()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sets

SetImpl::SetImpl(VRefPtr<TableImpl> table) : fTable(std::move(table)) {}

// Adds a reference to the table before handing back its raw pointer, and the caller owns that
// reference.
CStrataTable* SetImpl::RetainTable() const {
  fTable->Retain();
  return fTable.Get();
}

// Ids that are negative or beyond the stored words read as off. So the set may keep fewer words
// than fMax covers, as after Compact. For example, id 130 is bit 2 of word 2.
bool SetImpl::IsOn(sLONG8 id) const {
  if (id < 0 || size_t(id >> 6) >= fWords.size()) return false;
  return (fWords[size_t(id >> 6)] >> (id & 63)) & 1;
}

// fMax only grows here, and the vector only lengthens. For example, a capacity of 65 needs 2
// words.
void SetImpl::Grow(sLONG8 capacity) {
  if (capacity > fMax) fMax = capacity;
  size_t words = size_t((capacity + 63) >> 6);
  if (fWords.size() < words) fWords.resize(words, 0);
}

// Clearing a bit past the stored words is a no-op, because those bits already read as off.
VError SetImpl::SetOrClear(sLONG8 id, bool on) {
  if (id < 0 || id >= kMaxSetCapacity) return _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
  if (on) {
    Grow(id + 1);
    fWords[size_t(id >> 6)] |= uLONG8(1) << (id & 63);
  } else if (size_t(id >> 6) < fWords.size()) {
    fWords[size_t(id >> 6)] &= ~(uLONG8(1) << (id & 63));
  }
  return VE_OK;
}

void SetImpl::ClearTail() {
  // Masks the bits at and above fMax in the word holding fMax, applied only when the vector
  // reaches that word. For fMax 70, word 1 keeps bits 0..5, which are ids 64..69.
  if ((fMax & 63) && fWords.size() == size_t((fMax + 63) >> 6)) fWords.back() &= (uLONG8(1) << (fMax & 63)) - 1;
}

void SetImpl::ClearOrSetAll(bool on) {
  // Grow brings back the words that Compact dropped, so that setting all reaches every bit below
  // fMax.
  if (on) Grow(fMax);
  std::fill(fWords.begin(), fWords.end(), on ? ~uLONG8(0) : 0);
  ClearTail();
}

sLONG8 SetImpl::CountMarkedRecords() const {
  sLONG8 count = 0;
  // The result counts only real records, because the operations that turn bits on clear the bits
  // past fMax afterwards.
  for (uLONG8 word : fWords) count += std::popcount(word);
  return count;
}

sLONG8 SetImpl::FindNextMarked(sLONG8 from) const {
  if (from < 0) from = 0;
  if (size_t(from >> 6) >= fWords.size()) return -1;
  size_t index = size_t(from >> 6);
  // Masks off the bits below from in its word. For example, from 70 looks at word 1 from bit 6 on.
  uLONG8 word = fWords[index] & (~uLONG8(0) << (from & 63));
  while (true) {
    if (word) return sLONG8(index << 6) + std::countr_zero(word);
    if (++index >= fWords.size()) return -1;
    word = fWords[index];
  }
}

const SetImpl* SetImpl::SameTable(const CStrataSet& other) const {
  // Only this module's sets qualify. Another implementation, or a set of another table, throws
  // VE_INVALID_PARAMETER and gives nullptr.
  auto* impl = dynamic_cast<const SetImpl*>(&other);
  if (!impl || impl->fTable != fTable) {
    _ThrowError(VE_INVALID_PARAMETER);
    return nullptr;
  }
  return impl;
}

// Combines count words of theirs into mine. Written over two distinct buffers (a set combined with
// itself gives the same words either way) so that the compiler keeps the words in vector registers
// instead of reloading and storing each one through the vectors.
template <class Op>
static void CombineWords(uLONG8* __restrict mine, const uLONG8* __restrict theirs, size_t count, Op op) {
  // __restrict forbids aliasing, so combining a set with itself runs its own loop through one
  // pointer.
  if (mine == theirs) {
    for (size_t i = 0; i < count; ++i) mine[i] = op(mine[i], mine[i]);
    return;
  }
  for (size_t i = 0; i < count; ++i) mine[i] = op(mine[i], theirs[i]);
}

VError SetImpl::And(const CStrataSet& other) {
  const SetImpl* o = SameTable(other);
  if (!o) return VE_INVALID_PARAMETER;
  // Only the common words are combined. Mine's words past the other's are ANDed with implied
  // zeros, so they are cleared next.
  size_t common = std::min(fWords.size(), o->fWords.size());
  CombineWords(fWords.data(), o->fWords.data(), common, [](uLONG8 a, uLONG8 b) { return a & b; });
  std::fill(fWords.begin() + sLONG8(common), fWords.end(), 0);
  // After the AND, the capacity becomes the larger of the two fMax values.
  Grow(o->fMax);
  return VE_OK;
}

VError SetImpl::Or(const CStrataSet& other) {
  const SetImpl* o = SameTable(other);
  if (!o) return VE_INVALID_PARAMETER;
  // Growing first gives mine at least as many words as the other's fMax covers. The set operations
  // keep the other's vector within that count.
  Grow(o->fMax);
  CombineWords(fWords.data(), o->fWords.data(), o->fWords.size(), [](uLONG8 a, uLONG8 b) { return a | b; });
  return VE_OK;
}

VError SetImpl::Minus(const CStrataSet& other) {
  const SetImpl* o = SameTable(other);
  if (!o) return VE_INVALID_PARAMETER;
  // Words of mine past the other's vector have nothing to remove, and fMax is left as it is.
  size_t common = std::min(fWords.size(), o->fWords.size());
  CombineWords(fWords.data(), o->fWords.data(), common, [](uLONG8 a, uLONG8 b) { return a & ~b; });
  return VE_OK;
}

void SetImpl::Invert() {
  // Grow brings back the trimmed zero words, so that every id below fMax flips. ClearTail then
  // turns off the bits past fMax that ~ set.
  Grow(fMax);
  for (uLONG8& word : fWords) word = ~word;
  ClearTail();
}

void SetImpl::SetMaxRecords(sLONG8 n) {
  // Growing only raises the capacity. Shrinking drops the words and tail bits at and above n, so
  // marks past n are lost. For example, n = 100 keeps 2 words and clears bits 36..63 of word 1.
  n = std::clamp<sLONG8>(n, 0, kMaxSetCapacity);
  if (n >= fMax) {
    Grow(n);
    return;
  }
  fMax = n;
  if (fWords.size() > size_t((n + 63) >> 6)) fWords.resize(size_t((n + 63) >> 6));
  ClearTail();
}

CStrataSet* SetImpl::Clone(VError* outErr) const {
  // The copy shares the table and copies the words and the capacity, and the caller owns the new
  // object.
  if (outErr) *outErr = VE_OK;
  auto* copy = new SetImpl(fTable);
  copy->fWords = fWords;
  copy->fMax = fMax;
  return copy;
}

VError SetImpl::CopyFrom(const CStrataSet& other) {
  const SetImpl* o = SameTable(other);
  if (!o) return VE_INVALID_PARAMETER;
  // A copy onto itself is skipped.
  if (o != this) {
    fWords = o->fWords;
    fMax = o->fMax;
  }
  return VE_OK;
}

void SetImpl::Compact() {
  size_t used = fWords.size();
  while (used > 0 && fWords[used - 1] == 0) --used;
  // The capacity stays: Invert and ClearOrSetAll bring the words past the last marked one back.
  fWords.resize(used);
  fWords.shrink_to_fit();
}

CStrataSelection* SetImpl::ConvertToSelection(VError* outErr, CStrataBaseContext*) const {
  if (outErr) *outErr = VE_OK;
  // The result lists the marked ids in ascending order.
  auto* selection = new SelectionImpl(fTable, kStrataSelection_Array);
  std::vector<sLONG8>& ids = selection->IDs();
  ids.reserve(size_t(CountMarkedRecords()));
  for (size_t i = 0; i < fWords.size(); ++i) {
    // word &= word-1 clears the lowest set bit each pass. For example, word 0b1010 at index 1
    // gives 65, then 67.
    for (uLONG8 word = fWords[i]; word; word &= word - 1) ids.push_back(sLONG8(i << 6) + std::countr_zero(word));
  }
  return selection;
}

void SetImpl::FillArrayOfLongs(std::vector<sLONG>& outArray, sLONG8 max) const {
  outArray.clear();
  // A negative max means no limit.
  for (sLONG8 id = FindNextMarked(0); id >= 0 && (max < 0 || sLONG8(outArray.size()) < max);
       id = FindNextMarked(id + 1)) {
    // Ids come in ascending order, so the first id that does not fit in sLONG ends the list.
    if (id > std::numeric_limits<sLONG>::max()) break;
    outArray.push_back(sLONG(id));
  }
}

void SetImpl::FillArrayOfBits(std::vector<uBYTE>& outBits, sLONG8 bitCount) const {
  // A negative bitCount means the set's own capacity.
  if (bitCount < 0) bitCount = fMax;
  outBits.assign(size_t((bitCount + 7) >> 3), 0);
  for (sLONG8 id = FindNextMarked(0); id >= 0 && id < bitCount; id = FindNextMarked(id + 1))
    outBits[size_t(id >> 3)] |= uBYTE(1u << (id & 7));
}

VError SetImpl::FillFromArrayOfLongs(const sLONG* numbers, sLONG8 count) {
  sLONG8 next = 0;
  // Every number is checked against the table's next number before the set is touched, so a
  // failure leaves the set unchanged.
  if (VError error = NextNumberOf(*fTable, next)) return error;
  sLONG8 highest = -1;
  for (sLONG8 i = 0; i < count; ++i) {
    if (numbers[i] < 0 || numbers[i] >= next) return _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
    highest = std::max<sLONG8>(highest, numbers[i]);
  }
  // The words needed are (highest+64)>>6. For example, highest 130 needs 3 words. An empty array
  // gives highest -1 and 0 words.
  std::vector<uLONG8> words(size_t((highest + 64) >> 6), 0);
  for (sLONG8 i = 0; i < count; ++i) words[size_t(numbers[i] >> 6)] |= uLONG8(1) << (numbers[i] & 63);
  // The previous marks are replaced, not merged. Duplicates set the same bit, and fMax never
  // shrinks here.
  fWords.swap(words);
  fMax = std::max(highest + 1, fMax);
  return VE_OK;
}

VError SetImpl::FillFromArrayOfBits(const uBYTE* bits, sLONG8 bitCount) {
  if (bitCount < 0 || bitCount > kMaxSetCapacity) return _ThrowError(VE_INVALID_PARAMETER);
  std::vector<uLONG8> words(size_t((bitCount + 63) >> 6), 0);
  for (sLONG8 byte = 0; byte < (bitCount + 7) >> 3; ++byte)
    words[size_t(byte >> 3)] |= uLONG8(bits[byte]) << ((byte & 7) * 8);
  fWords.swap(words);
  // fMax becomes exactly bitCount and may shrink. ClearTail drops the bits of the last byte that
  // lie past it.
  fMax = bitCount;
  ClearTail();
  return VE_OK;
}

VError SetImpl::WriteToStream(VStream& stream) const {
  // The stream holds the marker, the capacity, the count of used words and then each word as a
  // Long8. Trailing zero words are not written. Stream errors are collected once at the end.
  stream.PutLong(kSetMarker);
  stream.PutLong8(fMax);
  size_t used = fWords.size();
  while (used > 0 && fWords[used - 1] == 0) --used;
  stream.PutLong8(sLONG8(used));
  for (size_t i = 0; i < used; ++i) stream.PutLong8(sLONG8(fWords[i]));
  return stream.GetLastError();
}

VError SetImpl::ReadFromStream(VStream& stream) {
  sLONG marker = 0;
  sLONG8 capacity = 0, used = 0;
  if (stream.GetLong(marker) || stream.GetLong8(capacity) || stream.GetLong8(used))
    return _ThrowError(VE_STREAM_EOF);
  // The capacity is limited to 2^40, so used is at most 2^34 and used*8 cannot overflow.
  if (marker != kSetMarker || capacity < 0 || capacity > kMaxSetCapacity || used < 0 ||
      used > (capacity + 63) >> 6)
    return _ThrowError(VE_STREAM_CANNOT_READ);
  // The stream must hold used*8 more bytes before the words are allocated, so a false count fails
  // without a large allocation.
  if (Remaining(stream) < used * 8) return _ThrowError(VE_STREAM_EOF);
  std::vector<uLONG8> words(size_t(used), 0);
  for (sLONG8 i = 0; i < used; ++i) {
    sLONG8 word = 0;
    if (stream.GetLong8(word)) return _ThrowError(VE_STREAM_EOF);
    words[size_t(i)] = uLONG8(word);
  }
  // Bits past the capacity are a lie of the form.
  if ((capacity & 63) && used == (capacity + 63) >> 6 && (words.back() >> (capacity & 63)))
    return _ThrowError(VE_STREAM_CANNOT_READ);
  // The set changes only after every check has passed.
  fWords.swap(words);
  fMax = capacity;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Selections

SelectionImpl::SelectionImpl(VRefPtr<TableImpl> table, sLONG kind) : fTable(std::move(table)), fKind(kind) {}

// Adds a reference to the table before handing back its raw pointer, and the caller owns that
// reference.
CStrataTable* SelectionImpl::RetainTable() const {
  fTable->Retain();
  return fTable.Get();
}

sLONG8 SelectionImpl::GetSelectedRecordID(sLONG8 position, CStrataBaseContext*) const {
  // Positions are 1-based. Position 0 or past the end gives kStrataRecord_None.
  if (position < 1 || position > sLONG8(fIDs.size())) return kStrataRecord_None;
  return fIDs[size_t(position - 1)];
}

sLONG8 SelectionImpl::GetRecordPos(sLONG8 id, CStrataBaseContext*) const {
  // This is a linear search. It returns the zero-based index of the first occurrence, or -1.
  auto found = std::find(fIDs.begin(), fIDs.end(), id);
  return found == fIDs.end() ? -1 : sLONG8(found - fIDs.begin());
}

CStrataRecord* SelectionImpl::LoadSelectedRecord(sLONG8 position, sLONG lockMode, CStrataBaseContext* ctx, bool,
                                                 sLONG) {
  // Positions are 1-based, as in GetSelectedRecordID.
  if (position < 1 || position > sLONG8(fIDs.size())) {
    _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
    return nullptr;
  }
  return fTable->LoadRecord(fIDs[size_t(position - 1)], lockMode, ctx);
}

VError SelectionImpl::CheckRecord(sLONG8 id, CStrataBaseContext* ctx) const {
  // A record the context's transaction made or deleted exists, or not, for that context alone.
  VError overlayError;
  // When the context's transaction knows the record, its answer wins, even VE_OK, and the file is
  // not consulted.
  if (auto* impl = dynamic_cast<BaseContextImpl*>(ctx); impl && impl->OverlayKnows(*fTable, id, overlayError))
    return overlayError;
  VRefPtr<RecordStore> store = StoreOf(*fTable);
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store->CheckExists(*fTable, id);
}

VError SelectionImpl::AddRecord(sLONG8 id, bool evenWhenPresent, CStrataBaseContext* ctx) {
  // The record must exist before it is added. Then, unless evenWhenPresent, a number already
  // listed is left as it is, so duplicates enter only on request.
  if (VError error = CheckRecord(id, ctx)) return error;
  if (!evenWhenPresent && std::find(fIDs.begin(), fIDs.end(), id) != fIDs.end()) return VE_OK;
  fIDs.push_back(id);
  Touch();
  return VE_OK;
}

VError SelectionImpl::ReplaceWithOneRecord(sLONG8 id, CStrataBaseContext* ctx) {
  if (VError error = CheckRecord(id, ctx)) return error;
  // The record is checked first, so a failure keeps the old list.
  fIDs.assign(1, id);
  Touch();
  return VE_OK;
}

void SelectionImpl::ReduceSelection(sLONG8 n, CStrataBaseContext*) {
  // A negative n empties the selection. An n at or past the size changes nothing and does not
  // Touch.
  n = std::max<sLONG8>(n, 0);
  if (n >= sLONG8(fIDs.size())) return;
  fIDs.resize(size_t(n));
  Touch();
}

VError SelectionImpl::RemoveRecordAt(CStrataBaseContext*, sLONG8 index) {
  // Unlike the position calls, this index is zero-based.
  if (index < 0 || index >= sLONG8(fIDs.size())) return _ThrowError(VE_INVALID_PARAMETER);
  fIDs.erase(fIDs.begin() + index);
  Touch();
  return VE_OK;
}

VError SelectionImpl::RemoveRecordsInSet(CStrataBaseContext*, const CStrataSet* set) {
  auto* impl = dynamic_cast<const SetImpl*>(set);
  if (!impl || impl->Table() != fTable.Get()) return _ThrowError(VE_INVALID_PARAMETER);
  // The remaining numbers keep their order.
  std::erase_if(fIDs, [impl](sLONG8 id) { return impl->IsOn(id); });
  Touch();
  return VE_OK;
}

CStrataSelection* SelectionImpl::Clone(VError* outErr) const {
  if (outErr) *outErr = VE_OK;
  // The copy keeps the kind and the list of numbers.
  auto* copy = new SelectionImpl(fTable, fKind);
  copy->fIDs = fIDs;
  return copy;
}

CStrataSet* SelectionImpl::GenerateSet(VError* outErr) const {
  if (outErr) *outErr = VE_OK;
  auto* set = new SetImpl(fTable);
  // The capacity comes from the highest selected number, not from the table's next number.
  set->Mark(fIDs.begin(), fIDs.end());
  return set;
}

CStrataSet* SelectionImpl::GenerateSetFromRange(sLONG8 first, sLONG8 last, CStrataBaseContext*, VError* outErr) const {
  // first and last are zero-based and inclusive. For example, 2 and 4 mark fIDs[2], fIDs[3] and
  // fIDs[4].
  if (first < 0 || last < first || last >= sLONG8(fIDs.size())) {
    Fail(VE_INVALID_PARAMETER, outErr);
    return nullptr;
  }
  if (outErr) *outErr = VE_OK;
  auto* set = new SetImpl(fTable);
  set->Mark(fIDs.begin() + first, fIDs.begin() + last + 1);
  return set;
}

void SetImpl::Mark(std::vector<sLONG8>::const_iterator begin, std::vector<sLONG8>::const_iterator end) {
  sLONG8 highest = -1;
  // An empty range leaves highest at -1, so Grow(0) changes nothing. Negative numbers are skipped
  // when marking.
  for (auto it = begin; it != end; ++it) highest = std::max(highest, *it);
  Grow(highest + 1);
  for (auto it = begin; it != end; ++it)
    if (*it >= 0) fWords[size_t(*it >> 6)] |= uLONG8(1) << (*it & 63);
}

void SelectionImpl::FillArray(CStrataBaseContext*, std::vector<sLONG>& outArray, sLONG8 max) const {
  // A negative max means all numbers. Each number is narrowed to sLONG.
  size_t count = max < 0 ? fIDs.size() : std::min(fIDs.size(), size_t(max));
  outArray.resize(count);
  for (size_t i = 0; i < count; ++i) outArray[i] = sLONG(fIDs[i]);
}

VError SelectionImpl::FillFromArray(CStrataBaseContext*, const sLONG* numbers, sLONG8 count) {
  sLONG8 next = 0;
  if (VError error = NextNumberOf(*fTable, next)) return error;
  // The table's next number is fetched before the count is checked, so a closed store reports
  // first.
  if (count < 0) return _ThrowError(VE_INVALID_PARAMETER);
  for (sLONG8 i = 0; i < count; ++i)
    if (numbers[i] < 0 || numbers[i] >= next) return _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
  // Each number is checked before the list is replaced, so a failure keeps the old list. Order and
  // duplicates are kept.
  fIDs.assign(numbers, numbers + count);
  Touch();
  return VE_OK;
}

VError SelectionImpl::FillFromArrayOfBits(const uBYTE* bits, sLONG8 bitCount) {
  if (bitCount < 0) return _ThrowError(VE_INVALID_PARAMETER);
  std::vector<sLONG8> ids;
  for (sLONG8 byte = 0; byte < (bitCount + 7) >> 3; ++byte) {
    // Numbers come out in ascending order. Bits of the last byte at or past bitCount are ignored.
    // For example, with bitCount 10, byte 1 = 0xFF gives only 8 and 9.
    for (uBYTE b = bits[byte]; b; b &= uBYTE(b - 1)) {
      sLONG8 id = byte * 8 + std::countr_zero(b);
      if (id < bitCount) ids.push_back(id);
    }
  }
  fIDs.swap(ids);
  Touch();
  return VE_OK;
}

VError SelectionImpl::ToServer(VStream& stream, CStrataBaseContext*) const {
  stream.PutLong(kSelectionMarker);
  // The stream holds the marker, the count as a varint and each number as a varint. Small numbers
  // therefore take one byte.
  PutVarint(stream, fIDs.size());
  for (sLONG8 id : fIDs) PutVarint(stream, uLONG8(id));
  return stream.GetLastError();
}

VError SelectionImpl::FromServer(VStream& stream) {
  sLONG marker = 0;
  if (stream.GetLong(marker)) return _ThrowError(VE_STREAM_EOF);
  if (marker != kSelectionMarker) return _ThrowError(VE_STREAM_CANNOT_READ);
  uLONG8 count = 0;
  if (!GetVarint(stream, count)) return _ThrowError(VE_STREAM_EOF);
  // Every number takes a byte at least: a count beyond what is left is a lie.
  if (count > uLONG8(Remaining(stream))) return _ThrowError(VE_STREAM_EOF);
  sLONG8 next = 0;
  // Each number read must be below the table's next number, or the whole read fails.
  if (VError error = NextNumberOf(*fTable, next)) return error;
  std::vector<sLONG8> ids(static_cast<size_t>(count));
  for (sLONG8& id : ids) {
    uLONG8 value = 0;
    if (!GetVarint(stream, value)) return _ThrowError(VE_STREAM_EOF);
    if (value >= uLONG8(next)) return _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
    id = sLONG8(value);
  }
  // The list is replaced only after every number has been read and checked.
  fIDs.swap(ids);
  Touch();
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Selections and records

VError SelectionImpl::DeleteRecords(CStrataBaseContext* ctx, CStrataSet* outLocked, VProgressIndicator*) {
  auto* locked = dynamic_cast<SetImpl*>(outLocked);
  // outLocked is optional. When given, it must be a set of this table.
  if (outLocked && (!locked || locked->Table() != fTable.Get())) return _ThrowError(VE_INVALID_PARAMETER);
  // A context that does not fit the table returns VE_INVALID_PARAMETER without throwing here.
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  for (sLONG8 id : fIDs) {
    VError error;
    {
      // The delete runs under a separate error context. Only an error that stops the loop is
      // thrown again outside it.
      StErrorContextInstaller quiet(false);
      error = fTable->DeleteRecord(id, ctx);
    }
    // A record that is already deleted counts as done.
    if (error == VE_OK || error == VE_DB_RECORD_DELETED) continue;
    // Locked or refused records are collected in outLocked, when given, and the loop moves on.
    if (error == VE_DB_RECORD_LOCKED || error == VE_DB_TRIGGER_REFUSED) {
      if (locked) locked->SetOrClear(id, true);
      continue;
    }
    // Anything else (the file, a closed data) stops the deletion; deleted records stay deleted.
    return _ThrowError(error);
  }
  return VE_OK;
}

VError SelectionImpl::DataToArrays(StrataCollectionManager& collection, CStrataBaseContext* ctx, sLONG8 from,
                                   sLONG8 to, VProgressIndicator*) const {
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  sLONG8 count = sLONG8(fIDs.size());
  // from and to are zero-based and inclusive, and a negative or too large to means the last
  // number. For example, with 10 numbers, from 3 and to -1 give 7 rows, and from > to gives 0
  // rows.
  if (from < 0) from = 0;
  if (to < 0 || to >= count) to = count - 1;
  sLONG8 rows = from > to ? 0 : to - from + 1;
  sLONG columns = collection.GetNumberOfColumns();
  // A column with no field reference gets 0 and receives record numbers.
  std::vector<sLONG> fields(size_t(std::max<sLONG>(columns, 0)), 0);
  for (sLONG c = 1; c <= columns; ++c) {
    CStrataField* field = collection.GetColumnRef(c);
    // A field of another table is refused before the collection is touched.
    if (field && field->GetOwner() != fTable.Get()) return _ThrowError(VE_DB_NO_SUCH_FIELD);
    fields[size_t(c - 1)] = field ? field->GetNumber() : 0;
  }
  if (VError error = collection.SetCollectionSize(rows)) return error;
  // Many records through one read of their columns; the load of each record where that read
  // cannot be sure of giving what the load would.
  if (rows > 0 && std::any_of(fields.begin(), fields.end(), [](sLONG number) { return number != 0; })) {
    std::span<const sLONG8> wanted(fIDs.data() + from, size_t(rows));
    VError error = VE_OK;
    BulkRead read = ReadArraysInBulk(*fTable, *ContextFor(*fTable, ctx), wanted, fields, collection, error);
    if (read == BulkRead::kDone) return VE_OK;
    // kUnsure falls through to the loop below, which sets every row again.
    if (read == BulkRead::kFailed) return error;
  }
  for (sLONG8 row = 1; row <= rows; ++row) {
    sLONG8 id = fIDs[size_t(from + row - 1)];
    VRefPtr<CStrataRecord> record;
    for (sLONG c = 1; c <= columns; ++c) {
      sLONG number = fields[size_t(c - 1)];
      if (number == 0) {
        if (VError error = collection.SetNthElement(row, c, VLong8(id))) return error;
        continue;
      }
      // The record is loaded once per row, and only when the first field column is met.
      if (!record) {
        record = VRefPtr<CStrataRecord>::Adopt(fTable->LoadRecord(id, kStrataLoad_ReadOnly, ctx));
        // A failed load returns the error left on the current error context.
        if (!record) return GetCurrentErrorContext().GetLastError();
      }
      VValueSingle* value = record->GetFieldValue(number);
      // The value is borrowed from the record, so it is not freed here.
      if (!value) return _ThrowError(VE_DB_NO_SUCH_FIELD);
      if (VError error = collection.SetNthElement(row, c, *value)) return error;
    }
  }
  return VE_OK;
}

VError SelectionImpl::ArraysToData(StrataCollectionManager& collection, CStrataBaseContext* ctx, bool, bool,
                                   CStrataSet** outLocked, VProgressIndicator*) {
  if (outLocked) *outLocked = nullptr;
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  sLONG columns = collection.GetNumberOfColumns();
  std::vector<sLONG> fields;
  for (sLONG c = 1; c <= columns; ++c) {
    CStrataField* field = collection.GetColumnRef(c);
    if (field && field->GetOwner() != fTable.Get()) return _ThrowError(VE_DB_NO_SUCH_FIELD);
    fields.push_back(field ? field->GetNumber() : 0);
  }
  // The locked set is built even when no caller wants it, so the marking below needs no checks.
  auto locked = VRefPtr<SetImpl>::Adopt(new SetImpl(fTable));
  sLONG8 rows = collection.GetCollectionSize();
  VError result = VE_OK;
  for (sLONG8 row = 1; row <= rows && result == VE_OK; ++row) {
    bool existing = row <= sLONG8(fIDs.size());
    VRefPtr<CStrataRecord> record = VRefPtr<CStrataRecord>::Adopt(
        existing ? fTable->LoadRecord(fIDs[size_t(row - 1)], kStrataLoad_Write, ctx) : fTable->NewRecord(ctx));
    if (!record) {
      VError error = GetCurrentErrorContext().GetLastError();
      // A record deleted since it was selected is skipped without error.
      if (error == VE_DB_RECORD_DELETED) continue;  // deleted since it was selected: nothing to write
      // A failed load with no error on the context becomes VE_DB_RECORD_OUT_OF_RANGE.
      result = error ? error : VE_DB_RECORD_OUT_OF_RANGE;
      break;
    }
    // A record that loads read-only is marked in the locked set and left unwritten.
    if (record->IsReadOnly()) {
      locked->SetOrClear(fIDs[size_t(row - 1)], true);
      continue;
    }
    for (sLONG c = 1; c <= columns && result == VE_OK; ++c) {
      sLONG number = fields[size_t(c - 1)];
      if (number == 0) continue;
      const VValueSingle* value = nullptr;
      bool owned = false;
      result = collection.GetNthElement(row, c, value, owned);
      // Our own table's records: the checked assignment of the typed setters.
      if (result == VE_OK && value) result = static_cast<RecordImpl*>(record.Get())->SetValue(number, *value);
      // The collection reports, through owned, whether the value was made for this call. Only such
      // a value is deleted.
      if (owned) delete value;
    }
    if (result != VE_OK) break;
    if (!record->Save()) {
      VError error = GetCurrentErrorContext().GetLastError();
      // Locked or refused saves are marked, for existing rows only, and the loop goes on. Any
      // other failure ends the write.
      if (error == VE_DB_RECORD_LOCKED || error == VE_DB_TRIGGER_REFUSED) {
        if (existing) locked->SetOrClear(fIDs[size_t(row - 1)], true);
        continue;
      }
      result = error ? error : VE_DB_RECORD_READ_ONLY;
      break;
    }
    if (!existing) {
      // A saved new record's number is appended, so later rows keep matching their positions.
      fIDs.push_back(record->GetID());
      Touch();
    }
  }
  // The caller receives the locked set's reference, and without outLocked the set is released
  // here.
  if (outLocked) *outLocked = locked.Forget();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Tables and bases

CStrataSelection* TableImpl::SelectAllRecords(CStrataBaseContext* ctx, VError* outErr, sLONG, sLONG) {
  BaseContextImpl* context = ContextFor(*this, ctx);
  // A context that does not fit the table sets outErr without throwing.
  if (!context) {
    if (outErr) *outErr = VE_INVALID_PARAMETER;
    return nullptr;
  }
  VRefPtr<RecordStore> store = StoreOf(*this);
  if (!store) {
    Fail(VE_STREAM_NOT_OPENED, outErr);
    return nullptr;
  }
  auto selection = VRefPtr<SelectionImpl>::Adopt(new SelectionImpl(VRefPtr<TableImpl>(this), kStrataSelection_Array));
  // The store fills the list of numbers with the table's committed records.
  if (VError error = store->AllNumbers(*this, selection->IDs())) {
    if (outErr) *outErr = error;
    return nullptr;
  }
  // The context's transaction then adjusts the list with its own new and deleted records.
  context->ApplyOverlay(*this, selection->IDs());
  if (outErr) *outErr = VE_OK;
  return selection.Forget();
}

CStrataSelection* TableImpl::SelectAllRecordsWithOptions(CStrataBaseContext* ctx, VError* outErr, bool readOnly,
                                                         CStrataRecord** outFirst) {
  if (outFirst) *outFirst = nullptr;
  auto selection = VRefPtr<CStrataSelection>::Adopt(SelectAllRecords(ctx, outErr));
  if (!selection) return nullptr;
  if (outFirst && !selection->IsEmpty()) {
    *outFirst = selection->LoadSelectedRecord(1, readOnly ? kStrataLoad_ReadOnly : kStrataLoad_Write, ctx);
    if (!*outFirst) {
      Fail(GetCurrentErrorContext().GetLastError(), outErr);
      return nullptr;
    }
  }
  return selection.Forget();
}

// The new selection holds its own reference to the table.
CStrataSelection* TableImpl::NewSelection(sLONG kind) { return new SelectionImpl(VRefPtr<TableImpl>(this), kind); }

CStrataSet* TableImpl::NewSet() {
  // The capacity of the table's records so far, so that an inversion reaches every record.
  auto* set = new SetImpl(VRefPtr<TableImpl>(this));
  // Errors while reading the next number stay silent. The set then keeps a capacity of 0.
  if (VRefPtr<RecordStore> store = StoreOf(*this)) {
    StErrorContextInstaller quiet(false);
    sLONG8 next = 0;
    if (store->NextNumber(*this, next) == VE_OK) set->SetMaxRecords(next);
  }
  return set;
}

namespace {

// The table of a rebuilt object: one of base's.
TableImpl* TableOf(const BaseImpl& base, CStrataTable* table) {
  auto* impl = dynamic_cast<TableImpl*>(table);
  // Only tables of this base are accepted.
  return impl && impl->Owner() == &base ? impl : nullptr;
}

}  // namespace

CStrataSelection* BaseImpl::BuildSelectionFromServer(VStream& stream, CStrataBaseContext*, CStrataTable* table,
                                                     VError* outErr) {
  TableImpl* impl = TableOf(*this, table);
  if (!impl) {
    Fail(VE_INVALID_PARAMETER, outErr);
    return nullptr;
  }
  auto selection = VRefPtr<SelectionImpl>::Adopt(new SelectionImpl(VRefPtr<TableImpl>(impl), kStrataSelection_Array));
  // The selection is built only when the stream's form and numbers check out. Otherwise it is
  // released and the error is returned.
  if (VError error = selection->FromServer(stream)) {
    if (outErr) *outErr = error;
    return nullptr;
  }
  if (outErr) *outErr = VE_OK;
  return selection.Forget();
}

CStrataSet* BaseImpl::BuildSetFromServer(VStream& stream, CStrataBaseContext*, CStrataTable* table, VError* outErr) {
  TableImpl* impl = TableOf(*this, table);
  if (!impl) {
    Fail(VE_INVALID_PARAMETER, outErr);
    return nullptr;
  }
  auto set = VRefPtr<SetImpl>::Adopt(new SetImpl(VRefPtr<TableImpl>(impl)));
  // The set is built only when ReadFromStream accepts the stream. Otherwise it is released and the
  // error is returned.
  if (VError error = set->ReadFromStream(stream)) {
    if (outErr) *outErr = error;
    return nullptr;
  }
  if (outErr) *outErr = VE_OK;
  return set.Forget();
}

VError RecordImpl::ToServer(VStream& stream, CStrataBaseContext*) const {
  sLONG8 id = GetID();
  // Only the record number is sent, and a negative number is refused before anything is written.
  if (id < 0) return _ThrowError(VE_DB_RECORD_OUT_OF_RANGE);
  stream.PutLong(kRecordMarker);
  stream.PutLong8(id);
  return stream.GetLastError();
}

CStrataRecord* BaseImpl::BuildRecordFromServer(VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                               VError* outErr) {
  TableImpl* impl = TableOf(*this, table);
  if (!impl) {
    Fail(VE_INVALID_PARAMETER, outErr);
    return nullptr;
  }
  sLONG marker = 0;
  sLONG8 id = 0;
  // The stream holds the marker followed by the record number.
  if (stream.GetLong(marker) || stream.GetLong8(id)) {
    Fail(VE_STREAM_EOF, outErr);
    return nullptr;
  }
  if (marker != kRecordMarker) {
    Fail(VE_STREAM_CANNOT_READ, outErr);
    return nullptr;
  }
  // The record is reloaded read-only by its number. The load decides whether the number exists,
  // and its error goes to outErr.
  CStrataRecord* record = impl->LoadRecord(id, kStrataLoad_ReadOnly, ctx);
  if (outErr) *outErr = record ? VE_OK : GetCurrentErrorContext().GetLastError();
  return record;
}

}  // namespace strata_sqlite
