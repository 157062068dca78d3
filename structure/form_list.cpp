// Form lists ('TFQ7'): loading and creation, queries, edits in their lock bracket, repairs, the
// version-6 conversion and the byte swap; the form snapshots and the iterator.
#include "structure/form_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vfolder.h"
#include "structure/decorated_names.h"
#include "structure/pseudo_resources.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "structure/user_lock.h"

using kelp::VString;

namespace {

// Set only by _EndEdition when a container wrote, or failed to write, a handle; it is shared by
// every list, so it tells the last write anywhere.
std::atomic<int16_t> sLastError{0};

// Indexes of the three 32-bit header values: the record count, then the 1-based record numbers of
// the default input and output forms.
constexpr int kHeaderCount = 0;
constexpr int kHeaderDefaultInput = 1;
constexpr int kHeaderDefaultOutput = 2;

// Records are numbered from 1: record 1 starts right after the header, and record 3 starts at the
// header size plus two record sizes.
int64_t RecordOffset(int32_t n) { return kFormListHeaderSize + int64_t(n - 1) * kFormRecordSize; }

// Whether the bytes hold the header and every record the count announces.
bool IsWholeList(char** handle) {
  if (!handle) return false;
  int64_t size = gethsize(handle);
  if (size < kFormListHeaderSize) return false;
  int32_t count = 0;
  std::memcpy(&count, *handle, sizeof count);
  // Example: a count of 2 needs at least the header size plus two record sizes; a negative count
  // is refused.
  return count >= 0 && size >= kFormListHeaderSize + int64_t(count) * kFormRecordSize;
}

VString RecordName(const rform& record) {
  VString name;
  // The name is a Pascal string: byte 0 holds the length, capped here at 31 whatever the byte
  // says.
  MacStringToVString(reinterpret_cast<const char*>(record.name + 1), std::min<int>(record.name[0], 31), name);
  return name;
}

void SetRecordName(rform& record, const VString& name) {
  // Zeroed first so that no byte of a longer previous name stays behind the new one.
  std::memset(record.name, 0, sizeof record.name);
  VStringToMacPString(name, record.name, sizeof record.name);
}

// The legacy group numbers 1..15000 (and their negatives) move 15000 away from zero.
int32_t NormaliseGroup(int32_t group) {
  // Example: 5 becomes 15005 and -5 becomes -15005; 0 and numbers beyond ±15000 stay as they are.
  if (group == 0 || group > 15000 || group < -15000) return group;
  return group > 0 ? group + 15000 : group - 15000;
}

// toHost is handed on as ByteSwapResource's fromForeign; the type argument is not used.
bool SwapTFQ7(bool toHost, uint32_t, int32_t size, void* data) {
  return VFormList::ByteSwapResource(data, size, toHost);
}

// The list swapper joins the dispatcher of the containers with the list code.
struct RegisterFormListSwapper {
  // Runs during static initialisation, so the swapper is registered before main runs.
  RegisterFormListSwapper() { RegisterResourceSwapper(kFormListResType, &SwapTFQ7); }
} sRegisterFormListSwapper;

}  // namespace

// ------------------------------------------------------------------------------------------------
// VFormList: creation and loading

VFormList::VFormList(VQ7Database* database, CPseudoResContainer* container, VStrataTableProxy* table, char** handle,
                     int32_t id)
    : fDatabase(database), fContainer(container), fTable(table), fHandle(handle), fResourceID(id) {}

VFormList::~VFormList() {
  // A list with a container leaves the handle to that container; only a list without one (detached
  // or DialQ7) disposes its handle.
  if (!fContainer) effhandle(fHandle);
}

VFormList* VFormList::CreateNew(VQ7Database* database, VStrataTableProxy* table) {
  // The new list goes into the current file of the database's resource manager under a fresh
  // unique ID; on any failure the handle is disposed and null answered.
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  CPseudoResContainer* container = manager ? manager->GetCurFile() : nullptr;
  if (!container) return nullptr;
  char** handle = nouvhandle(kNewFormListSize, 0);
  if (!handle) return nullptr;
  int16_t error = 0;
  int32_t id = container->UniqueID32(kFormListResType, &error);
  if (id <= 0 || error != 0 || container->AddResHandle(handle, kFormListResType, id, nullptr, true) != 0) {
    effhandle(handle);
    return nullptr;
  }
  // Written through the container at once, so the resource exists before the list is used.
  container->WriteResource(handle);
  return new VFormList(database, container, table, handle, id);
}

VFormList* VFormList::CreateNewTableFormList(VQ7Database* database, VStrataTableProxy* table) {
  return CreateNew(database, table);
}

VFormList* VFormList::CreateNewProjectFormList(VQ7Database* database) { return CreateNew(database, nullptr); }

VFormList* VFormList::Load(VQ7Database* database, VStrataTableProxy* table, int32_t id) {
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  // ID 0 never names a stored list; it is the ID of a list that has no resource.
  if (id == 0 || !manager) return nullptr;
  int16_t error = 0;
  char** handle = manager->GetRes(kFormListResType, id, &error);
  // A list shorter than its count says would be read past its end.
  if (!handle || !IsWholeList(handle)) return nullptr;
  // The list's container is the one the manager reports as holding the handle, not necessarily the
  // current file.
  return new VFormList(database, manager->HomeRes(handle), table, handle, id);
}

VFormList* VFormList::LoadTableFormList(VQ7Database* database, VStrataTableProxy* table, int32_t id) {
  return Load(database, table, id);
}

VFormList* VFormList::LoadProjectFormList(VQ7Database* database, int32_t id) { return Load(database, nullptr, id); }

VFormList* VFormList::LoadDialQ7ProjectFormList(VQ7Database* database, char** handle) {
  // The handle is taken in every case: it is disposed when incomplete; otherwise the list has no
  // container, so its destructor disposes it, and ID 0, so it can never be edited.
  if (!IsWholeList(handle)) {
    effhandle(handle);
    return nullptr;
  }
  return new VFormList(database, nullptr, nullptr, handle, 0);
}

// ------------------------------------------------------------------------------------------------
// VFormList: reading the handle

int32_t VFormList::GetHeader(int index) const {
  // Reads 0 from a missing or too-short handle, so GetCount answers 0 and the defaults answer no
  // form.
  if (!fHandle || gethsize(fHandle) < kFormListHeaderSize) return 0;
  int32_t value = 0;
  // index × 4: each header value is 32 bits, with the count first.
  std::memcpy(&value, *fHandle + index * 4, sizeof value);
  return value;
}

void VFormList::SetHeader(int index, int32_t value) {
  if (fHandle && gethsize(fHandle) >= kFormListHeaderSize) std::memcpy(*fHandle + index * 4, &value, sizeof value);
}

int32_t VFormList::GetCount() const {
  // Never more records than the bytes hold, whatever replaced the handle's content.
  int32_t count = GetHeader(kHeaderCount);
  if (count <= 0) return 0;
  // Example: a header count of 5 over bytes that hold only 3 whole records answers 3.
  int64_t whole = (gethsize(fHandle) - kFormListHeaderSize) / kFormRecordSize;
  return int32_t(std::min<int64_t>(count, whole));
}

bool VFormList::ReadRecord(int32_t n, rform& out) const {
  // Every record access is checked against GetCount, so reads and writes stay inside the handle.
  if (n < 1 || n > GetCount()) return false;
  std::memcpy(&out, *fHandle + RecordOffset(n), sizeof out);
  return true;
}

void VFormList::WriteRecord(int32_t n, const rform& record) {
  // Numbers outside 1..count are ignored without notice, which is why AddFormWithLegacyInfo raises
  // the count before writing.
  if (n >= 1 && n <= GetCount()) std::memcpy(*fHandle + RecordOffset(n), &record, sizeof record);
}

// ------------------------------------------------------------------------------------------------
// VFormList: queries

int32_t VFormList::GetFormIndexFromID(int32_t formID) const {
  rform record;
  // A linear search: the first record with the ID wins, and -1 means none.
  for (int32_t n = 1; ReadRecord(n, record); ++n)
    if (record.formID == formID) return n;
  return -1;
}

int32_t VFormList::GetNthFormID(int32_t n) const {
  rform record;
  return ReadRecord(n, record) ? record.formID : 0;
}

int32_t VFormList::FindByName(const VString& name) const {
  rform record;
  // Names are compared through VNamePattern, so the first record whose name matches is answered,
  // and -1 means none.
  const VNamePattern pattern(name);
  for (int32_t n = 1; ReadRecord(n, record); ++n)
    if (pattern.Matches(RecordName(record))) return n;
  return -1;
}

int32_t VFormList::GetFormIDFromName(const VString& name) const {
  int32_t n = FindByName(name);
  return n > 0 ? GetNthFormID(n) : 0;
}

VFormInfo* VFormList::RetainNthFormInfo(int32_t n) const {
  rform record;
  // A new snapshot owned by the caller, who must Release it; null for n outside 1..count.
  return ReadRecord(n, record) ? new VFormInfo(record, this, fTable) : nullptr;
}

// An unknown ID gives index -1, and so null.
VFormInfo* VFormList::RetainFormInfo(int32_t formID) const { return RetainNthFormInfo(GetFormIndexFromID(formID)); }

VFormInfo* VFormList::RetainFormInfo(const VString& name) const { return RetainNthFormInfo(FindByName(name)); }

// The header holds a record number, turned here into that record's form ID; 0 when it names no
// record.
int32_t VFormList::GetDefaultInputFormID() const { return GetNthFormID(GetHeader(kHeaderDefaultInput)); }

int32_t VFormList::GetDefaultOutputFormID() const { return GetNthFormID(GetHeader(kHeaderDefaultOutput)); }

VString VFormList::MakeUniqueName(const VString& base) const {
  if (base.IsEmpty()) return VString();
  // Tries base followed by 1 up to 998 ("Form" gives "Form1", then "Form2"); a name is free when
  // nothing matches or the match has form ID 0; empty when base is empty or all 998 are taken.
  for (int i = 1; i <= 998; ++i) {
    VString candidate = base;
    candidate.AppendLong(i);
    int32_t n = FindByName(candidate);
    if (n < 0 || GetNthFormID(n) == 0) return candidate;
  }
  return VString();
}

// ------------------------------------------------------------------------------------------------
// VFormList: the edition bracket and the edits

int16_t VFormList::GetLastError() { return sLastError.load(); }

VQ7UserLock* VFormList::_BeginEdition(VQ7UserLock* callerLock) const {
  // No lock, and so no edit, for a list without resource ID (DialQ7 or detached) or a database
  // without a user lock manager; otherwise waits for the form list's lock.
  if (fResourceID == 0 || !fDatabase || !fDatabase->GetUserLockManager()) return nullptr;
  return fDatabase->GetUserLockManager()->AcquireFormList(fResourceID, kUserLockWait, nullptr, callerLock);
}

bool VFormList::_EndEdition(VQ7UserLock* lock) const {
  int16_t error = 0;
  // The handle is written back through the container before the lock goes, so the next holder sees
  // the edit; without a container nothing is written and the answer is true.
  if (fContainer) {
    error = fContainer->WriteResource(fHandle);
    sLastError.store(error);
  }
  if (lock) lock->Release();
  return error == 0;
}

// Runs change (which answers whether it changed something) inside the bracket.
template <class Change>
bool VFormList::Edit(VQ7UserLock* lock, Change change) {
  VQ7UserLock* held = _BeginEdition(lock);
  // Every edit is refused when the lock cannot be taken.
  if (!held) return false;
  bool done = change();
  // Runs even when change answered false, so on every path past the lock the handle is written and
  // the lock released.
  bool written = _EndEdition(held);
  return done && written;
}

// Changes record n inside the bracket; false when there is no record n.
template <class Change>
bool VFormList::EditRecord(int32_t n, VQ7UserLock* lock, Change change) {
  return Edit(lock, [&] {
    // The record is copied out, changed and copied back, all while the lock is held.
    rform record;
    if (!ReadRecord(n, record)) return false;
    change(record);
    WriteRecord(n, record);
    return true;
  });
}

void VFormList::ReplaceSnapshot(const VFormInfo** info, int32_t n) const {
  if (!info) return;
  // The fresh snapshot is taken before the old one is released; when record n is gone, the
  // caller's pointer ends up null.
  VFormInfo* fresh = RetainNthFormInfo(n);
  if (*info) (*info)->Release();
  *info = fresh;
}

bool VFormList::SetDefaultForms(const int32_t* outputID, const int32_t* inputID) {
  return Edit(nullptr, [&] {
    // Stores record numbers, not IDs; an unknown ID stores -1, which reads back as no form.
    if (outputID) SetHeader(kHeaderDefaultOutput, GetFormIndexFromID(*outputID));
    if (inputID) SetHeader(kHeaderDefaultInput, GetFormIndexFromID(*inputID));
    return true;
  });
}

bool VFormList::SetFormMethodID(const VFormInfo** info, int32_t methodID, VQ7UserLock* lock) {
  if (!info || !*info) return false;
  // The record is found again by the snapshot's ID, since its number may have changed since the
  // snapshot was taken.
  int32_t n = GetFormIndexFromID((*info)->GetID());
  if (!EditRecord(n, lock, [&](rform& record) { record.methodID = methodID; })) return false;
  ReplaceSnapshot(info, n);
  return true;
}

bool VFormList::SetFormName(int32_t formID, const VString& name) {
  // By ID this goes through the repair setter, which has no snapshot to refresh.
  return Repair_SetNthFormName(GetFormIndexFromID(formID), name);
}

bool VFormList::SetFormName(const VFormInfo** info, const VString& name) {
  if (!info || !*info) return false;
  int32_t n = GetFormIndexFromID((*info)->GetID());
  if (!EditRecord(n, nullptr, [&](rform& record) { SetRecordName(record, name); })) return false;
  ReplaceSnapshot(info, n);
  return true;
}

bool VFormList::SetFormAccess(const VFormInfo** info, int16_t group, bool edit) {
  if (!info || !*info) return false;
  int32_t n = GetFormIndexFromID((*info)->GetID());
  // edit picks the edit group (modifpass), otherwise the use group (codepass); the refreshed
  // snapshot normalises the stored number.
  if (!EditRecord(n, nullptr, [&](rform& record) { (edit ? record.modifpass : record.codepass) = group; }))
    return false;
  ReplaceSnapshot(info, n);
  return true;
}

bool VFormList::SetFormLegacyInfo(int32_t formID, rform& record, VQ7UserLock* lock) {
  // The stored record takes every field from record except its name and method ID, which stay;
  // record itself gets the stored name back, capped at 31, so the caller sees the name that was
  // kept.
  return EditRecord(GetFormIndexFromID(formID), lock, [&](rform& stored) {
    rform replacement = record;
    std::memcpy(replacement.name, stored.name, sizeof stored.name);
    replacement.methodID = stored.methodID;
    std::memcpy(record.name, stored.name, sizeof stored.name);
    if (record.name[0] > 31) record.name[0] = 31;
    stored = replacement;
  });
}

bool VFormList::AddFormWithLegacyInfo(int32_t formID, const rform& record, VQ7UserLock* lock) {
  return Edit(lock, [&] {
    int32_t count = GetCount();
    // Grows to count + 1 records (RecordOffset(count + 2) is where record count + 1 ends) before
    // the count is raised, so a failed resize leaves the list untouched.
    if (sethsize(fHandle, RecordOffset(count + 2)) != 0) return false;
    // The count must rise before WriteRecord, which refuses numbers past the count.
    SetHeader(kHeaderCount, count + 1);
    rform added = record;
    added.formID = formID;
    WriteRecord(count + 1, added);
    return true;
  });
}

bool VFormList::Remove(int32_t formID, VQ7UserLock* lock) {
  // Found before the lock; the bracket checks again that the number is inside the count.
  int32_t n = GetFormIndexFromID(formID);
  return Edit(lock, [&] {
    int32_t count = GetCount();
    if (n < 1 || n > count) return false;
    // The defaults are read as IDs before the records move, then turned back into record numbers:
    // after removing record 2 of 4, a default at record 3 becomes record 2, and a removed default
    // becomes -1.
    int32_t inputID = GetDefaultInputFormID();
    int32_t outputID = GetDefaultOutputFormID();
    // Shifts records n + 1..count down by one.
    std::memmove(*fHandle + RecordOffset(n), *fHandle + RecordOffset(n + 1), size_t(count - n) * kFormRecordSize);
    SetHeader(kHeaderCount, count - 1);
    // One spare record stays behind, as in a new list.
    sethsize(fHandle, RecordOffset(count + 1));
    SetHeader(kHeaderDefaultInput, GetFormIndexFromID(inputID));
    SetHeader(kHeaderDefaultOutput, GetFormIndexFromID(outputID));
    return true;
  });
}

int16_t VFormList::UpdateTrashedBits() {
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return kResErrFailed;
  rform record;
  for (int32_t n = 1; ReadRecord(n, record); ++n) {
    // A record is marked trashed exactly when its name starts with '('; every record is rewritten,
    // then the list is written once.
    record.trashed = record.name[0] > 0 && record.name[1] == '(' ? 1 : 0;
    WriteRecord(n, record);
  }
  // Answers the container's last write error when the write failed.
  return _EndEdition(held) ? 0 : GetLastError();
}

bool VFormList::CombineWithAndDetach(VFormList* other) {
  // Refuses a list combined with itself or with a list sharing its handle.
  if (!other || other == this || other->fHandle == fHandle) return false;
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return false;
  VQ7UserLock* otherHeld = other->_BeginEdition(nullptr);
  // When the second lock fails, the first bracket is closed, writing the unchanged handle, before
  // false is answered.
  if (!otherHeld) {
    _EndEdition(held);
    return false;
  }
  int32_t count = GetCount();
  int32_t otherCount = other->GetCount();
  // Room for both sets of records, with no spare record.
  if (sethsize(fHandle, RecordOffset(count + otherCount + 1)) != 0) {
    other->_EndEdition(otherHeld);
    _EndEdition(held);
    return false;
  }
  if (otherCount > 0)
    std::memcpy(*fHandle + RecordOffset(count + 1), *other->fHandle + RecordOffset(1),
                size_t(otherCount) * kFormRecordSize);
  SetHeader(kHeaderCount, count + otherCount);

  // The other list is emptied and leaves its container: it now owns its handle and edits nothing.
  sethsize(other->fHandle, kNewFormListSize);
  // A zeroed header means count 0 and no default forms.
  std::memset(*other->fHandle, 0, kFormListHeaderSize);
  // Only a handle its container let go of becomes the list's own (to dispose); otherwise the
  // container keeps it.
  CPseudoResManager* manager = other->fDatabase ? other->fDatabase->GetResourceManager() : nullptr;
  if (other->fContainer && manager && manager->DetachRes(other->fHandle)) other->fContainer = nullptr;
  other->fResourceID = 0;
  // Released without _EndEdition, so the emptied handle is not written through the other list's
  // container.
  otherHeld->Release();
  // The combined list is written as one edit.
  return _EndEdition(held);
}

bool VFormList::Repair_SetNthFormName(int32_t n, const VString& name) {
  return EditRecord(n, nullptr, [&](rform& record) { SetRecordName(record, name); });
}

bool VFormList::Repair_SetNthFormResourceID(int32_t n, int32_t formID) {
  return EditRecord(n, nullptr, [&](rform& record) { record.formID = formID; });
}

bool VFormList::Repair_SetNthFormMethodID(int32_t n, int32_t methodID) {
  return EditRecord(n, nullptr, [&](rform& record) { record.methodID = methodID; });
}

bool VFormList::Repair_DuplicatTFQ7WithNewID(int32_t& newID) {
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return false;
  char** copy = nullptr;
  int16_t error = 0;
  // A list without a container gets newID 0 and fails.
  newID = fContainer ? fContainer->UniqueID32(kFormListResType, &error) : 0;
  // The copy goes into the same container under the new ID.
  if (newID <= 0 || error != 0 || handletohandle(fHandle, &copy) != 0 || !copy ||
      fContainer->AddResHandle(copy, kFormListResType, newID, nullptr, true) != 0) {
    effhandle(copy);
    _EndEdition(held);
    return false;
  }
  // The old resource stays as it was; the list goes on with the copy.
  fHandle = copy;
  fResourceID = newID;
  return _EndEdition(held);
}

bool VFormList::RepairMultipleRefToFOQ7IdOne(bool ownerFound) {
  VQ7UserLock* held = _BeginEdition(nullptr);
  // ownerFound is answered unchanged on every path, and nothing changes: the bracket only takes
  // and releases the lock.
  if (!held) return ownerFound;
  // Without the explorer's group manager no list can be told the owner of form resource 1, so the
  // flag stays as it came; a record that would be renumbered needs a new empty form document, which
  // cannot be made until form documents exist: every record stays as it is.
  _EndEdition(held);
  return ownerFound;
}

void VFormList::Reload() {
  // Only in a database that is not stand-alone is the handle reloaded through the resource
  // manager.
  if (fDatabase && !fDatabase->IsStandAlone() && fHandle && fDatabase->GetResourceManager())
    fDatabase->GetResourceManager()->ReloadRes(fHandle);
}

// ------------------------------------------------------------------------------------------------
// VFormList: the version-6 conversion and the byte swap

namespace {

int16_t Read16(const uint8_t* p) {
  // memcpy reads the value whatever the alignment of p, in host order.
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t ReadU16(const uint8_t* p) { return uint16_t(Read16(p)); }

int32_t Read32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A v6 table holds three 16-bit header values followed by 270-byte records.
constexpr int32_t kV6HeaderSize = 6;
constexpr int32_t kV6RecordSize = 270;

rform ConvertV6Record(const uint8_t* v6, uint8_t version, uint8_t revision) {
  rform record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.name, v6, sizeof record.name);
  // The name comes from the first bytes, its length capped at 31.
  if (record.name[0] > 31) record.name[0] = 31;
  // The 16-bit v6 numbers are widened into the record's fields.
  record.formID = Read16(v6 + 32);
  record.menubarID = Read16(v6 + 34);
  record.leftMargin = Read16(v6 + 36);
  record.rightMargin = Read16(v6 + 38);
  record.methodID = Read16(v6 + 40);
  record.modifpass = Read16(v6 + 44);
  record.codepass = Read16(v6 + 46);
  record.labelMargin = Read16(v6 + 48);
  std::memcpy(record.printRecord, v6 + 50, sizeof record.printRecord);
  record.typeEchel = v6[170];
  uint16_t marker = ReadU16(v6 + 192);
  // Form kind and help ID are read only when the marker holds one of these two values; otherwise
  // they stay zero.
  if (marker == 13877 || marker == 2004) {
    uint16_t kind = ReadU16(v6 + 196);
    // A kind above 6 becomes 0.
    record.formKind = kind > 6 ? 0 : int16_t(kind);
    record.helpID = Read32(v6 + 198);
  }
  // Bit 0 of byte 207 marks a trashed form, read only from version 15 on.
  if (version >= 15 && (v6[207] & 1)) record.trashed = 0xFF;
  if (revision > 14 || marker == 2004) record.hiliteMode = v6[208];
  uint8_t* flags = &record.showRulers;
  // Each bit of byte 209 sets one of the eight byte fields that start at showRulers to 0xFF or 0:
  // 0x05 sets the first and the third.
  for (int bit = 0; bit < 8; ++bit) flags[bit] = (v6[209] >> bit) & 1 ? 0xFF : 0;
  record.breakCount = Read16(v6 + 218);
  record.headerCount = Read16(v6 + 220);
  std::memcpy(record.lineArray, v6 + 222, sizeof record.lineArray);
  record.hautenbas = v6[268];
  return record;
}

}  // namespace

int16_t VFormList::ConvertTabFormV6Resource(char** handle, uint8_t version, uint8_t revision) {
  if (!handle) return kResErrFailed;
  int64_t size = gethsize(handle);
  if (size < kV6HeaderSize) return kResErrFailed;
  const uint8_t* old = reinterpret_cast<const uint8_t*>(*handle);
  // The v6 count is 16 bits and is widened into the 32-bit header count.
  int32_t count = Read16(old);
  // A table shorter than its count says is refused rather than read past its end.
  if (count < 0 || size < kV6HeaderSize + int64_t(count) * kV6RecordSize) return kResErrFailed;

  // Built apart and copied in only after the resize succeeds, so a failed resize leaves the v6
  // bytes as they were; the new list has no spare record.
  std::vector<uint8_t> converted(size_t(kFormListHeaderSize) + size_t(count) * kFormRecordSize);
  // The count and the two default record numbers, each widened from 16 to 32 bits.
  int32_t header[3] = {count, Read16(old + 2), Read16(old + 4)};
  std::memcpy(converted.data(), header, sizeof header);
  for (int32_t i = 0; i < count; ++i) {
    rform record = ConvertV6Record(old + kV6HeaderSize + size_t(i) * kV6RecordSize, version, revision);
    std::memcpy(converted.data() + RecordOffset(i + 1), &record, sizeof record);
  }
  if (int16_t error = sethsize(handle, int64_t(converted.size())); error != 0) return error;
  std::memcpy(*handle, converted.data(), converted.size());
  return 0;
}

bool VFormList::ByteSwapResource(void* data, int32_t size, bool fromForeign) {
  if (!data || size < kFormListHeaderSize) return false;
  auto* bytes = static_cast<uint8_t*>(data);
  // The count is read before the swap, correct when the bytes are in host order; bytes coming from
  // the foreign order are read again after the swap.
  int32_t count = Read32(bytes);
  ASI_ByteSwapLONGS(bytes, kFormListHeaderSize);
  if (fromForeign) count = Read32(bytes);
  // Only the records the bytes hold are swapped.
  int64_t whole = (int64_t(size) - kFormListHeaderSize) / kFormRecordSize;
  // A negative count swaps no record; a count beyond the bytes swaps only the whole records there.
  int64_t records = count < 0 ? 0 : std::min<int64_t>(count, whole);
  for (int64_t i = 0; i < records; ++i) {
    uint8_t* record = bytes + kFormListHeaderSize + i * kFormRecordSize;
    // The eight 32-bit fields starting at formID are swapped as one run.
    ASI_ByteSwapLONGS(record + offsetof(rform, formID), 8 * 4);
    ASI_ByteSwapLONG(record + offsetof(rform, helpID));
    // The print record has its own swapper, which is told the direction.
    SwapTPrint(fromForeign, record + offsetof(rform, printRecord));
    ASI_ByteSwapLONG(record + offsetof(rform, breakCount));
    ASI_ByteSwapLONG(record + offsetof(rform, headerCount));
    ASI_ByteSwapWORDS(record + offsetof(rform, lineArray), sizeof(rform::lineArray));
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// VFormInfo

VFormInfo::VFormInfo(const rform& record, const VFormList* list, VStrataTableProxy* table)
    : fRecord(record), fList(list), fTable(table) {
  // Only the snapshot's groups are normalised; the stored record keeps the legacy numbers, so a
  // stored 5 reads as 15005 here.
  fRecord.modifpass = NormaliseGroup(record.modifpass);
  fRecord.codepass = NormaliseGroup(record.codepass);
}

void VFormInfo::GetName(VString& out) const { out = RecordName(fRecord); }

VQ7Database* VFormInfo::GetDatabase() const { return fList ? fList->GetDatabase() : nullptr; }

void VFormInfo::GetDecoratedName(VQ7Database* database, VStrataTableProxy* table, const VString& name,
                                 VString& out) {
  // The decorated table name and "." come before the form name, then " (name)" for a database that
  // is neither DialQ7 nor the application database: project form Input of database Other gives
  // "Input (Other)".
  out.Clear();
  if (table) {
    GetDecoratedTableName(table, out);
    out.AppendUTF8(".");
  }
  out.AppendString(name);
  if (database && !database->IsDialQ7() && database != VQ7Database::GetApplicationDatabase()) {
    out.AppendUTF8(" (");
    out.AppendString(database->GetName());
    out.AppendUTF8(")");
  }
}

void VFormInfo::GetDecoratedName(VString& out) const {
  GetDecoratedName(GetDatabase(), fTable, RecordName(fRecord), out);
}

void VFormInfo::GetWindowTitle(VString& out, bool flag) const {
  out.Clear();
  // A localized prefix chosen by flag, then the decorated table name for a table form, then the
  // form name.
  LocalizeQ7String(36, flag ? 1 : 3, out);
  if (fTable) {
    VString table;
    GetDecoratedTableName(fTable, table);
    out.AppendString(table);
  }
  out.AppendString(RecordName(fRecord));
}

// Checked against the normalised use group; IsEditionAllowed checks the edit group.
bool VFormInfo::IsAllowed(VSecurityToken* token) const { return ok2pass(fRecord.codepass, token); }

bool VFormInfo::IsEditionAllowed(VSecurityToken* token) const { return ok2pass(fRecord.modifpass, token); }

bool VFormInfo::IsSameForm(const VFormInfo* other) const {
  if (!other) return false;
  if (other == this) return true;
  // Two snapshots are the same form when they come from the same list with the same form ID, even
  // when taken at different times.
  return fList == other->fList && fRecord.formID == other->fRecord.formID;
}

int16_t VFormInfo::LoadFormForRuntime(int32_t variant, bool, VFormObjectList** outObjects) const {
  // Nulled first, so the out pointer is null on the early return.
  if (outObjects) *outObjects = nullptr;
  VQ7Database* database = GetDatabase();
  // A snapshot without a list has no database and answers not found.
  if (!database) return kResErrNotFound;
  // Inherited forms are chained in by the form runtime, once a form was loaded at all.
  return database->LoadFormForRuntime(fTable, fRecord.formID, variant, outObjects);
}

kelp::VFolder* VFormInfo::RetainBaseFolder() const { return RetainQ7Folder(43, false, GetDatabase()); }

// ------------------------------------------------------------------------------------------------
// VFormListIterator

VFormListIterator::VFormListIterator(const VFormList* list) : fList(list) {
  // The first snapshot is retained at once; null for an empty or missing list.
  fCurrent = fList ? fList->RetainNthFormInfo(1) : nullptr;
}

VFormListIterator::VFormListIterator(VStrataTableProxy* table) : fList(nullptr) {
  // Uses the application database: the table's form list, or the project form list for a null
  // table.
  if (VQ7Database* database = VQ7Database::GetApplicationDatabase())
    fList = table ? database->GetTableFormList(table) : database->GetProjectFormList();
  fCurrent = fList ? fList->RetainNthFormInfo(1) : nullptr;
}

VFormListIterator::~VFormListIterator() {
  if (fCurrent) fCurrent->Release();
}

VFormListIterator& VFormListIterator::operator++() {
  if (fCurrent) fCurrent->Release();
  fCurrent = nullptr;
  // The current snapshot is released, then the next record is retained while the position is below
  // the count; past the end, current stays null.
  if (fList && fPosition < fList->GetCount()) fCurrent = fList->RetainNthFormInfo(++fPosition);
  return *this;
}
