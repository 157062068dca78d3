// CPseudoResStrata: the type, id, name and resource lists, indexed access, counts and free ids.
#include <algorithm>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/pseudo_res_strata.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Each entry of the list built by GetResNameList is 32 bytes, filled by ToPascal32: one length
// byte and up to 31 bytes of text.
constexpr sLONG kNameEntrySize = 32;
// Each entry of the list built by GetResList is 20 bytes. Only the first 8 are written here: the
// type at offset 0 and the id at offset 4.
constexpr sLONG kResListEntrySize = 20;

using kelp::AdoptRef;

// A length byte and at most 31 bytes of the text in the legacy 8-bit set (Latin-1 here; characters
// outside it become '?').
void ToPascal32(const VString& text, uint8_t* out) {
  // The entry is zeroed first so that the bytes after the text are 0. For example, "abc" becomes
  // 3, 'a', 'b', 'c' followed by 28 zero bytes.
  std::memset(out, 0, kNameEntrySize);
  uint8_t length = 0;
  // The loop stops after 31 characters, so a longer name is cut off rather than overflowing the
  // 32-byte entry.
  for (kelp::VIndex i = 0; i < text.GetLength() && length < kNameEntrySize - 1; ++i) {
    kelp::UniChar c = text[i];
    // A code unit below 256 is stored as that byte; any other becomes '?'.
    out[1 + length++] = c < 256 ? uint8_t(c) : uint8_t('?');
  }
  // The length byte is written last, once the number of copied characters is known. It is never
  // more than 31.
  out[0] = length;
}

}  // namespace

// Drops the cached lists so that the next GetIndTyp or GetIndResID rebuilds them. The type list
// goes only when the set of types changed. The id list goes when it was built for this type, or
// when the types changed, whatever type it holds.
void CPseudoResStrata::_ModifForKind(uint32_t type, bool typesChanged) {
  if (typesChanged) fTypeListCache.reset();
  if (fIDListCache && (fIDListType == type || typesChanged)) fIDListCache.reset();
}

// ------------------------------------------------------------------------------------------------
// Types

std::vector<uint32_t>* CPseudoResStrata::GetTypeList() {
  // fLock is held for the whole query.
  Locker lock(fLock);
  // Without a table or a context the result is null. CompteTypes turns that into 0 and GetIndTyp
  // into kResNoType.
  if (!fResourcesTable || !fContext) return nullptr;
  auto all = AdoptRef(fResourcesTable->SelectAllRecords(fContext));
  if (!all) return nullptr;
  auto types = std::make_unique<std::vector<uint32_t>>();
  // An empty table gives an empty, non-null list, so callers can tell "no types" apart from a
  // failure.
  if (all->IsEmpty()) return types.release();
  auto field = AdoptRef(fResourcesTable->RetainNthField(kResFieldType));
  // The collection writes the distinct values straight into the vector through
  // SimpleLongCollection::SetCollectionSize, SetNthElement and AddOneElement.
  SimpleLongCollection collection(types.get(), field.Get());
  // On failure the unique_ptr frees the partial vector. On success the caller owns the returned
  // vector and must delete it.
  if (all->GetDistinctValues(1, collection, fContext) != kelp::VE_OK) return nullptr;
  return types.release();
}

// Builds a fresh list on every call rather than using fTypeListCache, then frees it. The count is
// 0 when the list cannot be built.
int32_t CPseudoResStrata::CompteTypes() {
  std::unique_ptr<std::vector<uint32_t>> types(GetTypeList());
  return types ? int32_t(types->size()) : 0;
}

// The index is one-based over the cached distinct types. With types {A, B, C}, index 1 gives A,
// while index 0 or 4 gives kResNoType.
uint32_t CPseudoResStrata::GetIndTyp(int16_t index) {
  Locker lock(fLock);
  // When GetTypeList fails the cache stays null, so every later call tries again.
  if (!fTypeListCache) fTypeListCache.reset(GetTypeList());
  if (!fTypeListCache || index < 1 || size_t(index) > fTypeListCache->size()) return kResNoType;
  return (*fTypeListCache)[size_t(index) - 1];
}

// ------------------------------------------------------------------------------------------------
// Ids

std::vector<uint32_t>* CPseudoResStrata::GetResIDList(uint32_t type) {
  Locker lock(fLock);
  // Selects every record whose type field equals type.
  auto selection = AdoptRef(_SelectType(type));
  if (!selection) return nullptr;
  auto ids = std::make_unique<std::vector<uint32_t>>();
  sLONG8 count = selection->CountRecordsInSelection(fContext);
  // The count is only a capacity hint. A record that cannot be loaded is skipped, so the list can
  // be shorter than the selection.
  ids->reserve(size_t(count));
  for (sLONG8 position = 1; position <= count; ++position) {
    auto record = AdoptRef(selection->LoadSelectedRecord(position, kStrataLoad_ReadOnly, fContext, true, 0));
    // The signed id field is stored as uint32_t. GetIndResID casts it back to int32_t.
    if (record) ids->push_back(uint32_t(record->GetLong(kResFieldID)));
  }
  // The caller owns the returned vector. GetIndResID keeps it in fIDListCache.
  return ids.release();
}

// Appends the ids of type to out without clearing it first, reading the whole id column in one
// DataToArrays pass instead of loading each record.
int16_t CPseudoResStrata::GetResIDList(uint32_t type, std::vector<int32_t>& out) {
  Locker lock(fLock);
  auto selection = AdoptRef(_SelectType(type));
  if (!selection) return kResErrFailed;
  VCollection_sLONG collection(fResourcesTable, kResFieldID);
  // The row range is zero-based and inclusive, from row 0 to the selection's count minus one.
  selection->DataToArrays(collection, fContext, 0, selection->CountRecordsInSelection(fContext) - 1);
  const std::vector<int32_t>& values = collection.GetValues();
  out.insert(out.end(), values.begin(), values.end());
  return 0;
}

// A stamp of 0 means "since the beginning" and falls through to the plain id list of the type. Any
// other stamp keeps only records written after it.
int16_t CPseudoResStrata::GetResIDListGreaterStamp(uint32_t type, uint32_t stamp, std::vector<int32_t>& out) {
  if (stamp == 0) return GetResIDList(type, out);
  Locker lock(fLock);
  kelp::VLong after{sLONG(stamp)};
  // Field 1 = type and field 1 != 1 (the markers) and field 5 > stamp.
  auto query = AdoptRef(fResourcesTable ? fResourcesTable->NewQuery() : nullptr);
  // Without a table or a query this returns 0 and leaves out unchanged.
  if (!query) return 0;
  // The three criteria are chained with AND: type equal to type, type not the markers type, and
  // stamp greater than stamp.
  query->AddCriteriaByNumber(1, kResFieldType, kResCompareEqual, kelp::VLong(sLONG(type)));
  query->AddLogicalOperator(kResQueryAnd);
  query->AddCriteriaByNumber(1, kResFieldType, kResCompareNotEqual, kelp::VLong(sLONG(kResMarkersType)));
  query->AddLogicalOperator(kResQueryAnd);
  query->AddCriteriaByNumber(1, kResFieldStamp, kResCompareGreater, after);
  auto selection = AdoptRef(fResourcesTable->ExecuteQuery(query.Get(), fContext, nullptr, nullptr, 0));
  if (!selection) return 0;
  VCollection_sLONG collection(fResourcesTable, kResFieldID);
  selection->DataToArrays(collection, fContext, 0, selection->CountRecordsInSelection(fContext) - 1);
  out.insert(out.end(), collection.GetValues().begin(), collection.GetValues().end());
  return 0;
}

// Caches the id list of one type at a time, so asking for another type rebuilds it. The index is
// one-based: with ids [128, 130], index 2 gives 130, and index 3 sets *outID to 0 and returns
// kResErrNotFound.
int16_t CPseudoResStrata::GetIndResID(uint32_t type, int32_t index, int32_t* outID) {
  Locker lock(fLock);
  if (!fIDListCache || fIDListType != type) {
    // fIDListType is set even when the list cannot be built. The null cache still forces a rebuild
    // on the next call.
    fIDListCache.reset(GetResIDList(type));
    fIDListType = type;
  }
  if (!fIDListCache || index < 1 || size_t(index) > fIDListCache->size()) {
    if (outID) *outID = 0;
    return kResErrNotFound;
  }
  if (outID) *outID = int32_t((*fIDListCache)[size_t(index) - 1]);
  return 0;
}

// GetIndResID and GetRes take fLock again on the same thread while it is already held here, so the
// lock has to be re-entrant.
char** CPseudoResStrata::GetIndRes(uint32_t type, int32_t index) {
  Locker lock(fLock);
  int32_t id = 0;
  if (GetIndResID(type, index, &id) != 0) return nullptr;
  // The returned handle belongs to the entry in fResMap and is freed by the destructor or the
  // removal methods.
  return GetRes(type, id, nullptr);
}

// Looks up the id by exact name within type. Zero matches or more than one match both give 0, and
// the id is narrowed to 16 bits.
int16_t CPseudoResStrata::GetResID(uint32_t type, const VString& name) {
  Locker lock(fLock);
  kelp::VStringValue wanted(name);
  auto selection = AdoptRef(_Query({{kResFieldType, type}}, kResQueryAnd, &wanted, kResFieldName, kResCompareEqual));
  if (!selection || selection->CountRecordsInSelection(fContext) != 1) return 0;
  // The single record of the selection is position 1.
  auto record = AdoptRef(selection->LoadSelectedRecord(1, kStrataLoad_Write, fContext, true, 0));
  return record ? int16_t(record->GetLong(kResFieldID)) : 0;
}

// ------------------------------------------------------------------------------------------------
// Lists for callers

char** CPseudoResStrata::GetResNameList(uint32_t type) {
  Locker lock(fLock);
  auto selection = AdoptRef(_SelectType(type));
  if (!selection) return nullptr;
  std::vector<uint8_t> entries;
  sLONG8 count = selection->CountRecordsInSelection(fContext);
  for (sLONG8 position = 1; position <= count; ++position) {
    auto record = AdoptRef(selection->LoadSelectedRecord(position, kStrataLoad_ReadOnly, fContext, true, 0));
    // A record that cannot be loaded abandons the whole list and returns null, not a partial one.
    if (!record) return nullptr;
    kelp::VValueSingle* value = record->GetFieldValue(kResFieldName);
    if (!value || value->IsNull()) continue;
    VString name;
    value->GetString(name);
    if (name.IsEmpty()) continue;
    entries.resize(entries.size() + kNameEntrySize);
    ToPascal32(name, &entries[entries.size() - kNameEntrySize]);
  }
  // A handle is allocated even when no name qualifies, giving a zero-size handle rather than null.
  // The caller owns it.
  char** handle = nouvhandle(int64_t(entries.size()));
  if (handle && !entries.empty()) std::memcpy(*handle, entries.data(), entries.size());
  return handle;
}

// CountRes() counts every record of the table, whatever its type, and the handle is sized from
// that. The loop then fills the entries type by type, in id-list order.
char** CPseudoResStrata::GetResList() {
  Locker lock(fLock);
  int32_t count = CountRes();
  char** handle = nouvhandle(int64_t(count) * kResListEntrySize, 0);
  if (!handle) return nullptr;
  std::unique_ptr<std::vector<uint32_t>> types(GetTypeList());
  int32_t at = 0;
  // A null type list iterates an empty temporary vector, so the handle comes back with no entry
  // written.
  for (uint32_t type : types ? *types : std::vector<uint32_t>()) {
    std::unique_ptr<std::vector<uint32_t>> ids(GetResIDList(type));
    if (!ids) continue;
    for (uint32_t id : *ids) {
      // This guard stops the writes at the handle's size if the lists hold more ids than the
      // count.
      if (at >= count) break;
      // Type and id are copied as four bytes each, in host order.
      std::memcpy(*handle + at * kResListEntrySize, &type, 4);
      std::memcpy(*handle + at * kResListEntrySize + 4, &id, 4);
      ++at;
    }
  }
  return handle;
}

// ------------------------------------------------------------------------------------------------
// Counts

int32_t CPseudoResStrata::CountRes() {
  // Counts every record of the table, including the markers and deletions records, not the
  // resources of one type.
  Locker lock(fLock);
  return fResourcesTable ? int32_t(fResourcesTable->CountRecordsInTable(fContext)) : 0;
}

// Counts only the records whose type field equals type. The result is 0 when the selection fails.
int32_t CPseudoResStrata::CountRes(uint32_t type) {
  Locker lock(fLock);
  auto selection = AdoptRef(_SelectType(type));
  return selection ? int32_t(selection->CountRecordsInSelection(fContext)) : 0;
}

// ------------------------------------------------------------------------------------------------
// Free ids

namespace {

// The ids of a selection sorted by id, read record by record (records that cannot be loaded are
// passed over).
std::vector<int32_t> SortedIDs(CStrataSelection* selection, CStrataBaseContext* context) {
  std::vector<int32_t> ids;
  // Sorting is ascending by id. If the sort fails the result is empty, which UniqueID turns into 1
  // and _UniqueID32 into the first unreserved id from 1 on.
  if (!selection || !selection->SortByFieldNumber(kResFieldID, true, nullptr, context)) return ids;
  sLONG8 count = selection->CountRecordsInSelection(context);
  for (sLONG8 position = 1; position <= count; ++position) {
    auto record = AdoptRef(selection->LoadSelectedRecord(position, kStrataLoad_ReadOnly, context, true, 0));
    // Ids are pushed in the sorted order, so the vector is ascending.
    if (record) ids.push_back(record->GetLong(kResFieldID));
  }
  return ids;
}

}  // namespace

// Looks for the first gap in the positive ids of type. For example, ids [-5, 0, 1, 2, 4] skip to
// the 1, match 1 and 2, and give 3 because 4 is not 3.
int16_t CPseudoResStrata::UniqueID(uint32_t type, int16_t* outErr) {
  Locker lock(fLock);
  auto selection = AdoptRef(_SelectType(type));
  std::vector<int32_t> ids = SortedIDs(selection.Get(), fContext);
  // When no gap is found the result stays at the number of ids plus one. For example, [1, 2, 3]
  // gives 4.
  int16_t result = int16_t(ids.size() + 1);
  size_t p = 0;
  while (p < ids.size() && ids[p] <= 0) ++p;
  for (size_t j = 1; p + j - 1 < ids.size(); ++j) {
    if (ids[p + j - 1] != int32_t(j)) {
      result = int16_t(j);
      break;
    }
  }
  // A type with no records, or a failed sort, gets id 1.
  if (ids.empty()) result = 1;
  // A result of 0 is reported as kResErrNoFreeID.
  if (outErr) *outErr = result == 0 ? kResErrNoFreeID : 0;
  return result;
}

// Takes the lock around _UniqueID32. CheckDuplicateResources calls _UniqueID32 directly because it
// already holds the lock.
int32_t CPseudoResStrata::UniqueID32(uint32_t type, int16_t* outErr) {
  Locker lock(fLock);
  return _UniqueID32(type, outErr);
}

// Remembers each id it hands out in fReservedIDs[type], so repeated calls before the records are
// saved return different ids. For example, with stored ids [1, 2] and nothing reserved, the first
// call gives 3 and the next gives 4.
int32_t CPseudoResStrata::_UniqueID32(uint32_t type, int16_t* outErr) {
  std::set<int32_t>& reserved = fReservedIDs[type];
  auto selection = AdoptRef(_SelectType(type));
  int32_t candidate = 1;
  for (int32_t id : SortedIDs(selection.Get(), fContext)) {
    // An id that is now stored no longer needs to be held in the reserved set.
    reserved.erase(id);
    // A gap before this id is taken only when its candidate is not reserved; otherwise the search
    // jumps past this id. With stored [1, 2, 5] and 3 reserved, the result is 6.
    if (candidate < id) {
      if (!reserved.count(candidate)) break;
      candidate = id + 1;
    } else if (candidate == id) {
      candidate = id + 1;
    }
  }
  // A candidate of 0 is not reserved and is reported as kResErrNoFreeID.
  if (candidate != 0) {
    while (reserved.count(candidate)) ++candidate;
    // The id stays reserved until a later call finds it stored and erases it.
    reserved.insert(candidate);
  }
  if (outErr) *outErr = candidate == 0 ? kResErrNoFreeID : 0;
  return candidate;
}

// Finds the lowest id from 1 that neither type uses, with no reservation. For example, the merged
// sorted ids [1, 2, 2, 4] give 3: 1 and 2 advance the result, the second 2 is equal to nothing
// new, and 4 ends the search.
int32_t CPseudoResStrata::UniqueID32_TwoTypes(uint32_t type1, uint32_t type2, int16_t* outErr) {
  Locker lock(fLock);
  // OR joins the two type criteria, so the selection holds the records of both types.
  auto selection = AdoptRef(_Query({{kResFieldType, type1}, {kResFieldType, type2}}, kResQueryOr));
  int32_t result = 1;
  for (int32_t id : SortedIDs(selection.Get(), fContext)) {
    if (result < id) break;
    if (result == id) ++result;
  }
  if (outErr) *outErr = result == 0 ? kResErrNoFreeID : 0;
  return result;
}
