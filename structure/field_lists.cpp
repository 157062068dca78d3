// Table and field lists: the field trees of each shape and the relation groups of tables.
#include "structure/field_lists.h"

#include <algorithm>
#include <vector>

#include <atomic>

#include "core/text/localization_manager.h"
#include "platform/basalt/vstring.h"
#include "structure/form_list.h"
#include "structure/pseudo_resources.h"
#include "structure/decorated_names.h"
#include "structure/field_attributes.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"
#include "structure/virtual_structure.h"

using kelp::sWORD;
using kelp::VString;

namespace {

// Language field kinds the lists treat apart.
constexpr uint8_t kKindText = 2;
constexpr uint8_t kKindPicture = 3;
constexpr uint8_t kKindSubTable = 7;
constexpr uint8_t kKindBlob = 30;
constexpr uint8_t kKindObject = 38;

// The depth of the nested shape.
constexpr int kNestedDepth = 4;

// The display virtual structure of the table's database when flag 8 asks for it, else null.
VVirtualStructure* DisplayStructure(const VStrataTableProxy* table, uint32_t flags) {
  // Without kFieldListVirtual no display structure is used, so callers fall back to engine names,
  // engine order and the trash test alone.
  if (!(flags & kFieldListVirtual)) return nullptr;
  // A null table means the application database. IsDefinedStructure relies on this to look at the
  // application's structure.
  VQ7Database* database = table ? GetTableDatabase(table) : VQ7Database::GetApplicationDatabase();
  return database ? database->GetVirtualStructure(false) : nullptr;
}

// A defined structure: flag 8 and titles given to tables or fields.
bool IsDefinedStructure(uint32_t flags) {
  // This always checks the application database's display structure, whatever table the list is
  // for.
  VVirtualStructure* structure = DisplayStructure(nullptr, flags);
  return structure && structure->IsDefinedForTablesOrFields();
}

// The number items carry for a table: a subtable proxy answers its source table's.
sWORD ItemTableNumber(const VStrataTableProxy* table) {
  // A proxy with a parent is a subtable. Its items carry the number of the table that holds its
  // sub-records, so Invoices' Lines subtable yields the Invoices_Lines number.
  if (table && table->GetParent()) return GetTableNo(table->GetLinked());
  return GetTableNo(table);
}

uint8_t FieldKind(const VStrataTableProxy* table, sWORD field) {
  return VStrataTableProxy::GetFieldKind(table, field, nullptr, false);
}

void TableItemText(const VStrataTableProxy* table, uint32_t flags, VString& out) {
  if (flags & kFieldListVirtual)
    GetVirtualDecoratedTableName(table, out, false);
  else
    GetDecoratedTableName(table, out);
}

// Whether a table is offered: visible and untrashed through the display structure, untrashed without.
bool IsTableOffered(const VStrataTableProxy* table, uint32_t flags, const VVirtualStructure* structure) {
  // Trashed tables are never offered, with or without the display structure.
  if (!table || table->IsTrashed()) return false;
  if (!(flags & kFieldListVirtual)) return true;
  // When the database has no display structure, the table's own visibility decides.
  return structure ? structure->IsTableVisible(table, false) : table->IsVisible();
}

// The new list belongs to the same database as the list it will hang under; a null like gives a
// list with no database.
VTree* NewList(const VTree* like) { return new VTree(like ? like->GetDatabase() : nullptr); }

// The recursive filler of the nested shape.
void FillNested(VStrataTableProxy* table, VTree* tree, bool withSubtables, bool withRelations, bool useVirtual,
                bool withIcons, const std::string& excluded, int32_t& itemRef, bool forLanguage, int depth,
                std::vector<VStrataTableProxy*>& path) {
  // Cycles stop here. With A and B pointing at each other, filling A enters B through b. B's field
  // a leads back to A, which is already on the path, so a keeps an empty list. Likewise People's
  // Parent gets an empty list.
  if (!table) return;
  for (VStrataTableProxy* ancestor : path)
    if (ancestor == table) return;
  // The path holds only the current branch: it is popped on exit, so a table may still appear
  // again on a sibling branch.
  path.push_back(table);
  VQ7Database* database = GetTableDatabase(table);
  const VVirtualStructure* structure = useVirtual && database ? database->GetVirtualStructure(forLanguage) : nullptr;
  const sWORD tableNumber = ItemTableNumber(table);
  for (VVirtualFieldIterator it(table, structure); it.GetFieldNo() != 0; ++it) {
    const sWORD field = it.GetFieldNo();
    if (useVirtual && !IsFieldVisible(table, field)) continue;
    const uint8_t kind = FieldKind(table, field);
    // The excluded text stores each kind as kind + 1, so a subtable (kind 7) is matched by char 8.
    if (excluded.find(char(kind + 1)) != std::string::npos) continue;
    VTree* children = NewList(tree);
    // Indexed fields are bold. Italic is added on top, further down, only when a subtable's fields
    // were actually nested.
    int32_t style = VStrataTableProxy::IsFieldIndexedOrPending(table, field) ? kTreeStyleBold : 0;
    if (kind == kKindSubTable) {
      // Depth starts at kNestedDepth and drops by one per level; at 0 the item keeps an empty list
      // instead of recursing.
      if (withSubtables && depth > 0) {
        FillNested(GetCritHandle(table, field), children, withSubtables, withRelations, useVirtual, withIcons, excluded,
                   itemRef, forLanguage, depth - 1, path);
        style |= kTreeStyleItalic;
      }
    } else if (kind != kKindPicture && kind != kKindBlob && withRelations && depth > 0) {
      VStrataTableProxy* destination = nullptr;
      // Destinations that are themselves subtables (they have a parent) are not followed.
      if (GetFieldLinkDestination(table, field, &destination, nullptr) && destination && !destination->GetParent())
        FillNested(destination, children, withSubtables, withRelations, useVirtual, withIcons, excluded, itemRef,
                   forLanguage, depth - 1, path);
    }
    VString name;
    it.GetFieldName(name);
    // Children are numbered before their parent: the reference is taken once they are filled.
    VTreeItem* item = tree->NewChild(name, int32_t(tableNumber) * 65536 + field, 0, table);
    item->SetCustomDataX(field);
    item->SetCustomDataXl(0);
    item->SetCustomDataLong(VString("field_id"), field);
    item->SetCustomDataLong(VString("table_id"), tableNumber);
    item->SetCustomDataLong(VString("field_type"), kind);
    item->SetFontStyle(style);
    // A zero itemRef means no numbering. Otherwise numbering runs depth first, children before
    // parents. For A starting at 1: A.id gets 1, B.id 2, B.a 3, then b gets 4, leaving itemRef at
    // 5.
    if (itemRef != 0) item->SetTreeItemRef(itemRef++);
    item->SetChildren(children);
    // Drops the reference NewList returned once the list is handed to the item.
    children->Release();
    if (withIcons) item->SetIconID(GetFieldKindIconID(kind));
  }
  path.pop_back();
}

}  // namespace

// Field icons are offset from the kind, e.g. a picture (kind 3) gives 1003.
int32_t GetFieldKindIconID(uint8_t fieldKind) { return 1000 + fieldKind; }

std::string GetExcludedKindsForFlags(uint32_t flags) {
  std::string text;
  // The order of this table fixes the byte order of the returned text.
  const std::pair<uint32_t, uint8_t> order[] = {{kFieldListNoSubtables, kKindSubTable},
                                                {kFieldListNoBlobs, kKindBlob},
                                                {kFieldListNoTexts, kKindText},
                                                {kFieldListNoPictures, kKindPicture},
                                                {kFieldListNoObjects, kKindObject}};
  for (const auto& [flag, kind] : order)
    if (flags & flag) text.push_back(char(kind + 1));
  // The zero byte is stored inside the string, so the text carries its own terminator as the
  // nested filler expects. A flag set with no exclusion bits stays empty.
  if (!text.empty()) text.push_back('\0');
  return text;
}

void wFillFieldListOneFileTree(VStrataTableProxy* table, uint32_t flags, VTree* tree, bool, VTree*,
                               std::set<VStrataTableProxy*>*) {
  // A null table is reached when a subtable field has no subtable proxy; the item is then still
  // added, with an empty list.
  if (!table || !tree) return;
  const VVirtualStructure* structure = DisplayStructure(table, flags);
  const sWORD tableNumber = ItemTableNumber(table);
  for (VVirtualFieldIterator it(table, structure); it.GetFieldNo() != 0; ++it) {
    const sWORD field = it.GetFieldNo();
    if ((flags & kFieldListVirtual) && !IsFieldVisible(table, field)) continue;
    const uint8_t kind = FieldKind(table, field);
    int32_t style = VStrataTableProxy::IsFieldIndexedOrPending(table, field) ? kTreeStyleBold : 0;
    VTree* children = nullptr;
    VString name;
    it.GetFieldName(name);
    switch (kind) {
      case kKindSubTable: {
        // Each kind's exclusion flag skips the field entirely, before any item is made.
        if (flags & kFieldListNoSubtables) continue;
        VStrataTableProxy* sub = GetCritHandle(table, field);
        children = NewList(tree);
        // The recursion passes the full flags, so exclusions and sorting apply to the subtable's
        // fields too.
        wFillFieldListOneFileTree(sub, flags, children);
        // The subtable item is labelled with the subtable's decorated table name rather than the
        // field name.
        TableItemText(sub, flags, name);
        // The subtable item is plain italic, replacing the bold of an indexed field.
        style = kTreeStyleItalic;
        break;
      }
      case kKindText:
        if (flags & kFieldListNoTexts) continue;
        break;
      case kKindPicture:
        if (flags & kFieldListNoPictures) continue;
        // Pictures and BLOBs are never shown bold, even when indexed.
        style = 0;
        break;
      case kKindBlob:
        if (flags & kFieldListNoBlobs) continue;
        style = 0;
        break;
      case kKindObject:
        if (flags & kFieldListNoObjects) continue;
        break;
      default: break;
    }
    VTreeItem* item = tree->NewChild(name, int32_t(tableNumber) * 65536 + field, GetFieldKindIconID(kind), table);
    item->SetCustomDataX(field);
    item->SetFontStyle(style);
    if (children) {
      item->SetChildren(children);
      children->Release();
    }
  }
  // A display structure with titles for tables or fields keeps its own order, even when sorting is
  // asked for.
  if ((flags & kFieldListSorted) && !IsDefinedStructure(flags)) tree->SortChildren(true);
}

void AppendTableAndFieldsToTablesList(VStrataTableProxy* table, uint32_t flags, VTree* tree, bool,
                                      std::set<VStrataTableProxy*>*) {
  if (!table || !tree) return;
  // Tables that are not offered add nothing at all, not even an empty item.
  if (!IsTableOffered(table, flags, DisplayStructure(table, flags))) return;
  VString name;
  TableItemText(table, flags, name);
  VTreeItem* item = tree->NewChild(name, int32_t(ItemTableNumber(table)) * 65536, kTableItemIconID, table);
  VTree* children = NewList(tree);
  // The field lists are filled unsorted; any sort is left to the caller's pass over the whole
  // tree.
  wFillFieldListOneFileTree(table, flags & ~kFieldListSorted, children);
  item->SetChildren(children);
  children->Release();
}

void RemplisFields(VStrataTableProxy* table, VTree* tree, uint8_t withSubtables, uint8_t, uint8_t withRelations,
                   uint8_t useVirtual, uint8_t withIcons, const char* excludedKinds, int32_t& itemRef,
                   bool forLanguage) {
  if (!tree) return;
  // A null text excludes nothing. Copying stops at the first zero byte, so only the kinds before
  // the terminator count.
  std::string excluded = excludedKinds ? std::string(excludedKinds) : std::string();
  std::vector<VStrataTableProxy*> path;
  FillNested(table, tree, withSubtables != 0, withRelations != 0, useVirtual != 0, withIcons != 0, excluded, itemRef,
             forLanguage, kNestedDepth, path);
}

VTree* NewFieldHList(VQ7Database* database, VStrataTableProxy* table, bool withSubtables, bool withRelations,
                     bool useVirtual, bool withIcons, const char* excludedKinds, int32_t& itemRef) {
  // The caller receives the list's only reference.
  auto* tree = new VTree(database);
  RemplisFields(table, tree, withSubtables, 0, withRelations, useVirtual, withIcons, excludedKinds, itemRef, false);
  return tree;
}

void wFillFieldTree(VStrataTableProxy* table, eFieldListKind kind, uint32_t flags, VTree* tree, int32_t& itemRef) {
  if (!tree) return;
  // Every shape starts from an empty tree, so a kind outside 1 to 4 leaves it empty.
  tree->MakeEmpty();
  // Without a table, one-table, nested and related shapes all turn into the list of every table.
  if (!table) kind = kFieldListAllTables;
  switch (kind) {
    case kFieldListOneTable: wFillFieldListOneFileTree(table, flags, tree); break;
    case kFieldListNested: {
      std::string excluded = GetExcludedKindsForFlags(flags);
      // The nested shape always nests subtables and relations and always shows icons. Only the
      // exclusion and display-structure flags are taken from the caller; sorting is ignored.
      RemplisFields(table, tree, 1, 0, 1, (flags & kFieldListVirtual) ? 1 : 0, 1,
                    excluded.empty() ? nullptr : excluded.c_str(), itemRef, false);
      break;
    }
    case kFieldListAllTables: {
      const VVirtualStructure* structure = DisplayStructure(table, flags);
      for (VVirtualTableIterator it(structure); it.GetIndex() != 0; ++it) {
        VStrataTableProxy* each = it.GetTable();
        if (!IsTableOffered(each, flags, structure)) continue;
        VString name;
        if (flags & kFieldListVirtual)
          GetVirtualDecoratedTableName(each, name, false);
        else
          GetDecoratedTableName(each, name);
        VTreeItem* item = tree->NewChild(name, int32_t(ItemTableNumber(each)) * 65536, kTableItemIconID, each);
        VTree* children = NewList(tree);
        wFillFieldListOneFileTree(each, flags & ~kFieldListSorted, children);
        item->SetChildren(children);
        children->Release();
      }
      // The sort covers the whole tree, so the per-table lists filled unsorted above end up sorted
      // under their tables.
      if ((flags & kFieldListSorted) && !IsDefinedStructure(flags)) tree->SortChildren(true);
      break;
    }
    case kFieldListRelatedTables: {
      VRelatedTablesList related(flags);
      // The graph is rebuilt for every call, so it always reflects the structure as it stands now.
      related.Build();
      std::set<VStrataTableProxy*> tables;
      related.GetRelatedTables(table, tables);
      // The walk includes the starting table only through a cycle, so it is added here. A table
      // without relations, like Products, still gets its own item.
      tables.insert(table);
      // In table order, so that the same structure always gives the same list.
      std::vector<VStrataTableProxy*> ordered(tables.begin(), tables.end());
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](VStrataTableProxy* a, VStrataTableProxy* b) { return GetTableNo(a) < GetTableNo(b); });
      for (VStrataTableProxy* each : ordered) AppendTableAndFieldsToTablesList(each, flags & ~kFieldListSorted, tree);
      if (flags & kFieldListSorted) {
        // With a defined display structure only the table items are sorted; each table's fields
        // keep the structure's order, as in [Clients](Key,Full name).
        if ((flags & kFieldListVirtual) && IsDefinedStructure(flags))
          tree->SortFirstLevelChildren(true);
        else
          tree->SortChildren(true);
      }
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Relation groups

VRelatedTablesList::VRelatedTablesList(uint32_t flags) : fFlags(flags), fVirtual((flags & kFieldListVirtual) != 0) {}

VRelatedTablesList::~VRelatedTablesList() {
  // Nodes are allocated by FindOrAdd and owned only through this map.
  for (auto& [table, node] : fTables) delete node;
}

VRelatedTablesList::VRelatedTable* VRelatedTablesList::FindOrAdd(VStrataTableProxy* table, bool* created) {
  auto found = fTables.find(table);
  *created = found == fTables.end();
  if (!*created) return found->second;
  auto* node = new VRelatedTable(table);
  fTables.emplace(table, node);
  return node;
}

void VRelatedTablesList::Build() {
  const VVirtualStructure* structure = DisplayStructure(nullptr, fFlags);
  for (VVirtualTableIterator it(structure); it.GetIndex() != 0; ++it) {
    VStrataTableProxy* table = it.GetTable();
    if (!IsTableOffered(table, fFlags, structure)) continue;
    bool created = false;
    VRelatedTable* node = FindOrAdd(table, &created);
    // Each node is resolved once, when it is first created. This is what ends the recursion on
    // cycles such as A and B or People's link to itself.
    if (created) Resolve(node);
  }
}

void VRelatedTablesList::Resolve(VRelatedTable* node) {
  VStrataTableProxy* table = node->fTable;
  const VVirtualStructure* structure = DisplayStructure(table, fFlags);
  for (VVirtualFieldIterator it(table, structure); it.GetFieldNo() != 0; ++it) {
    const sWORD field = it.GetFieldNo();
    if (fVirtual && !IsFieldVisible(table, field)) continue;
    VStrataTableProxy* destination = nullptr;
    // Links to subtables and failed lookups are skipped, as in the nested filler.
    if (!GetFieldLinkDestination(table, field, &destination, nullptr) || !destination || destination->GetParent())
      continue;
    // With the display structure the destination must be visible in it (or visible itself when
    // there is none); without it, only trashed destinations are skipped.
    if (fVirtual ? !(structure ? structure->IsTableVisible(destination, true) : destination->IsVisible())
                 : destination->IsTrashed())
      continue;
    bool created = false;
    VRelatedTable* target = FindOrAdd(destination, &created);
    // A destination first seen here is resolved depth first, before the link is recorded.
    if (created) Resolve(target);
    // Links are stored both ways so Walk can follow relations in either direction; a table
    // pointing to itself lands in both of its own sets.
    node->fDestinations.insert(target);
    target->fSources.insert(node);
  }
}

void VRelatedTablesList::Walk(const VRelatedTable* node, std::set<const VRelatedTable*>& path,
                              std::set<VStrataTableProxy*>& out) const {
  path.insert(node);
  // Walk goes down destinations, then up sources.
  for (const std::set<VRelatedTable*>* neighbours : {&node->fDestinations, &node->fSources}) {
    for (const VRelatedTable* next : *neighbours) {
      // out doubles as the visited set, so each table is entered at most once. The start table
      // joins out only when a neighbour leads back to it. For Customers: Invoices is added through
      // the sources, then Invoices' destination adds Customers.
      if (out.count(next->fTable)) continue;
      out.insert(next->fTable);
      // The path test stops re-entering a node still being walked, such as the start node.
      if (!path.count(next)) Walk(next, path, out);
    }
  }
  path.erase(node);
}

void VRelatedTablesList::GetRelatedTables(VStrataTableProxy* table, std::set<VStrataTableProxy*>& out) const {
  auto found = fTables.find(table);
  // A table the graph does not hold, because it was not offered at Build time, leaves out
  // untouched.
  if (found == fTables.end()) return;
  std::set<const VRelatedTable*> path;
  Walk(found->second, path, out);
}

// ---------------------------------------------------------------------------------------------
// Project forms and menu bars of the design tools' pop-ups

void GetVisibleProjectFormInfos(VQ7Database* database, std::map<VString, kelp::VRefPtr<const VFormInfo>>& out,
                                int16_t type, bool withComponents) {
  std::map<VString, kelp::VRefPtr<const VFormInfo>> found;
  auto matches = [type](const VFormInfo* info) {
    // Type 0 asks for every type, and a form of type 0 matches any requested type.
    return info->IsVisible() && (type == 0 || info->GetType() == 0 || info->GetType() == type);
  };
  // Adds the forms of list that pass; exportedOnly for a component's.
  auto collect = [&](VFormList* list, bool exportedOnly) {
    for (int32_t n = 1; list && n <= list->GetCount(); ++n) {
      // The info is adopted, so the reference RetainNthFormInfo returned is released at the end of
      // each turn. The map keeps its own reference.
      auto info = kelp::VRefPtr<VFormInfo>::Adopt(list->RetainNthFormInfo(n));
      if (!info || !matches(info.Get()) || (exportedOnly && !info->GetRecord().exported)) continue;
      VString name;
      info->GetName(name);
      // emplace never replaces an existing name, so the first form collected under a name wins.
      // The database's own forms are collected first, so they win over components'.
      found.emplace(name, kelp::VRefPtr<const VFormInfo>(info.Get()));
    }
  };
  if (database) {
    collect(database->GetProjectFormList(), false);
    if (withComponents) {
      for (int32_t i = 1; i <= database->CountComponents(); ++i)
        if (VQ7Database* component = database->GetNthComponent(i)) collect(component->GetProjectFormList(), true);
    }
  }
  // The result is built aside and swapped in, so out loses its old entries even when database is
  // null.
  out.swap(found);
}

namespace {
// The reader is an atomic so that installing it and reading the bars need no lock.
std::atomic<MenuBarReader> sMenuBarReader{nullptr};

std::vector<VMenuBarInfo> ReadMenuBars() {
  std::vector<VMenuBarInfo> bars;
  MenuBarReader reader = sMenuBarReader.load();
  // A reader that fails discards any bars it had already filled in.
  if (!reader || !reader(bars)) bars.clear();
  return bars;
}
}  // namespace

void SetMenuBarReader(MenuBarReader reader) { sMenuBarReader.store(reader); }

void FillMenuBarsArrays(std::vector<VString>& names, std::vector<int16_t>& ids) {
  const std::vector<VMenuBarInfo> bars = ReadMenuBars();
  // Slot 0 is the "None" element with id 0, so bar n - 1 goes into slot n.
  names.assign(bars.size() + 1, VString());
  ids.assign(bars.size() + 1, 0);
  GetApplicationResourceString(679, 3, names[0], "None");
  for (size_t n = 1; n <= bars.size(); ++n) {
    const VMenuBarInfo& bar = bars[n - 1];
    VString name;
    if (g_resManager) g_resManager->GetResName(kMenuBarResType, bar.resourceID, name);
    // Menu bars are not stored as resources yet: the menu list's own name stands for the resource's.
    if (name.IsEmpty()) name = bar.name;
    if (name.IsEmpty()) {
      // The fallback title is followed by the bar's 1-based number, e.g. the second bar without
      // any name ends in "2".
      name = gs(VString("menuBarTitle"), "Menu Bar #");
      name.AppendLong(int64_t(n));
    }
    names[n] = name;
    // The menu id is narrowed to 16 bits.
    ids[n] = int16_t(bar.menuID);
  }
}

int16_t FillWithMenuBarNames(std::vector<VString>& names, int32_t* currentElement, std::vector<int32_t>& numbers,
                             int16_t current) {
  numbers.clear();
  const std::vector<VMenuBarInfo> bars = ReadMenuBars();
  for (size_t n = 1; n <= bars.size(); ++n) {
    const VMenuBarInfo& bar = bars[n - 1];
    // names is appended to, not cleared, unlike numbers.
    names.push_back(bar.distantName.IsEmpty() ? bar.name : bar.distantName);
    numbers.push_back(int32_t(n));
    // currentElement counts from the start of names, including entries the caller already had.
    // With one kept entry and current 3, it becomes 4.
    if (int32_t(n) == current && currentElement) *currentElement = int32_t(names.size());
  }
  return bars.empty() ? 0 : 1;
}
