// Table and field lists: the hierarchical lists from which editors and dialogs let the user pick
// tables and fields (the query and sort editors, the field selection of the form tools, plug-ins),
// optionally shown through the display virtual structure, and the group of tables related to a table
// by many-to-one relations. Icons are ids: the display layer turns them into pictures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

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
