// The virtual structure: table and field titles, order and visibility.
#include "structure/virtual_structure.h"

#include <algorithm>
#include <new>

#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// VVirtualTable

VVirtualTable::VVirtualTable(VStrataTableProxy* table, const VString& title) : fTable(table), fTitle(title) {
  // Caches the table's valid field numbers; GetNextFieldIndex binary-searches this cache, so it
  // relies on it being in ascending order.
  if (table) table->GetValidFields(fValidFields);
}

VVirtualTable::VVirtualTable(VStrataTableProxy* table, const VString& title, const VectorOfStVirtualField* list)
    : fTable(table), fTitle(title), fList(list) {
  // With a field list, the list alone decides which fields exist and in what order, so the proxy
  // cache is filled only when no list is given.
  if (!list && table) table->GetValidFields(fValidFields);
}

VVirtualTable::VVirtualTable(const VVirtualTable& from, const VString& title)
    : VObject(), IRefCountable(), fTable(from.fTable), fTitle(title), fList(from.fList) {
  // Copies the table and field list of `from` but takes a new title; the proxy cache is rebuilt
  // instead of copied, and only when there is no list.
  if (!fList && fTable) fTable->GetValidFields(fValidFields);
}

void VVirtualTable::GetTableName(VString& out) const {
  // An empty title means "not renamed", so the proxy's own name is answered.
  if (fTitle.IsEmpty()) {
    VStrataTableProxy::GetName(fTable, out);
  } else {
    out = fTitle;
  }
}

void VVirtualTable::GetFieldName(sWORD n, VString& out) const {
  // With a list, a field number missing from it yields an empty name rather than the proxy's name.
  if (fList) {
    out.Clear();
    for (const StVirtualField& field : fList->fFields) {
      if (field.fField == n) {
        out = field.fName;
        return;
      }
    }
    return;
  }
  VStrataTableProxy::GetFieldName(fTable, n, out);
}

sWORD VVirtualTable::FindFieldNoByVirtualName(const VString& name) const {
  // Answers the first field in list order whose virtual name matches, or 0 when none does.
  if (!fList) return FindFieldNoByName(fTable, name);
  const VNamePattern pattern(name);
  for (const StVirtualField& field : fList->fFields)
    if (pattern.Matches(field.fName)) return field.fField;
  return 0;
}

bool VVirtualTable::IsFieldValid(sWORD n) const {
  // A field must be both in the list (when there is one) and valid in the proxy; a null table is
  // never valid.
  if (fList && std::none_of(fList->fFields.begin(), fList->fFields.end(),
                            [n](const StVirtualField& field) { return field.fField == n; }))
    return false;
  return fTable && fTable->IsFieldValid(n);
}

sWORD VVirtualTable::GetNextFieldIndex(sWORD index) const {
  // With a list, indexes are 1-based positions: for three fields, 0→1, 1→2, 2→3, 3→0 (end).
  // Without one, the index is the field number itself: with valid fields {1,3,7}, 3→7 and 7→0.
  if (fList) return index >= 0 && size_t(index) < fList->fFields.size() ? sWORD(index + 1) : 0;
  auto next = std::upper_bound(fValidFields.begin(), fValidFields.end(), index);
  return next == fValidFields.end() ? 0 : *next;
}

sWORD VVirtualTable::GetFieldAtIndex(sWORD index) const {
  // Without a list the index already is the field number; with one, position 1 maps to the first
  // listed field and out-of-range positions to 0.
  if (!fList) return index;
  return index >= 1 && size_t(index) <= fList->fFields.size() ? fList->fFields[size_t(index - 1)].fField : 0;
}

// ------------------------------------------------------------------------------------------------
// VVirtualStructure

namespace {

// The first entry of table; null when none.
VVirtualTable* FindEntry(const VVirtualStructure::Entries& entries, const VStrataTableProxy* table) {
  // Linear scan returning the first match, so a later entry for the same table is never seen.
  for (const auto& entry : entries)
    if (entry->GetTable() == table) return entry.Get();
  return nullptr;
}

}  // namespace

// Starts with an empty vector so GetEntries never answers null.
VVirtualStructure::VVirtualStructure() : fEntries(std::make_shared<const Entries>()) {}

std::shared_ptr<const VVirtualStructure::Entries> VVirtualStructure::GetEntries() const {
  // Readers take a shared snapshot under the mutex; the vector is const, so it can be read without
  // the lock while Swap installs a new one, and it stays alive until the last snapshot goes.
  std::lock_guard<std::mutex> lock(fMutex);
  return fEntries;
}

void VVirtualStructure::Swap(std::shared_ptr<const Entries> entries, bool defineTables) {
  std::lock_guard<std::mutex> lock(fMutex);
  // The previous vector lands in `entries` and is dropped when this returns, unless a reader still
  // holds it.
  fEntries.swap(entries);
  // The flag is only ever turned on here; SetVirtualFields passes false, so field lists alone
  // never make tables defined.
  if (defineTables) fTablesDefined.store(true, std::memory_order_release);
}

// True once a table list was set, or when any table carries a virtual entry.
bool VVirtualStructure::IsDefinedForTablesOrFields() const { return AreTablesDefined() || !GetEntries()->empty(); }

VVirtualTable* VVirtualStructure::RetainVirtualTable(const VStrataTableProxy* table) const {
  auto entries = GetEntries();
  VVirtualTable* entry = FindEntry(*entries, table);
  // The retain keeps the entry alive after the snapshot is dropped; the caller must release it.
  if (entry) entry->Retain();
  return entry;
}

VVirtualTable* VVirtualStructure::RetainNthVirtualTable(sWORD n) const {
  auto entries = GetEntries();
  // n is a 1-based position in the virtual list, not a table number.
  if (n < 1 || size_t(n) > entries->size()) return nullptr;
  VVirtualTable* entry = (*entries)[size_t(n - 1)].Get();
  entry->Retain();
  return entry;
}

VStrataTableProxy* VVirtualStructure::GetNthTable(sWORD n) const {
  // Before a table list is set, tables are numbered by the structure itself; afterwards by their
  // position in the virtual list.
  if (!AreTablesDefined()) return GetCritHandle(n);
  auto entries = GetEntries();
  return n >= 1 && size_t(n) <= entries->size() ? (*entries)[size_t(n - 1)]->GetTable() : nullptr;
}

sWORD VVirtualStructure::GetNextTableIndex(sWORD n) const {
  if (!AreTablesDefined()) return GetNextTableNo(n);
  auto entries = GetEntries();
  return n >= 0 && size_t(n) < entries->size() ? sWORD(n + 1) : 0;
}

void VVirtualStructure::GetTableName(const VStrataTableProxy* table, VString& out) const {
  // Three cases: a listed table gives its entry's name; an unlisted table under a defined list
  // gives an empty name (it is hidden); otherwise the proxy's name.
  bool defined = AreTablesDefined();
  auto entries = GetEntries();
  if (VVirtualTable* entry = FindEntry(*entries, table)) {
    entry->GetTableName(out);
  } else if (defined) {
    out.Clear();
  } else {
    VStrataTableProxy::GetName(table, out);
  }
}

void VVirtualStructure::GetFieldName(const VStrataTableProxy* table, sWORD n, VString& out) const {
  bool defined = AreTablesDefined();
  auto entries = GetEntries();
  if (VVirtualTable* entry = FindEntry(*entries, table)) {
    entry->GetFieldName(n, out);
  } else if (defined) {
    out.Clear();
  } else {
    VStrataTableProxy::GetFieldName(table, n, out);
  }
}

bool VVirtualStructure::IsTableVisible(const VStrataTableProxy* table, bool needVisibleField) const {
  bool defined = AreTablesDefined();
  auto entries = GetEntries();
  // An unlisted table is invisible once tables are defined; a null table is always invisible.
  if (!FindEntry(*entries, table) && (!table || defined)) return false;
  if (!table || !table->IsVisible() || table->IsTrashed()) return false;
  if (!needVisibleField) return true;
  // With needVisibleField, the table counts as visible only if at least one of its virtual fields
  // is visible.
  for (VVirtualFieldIterator it(table, this); it.GetFieldNo() != 0; ++it)
    if (IsFieldVisible(table, it.GetFieldNo())) return true;
  return false;
}

bool VVirtualStructure::IsFieldValid(const VStrataTableProxy* table, sWORD n) const {
  bool defined = AreTablesDefined();
  auto entries = GetEntries();
  if (VVirtualTable* entry = FindEntry(*entries, table)) return entry->IsFieldValid(n);
  // Tables missing from a defined list have no valid fields.
  return !defined && table && table->IsFieldValid(n);
}

sWORD VVirtualStructure::FindTableNoByVirtualName(const VString& name) const {
  if (!AreTablesDefined()) return FindTableNoByName(name);
  auto entries = GetEntries();
  const VNamePattern pattern(name);
  // Answers the structure's table number of the first entry whose title matches, not its position
  // in the list.
  for (const auto& entry : *entries)
    if (pattern.Matches(entry->GetTitle())) return GetTableNo(entry->GetTable());
  return 0;
}

sWORD VVirtualStructure::FindFieldNoByVirtualName(const VStrataTableProxy* table, const VString& name) const {
  bool defined = AreTablesDefined();
  auto entries = GetEntries();
  if (VVirtualTable* entry = FindEntry(*entries, table)) return entry->FindFieldNoByVirtualName(name);
  // Once tables are defined, an unlisted table finds no field.
  return defined ? 0 : FindFieldNoByName(table, name);
}

bool VVirtualStructure::SetVirtualTables(const std::vector<StVirtualTable>& list) {
  try {
    auto current = GetEntries();
    auto entries = std::make_shared<Entries>();
    entries->reserve(list.size());
    for (const StVirtualTable& element : list) {
      // A table already present keeps its field list through the copying constructor, and only its
      // title changes; tables not in `list` are dropped.
      VVirtualTable* old = FindEntry(*current, element.fTable);
      entries->push_back(VRefPtr<VVirtualTable>::Adopt(old ? new VVirtualTable(*old, element.fName)
                                                           : new VVirtualTable(element.fTable, element.fName)));
    }
    Swap(std::move(entries), true);
    return true;
  } catch (const std::bad_alloc&) {
    // An allocation failure leaves the current entries untouched.
    return false;
  }
}

bool VVirtualStructure::SetVirtualFields(VStrataTableProxy* table, const VectorOfStVirtualField* list) {
  try {
    auto current = GetEntries();
    // Copies the current vector; the shared entries it holds are not changed in place but replaced
    // one by one.
    auto entries = std::make_shared<Entries>(*current);
    bool replaced = false;
    for (auto& entry : *entries) {
      if (entry->GetTable() != table) continue;
      VString name;
      entry->GetTableName(name);
      // The new entry keeps the table's current name, which is either its title or the proxy name
      // when it had no title. A null list brings the table back to its proxy fields.
      entry = VRefPtr<VVirtualTable>::Adopt(new VVirtualTable(table, name, list));
      replaced = true;
      break;
    }
    // A table without an entry gets one with an empty title, so its name still comes from the
    // proxy.
    if (!replaced) entries->push_back(VRefPtr<VVirtualTable>::Adopt(new VVirtualTable(table, VString(), list)));
    Swap(std::move(entries), false);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ------------------------------------------------------------------------------------------------
// Iterators

VVirtualTableIterator::VVirtualTableIterator(const VVirtualStructure* structure) {
  // Two modes: over a snapshot of a defined table list, the index is a 1-based position; otherwise
  // it is a table number from the structure.
  if (structure && structure->AreTablesDefined()) {
    fEntries = structure->GetEntries();
    fIndex = fEntries->empty() ? 0 : 1;
    fTable = fIndex != 0 ? (*fEntries)[0]->GetTable() : nullptr;
  } else {
    fIndex = GetFirstTableNo();
    fTable = fIndex != 0 ? GetCritHandle(fIndex) : nullptr;
  }
}

const VVirtualTable* VVirtualTableIterator::CurrentEntry() const {
  if (!fEntries || fIndex < 1 || size_t(fIndex) > fEntries->size()) return nullptr;
  return (*fEntries)[size_t(fIndex - 1)].Get();
}

VVirtualTableIterator& VVirtualTableIterator::operator++() {
  // Index 0 marks the end, and advancing there does nothing.
  if (fIndex == 0) return *this;
  if (fEntries) {
    fIndex = size_t(fIndex) < fEntries->size() ? sWORD(fIndex + 1) : 0;
    const VVirtualTable* entry = CurrentEntry();
    fTable = entry ? entry->GetTable() : nullptr;
  } else {
    fIndex = GetNextTableNo(fIndex);
    fTable = fIndex != 0 ? GetCritHandle(fIndex) : nullptr;
  }
  return *this;
}

void VVirtualTableIterator::GetTableName(VString& out) const {
  if (const VVirtualTable* entry = CurrentEntry()) {
    entry->GetTableName(out);
  } else if (fEntries) {
    // In list mode, a missing entry means past the end, so the name is empty.
    out.Clear();
  } else {
    VStrataTableProxy::GetName(fTable, out);
  }
}

VVirtualFieldIterator::VVirtualFieldIterator(const VStrataTableProxy* table, const VVirtualStructure* structure)
    : fTable(table) {
  bool walkProxy = true;
  if (structure) {
    fEntry = VRefPtr<VVirtualTable>::Adopt(structure->RetainVirtualTable(table));
    // When tables are defined and this table is not listed, nothing is walked unless it is a
    // subtable, whose fields still come from the proxy.
    if (!fEntry && structure->AreTablesDefined() && !(table && table->GetParent())) walkProxy = false;
  }
  if (fEntry) {
    fIndex = fEntry->GetNextFieldIndex(0);
    fField = fIndex != 0 ? fEntry->GetFieldAtIndex(fIndex) : 0;
    return;
  }
  // Proxy mode: fCursor walks fFields by position while fIndex mirrors the field number.
  if (walkProxy && table) table->GetValidFields(fFields);
  fField = fFields.empty() ? 0 : fFields[0];
  fIndex = fField;
}

VVirtualFieldIterator& VVirtualFieldIterator::operator++() {
  if (fField == 0) return *this;
  if (fEntry) {
    fIndex = fEntry->GetNextFieldIndex(fIndex);
    fField = fIndex != 0 ? fEntry->GetFieldAtIndex(fIndex) : 0;
  } else {
    ++fCursor;
    fField = fCursor < fFields.size() ? fFields[fCursor] : 0;
    fIndex = fField;
  }
  return *this;
}

void VVirtualFieldIterator::GetFieldName(VString& out) const {
  if (fEntry) {
    fEntry->GetFieldName(fField, out);
  } else {
    VStrataTableProxy::GetFieldName(fTable, fField, out);
  }
}

// ------------------------------------------------------------------------------------------------
// Free functions

namespace {

// The application's structure (held for the call) and its virtual structure; null when none.
struct StApplicationVirtualStructure {
  // Holding the structure keeps fVirtual valid for as long as this helper lives.
  explicit StApplicationVirtualStructure(bool forLanguage) : fStructure(GetApplicationStructure()) {
    if (fStructure) fVirtual = fStructure->GetVirtualStructure(forLanguage);
  }
  kelp::VRefPtr<VQ7Structure> fStructure;
  const VVirtualStructure* fVirtual = nullptr;
};

}  // namespace

void GetVirtualTableName(const VStrataTableProxy* table, VString& out, bool forLanguage) {
  StApplicationVirtualStructure s(forLanguage);
  if (s.fVirtual) {
    s.fVirtual->GetTableName(table, out);
  } else {
    VStrataTableProxy::GetName(table, out);
  }
}

void GetVirtualFieldName(const VStrataTableProxy* table, sWORD n, VString& out, bool forLanguage) {
  StApplicationVirtualStructure s(forLanguage);
  if (s.fVirtual) {
    s.fVirtual->GetFieldName(table, n, out);
  } else {
    VStrataTableProxy::GetFieldName(table, n, out);
  }
}

// For a subtable, the parent's name is bracketed and then the name of the parent field holding it
// is appended; for example, the table Invoices with a subtable in field Lines gives
// "[Invoices]Lines", and a plain table gives "[Invoices]".
void GetVirtualDecoratedTableName(const VStrataTableProxy* table, VString& out, bool forLanguage) {
  VString name;
  VStrataTableProxy* parent = table ? table->GetParent() : nullptr;
  GetVirtualTableName(parent ? parent : table, name, forLanguage);
  out = VString("[") + name + VString("]");
  if (parent) {
    GetVirtualFieldName(parent, parent->FindSubTable(table), name, forLanguage);
    out.AppendString(name);
  }
}

void GetVirtualDecoratedFieldName(const VStrataTableProxy* table, sWORD n, VString& out, bool forLanguage) {
  GetVirtualDecoratedTableName(table, out, forLanguage);
  // Subtable fields are separated by a quote: "[Invoices]Lines'Amount"; top-level fields give
  // "[Invoices]Amount".
  if (table && table->GetParent()) out.AppendUniChar(u'\'');
  VString name;
  GetVirtualFieldName(table, n, name, forLanguage);
  out.AppendString(name);
}

bool IsVirtualTableVisible(const VStrataTableProxy* table, bool needVisibleField) {
  // Visibility and validity always use the structure requested with forLanguage false.
  StApplicationVirtualStructure s(false);
  return s.fVirtual ? s.fVirtual->IsTableVisible(table, needVisibleField)
                    : IsTableVisibleToUser(table, needVisibleField);
}

bool IsVirtualFieldValid(const VStrataTableProxy* table, sWORD n) {
  StApplicationVirtualStructure s(false);
  return s.fVirtual ? s.fVirtual->IsFieldValid(table, n) : table && table->IsFieldValid(n);
}

sWORD FindTableNoByVirtualName(const VString& name, bool forLanguage) {
  StApplicationVirtualStructure s(forLanguage);
  // Without a virtual structure no table is found, unlike the field lookup below, which falls back
  // to the proxy names.
  return s.fVirtual ? s.fVirtual->FindTableNoByVirtualName(name) : 0;
}

sWORD FindFieldNoByVirtualName(const VStrataTableProxy* table, const VString& name, bool forLanguage) {
  StApplicationVirtualStructure s(forLanguage);
  return s.fVirtual ? s.fVirtual->FindFieldNoByVirtualName(table, name) : FindFieldNoByName(table, name);
}

// The program has no design environment: no process is the design process, so every list is the
// one a user's process sees.
void GetVisibleTables(std::vector<VStrataTableProxy*>& out, bool useVirtual) {
  out.clear();
  StApplicationVirtualStructure s(false);
  // With useVirtual false, a null structure makes the iterator walk the structure's own table
  // numbering.
  for (VVirtualTableIterator it(useVirtual ? s.fVirtual : nullptr); it.GetTable(); ++it)
    if (it.GetTable()->IsVisible() && !it.GetTable()->IsTrashed()) out.push_back(it.GetTable());
}

void GetVisibleFields(const VStrataTableProxy* table, std::vector<sWORD>& out, bool useVirtual) {
  out.clear();
  StApplicationVirtualStructure s(false);
  // Fields are listed in iterator order, keeping only those that IsFieldVisible accepts.
  for (VVirtualFieldIterator it(table, useVirtual ? s.fVirtual : nullptr); it.GetFieldNo() != 0; ++it)
    if (IsFieldVisible(table, it.GetFieldNo())) out.push_back(it.GetFieldNo());
}
