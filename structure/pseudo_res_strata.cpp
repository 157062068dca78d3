// CPseudoResStrata: design resources in the table "Resources" of the structure base.
#include "structure/pseudo_res_strata.h"

#include <algorithm>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_bag_keys.h"
#include "structure/headless_dialogs.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

namespace {

// A deletion entry is three 32-bit numbers: type at offset 0, id at offset 4, stamp at offset 8.
constexpr int32_t kDeletionEntrySize = 12;
// A marker entry is one 64-bit time in milliseconds.
constexpr int32_t kMarkerEntrySize = 8;

using kelp::AdoptRef;

// Every stored number is written in little-endian order; this reads one whatever the host.
uint32_t ReadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Used for stored deletions whose record has the little-endian field set to false.
uint32_t ReadBE32(const uint8_t* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }
// Every write in this code is little-endian, and the writers set kResFieldLittleEndian to true
// beside it.
void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// littleEndian chooses whether byte 0 or byte 7 is the least significant.
uint64_t Read64(const uint8_t* p, bool littleEndian) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[littleEndian ? i : 7 - i]) << (8 * i);
  return v;
}
// The 64-bit counterpart of WriteLE32, used for the markers.
void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The bytes of a record's BLOB field; false when the field holds no BLOB or is null.
bool ReadBlob(CStrataRecord* record, sLONG field, std::vector<uint8_t>& out) {
  // The bytes are copied into out, so they stay valid after the record is released.
  kelp::VBlobWithPtr blob;
  if (!record->GetBlob(field, blob) || blob.IsNull()) return false;
  out.assign(blob.GetDataPtr(), blob.GetDataPtr() + blob.GetSize());
  return true;
}


}  // namespace

// ------------------------------------------------------------------------------------------------
// Construction, opening and closing

CPseudoResStrata::CPseudoResStrata(kelp::VFile* file, bool readOnly, CPseudoResManager* manager,
                                   CStrataBase* structureBase, bool cacheMode)
    : CPseudoResContainer(file, readOnly, manager), fStructureBase(structureBase), fCacheMode(cacheMode) {
  // The structure base passed in is retained here, and the destructor releases it.
  fKind = kResKindLocal;
  if (fStructureBase) fStructureBase->Retain();
}

// Frees every handle still in the map, releases the index, table, context and structure base, and
// closes an owned base last, after the structure base taken from it has been released.
CPseudoResStrata::~CPseudoResStrata() {
  for (auto& [key, entry] : fResMap) effhandle(entry.fHandle);
  fResMap.clear();
  if (fTypeAndIDIndex) fTypeAndIDIndex->Release();
  if (fResourcesTable) fResourcesTable->Release();
  if (fContext) fContext->Release();
  if (fStructureBase) fStructureBase->Release();
  if (fOwnBase) fOwnBase->CloseAndRelease(true);
}

// Needs fStructureBase to be set. It takes the table named "Resources" and optionally builds its
// indexes before creating the context that the lookups use.
int16_t CPseudoResStrata::_OpenTableAndContext(bool createIndexes) {
  fResourcesTable = fStructureBase->FindAndRetainTable(VString("Resources"));
  if (!fResourcesTable) return kResErrFailed;
  if (createIndexes) _CreateIndexes();
  fContext = fStructureBase->NewContext(nullptr, 0, 0);
  return fContext ? 0 : kResErrFailed;
}

int16_t CPseudoResStrata::Init(bool addToChain, bool createIndexes, bool openOption2) {
  if (int16_t error = _Init(createIndexes, openOption2); error != 0) return error;
  // Outside this container's lock: a search holds the manager's lock while it takes this one.
  if (addToChain && fManager) fManager->AddResFile(this);
  return 0;
}

int16_t CPseudoResStrata::_Init(bool createIndexes, bool openOption2) {
  Locker lock(fLock);
  // Opens the file as a base of its own only when no structure base was supplied and the file
  // exists. The open option 2 and the writable option 32 are combined into one value.
  if (!fStructureBase && fFile && fFile->Exists()) {
    auto manager = AdoptRef(CStrataManager::RetainManager());
    VError error = kelp::VE_OK;
    kelp::uLONG options = (openOption2 ? 2 : 0) | (fReadOnly ? 0 : 32);
    fOwnBase = manager ? manager->OpenBase(fFile, options, &error, !fReadOnly) : nullptr;
    // The structure base taken from the owned base is retained, and the destructor releases both.
    if (fOwnBase) fStructureBase = fOwnBase->RetainStructureBase("CPseudoResStrata");
  }
  if (!fStructureBase) return kResErrFailed;
  if (int16_t error = _OpenTableAndContext(createIndexes); error != 0) return error;

  // The stamp is removed from the base's properties only when the container is writable and not in
  // cache mode.
  _ReadDatabaseStamp(!fCacheMode && !fReadOnly);
  // _ReadDatabaseStamp sets fStampRecomputed when no stored stamp was found.
  bool recomputed = fStampRecomputed;
  // Cache mode keeps neither markers nor deletions. Read-only mode reads the markers without
  // adding one. Writable mode loads and deletes the deletions record, then appends a new marker.
  if (!fCacheMode) {
    if (fReadOnly) {
      _ReadMarkersResource(false);
    } else {
      _ReadAndRemoveDeletionsResource(recomputed);
      _ReadMarkersResource(true);
    }
  }
  return 0;
}

// Creates a new base on fFile and takes its structure base, replacing any base given earlier. If
// creation fails, an existing fStructureBase is used as it is. The stamp starts again at 0 either
// way.
bool CPseudoResStrata::Create(uint32_t, uint32_t, bool createIndexes, bool openOption2) {
  Locker lock(fLock);
  auto manager = AdoptRef(CStrataManager::RetainManager());
  VError error = kelp::VE_OK;
  CStrataBase* created = manager && fFile ? manager->CreateBase(fFile, openOption2 ? 2 : 0, nullptr, &error) : nullptr;
  if (created) {
    fOwnBase = created;
    if (fStructureBase) fStructureBase->Release();
    fStructureBase = fOwnBase->RetainStructureBase("CPseudoResStrata");
  }
  fDatabaseStamp = 0;
  if (!fStructureBase) return false;
  return _OpenTableAndContext(createIndexes) == 0;
}

// Builds three indexes on the table: one on the type, one on the stamp, and a unique one on type
// and id that backs _GetRecordID and _LoadRecord. The result is false only when one of the three
// fields is missing.
bool CPseudoResStrata::_CreateIndexes() {
  // An index that cannot be made is no error of the caller: the queries stand in for it.
  kelp::StErrorContextInstaller errors(false);
  auto type = AdoptRef(fResourcesTable->RetainNthField(kResFieldType));
  auto id = AdoptRef(fResourcesTable->RetainNthField(kResFieldID));
  auto stamp = AdoptRef(fResourcesTable->RetainNthField(kResFieldStamp));
  if (!type || !id || !stamp) return false;
  // Waits for the build only when the request was accepted; a rejected request has nothing to wait
  // for.
  auto wait = [](VError error, kelp::VSyncEvent* event) {
    if (error == kelp::VE_OK) event->Wait();
  };
  VString typeOnly("TYPE only"), stampName("stamp"), typeAndID("TYPE and ID");
  // Each index gets a new event, so a wait never returns on an event that an earlier build already
  // signalled.
  auto done = AdoptRef(new kelp::VSyncEvent);
  wait(fStructureBase->CreateIndexOnOneField(type.Get(), kStrataIndex_Resources, false, nullptr, 0, &typeOnly,
                                             nullptr, 0, done.Get(), fContext),
       done.Get());
  done = AdoptRef(new kelp::VSyncEvent);
  wait(fStructureBase->CreateIndexOnOneField(stamp.Get(), kStrataIndex_Resources, false, nullptr, 0, &stampName,
                                             nullptr, 0, done.Get(), fContext),
       done.Get());
  done = AdoptRef(new kelp::VSyncEvent);
  CStrataIndex* index = nullptr;
  wait(fStructureBase->CreateIndexOnMultipleFields({type.Get(), id.Get()}, kStrataIndex_Resources, true, nullptr,
                                                   &typeAndID, &index, 0, done.Get(), fContext),
       done.Get());
  if (!index) {
    // A read-only structure makes no index: the one its file already has serves the lookups.
    std::vector<CStrataIndex*> indexes;
    // RetainIndexes retains each index. The loop releases all of them except the one it keeps,
    // whose reference then belongs to fTypeAndIDIndex.
    fStructureBase->RetainIndexes(indexes);
    for (CStrataIndex* existing : indexes) {
      VString name;
      existing->GetName(name);
      if (!index && name == typeAndID && existing->IsUsable(false))
        index = existing;
      else
        existing->Release();
    }
  }
  // Any index held from an earlier call is released before it is replaced.
  if (fTypeAndIDIndex) fTypeAndIDIndex->Release();
  fTypeAndIDIndex = index;
  // CheckDuplicateResources calls this method again once it has removed duplicates, so the unique
  // index can be built then.
  if (fTypeAndIDIndex && !fTypeAndIDIndex->IsUsable(false)) {
    // Duplicates keep the unique index from being built: lookups go through queries meanwhile.
    fTypeAndIDIndex->Discard();
    fTypeAndIDIndex->Release();
    fTypeAndIDIndex = nullptr;
  }
  // The result is true even when no usable index remains.
  return true;
}

// A final close of a writable container stores the stamp and, outside cache mode, the deletions
// while holding the lock. The base class Close runs after the lock is released.
void CPseudoResStrata::Close(bool final) {
  {
    Locker lock(fLock);
    if (final && !fReadOnly && fResourcesTable && fContext) {
      _WriteDatabaseStamp();
      if (!fCacheMode) _WriteDeletionsResource();
    }
  }
  CPseudoResContainer::Close(final);
}

// ------------------------------------------------------------------------------------------------
// Stamps, markers and deletions

void CPseudoResStrata::_ReadDatabaseStamp(bool remove) {
  // Loads fDatabaseStamp from the base's extra properties. When they hold none, it is the largest
  // stamp among the records and fStampRecomputed is set.
  fStampRecomputed = false;
  auto bag = AdoptRef(fStructureBase->RetainDataExtraProperties());
  sLONG stamp = 0;
  const VString& key = StrataBagKeys::resman_stamp.GetName();
  if (bag && bag->GetLong(key, stamp)) {
    fDatabaseStamp = uint32_t(stamp);
    if (remove) {
      // The removal is made on a clone of the bag, and the clone is set back as the new
      // properties.
      auto changed = AdoptRef(bag->Clone());
      changed->RemoveAttribute(key);
      // No sync of its own: every change of a resource is committed after it in the same file, so
      // the disk never has such a change without this removal; without either, the stamp is right.
      fStructureBase->SetDataExtraProperties(changed.Get(), false);
    }
    return;
  }
  // The stamp at the last close is unknown: the largest stamp of the records stands for it.
  fStampRecomputed = true;
  // If the maximum cannot be computed, the stamp stays 0. _Init passes fStampRecomputed on so that
  // the stored deletions are not loaded.
  fDatabaseStamp = 0;
  auto formula = AdoptRef(fResourcesTable->NewColumnFormulas());
  auto field = AdoptRef(fResourcesTable->RetainNthField(kResFieldStamp));
  auto all = AdoptRef(fResourcesTable->SelectAllRecords(fContext));
  if (formula && field && all && formula->AddAction(kStrataColumn_Maximum, field.Get()) == kelp::VE_OK &&
      formula->Execute(all.Get(), fContext) == kelp::VE_OK)
    fDatabaseStamp = uint32_t(formula->GetResultAsLong(0));
}

// Stores fDatabaseStamp under the resman_stamp key, starting from an empty bag when the base has
// no properties.
void CPseudoResStrata::_WriteDatabaseStamp() {
  auto bag = AdoptRef(fStructureBase->RetainDataExtraProperties());
  auto changed = AdoptRef(bag ? bag->Clone() : new kelp::VValueBag());
  changed->SetAttribute(StrataBagKeys::resman_stamp.GetName(), sLONG(fDatabaseStamp));
  // The close's flush syncs it: a crash before that finds no stamp and recomputes it.
  fStructureBase->SetDataExtraProperties(changed.Get(), false);
}

// Loads the marker times from their record. With update set, it also appends the current time and
// saves them back, creating the record when it does not exist.
void CPseudoResStrata::_ReadMarkersResource(bool update) {
  auto record = AdoptRef(_LoadRecord(kResMarkersType, kResMarkersID, !update));
  if (record) {
    std::vector<uint8_t> bytes;
    // A missing or null blob, or a length that is not a multiple of 8, leaves fMarkers as it was.
    if (ReadBlob(record.Get(), kResFieldData, bytes) && bytes.size() % kMarkerEntrySize == 0) {
      bool littleEndian = record->GetBoolean(kResFieldLittleEndian);
      fMarkers.clear();
      for (size_t at = 0; at < bytes.size(); at += kMarkerEntrySize) fMarkers.push_back(Read64(&bytes[at], littleEndian));
    }
  }
  if (!update) return;
  if (!record) {
    record = AdoptRef(fResourcesTable->NewRecord(fContext));
    if (!record) return;
    record->SetLong(kResFieldType, sLONG(kResMarkersType));
    record->SetLong(kResFieldID, kResMarkersID);
    fMarkers.clear();
  }
  while (fMarkers.size() >= kResMaxMarkers) fMarkers.erase(fMarkers.begin());
  // The new marker is the current time in milliseconds.
  fMarkers.push_back(uint64_t(VTime::Now().GetMilliseconds()));
  std::vector<uint8_t> bytes(fMarkers.size() * kMarkerEntrySize);
  for (size_t i = 0; i < fMarkers.size(); ++i) WriteLE64(&bytes[i * kMarkerEntrySize], fMarkers[i]);
  record->SetBlob(kResFieldData, bytes.data(), bytes.size());
  record->SetBoolean(kResFieldLittleEndian, true);
  // The result of the save is not checked here; in cache mode _SaveRecord reports the failure.
  _SaveRecord(record.Get());
}

// fDeletions is a bounded FIFO. When it is full, the oldest entry is dropped and fDeletionsStamp
// takes that entry's stamp, so fDeletionsStamp is the stamp of the newest entry no longer listed.
void CPseudoResStrata::_RegisterDeletion(const DeleteResourceSpec& deletion) {
  if (fCacheMode) return;
  if (fDeletions.size() >= kResMaxDeletions) {
    fDeletionsStamp = fDeletions.front().stamp;
    fDeletions.pop_front();
  }
  fDeletions.push_back(deletion);
}

void CPseudoResStrata::_ReadAndRemoveDeletionsResource(bool recomputed) {
  // Unless a stored list is read, the deletions stamp is the database stamp.
  fDeletionsStamp = fDatabaseStamp;
  auto record = AdoptRef(_LoadRecord(kResDeletionsType, kResDeletionsID, false));
  if (!record) return;
  std::vector<uint8_t> bytes;
  // After a recomputed stamp, or with a malformed blob, the stored list is ignored and fDeletions
  // stays empty.
  if (!recomputed && ReadBlob(record.Get(), kResFieldData, bytes) && bytes.size() % kDeletionEntrySize == 0) {
    bool littleEndian = record->GetBoolean(kResFieldLittleEndian);
    for (size_t at = 0; at < bytes.size(); at += kDeletionEntrySize) {
      // Each 4-byte number is read in the byte order the record declares.
      auto read = [&](size_t offset) { return littleEndian ? ReadLE32(&bytes[at + offset]) : ReadBE32(&bytes[at + offset]); };
      fDeletions.push_back({read(0), read(4), read(8)});
    }
    while (fDeletions.size() > kResMaxDeletions) fDeletions.pop_front();
    // The stamp field of the deletions record holds the deletions stamp, not a database stamp.
    fDeletionsStamp = uint32_t(record->GetLong(kResFieldStamp));
  }
  // The record is deleted whether or not it was read. Close writes it again through
  // _WriteDeletionsResource.
  record->Delete();
}

// Writes fDeletions as little-endian 12-byte entries, with fDeletionsStamp in the stamp field,
// creating the record when it does not exist.
void CPseudoResStrata::_WriteDeletionsResource() {
  auto record = AdoptRef(_LoadRecord(kResDeletionsType, kResDeletionsID, false));
  bool existed = record != nullptr;
  if (!record) {
    record = AdoptRef(fResourcesTable->NewRecord(fContext));
    if (!record) return;
    record->SetLong(kResFieldType, sLONG(kResDeletionsType));
    record->SetLong(kResFieldID, kResDeletionsID);
  }
  std::vector<uint8_t> bytes(fDeletions.size() * kDeletionEntrySize);
  size_t at = 0;
  for (const DeleteResourceSpec& deletion : fDeletions) {
    WriteLE32(&bytes[at], deletion.type);
    WriteLE32(&bytes[at + 4], deletion.id);
    WriteLE32(&bytes[at + 8], deletion.stamp);
    at += kDeletionEntrySize;
  }
  record->SetBlob(kResFieldData, bytes.data(), bytes.size());
  record->SetLong(kResFieldStamp, sLONG(fDeletionsStamp));
  record->SetBoolean(kResFieldLittleEndian, true);
  // When saving fails, a record that existed before is deleted.
  if (!_SaveRecord(record.Get()) && existed) record->Delete();
}

// The deletion and marker getters copy their data under the lock.
uint32_t CPseudoResStrata::GetDeletionsStamp() const {
  Locker lock(fLock);
  return fDeletionsStamp;
}

std::vector<DeleteResourceSpec> CPseudoResStrata::GetDeletions() const {
  Locker lock(fLock);
  return {fDeletions.begin(), fDeletions.end()};
}

std::vector<uint64_t> CPseudoResStrata::GetMarkers() const {
  Locker lock(fLock);
  return fMarkers;
}

// The stamp is read atomically without taking fLock.
uint32_t CPseudoResStrata::GetDatabaseStamp() { return fDatabaseStamp.load(); }

// ------------------------------------------------------------------------------------------------
// Records

std::vector<const kelp::VValueSingle*> CPseudoResStrata::_IndexKeys(uint32_t type, int32_t id) {
  // The two key values are created once and reused. The returned pointers stay valid until the
  // next call overwrites them.
  for (auto& value : fKeyValues)
    if (!value) value = std::make_unique<kelp::VLong>(0);
  // The type is passed as a signed 32-bit value, matching the type field.
  fKeyValues[0]->Set(sLONG(type));
  fKeyValues[1]->Set(id);
  return {fKeyValues[0].get(), fKeyValues[1].get()};
}

// Returns the record's number, or -1 when there is no record for type and id. The unique index is
// used when available, otherwise a query.
sLONG8 CPseudoResStrata::_GetRecordID(uint32_t type, int32_t id) {
  if (!fResourcesTable || !fContext) return -1;
  if (fTypeAndIDIndex) {
    VError error = kelp::VE_OK;
    sLONG8 found = fTypeAndIDIndex->FindRecordIDByKeys(_IndexKeys(type, id), &error, fContext);
    return found < 0 ? -1 : found;
  }
  auto selection = AdoptRef(_Query({{kResFieldType, type}, {kResFieldID, uint32_t(id)}}, kResQueryAnd));
  if (!selection || selection->IsEmpty()) return -1;
  // When queried, the first record of the selection is used.
  return selection->GetSelectedRecordID(1, fContext);
}

// Each pair becomes an equality criterion, joined by andOr. The extra criterion, when given, is
// joined by AND after them. The caller owns the returned selection.
CStrataSelection* CPseudoResStrata::_Query(const std::vector<std::pair<int, uint32_t>>& criteria, uint32_t andOr,
                                           const kelp::VValueSingle* extra, int extraField, int extraComparator) {
  if (!fResourcesTable || !fContext) return nullptr;
  auto query = AdoptRef(fResourcesTable->NewQuery());
  if (!query) return nullptr;
  bool first = true;
  for (auto [field, value] : criteria) {
    if (!first) query->AddLogicalOperator(sLONG(andOr));
    first = false;
    query->AddCriteriaByNumber(1, field, kResCompareEqual, kelp::VLong(sLONG(value)));
  }
  if (extra) {
    query->AddLogicalOperator(kResQueryAnd);
    query->AddCriteriaByNumber(1, extraField, extraComparator, *extra);
  }
  return fResourcesTable->ExecuteQuery(query.Get(), fContext, nullptr, nullptr, 0);
}

CStrataSelection* CPseudoResStrata::_SelectType(uint32_t type) {
  return _Query({{kResFieldType, type}}, kResQueryAnd);
}

// Returns a retained record that the caller adopts, or null when none exists. readOnly chooses the
// load mode.
CStrataRecord* CPseudoResStrata::_LoadRecord(uint32_t type, int32_t id, bool readOnly) {
  if (!fResourcesTable || !fContext) return nullptr;
  if (fTypeAndIDIndex) {
    // Found and read in one statement: the search's second trip for the row was a third of a read.
    VError error = kelp::VE_OK;
    return fTypeAndIDIndex->LoadRecordByKeys(_IndexKeys(type, id), readOnly ? kStrataLoad_ReadOnly : kStrataLoad_Write,
                                             fContext, &error);
  }
  sLONG8 recordID = _GetRecordID(type, id);
  if (recordID < 0) return nullptr;
  return fResourcesTable->LoadRecord(recordID, readOnly ? kStrataLoad_ReadOnly : kStrataLoad_Write, fContext, true, 0);
}

// Returns false when the save fails. Only in cache mode is the user also shown a message.
bool CPseudoResStrata::_SaveRecord(CStrataRecord* record) {
  if (record->Save()) return true;
  if (fCacheMode) {
    // A client's cache that cannot be written is reported; the program goes on, and the caller
    // answers the failure.
    attention(VString("The local cache of the design resources could not be saved."));
  }
  return false;
}

// Updates the record for type and id, or creates it. The data is replaced by the bytes, set to
// null, or left as it is, depending on mode. A size of 0 or below stores an empty blob.
int16_t CPseudoResStrata::_AddResource(uint32_t type, int32_t id, WriteDataMode mode, const void* data, int32_t size,
                                       const VResourceInfo& info, uint32_t stamp) {
  // A type of 0 is refused.
  if (type == 0) return kResErrFailed;
  auto record = AdoptRef(_LoadRecord(type, id, false));
  if (!record) {
    record = AdoptRef(fResourcesTable ? fResourcesTable->NewRecord(fContext) : nullptr);
    if (!record) return kResErrFailed;
    record->SetLong(kResFieldType, sLONG(type));
    record->SetLong(kResFieldID, id);
  }
  // A record loaded read-only cannot be changed, so the call fails.
  if (record->IsReadOnly()) return kResErrFailed;
  if (mode == kWriteData)
    record->SetBlob(kResFieldData, data, kelp::VSize(size > 0 ? size : 0));
  else if (mode == kWriteNullData)
    record->SetFieldToNull(kResFieldData);
  // The stamp comes from the caller; this method does not advance fDatabaseStamp.
  record->SetLong(kResFieldStamp, sLONG(stamp));
  record->SetBoolean(kResFieldLittleEndian, true);
  // An empty name is stored as a null field.
  if (info.GetName().IsEmpty())
    record->SetFieldToNull(kResFieldName);
  else
    record->SetString(kResFieldName, info.GetName());
  record->SetTime(kResFieldTime, info.GetModificationTime());
  return _SaveRecord(record.Get()) ? 0 : kResErrFailed;
}

// ------------------------------------------------------------------------------------------------
// The handle map

int16_t CPseudoResStrata::_LoadResInMap(CStrataRecord* record, char*** outHandle) {
  // Copies the record's blob into a new handle, converting it through _SwapResource when the
  // record's little-endian field is false. The data is then added to fResMap or copied into the
  // entry already there.
  if (!record) return kResErrNotFound;
  kelp::VValueSingle* value = record->GetFieldValue(kResFieldData);
  // A field that is not a blob is reported as a failure, and a null blob as kResErrNoData.
  if (!value || value->GetValueKind() != kelp::VK_BLOB) return kResErrFailed;
  if (value->IsNull()) return kResErrNoData;
  auto* blob = static_cast<kelp::VBlob*>(value);
  auto size = int32_t(blob->GetSize());
  char** handle = nouvhandle(size);
  if (!handle) return kResErrMemory;
  if (size > 0) blob->GetData(*handle, kelp::VSize(size));
  auto type = uint32_t(record->GetLong(kResFieldType));
  int32_t id = record->GetLong(kResFieldID);
  if (!record->GetBoolean(kResFieldLittleEndian)) _SwapResource(true, type, size, *handle);
  // One descent of the map, whether the entry is new or not: a cold read otherwise walks it twice more.
  CMapKeyRes key{type, id};
  auto found = fResMap.lower_bound(key);
  if (found == fResMap.end() || !(found->first == key)) {
    // A new entry takes ownership of the handle.
    found = fResMap.emplace_hint(found, key, CResEntry(type, id, handle));
    if (outHandle) *outHandle = handle;
    return 0;
  }
  // Callers holding the entry's handle see the new data.
  int16_t error = found->second.SetData(*handle, size);
  // The temporary handle is freed because its bytes now live in the existing entry's handle.
  effhandle(handle);
  if (error != 0) return kResErrMemory;
  found->second.fLoaded = true;
  if (outHandle) *outHandle = found->second.fHandle;
  return 0;
}

// Finds an entry by its handle pointer with a linear scan, since the map is keyed by type and id.
std::map<CMapKeyRes, CResEntry>::iterator CPseudoResStrata::_FindHandle(char** handle) {
  if (!handle) return fResMap.end();
  for (auto it = fResMap.begin(); it != fResMap.end(); ++it)
    if (it->second.fHandle == handle) return it;
  return fResMap.end();
}

// The map takes ownership of handle. A different handle held before for the same key is freed.
void CPseudoResStrata::_SetHandleInMap(char** handle, uint32_t type, int32_t id) {
  auto found = fResMap.find({type, id});
  if (found == fResMap.end()) {
    fResMap.emplace(CMapKeyRes{type, id}, CResEntry(type, id, handle));
    return;
  }
  if (found->second.fHandle != handle) effhandle(found->second.fHandle);
  found->second.fHandle = handle;
  found->second.fLoaded = true;
}

// Refreshes an entry that already exists. Absent keys are left absent. A purgeable entry is
// dropped instead, so the next GetRes reloads it from the record.
void CPseudoResStrata::_SetDataInMap(const void* data, int32_t size, uint32_t type, int32_t id) {
  auto found = fResMap.find({type, id});
  if (found == fResMap.end()) return;
  if (found->second.fPurgeable) {
    effhandle(found->second.fHandle);
    fResMap.erase(found);
    return;
  }
  // When SetData fails, fLoaded keeps its previous value.
  if (found->second.SetData(data, size) == 0) found->second.fLoaded = true;
}

void CPseudoResStrata::_DisposeDataInMap(uint32_t type, int32_t id) {
  auto found = fResMap.find({type, id});
  if (found == fResMap.end()) return;
  effhandle(found->second.fHandle);
  fResMap.erase(found);
}

// erase returns the next iterator, so the loop can go on after each removal.
void CPseudoResStrata::_DisposeDataInMap(uint32_t type) {
  for (auto it = fResMap.begin(); it != fResMap.end();) {
    if (it->first.type != type) {
      ++it;
      continue;
    }
    effhandle(it->second.fHandle);
    it = fResMap.erase(it);
  }
}

// The handles stay, but GetRes then reloads them from the records, and _LoadResInMap copies the
// data into those same handles.
void CPseudoResStrata::_InvalidateDataInMap(uint32_t type) {
  for (auto& [key, entry] : fResMap)
    if (key.type == type) entry.fLoaded = false;
}

// Frees purgeable entries until at least bytes have been freed or none is left, and returns the
// total freed. For example, asked for 100 with purgeable sizes 60 and 70, it frees both and
// returns 130.
int32_t CPseudoResStrata::LibereRes(int32_t bytes, int32_t) {
  Locker lock(fLock);
  int32_t total = 0;
  bool freed = true;
  while (freed && total < bytes) {
    freed = false;
    for (auto it = fResMap.begin(); it != fResMap.end(); ++it) {
      // Entries that are not purgeable, or that have no handle, are never freed here.
      if (!it->second.fPurgeable || !it->second.fHandle) continue;
      total += int32_t(gethsize(it->second.fHandle));
      effhandle(it->second.fHandle);
      fResMap.erase(it);
      freed = true;
      // erase invalidates the iterator, so the scan starts again from the beginning after each
      // removal.
      break;
    }
  }
  return total;
}

// ------------------------------------------------------------------------------------------------
// Reading one resource

char** CPseudoResStrata::GetRes(uint32_t type, int32_t id, int16_t* outErr) {
  Locker lock(fLock);
  auto found = fResMap.find({type, id});
  if (found != fResMap.end() && found->second.fLoaded && found->second.fHandle) {
    if (outErr) *outErr = 0;
    return found->second.fHandle;
  }
  auto record = AdoptRef(_LoadRecord(type, id, true));
  char** handle = nullptr;
  int16_t error = record ? _LoadResInMap(record.Get(), &handle) : kResErrNotFound;
  if (outErr) *outErr = error;
  return error != 0 ? nullptr : handle;
}

// Data taken from the map has already gone through _LoadResInMap's conversion, so no swap is asked
// for. Data read from the record asks for a swap when its little-endian field is false.
int16_t CPseudoResStrata::GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out, bool* outNeedsSwap) {
  Locker lock(fLock);
  auto found = fResMap.find({type, id});
  if (found != fResMap.end() && found->second.fLoaded && found->second.fHandle) {
    char** handle = found->second.fHandle;
    out.SetSize(kelp::VSize(gethsize(handle)));
    out.PutData(*handle, kelp::VSize(gethsize(handle)));
    if (outNeedsSwap) *outNeedsSwap = false;
    return 0;
  }
  auto record = AdoptRef(_LoadRecord(type, id, true));
  if (!record) return kResErrNotFound;
  bool littleEndian = record->GetBoolean(kResFieldLittleEndian);
  VError error = kelp::VE_OK;
  record->GetBlob(kResFieldData, out, &error, engineFlag);
  if (outNeedsSwap) *outNeedsSwap = !littleEndian;
  // A memory error is kept apart from other failures, and a null blob gives kResErrNoData.
  if (error == kelp::VE_MEMORY_FULL) return kResErrMemory;
  if (error != kelp::VE_OK) return kResErrFailed;
  if (out.IsNull()) return kResErrNoData;
  return 0;
}

// Runs functor on the resource's bytes. A loaded map entry is used first. A little-endian record
// hands its field's blob over directly. Any other record is first loaded and converted into the
// map.
int16_t CPseudoResStrata::ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) {
  // Read-only containers refuse this before taking the lock.
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  auto applyMap = [&](char** handle) {
    kelp::VBlobWithPtr blob(*handle, kelp::VSize(gethsize(handle)));
    functor(this, type, id, blob);
    return int16_t(0);
  };
  auto found = fResMap.find({type, id});
  if (found != fResMap.end() && found->second.fLoaded && found->second.fHandle) return applyMap(found->second.fHandle);
  auto record = AdoptRef(_LoadRecord(type, id, true));
  if (!record) return kResErrNotFound;
  if (record->GetBoolean(kResFieldLittleEndian)) {
    kelp::VValueSingle* value = record->GetFieldValue(kResFieldData);
    if (!value || value->GetValueKind() != kelp::VK_BLOB) return kResErrNotFound;
    if (value->IsNull()) return kResErrNoData;
    functor(this, type, id, static_cast<const kelp::VBlob&>(*value));
    return 0;
  }
  char** handle = nullptr;
  if (int16_t error = _LoadResInMap(record.Get(), &handle); error != 0) return error;
  return applyMap(handle);
}

// Loads the resource into the map as a side effect. The size is 0 when it is missing or cannot be
// loaded.
int32_t CPseudoResStrata::GetResSize(uint32_t type, int32_t id) {
  Locker lock(fLock);
  char** handle = GetRes(type, id, nullptr);
  return handle ? int32_t(gethsize(handle)) : 0;
}

// A missing record clears out and returns kResErrNotFound.
int16_t CPseudoResStrata::GetResName(uint32_t type, int32_t id, VString& out) {
  Locker lock(fLock);
  auto record = AdoptRef(_LoadRecord(type, id, true));
  if (!record) {
    out.Clear();
    return kResErrNotFound;
  }
  record->GetString(kResFieldName, out);
  return 0;
}

int16_t CPseudoResStrata::GetResStamp(uint32_t type, int32_t id, uint32_t& out) {
  // out is cleared before the lock, so it reads 0 on every failure.
  out = 0;
  Locker lock(fLock);
  auto record = AdoptRef(_LoadRecord(type, id, true));
  if (!record) return kResErrNotFound;
  out = uint32_t(record->GetLong(kResFieldStamp));
  return 0;
}

bool CPseudoResStrata::GetResModificationTime(uint32_t type, int32_t id, VTime& out) {
  Locker lock(fLock);
  auto record = AdoptRef(_LoadRecord(type, id, true));
  if (!record) return false;
  record->GetTime(kResFieldTime, out);
  return true;
}

// Checks only that a record exists; no data is loaded.
bool CPseudoResStrata::FindID(uint32_t type, int32_t id) {
  Locker lock(fLock);
  return _GetRecordID(type, id) >= 0;
}

// Looks only in the map, without loading, so the handle returned may hold data marked not loaded.
char** CPseudoResStrata::GetResConnect(uint32_t type, int32_t id) {
  Locker lock(fLock);
  auto found = fResMap.find({type, id});
  return found == fResMap.end() ? nullptr : found->second.fHandle;
}

bool CPseudoResStrata::FindRes(char** handle) {
  Locker lock(fLock);
  return _FindHandle(handle) != fResMap.end();
}

bool CPseudoResStrata::GetResInfo(char** handle, int32_t* outID, uint32_t* outType) {
  Locker lock(fLock);
  auto found = _FindHandle(handle);
  if (found == fResMap.end()) return false;
  if (outID) *outID = found->first.id;
  if (outType) *outType = found->first.type;
  return true;
}

// Copies the record's current bytes into the entry's own handle, so anyone holding that handle
// sees them. It returns false when there is no entry, no record or no blob.
bool CPseudoResStrata::ReloadRes(char** handle) {
  Locker lock(fLock);
  auto found = _FindHandle(handle);
  if (found == fResMap.end()) return false;
  auto record = AdoptRef(_LoadRecord(found->first.type, found->first.id, true));
  std::vector<uint8_t> bytes;
  if (!record || !ReadBlob(record.Get(), kResFieldData, bytes)) return false;
  if (found->second.SetData(bytes.data(), int32_t(bytes.size())) != 0) return false;
  found->second.fLoaded = true;
  return true;
}

// These answers are fixed for this container.
bool CPseudoResStrata::IsCrypted(char**) { return false; }
bool CPseudoResStrata::WasPurgeable(char**) { return false; }
int16_t CPseudoResStrata::GetIndResAttributes(uint32_t, int32_t, int32_t*) { return 0; }

// Only handles held in the map are accepted. Actions other than the six listed return true and do
// nothing.
bool CPseudoResStrata::ActionRes(char** handle, int16_t action) {
  {
    Locker lock(fLock);
    auto found = _FindHandle(handle);
    if (found == fResMap.end()) return false;
    switch (action) {
      case kResActionLock: wlock(handle); return true;
      case kResActionUnlock: wunlock(handle); return true;
      case kResActionPurge: found->second.fPurgeable = true; return true;
      case kResActionUnpurge: found->second.fPurgeable = false; return true;
      // Detaching erases the entry without freeing the handle, so this object no longer frees it.
      case kResActionDetach: fResMap.erase(found); return true;
      case kResActionWrite: break;
      default: return true;
    }
  }
  // WriteResource takes the lock itself and sends its notification outside it, so it runs after
  // the locked block has ended.
  return WriteResource(handle) == 0;
}

// Changes the purgeable flag of an entry already in the map; no record is read.
int16_t CPseudoResStrata::SetPurgeable(uint32_t type, int32_t id, bool purgeable) {
  Locker lock(fLock);
  auto found = fResMap.find({type, id});
  if (found == fResMap.end()) return kResErrNotFound;
  found->second.fPurgeable = purgeable;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Adding and writing

int16_t CPseudoResStrata::AddResDataNoNotify(VQ7ServerUser*, const void* data, int32_t size, char** handle,
                                             uint32_t type, int32_t id, const VResourceInfo& info, uint32_t* outStamp,
                                             bool) {
  // Writes the resource without notifying the manager. The stamp is taken before the write, so it
  // is used up even when the write fails, and outStamp receives it in every case after the
  // read-only check.
  if (outStamp) *outStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  // A resource of a type not seen yet changes the type list too.
  _ModifForKind(type, fTypeListCache && std::find(fTypeListCache->begin(), fTypeListCache->end(), type) ==
                                           fTypeListCache->end());
  uint32_t stamp = ++fDatabaseStamp;
  int16_t error = _AddResource(type, id, kWriteData, data, size, info, stamp);
  if (error == 0) {
    // A given handle is adopted by the map. Otherwise the bytes are copied into an existing entry,
    // if any.
    if (handle)
      _SetHandleInMap(handle, type, id);
    else
      _SetDataInMap(data, size, type, id);
  }
  if (outStamp) *outStamp = stamp;
  return error;
}

// Writes the handle's whole contents under type and id, using the current information when info is
// null, and notifies the manager only on success.
int16_t CPseudoResStrata::AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag) {
  if (fReadOnly) return kResErrReadOnly;
  if (!handle) return kResErrFailed;
  VResourceInfo now(true);
  uint32_t stamp = 0;
  int16_t error = AddResDataNoNotify(nullptr, *handle, int32_t(gethsize(handle)), handle, type, id, info ? *info : now,
                                     &stamp, flag);
  if (error == 0) CPseudoResManager::NotifyResChanged(type, id, kResChangeAdded);
  return error;
}

int16_t CPseudoResStrata::AddResData(const void* data, int32_t size, uint32_t type, int32_t id,
                                     const VResourceInfo* info, uint32_t* outStamp, bool flag) {
  if (outStamp) *outStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  VResourceInfo now(true);
  int16_t error = AddResDataNoNotify(nullptr, data, size, nullptr, type, id, info ? *info : now, outStamp, flag);
  if (error == 0) CPseudoResManager::NotifyResChanged(type, id, kResChangeAdded);
  return error;
}

// The handle must be in the map. Its contents are written to the existing record with a new stamp
// and the current time, and the notification is sent after the lock is released.
int16_t CPseudoResStrata::WriteResource(char** handle) {
  if (fReadOnly) return kResErrReadOnly;
  uint32_t type = 0;
  int32_t id = 0;
  {
    Locker lock(fLock);
    auto found = _FindHandle(handle);
    if (found == fResMap.end()) return kResErrNotFound;
    type = found->first.type;
    id = found->first.id;
    auto record = AdoptRef(_LoadRecord(type, id, false));
    if (!record || record->IsReadOnly()) return kResErrFailed;
    record->SetBlob(kResFieldData, *handle, kelp::VSize(gethsize(handle)));
    record->SetBoolean(kResFieldLittleEndian, true);
    // The stamp is advanced before the save, so a failed save still uses one up.
    record->SetLong(kResFieldStamp, sLONG(++fDatabaseStamp));
    record->SetTime(kResFieldTime, VTime::Now());
    if (!_SaveRecord(record.Get())) return kResErrFailed;
    found->second.fLoaded = true;
  }
  CPseudoResManager::NotifyResChanged(type, id, kResChangeData);
  return 0;
}

int16_t CPseudoResStrata::WriteResourceData(uint32_t type, int32_t id, const void* data, int32_t size,
                                            uint32_t* outStamp) {
  return WriteResourceDataAndGetInfo(type, id, data, size, nullptr, outStamp, nullptr);
}

// On success, outInfo receives the record's name and the new modification time, then the manager
// is notified.
int16_t CPseudoResStrata::WriteResourceDataAndGetInfo(uint32_t type, int32_t id, const void* data, int32_t size,
                                                      uint32_t* outOldStamp, uint32_t* outNewStamp,
                                                      VResourceInfo* outInfo) {
  VTime time;
  VString name;
  int16_t error = WriteResourceDataAndGetInfoNoNotify(nullptr, type, id, data, size, outOldStamp, outNewStamp, &time,
                                                      &name);
  if (error != 0) return error;
  if (outInfo) {
    outInfo->SetName(name);
    outInfo->SetModificationTime(time);
  }
  CPseudoResManager::NotifyResChanged(type, id, kResChangeData);
  return 0;
}

// Only an existing record is rewritten; none is created. outOldStamp gets the stamp from before
// the write, and the map is updated only after a successful save.
int16_t CPseudoResStrata::WriteResourceDataAndGetInfoNoNotify(VQ7ServerUser*, uint32_t type, int32_t id,
                                                              const void* data, int32_t size, uint32_t* outOldStamp,
                                                              uint32_t* outNewStamp, VTime* outTime, VString* outName) {
  if (outNewStamp) *outNewStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  auto record = AdoptRef(_LoadRecord(type, id, false));
  if (!record) return kResErrNotFound;
  if (outOldStamp) *outOldStamp = uint32_t(record->GetLong(kResFieldStamp));
  VTime now = VTime::Now();
  uint32_t stamp = ++fDatabaseStamp;
  record->SetBlob(kResFieldData, data, kelp::VSize(size > 0 ? size : 0));
  record->SetBoolean(kResFieldLittleEndian, true);
  record->SetTime(kResFieldTime, now);
  record->SetLong(kResFieldStamp, sLONG(stamp));
  if (outTime) *outTime = now;
  if (outName) record->GetString(kResFieldName, *outName);
  // The read-only check comes after the fields are set, so a read-only record fails here without
  // being saved.
  if (record->IsReadOnly() || !_SaveRecord(record.Get())) return kResErrFailed;
  _SetDataInMap(data, size, type, id);
  if (outNewStamp) *outNewStamp = stamp;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Renaming and removing

int16_t CPseudoResStrata::SetResName(uint32_t type, int32_t id, const VString& name) {
  return SetResNameAndGetStamp(type, id, name, nullptr);
}

int16_t CPseudoResStrata::SetResNameAndGetStamp(uint32_t type, int32_t id, const VString& name, uint32_t* outStamp) {
  int16_t error = SetResNameAndGetStampNoNotify(nullptr, type, id, name, outStamp);
  if (error == 0) CPseudoResManager::NotifyResChanged(type, id, kResChangeName);
  return error;
}

int16_t CPseudoResStrata::SetResNameAndGetStampNoNotify(VQ7ServerUser*, uint32_t type, int32_t id, const VString& name,
                                                        uint32_t* outStamp) {
  if (outStamp) *outStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  auto record = AdoptRef(_LoadRecord(type, id, false));
  if (!record) return kResErrNotFound;
  // The rename commits its stamp to fDatabaseStamp only after a successful save, unlike the data
  // writes, which advance it first.
  uint32_t stamp = fDatabaseStamp + 1;
  record->SetString(kResFieldName, name);
  record->SetLong(kResFieldStamp, sLONG(stamp));
  if (record->IsReadOnly() || !_SaveRecord(record.Get())) return kResErrFailed;
  fDatabaseStamp = stamp;
  if (outStamp) *outStamp = stamp;
  return 0;
}

int16_t CPseudoResStrata::RemoveResource(uint32_t type, int32_t id) {
  uint32_t stamp = 0;
  int16_t error = RemoveResourceAndGetStampNoNotify(nullptr, type, id, &stamp);
  if (error == 0) CPseudoResManager::NotifyResChanged(type, id, kResChangeRemoved);
  return error;
}

int16_t CPseudoResStrata::RemoveResourceAndGetStampNoNotify(VQ7ServerUser*, uint32_t type, int32_t id,
                                                            uint32_t* outStamp) {
  if (outStamp) *outStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  // The type list is always dropped, since this may remove the type's last record.
  _ModifForKind(type, true);
  sLONG8 recordID = _GetRecordID(type, id);
  if (recordID < 0) return kResErrNotFound;
  int16_t result = kResErrFailed;
  if (fResourcesTable->DeleteRecord(recordID, fContext) == kelp::VE_OK) {
    uint32_t stamp = ++fDatabaseStamp;
    // The deletion is recorded with its type, id and the new stamp, for GetDeletions and the
    // deletions record written at close.
    _RegisterDeletion({type, uint32_t(id), stamp});
    if (outStamp) *outStamp = stamp;
    result = 0;
  }
  // The map entry is freed even when the record could not be deleted.
  _DisposeDataInMap(type, id);
  return result;
}

int16_t CPseudoResStrata::RemoveResources(uint32_t type) {
  uint32_t stamp = 0;
  int16_t error = RemoveResourcesAndGetStampNoNotify(nullptr, type, &stamp);
  if (error == 0) CPseudoResManager::NotifyResChanged(type, 0, kResChangeTypeRemoved);
  return error;
}

// A whole-type removal is recorded with type 0 and the removed type in the id slot.
// RemoveResources notifies with id 0.
int16_t CPseudoResStrata::RemoveResourcesAndGetStampNoNotify(VQ7ServerUser*, uint32_t type, uint32_t* outStamp) {
  if (outStamp) *outStamp = 0;
  if (fReadOnly) return kResErrReadOnly;
  Locker lock(fLock);
  _ModifForKind(type, true);
  auto selection = AdoptRef(_SelectType(type));
  if (!selection) return kResErrNotFound;
  int16_t result = kResErrFailed;
  if (selection->DeleteRecords(fContext, nullptr, nullptr) == kelp::VE_OK) {
    uint32_t stamp = ++fDatabaseStamp;
    _RegisterDeletion({0, type, stamp});
    if (outStamp) *outStamp = stamp;
    result = 0;
  }
  _DisposeDataInMap(type);
  return result;
}

// Deletes every record of the table, markers and deletions records included. It does not touch the
// caches, the map, the stamp or the deletions list.
bool CPseudoResStrata::RemoveAll() {
  if (fReadOnly) return false;
  Locker lock(fLock);
  if (!fResourcesTable || !fContext) return false;
  auto all = AdoptRef(fResourcesTable->SelectAllRecords(fContext));
  return all && all->DeleteRecords(fContext, nullptr, nullptr) == kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Duplicates

void CPseudoResStrata::CheckDuplicateResources(const std::set<uint32_t>& renumberTypes,
                                               std::vector<std::pair<uint32_t, int32_t>>& out) {
  out.clear();
  Locker lock(fLock);
  if (!fResourcesTable || !fContext) return;
  auto all = AdoptRef(fResourcesTable->SelectAllRecords(fContext));
  auto criteria = AdoptRef(fResourcesTable->NewSortingCriteria());
  if (!all || !criteria) return;
  criteria->AddCriteriaByNumber(kResFieldType, true);
  criteria->AddCriteriaByNumber(kResFieldID, true);
  criteria->AddCriteriaByNumber(kResFieldStamp, false);
  if (!all->SortSelection(criteria.Get(), nullptr, fContext)) return;
  bool hasPrevious = false;
  uint32_t previousType = 0;
  int32_t previousID = 0;
  sLONG8 count = all->CountRecordsInSelection(fContext);
  for (sLONG8 position = 1; position <= count; ++position) {
    auto record = AdoptRef(all->LoadSelectedRecord(position, kStrataLoad_Write, fContext));
    if (!record) continue;
    auto type = uint32_t(record->GetLong(kResFieldType));
    int32_t id = record->GetLong(kResFieldID);
    // Three copies of one type and id add that pair to out twice.
    if (hasPrevious && type == previousType && id == previousID) {
      out.emplace_back(type, id);
      if (!fReadOnly) {
        // Duplicates of a type in renumberTypes get a fresh id; any other duplicate is deleted. A
        // read-only container only reports them.
        if (renumberTypes.count(type)) {
          int16_t error = 0;
          // _UniqueID32 reserves each id it gives, so two duplicates of one type get different ids
          // even before the first is saved.
          int32_t newID = _UniqueID32(type, &error);
          if (error == 0 && record->SetLong(kResFieldID, newID) == kelp::VE_OK) _SaveRecord(record.Get());
        } else {
          record->Delete();
        }
      }
      continue;
    }
    hasPrevious = true;
    previousType = type;
    previousID = id;
  }
  // Any change to types or ids drops both cached lists.
  if (!out.empty()) _ModifForKind(0, true);
  // With the duplicates gone, the unique type-and-id index can now be built.
  if (!fReadOnly && !out.empty()) _CreateIndexes();
}

// ------------------------------------------------------------------------------------------------
// Collections

VCollection_sLONG::VCollection_sLONG(CStrataTable* table, sLONG field)
    : fField(table ? table->RetainNthField(field) : nullptr) {}

// Releases the field retained by the constructor.
VCollection_sLONG::~VCollection_sLONG() {
  if (fField) fField->Release();
}

// Resizes the value list, with new rows set to 0. With clear set, every row is 0. An allocation
// failure is reported as VE_MEMORY_FULL.
VError VCollection_sLONG::SetCollectionSize(sLONG8 n, bool clear) {
  try {
    if (clear) fValues.clear();
    fValues.resize(size_t(n < 0 ? 0 : n), 0);
  } catch (...) {
    return kelp::VE_MEMORY_FULL;
  }
  return kelp::VE_OK;
}

// The same id field serves for every column number.
CStrataField* VCollection_sLONG::GetColumnRef(sLONG) const { return fField; }

void VCollection_sLONG::GetColumnAttributeRef(sLONG, VString& out) const { out.Clear(); }

// Rows are one-based: row 1 goes to fValues[0]. A row outside the current size is rejected.
VError VCollection_sLONG::SetNthElement(sLONG8 row, sLONG, const kelp::VValueSingle& value) {
  if (row < 1 || row > sLONG8(fValues.size())) return kelp::VE_UNIMPLEMENTED;
  fValues[size_t(row - 1)] = value.GetLong();
  return kelp::VE_OK;
}

// No element is ever supplied, so this collection only receives values.
VError VCollection_sLONG::GetNthElement(sLONG8, sLONG, const kelp::VValueSingle*& outValue, bool& outOwned) const {
  outValue = nullptr;
  outOwned = false;
  return kelp::VE_MEMORY_FULL;
}

// Appending is refused; the collection has to be sized with SetCollectionSize and then filled by
// row.
VError VCollection_sLONG::AddOneElement(sLONG, const kelp::VValueSingle&) { return kelp::VE_MEMORY_FULL; }


// Writes into the vector it was given, which GetTypeList owns. The clear flag is ignored, so
// values already in the first n rows are kept.
VError SimpleLongCollection::SetCollectionSize(sLONG8 n, bool) {
  if (!fValues) return kelp::VE_UNIMPLEMENTED;
  try {
    fValues->resize(size_t(n < 0 ? 0 : n), 0);
  } catch (...) {
    return kelp::VE_UNIMPLEMENTED;
  }
  return kelp::VE_OK;
}

// Rows are one-based, and each value is stored as uint32_t.
VError SimpleLongCollection::SetNthElement(sLONG8 row, sLONG, const kelp::VValueSingle& value) {
  if (!fValues || row < 1 || row > sLONG8(fValues->size())) return kelp::VE_UNIMPLEMENTED;
  (*fValues)[size_t(row - 1)] = uint32_t(value.GetLong());
  return kelp::VE_OK;
}

// Returns no element, but with VE_OK.
VError SimpleLongCollection::GetNthElement(sLONG8, sLONG, const kelp::VValueSingle*& outValue, bool& outOwned) const {
  outValue = nullptr;
  outOwned = false;
  return kelp::VE_OK;
}

// Appends to the vector, past any rows already sized.
VError SimpleLongCollection::AddOneElement(sLONG, const kelp::VValueSingle& value) {
  if (!fValues) return kelp::VE_UNIMPLEMENTED;
  fValues->push_back(uint32_t(value.GetLong()));
  return kelp::VE_OK;
}

// Neither writing to nor reading from a stream is supported; both return the strata error 1091.
VError VLongColumnCollection::PutInto(kelp::VStream*) const { return MakeStrataError(1091); }
VError VLongColumnCollection::GetFrom(kelp::VStream*) { return MakeStrataError(1091); }
