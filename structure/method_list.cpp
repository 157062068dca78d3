// Method lists ('TPQ7'): loading and creation, the two indexes, lookups, edits in their lock
// bracket, repairs, the version-6 conversion and the byte swap; the method snapshots and the iterator.
#include "structure/method_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "structure/q7_database.h"
#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "engine/strata_base.h"
#include "platform/basalt/vcollator.h"
#include "platform/os/handles.h"
#include "platform/os/vresource_chain.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/security_manager.h"
#include "structure/user_lock.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// One error slot for the whole process, shared by every list; _EndEdition stores each write's
// result here.
std::atomic<int16_t> sLastError{0};

constexpr int16_t kListMarker = -1;
constexpr int32_t kNameChars = 31;
constexpr uint32_t kMethodTokensType = kMethodTokensListResType;

int64_t RecordOffset(int32_t n) {
  // Records are numbered from 1: n = 1 starts right after the header, n = 3 at kHeaderSize + 2 *
  // kRecordSize.
  return VMethodList_resource::kHeaderSize + int64_t(n - 1) * VMethodList_resource::kRecordSize;
}

void WriteNewListHeader(uint8_t* bytes, int32_t count) {
  // The header is the marker, a zero word and then the 32-bit count at byte 4, which IsWholeList
  // and _GetCount read back.
  int16_t header[2] = {kListMarker, 0};
  std::memcpy(bytes, header, sizeof header);
  std::memcpy(bytes + 4, &count, sizeof count);
}

// The legacy group numbers 1..15000 (and their negatives) move 15000 away from zero.
int32_t ShiftLegacyGroup(int32_t group) {
  // Example: 7 becomes 15007, -20 becomes -15020, while 0, 20000 and -15001 come back unchanged.
  if (group == 0 || group > 15000 || group < -15000) return group;
  return group > 0 ? group + 15000 : group - 15000;
}

// The identity of the calling task's collation: the name index is rebuilt when it changes.
std::string CurrentCollation() {
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  // With no collator a fixed name is returned, so going between "no collator" and a real one still
  // changes the key and forces a rebuild.
  return collator ? collator->GetLocaleName() : std::string("\x01none");
}

std::atomic<VMethodList_resource::RepairTokensWriter> sRepairTokensWriter{nullptr};

// The older method table that resource files hold (no marker): 44-byte records whose 16-bit values
// sit at 32, 34, 36, 38, 40 and 42.
void SwapVersion6Table(void* data, int32_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  // Only whole 44-byte records are swapped; trailing bytes shorter than a record are left
  // untouched.
  for (int32_t at = 0; at + 44 <= size; at += 44) ASI_ByteSwapWORDS(bytes + at + 32, 12);
}

bool SwapTPQ7(bool toHost, uint32_t, int32_t size, void* data) {
  if (!data || size < 0) return false;
  // The marker -1 reads the same in either byte order, so this test holds before or after
  // swapping; any data without it is treated as a version-6 table.
  if (size >= 2 && LoadNative<int16_t>(static_cast<const uint8_t*>(data)) == kListMarker)
    VMethodList_resource::ByteSwapResource(data, size, toHost);
  else
    SwapVersion6Table(data, size);
  return true;
}

// The list swapper joins the dispatcher of the containers (and so the resource files' flipper).
struct RegisterMethodListSwapper {
  // Constructing this static object at startup registers the swapper for the list resource type.
  RegisterMethodListSwapper() { RegisterResourceSwapper(kMethodListResType, &SwapTPQ7); }
} sRegisterMethodListSwapper;

}  // namespace

VString GetProcrecName(const procrec& record) {
  VString name;
  // The length byte is capped at 31 characters, so a larger stored length cannot make the read run
  // past the name's characters.
  MacStringToVString(reinterpret_cast<const char*>(record.name + 1), std::min<int>(record.name[0], kNameChars), name);
  return name;
}

void SetProcrecName(procrec& record, const VString& name) {
  // The whole field is zeroed first so that a shorter new name does not leave the tail of the old
  // one behind.
  std::memset(record.name, 0, sizeof record.name);
  VStringToMacPString(name, record.name, sizeof record.name);
}

// ------------------------------------------------------------------------------------------------
// VMethodList_resource: creation and loading

namespace {
uint64_t NextListSerial() {
  static std::atomic<uint64_t> sLast{0};
  // Adding 1 after fetch_add makes the first serial 1.
  return sLast.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

VMethodList_resource::VMethodList_resource(VQ7Database* database, CPseudoResContainer* container, char** handle,
                                           int32_t id, bool editable)
    : fDatabase(database), fContainer(container), fHandle(handle), fResourceID(id), fEditable(editable),
      fSerial(NextListSerial()) {}

VMethodList_resource::~VMethodList_resource() {
  // A list with no container owns its handle (a fresh list or a copy taken from a resource chain);
  // a container's handle stays with the container.
  if (!fContainer) effhandle(fHandle);
}

bool VMethodList_resource::IsWholeList(const void* data, int64_t size) {
  if (!data || size < kHeaderSize) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t count = LoadNative<int32_t>(bytes + 4);
  // The bytes must hold every counted record: a count of 3 needs at least kHeaderSize + 3 *
  // kRecordSize bytes, and a negative count is rejected.
  return LoadNative<int16_t>(bytes) == kListMarker && count >= 0 && size >= kHeaderSize + int64_t(count) * kRecordSize;
}

char** VMethodList_resource::CreateNewMethodListResourceHandle() {
  char** handle = nouvhandle(kNewListSize, 0);
  if (!handle) return nullptr;
  WriteNewListHeader(reinterpret_cast<uint8_t*>(*handle), 0);
  return handle;
}

VMethodList_resource* VMethodList_resource::LoadProjectMethodList(VQ7Database* database, int32_t id) {
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  if (!manager) return nullptr;
  int16_t error = 0;
  char** handle = manager->GetRes(kResType, id, &error);
  if (!handle) return nullptr;
  // An empty resource is turned into an empty list in place rather than being refused.
  if (gethsize(handle) == 0) {
    if (sethsize(handle, kNewListSize, 0) != 0) return nullptr;
    WriteNewListHeader(reinterpret_cast<uint8_t*>(*handle), 0);
  }
  if (!IsWholeList(*handle, gethsize(handle))) return nullptr;
  CPseudoResContainer* container = manager->HomeRes(handle);
  // The list is editable only when the handle has a home container to write to; the stamp taken
  // next lets Reload skip reloading until the container's stamp moves.
  auto* list = new VMethodList_resource(database, container, handle, id, container != nullptr);
  if (container) container->GetResStamp(kResType, id, list->fStamp);
  return list;
}

VMethodList_resource* VMethodList_resource::CreateProjectMethodList(VQ7Database* database,
                                                                    CPseudoResContainer* container, int32_t id) {
  if (!container) return nullptr;
  char** handle = CreateNewMethodListResourceHandle();
  if (!handle) return nullptr;
  if (container->AddResHandle(handle, kResType, id, nullptr, true) != 0) {
    effhandle(handle);
    return nullptr;
  }
  auto* list = new VMethodList_resource(database, container, handle, id, true);
  container->GetResStamp(kResType, id, list->fStamp);
  return list;
}

VMethodList_resource* VMethodList_resource::LoadDialQ7ProjectMethodList(VQ7Database* database,
                                                                        const kelp::VResourceChain* chain,
                                                                        int32_t id) {
  os::Handle found = chain ? chain->GetResource(kelp::OsType(kResType), kelp::sWORD(id)) : nullptr;
  // When the chain lacks the resource, the result is an empty list that cannot be edited.
  if (!found) {
    char** fresh = CreateNewMethodListResourceHandle();
    return fresh ? new VMethodList_resource(database, nullptr, fresh, id, false) : nullptr;
  }
  // The chain's handle stays its file's: the list works on a copy.
  int64_t size = os::GetHandleSize(found);
  char** copy = nouvhandle(size, 0);
  if (!copy) return nullptr;
  if (size > 0) std::memcpy(*copy, *found, size_t(size));
  // Version 15 is passed, so the conversion reads the trashed flag but not the shared flag.
  if (ConvertTabProcV6Resource(copy, 15, 0) != 0) {
    effhandle(copy);
    return nullptr;
  }
  return new VMethodList_resource(database, nullptr, copy, id, false);
}

void VMethodList_resource::GetResourceData(std::vector<uint8_t>& out) const {
  std::lock_guard guard(fLock);
  int64_t size = fHandle ? gethsize(fHandle) : 0;
  // The bytes are copied under the lock; a missing or empty handle yields an empty vector.
  out.assign(reinterpret_cast<const uint8_t*>(size > 0 ? *fHandle : nullptr),
             reinterpret_cast<const uint8_t*>(size > 0 ? *fHandle + size : nullptr));
}

// ------------------------------------------------------------------------------------------------
// VMethodList_resource: the handle and the indexes (callers hold fLock)

int32_t VMethodList_resource::_GetCount() const {
  if (!fHandle || gethsize(fHandle) < kHeaderSize) return 0;
  int32_t count = LoadNative<int32_t>(reinterpret_cast<const uint8_t*>(*fHandle) + 4);
  // A list is checked whole when it loads; a reload that shortened it is read within its bytes.
  int64_t whole = (gethsize(fHandle) - kHeaderSize) / kRecordSize;
  // Example: a header count of 10 over bytes that hold only 7 records gives 7; a negative count
  // gives 0.
  return count < 0 ? 0 : int32_t(std::min<int64_t>(count, whole));
}

bool VMethodList_resource::_ReadRecord(int32_t n, procrec& out) const {
  // n is 1-based, so the 0 that failed lookups return is refused here, and every lookup built on
  // it yields 0 or null.
  if (n < 1 || n > _GetCount()) return false;
  std::memcpy(&out, *fHandle + RecordOffset(n), sizeof out);
  return true;
}

void VMethodList_resource::_WriteRecord(int32_t n, const procrec& record) {
  // No bounds check is made: callers pass a position that _ReadRecord has just accepted, or the
  // new last slot after growing the handle.
  _Changed();
  std::memcpy(*fHandle + RecordOffset(n), &record, sizeof record);
}

void VMethodList_resource::_DiscardIndexes() {
  _Changed();
  fNameIndex.clear();
  fIDIndex.clear();
}

void VMethodList_resource::_BuildIndexByName() const {
  int32_t count = _GetCount();
  // Names are decoded once into a vector so that the sort does not reread records on every
  // comparison.
  std::vector<VString> names(static_cast<size_t>(count));
  procrec record;
  for (int32_t i = 0; i < count; ++i)
    if (_ReadRecord(i + 1, record)) names[size_t(i)] = GetProcrecName(record);
  fNameIndex.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) fNameIndex[size_t(i)] = i;
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  // Positions are 0-based, and stable_sort keeps equal names in list order.
  std::stable_sort(fNameIndex.begin(), fNameIndex.end(), [&](int32_t a, int32_t b) {
    const VString& x = names[size_t(a)];
    const VString& y = names[size_t(b)];
    return collator ? collator->CompareString(x, y, true) < 0 : x.View() < y.View();
  });
  fCollation = CurrentCollation();
}

int32_t VMethodList_resource::_FindByNameUsingIndex(const VString& name) const {
  // A count change or a different collation for the calling task forces a rebuild; edits that keep
  // the count clear fNameIndex themselves.
  if (fNameIndex.size() != size_t(_GetCount()) || fCollation != CurrentCollation()) _BuildIndexByName();
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  procrec record;
  auto nameAt = [&](int32_t position) {
    return _ReadRecord(position + 1, record) ? GetProcrecName(record) : VString();
  };
  // The search reads each probed name from its record rather than from the vector used to build
  // the index.
  auto found = std::lower_bound(fNameIndex.begin(), fNameIndex.end(), name, [&](int32_t position, const VString& key) {
    VString stored = nameAt(position);
    return collator ? collator->CompareString_Like(stored, key, false) < 0 : stored.View() < key.View();
  });
  if (found == fNameIndex.end()) return 0;
  VString stored = nameAt(*found);
  bool equal = collator ? collator->EqualString_Like(stored, name, false) : stored.View() == name.View();
  // Converts the 0-based index position to a 1-based record number, with 0 meaning not found.
  return equal ? *found + 1 : 0;
}

void VMethodList_resource::_BuildIndexByID() const {
  fIDIndex.clear();
  int32_t count = _GetCount();
  procrec record;
  for (int32_t n = 1; n <= count; ++n)
    if (_ReadRecord(n, record)) fIDIndex.emplace(record.methodID, n);  // the first of a repeated id stays
}

int32_t VMethodList_resource::_FindByIDUsingIndex(int32_t id) const {
  // Clearing fIDIndex, as RepairMethod does after changing an id, makes the size differ and so
  // triggers a rebuild here.
  if (fIDIndex.size() != size_t(_GetCount())) _BuildIndexByID();
  auto found = fIDIndex.find(id);
  return found == fIDIndex.end() ? 0 : found->second;
}

VMethodInfo_resource* VMethodList_resource::_RetainNth(int32_t n) const {
  procrec record;
  return _ReadRecord(n, record) ? new VMethodInfo_resource(this, record) : nullptr;
}

// ------------------------------------------------------------------------------------------------
// VMethodList_resource: lookups

int32_t VMethodList_resource::GetCount() const {
  std::lock_guard guard(fLock);
  return _GetCount();
}

int32_t VMethodList_resource::GetMethodIDFromName(const VString& name) const {
  std::lock_guard guard(fLock);
  procrec record;
  return _ReadRecord(_FindByNameUsingIndex(name), record) ? record.methodID : 0;
}

VMethodInfo_resource* VMethodList_resource::RetainMethodInfo(const VString& name) const {
  std::lock_guard guard(fLock);
  return _RetainNth(_FindByNameUsingIndex(name));
}

VMethodInfo_resource* VMethodList_resource::RetainMethodInfo(int32_t id) const {
  std::lock_guard guard(fLock);
  return _RetainNth(_FindByIDUsingIndex(id));
}

VMethodInfo_resource* VMethodList_resource::RetainNthMethodInfo(int32_t n) const {
  std::lock_guard guard(fLock);
  return _RetainNth(n);
}

bool VMethodList_resource::GetMethodName(int32_t id, VString& out) const {
  std::lock_guard guard(fLock);
  procrec record;
  if (!_ReadRecord(_FindByIDUsingIndex(id), record)) {
    out.Clear();
    return false;
  }
  out = GetProcrecName(record);
  return true;
}

VMethodInfo_resource* VMethodList_resource::RetainExportedMethodInfo(int32_t& pos) const {
  std::lock_guard guard(fLock);
  int32_t count = _GetCount();
  // pos is in and out: it stops on the exported record it returns, so the caller steps it by one
  // to continue; when none is left it ends at count + 1.
  if (pos < 1 || pos > count) return nullptr;
  procrec record;
  for (; pos <= count; ++pos)
    if (_ReadRecord(pos, record) && record.shared) return new VMethodInfo_resource(this, record);
  return nullptr;
}

bool VMethodList_resource::HasAtLeastOneExportedMethod() const {
  std::lock_guard guard(fLock);
  procrec record;
  for (int32_t n = 1; n <= _GetCount(); ++n)
    if (_ReadRecord(n, record) && record.shared && !record.trashed) return true;
  return false;
}

void VMethodList_resource::GetCompilerMethods(std::vector<int32_t>& out) const {
  static const VString kPattern("Compiler_@");
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  std::lock_guard guard(fLock);
  procrec record;
  for (int32_t n = 1; n <= _GetCount(); ++n) {
    if (!_ReadRecord(n, record)) continue;
    VString name = GetProcrecName(record);
    // Without a collator, this falls back to a plain check that the name starts with "Compiler_".
    bool matches = collator ? collator->EqualString_Like(name, kPattern, false)
                            : name.View().substr(0, 9) == std::u16string_view(u"Compiler_");
    if (matches) out.push_back(record.methodID);
  }
}

void VMethodList_resource::GetRemoteMethods(std::vector<int32_t>& out) const {
  std::lock_guard guard(fLock);
  procrec record;
  for (int32_t n = 1; n <= _GetCount(); ++n)
    if (_ReadRecord(n, record) && record.executedOnServer) out.push_back(record.methodID);
}

void VMethodList_resource::GetRESTMethods(int16_t table,
                                          std::vector<VRefPtr<const VMethodInfo_resource>>& out) const {
  std::lock_guard guard(fLock);
  procrec record;
  for (int32_t n = 1; n <= _GetCount(); ++n) {
    if (!_ReadRecord(n, record) || record.trashed || record.restMode == kMethodRESTMode_None) continue;
    // A table of 0 accepts methods of every table.
    if (table != 0 && record.restTable != table) continue;
    out.push_back(VRefPtr<const VMethodInfo_resource>::Adopt(new VMethodInfo_resource(this, record)));
  }
}

int16_t VMethodList_resource::GetMethodSizeByIndex(int32_t n, int32_t& size) const {
  size = 0;
  procrec record;
  {
    std::lock_guard guard(fLock);
    // The record is read under the lock, which is dropped before the container is asked for the
    // tokens' size.
    if (!_ReadRecord(n, record)) return kResErrFailed;
  }
  CPseudoResManager* manager = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  CPseudoResContainer* current = manager ? manager->GetCurFile() : nullptr;
  // Only a strata container can report the size; any other current file fails.
  if (!dynamic_cast<CPseudoResStrata*>(current)) return kResErrFailed;
  if (!current->FindID(kMethodTokensType, record.methodID)) return kResErrNotFound;
  size = current->GetResSize(kMethodTokensType, record.methodID);
  return 0;
}

VQ7Tokens* VMethodList_resource::LoadTokens(const VMethodInfo_resource* info) const {
  if (!info || !fDatabase) return nullptr;
  int16_t error = 0;
  return fDatabase->LoadTokens(info->GetID(), &error);
}

// ------------------------------------------------------------------------------------------------
// VMethodList_resource: the edition bracket and the edits

int16_t VMethodList_resource::GetLastError() { return sLastError.load(); }

VQ7UserLock* VMethodList_resource::_BeginEdition(VQ7UserLock* callerLock) {
  if (!fEditable || !fDatabase || !fDatabase->GetUserLockManager()) return nullptr;
  // The user lock is waited for, and then Reload picks up whatever another writer stored, so edits
  // apply to the latest bytes.
  VQ7UserLock* lock = fDatabase->GetUserLockManager()->AcquireProjectMethodList(0, kUserLockWait, nullptr, callerLock);
  if (lock) Reload();
  return lock;
}

bool VMethodList_resource::_EndEdition(VQ7UserLock* lock, bool write) {
  int16_t error = 0;
  if (write && fContainer) {
    std::lock_guard guard(fLock);
    // The write runs under fLock so the handle cannot change while it is written.
    error = fContainer->WriteResource(fHandle);
    sLastError.store(error);
    // Our own write is no change to reload.
    uint32_t stamp = 0;
    // Taking the new stamp after a successful write keeps the next Reload from reloading the bytes
    // just written.
    if (error == 0 && fContainer->GetResStamp(kResType, fResourceID, stamp) == 0) fStamp = stamp;
  }
  // The user lock is released on every path; when nothing is written, error stays 0 and the result
  // is true.
  if (lock) lock->Release();
  return error == 0;
}

void VMethodList_resource::NotifyRESTChanged() const {
  if (CStrataBase* base = fDatabase ? fDatabase->GetStrataBase() : nullptr) base->NotifyRESTMethodsChanged();
}

void VMethodList_resource::InvalidateCompiledCode() const {
  if (fDatabase) fDatabase->InvalidateCompiledCode();
}

bool VMethodList_resource::AddMethodWithLegacyInfo(int32_t id, const procrec& record, VQ7UserLock* lock) {
  VQ7UserLock* held = _BeginEdition(lock);
  if (!held) return false;
  bool added = false;
  {
    std::lock_guard guard(fLock);
    int32_t count = _GetCount();
    // RecordOffset(count + 2) equals kHeaderSize + (count + 1) * kRecordSize, room for one more
    // record; from an empty list this is the header plus one record.
    if (fHandle && sethsize(fHandle, RecordOffset(count + 2)) == 0) {
      procrec stored = record;
      stored.methodID = id;
      _WriteRecord(count + 1, stored);
      // The count is raised only after the new record is in place.
      WriteNewListHeader(reinterpret_cast<uint8_t*>(*fHandle), count + 1);
      added = true;
    }
    // The indexes are discarded even when growing the handle failed.
    _DiscardIndexes();
  }
  bool written = _EndEdition(held, added);
  if (!added) return false;
  // Only a method whose REST mode is set and whose table is nonzero triggers the REST
  // notification.
  if (record.restMode != kMethodRESTMode_None && record.restTable != 0) NotifyRESTChanged();
  InvalidateCompiledCode();
  return written;
}

bool VMethodList_resource::SetMethodName(int32_t id, const VString& name, VQ7UserLock* lock) {
  VQ7UserLock* held = _BeginEdition(lock);
  if (!held) return false;
  bool found = false;
  bool rest = false;
  {
    std::lock_guard guard(fLock);
    int32_t n = _FindByIDUsingIndex(id);
    procrec record;
    if (_ReadRecord(n, record)) {
      SetProcrecName(record, name);
      _WriteRecord(n, record);
      rest = record.restMode != kMethodRESTMode_None && record.restTable != 0;
      found = true;
    }
    // A rename keeps the count, so the name index is cleared explicitly; the id index is still
    // valid.
    fNameIndex.clear();
  }
  if (found && fContainer) fContainer->SetResName(kMethodTokensType, id, VString());
  bool written = _EndEdition(held, found);
  if (!found) return false;
  if (rest) NotifyRESTChanged();
  InvalidateCompiledCode();
  return written;
}

bool VMethodList_resource::SetMethodLegacyInfo(int32_t id, const procrec& record, VQ7UserLock* lock) {
  VQ7UserLock* held = _BeginEdition(lock);
  if (!held) return false;
  bool found = false;
  bool restChanged = false;
  bool preemptiveChanged = false;
  {
    std::lock_guard guard(fLock);
    int32_t n = _FindByIDUsingIndex(id);
    procrec stored;
    if (_ReadRecord(n, stored)) {
      procrec replaced = record;
      // Only the name and the id are kept from the stored record; every other field comes from the
      // caller, and the length byte is capped again.
      std::memcpy(replaced.name, stored.name, sizeof replaced.name);
      if (replaced.name[0] > kNameChars) replaced.name[0] = kNameChars;
      replaced.methodID = stored.methodID;
      restChanged = replaced.restMode != stored.restMode || replaced.restTable != stored.restTable;
      preemptiveChanged = replaced.preemptive != stored.preemptive;
      _WriteRecord(n, replaced);
      found = true;
    }
    fNameIndex.clear();
  }
  if (found && fContainer) fContainer->SetResName(kMethodTokensType, id, VString());
  bool written = _EndEdition(held, found);
  if (!found) return false;
  if (restChanged) NotifyRESTChanged();
  // Compiled code is invalidated only when the preemptive flag changed, unlike the other edits,
  // which always invalidate it.
  if (preemptiveChanged) InvalidateCompiledCode();
  return written;
}

bool VMethodList_resource::Remove(int32_t id, VQ7UserLock* lock) {
  VQ7UserLock* held = _BeginEdition(lock);
  if (!held) return false;
  bool removed = false;
  bool rest = false;
  {
    std::lock_guard guard(fLock);
    int32_t count = _GetCount();
    procrec record;
    // Only the first record with the id is removed.
    for (int32_t n = 1; n <= count && !removed; ++n) {
      if (!_ReadRecord(n, record) || record.methodID != id) continue;
      rest = record.restMode != kMethodRESTMode_None && record.restTable != 0;
      // The records after n move down one slot; when n is the last record, zero bytes are moved.
      std::memmove(*fHandle + RecordOffset(n), *fHandle + RecordOffset(n + 1), size_t(count - n) * kRecordSize);
      WriteNewListHeader(reinterpret_cast<uint8_t*>(*fHandle), count - 1);
      sethsize(fHandle, RecordOffset(count));  // shrinking keeps the bytes when it cannot
      removed = true;
    }
    _DiscardIndexes();
  }
  bool written = _EndEdition(held, removed);
  if (!removed) return false;
  if (rest) NotifyRESTChanged();
  InvalidateCompiledCode();
  return written;
}

int16_t VMethodList_resource::UpdateTrashedBits() {
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return kResErrFailed;
  {
    std::lock_guard guard(fLock);
    procrec record;
    for (int32_t n = 1; n <= _GetCount(); ++n) {
      if (!_ReadRecord(n, record)) continue;
      // A record is marked trashed exactly when its name begins with '('; every record is
      // rewritten and the list written back even if nothing changed.
      record.trashed = record.name[0] > 0 && record.name[1] == '(' ? 1 : 0;
      _WriteRecord(n, record);
    }
  }
  return _EndEdition(held, true) ? 0 : GetLastError();
}

int16_t VMethodList_resource::ClearRESTForTable(int16_t table) {
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return kResErrFailed;
  bool changed = false;
  {
    std::lock_guard guard(fLock);
    procrec record;
    for (int32_t n = 1; n <= _GetCount(); ++n) {
      if (!_ReadRecord(n, record) || record.restTable != table) continue;
      // A record whose table is 0 and whose mode is already none adds no change, so clearing table
      // 0 can finish without a notification.
      changed = changed || record.restMode != kMethodRESTMode_None || record.restTable != 0;
      record.restTable = 0;
      record.restMode = kMethodRESTMode_None;
      _WriteRecord(n, record);
    }
  }
  bool written = _EndEdition(held, true);
  if (changed) NotifyRESTChanged();
  return written ? 0 : GetLastError();
}

void VMethodList_resource::SetRepairTokensWriter(RepairTokensWriter writer) { sRepairTokensWriter.store(writer); }

bool VMethodList_resource::RepairEmptyMethod(int32_t n) {
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return false;
  procrec record;
  bool known = false;
  {
    std::lock_guard guard(fLock);
    known = _ReadRecord(n, record);
  }
  bool repaired = false;
  // fDatabase is known to be non-null here because _BeginEdition refuses a list without one.
  CPseudoResManager* manager = fDatabase->GetResourceManager();
  CPseudoResContainer* current = manager ? manager->GetCurFile() : nullptr;
  if (known && current) {
    int16_t error = 0;
    char** tokens = current->GetRes(kMethodTokensType, record.methodID, &error);
    // Only a tokens resource that exists and is empty counts; the repair is reported even when no
    // writer has been registered.
    if (tokens && error == 0 && gethsize(tokens) == 0) {
      if (RepairTokensWriter writer = sRepairTokensWriter.load()) writer(fDatabase, record.methodID, nullptr);
      repaired = true;
    }
  }
  // The list itself is unchanged, so nothing is written back; only the user lock is released.
  _EndEdition(held, false);
  return repaired;
}

bool VMethodList_resource::RepairMethod(int32_t n, int32_t& newID) {
  newID = 0;
  VQ7UserLock* held = _BeginEdition(nullptr);
  if (!held) return false;
  procrec record;
  bool known = false;
  {
    std::lock_guard guard(fLock);
    known = _ReadRecord(n, record);
  }
  bool repaired = false;
  int32_t id = 0;
  RepairTokensWriter writer = sRepairTokensWriter.load();
  // The writer is called with id 0 and an out-parameter to get a fresh id; the record is read
  // again under fLock because the lock was dropped while the writer ran.
  if (known && writer && writer(fDatabase, 0, &id) == 0 && id != 0) {
    std::lock_guard guard(fLock);
    if (_ReadRecord(n, record)) {
      record.methodID = id;
      _WriteRecord(n, record);
      fIDIndex.clear();
      newID = id;
      repaired = true;
    }
  }
  bool written = _EndEdition(held, repaired);
  return repaired && written;
}

bool VMethodList_resource::Reload() {
  if (!fContainer) return false;
  uint32_t stamp = 0;
  if (fContainer->GetResStamp(kResType, fResourceID, stamp) != 0) return false;
  std::lock_guard guard(fLock);
  // An unchanged stamp means nothing was written since the last load or own write.
  if (stamp == fStamp) return false;
  fStamp = stamp;
  _DiscardIndexes();
  fContainer->ReloadRes(fHandle);
  // A client's explorer would refresh its method list here; the program has no explorer headless.
  return true;
}

// ------------------------------------------------------------------------------------------------
// VMethodList_resource: the version-6 conversion and the byte swap

int16_t VMethodList_resource::ConvertTabProcV6Resource(char** handle, uint8_t version, uint8_t) {
  if (!handle) return kResErrMemory;
  constexpr int32_t kV6RecordSize = 44;
  // Trailing bytes beyond whole 44-byte records are dropped: a 100-byte handle gives 2 records.
  int64_t count = gethsize(handle) / kV6RecordSize;
  // The new layout is built in a separate buffer, so the old records stay readable and a failed
  // resize leaves the handle as it was.
  std::vector<uint8_t> converted(size_t(kHeaderSize + count * kRecordSize), 0);
  WriteNewListHeader(converted.data(), int32_t(count));
  const auto* old = reinterpret_cast<const uint8_t*>(*handle);
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* v6 = old + i * kV6RecordSize;
    procrec record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, v6, sizeof record.name);
    if (record.name[0] > kNameChars) record.name[0] = kNameChars;
    // Version 6 stored the id in 16 bits; it is widened here.
    record.methodID = LoadNative<int16_t>(v6 + 32);
    uint16_t flags = uint16_t(LoadNative<int16_t>(v6 + 34));
    record.invisible = flags & 0x01 ? 1 : 0;
    record.publishedSoap = flags & 0x02 ? 1 : 0;
    record.publishedWsdl = flags & 0x04 ? 1 : 0;
    // The web flag is the inverse of bit 0x08: it is set when that bit is clear.
    record.publishedWeb = flags & 0x08 ? 0 : 1;
    // With version 15, as LoadDialQ7ProjectMethodList passes, the trashed bit is read and shared
    // stays 0.
    if (version > 14) record.trashed = flags & 0x10 ? 1 : 0;
    if (version > 15) record.shared = flags & 0x40 ? 1 : 0;
    record.owner = LoadNative<int16_t>(v6 + 38);
    record.access = LoadNative<int16_t>(v6 + 40);
    std::memcpy(converted.data() + RecordOffset(int32_t(i + 1)), &record, sizeof record);
  }
  if (sethsize(handle, int64_t(converted.size())) != 0) return kResErrMemory;
  std::memcpy(*handle, converted.data(), converted.size());
  return 0;
}

void VMethodList_resource::ByteSwapResource(void* data, int32_t size, bool fromForeign) {
  if (!data || size < kHeaderSize) return;
  auto* bytes = static_cast<uint8_t*>(data);
  int32_t count = LoadNative<int32_t>(bytes + 4);
  ASI_ByteSwapWORDS(bytes, 4);
  ASI_ByteSwapLONG(bytes + 4);
  // When reading foreign data, the count read before the swap was in foreign order, so it is read
  // again afterwards; when writing out, the count read first is already native.
  if (fromForeign) count = LoadNative<int32_t>(bytes + 4);
  // Only the records the bytes hold are swapped.
  int64_t whole = (int64_t(size) - kHeaderSize) / kRecordSize;
  int64_t records = count < 0 ? 0 : std::min<int64_t>(count, whole);
  for (int64_t i = 0; i < records; ++i) {
    uint8_t* record = bytes + kHeaderSize + i * kRecordSize;
    // Each record swaps the three 32-bit values starting at methodID and then the 16-bit
    // restTable.
    ASI_ByteSwapLONGS(record + offsetof(procrec, methodID), 3 * 4);
    ASI_ByteSwapWORD(record + offsetof(procrec, restTable));
  }
}

// ------------------------------------------------------------------------------------------------
// VMethodInfo_resource

VMethodInfo_resource::VMethodInfo_resource(const VMethodList_resource* list, const procrec& record)
    : fList(list), fRecord(record) {
  if (fRecord.name[0] > kNameChars) fRecord.name[0] = kNameChars;
  // A record whose owner and access are both 0 is kept as it is.
  if (fRecord.owner == 0 && fRecord.access == 0) return;
  VQ7Database* database = list ? list->GetDatabase() : nullptr;
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  if (security) {
    // With a security manager, both values go through its mapping; without one, the legacy shift
    // is applied instead.
    fRecord.owner = security->GetCodepassModifpass(fRecord.owner);
    fRecord.access = security->GetCodepassModifpass(fRecord.access);
  } else {
    fRecord.owner = ShiftLegacyGroup(fRecord.owner);
    fRecord.access = ShiftLegacyGroup(fRecord.access);
  }
}

VMethodInfo_resource::VMethodInfo_resource(int32_t id, const VString& name) : fList(nullptr) {
  std::memset(&fRecord, 0, sizeof fRecord);
  fRecord.methodID = id;
  SetProcrecName(fRecord, name);
}

VQ7Database* VMethodInfo_resource::GetDatabase() const { return fList ? fList->GetDatabase() : nullptr; }

void VMethodInfo_resource::GetName(VString& out) const { out = GetProcrecName(fRecord); }

void VMethodInfo_resource::GetDecoratedName(VString& out) const {
  out = GetProcrecName(fRecord);
  VQ7Database* database = GetDatabase();
  // A database name in parentheses is added only for a database that is neither DialQ7 nor the
  // application database, e.g. "Foo" becomes "Foo (Comp)".
  if (database && !database->IsDialQ7() && database != VQ7Database::GetApplicationDatabase()) {
    out.AppendUTF8(" (");
    out.AppendString(database->GetName());
    out.AppendUTF8(")");
  }
}

bool VMethodInfo_resource::IsAllowed(VSecurityToken* token) const {
  VQ7Database* database = GetDatabase();
  return database ? database->IsObjectVisible(kMethodTokensType, fRecord.methodID, fRecord.access, token)
                  : ok2pass(fRecord.access, token);
}

bool VMethodInfo_resource::IsVisible(bool includeInvisible) const {
  VQ7Database* database = GetDatabase();
  // The database check passes access 0 and no token; a trashed method is hidden even when
  // invisible ones are included.
  if (database && !database->IsObjectVisible(kMethodTokensType, fRecord.methodID, 0, nullptr)) return false;
  if (fRecord.trashed) return false;
  return includeInvisible || !fRecord.invisible;
}

bool VMethodInfo_resource::IsCompilerMethod() const {
  // This checks the 8-character prefix without the underscore and without the collator, unlike
  // GetCompilerMethods.
  return GetProcrecName(fRecord).View().substr(0, 8) == std::u16string_view(u"Compiler");
}

int32_t VMethodInfo_resource::GetIconID() const {
  // The SOAP flag is checked first, then the web flag, then visibility.
  if (fRecord.publishedSoap) return fRecord.publishedWsdl ? 613 : 611;
  if (fRecord.publishedWeb) return 612;
  return IsVisible(false) ? 602 : 618;
}

// ------------------------------------------------------------------------------------------------
// VMethodListIterator

VMethodListIterator::VMethodListIterator(const VMethodList_resource* list) : fList(list) { Settle(); }

VMethodListIterator::VMethodListIterator(VQ7Database* database, bool exported)
    : fDatabase(database), fIncludeComponents(exported) {
  if (database) fList.Set(database->GetMethodList());
  Settle();
}

VMethodListIterator::~VMethodListIterator() = default;

const VMethodList_resource* VMethodListIterator::NextList() {
  // After the first list, only exported methods are yielded, and only when components were asked
  // for.
  if (!fDatabase || !fIncludeComponents) return nullptr;
  fExportedOnly = true;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  // The application or a non-component database walks its components in turn; a component instead
  // yields the host application's list, once.
  if (fDatabase == application || !fDatabase->IsComponent()) {
    while (VQ7Database* component = fDatabase->GetNthComponent(++fComponent))
      if (component->GetMethodList()) return component->GetMethodList();
    return nullptr;
  }
  if (fIncludeHost && application) {
    fIncludeHost = false;
    return application->GetMethodList();
  }
  return nullptr;
}

void VMethodListIterator::Settle() {
  fCurrent = nullptr;
  while (fList) {
    // The exported-only path may move the position past records that are not shared.
    if (fExportedOnly) {
      int32_t position = fPosition;
      fCurrent = VRefPtr<VMethodInfo_resource>::Adopt(fList->RetainExportedMethodInfo(position));
      fPosition = position;
    } else {
      fCurrent = VRefPtr<VMethodInfo_resource>::Adopt(fList->RetainNthMethodInfo(fPosition));
    }
    if (fCurrent) return;
    fList.Set(NextList());
    // Each following list is read from its first record.
    fPosition = 1;
  }
}

VMethodListIterator& VMethodListIterator::operator++() {
  // Once the iterator is exhausted, incrementing it does nothing.
  if (fCurrent) {
    ++fPosition;
    Settle();
  }
  return *this;
}
