// VStrataTableProxy: the program's handle on one table of the engine's structure. The proxy keeps a
// reference to the engine table and one entry per field number (the engine field, the field's
// language kind, its definition stamp and, for a subtable field, the subtable proxy), the table's
// trigger flags, visibility and trash state. Everything else in the program asks the proxy, never the
// engine's structure objects directly, for a table's name, fields, kinds and attributes.
//
// Locking. The structure lock (VQ7Structure::GetStructureLock) is held by the operations that walk
// the entries (GetValidFields, GetSubTable, FindSubTable, MatchUUID, GetFieldsStamps) and by the
// synchronisations; every other reader reads an entry without it. Entries therefore never move: they
// live in blocks that are allocated once and kept until the proxy dies, whatever number of fields
// is added. An engine field taken out of an entry is not released at once but handed to the
// caller's release list, so that a reader that fetched it without the lock still holds a live one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

class CStrataBaseContext;
class CStrataField;
class CStrataSet;
class CStrataTable;
class VFormList;
class VQ7Database;
class VQ7Structure;

namespace kelp {
class VCriticalSection;
class VValueBag;
}  // namespace kelp

// Language field kinds of the entries.
constexpr uint8_t kFieldKindAlpha = 0;
constexpr uint8_t kFieldKindText = 2;
constexpr uint8_t kFieldKindUndefined = 5;
constexpr uint8_t kFieldKindSubTable = 7;

class VStrataTableProxy : public kelp::VObject, public kelp::IRefCountable {
 public:
  // One field entry. Its members are written under the structure lock and read without it.
  struct critere {
    std::atomic<uint8_t> fKind{kFieldKindUndefined};  // the language kind; 5 for a deleted field
    std::atomic<CStrataField*> fField{nullptr};       // one reference held; null for a deleted field
    std::atomic<VStrataTableProxy*> fSubTable{nullptr};  // owned; only for a subtable field
    std::atomic<kelp::sLONG> fStamp{0};              // the field's stamp at the last refresh
  };

  // A table proxy over an engine table (never null). structure is the structure of the database the
  // table belongs to (not owned); null for a proxy outside any database.
  VStrataTableProxy(VQ7Structure* structure, CStrataTable* table);
  // A subtable proxy over source (the proxy of the table holding the sub-records), held by a field of
  // parent. Only _CreateSubTableProxy makes them.
  VStrataTableProxy(VStrataTableProxy* parent, VStrataTableProxy* source);

  // The engine table with a reference for the caller; null when there is none.
  CStrataTable* RetainStrataTable() const;
  // The engine field of field n with a reference for the caller; null when n is outside
  // 1..CountFields or the field is deleted.
  CStrataField* RetainStrataField(kelp::sWORD n) const;
  // Every field number with an engine field, ascending.
  void GetValidFields(std::vector<kelp::sWORD>& out) const;
  // The subtable proxy of field n when it is a subtable field, else null. In a subtable proxy, a
  // subtable field answers its source's subtable proxy.
  VStrataTableProxy* GetSubTable(kelp::sWORD n) const;
  // The number of the first entry whose subtable proxy is sub; 0 when none.
  kelp::sWORD FindSubTable(const VStrataTableProxy* sub) const;
  // Whether the engine table has the UUID id.
  bool MatchUUID(const kelp::VUUID& id) const;

  // Re-reads the table and its fields from the engine when its stamp changed (or always with force).
  // outChanged (may be null) tells whether the stamp changed; ioChangeCount (may be null) counts the
  // fields that disappeared, numbers given to another field and fields whose kind changed; replaced
  // engine fields go to releaseList (which must be given), one reference each.
  void SynchronizeFromStrataTable(bool force, bool* outChanged, int* ioChangeCount,
                                  std::vector<kelp::IRefCountable*>* releaseList);
  // Makes this the proxy of a deleted table when its engine table has the UUID id: every field
  // deleted, invisible, trashed, no engine table. False (nothing done) otherwise.
  bool SynchronizeDeletedStrataTable(const kelp::VUUID& id, std::vector<kelp::IRefCountable*>* releaseList);
  // Builds the subtable proxy of every subtable field, in field order; stops and answers false at the
  // first field that cannot be resolved.
  bool BuildSubTableProxies(VQ7Structure* structure);
  // The stamp of each field entry in field order (0 for a deleted field).
  void GetFieldsStamps(std::vector<kelp::sLONG>& out) const;
  // Stores the trash state in the engine table's extra properties, then in the proxy; false (the
  // proxy's flag unchanged) without engine table or when the engine refuses.
  bool SetTrashedFlag(bool trashed, CStrataBaseContext* context);

  // The number of field numbers known, deleted ones included.
  kelp::sWORD CountFields() const { return fEntryCount.load(std::memory_order_acquire); }
  // n within 1..CountFields and the field not deleted.
  bool IsFieldValid(kelp::sWORD n) const {
    critere* entry = Entry(n);
    return entry && entry->fField.load(std::memory_order_acquire) != nullptr;
  }
  bool IsVisible() const { return fVisible.load(std::memory_order_relaxed); }
  bool IsTrashed() const { return fTrashed.load(std::memory_order_relaxed); }
  // The triggers-enabled flag: switched by the SQL bridge, read by the trigger code of any thread.
  bool AreTriggersEnabled() const { return fTriggersEnabled.load(std::memory_order_acquire); }
  void SetTriggersEnabled(bool enabled) { fTriggersEnabled.store(enabled, std::memory_order_release); }
  bool HasTriggerOnSavingNew() const { return fTriggerInsert; }
  bool HasTriggerOnSavingExisting() const { return fTriggerUpdate; }
  bool HasTriggerOnDeleting() const { return fTriggerDelete; }
  bool HasTriggerOnLoading() const { return fTriggerLoad; }
  // The form list, owned by a table proxy and deleted with it (a subtable proxy shares its source's).
  VFormList* GetFormList() const { return fFormList; }
  void SetFormList(VFormList* list) { fFormList = list; }
  // The table stamp of the last synchronisation.
  kelp::sLONG GetStamp() const { return fStamp.load(std::memory_order_acquire); }
  // The engine table's number; 0 for a subtable proxy.
  kelp::sWORD GetTableNumber() const { return fTableNumber; }
  // The proxy of the table holding the subtable field (subtable proxies only).
  VStrataTableProxy* GetParent() const { return fParent; }
  // A table proxy: the subtable proxy built over it; a subtable proxy: its source.
  VStrataTableProxy* GetLinked() const { return fLinked.load(std::memory_order_acquire); }
  // The structure of the database the table belongs to (not owned; may be null).
  VQ7Structure* GetStructure() const { return fStructure; }

  // --- queries that accept a null proxy and any field number, answering the empty result
  static void GetName(const VStrataTableProxy* p, kelp::VString& name);
  static void GetFieldName(const VStrataTableProxy* p, kelp::sWORD n, kelp::VString& name);
  static uint8_t GetFieldKind(const VStrataTableProxy* p, kelp::sWORD n, kelp::sWORD* outAlphaLength, bool valueKind);
  static bool IsFieldSubTable(const VStrataTableProxy* p, kelp::sWORD n);
  static bool IsFieldUnique(const VStrataTableProxy* p, kelp::sWORD n);
  static bool IsFieldIndexable(const VStrataTableProxy* p, kelp::sWORD n);
  static bool IsFieldIndexedOrPending(const VStrataTableProxy* p, kelp::sWORD n);
  // Indexed, and the index is built and ready.
  static bool IsFieldIndexed(const VStrataTableProxy* p, kelp::sWORD n);
  // The field's extra-properties bag (one reference); empty when there is none.
  static kelp::VRefPtr<kelp::VValueBag> GetFieldExtraProperties(const VStrataTableProxy* p, kelp::sWORD n);
  // A new empty engine set of the table (the caller's reference); null without engine table.
  static CStrataSet* CreateSet(const VStrataTableProxy* p);
  static bool IsExposedWithREST(const VStrataTableProxy* p);

  // The proxy's table name and fields in the forms the language's older code asks for.
  void GetName(kelp::VString& name) const { GetName(this, name); }
  void GetFieldName(kelp::sWORD n, kelp::VString& name) const { GetFieldName(this, n, name); }

 protected:
  ~VStrataTableProxy() override;

 private:
  // Entries live in blocks of kBlockSize allocated once and never moved.
  static constexpr int kBlockSize = 256;
  static constexpr int kBlockCount = (32767 + kBlockSize - 1) / kBlockSize;

  // n from 1; null outside 1..CountFields. Inline: every field read of a record asks it.
  critere* Entry(kelp::sWORD n) const {
    if (n < 1 || n > CountFields()) return nullptr;
    critere* block = fBlocks[(n - 1) / kBlockSize].load(std::memory_order_acquire);
    return block ? &block[(n - 1) % kBlockSize] : nullptr;
  }
  // Appends count deleted entries, the last one filled by fillLast (when given) before readers can
  // count it; false when the numbering is full.
  bool GrowEntries(kelp::sWORD count, const std::function<void(critere&)>& fillLast = {});
  kelp::VCriticalSection& Lock() const;

  void _RefreshTableExtraProperties();
  void _RefreshOneField(CStrataField* field, int* ioChangeCount, std::vector<kelp::IRefCountable*>* releaseList);
  void _Signaled_DelField(const kelp::VUUID& fieldID, std::vector<kelp::IRefCountable*>* releaseList);
  bool _DisconnectFromConvertedSubTable(VStrataTableProxy* parent, std::vector<kelp::IRefCountable*>* releaseList);
  VStrataTableProxy* _CreateSubTableProxy(VStrataTableProxy* parent);
  // Disconnects the entry's subtable proxy and moves it to the detached list; false when it refuses
  // (the entry keeps it).
  bool DetachSubTable(critere& entry, std::vector<kelp::IRefCountable*>* releaseList);
  // Hands the entry's engine field to releaseList and marks the entry deleted.
  static void ClearEntry(critere& entry, std::vector<kelp::IRefCountable*>* releaseList);

  VQ7Structure* fStructure = nullptr;  // the database's structure (not owned)
  kelp::sWORD fTableNumber = 0;
  VFormList* fFormList = nullptr;
  bool fTriggerInsert = false;
  bool fTriggerUpdate = false;
  bool fTriggerDelete = false;
  bool fTriggerLoad = false;
  std::atomic<bool> fTriggersEnabled{true};
  VStrataTableProxy* fParent = nullptr;
  std::atomic<VStrataTableProxy*> fLinked{nullptr};
  std::atomic<CStrataTable*> fTable{nullptr};  // one reference held
  std::atomic<kelp::sLONG> fStamp{0};
  std::atomic<critere*> fBlocks[kBlockCount] = {};  // entry n at block (n-1)/kBlockSize
  std::atomic<kelp::sWORD> fEntryCount{0};
  std::atomic<bool> fVisible{true};
  std::atomic<bool> fTrashed{false};
  std::vector<VStrataTableProxy*> fDetached;  // disconnected subtable proxies, owned
};

// Whether the field has an index ready for use.
bool FieldHasIndex(const CStrataField* field);

// The language kind of an engine field; outAlphaLength (may be null) receives the alpha length of an
// alpha field, else 0.
uint8_t GetFieldKind(const CStrataField* field, kelp::sWORD* outAlphaLength, bool valueKind);

// The table's GetSubTable for fieldNo when both are given (fieldNo not 0); otherwise the table itself.
VStrataTableProxy* GetCritHandle(const VStrataTableProxy* table, kelp::sWORD fieldNo);
// The parent of a subtable proxy (null otherwise); outField receives the parent's field holding it.
VStrataTableProxy* GetMasterCritHandle(const VStrataTableProxy* table, kelp::sWORD* outField);
// The table number of the top of the parent chain; 0 for null.
kelp::sWORD GetMasterTable(const VStrataTableProxy* table);
// The top of a subtable proxy's parent chain (the table itself when it has no parent); null for a
// null table or without application database.
VStrataTableProxy* wFindRootTable(const VStrataTableProxy* table);
// The table's number; 0 for null (and for a subtable proxy).
kelp::sWORD GetTableNo(const VStrataTableProxy* table);
// The database of a proxy's table: the application database for a non-null proxy.
VQ7Database* GetTableDatabase(const VStrataTableProxy* table);
// Visible and not trashed; with requireVisibleField also at least one valid visible field.
bool IsTableVisibleToUser(const VStrataTableProxy* table, bool requireVisibleField);
// The lowest valid field whose visible attribute is set; 0 when none.
kelp::sWORD GetFirstVisibleFieldNo(const VStrataTableProxy* table);
// False for every table.
bool IsTableLeaveTagOnDelete(kelp::sWORD tableNo);
// The highest field number whose name equals name (the like comparison, accents ignored); 0 when
// none or for a null table.
kelp::sWORD FindFieldNoByName(const VStrataTableProxy* table, const kelp::VString& name);
// The comparison of the name lookups: the like comparison ('@' matches any run), accents ignored.
bool EqualNames_Like(const kelp::VString& a, const kelp::VString& b);
// One name compared with every name of a list as EqualNames_Like compares: Matches(a) answers
// EqualNames_Like(a, name), the name read once for the whole list.
class VNamePattern {
 public:
  explicit VNamePattern(const kelp::VString& name);
  ~VNamePattern();
  VNamePattern(const VNamePattern&) = delete;
  VNamePattern& operator=(const VNamePattern&) = delete;
  bool Matches(const kelp::VString& a) const;

 private:
  kelp::VString fName;
  std::unique_ptr<kelp::VCollator::LikePattern> fLike;  // null when the task has no collator
};

// The existing tables of a structure (the application's when null), ascending.
class VTableIterator : public kelp::VObject {
 public:
  explicit VTableIterator(const VQ7Structure* structure = nullptr);
  VTableIterator& operator++();
  kelp::sWORD GetTableNo() const { return fCurrent; }  // 0 past the end
  VStrataTableProxy* GetTable() const;

 private:
  kelp::VRefPtr<VQ7Structure> fStructure;
  kelp::sWORD fCurrent = 0;
};

// The valid field numbers of a proxy, ascending, as they were when the iterator was made.
class VFieldIterator : public kelp::VObject {
 public:
  explicit VFieldIterator(const VStrataTableProxy* table);
  VFieldIterator& operator++();
  kelp::sWORD GetFieldNo() const { return fCurrent; }  // 0 past the end

 private:
  kelp::sWORD fCurrent = 0;
  std::vector<kelp::sWORD> fFields;  // the snapshot
  size_t fCursor = 0;
};
