// Monitored objects, their arrays with the versions of additions and deletions, and the sibling groups.
#include "server/controllers/object_controller.h"

#include <algorithm>
#include <mutex>

#include "platform/basalt/vstream.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/value_controller.h"
#include "server/monitor.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VError;
using kelp::VStream;
using kelp::VString;

namespace {

// The highest object type the factory takes; sCreators has one slot for each type from 0 to this.
constexpr int32_t kLastObjectControllerType = eVOC_Console;

// Guards sCreators; Factory copies a creator under the lock and calls it after the lock is
// released.
std::mutex sFactoryMutex;
VObjectController::Creator sCreators[kLastObjectControllerType + 1];

// Smallest typed item: type and length.
constexpr int32_t kTypedItemHeader = 8;

}  // namespace

// =============================================================================================
// VVersionToIDMultimap

void VVersionToIDMultimap::insert(int64_t version, int32_t id) {
  // fCount follows the multimap's size and is the count that WriteToStream writes.
  fEntries.emplace(version, id);  // after the records of equal version
  ++fCount;
  fChanged = true;
}

// fChanged is set only when records were dropped; clearing an empty map leaves the flag as it was.
void VVersionToIDMultimap::clear() {
  fEntries.clear();
  fChanged = fChanged || fCount != 0;
  fCount = 0;
}

// Walks from the newest version down and stops at the first version not above since; emplace keeps
// the first pair of an ID, so with (5, ID 9) and (8, ID 9) and since 4, out gets 9 mapped to 8.
void VVersionToIDMultimap::GetIDsSinceVersion(int64_t since, std::map<int32_t, int64_t>& out) const {
  for (auto it = fEntries.rbegin(); it != fEntries.rend() && it->first > since; ++it) {
    out.emplace(it->second, it->first);  // the newest version of an ID comes first
  }
}

// Entries are scanned in version order, so with firstOnly only the oldest record of id goes;
// returns whether any record was erased.
bool VVersionToIDMultimap::EraseValue(int32_t id, bool firstOnly) {
  bool erased = false;
  for (auto it = fEntries.begin(); it != fEntries.end();) {
    if (it->second != id) {
      ++it;
      continue;
    }
    it = fEntries.erase(it);
    --fCount;
    fChanged = true;
    erased = true;
    if (firstOnly) break;
  }
  return erased;
}

// For each record of this map up to upTo, one record of the same ID is erased from other; when
// that works the record leaves this map too and its ID goes into removed. E.g. deleted {(4, ID
// 7)}, added {(2, ID 7), (6, ID 7)}, upTo 5, firstOnly: (2, ID 7) leaves added, (4, ID 7) leaves
// deleted, removed is {7}.
void VVersionToIDMultimap::RemoveMatchingValues(int64_t upTo, VVersionToIDMultimap& other,
                                                std::vector<int32_t>& removed, bool firstOnly) {
  if (fEntries.empty() || other.fEntries.empty()) return;
  for (auto it = fEntries.begin(); it != fEntries.end() && it->first <= upTo;) {
    if (!other.EraseValue(it->second, firstOnly)) {
      ++it;
      continue;
    }
    removed.push_back(it->second);
    it = fEntries.erase(it);
    --fCount;
    fChanged = true;
  }
}

// Layout: the count, then for each record an int64 version and an int32 ID, 12 bytes each;
// ReadFromStream bounds its count with that size.
VError VVersionToIDMultimap::WriteToStream(VStream* stream, int32_t /*param*/) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutLong(fCount);
  for (const auto& [version, id] : fEntries) {
    stream->PutLong8(version);
    stream->PutLong(id);
  }
  return stream->GetLastError();
}

VError VVersionToIDMultimap::ReadFromStream(VStream* stream, int32_t /*param*/) {
  if (!stream) return kVE_MonitorNullStreamRead;
  int32_t count = 0;
  // Each record takes 12 bytes, so a count larger than the rest of the stream can hold is refused
  // before any reading.
  if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 12), count)) return err;
  // Records go into a local map so a failure part way leaves this map as it was.
  std::multimap<int64_t, int32_t> entries;
  int64_t last = INT64_MIN;
  for (int32_t i = 0; i < count; ++i) {
    int64_t version = stream->GetLong8();
    int32_t id = stream->GetLong();
    if (VError err = stream->GetLastError()) return err;
    // The writer goes in version order: a version that goes backwards is not one of its streams.
    if (version < last) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
    last = version;
    // Versions arrive in ascending order, so the end is the right hint and records of equal
    // version keep their stream order.
    entries.emplace_hint(entries.end(), version, id);
  }
  fEntries = std::move(entries);
  fCount = count;
  // Marked changed so the next CleanupAddedAndDeletedObjects works through the records just read.
  fChanged = true;
  return kelp::VE_OK;
}

// =============================================================================================
// VObjectController

VObjectController::VObjectController(const VString& name) : fName(name), fID(VQ7Monitor::GetNewID()) {}

// Values go first; an object that is the main of a group dissolves the whole group, a sibling only
// leaves its main's group.
VObjectController::~VObjectController() {
  _RemoveAllValues();
  if (fArray) {
    if (fMainBrother == this) fArray->RemoveSibling(this);
    else if (fMainBrother) fArray->RemoveFromSibling(fMainBrother, this);
  }
  // SetMainBrother retains a main brother other than this object and never retains the object
  // itself, so only the former is released.
  if (fMainBrother != this) kelp::ReleaseRefCountable(fMainBrother);
}

// A type out of range or without a registered creator gives nullptr, which the stream readers take
// as a type to pass over.
VObjectController* VObjectController::Factory(int32_t type) {
  if (type < 0 || type > kLastObjectControllerType) return nullptr;
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(sFactoryMutex);
    creator = sCreators[type];
  }
  return creator ? creator(type) : nullptr;
}

// Returns the creator it replaces so a caller can put it back; a type out of range registers
// nothing and gives nullptr.
VObjectController::Creator VObjectController::SetFactoryCreator(int32_t type, Creator creator) {
  if (type < 0 || type > kLastObjectControllerType) return nullptr;
  std::lock_guard<std::mutex> lock(sFactoryMutex);
  return std::exchange(sCreators[type], std::move(creator));
}

// A value without a name is neither added nor retained. Each added value is retained once and
// listed in order, by name and by ID; a name or ID already present keeps its first entry in those
// maps while the list still takes the new value.
void VObjectController::_AddValue(VValueController* value) {
  if (!value) return;
  VString name;
  value->GetName(name);
  if (name.IsEmpty()) return;
  value->Retain();
  fValues.push_back(value);
  fValuesByName.emplace(name, value);
  fValuesByID.emplace(value->GetID(), value);
  value->SetParentObjectController(this);
  UpdateAddedValueController(value);
}

// Brothers among the values retain each other; their links are cut first so that every value goes.
void VObjectController::_RemoveAllValues() {
  for (VValueController* value : fValues) value->ReleaseRefToMainBrother();
  for (VValueController* value : fValues) {
    value->SetParentObjectController(nullptr);
    value->Release();
  }
  fValues.clear();
  fValuesByName.clear();
  fValuesByID.clear();
}

// The value comes back with an added reference the caller must release; nullptr for an unknown ID.
VValueController* VObjectController::RetainValueControllerWithID(int32_t id) const {
  auto it = fValuesByID.find(id);
  if (it == fValuesByID.end()) return nullptr;
  it->second->Retain();
  return it->second;
}

// The first value of that type in list order, retained for the caller; nullptr when none has it.
VValueController* VObjectController::RetainValueControllerWithType(int32_t type) const {
  for (VValueController* value : fValues) {
    if (value->GetControllerType() == type) {
      value->Retain();
      return value;
    }
  }
  return nullptr;
}

void VObjectController::GetAllValueControllers(VVCList& out, bool retain) const {
  // Appending to the very vector being walked would invalidate the walk, so the value list is
  // refused as its own target.
  if (&out == &fValues) return;
  for (VValueController* value : fValues) {
    if (retain) value->Retain();
    out.push_back(value);
  }
}

// The ID's name comes first; a date-and-time value gives two names, its date and its time, every
// other value one. DeleteObjectWithID keeps this list for a deleted object.
void VObjectController::GetValueVariableNames(std::vector<VString>& out) const {
  out.push_back(GetIDVariableName());
  for (VValueController* value : fValues) {
    if (value->GetValueType() == eVVT_DateAndTime) {
      out.push_back(value->GetDateVariableName());
      out.push_back(value->GetTimeVariableName());
    } else {
      out.push_back(value->GetVariableName());
    }
  }
}

void VObjectController::ForceNextUpdate(bool forced) const {
  for (VValueController* value : fValues) value->ForceNextUpdate(forced);
}

// any, when given, tells whether at least one value has a version above since.
void VObjectController::GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& out,
                                                          bool* any) const {
  bool found = false;
  for (VValueController* value : fValues) {
    if (value->GetVersion() > since) {
      out.push_back(value->GetID());
      found = true;
    }
  }
  if (any) *any = found;
}

// Every value is asked even after one has changed; each changed value goes into updated with an
// added reference for the caller, and fUpdatedOnce is set whether or not anything changed.
bool VObjectController::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  bool changed = false;
  for (VValueController* value : fValues) {
    if (value->UpdateIfNeeded(now, version)) {
      value->Retain();
      updated.push_back(value);
      changed = true;
    }
  }
  fUpdatedOnce = true;
  return changed;
}

VString VObjectController::GetVariableName() const {
  // Built lazily as the array's name, "_" and the object's name (array A, object B gives A_B);
  // without an array the last built name stays.
  if (fVariableNameToRebuild && fArray) {
    fVariableName = fArray->GetName() + VString("_") + fName;
    fVariableNameToRebuild = false;
  }
  return fVariableName;
}

VString VObjectController::GetIDVariableName() const {
  // Cached once it is non-empty, so a later change of the array's name does not reach it.
  if (fIDVariableName.IsEmpty()) fIDVariableName = GetVariableName() + VString("_ID");
  return fIDVariableName;
}

// Only the flag and the array's deletion list change here; the deletion itself happens in the
// array's next _CleanUnneededObjects.
void VObjectController::SetObjectNeedsToBeDeleted(bool needs) {
  fNeedsToBeDeleted = needs;
  if (!fArray) return;
  if (needs) fArray->AddObjectToDeletionList(this);
  else fArray->RemoveObjectFromDeletionList(this);
}

void VObjectController::SetParentArrayController(VObjectsArrayController* array) {
  fArray = array;
  // The variable name depends on the array's name, so it is rebuilt at its next use.
  fVariableNameToRebuild = true;
}

// With keep, only this object's own link changes and the array's groups are left alone;
// RemoveSibling and _DeleteAllObjects use that while they tear the groups down. An object made its
// own main brother registers an empty group for itself.
void VObjectController::SetMainBrother(VObjectController* brother, bool keep) {
  if (brother == fMainBrother) return;
  VObjectController* old = fMainBrother;
  if (old && old != this && !keep && fArray) fArray->RemoveFromSibling(old, this);
  if (old != this) kelp::ReleaseRefCountable(old);
  fMainBrother = brother;
  if (brother && brother != this) brother->Retain();
  fMainBrotherID = brother ? brother->GetID() : 0;
  if (brother && !keep && fArray) {
    if (brother == this) fArray->AddToSibling(this, nullptr);
    else fArray->AddToSibling(brother, this);
  }
  // Values are read from the main brother only where the array merges siblings.
  SetReadValuesInMainBrother(fArray && fArray->GetMergeSiblings());
  fMainBrotherChanged = true;
}

void VObjectController::SetMainBrotherForID(int32_t id) {
  if (id == fMainBrotherID) return;
  fMainBrotherID = id;
  fMainBrotherChanged = true;
  // ID 0 means no main brother.
  if (id == 0) {
    SetMainBrother(nullptr, false);
    return;
  }
  kelp::VRefPtr<VObjectController> found;
  if (fArray) found = kelp::VRefPtr<VObjectController>::Adopt(fArray->RetainObjectWithID(id));
  if (found) SetMainBrother(found.Get(), false);
  else if (fMainBrother) SetMainBrother(nullptr, false);
  // Otherwise the ID stays for CheckAndUpdateMainBrotherWithID, once the brother is in the array.
}

void VObjectController::CheckAndUpdateMainBrotherWithID() {
  if (fMainBrotherID != 0) {
    // fMainBrotherID is cleared before the call because SetMainBrotherForID returns at once when
    // given the ID it already holds.
    if (!fMainBrother || fMainBrother->GetID() != fMainBrotherID) {
      int32_t id = fMainBrotherID;
      fMainBrotherID = 0;
      SetMainBrotherForID(id);
    }
  } else if (fMainBrother) {
    // No ID but a linked brother: the link is cut.
    SetMainBrother(nullptr, false);
  }
}

// The histories of a value mean something else once its row shows (or stops showing) the merged
// values of its group, so they start afresh.
void VObjectController::SetReadValuesInMainBrother(bool read) {
  if (read != fReadValuesInMainBrother) {
    FunctorForVVC clear(0);
    for (VValueController* value : fValues) clear(value);
  }
  fReadValuesInMainBrother = read;
}

bool VObjectController::ShouldBeAlwaysHidden() const {
  // Such an object's values show in its main brother's row, so its own row stays hidden.
  return fMainBrother && fMainBrother != this && fReadValuesInMainBrother;
}

void VObjectController::UpdateVVCSiblingsWithIDs(bool force) {
  for (VValueController* value : fValues) {
    // Only values flagged as changed are resolved unless force is given.
    if (force || value->GetMainBrotherChanged()) {
      value->CheckAndUpdateMainBrotherWithID();
      value->SetMainBrotherChanged(true);
    }
  }
}

// Layout: name, ID, main brother ID, deletion byte, value count, then each value in
// WriteWithType's form, which ReadWithType reads back.
VError VObjectController::WriteToStream(VStream* stream, int32_t /*param*/) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutString(fName);
  stream->PutLong(fID);
  stream->PutLong(fMainBrotherID);
  stream->PutByte(fNeedsToBeDeleted ? 1 : 0);
  stream->PutLong(int32_t(fValues.size()));
  for (VValueController* value : fValues) VValueController::WriteWithType(stream, *value);
  return stream->GetLastError();
}

// The values are read whole before anything is applied, so a malformed stream leaves the object as it
// was. A value of a type without class here is passed over.
VError VObjectController::ReadFromStream(VStream* stream, int32_t /*param*/) {
  if (!stream) return kVE_MonitorNullStreamRead;
  VString name;
  stream->GetString(name);
  int32_t id = stream->GetLong();
  int32_t brotherID = stream->GetLong();
  bool needsDeletion = stream->GetByte() != 0;
  int32_t count = 0;
  if (VError err = stream->GetLastError()) return err;
  // Each value takes at least a typed item's header, so the count is bounded by the headers the
  // stream can hold.
  if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, kTypedItemHeader), count)) return err;
  std::vector<kelp::VRefPtr<VValueController>> values;
  for (int32_t i = 0; i < count; ++i) {
    VValueController* value = nullptr;
    if (VError err = VValueController::ReadWithType(stream, value)) return err;
    // Adopted, so values already read are released if a later one fails.
    if (value) values.push_back(kelp::VRefPtr<VValueController>::Adopt(value));
  }
  // An empty name keeps the current one.
  if (!name.IsEmpty()) fName = name;
  fID = id;
  // The brother may not be in the array yet; its ID then stays for later resolving.
  SetMainBrotherForID(brotherID);
  fNeedsToBeDeleted = needsDeletion;
  for (auto& value : values) {
    // The values read are added to those already held; _AddValue takes its own reference, so the
    // adopted one is dropped with the vector.
    _AddValue(value.Get());
    value->CheckAndUpdateMainBrotherWithID();
  }
  return kelp::VE_OK;
}

// =============================================================================================
// VObjectsArrayController

VObjectsArrayController::VObjectsArrayController() : fID(VQ7Monitor::GetNewID()) {}

VObjectsArrayController::~VObjectsArrayController() { _DeleteAllObjects(); }

void VObjectsArrayController::SetName(const VString& name) {
  StLocker<VCriticalSection> lock(fLock);
  if (!name.IsEmpty()) fName = name;
}

VString VObjectsArrayController::GetName() const {
  StLocker<VCriticalSection> lock(fLock);
  return fName;
}

void VObjectsArrayController::SetGlobalUpdateVariableName(const VString& name) {
  StLocker<VCriticalSection> lock(fLock);
  if (!name.IsEmpty()) fGlobalUpdateVariableName = name;
}

VString VObjectsArrayController::GetGlobalUpdateVariableName() const {
  StLocker<VCriticalSection> lock(fLock);
  return fGlobalUpdateVariableName;
}

void VObjectsArrayController::SetSortIsNeededVariableName(const VString& name) {
  StLocker<VCriticalSection> lock(fLock);
  if (!name.IsEmpty()) fSortIsNeededVariableName = name;
}

VString VObjectsArrayController::GetSortIsNeededVariableName() const {
  StLocker<VCriticalSection> lock(fLock);
  return fSortIsNeededVariableName;
}

// Version 0 adds nothing; a negative version adds without an addition record, as ReadFromStream
// does with records taken from the stream; a positive one records the addition.
void VObjectsArrayController::AddObject(VObjectController* object, int64_t version) {
  if (!object || version == 0) return;
  StLocker<VCriticalSection> lock(fLock);
  object->Retain();
  object->SetParentArrayController(this);
  fObjectsByID.emplace(object->GetID(), object);
  if (version > 0) fAddedObjects.insert(version, object->GetID());
  fObjects.push_back(object);
}

void VObjectsArrayController::DeleteObjectWithID(int32_t id, int64_t version) {
  // A version not above 0 and an unknown ID do nothing.
  if (version <= 0) return;
  StLocker<VCriticalSection> lock(fLock);
  auto found = fObjectsByID.find(id);
  if (found == fObjectsByID.end()) return;
  VObjectController* object = found->second;
  // fObjects and fObjectsByID hold the same objects, so find always lands on the object here.
  fObjects.erase(std::find(fObjects.begin(), fObjects.end(), object));
  fObjectsByID.erase(found);
  fDeletedObjects.insert(version, id);
  // The names are saved once per ID so that a reader told of the deletion can still clear its
  // variables.
  if (!fDeletedVariableNames.contains(id)) object->GetValueVariableNames(fDeletedVariableNames[id]);
  RemoveObjectFromDeletionList(object);
  WillReleaseObjectController(object);
  // The object leaves its groups and the array now. Siblings merged into a deleted main brother would
  // otherwise stay hidden behind a row that is gone, and an object that a reader still holds must not
  // reach back, when it is destroyed, into an array that may be gone by then.
  if (fSiblings.contains(object)) RemoveSibling(object);
  if (object->fMainBrother && object->fMainBrother != object) RemoveFromSibling(object->fMainBrother, object);
  object->fArray = nullptr;
  object->Release();
}

void VObjectsArrayController::AddObjectToDeletionList(VObjectController* object) {
  if (!object) return;
  StLocker<VCriticalSection> lock(fLock);
  // An object is listed at most once.
  if (std::find(fDeletionList.begin(), fDeletionList.end(), object) == fDeletionList.end()) {
    fDeletionList.push_back(object);
  }
}

void VObjectsArrayController::RemoveObjectFromDeletionList(VObjectController* object) {
  StLocker<VCriticalSection> lock(fLock);
  auto it = std::find(fDeletionList.begin(), fDeletionList.end(), object);
  if (it != fDeletionList.end()) fDeletionList.erase(it);
}

bool VObjectsArrayController::_CleanUnneededObjects(int64_t version) {
  StLocker<VCriticalSection> lock(fLock);
  if (fDeletionList.empty()) return false;
  std::vector<VObjectController*> list;
  // Swapped out because DeleteObjectWithID removes each object from fDeletionList, which must not
  // be the vector being walked.
  list.swap(fDeletionList);
  for (VObjectController* object : list) DeleteObjectWithID(object->GetID(), version);
  fDeletionList.clear();
  return true;
}

void VObjectsArrayController::_DeleteAllObjects() {
  StLocker<VCriticalSection> lock(fLock);
  std::vector<VObjectController*> objects;
  objects.swap(fObjects);
  fObjectsByID.clear();
  fDeletedVariableNames.clear();
  fAddedObjects.clear();
  fDeletedObjects.clear();
  fDeletionList.clear();
  fSiblings.clear();
  // The groups are gone with the lists: the objects no longer reach back into the array, and brothers
  // that hold each other (a stream may link them in a ring) let go so that every object goes.
  for (VObjectController* object : objects) object->fArray = nullptr;
  // keep leaves the cleared groups alone; unlinking every object first breaks rings of brothers
  // that retain each other.
  for (VObjectController* object : objects) object->SetMainBrother(nullptr, true);
  // Released only after all links are cut, so no object is destroyed while another still points at
  // it.
  for (VObjectController* object : objects) object->Release();
}

int32_t VObjectsArrayController::GetCount() const {
  StLocker<VCriticalSection> lock(fLock);
  return int32_t(fObjects.size());
}

// The pointer carries no reference of its own; nullptr for an index out of range.
VObjectController* VObjectsArrayController::GetObjectAt(int32_t index) const {
  StLocker<VCriticalSection> lock(fLock);
  if (index < 0 || size_t(index) >= fObjects.size()) return nullptr;
  return fObjects[size_t(index)];
}

VObjectController* VObjectsArrayController::GetObjectWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  auto it = fObjectsByID.find(id);
  return it == fObjectsByID.end() ? nullptr : it->second;
}

// Like GetObjectWithID but with an added reference the caller must release.
VObjectController* VObjectsArrayController::RetainObjectWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  VObjectController* object = GetObjectWithID(id);
  kelp::RetainRefCountable(object);
  return object;
}

// Objects are searched in order; the first match comes back retained.
VValueController* VObjectsArrayController::RetainValueControllerWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  for (VObjectController* object : fObjects) {
    if (VValueController* value = object->RetainValueControllerWithID(id)) return value;
  }
  return nullptr;
}

VValueController* VObjectsArrayController::RetainValueControllerWithType(int32_t type) const {
  StLocker<VCriticalSection> lock(fLock);
  for (VObjectController* object : fObjects) {
    if (VValueController* value = object->RetainValueControllerWithType(type)) return value;
  }
  return nullptr;
}

bool VObjectsArrayController::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  StLocker<VCriticalSection> lock(fLock);
  bool changed = _CleanUnneededObjects(version);
  // An object may ask to be deleted while it updates; the vector is walked by index for that.
  for (size_t i = 0; i < fObjects.size(); ++i) changed = fObjects[i]->UpdateIfNeeded(now, updated, version) || changed;
  changed = _CleanUnneededObjects(version) || changed;
  return changed;
}

void VObjectsArrayController::GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& values,
                                                                std::vector<int32_t>& objects) const {
  StLocker<VCriticalSection> lock(fLock);
  for (VObjectController* object : fObjects) {
    bool any = false;
    object->GetUpdatedValueControllerIDsSince(since, values, &any);
    if (any) objects.push_back(object->GetID());
  }
}

int32_t VObjectsArrayController::GetCoutOfVVCs() const {
  StLocker<VCriticalSection> lock(fLock);
  if (fObjects.empty()) return 0;
  // Every row is taken to have as many values as the first: 4 objects with 3 values each gives 12.
  return int32_t(fObjects.size()) * fObjects.front()->GetCountOfVVCsInOneRow();
}

void VObjectsArrayController::GetRetainedVVCList(VVCList& out) const {
  StLocker<VCriticalSection> lock(fLock);
  // out is cleared first; each value in it holds a reference the caller must release.
  out.clear();
  for (VObjectController* object : fObjects) object->GetAllValueControllers(out, true);
}

// An object added and deleted since the reader's version is reported neither way: the reader never
// saw it.
void VObjectsArrayController::GetAddedAndDeletedObjectsWithNoIntersectionSince(
    int64_t since, std::map<int32_t, int64_t>& added, std::map<int32_t, int64_t>& deleted) const {
  StLocker<VCriticalSection> lock(fLock);
  fAddedObjects.GetIDsSinceVersion(since, added);
  fDeletedObjects.GetIDsSinceVersion(since, deleted);
  if (added.empty() || deleted.empty()) return;
  // E.g. since 4, added {ID 10 at 5, ID 11 at 6}, deleted {ID 10 at 8}: ID 10 leaves both maps,
  // leaving added {11} and deleted empty.
  for (auto it = added.begin(); it != added.end();) {
    if (deleted.erase(it->first)) it = added.erase(it);
    else ++it;
  }
}

// Forgets the pairs of addition and deletion up to the oldest version a reader may still ask about.
// Nothing is done unless a record was made since the last cleanup.
void VObjectsArrayController::CleanupAddedAndDeletedObjects(int64_t upToVersion) {
  StLocker<VCriticalSection> lock(fLock);
  if (!fDeletedObjects.IsChanged() && !fAddedObjects.IsChanged()) return;
  std::vector<int32_t> removed;
  // Each deletion record up to upToVersion is paired with the oldest addition record of its ID;
  // both go, and so do the saved variable names of those IDs.
  fDeletedObjects.RemoveMatchingValues(upToVersion, fAddedObjects, removed, true);
  for (int32_t id : removed) fDeletedVariableNames.erase(id);
  // Both flags are reset so the next call does nothing until a new record is made.
  fDeletedObjects.SetChanged(false);
  fAddedObjects.SetChanged(false);
}

std::vector<VString> VObjectsArrayController::GetDeletedVariableNamesWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  auto it = fDeletedVariableNames.find(id);
  return it == fDeletedVariableNames.end() ? std::vector<VString>() : it->second;
}

void VObjectsArrayController::AddToSibling(VObjectController* main, VObjectController* sibling) {
  if (!main) return;
  StLocker<VCriticalSection> lock(fLock);
  // Taking the entry creates the group even when sibling is nullptr, which is how a main registers
  // itself.
  auto& list = fSiblings[main];
  if (sibling && std::find(list.begin(), list.end(), sibling) == list.end()) list.push_back(sibling);
}

void VObjectsArrayController::RemoveFromSibling(VObjectController* main, VObjectController* sibling) {
  if (!main || !sibling) return;
  StLocker<VCriticalSection> lock(fLock);
  auto group = fSiblings.find(main);
  if (group != fSiblings.end() && !group->second.empty()) {
    auto& list = group->second;
    auto it = std::find(list.begin(), list.end(), sibling);
    if (it != list.end()) list.erase(it);
    // The group stays while it has members other than main; it is dissolved when it ends empty or
    // holds only main, and also when main had no group or an empty one.
    if (!list.empty() && !(list.size() == 1 && list.front() == main)) return;
  }
  RemoveSibling(main);
}

void VObjectsArrayController::RemoveSibling(VObjectController* main) {
  if (!main) return;
  StLocker<VCriticalSection> lock(fLock);
  auto group = fSiblings.find(main);
  if (group == fSiblings.end()) return;
  // A copy is walked; each sibling is unlinked with keep so it does not call back into the group
  // being erased.
  std::vector<VObjectController*> list = group->second;
  for (VObjectController* sibling : list) sibling->SetMainBrother(nullptr, true);
  fSiblings.erase(main);
}

std::vector<VObjectController*> VObjectsArrayController::GetSiblings(VObjectController* main) const {
  StLocker<VCriticalSection> lock(fLock);
  auto group = fSiblings.find(main);
  // A copy of the group; empty when main has none.
  return group == fSiblings.end() ? std::vector<VObjectController*>() : group->second;
}

bool VObjectsArrayController::HasSiblingGroup(VObjectController* main) const {
  StLocker<VCriticalSection> lock(fLock);
  return fSiblings.contains(main);
}

void VObjectsArrayController::UpdateVOCSiblingsWithIDs(bool force) {
  StLocker<VCriticalSection> lock(fLock);
  for (size_t i = 0; i < fObjects.size(); ++i) {
    VObjectController* object = fObjects[i];
    // Objects whose brother link changed, or all with force, turn their stored brother ID into a
    // pointer; the flag is then cleared.
    if (!force && !object->GetMainBrotherChanged()) continue;
    object->CheckAndUpdateMainBrotherWithID();
    object->SetMainBrotherChanged(false);
  }
}

void VObjectsArrayController::UpdateVVCSiblingsWithIDs(bool /*force*/) {
  StLocker<VCriticalSection> lock(fLock);
  for (VObjectController* object : fObjects) object->UpdateVVCSiblingsWithIDs(false);
}

// Layout: name, global update name, ID, deletion records, addition records, object count, then
// each object as a typed item of its controller type, so a reader without that type can pass over
// it.
VError VObjectsArrayController::WriteToStream(VStream* stream, int32_t /*param*/) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  StLocker<VCriticalSection> lock(fLock);
  stream->PutString(fName);
  stream->PutString(fGlobalUpdateVariableName);
  stream->PutLong(fID);
  fDeletedObjects.WriteToStream(stream);
  fAddedObjects.WriteToStream(stream);
  stream->PutLong(int32_t(fObjects.size()));
  for (VObjectController* object : fObjects) {
    PutMonitorTypedItem(stream, object->GetControllerType(),
                        [object](VStream* item) { return object->WriteToStream(item); });
  }
  return stream->GetLastError();
}

// Everything is read before anything is applied: a malformed stream leaves the array as it was. An
// object of a type without class here is passed over.
VError VObjectsArrayController::ReadFromStream(VStream* stream, int32_t /*param*/) {
  if (!stream) return kVE_MonitorNullStreamRead;
  StLocker<VCriticalSection> lock(fLock);
  VString name, updateName;
  stream->GetString(name);
  stream->GetString(updateName);
  int32_t id = stream->GetLong();
  if (VError err = stream->GetLastError()) return err;
  VVersionToIDMultimap deleted, added;
  // Read into local maps so that a failure leaves the array as it was.
  if (VError err = deleted.ReadFromStream(stream)) return err;
  if (VError err = added.ReadFromStream(stream)) return err;
  int32_t count = 0;
  // Each object is at least a typed item's header, which bounds the count.
  if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, kTypedItemHeader), count)) return err;
  std::vector<kelp::VRefPtr<VObjectController>> objects;
  for (int32_t i = 0; i < count; ++i) {
    VError err = GetMonitorTypedItem(stream, [&objects](int32_t type, VStream* item) {
      auto object = kelp::VRefPtr<VObjectController>::Adopt(VObjectController::Factory(type));
      // GetMonitorTypedItem has already taken the item's bytes, so passing over an unknown type
      // only means returning VE_OK.
      if (!object) return kelp::VE_OK;
      if (VError readErr = object->ReadFromStream(item)) return readErr;
      objects.push_back(std::move(object));
      return kelp::VE_OK;
    });
    if (err != kelp::VE_OK) return err;
  }
  if (!name.IsEmpty()) fName = name;
  if (!updateName.IsEmpty()) fGlobalUpdateVariableName = updateName;
  fID = id;
  fDeletedObjects = std::move(deleted);
  fAddedObjects = std::move(added);
  for (auto& object : objects) {
    // -1 adds without addition records, since those came from the stream; the objects read join
    // those already held. A brother later in the stream is not found yet, so its ID stays, flagged
    // as changed, for UpdateVOCSiblingsWithIDs.
    AddObject(object.Get(), -1);
    object->CheckAndUpdateMainBrotherWithID();
  }
  return kelp::VE_OK;
}

// Layout: count, then for each object of the array its ID and its main brother ID, 8 bytes per
// pair.
VError VObjectsArrayController::WriteModifiedSiblingsToStream(VStream* stream, int64_t /*version*/) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  StLocker<VCriticalSection> lock(fLock);
  stream->PutLong(int32_t(fObjects.size()));
  for (VObjectController* object : fObjects) {
    stream->PutLong(object->GetID());
    stream->PutLong(object->GetMainBrotherID());
  }
  return stream->GetLastError();
}

VError VObjectsArrayController::ReadModifiedSiblingsFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  StLocker<VCriticalSection> lock(fLock);
  int32_t count = 0;
  // Each pair takes 8 bytes, which bounds the count.
  if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 8), count)) return err;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t i = 0; i < count; ++i) {
    int32_t id = stream->GetLong();
    int32_t brotherID = stream->GetLong();
    if (VError err = stream->GetLastError()) return err;
    pairs.emplace_back(id, brotherID);
  }
  // All pairs are read before any is applied; an unknown object ID is passed over and an unknown
  // or zero brother ID unlinks the object.
  for (auto [id, brotherID] : pairs) {
    VObjectController* object = GetObjectWithID(id);
    if (!object) continue;
    object->SetMainBrother(brotherID != 0 ? GetObjectWithID(brotherID) : nullptr, false);
  }
  return kelp::VE_OK;
}
