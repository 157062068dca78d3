// CPseudoResStrata: the design resources of a structure, kept as records of the engine table
// "Resources" (table 1 of the structure base). Fields: 1 type, 2 id, 3 data (BLOB; null for a
// resource known without its data), 4 little-endian, 5 stamp of the last change, 6 options, 7 name,
// 8 attributes, 9 modification time. Indexes "TYPE only" (1), "stamp" (5) and the unique
// "TYPE and ID" (1, 2), through which records are found; without a usable composite index,
// through queries.
//
// Stamps. Every change takes ++databaseStamp into its record's field 5. Close(true) keeps the stamp
// in the structure base's property bag ("resman_stamp"); a writable opening takes it out again, so
// that a structure not closed properly is found without it and the stamp is recomputed from the
// records. Two reserved records keep the history: type 0 id 0 the deletions since deletionsStamp
// (12-byte entries: type, id, stamp; (0, type, stamp) for a whole type), written at Close(true)
// and taken out at the next writable opening; type 1 id 1 the time stamps of the last 20 writable
// openings (8 bytes each, oldest first).
//
// The handle map keeps the handles handed out; they stay valid, and callers holding one see the data
// a reload brings. Every operation holds the container's re-entrant lock; notifications to
// listeners go out after it is released.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/strata_selection.h"
#include "structure/pseudo_resources.h"

class CPseudoCustResStrata;
class CStrataBaseContext;
class CStrataField;
class CStrataIndex;
class CStrataRecord;
class CStrataSelection;
class CStrataTable;
class VQ7ServerUser;
namespace kelp {
class VFolder;
class VLong;
}

// The fields of the table "Resources".
enum EResourcesField : kelp::sLONG {
  kResFieldType = 1,
  kResFieldID = 2,
  kResFieldData = 3,
  kResFieldLittleEndian = 4,
  kResFieldStamp = 5,
  kResFieldOptions = 6,
  kResFieldName = 7,
  kResFieldAttributes = 8,
  kResFieldTime = 9,
};

// Comparators and operators of the queries by field number on that table.
enum EResourcesQuery : kelp::sLONG {
  kResCompareEqual = 1,
  kResCompareNotEqual = 2,
  kResCompareGreater = 3,
  kResQueryAnd = 1,
  kResQueryOr = 2,
};

// One entry of the deletion history.
struct DeleteResourceSpec {
  uint32_t type;
  uint32_t id;
  uint32_t stamp;
};

// The reserved records of the table.
constexpr uint32_t kResDeletionsType = 0;
constexpr int32_t kResDeletionsID = 0;
constexpr uint32_t kResMarkersType = 1;
constexpr int32_t kResMarkersID = 1;
constexpr size_t kResMaxDeletions = 2000;
constexpr size_t kResMaxMarkers = 20;

class CPseudoResStrata : public CPseudoResContainer {
 public:
  // What _AddResource does with field 3.
  enum WriteDataMode { kWriteData = 0, kWriteNullData = 1, kKeepData = 2 };

  // A given structure base is retained. cacheMode makes it a client's cache of a server's resources.
  CPseudoResStrata(kelp::VFile* file, bool readOnly, CPseudoResManager* manager, CStrataBase* structureBase,
                   bool cacheMode);
  ~CPseudoResStrata() override;

  // --- the container interface
  int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                     uint32_t* outStamp, bool flag) override;
  int16_t AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag) override;
  int16_t GetResID(uint32_t type, const kelp::VString& name) override;
  int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out) override;
  int16_t SetResName(uint32_t type, int32_t id, const kelp::VString& name) override;
  char** GetResNameList(uint32_t type) override;
  std::vector<uint32_t>* GetResIDList(uint32_t type) override;
  int16_t GetResIDList(uint32_t type, std::vector<int32_t>& out) override;
  int16_t GetResIDListGreaterStamp(uint32_t type, uint32_t stamp, std::vector<int32_t>& out) override;
  std::vector<uint32_t>* GetTypeList() override;
  int32_t GetResSize(uint32_t type, int32_t id) override;
  uint32_t GetIndTyp(int16_t index) override;
  char** GetRes(uint32_t type, int32_t id, int16_t* outErr) override;
  int16_t GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out, bool* outNeedsSwap) override;
  char** GetIndRes(uint32_t type, int32_t index) override;
  int16_t ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) override;
  int16_t RemoveResource(uint32_t type, int32_t id) override;
  int16_t RemoveResources(uint32_t type) override;
  bool WasPurgeable(char** handle) override;
  int32_t CompteTypes() override;
  char** GetResConnect(uint32_t type, int32_t id) override;
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType) override;
  bool ReloadRes(char** handle) override;
  char** GetResList() override;
  int16_t WriteResource(char** handle) override;
  int16_t WriteResourceData(uint32_t type, int32_t id, const void* data, int32_t size, uint32_t* outStamp) override;
  bool FindID(uint32_t type, int32_t id) override;
  int32_t LibereRes(int32_t bytes, int32_t unused) override;
  void Close(bool final) override;
  bool FindRes(char** handle) override;
  bool IsCrypted(char** handle) override;
  int16_t SetPurgeable(uint32_t type, int32_t id, bool purgeable) override;
  int16_t GetIndResAttributes(uint32_t type, int32_t index, int32_t* out) override;
  int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out) override;
  bool GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out) override;
  int32_t CountRes(uint32_t type) override;
  int32_t CountRes() override;
  int16_t UniqueID(uint32_t type, int16_t* outErr) override;
  int32_t UniqueID32(uint32_t type, int16_t* outErr) override;
  bool RemoveAll() override;
  uint32_t GetDatabaseStamp() override;
  bool ActionRes(char** handle, int16_t action) override;

  // --- operations of its own
  // Opens the table (opening the file when no base was given): 0, or -1 without base, table or
  // context. addToChain puts the container at the head of its manager's chain.
  virtual int16_t Init(bool addToChain, bool createIndexes, bool openOption2);
  virtual int32_t UniqueID32_TwoTypes(uint32_t type1, uint32_t type2, int16_t* outErr);
  virtual int16_t AddResDataNoNotify(VQ7ServerUser* user, const void* data, int32_t size, char** handle, uint32_t type,
                                     int32_t id, const VResourceInfo& info, uint32_t* outStamp, bool flag);

  // Writes every record of the table, the reserved ones included, to folder: the catalogue
  // "AllResources.xml" and one ".blob" per resource in its type folder. An existing folder may hold
  // only what an export writes, which is deleted first; any other file refuses the export with its
  // path and deletes nothing. True when everything was written; on failure the error is pushed
  // (with the path) and no catalogue is left.
  bool Export(kelp::VFolder* folder);
  // Reads an exported catalogue and the blob files beside it into the table. A resource whose
  // (type, id) the table holds already replaces it. False, with the reason pushed, for a null or
  // missing file, a catalogue that does not parse or is cut short, a type or id that does not
  // read, a resource named twice, a blob larger than a record takes, or a save that fails (the
  // import stops there; what was saved before stays).
  bool Import(kelp::VFile* catalogue);
  // The name of the folder of a type in an export: its four characters, "_" and the hexadecimal
  // form when they are all ASCII letters, digits, "!" or "#", else the hexadecimal form alone.
  static kelp::VString GetTypeFolderName(uint32_t type);

  // The alternate container beside this structure (same name, extension "Q7A"), opened when its file
  // exists and made at its first write otherwise; kept as this container's alternate file and closed
  // with it. Null when the file exists and does not open (the user is told; a later call tries
  // again).
  CPseudoCustResStrata* OpenCustFile(uint32_t type, uint32_t creator);
  // Creates a new structure file at the container's file (kind and creator are not used).
  bool Create(uint32_t kind, uint32_t creator, bool createIndexes, bool openOption2);
  // Finds the records that share a (type, id) with a newer one: out receives each pair; on a
  // writable container those of renumberTypes get new ids, the others are deleted.
  void CheckDuplicateResources(const std::set<uint32_t>& renumberTypes, std::vector<std::pair<uint32_t, int32_t>>& out);
  int16_t GetIndResID(uint32_t type, int32_t index, int32_t* outID);

  int16_t WriteResourceDataAndGetInfo(uint32_t type, int32_t id, const void* data, int32_t size,
                                      uint32_t* outOldStamp, uint32_t* outNewStamp, VResourceInfo* outInfo);
  int16_t WriteResourceDataAndGetInfoNoNotify(VQ7ServerUser* user, uint32_t type, int32_t id, const void* data,
                                              int32_t size, uint32_t* outOldStamp, uint32_t* outNewStamp,
                                              kelp::VTime* outTime, kelp::VString* outName);
  int16_t SetResNameAndGetStamp(uint32_t type, int32_t id, const kelp::VString& name, uint32_t* outStamp);
  int16_t SetResNameAndGetStampNoNotify(VQ7ServerUser* user, uint32_t type, int32_t id, const kelp::VString& name,
                                        uint32_t* outStamp);
  int16_t RemoveResourceAndGetStampNoNotify(VQ7ServerUser* user, uint32_t type, int32_t id, uint32_t* outStamp);
  int16_t RemoveResourcesAndGetStampNoNotify(VQ7ServerUser* user, uint32_t type, uint32_t* outStamp);

  // --- state, for the client cache, the export and the tests
  bool IsCacheMode() const { return fCacheMode; }
  bool HasTypeAndIDIndex() const { return fTypeAndIDIndex != nullptr; }
  uint32_t GetDeletionsStamp() const;
  std::vector<DeleteResourceSpec> GetDeletions() const;
  std::vector<uint64_t> GetMarkers() const;
  CStrataBase* GetStructureBase() const { return fStructureBase; }

 private:
  using Locker = kelp::StLocker<kelp::VCriticalSection>;

  friend class VResman_Handlers;
  // The record of (type, id) loaded for writing (a new reference), or null.
  CStrataRecord* _LoadRecordForImport(uint32_t type, int32_t id);
  bool _CreateIndexes();
  // Init's work under the container's lock: the base, the table and context, stamps and markers.
  int16_t _Init(bool createIndexes, bool openOption2);
  int16_t _OpenTableAndContext(bool createIndexes);
  kelp::sLONG8 _GetRecordID(uint32_t type, int32_t id);
  // The keys of the type-and-id index for type and id (fKeyValues, set).
  std::vector<const kelp::VValueSingle*> _IndexKeys(uint32_t type, int32_t id);
  CStrataRecord* _LoadRecord(uint32_t type, int32_t id, bool readOnly);
  bool _SaveRecord(CStrataRecord* record);
  CStrataSelection* _SelectType(uint32_t type);
  CStrataSelection* _Query(const std::vector<std::pair<int, uint32_t>>& criteria, uint32_t andOr,
                           const kelp::VValueSingle* extra = nullptr, int extraField = 0, int extraComparator = 0);
  // Puts the record's data in the map; outHandle (when given) receives the entry's handle.
  int16_t _LoadResInMap(CStrataRecord* record, char*** outHandle = nullptr);
  int16_t _AddResource(uint32_t type, int32_t id, WriteDataMode mode, const void* data, int32_t size,
                       const VResourceInfo& info, uint32_t stamp);
  void _SetHandleInMap(char** handle, uint32_t type, int32_t id);
  void _SetDataInMap(const void* data, int32_t size, uint32_t type, int32_t id);
  void _DisposeDataInMap(uint32_t type, int32_t id);
  void _DisposeDataInMap(uint32_t type);
  void _InvalidateDataInMap(uint32_t type);
  std::map<CMapKeyRes, CResEntry>::iterator _FindHandle(char** handle);
  void _ModifForKind(uint32_t type, bool typesChanged);
  void _ReadDatabaseStamp(bool remove);
  void _WriteDatabaseStamp();
  void _ReadMarkersResource(bool update);
  void _RegisterDeletion(const DeleteResourceSpec& deletion);
  void _ReadAndRemoveDeletionsResource(bool recomputed);
  void _WriteDeletionsResource();
  int32_t _UniqueID32(uint32_t type, int16_t* outErr);

  CStrataBase* fStructureBase = nullptr;   // retained
  CStrataBase* fOwnBase = nullptr;         // opened or created here; closed with the container
  CStrataTable* fResourcesTable = nullptr;  // retained
  CStrataIndex* fTypeAndIDIndex = nullptr;  // retained; null: lookups by query
  bool fCacheMode;
  CStrataBaseContext* fContext = nullptr;  // retained
  mutable kelp::VCriticalSection fLock;
  std::map<CMapKeyRes, CResEntry> fResMap;
  std::atomic<uint32_t> fDatabaseStamp{0};  // written under fLock; read without it
  bool fStampRecomputed = false;           // the last opening found no stamp and took the records' largest
  std::unique_ptr<kelp::VLong> fKeyValues[2];  // type and id of index lookups
  std::unique_ptr<std::vector<uint32_t>> fTypeListCache;
  std::unique_ptr<std::vector<uint32_t>> fIDListCache;
  uint32_t fIDListType = 0;
  std::deque<DeleteResourceSpec> fDeletions;  // at most kResMaxDeletions
  uint32_t fDeletionsStamp = 0;
  std::vector<uint64_t> fMarkers;
  std::map<uint32_t, std::set<int32_t>> fReservedIDs;
};

// What the two integer collections answer alike: no raw data, no signature, no stream form.
class VLongColumnCollection : public StrataCollectionManager {
 public:
  bool AcceptRawData() const { return false; }
  kelp::VError SetNthElementRawData() const { return kelp::VE_INVALID_PARAMETER; }
  kelp::sLONG GetSignature() const { return 0; }
  // The engine's error 1091.
  kelp::VError PutInto(kelp::VStream* stream) const;
  kelp::VError GetFrom(kelp::VStream* stream);
};

// A one-column collection of 32-bit integers bound to one field, filled by the engine.
class VCollection_sLONG : public kelp::VObject, public VLongColumnCollection {
 public:
  VCollection_sLONG(CStrataTable* table, kelp::sLONG field);
  ~VCollection_sLONG() override;

  kelp::VError SetCollectionSize(kelp::sLONG8 n, bool clear = true) override;
  kelp::sLONG8 GetCollectionSize() const override { return kelp::sLONG8(fValues.size()); }
  kelp::sLONG GetNumberOfColumns() const override { return 1; }
  CStrataField* GetColumnRef(kelp::sLONG column) const override;
  void GetColumnAttributeRef(kelp::sLONG column, kelp::VString& out) const override;
  // Refuses a row outside 1 to the size (VE_UNIMPLEMENTED, the 'kelp' error 1).
  kelp::VError SetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle& value) override;
  kelp::VError GetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle*& outValue,
                             bool& outOwned) const override;
  kelp::VError AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) override;

  const std::vector<int32_t>& GetValues() const { return fValues; }

 private:
  CStrataField* fField;  // retained
  std::vector<int32_t> fValues;
};

// A collection writing 32-bit integers into a vector the caller owns. The engine binds a column to a
// field through the collection: field (may be null) is that field.
class SimpleLongCollection : public VLongColumnCollection {
 public:
  explicit SimpleLongCollection(std::vector<uint32_t>* values, CStrataField* field = nullptr)
      : fValues(values), fField(field) {}
  ~SimpleLongCollection() override = default;

  kelp::VError SetCollectionSize(kelp::sLONG8 n, bool unused = true) override;
  kelp::sLONG8 GetCollectionSize() const override { return fValues ? kelp::sLONG8(fValues->size()) : 0; }
  kelp::sLONG GetNumberOfColumns() const override { return fField ? 1 : 0; }
  CStrataField* GetColumnRef(kelp::sLONG) const override { return fField; }
  kelp::VError SetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle& value) override;
  kelp::VError GetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle*& outValue,
                             bool& outOwned) const override;
  kelp::VError AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) override;

 private:
  std::vector<uint32_t>* fValues;  // the caller's
  CStrataField* fField;           // borrowed
};
