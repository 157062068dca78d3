// Table and field lists: the hierarchical lists from which editors and dialogs let the user pick
// tables and fields (the query and sort editors, the field selection of the form tools, plug-ins),
// optionally shown through the display virtual structure, and the group of tables related to a table
// by many-to-one relations. Icons are ids: the display layer turns them into pictures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VFormInfo;
class VStrataTableProxy;
class VTree;
class VQ7Database;

// The shapes of a field list.
enum eFieldListKind : int32_t {
  kFieldListOneTable = 1,       // the fields of one table; a subtable field holds its subtable's fields
  kFieldListNested = 2,         // the fields of one table, subtables and many-to-one destinations nested
  kFieldListAllTables = 3,      // one item per table, each holding its fields
  kFieldListRelatedTables = 4,  // one item per table of the table's relation group
};

// Flags of a field list (combined).
enum : uint32_t {
  kFieldListSorted = 0x01,       // sorted by name (kinds 1, 3, 4)
  kFieldListNoSubtables = 0x02,
  kFieldListNoBlobs = 0x04,
  kFieldListVirtual = 0x08,      // through the display virtual structure
  kFieldListNoTexts = 0x10,
  kFieldListNoPictures = 0x20,
  kFieldListNoObjects = 0x40,
};

// The icon id of a table item, and of a field item of a field kind.
constexpr int32_t kTableItemIconID = 600;
int32_t GetFieldKindIconID(uint8_t fieldKind);

// Empties tree and fills it in the shape of kind with the fields of table (a null table gives kind
// 3; a kind outside 1 to 4 leaves the tree empty). itemRef is the running tree reference of the
// nested shape (0: none given).
void wFillFieldTree(VStrataTableProxy* table, eFieldListKind kind, uint32_t flags, VTree* tree, int32_t& itemRef);
// Appends the field items of one table to tree.
void wFillFieldListOneFileTree(VStrataTableProxy* table, uint32_t flags, VTree* tree, bool unused = false,
                               VTree* unusedTree = nullptr, std::set<VStrataTableProxy*>* unusedSet = nullptr);
// Appends a table item holding the field items of table.
void AppendTableAndFieldsToTablesList(VStrataTableProxy* table, uint32_t flags, VTree* tree, bool unused = false,
                                      std::set<VStrataTableProxy*>* unusedSet = nullptr);
// Appends the nested field items of table, four levels deep: subtable fields (withSubtables) and
// many-to-one fields (withRelations) hold the fields of the subtable or destination; a table already
// on the branch is not entered again. excludedKinds (may be null) is a zero-ended text of field
// kinds plus 1 to leave out. itemRef, when not 0, numbers the items depth first and is advanced.
void RemplisFields(VStrataTableProxy* table, VTree* tree, uint8_t withSubtables, uint8_t unused, uint8_t withRelations,
                   uint8_t useVirtual, uint8_t withIcons, const char* excludedKinds, int32_t& itemRef,
                   bool forLanguage);
// The excluded-kinds text of the nested shape for flags (empty when none of 0x02, 0x04, 0x10, 0x20,
// 0x40 is set), its zero byte included.
std::string GetExcludedKindsForFlags(uint32_t flags);
// A new list (the caller's reference) in database holding the nested field items of table, as
// plug-ins ask for them.
VTree* NewFieldHList(VQ7Database* database, VStrataTableProxy* table, bool withSubtables, bool withRelations,
                     bool useVirtual, bool withIcons, const char* excludedKinds, int32_t& itemRef);

// The graph of many-to-one relations between the tables of the database.
class VRelatedTablesList : public kelp::VObject {
 public:
  class VRelatedTable : public kelp::VObject {
   public:
    explicit VRelatedTable(VStrataTableProxy* table) : fTable(table) {}
    VStrataTableProxy* GetTable() const { return fTable; }

    VStrataTableProxy* fTable;            // not owned
    std::set<VRelatedTable*> fDestinations;  // the tables its many-to-one fields point to
    std::set<VRelatedTable*> fSources;       // the tables pointing to it
  };

  // Only the flag 8 (through the display virtual structure) matters.
  explicit VRelatedTablesList(uint32_t flags);
  ~VRelatedTablesList() override;
  VRelatedTablesList(const VRelatedTablesList&) = delete;
  VRelatedTablesList& operator=(const VRelatedTablesList&) = delete;

  // Makes a node for every visible table (untrashed without flag 8) and links them.
  void Build();
  // Adds to out every table connected to table by relations in either direction, through any number
  // of steps; table itself only when a cycle leads back to it.
  void GetRelatedTables(VStrataTableProxy* table, std::set<VStrataTableProxy*>& out) const;

 private:
  VRelatedTable* FindOrAdd(VStrataTableProxy* table, bool* created);
  void Resolve(VRelatedTable* node);
  void Walk(const VRelatedTable* node, std::set<const VRelatedTable*>& path, std::set<VStrataTableProxy*>& out) const;

  uint32_t fFlags;
  bool fVirtual;
  std::map<VStrataTableProxy*, VRelatedTable*> fTables;  // owned nodes
};

// The visible project forms of database by name, the first of a name winning: its own, then, with
// withComponents, the exported ones of its components in order. A form's type matches when type is
// 0, when the form's type is 0, or when they are equal. out is replaced.
void GetVisibleProjectFormInfos(VQ7Database* database, std::map<kelp::VString, kelp::VRefPtr<const VFormInfo>>& out,
                                int16_t type, bool withComponents);

// The menu bars of the application database as the form editor and the form wizard offer them.
// The menu list lives above this floor: the program installs its reader at start-up; without one
// (or without a menu list) there is no menu bar.
struct VMenuBarInfo {
  int32_t resourceID = 0;     // the bar's design resource ('BAQ7')
  kelp::VString name;         // the name the menu list holds for the bar (may be empty)
  int32_t menuID = 0;         // the bar's number in the menu list's own numbering
  kelp::VString distantName;  // the remote name of the bar's menu (may be empty)
};
using MenuBarReader = bool (*)(std::vector<VMenuBarInfo>& bars);
void SetMenuBarReader(MenuBarReader reader);
constexpr uint32_t kMenuBarResType = 0x42415137;  // 'BAQ7'

// The form editor's menu bar pop-up: element 1 "none" (id 0), then one element per bar, named by
// its resource (else the name the list holds, else "menuBarTitle" and its number), with its id.
void FillMenuBarsArrays(std::vector<kelp::VString>& names, std::vector<int16_t>& ids);
// The form wizard's pop-up: appends to names the remote name of each bar's menu (the bar's name when
// it has none) and its number to numbers (cleared first); the element of bar current becomes
// *currentElement (1-based within names). 1 when there was a bar, else 0.
int16_t FillWithMenuBarNames(std::vector<kelp::VString>& names, int32_t* currentElement, std::vector<int32_t>& numbers,
                             int16_t current);
