// VResourceChain and VMacResourceMgr over the host's resource service.
#include "platform/os/vresource_chain.h"

#include <algorithm>
#include <cstring>

#include "platform/basalt/vfile_path.h"
#include "platform/os/resource_files.h"

namespace kelp {

// ---------------------------------------------------------------------------------------------------
// VMacResourceMgr

VMacResourceMgr* VMacResourceMgr::Get() {
  static VMacResourceMgr* sManager = new VMacResourceMgr();  // lives for the process
  return sManager;
}

void VMacResourceMgr::Init(const VFilePath&) {}
void VMacResourceMgr::UseResFile(sWORD refNum) { os::UseResFile(refNum); }
sWORD VMacResourceMgr::CurResFile() { return os::CurResFile(); }
void VMacResourceMgr::GetResInfo(os::Handle resource, sWORD* outID, OsType* outType, uBYTE* outName) {
  os::GetResInfo(resource, outID, outType, outName);
}
os::Handle VMacResourceMgr::Get1Resource(OsType type, sWORD id) { return os::Get1Resource(type, id); }
void VMacResourceMgr::ReleaseResource(os::Handle resource) { os::ReleaseResource(resource); }
os::OSErr VMacResourceMgr::ResError() { return os::ResError(); }
sWORD VMacResourceMgr::GetResAttrs(os::Handle resource) { return os::GetResAttrs(resource); }
void VMacResourceMgr::SetResLoad(bool load) { os::SetResLoad(load); }

// ---------------------------------------------------------------------------------------------------
// VResourceChain

namespace {

// Holds the service's lock and gives the current file back when the operation ends. The lock also
// guards the chain's list of files, which every operation reads.
class StChainOperation {
 public:
  StChainOperation() : fManager(VMacResourceMgr::Get()), fSaved(fManager->CurResFile()) {}
  ~StChainOperation() {
    // The destructor body runs before the member lock is released, so the restore happens under
    // the lock. A saved number of 0 is never restored, and nothing is done when the saved file is
    // still current.
    if (fSaved != 0 && fManager->CurResFile() != fSaved) fManager->UseResFile(fSaved);
  }
  StChainOperation(const StChainOperation&) = delete;
  StChainOperation& operator=(const StChainOperation&) = delete;

 private:
  os::StResFileLocker fLocker;  // first member: taken before the current file is read
  VMacResourceMgr* fManager;
  sWORD fSaved;
};

// Makes a file of the chain current. False when it is no longer open (closed by someone other than
// the chain): searching on would search whatever file is current instead.
bool UseChainFile(sWORD refNum) {
  // The service reports the outcome of UseResFile through ResError, so it must be read right away,
  // before any other call replaces it.
  os::UseResFile(refNum);
  return os::ResError() == os::noErr;
}

}  // namespace

// Creating the manager here means it exists before the chain's first operation asks for it.
VResourceChain::VResourceChain() { VMacResourceMgr::Get(); }

VResourceChain::~VResourceChain() {
  // Every file has its pending changes written, but only files the chain owns are closed. Going
  // from the last added to the first mirrors the search order.
  StChainOperation operation;
  for (auto it = fFiles.rbegin(); it != fFiles.rend(); ++it) {
    os::UpdateResFile(it->refNum);
    if (it->ownsFile) os::CloseResFile(it->refNum);
  }
}

void VResourceChain::AddRef(sWORD refNum, bool ownsFile) {
  // A failed open is dropped before the lock is taken. GoodRef below takes the lock again while
  // this one is held.
  if (refNum == -1) return;
  os::StResFileLocker locker;
  if (GoodRef(refNum)) return;
  fFiles.push_back({refNum, ownsFile});
}

bool VResourceChain::GoodRef(sWORD refNum, bool* outOwnsFile) const {
  os::StResFileLocker locker;
  for (const ResourceFile& file : fFiles)
    if (file.refNum == refNum) {
      if (outOwnsFile) *outOwnsFile = file.ownsFile;
      return true;
    }
  return false;
}

void VResourceChain::CloseResFile(sWORD refNum) {
  os::StResFileLocker locker;
  // The list never holds a number twice, so the first match is the only one.
  auto found = std::find_if(fFiles.begin(), fFiles.end(), [&](const ResourceFile& f) { return f.refNum == refNum; });
  if (found == fFiles.end()) return;
  // Pending changes are written before the close, and the entry is erased only afterwards. A file
  // the chain does not own stays open for its opener.
  os::UpdateResFile(refNum);
  if (found->ownsFile) os::CloseResFile(refNum);
  fFiles.erase(found);
}

// The copy is made under the lock, so the caller gets a consistent snapshot that later AddRef or
// CloseResFile calls do not change.
std::vector<VResourceChain::ResourceFile> VResourceChain::GetFiles() const {
  os::StResFileLocker locker;
  return fFiles;
}

// ---- Whole chain

os::Handle VResourceChain::GetResource(OsType type, sWORD id) const {
  StChainOperation operation;
  // A file that can no longer be made current is skipped rather than searched. Otherwise
  // Get1Resource would look in whatever file happened to be current.
  for (auto it = fFiles.rbegin(); it != fFiles.rend(); ++it) {
    if (!UseChainFile(it->refNum)) continue;
    if (os::Handle found = os::Get1Resource(type, id)) return found;
  }
  return nullptr;
}

os::Handle VResourceChain::GetNamedResource(OsType type, const uBYTE* name) const {
  if (!name) return nullptr;
  StChainOperation operation;
  for (auto it = fFiles.rbegin(); it != fFiles.rend(); ++it) {
    if (!UseChainFile(it->refNum)) continue;
    if (os::Handle found = os::Get1NamedResource(type, name)) return found;
  }
  return nullptr;
}

os::Handle VResourceChain::GetIndResource(OsType type, sLONG n) const {
  if (n < 1) return nullptr;
  StChainOperation operation;
  sLONG before = 0;
  for (auto it = fFiles.rbegin(); it != fFiles.rend(); ++it) {
    if (!UseChainFile(it->refNum)) continue;
    sLONG count = os::Count1Resources(type);
    // For example, take a first file with two resources of the type and a last file with one. For
    // n = 1, the last file answers with its own index 1. For n = 2, before is 1 and the first
    // file's count is 2, so 2 <= 3 and the first file answers its index 1.
    if (n <= before + count) return os::Get1IndResource(type, sWORD(n - before));
    before += count;
  }
  return nullptr;
}

void VResourceChain::GetIndType(OsType* outType, sLONG n) const {
  OsType answer = 0;
  if (n >= 1) {
    StChainOperation operation;
    sLONG before = 0;
    // Unlike the resource searches, this walks from the first file added, and a type present in
    // two files counts once per file. With types (TEXT, LONG) then (STR#, TEXT), n = 3 gives STR#.
    for (const ResourceFile& file : fFiles) {
      if (!UseChainFile(file.refNum)) continue;
      sLONG count = os::Count1Types();
      if (n <= before + count) {
        os::Get1IndType(&answer, sWORD(n - before));
        break;
      }
      before += count;
    }
  }
  if (outType) *outType = answer;
}

sLONG VResourceChain::CountTypes() const {
  StChainOperation operation;
  sLONG total = 0;
  for (const ResourceFile& file : fFiles) {
    if (!UseChainFile(file.refNum)) continue;
    total += os::Count1Types();
  }
  return total;
}

sLONG VResourceChain::CountResources(OsType type) const {
  StChainOperation operation;
  sLONG total = 0;
  for (const ResourceFile& file : fFiles) {
    if (!UseChainFile(file.refNum)) continue;
    total += os::Count1Resources(type);
  }
  return total;
}

void VResourceChain::GetIndString(uBYTE* out, sWORD listID, sWORD n) const {
  // The empty string is written first, so every early return below leaves out valid.
  out[0] = 0;
  if (n < 1) return;
  std::vector<std::string> strings;
  if (!GetIndStrings(listID, strings) || size_t(n) > strings.size()) return;
  const std::string& s = strings[size_t(n) - 1];
  out[0] = uBYTE(s.size());  // a length byte never exceeds 255
  std::memcpy(out + 1, s.data(), s.size());
}

// ---- One file

sLONG VResourceChain::CountTypes(sWORD refNum) const {
  StChainOperation operation;
  // The fallback search builds its own StChainOperation inside this one. A file in the chain that
  // was closed behind the chain's back gives 0 instead.
  if (!GoodRef(refNum)) return CountTypes();
  return UseChainFile(refNum) ? os::Count1Types() : 0;
}

sLONG VResourceChain::CountResources(sWORD refNum, OsType type) const {
  StChainOperation operation;
  if (!GoodRef(refNum)) return CountResources(type);
  return UseChainFile(refNum) ? os::Count1Resources(type) : 0;
}

void VResourceChain::GetIndType(sWORD refNum, OsType* outType, sLONG n) const {
  StChainOperation operation;
  if (!GoodRef(refNum)) return GetIndType(outType, n);
  OsType answer = 0;
  // n is checked against INT16_MAX before the cast. Otherwise a value such as 65537 would wrap to
  // 1 and answer a real type.
  if (n >= 1 && n <= INT16_MAX && UseChainFile(refNum)) os::Get1IndType(&answer, sWORD(n));
  if (outType) *outType = answer;
}

os::Handle VResourceChain::GetResource(sWORD refNum, OsType type, sWORD id) const {
  StChainOperation operation;
  if (!GoodRef(refNum)) return GetResource(type, id);
  return UseChainFile(refNum) ? os::Get1Resource(type, id) : nullptr;
}

os::Handle VResourceChain::GetIndResource(sWORD refNum, OsType type, sLONG n) const {
  StChainOperation operation;
  if (!GoodRef(refNum)) return GetIndResource(type, n);
  if (n < 1 || n > INT16_MAX || !UseChainFile(refNum)) return nullptr;
  return os::Get1IndResource(type, sWORD(n));
}

// ---- Handles

os::OSErr VResourceChain::GetResInfo(os::Handle resource, sWORD* outID, OsType* outType, uBYTE* outName) const {
  os::GetResInfo(resource, outID, outType, outName);
  return os::ResError();
}

void VResourceChain::ReleaseResource(os::Handle resource) const { os::ReleaseResource(resource); }

os::OSErr VResourceChain::RemoveResource(sWORD refNum, os::Handle resource) {
  os::OSErr error = os::resFNotFound;
  StChainOperation operation;
  // With -1 on an empty chain, refNum stays -1 and the answer is resFNotFound. If UseChainFile
  // fails, the error read below is the one from that failed switch.
  if (refNum == -1 && !fFiles.empty()) refNum = fFiles.back().refNum;
  // A file outside the chain is not the chain's to change: say so rather than answer a stale error.
  if (refNum != -1 && GoodRef(refNum)) {
    if (UseChainFile(refNum)) os::RemoveResource(resource);
    error = os::ResError();  // before the current file is given back
  }
  return error;
}

// ---- Resource bytes

bool VResourceChain::GetResourceData(OsType type, sWORD id, std::string& outData) const {
  os::StResFileLocker locker;  // the handle stays valid until its bytes are copied
  os::Handle found = GetResource(type, id);
  if (!found) return false;
  // The handle dereferences to its bytes, and GetHandleSize gives their count. Both are read while
  // the outer lock keeps the handle valid.
  outData.assign(*found, size_t(os::GetHandleSize(found)));
  return true;
}

bool VResourceChain::GetIndResource(OsType type, sLONG index, sWORD& outID, std::string& outName,
                                    std::string& outData) const {
  os::StResFileLocker locker;  // the handle stays valid until its bytes are copied
  os::Handle found = GetIndResource(type, index);
  if (!found) return false;
  sWORD id = 0;
  // The buffer has room for a length byte plus up to 255 name bytes.
  uBYTE name[256];
  if (GetResInfo(found, &id, nullptr, name) != os::noErr) return false;
  outID = id;
  outName.assign(reinterpret_cast<const char*>(name + 1), name[0]);
  outData.assign(*found, size_t(os::GetHandleSize(found)));
  return true;
}

void ParseStringList(const std::string& listData, std::vector<std::string>& outStrings) {
  outStrings.clear();
  if (listData.size() < sizeof(sWORD)) return;
  sWORD count;
  // The count is copied in this machine's byte order, as the service hands lists over. A negative
  // count makes the loop run zero times.
  std::memcpy(&count, listData.data(), sizeof count);
  size_t pos = sizeof count;
  for (sWORD i = 0; i < count; ++i) {
    if (pos >= listData.size()) return;
    size_t length = uBYTE(listData[pos]);
    // The subtraction cannot underflow because pos < size is checked above. For a 10-byte list
    // "\3one\x09cut" with count 4, pos is 6 at the second string and 3 bytes remain after its
    // length byte, which is fewer than 9, so parsing stops with one string.
    if (listData.size() - pos - 1 < length) return;
    outStrings.emplace_back(listData, pos + 1, length);
    pos += 1 + length;
  }
}

bool VResourceChain::GetIndStrings(sWORD listID, std::vector<std::string>& outStrings) const {
  // outStrings is cleared first, so a missing list leaves it empty. A list that is found answers
  // true even when no string parses, for example with a negative count.
  outStrings.clear();
  std::string data;
  if (!GetResourceData(kRESOURCE_STRING_LIST, listID, data)) return false;
  ParseStringList(data, outStrings);
  return true;
}

}  // namespace kelp
