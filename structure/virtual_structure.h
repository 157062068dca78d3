// The virtual structure: the titles, order and visibility that methods give tables and fields (the
// title commands). A database has two: the display structure, shown in the user interface, and the
// language structure, the names the tokenizer accepts and prints in virtual-structure mode.
//
// A structure is empty (the engine structure answers), has field titles only (listed tables answer
// field questions from their entry; tables are still walked by number), or has tables defined (only
// listed tables exist, in list order). Entries are replaced, never edited: a setter builds the new
// entry vector and swaps it in under a small lock, and a reader takes the vector under that lock as
// a counted snapshot, so a reader in another process never sees a vector being replaced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VStrataTableProxy;

// An element of the table-title list.
struct StVirtualTable {
  kelp::VString fName;
  VStrataTableProxy* fTable = nullptr;  // not owned
};

// An element of a field-title list.
struct StVirtualField {
  kelp::VString fName;
  kelp::sWORD fField = 0;
};

// A field-title list in the order the command received it, shared by the entries that use it. Made
// with one reference; never changed once an entry holds it.
class VectorOfStVirtualField : public kelp::VObject, public kelp::IRefCountable {
 public:
  // Appends a copy of the title of field fieldNo.
  void push_back(kelp::sWORD fieldNo, const kelp::VString& title) { fFields.push_back(StVirtualField{title, fieldNo}); }

  std::vector<StVirtualField> fFields;

 protected:
  ~VectorOfStVirtualField() override = default;
};

// One table of the virtual structure.
class VVirtualTable : public kelp::VObject, public kelp::IRefCountable {
 public:
  VVirtualTable(VStrataTableProxy* table, const kelp::VString& title);
  // With a field-title list (retained; null: as the previous constructor).
  VVirtualTable(VStrataTableProxy* table, const kelp::VString& title, const VectorOfStVirtualField* list);
  // The same table under a new title, sharing from's list (or taking the valid fields afresh).
  VVirtualTable(const VVirtualTable& from, const kelp::VString& title);

  VStrataTableProxy* GetTable() const { return fTable; }
  const kelp::VString& GetTitle() const { return fTitle; }
  const VectorOfStVirtualField* GetFieldList() const { return fList.Get(); }
  // The title, or the engine name when the title is empty.
  void GetTableName(kelp::VString& out) const;
  void GetFieldName(kelp::sWORD n, kelp::VString& out) const;
  kelp::sWORD FindFieldNoByVirtualName(const kelp::VString& name) const;
  bool IsFieldValid(kelp::sWORD n) const;
  // With a list: the next list position (1-based), 0 past the end; without: the next valid field
  // number after index, 0 past the last.
  kelp::sWORD GetNextFieldIndex(kelp::sWORD index) const;
  // The field number at a walk index (the list position's field with a list, else the index).
  kelp::sWORD GetFieldAtIndex(kelp::sWORD index) const;

 protected:
  ~VVirtualTable() override = default;

 private:
  VStrataTableProxy* fTable;  // not owned
  kelp::VString fTitle;
  kelp::VRefPtr<const VectorOfStVirtualField> fList;
  std::vector<kelp::sWORD> fValidFields;  // only without list
};

class VVirtualStructure : public kelp::VObject {
 public:
  using Entries = std::vector<kelp::VRefPtr<VVirtualTable>>;

  VVirtualStructure();

  bool IsDefinedForTablesOrFields() const;
  bool AreTablesDefined() const { return fTablesDefined.load(std::memory_order_acquire); }
  // The entries as they are now; the snapshot stays valid while held.
  std::shared_ptr<const Entries> GetEntries() const;

  VVirtualTable* RetainVirtualTable(const VStrataTableProxy* table) const;
  VVirtualTable* RetainNthVirtualTable(kelp::sWORD n) const;
  VStrataTableProxy* GetNthTable(kelp::sWORD n) const;
  kelp::sWORD GetNextTableIndex(kelp::sWORD n) const;
  void GetTableName(const VStrataTableProxy* table, kelp::VString& out) const;
  void GetFieldName(const VStrataTableProxy* table, kelp::sWORD n, kelp::VString& out) const;
  bool IsTableVisible(const VStrataTableProxy* table, bool needVisibleField) const;
  bool IsFieldValid(const VStrataTableProxy* table, kelp::sWORD n) const;
  kelp::sWORD FindTableNoByVirtualName(const kelp::VString& name) const;
  kelp::sWORD FindFieldNoByVirtualName(const VStrataTableProxy* table, const kelp::VString& name) const;

  // Replaces the entries by one per element, in order (an element whose table had an entry keeps its
  // field titles), and defines the tables. False, nothing changed, when memory ran out.
  bool SetVirtualTables(const std::vector<StVirtualTable>& list);
  // Gives table the field titles of list (null: all valid fields under their engine names).
  bool SetVirtualFields(VStrataTableProxy* table, const VectorOfStVirtualField* list);

 private:
  void Swap(std::shared_ptr<const Entries> entries, bool defineTables);

  mutable std::mutex fMutex;  // guards the pointer fEntries only
  std::shared_ptr<const Entries> fEntries;
  std::atomic<bool> fTablesDefined{false};
};

// The tables of a virtual structure in its order. With tables defined, the walk keeps the entries as
// they were when it began: titles replaced meanwhile are seen by the next walk, never half-way.
class VVirtualTableIterator : public kelp::VObject {
 public:
  explicit VVirtualTableIterator(const VVirtualStructure* structure);
  VVirtualTableIterator& operator++();
  void GetTableName(kelp::VString& out) const;
  VStrataTableProxy* GetTable() const { return fTable; }
  kelp::sWORD GetIndex() const { return fIndex; }

 private:
  // The entry at fIndex of the snapshot; null past its end or without tables defined.
  const VVirtualTable* CurrentEntry() const;

  std::shared_ptr<const VVirtualStructure::Entries> fEntries;  // only with tables defined
  VStrataTableProxy* fTable = nullptr;
  kelp::sWORD fIndex = 0;
};

// The fields of a table through a virtual structure.
class VVirtualFieldIterator : public kelp::VObject {
 public:
  VVirtualFieldIterator(const VStrataTableProxy* table, const VVirtualStructure* structure);
  VVirtualFieldIterator& operator++();
  void GetFieldName(kelp::VString& out) const;
  kelp::sWORD GetIndex() const { return fIndex; }
  kelp::sWORD GetFieldNo() const { return fField; }

 private:
  const VStrataTableProxy* fTable;
  kelp::VRefPtr<VVirtualTable> fEntry;  // null when the engine fields are walked
  kelp::sWORD fIndex = 0;
  kelp::sWORD fField = 0;
  std::vector<kelp::sWORD> fFields;
  size_t fCursor = 0;
};

// --- through the application database's structures (forLanguage picks the language structure)
void GetVirtualTableName(const VStrataTableProxy* table, kelp::VString& out, bool forLanguage = false);
void GetVirtualFieldName(const VStrataTableProxy* table, kelp::sWORD n, kelp::VString& out, bool forLanguage = false);
void GetVirtualDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out, bool forLanguage = false);
void GetVirtualDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD n, kelp::VString& out,
                                  bool forLanguage = false);
bool IsVirtualTableVisible(const VStrataTableProxy* table, bool needVisibleField);
bool IsVirtualFieldValid(const VStrataTableProxy* table, kelp::sWORD n);
kelp::sWORD FindTableNoByVirtualName(const kelp::VString& name, bool forLanguage);
kelp::sWORD FindFieldNoByVirtualName(const VStrataTableProxy* table, const kelp::VString& name, bool forLanguage);
// The tables a person may see, in the virtual order with useVirtual.
void GetVisibleTables(std::vector<VStrataTableProxy*>& out, bool useVirtual);
void GetVisibleFields(const VStrataTableProxy* table, std::vector<kelp::sWORD>& out, bool useVirtual);
