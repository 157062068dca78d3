// Method lists: the catalogue of the project methods of a database. The list is one design resource
// 'TPQ7': an 8-byte header (a 16-bit marker -1, 16 reserved bits, a 32-bit count) and one 76-byte
// procrec record per method, integers in host order once loaded. VMethodList_resource owns the list
// of a database and its two indexes (by name and by id); VMethodInfo_resource is a read-only snapshot
// of one record; VMethodListIterator walks the methods of a list or of a database and its components.
//
// Every edit runs in an edition bracket: the design lock of the list (kind "method_list", id 0,
// waiting while another holder keeps it), a reload when the stored list changed, the change, then the
// whole list written back to its container. An edit answers false when the lock is refused, the
// target is missing or the write fails (the write's code stays in VMethodList_resource::GetLastError).
//
// Readers of any process (preemptive ones included) may look methods up while another edits: the
// handle and both indexes are read and changed only under the list's own lock, never held while a
// design lock is awaited.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CPseudoResContainer;
class VQ7Database;
class VQ7Tokens;
class VQ7UserLock;
class VSecurityToken;
namespace kelp {
class VResourceChain;
}  // namespace kelp

// What a REST request may do with a method.
enum EMethodRESTMode : uint8_t {
  kMethodRESTMode_None = 0,
  kMethodRESTMode_Table = 1,
  kMethodRESTMode_Record = 2,
  kMethodRESTMode_Selection = 3,
};

#pragma pack(push, 2)
// One method of a list, as stored (host byte order once loaded).
struct procrec {
  uint8_t name[32];          // length byte, then at most 31 characters of the application's 8-bit set
  int32_t methodID;          // also the id of the method's 'CCQ7' token resource
  int32_t owner;             // owner group (legacy group number)
  int32_t access;            // access group (legacy group number)
  uint8_t invisible;
  uint8_t publishedSoap;     // offered as web service
  uint8_t publishedWsdl;     // in the WSDL; meaningful with publishedSoap only
  uint8_t publishedWeb;      // callable from the web server
  uint8_t trashed;           // 1 when the name begins with "("
  uint8_t preemptive;        // 2 capable, 1 incapable, 0 indifferent
  uint8_t shared;            // shared between components and host
  uint8_t publishedSql;      // callable from SQL
  uint8_t executedOnServer;
  uint8_t restMode;          // EMethodRESTMode
  int16_t restTable;         // the table the REST mode applies to; 0 none
  uint8_t reserved[20];
};
#pragma pack(pop)
static_assert(sizeof(procrec) == 76, "procrec is 76 bytes");

constexpr uint32_t kMethodListResType = 0x54505137;    // 'TPQ7'
constexpr uint32_t kMethodTokensListResType = 0x43435137;  // 'CCQ7'

// The name of a record, and a name written into one (cut to 31 characters).
kelp::VString GetProcrecName(const procrec& record);
void SetProcrecName(procrec& record, const kelp::VString& name);

class VMethodInfo_resource;

class VMethodList_resource : public kelp::VObject, public kelp::IRefCountable {
 public:
  static constexpr uint32_t kResType = kMethodListResType;
  static constexpr int32_t kHeaderSize = 8;
  static constexpr int32_t kRecordSize = 76;
  // A new list: the header and one zero record.
  static constexpr int32_t kNewListSize = kHeaderSize + kRecordSize;

  // --- creation and loading (one reference for the caller)
  // A new 84-byte handle with the marker set and count 0 (the caller's); null without memory.
  static char** CreateNewMethodListResourceHandle();
  // The list 'TPQ7' id of the database's design resources, editable, on the container that holds
  // it; null without resource manager, when no container has it, or when it fails the size and
  // marker test. A 0-byte resource becomes a new list first.
  static VMethodList_resource* LoadProjectMethodList(VQ7Database* database, int32_t id);
  // A new empty list stored as 'TPQ7' id in container (the database's in-memory store before any
  // structure is open); null when the container refuses it.
  static VMethodList_resource* CreateProjectMethodList(VQ7Database* database, CPseudoResContainer* container,
                                                       int32_t id);
  // The internal dialogs' list: a copy of 'TPQ7' id from chain, converted from the version-6 layout
  // (version 15), in a list without container that cannot be edited; a new empty list when the chain
  // has no such resource. Null when the copy or the conversion fails.
  static VMethodList_resource* LoadDialQ7ProjectMethodList(VQ7Database* database, const kelp::VResourceChain* chain,
                                                           int32_t id);
  // Whether bytes hold a list: a marker -1 and at least the records the count announces.
  static bool IsWholeList(const void* data, int64_t size);

  VQ7Database* GetDatabase() const { return fDatabase; }
  CPseudoResContainer* GetContainer() const { return fContainer; }
  int32_t GetResourceID() const { return fResourceID; }
  bool IsEditable() const { return fEditable; }
  // The list's bytes as stored (header and records), taken under the list's lock.
  void GetResourceData(std::vector<uint8_t>& out) const;

  // --- lookups (no design lock). Positions are 1-based.
  int32_t GetCount() const;
  // methodID of the method of that name, or 0.
  int32_t GetMethodIDFromName(const kelp::VString& name) const;
  // A new snapshot (one reference), or null.
  VMethodInfo_resource* RetainMethodInfo(const kelp::VString& name) const;
  VMethodInfo_resource* RetainMethodInfo(int32_t id) const;
  VMethodInfo_resource* RetainNthMethodInfo(int32_t n) const;
  // True and the name; false and an emptied string when no method has that id.
  bool GetMethodName(int32_t id, kelp::VString& out) const;
  // The first shared method (trashed or not) at a position >= pos, pos set to its position; null and
  // pos past the end when none; null for pos outside 1..count.
  VMethodInfo_resource* RetainExportedMethodInfo(int32_t& pos) const;
  // Some method is shared and not trashed.
  bool HasAtLeastOneExportedMethod() const;
  // Appends the ids of the methods whose name begins with "Compiler_" (the like pattern "Compiler_@").
  void GetCompilerMethods(std::vector<int32_t>& out) const;
  // Appends the ids of the methods executed on the server.
  void GetRemoteMethods(std::vector<int32_t>& out) const;
  // Appends a snapshot of each method that is not trashed, has a REST mode and, when table is not 0,
  // that REST table.
  void GetRESTMethods(int16_t table, std::vector<kelp::VRefPtr<const VMethodInfo_resource>>& out) const;
  // size = the size of the method's 'CCQ7' resource in the structure's container: 0; -1 for a
  // position outside 1..count or when the current container is not the structure's; -5 when the
  // container has no such resource.
  int16_t GetMethodSizeByIndex(int32_t n, int32_t& size) const;
  // The method's tokens (one reference), through the database; null when none.
  VQ7Tokens* LoadTokens(const VMethodInfo_resource* info) const;

  // --- edits (each in its bracket; lock: a lock the caller holds, reused when it covers the list)
  // Appends record under id. True when added and written.
  bool AddMethodWithLegacyInfo(int32_t id, const procrec& record, VQ7UserLock* lock);
  // Renames the method (cut to 31 characters); its 'CCQ7' resource loses its name.
  bool SetMethodName(int32_t id, const kelp::VString& name, VQ7UserLock* lock);
  // Replaces the record but its name and methodID.
  bool SetMethodLegacyInfo(int32_t id, const procrec& record, VQ7UserLock* lock);
  // Removes the first method of that id.
  bool Remove(int32_t id, VQ7UserLock* lock);
  // trashed = (the name begins with "(") for every method; 0, or the refusal (-1) or write code.
  int16_t UpdateTrashedBits();
  // Takes every method off REST whose REST table is table; 0, or the refusal (-1) or write code.
  int16_t ClearRESTForTable(int16_t table);

  // --- repairs of the maintenance checker (positions 1..count)
  // Gives an empty 'CCQ7' resource of method n one comment line; the list is not changed.
  bool RepairEmptyMethod(int32_t n);
  // Gives method n a new 'CCQ7' resource holding one comment line, under a fresh id (newID).
  bool RepairMethod(int32_t n, int32_t& newID);
  // What writes the comment line of a repaired method, installed by the tokens floor with the loader
  // of method tokens (InstallMethodTokensLoader of language/syntax/tokens/method_tokens.h): as the
  // 'CCQ7' resource id of database when id is not 0, else as a new one whose id goes to *newID; 0, or
  // the error. Without one no tokens are written and RepairMethod fails.
  using RepairTokensWriter = int16_t (*)(VQ7Database* database, int32_t id, int32_t* newID);
  static void SetRepairTokensWriter(RepairTokensWriter writer);

  // A number that changes whenever the list's records change (a new record, a removed one, a record
  // or the whole list written or read again); read without the list's lock, so that a caller who
  // kept what a lookup answered can tell cheaply that the answer still holds.
  uint64_t GetChangeStamp() const { return fChangeStamp.load(std::memory_order_acquire); }
  // A number no other list of the process has had or will have: with the change stamp, it tells that
  // an answer still holds without keeping the list alive (an address may be taken again by a new list).
  uint64_t GetSerial() const { return fSerial; }

  // Re-reads the list from its container when the stored stamp changed; true when it did.
  bool Reload();

  // --- stored forms
  // Converts a version-6 method table in handle to this layout: 0, or -108 (the handle unchanged).
  static int16_t ConvertTabProcV6Resource(char** handle, uint8_t version, uint8_t revision);
  // Swaps a stored list between byte orders in place (never beyond size).
  static void ByteSwapResource(void* data, int32_t size, bool fromForeign);

  // The code of the last write that ended an edition bracket (0 success).
  static int16_t GetLastError();

  VMethodList_resource(const VMethodList_resource&) = delete;
  VMethodList_resource& operator=(const VMethodList_resource&) = delete;

 protected:
  // Disposes the handle of a list without container.
  ~VMethodList_resource() override;

 private:
  VMethodList_resource(VQ7Database* database, CPseudoResContainer* container, char** handle, int32_t id,
                       bool editable);

  // The design lock of the list (one reference) after a reload, or null when refused or not editable.
  VQ7UserLock* _BeginEdition(VQ7UserLock* callerLock);
  // Writes the list when write is set and it has a container, then releases the lock; false when the
  // write failed.
  bool _EndEdition(VQ7UserLock* lock, bool write);
  // Tells the engine that the REST methods changed (after a bracket, never inside one).
  void NotifyRESTChanged() const;
  // The compiled code of the database is out of date.
  void InvalidateCompiledCode() const;

  // Under fLock: the count, record n read or written whole, the positions of the indexes.
  int32_t _GetCount() const;
  bool _ReadRecord(int32_t n, procrec& out) const;
  void _WriteRecord(int32_t n, const procrec& record);
  void _DiscardIndexes();
  void _BuildIndexByName() const;
  int32_t _FindByNameUsingIndex(const kelp::VString& name) const;
  void _BuildIndexByID() const;
  int32_t _FindByIDUsingIndex(int32_t id) const;
  // A snapshot of position n (1-based), or null.
  VMethodInfo_resource* _RetainNth(int32_t n) const;

  VQ7Database* fDatabase;           // borrowed
  CPseudoResContainer* fContainer;  // borrowed; null for a list that is not stored
  char** fHandle;                   // the container's while stored; else owned
  int32_t fResourceID;
  bool fEditable;                   // false for a list without container
  uint32_t fStamp = 0;              // the container's stamp last seen
  std::atomic<uint64_t> fChangeStamp{1};  // raised under fLock at every change of the records
  const uint64_t fSerial;                 // unique in the process, never 0
  void _Changed() { fChangeStamp.fetch_add(1, std::memory_order_acq_rel); }

  // Guards the handle's bytes and both indexes.
  mutable std::recursive_mutex fLock;
  mutable std::string fCollation;                // the collation the name index was built with
  mutable std::vector<int32_t> fNameIndex;        // 0-based positions sorted by name
  mutable std::map<int32_t, int32_t> fIDIndex;    // methodID -> 1-based position (the first one)
};

// A snapshot of one method of a list, taken when it is made; never changes afterwards.
class VMethodInfo_resource : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The owner and access groups are normalised through the security manager of the list's database
  // (legacy numbers move 15000 away from zero; a group that does not exist gives 0).
  VMethodInfo_resource(const VMethodList_resource* list, const procrec& record);
  // A method that belongs to no list (a native routine's stand-in): only its id and name are set.
  VMethodInfo_resource(int32_t id, const kelp::VString& name);

  int32_t GetID() const { return fRecord.methodID; }
  const procrec& GetRecord() const { return fRecord; }
  const VMethodList_resource* GetList() const { return fList; }
  VQ7Database* GetDatabase() const;
  void GetName(kelp::VString& out) const;
  // The name, followed by " (database)" when the list's database is neither the application's nor
  // the internal dialogs'.
  void GetDecoratedName(kelp::VString& out) const;
  // Whether the token's user may run the method (null: the calling process's login).
  bool IsAllowed(VSecurityToken* token = nullptr) const;
  // False when the method is not visible at all or is trashed; else includeInvisible or not invisible.
  bool IsVisible(bool includeInvisible) const;
  bool IsCompilerMethod() const;
  // 611 web service (613 also in the WSDL), 612 web, 602 visible, 618 otherwise.
  int32_t GetIconID() const;

  bool IsInvisible() const { return fRecord.invisible != 0; }
  bool IsTrashed() const { return fRecord.trashed != 0; }
  bool IsShared() const { return fRecord.shared != 0; }
  uint8_t GetPublishedWeb() const { return fRecord.publishedWeb; }
  bool IsPublishedSoap() const { return fRecord.publishedSoap != 0; }
  bool IsPublishedWsdl() const { return fRecord.publishedWsdl != 0; }
  bool IsPublishedSQL() const { return fRecord.publishedSql != 0; }
  bool IsExecutedOnServer() const { return fRecord.executedOnServer != 0; }
  // The preemptive byte: 2 capable, 1 incapable, 0 indifferent.
  uint8_t GetExecutionMode() const { return fRecord.preemptive; }
  EMethodRESTMode GetRESTMode() const { return EMethodRESTMode(fRecord.restMode); }
  int16_t GetRESTTable() const { return fRecord.restTable; }
  int32_t GetOwner() const { return fRecord.owner; }
  int32_t GetAccess() const { return fRecord.access; }

 protected:
  ~VMethodInfo_resource() override = default;

 private:
  const VMethodList_resource* fList;  // borrowed; null for a method of no list
  procrec fRecord;
};

// Walks methods; Current is the method at hand (null at the end) after construction and each advance.
class VMethodListIterator : public kelp::VObject {
 public:
  // Every method of list, in order.
  explicit VMethodListIterator(const VMethodList_resource* list);
  // Every method of the database's own list; then, with exported, the shared methods of each
  // component (for the application database) or of the host (for a component).
  VMethodListIterator(VQ7Database* database, bool exported);
  ~VMethodListIterator() override;

  VMethodInfo_resource* Current() const { return fCurrent.Get(); }
  VMethodListIterator& operator++();

 private:
  // Moves to the first suitable method at a position >= fPosition of fList, or to the next list.
  void Settle();
  // The next list to walk after fList, or null.
  const VMethodList_resource* NextList();

  VQ7Database* fDatabase = nullptr;
  int32_t fComponent = 0;                       // components walked so far
  kelp::VRefPtr<const VMethodList_resource> fList;
  int32_t fPosition = 1;
  kelp::VRefPtr<VMethodInfo_resource> fCurrent;
  bool fIncludeComponents = false;
  bool fIncludeHost = true;
  bool fExportedOnly = false;
};
