// Sorting selections: SQL ORDER BY over the q7ids table under the base's collation, or keys
// computed in memory when language expressions are among them. The q7ids table and the collation
// live here too.
#include <algorithm>
#include <functional>
#include <map>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/strata_errors.h"
#include "engine/strata_selection_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace strata_sqlite {

// ---------------------------------------------------------------------------------------------
// q7ids: an eponymous virtual table over a bound list of record numbers

namespace {

enum { kColumnValue, kColumnPos, kColumnList };

// Cursor of one scan of q7ids. The casts from sqlite3_vtab_cursor* back to IDsCursor* hold only
// because fBase is the first member. fList points at a list the caller owns; the callers below
// keep that list alive on their stack while they step the statement.
struct IDsCursor {
  sqlite3_vtab_cursor fBase;  // first: SQLite sees the cursor as this
  const IDList* fList = nullptr;
  sLONG8 fPos = 0;    // the row's position
  sLONG8 fValue = 0;  // the row's record number
  size_t fIndex = 0;  // in fIDs, or the bit number in fWords
  // Starts true, so a cursor that was opened but never filtered reads as having no rows.
  bool fAtEnd = true;
};

// Moves a set's cursor to the first marked bit at fIndex or after.
void SeekBit(IDsCursor& cursor) {
  // The bit form: bit n set means record number n is in the list. Bits below fIndex in its word
  // are masked off and the search goes on word by word. Example: fIndex 70 is word 1 and the mask
  // drops bits 64..69; if word 1 has bits 2 and 9 set, only bit 9 remains, so fIndex becomes 64 +
  // 9 = 73 and the row's value is 73.
  const IDList& list = *cursor.fList;
  size_t word = cursor.fIndex >> 6;
  // An fIndex past the last word ends the scan rather than reading outside fWords.
  if (word >= list.fWordCount) {
    cursor.fAtEnd = true;
    return;
  }
  uLONG8 bits = list.fWords[word] & (~uLONG8(0) << (cursor.fIndex & 63));
  // Empty words are skipped whole; reaching the end of fWords ends the scan.
  while (!bits) {
    if (++word >= list.fWordCount) {
      cursor.fAtEnd = true;
      return;
    }
    bits = list.fWords[word];
  }
  cursor.fIndex = (word << 6) + size_t(std::countr_zero(bits));
  cursor.fValue = sLONG8(cursor.fIndex);
  cursor.fAtEnd = false;
}

// Picks the list's form on each move. With fIDs, or with neither array nor bits, fIndex indexes an
// array of fCount numbers. Otherwise fIndex is a bit number found by SeekBit. A cursor with no
// list, because no argument was given, reads as empty.
void Settle(IDsCursor& cursor) {
  if (!cursor.fList) {
    cursor.fAtEnd = true;
  } else if (cursor.fList->fIDs || !cursor.fList->fWords) {
    cursor.fAtEnd = cursor.fIndex >= cursor.fList->fCount;
    if (!cursor.fAtEnd) cursor.fValue = cursor.fList->fIDs[cursor.fIndex];
  } else {
    SeekBit(cursor);
  }
}

// Declares the columns in the order of kColumnValue, kColumnPos and kColumnList. HIDDEN makes the
// list column a table-valued argument, so q7ids(?1) constrains it.
int IDsConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** outTable, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(value INTEGER, pos INTEGER, list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // The vtab is zeroed so that none of its fields holds garbage before SQLite fills in its own.
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!table) return SQLITE_NOMEM;
  std::memset(table, 0, sizeof *table);
  *outTable = table;
  return SQLITE_OK;
}

// Frees the vtab that IDsConnect allocated with sqlite3_malloc.
int IDsDisconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Returning SQLITE_CONSTRAINT rejects a plan, so a query that gives q7ids no usable list argument
// cannot be planned at all.
int IDsBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  // The list argument is required: without it the table has no rows to give.
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn == kColumnList && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      if (!constraint.usable) return SQLITE_CONSTRAINT;
      // argvIndex 1 hands the list value to IDsFilter as argv[0]. omit keeps SQLite from checking
      // list = ?1 again on each row. That check would fail on every row, because IDsColumn gives
      // NULL for the list column.
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 10;
      // Rows come in position order.
      if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kColumnPos && !info->aOrderBy[0].desc)
        info->orderByConsumed = 1;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

// new (std::nothrow) turns an allocation failure into SQLITE_NOMEM, so no exception crosses
// SQLite's C frames.
int IDsOpen(sqlite3_vtab*, sqlite3_vtab_cursor** outCursor) {
  auto* cursor = new (std::nothrow) IDsCursor;
  if (!cursor) return SQLITE_NOMEM;
  *outCursor = &cursor->fBase;
  return SQLITE_OK;
}

// The pointer always came from IDsOpen, so it is the start of an IDsCursor.
int IDsClose(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<IDsCursor*>(base);
  return SQLITE_OK;
}

// sqlite3_value_pointer gives null unless the value was bound with sqlite3_bind_pointer under the
// same kQ7IDsPointerType. Any other value therefore makes an empty table. fIndex and fPos are
// reset because SQLite may filter one cursor more than once, for example for each outer row of a
// join or subquery.
int IDsFilter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto& cursor = *reinterpret_cast<IDsCursor*>(base);
  cursor.fList = argc > 0 ? static_cast<const IDList*>(sqlite3_value_pointer(argv[0], kQ7IDsPointerType)) : nullptr;
  cursor.fIndex = 0;
  cursor.fPos = 0;
  Settle(cursor);
  return SQLITE_OK;
}

// fPos counts the rows given, from 0. For the bit form it is therefore an ordinal and not the bit
// number, which goes in fValue.
int IDsNext(sqlite3_vtab_cursor* base) {
  auto& cursor = *reinterpret_cast<IDsCursor*>(base);
  ++cursor.fIndex;
  ++cursor.fPos;
  Settle(cursor);
  return SQLITE_OK;
}

int IDsEof(sqlite3_vtab_cursor* base) { return reinterpret_cast<IDsCursor*>(base)->fAtEnd; }

// The hidden list column reads as NULL.
int IDsColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  auto& cursor = *reinterpret_cast<IDsCursor*>(base);
  if (column == kColumnValue)
    sqlite3_result_int64(context, cursor.fValue);
  else if (column == kColumnPos)
    sqlite3_result_int64(context, cursor.fPos);
  else
    sqlite3_result_null(context);
  return SQLITE_OK;
}

// The position serves as rowid, so rowids stay unique even when a record number appears twice in
// the list.
int IDsRowid(sqlite3_vtab_cursor* base, sqlite_int64* outRowid) {
  *outRowid = reinterpret_cast<IDsCursor*>(base)->fPos;
  return SQLITE_OK;
}

// With no xCreate, the module can only be used by name as q7ids(...) and cannot be made with
// CREATE VIRTUAL TABLE.
sqlite3_module MakeIDsModule() {
  sqlite3_module module{};  // version 0; no xCreate: eponymous only
  module.xConnect = IDsConnect;
  module.xBestIndex = IDsBestIndex;
  module.xDisconnect = IDsDisconnect;
  module.xOpen = IDsOpen;
  module.xClose = IDsClose;
  module.xFilter = IDsFilter;
  module.xNext = IDsNext;
  module.xEof = IDsEof;
  module.xColumn = IDsColumn;
  module.xRowid = IDsRowid;
  return module;
}

// Has static storage because SQLite keeps the module pointer for as long as the connection lives.
const sqlite3_module kIDsModule = MakeIDsModule();

// The q7 collation's state: the collator and buffers for the texts in UTF-16.
struct Collation {
  VRefPtr<VCollator> fCollator;
  std::u16string fLeft, fRight;
  std::string fKey;
};

// SQLite hands over UTF-8 with byte lengths and no terminating NUL, because the collation is
// registered as SQLITE_UTF8. Both texts are converted into the reused UTF-16 buffers, and the
// collator's sign is returned as SQLite's comparison result.
int CompareTexts(void* state, int size1, const void* text1, int size2, const void* text2) {
  auto& collation = *static_cast<Collation*>(state);
  collation.fLeft.clear();
  collation.fRight.clear();
  AppendUTF8AsUTF16(std::string_view(static_cast<const char*>(text1), size_t(size1)), collation.fLeft);
  AppendUTF8AsUTF16(std::string_view(static_cast<const char*>(text2), size_t(size2)), collation.fRight);
  return collation.fCollator->CompareString(collation.fLeft.data(), VIndex(collation.fLeft.size()),
                                            collation.fRight.data(), VIndex(collation.fRight.size()), true);
}

// Destructor callback for both the collation's state and q7pkey's state.
void DeleteCollation(void* state) { delete static_cast<Collation*>(state); }

// q7pkey(text): the text's sort key without accents and case (the language's equality), which
// orders as the q7 collation orders at its first level; indexes of texts are made on it. NULL for
// anything but text.
void PrimaryKeyFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  // NULL, numbers and blobs all give NULL.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
  auto& state = *static_cast<Collation*>(sqlite3_user_data(context));
  state.fLeft.clear();
  // sqlite3_value_text is called before sqlite3_value_bytes, so the byte count is that of the
  // UTF-8 form. A null result, as on out of memory, reads as empty text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  AppendUTF8AsUTF16(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(argv[0]))), state.fLeft);
  state.fCollator->GetSortKey(state.fLeft.data(), VIndex(state.fLeft.size()), false, state.fKey);
  // SQLITE_TRANSIENT makes SQLite copy the key, because fKey is overwritten by the next call.
  sqlite3_result_blob64(context, state.fKey.data(), state.fKey.size(), SQLITE_TRANSIENT);
}

}  // namespace

// Tries the base's collation locale first, then a second Create with no locale name. The result
// can still be null, and every caller checks for it.
VRefPtr<VCollator> CollatorFor(const StrataIntlSettings& intl) {
  StErrorContextInstaller quiet(false);
  auto collator = VRefPtr<VCollator>::Adopt(VCollator::Create(intl.fCollationLocale.ToUTF8()));
  if (!collator) collator = VRefPtr<VCollator>::Adopt(VCollator::Create(""));
  return collator;
}

// The module has no client data and no destructor, because kIDsModule is static.
int RegisterIDsTable(sqlite3* db) { return sqlite3_create_module_v2(db, "q7ids", &kIDsModule, nullptr, nullptr); }

// The collation and the q7pkey function are made from one collator, so the index keys and ORDER BY
// ... COLLATE q7 agree. Each gets its own state, because each state is deleted by its own
// callback.
int RegisterCollation(sqlite3* db, const StrataIntlSettings& intl) {
  VRefPtr<VCollator> collator = CollatorFor(intl);
  if (!collator) return SQLITE_ERROR;
  auto* state = new Collation{collator, {}, {}, {}};
  // SQLite owns the state from here, even when the registration fails.
  int rc = sqlite3_create_collation_v2(db, "q7", SQLITE_UTF8, state, CompareTexts, DeleteCollation);
  if (rc != SQLITE_OK) return rc;
  // SQLITE_DETERMINISTIC is what lets q7pkey appear in an index expression. SQLITE_INNOCUOUS lets
  // a schema use it.
  return sqlite3_create_function_v2(db, "q7pkey", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    new Collation{collator, {}, {}, {}}, PrimaryKeyFunction, nullptr, nullptr,
                                    DeleteCollation);
}

// ---------------------------------------------------------------------------------------------
// Criteria

namespace {

// Picture, blob and sub-table fields cannot be keys; MakeKey reports them as no such field.
bool Sortable(const FieldImpl& field) {
  switch (field.GetType()) {
    case kStrataField_Picture:
    case kStrataField_Blob:
    case kStrataField_SubTable:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Shared by sort criteria, column formulas and distinct values. The field must belong to this
// table and be sortable, and a path is allowed only on an object field. outKey is reset first, so
// no stale expression or direction survives.
VError SortingCriteriaImpl::MakeKey(const TableImpl& table, CStrataField* field, const VString* path, Key& outKey) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  if (!impl || impl->GetOwner() != &table || !Sortable(*impl)) return _ThrowError(VE_DB_NO_SUCH_FIELD);
  outKey = Key();
  if (path && !path->IsEmpty()) {
    if (impl->GetType() != kStrataField_Object) return _ThrowError(VE_DB_BAD_FIELD_TYPE);
    std::string text = path->ToUTF8();
    // Turns the language path into a JSON path: "a.b" becomes "$.a.b" and "[0].a" becomes
    // "$[0].a".
    outKey.fPath = text[0] == '[' ? "$" + text : "$." + text;
  }
  outKey.fField = VRefPtr<FieldImpl>(impl);
  return VE_OK;
}

// MakeKey has already thrown its error; a nonzero VError here only means failure.
bool SortingCriteriaImpl::AddCriteria(CStrataField* field, const VString* path, bool ascending) {
  Key key;
  if (MakeKey(*fTable, field, path, key)) return false;
  key.fAscending = ascending;
  fKeys.push_back(std::move(key));
  return true;
}

// Expression keys have no fField. Sort sends any criteria that hold one to SortInMemory.
bool SortingCriteriaImpl::AddExpression(StrataLanguageExpression* expression, const VString*, bool ascending) {
  if (!expression) {
    _ThrowError(VE_INVALID_PARAMETER);
    return false;
  }
  Key key;
  key.fExpression = VRefPtr<StrataLanguageExpression>(expression);
  key.fAscending = ascending;
  fKeys.push_back(std::move(key));
  return true;
}

bool SortingCriteriaImpl::AddCriteriaByNumber(sLONG fieldNumber, bool ascending) {
  // Adopt takes over the reference that RetainNthField returned.
  auto field = VRefPtr<CStrataField>::Adopt(fTable->RetainNthField(fieldNumber));
  if (!field) {
    _ThrowError(VE_DB_NO_SUCH_FIELD);
    return false;
  }
  return AddCriteria(field.Get(), nullptr, ascending);
}

CStrataSortingCriteria* TableImpl::NewSortingCriteria() { return new SortingCriteriaImpl(VRefPtr<TableImpl>(this)); }

// ---------------------------------------------------------------------------------------------
// Sorting

namespace {

// The SQL of a field or path key, "t" being the data table; path keys take their path as the
// parameter numbered ioParameter.
std::string KeySQL(const SortingCriteriaImpl::Key& key, int& ioParameter) {
  // ioParameter is incremented before use, so a caller starting at 1 (for q7ids(?1)) gives the
  // first path ?2. Example: keys name, obj with path "$.a", age give t."name",
  // json_extract(t."obj", ?2) and t."age". BindPaths must see the same keys in the same order to
  // number them alike.
  std::string column = "t." + QuoteIdentifier(key.fField->ColumnName());
  if (key.fPath.empty()) return column;
  return "json_extract(" + column + ", ?" + std::to_string(++ioParameter) + ")";
}

// SQLite's code of the first bind that fails (a path longer than the connection takes), else
// SQLITE_OK: a path left unbound would read as no value and order or count nothing without a word.
int BindPaths(Statement& st, const std::vector<SortingCriteriaImpl::Key>& keys, int first) {
  // Skips exactly the keys for which KeySQL takes no parameter: expression keys and fields without
  // a path. With first 1, the first path is bound to ?2.
  int parameter = first;
  for (const auto& key : keys) {
    if (!key.fField || key.fPath.empty()) continue;
    int rc = sqlite3_bind_text(st.Get(), ++parameter, key.fPath.data(), int(key.fPath.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// A key value of one record, as the in-memory sort compares it.
struct KeyValue {
  // The order of the enumerators is the order across kinds in Compare: null, then numbers, then
  // text, then bytes. This matches SQLite's order of NULL, numeric, text and blob values. fInteger
  // tells fInt and fReal apart.
  enum Kind : uBYTE { kNull, kNumber, kText, kBytes } fKind = kNull;
  bool fInteger = false;
  sLONG8 fInt = 0;
  double fReal = 0;
  std::u16string fText;  // kText: UTF-16; kBytes: the bytes, two per unit
  std::string fBytes;

  // Copies the column into owned strings, because SQLite's buffers last only until the next step.
  // The text pointer is fetched before the byte count.
  static KeyValue FromSQL(sqlite3_stmt* st, int column) {
    KeyValue v;
    switch (sqlite3_column_type(st, column)) {
      case SQLITE_INTEGER:
        v.fKind = kNumber, v.fInteger = true, v.fInt = sqlite3_column_int64(st, column);
        break;
      case SQLITE_FLOAT:
        v.fKind = kNumber, v.fReal = sqlite3_column_double(st, column);
        break;
      case SQLITE_TEXT: {
        v.fKind = kText;
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
        AppendUTF8AsUTF16(std::string_view(text, size_t(sqlite3_column_bytes(st, column))), v.fText);
        break;
      }
      case SQLITE_BLOB:
        v.fKind = kBytes;
        v.fBytes.assign(static_cast<const char*>(sqlite3_column_blob(st, column)),
                        size_t(sqlite3_column_bytes(st, column)));
        break;
      default:
        break;
    }
    return v;
  }

  // A null pointer or a null value gives kNull. Strings go to UTF-16 through UTF-8, real and float
  // kinds become real numbers, and every other kind is read through GetLong8 as an integer.
  static KeyValue FromValue(const VValueSingle* value) {
    KeyValue v;
    if (!value || value->IsNull()) return v;
    switch (value->GetValueKind()) {
      case VK_STRING: {
        v.fKind = kText;
        VString text;
        value->GetString(text);
        std::string utf8 = text.ToUTF8();
        AppendUTF8AsUTF16(utf8, v.fText);
        break;
      }
      case VK_REAL:
      case VK_FLOAT:
        v.fKind = kNumber, v.fReal = value->GetReal();
        break;
      default:
        v.fKind = kNumber, v.fInteger = true, v.fInt = value->GetLong8();
        break;
    }
    return v;
  }
};

// Two integers compare exactly, which keeps values beyond 2^53 apart where doubles would merge
// them. Mixed pairs compare as doubles. NaN sorts after every number, and two NaNs are equal: with
// x NaN and y 3.0 the result is 1 - 0 = 1.
int CompareNumbers(const KeyValue& a, const KeyValue& b) {
  if (a.fInteger && b.fInteger) return a.fInt < b.fInt ? -1 : a.fInt > b.fInt;
  double x = a.fInteger ? double(a.fInt) : a.fReal, y = b.fInteger ? double(b.fInt) : b.fReal;
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
  return x < y ? -1 : x > y;
}

int Compare(const KeyValue& a, const KeyValue& b, const VCollator& collator) {
  // Values of different kinds are ordered by kind alone, so any number sorts before any text.
  if (a.fKind != b.fKind) return a.fKind < b.fKind ? -1 : 1;
  switch (a.fKind) {
    case KeyValue::kNull:
      return 0;
    case KeyValue::kNumber:
      return CompareNumbers(a, b);
    case KeyValue::kText:
      return collator.CompareString(a.fText.data(), VIndex(a.fText.size()), b.fText.data(), VIndex(b.fText.size()),
                                    true);
    default:
      // Byte-wise comparison, where a shorter prefix sorts first.
      return a.fBytes.compare(b.fBytes) < 0 ? -1 : a.fBytes != b.fBytes;
  }
}

}  // namespace

// The whole sort is one query. The selection's numbers are joined to the data rows and ordered by
// every key under COLLATE q7, with s.pos last. That last term keeps equal keys in selection order.
// LEFT JOIN keeps numbers that have no row; their keys are NULL and sort first. COLLATE q7 affects
// only texts.
VError SelectionImpl::SortInSQL(const SortingCriteriaImpl& criteria) {
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  std::vector<sLONG8> sorted;
  VError error = store->Query(*fTable, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty()) return SQLITE_DONE;  // no row in the file: no record to order
    int parameter = 1;
    std::string sql = "SELECT s.value FROM q7ids(?1) AS s LEFT JOIN " + QuoteIdentifier(dataTable) +
                      " AS t ON t.rec = s.value ORDER BY ";
    for (const auto& key : criteria.Keys())
      sql += KeySQL(key, parameter) + " COLLATE q7" + (key.fAscending ? "" : " DESC") + ", ";
    sql += "s.pos";
    Statement st;
    int rc = db.Prepare(sql, st);
    // No bit words, so IDsFilter reads the array form. list stays on the stack for the whole step
    // loop, and SQLite frees nothing because the destructor is null.
    IDList list{fIDs.data(), fIDs.size(), nullptr, 0};
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
    if (rc == SQLITE_OK) rc = BindPaths(st, criteria.Keys(), 1);
    if (rc == SQLITE_OK) {
      sorted.reserve(fIDs.size());
      while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) sorted.push_back(sqlite3_column_int64(st.Get(), 0));
    }
    return rc;
  });
  if (error) return error;
  // fIDs is replaced only when the query gave one row per selected number; otherwise the order
  // stays as it was.
  if (sorted.size() == fIDs.size()) fIDs.swap(sorted);
  Touch();
  return VE_OK;
}

// Builds a table of key values, one row per selected record. Field and path keys come from one SQL
// query, and expression keys from running each expression on the loaded record. A stable sort of
// the row indexes then reorders fIDs. A key never filled, such as that of a record with no data
// row, stays kNull and sorts first.
VError SelectionImpl::SortInMemory(const SortingCriteriaImpl& criteria, BaseContextImpl* ctx) {
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  const auto& keys = criteria.Keys();
  const size_t width = keys.size(), count = fIDs.size();
  // Example: with three keys, key 1 of record 2 is at 2 * 3 + 1 = 7.
  std::vector<KeyValue> values(width * count);  // record i's key k at i * width + k

  // Field and path keys through SQL, in selection order.
  std::vector<size_t> sqlKeys;
  for (size_t k = 0; k < width; ++k)
    if (keys[k].fField) sqlKeys.push_back(k);
  // There is no ORDER BY here. Each row is placed back by s.pos, which in the array form is its
  // index in fIDs.
  if (!sqlKeys.empty()) {
    VError error = store->Query(*fTable, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
      if (dataTable.empty()) return SQLITE_DONE;
      int parameter = 1;
      std::string sql = "SELECT s.pos";
      for (size_t k : sqlKeys) sql += ", " + KeySQL(keys[k], parameter);
      sql += " FROM q7ids(?1) AS s LEFT JOIN " + QuoteIdentifier(dataTable) + " AS t ON t.rec = s.value";
      Statement st;
      int rc = db.Prepare(sql, st);
      IDList list{fIDs.data(), fIDs.size(), nullptr, 0};
      if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
      if (rc == SQLITE_OK) rc = BindPaths(st, keys, 1);
      if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) {
          size_t row = size_t(sqlite3_column_int64(st.Get(), 0));
          // Skips any position outside the table of values.
          if (row >= count) continue;
          for (size_t j = 0; j < sqlKeys.size(); ++j)
            values[row * width + sqlKeys[j]] = KeyValue::FromSQL(st.Get(), int(j + 1));
        }
      }
      return rc;
    });
    if (error) return error;
  }

  // Expression keys: once per record, on this thread, the record loaded read-only.
  std::vector<std::pair<StrataLanguageExpression*, void*>> runs;
  for (const auto& key : keys)
    if (key.fExpression) runs.emplace_back(key.fExpression.Get(), nullptr);
  VError result = VE_OK;
  if (!runs.empty()) {
    // Stops at the first record whose expression fails.
    for (size_t i = 0; i < count && result == VE_OK; ++i) {
      VRefPtr<CStrataRecord> record;
      {
        StErrorContextInstaller quiet(false);  // a record deleted meanwhile sorts with null keys
        record = VRefPtr<CStrataRecord>::Adopt(fTable->LoadRecord(fIDs[i], kStrataLoad_ReadOnly, ctx));
      }
      // A record that cannot be loaded keeps null values for its expression keys.
      if (!record) continue;
      size_t run = 0;
      for (size_t k = 0; k < width && result == VE_OK; ++k) {
        if (!keys[k].fExpression) continue;
        auto& [expression, data] = runs[run++];
        VError error = VE_OK;
        std::unique_ptr<VValueSingle> value(expression->Execute(ctx, data, record.Get(), error));
        // The failing key's value is still stored, and the loop ends after it.
        if (error) result = _ThrowError(error);
        values[i * width + k] = KeyValue::FromValue(value.get());
      }
    }
    // Runs once after every record, whether or not one failed.
    for (auto& [expression, data] : runs) {
      VError error = VE_OK;
      expression->ResetSelectionsAndRecords(ctx, data, fTable->GetID(), error);
    }
  }
  if (result) return result;

  VRefPtr<VCollator> collator = CollatorFor(base->GetIntlMgr());
  if (!collator) return _ThrowError(VE_UNIMPLEMENTED);
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t(0));
  // Indexes are sorted rather than values, and stable_sort keeps equal records in selection order,
  // as s.pos does in SortInSQL. The first key that differs decides, and a descending key inverts
  // it. Example: values (1, "b") and (1, "a") with the second key descending put "b" first.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      int c = Compare(values[a * width + k], values[b * width + k], *collator);
      if (c) return keys[k].fAscending ? c < 0 : c > 0;
    }
    return false;
  });
  std::vector<sLONG8> sorted(count);
  for (size_t i = 0; i < count; ++i) sorted[i] = fIDs[order[i]];
  fIDs.swap(sorted);
  Touch();
  return VE_OK;
}

// A context that cannot be resolved returns VE_INVALID_PARAMETER without throwing. With no keys,
// or fewer than two records, there is nothing to reorder. Any expression key sends the whole sort
// to memory; otherwise SQL does it.
VError SelectionImpl::Sort(const SortingCriteriaImpl& criteria, CStrataBaseContext* ctx) {
  BaseContextImpl* impl = ContextFor(*fTable, ctx);
  if (!impl) return VE_INVALID_PARAMETER;
  if (criteria.Table() != fTable.Get()) return _ThrowError(VE_INVALID_PARAMETER);
  if (criteria.Keys().empty() || fIDs.size() < 2) return VE_OK;
  bool expressions = std::any_of(criteria.Keys().begin(), criteria.Keys().end(),
                                 [](const auto& key) { return bool(key.fExpression); });
  return expressions ? SortInMemory(criteria, impl) : SortInSQL(criteria);
}

bool SelectionImpl::SortSelection(CStrataSortingCriteria* criteria, VProgressIndicator*, CStrataBaseContext* ctx) {
  auto* impl = dynamic_cast<SortingCriteriaImpl*>(criteria);
  // The comma expression throws the error and then returns false.
  if (!impl) return _ThrowError(VE_INVALID_PARAMETER), false;
  return Sort(*impl, ctx) == VE_OK;
}

bool SelectionImpl::SortSelectionWithExpressions(CStrataSortingCriteria* criteria, VProgressIndicator* progress,
                                                 CStrataBaseContext* ctx) {
  return SortSelection(criteria, progress, ctx);
}

bool SelectionImpl::SortByFieldNumber(sLONG field, bool ascending, VProgressIndicator* progress,
                                      CStrataBaseContext* ctx) {
  // A throwaway criteria on this table. The sort runs only if its one key was accepted.
  auto criteria = VRefPtr<SortingCriteriaImpl>::Adopt(new SortingCriteriaImpl(fTable));
  return criteria->AddCriteriaByNumber(field, ascending) && SortSelection(criteria.Get(), progress, ctx);
}

// ---------------------------------------------------------------------------------------------
// Statistics

CStrataColumnFormula* TableImpl::NewColumnFormulas() { return new ColumnFormulaImpl(VRefPtr<TableImpl>(this)); }

// Accepts only actions from kStrataColumn_SumOfSquares to kStrataColumn_Count, because Execute
// indexes kForms with the action.
VError ColumnFormulaImpl::AddAction(sLONG action, CStrataField* field, const VString* path) {
  if (action < kStrataColumn_SumOfSquares || action > kStrataColumn_Count) return _ThrowError(VE_INVALID_PARAMETER);
  Action entry;
  entry.fAction = action;
  if (VError error = SortingCriteriaImpl::MakeKey(*fTable, field, path, entry.fKey)) return error;
  fActions.push_back(std::move(entry));
  return VE_OK;
}

namespace {

// A JSON value read by a path, in a kind of its own.
VValueSingle* PlainValue(const CellRef& cell) {
  switch (cell.fKind) {
    case Cell::kInt:
      return new VLong8(cell.fInt);
    case Cell::kReal:
      return new VReal(cell.fReal);
    case Cell::kText: {
      VString value;
      value.FromUTF8(cell.fBytes);
      return new VStringValue(value);
    }
    default:
      return nullptr;
  }
}

}  // namespace

// True only when ids rise strictly and at most a quarter of the range is missing; duplicates or
// any descent return false. outLeftOut then holds the missing numbers in ascending order. Example:
// {1,2,4,5,6,7,8,9} has span 9 and size 8, so 1 is missing. That is at most 8 / 4 = 2, so the
// result is true with outLeftOut {3}.
bool NumbersOfARange(const std::vector<sLONG8>& ids, std::vector<sLONG8>& outLeftOut) {
  outLeftOut.clear();
  if (ids.empty() || std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<sLONG8>()) != ids.end())
    return false;
  // A range at most a quarter larger than the selection; the numbers it leaves out are then few.
  sLONG8 span = ids.back() - ids.front() + 1;
  if (span - sLONG8(ids.size()) > sLONG8(ids.size() / 4)) return false;
  outLeftOut.reserve(size_t(span) - ids.size());
  for (size_t i = 1; i < ids.size(); ++i)
    for (sLONG8 n = ids[i - 1] + 1; n < ids[i]; ++n) outLeftOut.push_back(n);
  return true;
}

// Computes every action in one aggregate query over the selection and stores one result per
// action. Results are cleared first, so a failed run leaves none from before. Sums and counts that
// got no value become 0 at the end, while average, minimum and maximum stay empty.
VError ColumnFormulaImpl::Execute(CStrataSelection* selection, CStrataBaseContext* ctx, VProgressIndicator*,
                                  CStrataRecord*) {
  for (Action& action : fActions) action.fResult.reset();
  auto* impl = dynamic_cast<SelectionImpl*>(selection);
  if (!impl || impl->Table() != fTable.Get()) return _ThrowError(VE_INVALID_PARAMETER);
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  const std::vector<sLONG8>& ids = impl->IDs();
  std::vector<std::unique_ptr<VValueSingle>> results(fActions.size());
  VError error = store->Query(*fTable, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty() || fActions.empty()) return SQLITE_DONE;
    int parameter = 1;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < fActions.size(); ++i) {
      std::string key = KeySQL(fActions[i].fKey, parameter);
      // TOTAL gives 0.0 over no rows where SUM would give NULL. AVG gives NULL, and COUNT(x)
      // counts only non-null values. MIN and MAX compare texts under the q7 collation.
      static const char* const kForms[] = {"TOTAL((%1) * (%1))", "TOTAL(%1)", "AVG(%1)", "MIN(%1 COLLATE q7)",
                                            "MAX(%1 COLLATE q7)", "COUNT(%1)"};
      // kForms is indexed by the action itself, so kStrataColumn_SumOfSquares must be 0 and the
      // other actions must follow in this order.
      std::string form = kForms[fActions[i].fAction];
      for (size_t at; (at = form.find("%1")) != std::string::npos;) form.replace(at, 2, key);
      // A path's parameter appears twice in a sum of squares: both take the same number.
      sql += (i ? ", " : "") + form;
    }
    // Numbers ascending, each once, and close together (the usual selection of all records): a
    // scan of that range of the table, the few numbers of the range not selected left out, costs
    // less than a lookup of each. Otherwise the list is the outer loop, and a number selected
    // twice counts twice.
    std::vector<sLONG8> gaps;
    bool scan = NumbersOfARange(ids, gaps);
    IDList list{ids.data(), ids.size(), nullptr, 0};
    IDList left{gaps.data(), gaps.size(), nullptr, 0};
    // The parameter after the last path. Example: two path keys take ?2 and ?3, so the upper bound
    // is ?4, the left-out numbers ?5, and the lower bound ?1.
    int high = parameter + 1;
    if (scan) {
      sql += " FROM " + QuoteIdentifier(dataTable) + " AS t WHERE t.rec BETWEEN ?1 AND ?" + std::to_string(high);
      if (!gaps.empty()) sql += " AND t.rec NOT IN (SELECT value FROM q7ids(?" + std::to_string(high + 1) + "))";
    } else {
      // An inner JOIN, so numbers without a data row add nothing, not even to COUNT.
      sql += " FROM q7ids(?1) AS s JOIN " + QuoteIdentifier(dataTable) + " AS t ON t.rec = s.value";
    }
    Statement st;
    int rc = db.Prepare(sql, st);
    if (rc != SQLITE_OK) return rc;
    if (scan) {
      rc = sqlite3_bind_int64(st.Get(), 1, ids.front());
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.Get(), high, ids.back());
      if (rc == SQLITE_OK && !gaps.empty())
        rc = sqlite3_bind_pointer(st.Get(), high + 1, &left, kQ7IDsPointerType, nullptr);
    } else {
      rc = sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
    }
    if (rc != SQLITE_OK) return rc;
    // The keys are copied out of the actions in the order KeySQL met them, so each path lands on
    // its number.
    rc = BindPaths(st, [&] {
      std::vector<SortingCriteriaImpl::Key> keys;
      for (const Action& action : fActions) keys.push_back(action.fKey);
      return keys;
    }(), 1);
    if (rc != SQLITE_OK) return rc;
    // An aggregate without GROUP BY gives exactly one row; anything else is an error code passed
    // back.
    rc = sqlite3_step(st.Get());
    if (rc != SQLITE_ROW) return rc;
    const LayoutPtr& layout = fTable->LayoutLocked();  // the store's lock is the catalog's
    for (size_t i = 0; i < fActions.size(); ++i) {
      const Action& action = fActions[i];
      CellRef cell;
      ReadCell(st.Get(), int(i), cell);
      switch (action.fAction) {
        case kStrataColumn_SumOfSquares:
        case kStrataColumn_Sum:
        case kStrataColumn_Average:
          // AVG over no values reads as null and leaves no result.
          if (cell.fKind != Cell::kNull) results[i].reset(new VReal(cell.AsReal()));
          break;
        case kStrataColumn_Count:
          results[i].reset(new VLong8(cell.AsInt()));
          break;
        // Minimum and maximum: a plain field is decoded with its column's layout, and a field
        // missing from the layout gives no result. A path value keeps the JSON kind it was read
        // with.
        default:
          if (cell.fKind == Cell::kNull) break;
          if (action.fKey.fPath.empty()) {
            int column = layout->ColumnOf(action.fKey.fField->GetNumber());
            if (column >= 0) results[i].reset(DecodeCell(layout->fColumns[size_t(column)], cell));
          } else {
            results[i].reset(PlainValue(cell));
          }
      }
    }
    // SQLITE_DONE reports success after the single row.
    return SQLITE_DONE;
  });
  if (error) return error;
  for (size_t i = 0; i < fActions.size(); ++i) {
    // Over no value at all (an empty selection, a table never written), sums and counts are 0.
    if (!results[i] && fActions[i].fAction != kStrataColumn_Average && fActions[i].fAction != kStrataColumn_Minimum &&
        fActions[i].fAction != kStrataColumn_Maximum)
      results[i].reset(fActions[i].fAction == kStrataColumn_Count ? static_cast<VValueSingle*>(new VLong8(0))
                                                                   : new VReal(0));
    fActions[i].fResult = std::move(results[i]);
  }
  return VE_OK;
}

// Returns a clone the caller owns, or null for a bad index or an empty result.
VValueSingle* ColumnFormulaImpl::GetResult(sLONG n) const {
  if (n < 0 || size_t(n) >= fActions.size() || !fActions[size_t(n)].fResult) return nullptr;
  return static_cast<VValueSingle*>(fActions[size_t(n)].fResult->Clone());
}

// Gives 0 for a bad index or an empty result.
sLONG8 ColumnFormulaImpl::GetResultAsLong(sLONG n) const {
  if (n < 0 || size_t(n) >= fActions.size() || !fActions[size_t(n)].fResult) return 0;
  return fActions[size_t(n)].fResult->GetLong8();
}

// ---------------------------------------------------------------------------------------------
// Distinct values and paths

namespace {

// A JSON path ("$.a.b[].c") cut at each "[]" (any element of an array), each part a path of its own:
// "$.a.b", "$.c". A path without "[]" is one part; a part that ends at the element is "$".
std::vector<std::string> PathPartsAtAnyElement(const std::string& path) {
  // Examples: "$.a[]" gives "$.a" and "$"; "$[]" gives "$" and "$". An empty path gives no parts,
  // which counts as one part for the caller.
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (size_t at = path.find("[]"); at != std::string::npos; at = path.find("[]", start)) {
    parts.push_back((start == 0 ? "" : "$") + path.substr(start, at - start));
    start = at + 2;
  }
  parts.push_back((start == 0 ? "" : "$") + path.substr(start));
  return parts;
}

}  // namespace

// Lists the distinct non-null values of a field, or of a path in it, over the selection. The
// values go in ascending order into the collection's column, with their counts in counts if given.
// Without a path argument, the column's attribute serves as the path. SQLite groups by exact
// value; texts whose collation keys are equal are then merged here.
VError SelectionImpl::GetDistinctValues(sLONG column, StrataCollectionManager& collection, CStrataBaseContext* ctx,
                                        VProgressIndicator*, sLONG, sLONG, const VString* path,
                                        StrataCollectionManager* counts) const {
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  if (column < 1 || column > collection.GetNumberOfColumns()) return _ThrowError(VE_INVALID_PARAMETER);
  VString columnPath;
  if (!path) collection.GetColumnAttributeRef(column, columnPath);
  SortingCriteriaImpl::Key key;
  if (VError error = SortingCriteriaImpl::MakeKey(*fTable, collection.GetColumnRef(column), path ? path : &columnPath, key))
    return error;
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  std::vector<std::unique_ptr<VValueSingle>> values;
  std::vector<sLONG8> tallies;
  std::vector<std::string> parts = PathPartsAtAnyElement(key.fPath);
  VRefPtr<VCollator> collator = CollatorFor(base->GetIntlMgr());
  if (!collator) return _ThrowError(VE_UNIMPLEMENTED);
  // True when the numbers are strictly ascending and fill their range, so each appears once.
  // Example: {5,6,7} gives 7 - 5 = 3 - 1. {5,7,7} fails the ascending test.
  const bool whole = !fIDs.empty() && fIDs.back() - fIDs.front() == sLONG8(fIDs.size()) - 1 &&
                     std::adjacent_find(fIDs.begin(), fIDs.end(), std::greater_equal<sLONG8>()) == fIDs.end();
  VError error = store->Query(*fTable, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty()) return SQLITE_DONE;
    int parameter = 1;
    // A selection of every number of a range, in order (the usual one of all records), is that
    // range of the table: a scan of it costs less than a lookup of each record.
    std::string from = whole ? QuoteIdentifier(dataTable) + " AS t"
                             : "q7ids(?1) AS s JOIN " + QuoteIdentifier(dataTable) + " AS t ON t.rec = s.value";
    std::string k;
    if (parts.size() < 2) {
      k = KeySQL(key, parameter);
    } else {
      // Each "[]" is a json_each over the array reached so far: every element gives a value.
      std::string column = "t." + QuoteIdentifier(key.fField->ColumnName());
      // Reads as NULL unless the column holds valid JSON, so json_type and json_each never see
      // malformed text.
      std::string json = "CASE WHEN json_valid(" + column + ") THEN " + column + " END";
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string at = "?" + std::to_string(++parameter);
        std::string alias = "e" + std::to_string(i);
        // Each part before the last is an array walked with json_each, taking its path from one
        // parameter used twice. A value that is not an array gives NULL and so no rows. The next
        // level reads only elements that are objects or arrays, so scalars end the chain.
        from += ", json_each(CASE WHEN json_type(" + json + ", " + at + ") = 'array' THEN " + json + " END, " + at +
                ") AS " + alias;
        json = "CASE WHEN " + alias + ".type IN ('object', 'array') THEN " + alias + ".value END";
        k = alias + ".value";
      }
      // With a last part of "$", the key is the element itself. Example: "$.a.b[].c" walks e0 over
      // ?2 = "$.a.b" and takes json_extract of each element at ?3 = "$.c".
      if (parts.back() != "$") k = "json_extract(" + json + ", ?" + std::to_string(++parameter) + ")";
    }
    // SQLite groups equal values (texts by their bytes) cheaply; the groups of texts then merge
    // by their collation keys, one key made per distinct text rather than at every comparison.
    // The value shown for texts equal but for case is the smallest of them in binary order: the
    // first met, as the groups come in that order.
    std::string range = whole ? "t.rec BETWEEN " + std::to_string(fIDs.front()) + " AND " +
                                    std::to_string(fIDs.back()) + " AND "
                              : "";
    std::string sql = "SELECT MIN(" + k + "), COUNT(*) FROM " + from + " WHERE " + range + k +
                      " IS NOT NULL GROUP BY " + k + " ORDER BY " + k;
    Statement st;
    int rc = db.Prepare(sql, st);
    if (rc != SQLITE_OK) return rc;
    IDList list{fIDs.data(), fIDs.size(), nullptr, 0};
    // A whole selection has no q7ids(?1) to bind.
    if (!whole && (rc = sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr)) != SQLITE_OK)
      return rc;
    if (parts.size() < 2) {
      if ((rc = BindPaths(st, {key}, 1)) != SQLITE_OK) return rc;
    } else {
      int at = 1;
      // Binds the parts from ?2 in the same order the loop above numbered them. The last part is
      // skipped when it is "$", because it took no parameter.
      for (const std::string& part : parts) {
        if (&part == &parts.back() && part == "$") continue;
        if ((rc = sqlite3_bind_text(st.Get(), ++at, part.data(), int(part.size()), SQLITE_TRANSIENT)) != SQLITE_OK)
          return rc;
      }
    }
    const LayoutPtr& layout = fTable->LayoutLocked();
    // A plain field is decoded by its layout column; a path value keeps its JSON kind.
    int at = key.fPath.empty() ? layout->ColumnOf(key.fField->GetNumber()) : -1;
    auto decode = [&](const CellRef& cell) {
      return std::unique_ptr<VValueSingle>(at >= 0 ? DecodeCell(layout->fColumns[size_t(at)], cell) : PlainValue(cell));
    };
    // Numbers come before texts and anything else after them, in SQLite's order.
    std::vector<std::pair<std::unique_ptr<VValueSingle>, sLONG8>> before, after;
    std::map<std::string, std::pair<std::unique_ptr<VValueSingle>, sLONG8>> texts;
    std::u16string utf16;
    std::string sortKey;
    while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) {
      CellRef cell;
      ReadCell(st.Get(), 0, cell);
      sLONG8 count = sqlite3_column_int64(st.Get(), 1);
      if (cell.fKind == Cell::kText) {
        utf16.clear();
        AppendUTF8AsUTF16(cell.fBytes, utf16);
        collator->GetSortKey(utf16.data(), VIndex(utf16.size()), true, sortKey);
        // The first text met for a sort key keeps its value, and later texts with that key only
        // add their counts. Example: "ABC" (3 records) and "abc" (2) with equal keys give one
        // entry "ABC" with 5. "ABC" comes first because 'A' < 'a' in binary order. The map orders
        // the groups by the bytes of their keys.
        auto [group, fresh] = texts.try_emplace(sortKey);
        if (fresh) group->second.first = decode(cell);
        group->second.second += count;
      } else {
        (texts.empty() ? before : after).emplace_back(decode(cell), count);
      }
    }
    auto take = [&](std::unique_ptr<VValueSingle>& value, sLONG8 count) {
      values.push_back(std::move(value));
      tallies.push_back(count);
    };
    for (auto& [value, count] : before) take(value, count);
    for (auto& [textKey, group] : texts) take(group.first, group.second);
    for (auto& [value, count] : after) take(value, count);
    return rc;
  });
  if (error) return error;
  // Both collections are sized before they are filled. A value that could not be decoded leaves
  // its element unset, but its count is still written.
  if (VError sizeError = collection.SetCollectionSize(sLONG8(values.size()))) return sizeError;
  if (counts)
    if (VError sizeError = counts->SetCollectionSize(sLONG8(tallies.size()))) return sizeError;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i])
      if (VError setError = collection.SetNthElement(sLONG8(i + 1), column, *values[i])) return setError;
    if (counts)
      if (VError setError = counts->SetNthElement(sLONG8(i + 1), 1, VLong8(tallies[i]))) return setError;
  }
  return VE_OK;
}

namespace {

// "$.a.b[2].c" as the language names it: "a.b[].c".
std::string LanguagePath(std::string_view full) {
  // Strips "$." or a lone "$", then turns each bracketed index into "[]"; an unclosed "[" ends the
  // path there. Example: "$[0]" gives "[]", and "$.a[1][2]" gives "a[][]".
  if (full.substr(0, 2) == "$.") full.remove_prefix(2);
  else if (!full.empty() && full[0] == '$') full.remove_prefix(1);
  std::string path;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '[') {
      size_t close = full.find(']', i);
      if (close == std::string_view::npos) break;
      path += "[]";
      i = close;
    } else {
      path += full[i];
    }
  }
  return path;
}

}  // namespace

// Lists every path found inside an object field's values over the selection, in the language's
// form, sorted byte-wise with duplicates removed. json_tree walks each value, and j.parent IS NOT
// NULL drops the row of the value's root.
VError SelectionImpl::GetDistinctAttributePaths(sLONG column, StrataCollectionManager& collection,
                                                CStrataBaseContext* ctx, VProgressIndicator*) const {
  if (!ContextFor(*fTable, ctx)) return VE_INVALID_PARAMETER;
  if (column < 1 || column > collection.GetNumberOfColumns()) return _ThrowError(VE_INVALID_PARAMETER);
  SortingCriteriaImpl::Key key;
  if (VError error = SortingCriteriaImpl::MakeKey(*fTable, collection.GetColumnRef(column), nullptr, key)) return error;
  if (key.fField->GetType() != kStrataField_Object) return _ThrowError(VE_DB_BAD_FIELD_TYPE);
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  std::vector<std::string> paths;
  VError error = store->Query(*fTable, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty()) return SQLITE_DONE;
    std::string columnSQL = "t." + QuoteIdentifier(key.fField->ColumnName());
    std::string sql = "SELECT DISTINCT j.fullkey FROM q7ids(?1) AS s JOIN " + QuoteIdentifier(dataTable) +
                      " AS t ON t.rec = s.value, json_tree(" + columnSQL + ") AS j WHERE json_valid(" + columnSQL +
                      ") AND j.parent IS NOT NULL";
    Statement st;
    int rc = db.Prepare(sql, st);
    if (rc != SQLITE_OK) return rc;
    IDList list{fIDs.data(), fIDs.size(), nullptr, 0};
    if ((rc = sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr)) != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
      if (text) paths.push_back(LanguagePath(std::string_view(text, size_t(sqlite3_column_bytes(st.Get(), 0)))));
    }
    return rc;
  });
  if (error) return error;
  // Different indexes collapse to the same "[]" path, so duplicates are removed again after the
  // conversion.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (VError sizeError = collection.SetCollectionSize(sLONG8(paths.size()))) return sizeError;
  for (size_t i = 0; i < paths.size(); ++i) {
    VString text;
    text.FromUTF8(paths[i]);
    if (VError setError = collection.SetNthElement(sLONG8(i + 1), column, VStringValue(text))) return setError;
  }
  return VE_OK;
}

}  // namespace strata_sqlite
