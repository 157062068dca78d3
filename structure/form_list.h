// Form lists: the catalogue of the forms of one table, or of the project. Each list is one design
// resource 'TFQ7': a 12-byte header (count, 1-based default input and output positions) and one
// 282-byte rform record per form. VFormList owns the list of a database; VFormInfo is a read-only
// snapshot of one record handed to callers; VFormListIterator walks a list.
//
// Every edit runs in an edition bracket: the design lock of the list (kind "form_list", the list's
// resource id, waiting while another holder keeps it), the change, then the whole list written back
// to its container. An edit answers false when the lock is refused, the target is missing or the
// write fails (VFormList::GetLastError keeps the write's code).
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFolder;
}  // namespace kelp
class CPseudoResContainer;
class VFormObjectList;
class VJSONForm;
class VQ7Database;
class VQ7UserLock;
class VSecurityToken;
class VStrataTableProxy;

constexpr uint32_t kFormListResType = 0x54465137;  // 'TFQ7'
constexpr uint32_t kFormResType = 0x464F5137;      // 'FOQ7'

#pragma pack(push, 2)
// One form of a list, as stored (host byte order once loaded). Integers are signed.
struct rform {
  uint8_t name[32];  // length byte, then at most 31 characters of the application's 8-bit set
  int32_t formID;    // the form's 'FOQ7' resource: its identity in the list
  int32_t methodID;  // the form method's 'CCQ7' resource; 0 none
  int32_t menubarID;
  int32_t leftMargin;
  int32_t rightMargin;
  int32_t modifpass;  // access group allowed to edit the form
  int32_t codepass;   // access group allowed to use the form
  int32_t labelMargin;
  int32_t helpID;
  uint8_t reserved1[20];
  int16_t formKind;  // 0-6
  uint8_t hiliteMode;
  uint8_t typeEchel;  // 0, 1 or 2
  uint8_t printRecord[120];
  uint8_t showRulers;
  uint8_t showMaster;
  uint8_t showGrid;
  uint8_t showTaquets;
  uint8_t showLabels;
  uint8_t showLimits;
  uint8_t showPaper;
  uint8_t showInheritedForm;
  uint8_t hautenbas;
  uint8_t trashed;  // in the trash: its name begins with "("
  uint8_t reserved2;
  uint8_t exported;  // a component's project form the host may open by name
  int32_t reserved3;
  int32_t breakCount;
  int32_t headerCount;
  int16_t lineArray[23];  // the form's marker positions
};
#pragma pack(pop)
static_assert(sizeof(rform) == 282, "rform is 282 bytes");

// The header of a 'TFQ7' resource.
constexpr int32_t kFormListHeaderSize = 12;
constexpr int32_t kFormRecordSize = 282;
// The size of a new list: the header and one zero record.
constexpr int32_t kNewFormListSize = kFormListHeaderSize + kFormRecordSize;

class VFormInfo;

class VFormList : public kelp::VObject {
 public:
  // --- creation and loading (the caller owns the list)
  // A new empty list stored in the current container of the database's resource manager under a
  // fresh id; null when there is no current container or it refuses the list.
  static VFormList* CreateNewTableFormList(VQ7Database* database, VStrataTableProxy* table);
  static VFormList* CreateNewProjectFormList(VQ7Database* database);
  // The list stored under id; null for id 0, without resource manager, when no container has it, or
  // when the stored bytes are shorter than its count says (or the count is negative).
  static VFormList* LoadTableFormList(VQ7Database* database, VStrataTableProxy* table, int32_t id);
  static VFormList* LoadProjectFormList(VQ7Database* database, int32_t id);
  // A list of the internal dialogs over handle (adopted): no container, no table, not editable. Null
  // (the handle disposed) when the handle is not a whole list.
  static VFormList* LoadDialQ7ProjectFormList(VQ7Database* database, char** handle);

  // Disposes the handle when no container holds it.
  ~VFormList() override;
  VFormList(const VFormList&) = delete;
  VFormList& operator=(const VFormList&) = delete;

  VQ7Database* GetDatabase() const { return fDatabase; }
  VStrataTableProxy* GetTable() const { return fTable; }
  CPseudoResContainer* GetContainer() const { return fContainer; }
  // The list's resource id; 0: the list cannot be edited.
  int32_t GetResourceID() const { return fResourceID; }
  char** GetHandle() const { return fHandle; }

  // --- queries, in list order, the first match winning
  // The number of forms.
  int32_t GetCount() const;
  // 1-based position of the form, or -1.
  int32_t GetFormIndexFromID(int32_t formID) const;
  // formID at position n (1..count), else 0.
  int32_t GetNthFormID(int32_t n) const;
  // formID of the first form whose name is like name (accents ignored); 0 when none.
  int32_t GetFormIDFromName(const kelp::VString& name) const;
  // A new snapshot (one reference), or null.
  VFormInfo* RetainFormInfo(int32_t formID) const;
  VFormInfo* RetainFormInfo(const kelp::VString& name) const;
  VFormInfo* RetainNthFormInfo(int32_t n) const;
  // formID of the default forms; 0 when the stored position is outside 1..count.
  int32_t GetDefaultInputFormID() const;
  int32_t GetDefaultOutputFormID() const;
  // base followed by the first number 1..998 that no form (of a non-zero formID) is named with;
  // empty for an empty base or when all are taken.
  kelp::VString MakeUniqueName(const kelp::VString& base) const;

  // --- edits (each in its edition bracket; lock: one the caller holds, reused when it covers the
  // list). False when refused, the target is missing or the list could not be written.
  // The default forms by id (null: unchanged); an unknown id stores -1.
  bool SetDefaultForms(const int32_t* outputID, const int32_t* inputID);
  // The edits that take a snapshot replace it with a fresh one.
  bool SetFormMethodID(const VFormInfo** info, int32_t methodID, VQ7UserLock* lock);
  bool SetFormName(int32_t formID, const kelp::VString& name);
  bool SetFormName(const VFormInfo** info, const kelp::VString& name);
  bool SetFormAccess(const VFormInfo** info, int16_t group, bool edit);
  // Replaces the stored record but its name and methodID, and hands the stored name back in record.
  bool SetFormLegacyInfo(int32_t formID, rform& record, VQ7UserLock* lock);
  // Appends record under formID (no check for a duplicate).
  bool AddFormWithLegacyInfo(int32_t formID, const rform& record, VQ7UserLock* lock);
  // Removes the form; default positions follow their forms (a removed default becomes -1).
  bool Remove(int32_t formID, VQ7UserLock* lock);
  // trashed = (the name begins with "("), for every form. 0, or the refusal or write code.
  int16_t UpdateTrashedBits();
  // Appends other's forms to this list and detaches other from its container (other is left empty,
  // without id, not editable).
  bool CombineWithAndDetach(VFormList* other);

  // --- repairs of the maintenance checker (positions 1..count)
  bool Repair_SetNthFormName(int32_t n, const kelp::VString& name);
  bool Repair_SetNthFormResourceID(int32_t n, int32_t formID);
  bool Repair_SetNthFormMethodID(int32_t n, int32_t methodID);
  // Stores a copy of the list under a new id and adopts it (two tables shared one list).
  bool Repair_DuplicatTFQ7WithNewID(int32_t& newID);
  // Records naming form resource 1: ownerFound (whether some list owns 'FOQ7' 1) chained across all
  // lists and returned updated. Renumbering a record needs form documents, which do not exist yet:
  // such records are left as they are.
  bool RepairMultipleRefToFOQ7IdOne(bool ownerFound);

  // A client reloads the list from the server; nothing for a stand-alone database.
  void Reload();

  // --- stored forms
  // Converts a version-6 form table in handle to this layout: 0, -108 (memory; the handle unchanged)
  // or -1 when the table is shorter than its count says.
  static int16_t ConvertTabFormV6Resource(char** handle, uint8_t version, uint8_t revision);
  // Swaps a stored list between byte orders in place (the whole records within size only); false
  // for data shorter than a header.
  static bool ByteSwapResource(void* data, int32_t size, bool fromForeign);

  // The code of the last write that ended an edition bracket (0 success).
  static int16_t GetLastError();

 private:
  VFormList(VQ7Database* database, CPseudoResContainer* container, VStrataTableProxy* table, char** handle,
            int32_t id);
  static VFormList* Load(VQ7Database* database, VStrataTableProxy* table, int32_t id);
  static VFormList* CreateNew(VQ7Database* database, VStrataTableProxy* table);

  // The design lock of the list (one reference), or null when refused or not editable.
  VQ7UserLock* _BeginEdition(VQ7UserLock* callerLock) const;
  // Writes the list to its container, then releases the lock; false when the write failed.
  bool _EndEdition(VQ7UserLock* lock) const;

  // Record n (1-based, within the count) read or written whole.
  bool ReadRecord(int32_t n, rform& out) const;
  void WriteRecord(int32_t n, const rform& record);
  int32_t GetHeader(int index) const;
  void SetHeader(int index, int32_t value);
  // The first position whose name is like name, or -1.
  int32_t FindByName(const kelp::VString& name) const;
  // Replaces *info with a fresh snapshot of position n.
  void ReplaceSnapshot(const VFormInfo** info, int32_t n) const;
  // change() inside a bracket; false when refused, when change answers false or the write fails.
  template <class Change>
  bool Edit(VQ7UserLock* lock, Change change);
  // change(record n) inside a bracket; false also when there is no record n.
  template <class Change>
  bool EditRecord(int32_t n, VQ7UserLock* lock, Change change);

  VQ7Database* fDatabase;            // borrowed
  CPseudoResContainer* fContainer;   // borrowed; null for a list that is not stored
  VStrataTableProxy* fTable;         // null for the project list
  char** fHandle;                    // the container's while stored; else owned
  int32_t fResourceID;               // 0: not editable
};

// A snapshot of one form of a list, taken when it is made; never changes afterwards.
class VFormInfo : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The access groups are normalised: 0 and magnitudes above 15000 stay, others move 15000 away
  // from zero (legacy group numbers).
  VFormInfo(const rform& record, const VFormList* list, VStrataTableProxy* table);

  int32_t GetID() const { return fRecord.formID; }
  int32_t GetMethodID() const { return fRecord.methodID; }
  const rform& GetRecord() const { return fRecord; }
  const VFormList* GetList() const { return fList; }
  VStrataTableProxy* GetTable() const { return fTable; }
  void GetName(kelp::VString& out) const;
  // "[Table].name" for a table form, the name for a project form, followed by " (database)" when
  // the list's database is neither the internal dialogs' nor the application's.
  void GetDecoratedName(kelp::VString& out) const;
  static void GetDecoratedName(VQ7Database* database, VStrataTableProxy* table, const kelp::VString& name,
                               kelp::VString& out);
  VQ7Database* GetDatabase() const;
  // String 36/1 (flag true) or 36/3, then the decorated table name of a table form, then the name.
  void GetWindowTitle(kelp::VString& out, bool flag) const;
  bool IsVisible() const { return fRecord.trashed == 0; }
  int32_t GetHelpIndex() const { return fRecord.helpID; }
  uint8_t GetListHiliteMode() const { return fRecord.hiliteMode; }
  int16_t GetType() const { return fRecord.formKind; }
  int32_t GetCodePass() const { return fRecord.codepass; }
  int32_t GetModifPass() const { return fRecord.modifpass; }
  // Whether the token's user belongs to the group allowed to use / to edit the form.
  bool IsAllowed(VSecurityToken* token) const;
  bool IsEditionAllowed(VSecurityToken* token) const;
  // The same form: the same object, or the same list and formID.
  bool IsSameForm(const VFormInfo* other) const;
  // The form's run-time objects (*outObjects, null when none) through the database's form loader:
  // 0, or -5 when there is no such form or no loader.
  int16_t LoadFormForRuntime(int32_t variant, bool withInherited, VFormObjectList** outObjects) const;
  // The folder where inherited forms are looked up (kind 43 of the database), retained; or null.
  kelp::VFolder* RetainBaseFolder() const;
  // Makes the form's print settings current; print settings do not exist yet: nothing happens.
  void UsePrintSettings() const {}

 protected:
  ~VFormInfo() override = default;

 private:
  rform fRecord;
  const VFormList* fList;     // borrowed; may be null
  VStrataTableProxy* fTable;  // may be null
};

// Walks the forms of a list from position 1; Current is null past the end.
class VFormListIterator : public kelp::VObject {
 public:
  explicit VFormListIterator(const VFormList* list);
  // The application database's form list of table (its project list for null).
  explicit VFormListIterator(VStrataTableProxy* table);
  ~VFormListIterator() override;

  VFormInfo* Current() const { return fCurrent; }
  VFormListIterator& operator++();

 private:
  const VFormList* fList;
  int32_t fPosition = 1;
  VFormInfo* fCurrent = nullptr;  // one reference
};

