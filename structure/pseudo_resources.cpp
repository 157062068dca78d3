// Design resources: the container base, the in-memory container, the manager and its chain.
#include "structure/pseudo_resources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "core/text/legacy_handles.h"
#include "structure/q7_request.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"
#include "engine/strata_base.h"
#include "structure/pseudo_res_file.h"
#include "structure/pseudo_res_strata.h"
#include "structure/headless_dialogs.h"
#include "structure/legacy_record_swap.h"

using kelp::VString;
using kelp::VTime;

// The single manager: InitManager creates it when it is null, and its destructor resets it to null
// only when this is the instance being destroyed.
CPseudoResManager* g_resManager = nullptr;

// ------------------------------------------------------------------------------------------------
// Services

namespace {

std::mutex sSwappersMutex;
// The map is a function-local static, so it is built on first use. Every read or change of it
// holds sSwappersMutex.
std::map<uint32_t, ResSwapProc>& Swappers() {
  static std::map<uint32_t, ResSwapProc> swappers;
  return swappers;
}

// 1904-01-01 00:00:00 UTC in the toolbox's milliseconds.
int64_t Epoch1904() {
  // Built again on each call from a UTC date. ConvertVTimeToTimeStamp therefore counts seconds
  // from the UTC epoch, whatever the local zone.
  VTime epoch;
  epoch.FromUTCTime(1904, 1, 1);
  return epoch.GetMilliseconds();
}

}  // namespace

// Returns nullptr when no swapper is registered for the type. The caller gets a copy of the
// function pointer and runs it after the lock is released.
ResSwapProc FindResourceSwapper(uint32_t type) {
  std::lock_guard lock(sSwappersMutex);
  auto found = Swappers().find(type);
  return found != Swappers().end() ? found->second : nullptr;
}

bool SwapResource(bool toHost, uint32_t type, int32_t size, void* data) {
  ResSwapProc swapper = FindResourceSwapper(type);
  // A swapper registered for the type takes precedence over the built-in SwapResourceByType.
  // toHost picks the direction and is passed through unchanged.
  return swapper ? swapper(toHost, type, size, data) : SwapResourceByType(toHost, type, size, data);
}

// A null swapper removes the type's entry. Registering a type again replaces its earlier swapper.
void RegisterResourceSwapper(uint32_t type, ResSwapProc swapper) {
  std::lock_guard lock(sSwappersMutex);
  if (swapper)
    Swappers()[type] = swapper;
  else
    Swappers().erase(type);
}

// ------------------------------------------------------------------------------------------------
// VResourceInfo

VResourceInfo::VResourceInfo(bool now) {
  // A resource without a name has an empty one.
  if (now) {
    fModificationTime = VTime::Now();
  } else {
    // Otherwise the time is zero milliseconds on the toolbox clock, not the 1904 epoch used by the
    // time-stamp converters below.
    fModificationTime.FromMilliseconds(0);
  }
}

kelp::VError VResourceInfo::WriteToStream(kelp::VStream* stream) const {
  if (!stream) return kelp::VE_INVALID_PARAMETER;
  // The name goes first, then the time, which is the order ReadFromStream expects. Only the second
  // PutValue's error is returned.
  stream->PutValue(kelp::VStringValue(fName), true);
  return stream->PutValue(fModificationTime, true);
}

kelp::VError VResourceInfo::ReadFromStream(kelp::VStream* stream) {
  if (!stream) return kelp::VE_INVALID_PARAMETER;
  // The values come back in write order, and each unique_ptr owns the value the stream returned.
  std::unique_ptr<kelp::VValueSingle> name(stream->GetValue());
  std::unique_ptr<kelp::VValueSingle> time(stream->GetValue());
  // A missing value or a wrong kind sets VE_STREAM_BAD_DATA on the stream and returns it. fName
  // and the time stay unchanged in that case.
  if (!name || !time || name->GetValueKind() != kelp::VK_STRING || time->GetValueKind() != kelp::VK_TIME)
    return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  name->GetString(fName);
  // The cast is valid because the kind was just checked to be VK_TIME.
  fModificationTime = static_cast<const VTime&>(*time);
  return kelp::VE_OK;
}

// stamp counts seconds since 1904-01-01 00:00, read as local midnight or UTC according to local.
// For example, stamp 86400 gives 1904-01-02 00:00.
void VResourceInfo::ConvertTimeStampToVTime(uint32_t stamp, VTime& out, bool local) {
  if (local) {
    out.FromLocalTime(1904, 1, 1);
  } else {
    out.FromUTCTime(1904, 1, 1);
  }
  // Widening to int64 before multiplying keeps the largest stamp, 4294967295 s, from overflowing
  // as milliseconds.
  out.AddMilliseconds(int64_t(stamp) * 1000);
}

// This is the reverse conversion, always against the UTC epoch. Milliseconds since 1904 are
// divided by 1000, truncating toward zero, then wrapped to 32 bits. For example, 1904-01-02 00:00
// UTC gives 86400. A count above 2^31-1 reads as negative in the int32.
void VResourceInfo::ConvertVTimeToTimeStamp(const VTime& time, int32_t* out) {
  if (!out) return;
  *out = int32_t(uint32_t((time.GetMilliseconds() - Epoch1904()) / 1000));
}

// A null info stamps the current time. The int32 is reinterpreted as uint32, so the full unsigned
// range of stamps comes back.
uint32_t VResourceInfo::GetModificationTimeAsTimeStamp(const VResourceInfo* info) {
  int32_t stamp = 0;
  ConvertVTimeToTimeStamp(info ? info->GetModificationTime() : VTime::Now(), &stamp);
  return uint32_t(stamp);
}

// ------------------------------------------------------------------------------------------------
// CResEntry

int16_t CResEntry::SetData(const void* data, int32_t size) {
  // For a positive size, the existing handle is resized in place or a new one is allocated, then
  // size bytes are copied from data, which must then be non-null. A size of zero or less shrinks
  // an existing handle to zero. With no handle it does nothing and returns 0, leaving fHandle
  // null.
  if (size > 0) {
    if (fHandle) {
      int16_t error = sethsize(fHandle, size);
      if (error != 0) return error;
    } else {
      fHandle = nouvhandle(size);
      // Reports erreure when it holds an error, otherwise kResErrMemory.
      if (!fHandle) return erreure ? erreure : kResErrMemory;
    }
    std::memcpy(*fHandle, data, size_t(size));
  } else if (fHandle) {
    return sethsize(fHandle, 0);
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// CPseudoResContainer: the base answers

CPseudoResContainer::CPseudoResContainer(kelp::VFile* file, bool readOnly, CPseudoResManager* manager)
    : fFile(file), fManager(manager), fReadOnly(readOnly) {
  // This Retain is matched by the Release at the end of the destructor.
  if (fFile) fFile->Retain();
  // The file ID is the container's 1-based slot in the process-wide registry below.
  fFileID = CPseudoResManager::RegisterResContainer(this);
  // Joining the manager's created list is what lets CPseudoResManager::FindRes locate this
  // container's handles.
  if (fManager) fManager->ResFileCreated(this);
}

CPseudoResContainer::~CPseudoResContainer() {
  // Teardown runs in this order: the registry slot is freed, then the container leaves the chain,
  // the created list and the remote map, and only then is the file released.
  CPseudoResManager::UnregisterResContainer(this);
  if (fManager) {
    fManager->RemoveFile(this);
    fManager->ResFileClosed(this);
  }
  if (fFile) fFile->Release();
}

// The base stores nothing. Lookups answer null, zero, -1, false or an error code, while
// AddResData, AddResHandle, SetResName, GetResName and ApplyToRes answer 0. Subclasses override
// what they actually keep.
void CPseudoResContainer::DebugDump(VString&) const {}
int16_t CPseudoResContainer::AddResData(const void*, int32_t, uint32_t, int32_t, const VResourceInfo*, uint32_t*,
                                        bool) {
  return 0;
}
int16_t CPseudoResContainer::AddResHandle(char**, uint32_t, int32_t, const VResourceInfo*, bool) { return 0; }
int16_t CPseudoResContainer::GetResID(uint32_t, const VString&) { return 0; }
// The manager's GetResName stops at the first answer other than kResErrNotFound, so a base
// container ends that search with 0 and an empty name.
int16_t CPseudoResContainer::GetResName(uint32_t, int32_t, VString&) { return 0; }
int16_t CPseudoResContainer::SetResName(uint32_t, int32_t, const VString&) { return 0; }
char** CPseudoResContainer::GetResNameList(uint32_t) { return nullptr; }
std::vector<uint32_t>* CPseudoResContainer::GetResIDList(uint32_t) { return nullptr; }
int16_t CPseudoResContainer::GetResIDList(uint32_t, std::vector<int32_t>&) { return kResErrFailed; }
int16_t CPseudoResContainer::GetResIDListGreaterStamp(uint32_t, uint32_t, std::vector<int32_t>&) {
  return kResErrFailed;
}
std::vector<uint32_t>* CPseudoResContainer::GetTypeList() { return nullptr; }
// A negative size is how the manager's GetResSize loop recognises "absent here" and moves on to
// the next container.
int32_t CPseudoResContainer::GetResSize(uint32_t, int32_t) { return -1; }
uint32_t CPseudoResContainer::GetIndTyp(int16_t) { return 0; }
char** CPseudoResContainer::GetRes(uint32_t, int32_t, int16_t*) { return nullptr; }
int16_t CPseudoResContainer::GetResBlob(uint32_t, int32_t, bool, kelp::VBlob&, bool*) { return kResErrFailed; }
char** CPseudoResContainer::GetIndRes(uint32_t, int32_t) { return nullptr; }
// The manager's ApplyToRes also stops at any answer other than kResErrNotFound, so this 0 ends its
// search.
int16_t CPseudoResContainer::ApplyToRes(uint32_t, int32_t, IPseudoResFunctor&) { return 0; }
int16_t CPseudoResContainer::RemoveResource(uint32_t, int32_t) { return kResErrNotFound; }
int16_t CPseudoResContainer::RemoveResources(uint32_t) { return kResErrFailed; }
bool CPseudoResContainer::WasPurgeable(char**) { return false; }
int32_t CPseudoResContainer::CompteTypes() { return 0; }
char** CPseudoResContainer::GetResConnect(uint32_t, int32_t) { return nullptr; }
bool CPseudoResContainer::GetResInfo(char**, int32_t*, uint32_t*) { return false; }
bool CPseudoResContainer::ReloadRes(char**) { return false; }
char** CPseudoResContainer::GetResList() { return nullptr; }
int16_t CPseudoResContainer::WriteResource(char**) { return kResErrFailed; }
int16_t CPseudoResContainer::WriteResourceData(uint32_t, int32_t, const void*, int32_t, uint32_t*) {
  return kResErrFailed;
}
bool CPseudoResContainer::FindID(uint32_t, int32_t) { return false; }
int32_t CPseudoResContainer::LibereRes(int32_t, int32_t) { return 0; }

// Any alternate container is detached before it is closed, then this object deletes itself.
// Containers must therefore be heap-allocated and must not be touched after Close.
void CPseudoResContainer::Close(bool) {
  if (CPseudoResContainer* alternate = fAlternateFile) {
    fAlternateFile = nullptr;
    alternate->Close(true);
  }
  delete this;
}

bool CPseudoResContainer::FindRes(char**) { return false; }
bool CPseudoResContainer::IsCrypted(char**) { return false; }
// The handle helpers all route through ActionRes, which the base answers with false.
void CPseudoResContainer::HLockRes(char** handle) { ActionRes(handle, kResActionLock); }
void CPseudoResContainer::HUnlockRes(char** handle) { ActionRes(handle, kResActionUnlock); }
void CPseudoResContainer::HPurgeRes(char** handle) { ActionRes(handle, kResActionPurge); }
void CPseudoResContainer::HUnpurgeRes(char** handle) { ActionRes(handle, kResActionUnpurge); }
int16_t CPseudoResContainer::SetPurgeable(uint32_t, int32_t, bool) { return kResErrFailed; }
void CPseudoResContainer::DetachRes(char** handle) { ActionRes(handle, kResActionDetach); }
int16_t CPseudoResContainer::GetIndResAttributes(uint32_t, int32_t, int32_t*) { return 0; }
int16_t CPseudoResContainer::GetResStamp(uint32_t, int32_t, uint32_t& out) {
  // out is always written, so callers read a defined 0 even on failure.
  out = 0;
  return kResErrFailed;
}
bool CPseudoResContainer::GetResModificationTime(uint32_t, int32_t, VTime&) { return false; }
int32_t CPseudoResContainer::CountRes(uint32_t) { return 0; }
int32_t CPseudoResContainer::CountRes() { return 0; }
int16_t CPseudoResContainer::UniqueID(uint32_t, int16_t*) { return 0; }
int32_t CPseudoResContainer::UniqueID32(uint32_t, int16_t*) { return 0; }
bool CPseudoResContainer::RemoveAll() { return false; }
uint32_t CPseudoResContainer::GetDatabaseStamp() { return 0; }
uint32_t CPseudoResContainer::CacheFileKind() { return kResKindLocal; }
bool CPseudoResContainer::ActionRes(char**, int16_t) { return false; }

// When doIt is false no swap is needed, and the call reports success without calling fSwapProc.
// Otherwise the data is swapped toward the host.
bool CPseudoResContainer::_SwapResource(bool doIt, uint32_t type, int32_t size, void* data) {
  return doIt ? fSwapProc(true, type, size, data) : true;
}

// This is the outgoing counterpart: the same swapper is called with toHost false.
bool CPseudoResContainer::_SwapResourceEnvoi(bool doIt, uint32_t type, int32_t size, void* data) {
  return doIt ? fSwapProc(false, type, size, data) : true;
}

namespace {

// "Pseudo resource ('TYPE',n) damaged.", with unprintable letters of the type as '?'.
void AlertDamaged(uint32_t type, int32_t index) {
  // Four letters plus a terminator, zero-filled so the string always ends.
  char letters[5] = {};
  for (int i = 0; i < 4; ++i) {
    // The most significant byte comes first, so the letters print in the order the type is
    // written.
    auto c = uint8_t(type >> (24 - 8 * i));
    // Codes below 14 or from 128 up become '?'. For example, bytes 0x41 0x42 0x01 0x42 print as
    // AB?B.
    letters[i] = c < 14 || c >= 128 ? '?' : char(c);
  }
  char text[96];
  std::snprintf(text, sizeof text, "Pseudo resource ('%s',%d) damaged.", letters, int(index));
  attention(VString(text));
}

}  // namespace

// Empties this container, then copies the source type by type and index by index, both counted
// from 1. The filter may skip a resource, rename its type, substitute a handle, or clear goOn to
// stop after the current resource. Returns false when a source entry is damaged or inconsistent,
// or when the filter asked to stop.
bool CPseudoResContainer::Clone(CPseudoResContainer* source, IResourceFilter* filter) {
  if (!source) return false;
  int32_t typeCount = source->CompteTypes();
  // Earlier contents are dropped first, so a clone never mixes with them. The result of RemoveAll
  // is not checked.
  RemoveAll();
  bool goOn = true;
  for (int32_t i = 1; i <= typeCount && goOn; ++i) {
    uint32_t type = source->GetIndTyp(int16_t(i));
    int32_t count = source->CountRes(type);
    for (int32_t j = 1; j <= count && goOn; ++j) {
      // goOn is cleared before the checks, so either break below ends the whole clone, not just
      // this type.
      goOn = false;
      char** handle = source->GetIndRes(type, j);
      if (!handle) {
        AlertDamaged(type, j);
        break;
      }
      int32_t id = 0;
      uint32_t foundType = 0;
      // A handle whose info cannot be read, or whose type differs from the type being walked,
      // aborts the clone without an alert.
      if (!source->GetResInfo(handle, &id, &foundType) || foundType != type) break;
      goOn = true;
      uint32_t newType = type;
      char** copied = handle;
      // With no filter every resource is kept under its own type. copied starts as the source
      // handle and is replaced only if the filter supplies a substitute.
      bool keep = !filter || filter->Filter(type, id, IsCrypted(handle), copied, &newType, goOn);
      bool typeDone = false;
      if (keep) {
        VTime time;
        // If the source has no modification time, time keeps its default VTime value.
        source->GetResModificationTime(type, id, time);
        VString name;
        source->GetResName(type, id, name);
        VResourceInfo info(name, time);
        int16_t error = AddResData(copied ? *copied : nullptr, int32_t(gethsize(copied)), newType, id, &info,
                                   nullptr, true);
        // A failed add ends only the current type. goOn stays true, so the clone moves on to the
        // next type and still returns true.
        if (error != 0)
          typeDone = true;
        else
          source->HPurgeRes(handle);
      }
      // A filter's substitute handle belongs to the clone and is freed here. The source's own
      // handle stays with the source.
      if (copied != handle) effhandle(copied);
      if (typeDone) break;
    }
  }
  return goOn;
}

// ------------------------------------------------------------------------------------------------
// VMemoryResContainer

VMemoryResContainer::VMemoryResContainer(CPseudoResManager* manager) : CPseudoResContainer(nullptr, false, manager) {
  fKind = kResKindLocal;
}

VMemoryResContainer::~VMemoryResContainer() {
  // Every stored handle is freed, including handles that callers gave over through AddResHandle.
  for (auto& entry : fResources) effhandle(entry.second.handle);
}

int16_t VMemoryResContainer::AddResData(const void* data, int32_t size, uint32_t type, int32_t id,
                                        const VResourceInfo* info, uint32_t* outStamp, bool) {
  // Zeroed first, so every failure path reports stamp 0.
  if (outStamp) *outStamp = 0;
  // Type 0 is rejected, as are a negative size and a positive size without data.
  if (type == 0 || size < 0 || (size > 0 && !data)) return kResErrFailed;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // operator[] creates an empty entry for a new key, so a failure below must erase it again.
  Resource& resource = fResources[{type, id}];
  // Wrapping the stored handle lets SetData resize it in place rather than allocate a second one.
  CResEntry entry(type, id, resource.handle);
  int16_t error = entry.SetData(data, size);
  // A zero-size add for a new key leaves SetData with no handle, so an empty one is allocated. The
  // entry then exists and GetResSize reports 0.
  if (!entry.fHandle && error == 0) entry.fHandle = nouvhandle(0);
  resource.handle = entry.fHandle;
  if (error != 0 || !resource.handle) {
    // Only an entry left without a handle is erased. An existing handle whose resize failed stays,
    // with its old stamp and name.
    if (!resource.handle) fResources.erase({type, id});
    return error ? error : kResErrMemory;
  }
  // Stamps come from a per-container counter bumped on each add, write or removal. The last value
  // is also what GetDatabaseStamp answers.
  resource.stamp = ++fLastStamp;
  // A null info clears any earlier name.
  resource.name = info ? info->GetName() : VString();
  if (outStamp) *outStamp = resource.stamp;
  return 0;
}

int16_t VMemoryResContainer::AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info,
                                          bool) {
  // As every store does, the container takes the handle itself: its holder keeps editing the very
  // bytes the container holds, and writes them with WriteResource.
  if (!handle || type == 0) return kResErrFailed;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  Resource& resource = fResources[{type, id}];
  // Replacing a different handle frees the old one. Adding the same handle again only refreshes
  // its stamp and name.
  if (resource.handle != handle) effhandle(resource.handle);
  resource.handle = handle;
  resource.stamp = ++fLastStamp;
  resource.name = info ? info->GetName() : VString();
  return 0;
}

char** VMemoryResContainer::GetRes(uint32_t type, int32_t id, int16_t* outErr) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fResources.find({type, id});
  if (found == fResources.end()) {
    if (outErr) *outErr = kResErrNotFound;
    return nullptr;
  }
  if (outErr) *outErr = 0;
  // The stored handle itself is returned and stays owned by the container.
  return found->second.handle;
}

int16_t VMemoryResContainer::GetResBlob(uint32_t type, int32_t id, bool, kelp::VBlob& out, bool* outNeedsSwap) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Memory resources are never reported as needing a swap.
  if (outNeedsSwap) *outNeedsSwap = false;
  auto found = fResources.find({type, id});
  if (found == fResources.end()) return kResErrNotFound;
  char** handle = found->second.handle;
  kelp::VSize size = kelp::VSize(gethsize(handle));
  if (out.SetSize(size) != kelp::VE_OK) return kResErrMemory;
  // A zero-size resource skips PutData and succeeds with an empty blob.
  return size == 0 || out.PutData(*handle, size) == kelp::VE_OK ? kResErrNone : kResErrMemory;
}

int32_t VMemoryResContainer::GetResSize(uint32_t type, int32_t id) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fResources.find({type, id});
  // An absent resource answers 0, not -1, so the manager's GetResSize stops at a memory container
  // even when the resource is not there.
  return found == fResources.end() ? 0 : int32_t(gethsize(found->second.handle));
}

int16_t VMemoryResContainer::GetResName(uint32_t type, int32_t id, VString& out) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fResources.find({type, id});
  if (found == fResources.end()) {
    out.Clear();
    return kResErrNotFound;
  }
  out = found->second.name;
  return 0;
}

int16_t VMemoryResContainer::RemoveResource(uint32_t type, int32_t id) {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    auto found = fResources.find({type, id});
    if (found == fResources.end()) return kResErrNotFound;
    // The handle is freed here, so any pointer a caller still holds to it becomes invalid.
    effhandle(found->second.handle);
    fResources.erase(found);
    ++fLastStamp;
  }
  // Listeners are told only after the lock is released.
  CPseudoResManager::NotifyResChanged(type, id, kResChangeRemoved);
  return 0;
}

bool VMemoryResContainer::FindID(uint32_t type, int32_t id) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fResources.count({type, id}) != 0;
}

// Ownership is tested through GetResInfo, which scans every entry.
bool VMemoryResContainer::FindRes(char** handle) { return GetResInfo(handle, nullptr, nullptr); }

// The scan is linear in the number of entries, because the map is keyed by type and id, not by
// handle.
bool VMemoryResContainer::GetResInfo(char** handle, int32_t* outID, uint32_t* outType) {
  if (!handle) return false;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (const auto& [key, resource] : fResources) {
    if (resource.handle != handle) continue;
    if (outID) *outID = key.id;
    if (outType) *outType = key.type;
    return true;
  }
  return false;
}

// Writing only bumps the stamp. The handle's holder edits the very bytes the container stores, so
// they are already in place.
int16_t VMemoryResContainer::WriteResource(char** handle) {
  if (!handle) return kResErrNotFound;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (auto& [key, resource] : fResources) {
    if (resource.handle != handle) continue;
    resource.stamp = ++fLastStamp;
    return 0;
  }
  return kResErrNotFound;
}

bool VMemoryResContainer::ActionRes(char** handle, int16_t action) {
  // Only detach is handled here. Every other action falls back to the base answer, false.
  if (action != kResActionDetach) return CPseudoResContainer::ActionRes(handle, action);
  if (!handle) return false;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (auto& [key, resource] : fResources) {
    if (resource.handle != handle) continue;
    char** copy = nullptr;
    // Detach swaps in a copy of the bytes, so the container keeps its own handle and the caller's
    // original is no longer stored. If the copy fails, the entry stays unchanged and the result is
    // false.
    if (handletohandle(handle, &copy) != 0 || !copy) return false;
    resource.handle = copy;
    return true;
  }
  return false;
}

// fLastStamp is atomic, so it is read without taking fLock.
uint32_t VMemoryResContainer::GetDatabaseStamp() { return fLastStamp.load(); }

int16_t VMemoryResContainer::GetResStamp(uint32_t type, int32_t id, uint32_t& out) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fResources.find({type, id});
  out = found == fResources.end() ? 0 : found->second.stamp;
  return found == fResources.end() ? kResErrNotFound : 0;
}

int32_t VMemoryResContainer::CountRes(uint32_t type) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  int32_t count = 0;
  for (const auto& entry : fResources)
    if (entry.first.type == type) ++count;
  return count;
}

int32_t VMemoryResContainer::CountRes() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return int32_t(fResources.size());
}

// Finds the lowest free id of at least 1. It walks the type's ids upward from {type, 1} and stops
// at the first one that differs from the candidate. For example, ids 1, 2 and 4 give 3; ids 1, 2
// and 3 give 4; no ids give 1.
int32_t VMemoryResContainer::UniqueID32(uint32_t type, int16_t* outErr) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (outErr) *outErr = 0;
  int32_t candidate = 1;
  for (auto it = fResources.lower_bound({type, 1}); it != fResources.end() && it->first.type == type; ++it) {
    if (it->first.id != candidate) break;
    // When every id up to INT32_MAX is taken, the answer is 0 with kResErrNoFreeID.
    if (candidate == std::numeric_limits<int32_t>::max()) {
      if (outErr) *outErr = kResErrNoFreeID;
      return 0;
    }
    ++candidate;
  }
  return candidate;
}

// ------------------------------------------------------------------------------------------------
// CPseudoResManager: the registry and the chain

namespace {

std::mutex sRegistryMutex;  // slock
// Slot i holds the container with file ID i+1. Closed containers leave null slots, which are
// reused.
std::vector<CPseudoResContainer*> sFiles;

}  // namespace

CPseudoResManager::~CPseudoResManager() {
  // The containers are their owners' to close; those still open must no longer call back here.
  for (CPseudoResContainer* container : GetCreatedFiles()) {
    // Clearing fManager keeps a container's destructor from calling RemoveFile and ResFileClosed
    // on a destroyed manager, and SetNext(nullptr) cuts the chain.
    container->fManager = nullptr;
    container->SetNext(nullptr);
  }
  if (g_resManager == this) g_resManager = nullptr;
}

int16_t CPseudoResManager::InitManager() {
  // Later calls keep the existing manager and still return 0.
  if (!g_resManager) g_resManager = new CPseudoResManager();
  return 0;
}

// The first null slot is reused. For example, with slots [A, null, C] a new container takes slot 1
// and gets ID 2.
int16_t CPseudoResManager::RegisterResContainer(CPseudoResContainer* container) {
  std::lock_guard lock(sRegistryMutex);
  for (size_t i = 0; i < sFiles.size(); ++i) {
    if (!sFiles[i]) {
      sFiles[i] = container;
      return int16_t(i + 1);
    }
  }
  sFiles.push_back(container);
  return int16_t(sFiles.size());
}

void CPseudoResManager::UnregisterResContainer(CPseudoResContainer* container) {
  if (!container) return;
  std::lock_guard lock(sRegistryMutex);
  int16_t id = container->GetFileID();
  // The slot is cleared only while it still holds this container, so a stale ID cannot free
  // another container's slot.
  if (id > 0 && size_t(id) <= sFiles.size() && sFiles[size_t(id) - 1] == container) sFiles[size_t(id) - 1] = nullptr;
}

CPseudoResContainer* CPseudoResManager::FindFileByID(int16_t id) {
  std::lock_guard lock(sRegistryMutex);
  // IDs of zero or less, and IDs past the end, give null, as does a freed slot.
  if (id <= 0 || size_t(id) > sFiles.size()) return nullptr;
  return sFiles[size_t(id) - 1];
}

void CPseudoResManager::ResFileCreated(CPseudoResContainer* container) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  fCreatedFiles.push_back(container);
}

void CPseudoResManager::ResFileClosed(CPseudoResContainer* container) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Closing also drops every remote-file mapping that points at the container.
  std::erase(fCreatedFiles, container);
  for (auto it = fRemoteFiles.begin(); it != fRemoteFiles.end();)
    it = it->second == container ? fRemoteFiles.erase(it) : std::next(it);
}

void CPseudoResManager::AddResFile(CPseudoResContainer* container) {
  if (!container) return;
  // The container is linked before it is published, so a search under way sees the chain whole,
  // with or without it; RemoveFile unlinks the head with the same exchange.
  CPseudoResContainer* first = fFirstFile.load(std::memory_order_acquire);
  do {
    container->SetNext(first);
  } while (!fFirstFile.compare_exchange_weak(first, container, std::memory_order_acq_rel, std::memory_order_acquire));
  // The newly added container becomes the current file, so searches start from it.
  fCurrentFile.store(container, std::memory_order_release);
}

// Only a container already in the chain can become current. For any other, the call silently
// changes nothing.
void CPseudoResManager::SetCurFile(CPseudoResContainer* container) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fFirstFile.load(std::memory_order_acquire); file; file = file->GetNext()) {
    if (file == container) {
      fCurrentFile.store(container, std::memory_order_release);
      return;
    }
  }
}

void CPseudoResManager::RemoveFile(CPseudoResContainer* container) {
  if (!container) return;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Finds the container and its predecessor. Unlinking the head is retried if AddResFile pushed a
  // new head in the meantime.
  for (;;) {
    CPseudoResContainer* previous = nullptr;
    CPseudoResContainer* file = fFirstFile.load(std::memory_order_acquire);
    while (file && file != container) {
      previous = file;
      file = file->GetNext();
    }
    if (!file) break;
    CPseudoResContainer* next = file->GetNext();
    if (previous) {
      previous->SetNext(next);
    } else if (CPseudoResContainer* head = file;
               !fFirstFile.compare_exchange_strong(head, next, std::memory_order_acq_rel)) {
      continue;  // AddResFile put another container in front of it: it is no longer the head
    }
    CPseudoResContainer* current = file;
    // If the removed container was current, the current file moves to its successor, or to its
    // predecessor when it was last.
    fCurrentFile.compare_exchange_strong(current, next ? next : previous, std::memory_order_acq_rel);
    file->SetNext(nullptr);
    break;
  }
  CPseudoResContainer* structure = container;
  // A container that was the structure file stops being it.
  fDBResFile.compare_exchange_strong(structure, nullptr, std::memory_order_acq_rel);
}

void CPseudoResManager::SetDBResFalse(CPseudoResContainer* container) {
  fDBResFile.store(container, std::memory_order_release);
  // The structure file is marked with the structure kind. Passing null only clears it.
  if (container) container->SetKind(kResKindStructure);
}

// Without the lock: the answer is one published pointer, and the lock would not keep it current
// after the return either. Every call of a method asks.
CPseudoResContainer* CPseudoResManager::GetCurFile() const { return fCurrentFile.load(std::memory_order_acquire); }

CPseudoResContainer* CPseudoResManager::GetFirstFile() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fFirstFile.load(std::memory_order_acquire);
}

CPseudoResContainer* CPseudoResManager::GetDBResFile() const { return fDBResFile.load(std::memory_order_acquire); }

std::vector<CPseudoResContainer*> CPseudoResManager::GetCreatedFiles() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // A copy is returned, so the caller can walk it without holding fLock.
  return fCreatedFiles;
}

void CPseudoResManager::RegisterRemoteFile(int16_t serverFileID, CPseudoResContainer* client) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // One client per server file ID; registering again replaces the earlier client.
  fRemoteFiles[serverFileID] = client;
}

void CPseudoResManager::UnregisterRemoteFile(CPseudoResContainer* client) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (auto it = fRemoteFiles.begin(); it != fRemoteFiles.end();)
    it = it->second == client ? fRemoteFiles.erase(it) : std::next(it);
}

CPseudoResContainer* CPseudoResManager::FindRemoteFileByServerFileID(int16_t serverFileID) const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fRemoteFiles.find(serverFileID);
  return found == fRemoteFiles.end() ? nullptr : found->second;
}

// ------------------------------------------------------------------------------------------------
// CPseudoResManager: opening containers

CPseudoResContainer* CPseudoResManager::OpenLegacyFile(kelp::VFile* file, int16_t* outErr) {
  // Always read-only: these files are read, converted and checked, never changed in place.
  auto* container = new CPseudoResFile(file, true, this);
  const int16_t error = container->Init(true, false);
  if (outErr) *outErr = error;
  if (error != 0) {
    container->Close(false);
    return nullptr;
  }
  return container;
}

CPseudoResStrata* CPseudoResManager::OpenStrata(kelp::VFile* file, CStrataBase* base, bool readOnly) {
  CStrataBase* structureBase = nullptr;
  if (base) {
    // A base must yield a structure base, otherwise nothing is opened. A null base passes a null
    // structure base through.
    structureBase = base->RetainStructureBase("CPseudoResManager::OpenStrata");
    if (!structureBase) return nullptr;
  }
  auto* container = new CPseudoResStrata(file, readOnly, this, structureBase, false);
  // The local reference is dropped once the container has been constructed with it.
  if (structureBase) structureBase->Release();
  if (container->Init(true, true, true) != 0) {
    delete container;
    return nullptr;
  }
  return container;
}

int16_t CPseudoResManager::OpenFileOnServer(kelp::VFile*, const kelp::VUUID&, CPseudoResContainer** out) {
  if (out) *out = nullptr;
  // Sends request 11 and reads two words from the reply. The second word is read and discarded.
  StQ7Request request(11);
  request->Send();
  if (int16_t error = request->GetErrorQ7(); error != 0) return error;
  kelp::VStream* reply = request->GetInputStream();
  int16_t serverFileID = reply->GetWord();
  reply->GetWord();
  // A read error on the reply becomes kResErrIO.
  if (reply->GetLastError() != kelp::VE_OK) return kResErrIO;
  // A client container mirrors a server file; none can be made while no server is reachable.
  return serverFileID == 0 ? 0 : kResErrFailed;
}

// ------------------------------------------------------------------------------------------------
// CPseudoResManager: searches along the chain

int16_t CPseudoResManager::GetResID(uint32_t type, const VString& name) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Searches start at the current file and follow next links, so containers added before it are
  // not searched. The first nonzero id wins.
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (int16_t id = file->GetResID(type, name); id != 0) return id;
  return 0;
}

int16_t CPseudoResManager::GetResName(uint32_t type, int32_t id, VString& out) {
  out.Clear();
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (file->GetResName(type, id, out) != kResErrNotFound) return 0;
  return kResErrNotFound;
}

int16_t CPseudoResManager::SetResName(uint32_t type, int32_t id, const VString& name) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (file->GetRes(type, id, nullptr)) return file->SetResName(type, id, name);
  return kResErrNotFound;
}

int32_t CPseudoResManager::GetResSize(uint32_t type, int32_t id) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  int32_t size = -1;
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext()) {
    size = file->GetResSize(type, id);
    if (size >= 0) return size;
  }
  // Stays -1 when no container in the chain reported a size.
  return size;
}

char** CPseudoResManager::GetRes(uint32_t type, int32_t id, int16_t* outErr) {
  if (outErr) *outErr = kResErrNotFound;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (char** handle = file->GetRes(type, id, outErr)) return handle;
  return nullptr;
}

int16_t CPseudoResManager::ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (int16_t error = file->ApplyToRes(type, id, functor); error != kResErrNotFound) return error;
  return kResErrNotFound;
}

// Returns the first container, from the current file onward, that holds the resource.
CPseudoResContainer* CPseudoResManager::FindID(uint32_t type, int32_t id) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire); file; file = file->GetNext())
    if (file->FindID(type, id)) return file;
  return nullptr;
}

char** CPseudoResManager::GetResConnect(uint32_t type, int32_t id) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  CPseudoResContainer* file = FindID(type, id);
  return file ? file->GetResConnect(type, id) : nullptr;
}

int16_t CPseudoResManager::RemoveResource(uint32_t type, int32_t id) {
  // The container is found first, then asked to remove. fLock is not held across the two calls.
  CPseudoResContainer* file = FindID(type, id);
  return file ? file->RemoveResource(type, id) : kResErrNotFound;
}

int16_t CPseudoResManager::GetResStamp(uint32_t type, int32_t id, uint32_t& out) {
  CPseudoResContainer* file = FindID(type, id);
  if (!file) {
    out = 0;
    // A resource found in no container answers kResErrForeignHandle with a zero stamp.
    return kResErrForeignHandle;
  }
  return file->GetResStamp(type, id, out);
}

bool CPseudoResManager::GetResModificationTime(uint32_t type, int32_t id, VTime& out) {
  CPseudoResContainer* file = FindID(type, id);
  return file && file->GetResModificationTime(type, id, out);
}

int16_t CPseudoResManager::AddRes(char** handle, uint32_t type, int32_t id, bool flag) {
  CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire);
  // Adds go only to the current file, with no name. With no current file the answer is
  // kResErrNoCurrentFile.
  return file ? file->AddResHandle(handle, type, id, nullptr, flag) : kResErrNoCurrentFile;
}

std::vector<uint32_t>* CPseudoResManager::GetResIDList(uint32_t type) {
  CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire);
  // Only the current file is asked, not the chain beyond it.
  return file ? file->GetResIDList(type) : nullptr;
}

int32_t CPseudoResManager::CountRes(uint32_t type) {
  CPseudoResContainer* file = fCurrentFile.load(std::memory_order_acquire);
  return file ? file->CountRes(type) : 0;
}

// ------------------------------------------------------------------------------------------------
// CPseudoResManager: handles

CPseudoResContainer* CPseudoResManager::FindRes(char** handle) {
  // The search covers every container created with this manager, not just the chain. Handles from
  // containers outside the chain are still found.
  if (!handle) return nullptr;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (CPseudoResContainer* file : fCreatedFiles)
    if (file->FindRes(handle)) return file;
  return nullptr;
}

int16_t CPseudoResManager::WriteResource(char** handle) {
  CPseudoResContainer* owner = FindRes(handle);
  // A handle no container owns is reported as foreign.
  return owner ? owner->WriteResource(handle) : kResErrForeignHandle;
}

bool CPseudoResManager::HandleAction(char** handle, int16_t action) {
  CPseudoResContainer* owner = FindRes(handle);
  return owner && owner->ActionRes(handle, action);
}

bool CPseudoResManager::HLockRes(char** handle) { return HandleAction(handle, kResActionLock); }
bool CPseudoResManager::HUnlockRes(char** handle) { return HandleAction(handle, kResActionUnlock); }
bool CPseudoResManager::HPurgeRes(char** handle) { return HandleAction(handle, kResActionPurge); }
bool CPseudoResManager::HUnpurgeRes(char** handle) { return HandleAction(handle, kResActionUnpurge); }
bool CPseudoResManager::DetachRes(char** handle) { return HandleAction(handle, kResActionDetach); }

bool CPseudoResManager::GetResInfo(char** handle, int32_t* outID, uint32_t* outType) {
  CPseudoResContainer* owner = FindRes(handle);
  if (owner && owner->GetResInfo(handle, outID, outType)) return true;
  // When no owner claims the handle, the outputs get the foreign markers rather than stale values.
  if (outID) *outID = kResForeignID;
  if (outType) *outType = kResForeignType;
  return false;
}

bool CPseudoResManager::ReloadRes(char** handle) {
  CPseudoResContainer* owner = FindRes(handle);
  return owner && owner->ReloadRes(handle);
}

// ------------------------------------------------------------------------------------------------
// CPseudoResManager: listeners

void CPseudoResManager::AddListener(uint32_t type, ResMessageFunction proc) {
  // Each listener is recorded with the id of the process that registers it.
  VResListenerArray::AddListener(type, proc, processid());
}

void CPseudoResManager::DelListener(uint32_t type, ResMessageFunction proc) {
  VResListenerArray::DelListener(type, proc);
}

void CPseudoResManager::NotifyResChanged(uint32_t type, int32_t id, int16_t kind) {
  VResListenerArray::Notify(type, id, kind);
}

// Runs the messages that listener notifications have queued so far.
void CPseudoResManager::CheckResMessages() { VResListenerArray::RunCurrentMessages(); }
