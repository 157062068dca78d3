// Sort lines: keys, their copies and the conversions between field keys and one-field formulas.
#include "language/runtime/sort_lines.h"

#include <utility>

#include "structure/q7_database.h"
#include "language/runtime/structured_parameters.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/os/handles.h"
#include "structure/strata_table_proxy.h"

namespace {

// A duplicate of the formula; null for null or when memory runs out.
calcrec** DuplicateFormula(calcrec** formula) {
  // A null formula gives null without touching the handle manager.
  if (!formula) return nullptr;
  os::Handle copy = nullptr;
  // Any error from HandToHand gives null, which the item copy then stores, leaving the copy
  // without a formula.
  if (os::HandToHand(reinterpret_cast<os::Handle>(formula), &copy) != os::noErr) return nullptr;
  return reinterpret_cast<calcrec**>(copy);
}

// True when the formula is exactly one field reference that resolves to a table and a field.
bool IsSingleField(calcrec** formula, VStrataTableProxy** outTable, int16_t* outField) {
  *outTable = nullptr;
  *outField = 0;
  champoper token;
  int32_t position = 0;
  getchamp(formula, token, position);
  // The formula is one field only when its first token is a field and reading that token reached
  // the end of the line; for "field + 1" the position after the field is below the line length.
  if (token.kind != kToken_Field || position != GetTokenLineLength(formula)) return false;
  VStrataTableProxy* table = nullptr;
  kelp::sWORD field = 0;
  // The field token must resolve to a table and a non-zero field number, or the formula is kept as
  // a formula key.
  if (!GetCritHandle(token, nullptr, &table, &field) || !table || field == 0) return false;
  *outTable = table;
  *outField = field;
  return true;
}

bool IsSortableFieldKind(uint8_t kind) {
  // AddField refuses a key whose field kind is one of these four.
  return kind != 3 && kind != 7 && kind != 10 && kind != 30;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Items

VSortLines::VSortItem::VSortItem(const VSortItem& other)
    : fDatabaseID(other.fDatabaseID),
      fFormula(DuplicateFormula(other.fFormula)),
      fTable(other.fTable),
      fAttributePath(other.fAttributePath),
      fField(other.fField),
      fAscending(other.fAscending) {}

// The duplicate is made before the old formula is disposed, and the self-check keeps an item from
// disposing the formula it is about to copy.
VSortLines::VSortItem& VSortLines::VSortItem::operator=(const VSortItem& other) {
  if (this == &other) return *this;
  calcrec** formula = DuplicateFormula(other.fFormula);
  DisposeFormula(fFormula);
  fFormula = formula;
  fDatabaseID = other.fDatabaseID;
  fTable = other.fTable;
  fAttributePath = other.fAttributePath;
  fField = other.fField;
  fAscending = other.fAscending;
  return *this;
}

// The handle is taken with exchange so the moved-from item's destructor has no formula left to
// dispose.
VSortLines::VSortItem::VSortItem(VSortItem&& other) noexcept
    : fDatabaseID(std::move(other.fDatabaseID)),
      fFormula(std::exchange(other.fFormula, nullptr)),
      fTable(other.fTable),
      fAttributePath(std::move(other.fAttributePath)),
      fField(other.fField),
      fAscending(other.fAscending) {}

VSortLines::VSortItem& VSortLines::VSortItem::operator=(VSortItem&& other) noexcept {
  if (this == &other) return *this;
  // The item's own formula is disposed before the other's is taken, since the item owns exactly
  // one.
  DisposeFormula(fFormula);
  fFormula = std::exchange(other.fFormula, nullptr);
  fDatabaseID = std::move(other.fDatabaseID);
  fTable = other.fTable;
  fAttributePath = std::move(other.fAttributePath);
  fField = other.fField;
  fAscending = other.fAscending;
  return *this;
}

VSortLines::VSortItem::~VSortItem() { DisposeFormula(fFormula); }

// ------------------------------------------------------------------------------------------------
// Lines

VSortLines::VSortLines(const VSortLines& other) : kelp::VObject(other), fItems(other.fItems), fDone(false) {}

// Each item's copy assignment duplicates its formula; fDone is cleared even on self-assignment, as
// a copy built by the copy constructor starts not done.
VSortLines& VSortLines::operator=(const VSortLines& other) {
  if (this != &other) fItems = other.fItems;
  fDone = false;
  return *this;
}

VSortLines::~VSortLines() = default;

// Position p from 1 to Count goes in at index p - 1, before the current p-th key; with 4 keys
// position 5, 0 or -5 appends.
void VSortLines::Insert(VSortItem&& item, int32_t insertPosition) {
  if (InRange(insertPosition))
    fItems.insert(fItems.begin() + (insertPosition - 1), std::move(item));
  else
    fItems.push_back(std::move(item));
}

bool VSortLines::AddField(VStrataTableProxy* table, int16_t field, bool ascending, const kelp::VString& attributePath,
                          int32_t insertPosition) {
  // fDone is cleared before the checks, so even a refused key counts as a change.
  fDone = false;
  if (!table || field == 0) return false;
  if (!IsSortableFieldKind(VStrataTableProxy::GetFieldKind(table, field, nullptr, false))) return false;
  VSortItem item;
  item.fTable = table;
  item.fField = field;
  item.fAscending = ascending;
  item.fAttributePath = attributePath;
  Insert(std::move(item), insertPosition);
  return true;
}

bool VSortLines::AddField(VStrataTableProxy* table, int16_t field, bool ascending, int32_t insertPosition) {
  return AddField(table, field, ascending, kelp::VString(), insertPosition);
}

// When the formula is one field, its handle is disposed before AddField runs, so a field that
// AddField refuses still leaves the handle freed.
bool VSortLines::AddFormula(VQ7Database* database, calcrec** formula, bool ascending, int32_t insertPosition) {
  fDone = false;
  if (!formula) return false;
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (IsSingleField(formula, &table, &field)) {
    DisposeFormula(formula);
    return AddField(table, field, ascending, insertPosition);
  }
  bool added = false;
  if (GetTokenLineLength(formula) > 0) {
    VSortItem item;
    if (database) item.fDatabaseID = database->GetID();
    // The exchange nulls formula, so the disposal below frees only an empty formula that was never
    // stored.
    item.fFormula = std::exchange(formula, nullptr);
    item.fAscending = ascending;
    Insert(std::move(item), insertPosition);
    added = true;
  }
  DisposeFormula(formula);
  return added;
}

void VSortLines::SetLastOrder(bool ascending) {
  fDone = false;
  if (!fItems.empty()) fItems.back().fAscending = ascending;
}

void VSortLines::Kill() {
  fDone = false;
  fItems.clear();
}

void VSortLines::DeleteNth(int32_t position) {
  fDone = false;
  if (InRange(position)) fItems.erase(fItems.begin() + (position - 1));
}

bool VSortLines::HasFormula() const {
  for (const VSortItem& item : fItems)
    if (item.IsFormula()) return true;
  return false;
}

bool VSortLines::GetNthFormula(int32_t position, VQ7Database** outDatabase, calcrec*** outFormula) const {
  *outDatabase = nullptr;
  *outFormula = nullptr;
  if (!InRange(position)) return false;
  const VSortItem& item = fItems[size_t(position - 1)];
  // A formula key hands out a duplicate, so the caller can dispose it while the item keeps its
  // own.
  if (item.IsFormula()) {
    *outFormula = DuplicateFormula(item.fFormula);
    if (!*outFormula) return false;
    *outDatabase = VQ7Database::GetDatabaseFromID(item.fDatabaseID);
    return true;
  }
  VQ7FormulaBuilder builder;
  // A field key is turned into a one-field formula on the master table of its table.
  if (!builder.PutField(GetMasterTable(item.fTable), item.fField)) return false;
  *outFormula = builder.Create();
  if (!*outFormula) return false;
  *outDatabase = VQ7Database::GetApplicationDatabase();
  return true;
}

bool VSortLines::SetNthFormula(int32_t position, VQ7Database* database, calcrec** formula) {
  fDone = false;
  if (!formula) return false;
  // An out-of-range position or an empty formula still takes the handle over and disposes it.
  if (!InRange(position) || GetTokenLineLength(formula) == 0) {
    DisposeFormula(formula);
    return false;
  }
  VSortItem& item = fItems[size_t(position - 1)];
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (IsSingleField(formula, &table, &field)) {
    if (item.fFormula != formula) DisposeFormula(item.fFormula);
    item.fFormula = nullptr;
    item.fDatabaseID.Clear();
    item.fTable = table;
    item.fField = field;
    item.fAttributePath.Clear();
    DisposeFormula(formula);
    return true;
  }
  // Handing back the stored handle keeps it as is; only the database ID changes.
  if (item.fFormula != formula) {
    DisposeFormula(item.fFormula);
    item.fFormula = formula;
  }
  // The ID is cleared first, so a null database leaves the key without one.
  item.fDatabaseID.Clear();
  if (database) item.fDatabaseID = database->GetID();
  return true;
}

bool VSortLines::GetNthAscending(int32_t position, bool* outAscending) const {
  if (!InRange(position)) return false;
  *outAscending = fItems[size_t(position - 1)].fAscending;
  return true;
}

bool VSortLines::SetNthAscending(int32_t position, bool ascending) {
  fDone = false;
  if (!InRange(position)) return false;
  fItems[size_t(position - 1)].fAscending = ascending;
  return true;
}

void VSortLines::GetNth(int32_t position, VStrataTableProxy** outTable, int16_t* outField, calcrec*** outFormula,
                        bool* outAscending, kelp::VString* outText, kelp::VString* outAttributePath) const {
  *outTable = nullptr;
  *outField = 0;
  *outFormula = nullptr;
  *outAscending = false;
  // outText is cleared unconditionally and must not be null; only outAttributePath is optional.
  outText->Clear();
  if (outAttributePath) outAttributePath->Clear();
  if (!InRange(position)) return;
  const VSortItem& item = fItems[size_t(position - 1)];
  if (item.IsFormula()) {
    *outFormula = item.fFormula;
    *outText = item.fDatabaseID;
  } else {
    *outTable = item.fTable;
    *outField = item.fField;
    if (outAttributePath) *outAttributePath = item.fAttributePath;
  }
  *outAscending = item.fAscending;
}

bool VSortLines::AllFromSameTable(const VStrataTableProxy* table) const {
  for (const VSortItem& item : fItems)
    if (item.IsFormula() || item.fTable != table) return false;
  return true;
}

int32_t VSortLines::FindField(const VStrataTableProxy* table, int16_t field) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (!fItems[i].IsFormula() && fItems[i].fTable == table && fItems[i].fField == field) return int32_t(i + 1);
  return -1;
}

// Adapts the lines to the criteria parser: each parsed field is appended, position 0, with the
// parser's text as its attribute path, and Count lets the parser see how many keys there are.
bool ParseSortLines(runtimeq7Link* link, int32_t n, VSortLines& lines, bool* endsWithAsterisk) {
  struct Sink final : ISortCriteriaSink {
    explicit Sink(VSortLines& target) : fLines(target) {}
    int32_t Count() const override { return fLines.Count(); }
    bool AddField(VStrataTableProxy* table, int16_t field, bool ascending, const kelp::VString& text) override {
      return fLines.AddField(table, field, ascending, text, 0);
    }
    VSortLines& fLines;
  } sink(lines);
  return ParseSortCriteria(link, n, sink, endsWithAsterisk);
}
