// The alternate container of a structure.
#include "structure/pseudo_res_cust.h"

#include "platform/basalt/vfile.h"
#include "structure/headless_dialogs.h"

// Replaces the structure file's extension to name the alternate file, which keeps the same folder
// and base name.
const char* const kQ7AlternateStructureFileExtension = "Q7A";

// The type argument is not kept. The creator is stored for Create, which Init uses when no file is
// there.
CPseudoCustResStrata::CPseudoCustResStrata(kelp::VFile* file, bool readOnly, uint32_t, uint32_t creator,
                                           CPseudoResManager* manager)
    : CPseudoResStrata(file, readOnly, manager, nullptr, false), fCreator(creator) {}

int16_t CPseudoCustResStrata::Init(bool addToChain, bool createIndexes, bool openOption2) {
  // existed is read before the base Init runs.
  const bool existed = GetFile() && GetFile()->Exists();
  const int16_t error = CPseudoResStrata::Init(addToChain, createIndexes, openOption2);
  // Creation is tried only when the base Init failed, the container may be written and no file
  // existed beforehand. A file that existed but failed to open keeps its error and is not
  // replaced, and a read-only container never creates a file.
  if (error == 0 || IsReadOnly() || existed) return error;
  // If Create fails, the base Init's error is answered. On success the container joins the
  // manager's chain only when addToChain asks for it, and 0 is answered.
  if (!Create(kAlternateFixedKind, fCreator, createIndexes, openOption2)) return error;
  if (addToChain && GetManager()) GetManager()->AddResFile(this);
  return 0;
}

// Existence means the container has an open structure base, whether or not a file is on disk.
bool CPseudoCustResStrata::FileExists() { return GetStructureBase() != nullptr; }

bool CPseudoCustResStrata::CreateOnWrite() {
  // The first write opens or creates the file, with no chain, indexes or options. A failure shows
  // only as a base that is still missing, and later calls find the base and skip Init.
  if (!GetStructureBase()) Init(false, false, false);
  return GetStructureBase() != nullptr;
}

// --- writes: the file is made first

int16_t CPseudoCustResStrata::AddResData(const void* data, int32_t size, uint32_t type, int32_t id,
                                         const VResourceInfo* info, uint32_t* outStamp, bool flag) {
  // Every write goes through CreateOnWrite first, so the alternate file comes into being only when
  // something is stored. kResErrFailed is answered when it cannot be made.
  if (!CreateOnWrite()) return kResErrFailed;
  return CPseudoResStrata::AddResData(data, size, type, id, info, outStamp, flag);
}

int16_t CPseudoCustResStrata::AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info,
                                           bool flag) {
  if (!CreateOnWrite()) return kResErrFailed;
  return CPseudoResStrata::AddResHandle(handle, type, id, info, flag);
}

int16_t CPseudoCustResStrata::AddResDataNoNotify(VQ7ServerUser* user, const void* data, int32_t size, char** handle,
                                                 uint32_t type, int32_t id, const VResourceInfo& info,
                                                 uint32_t* outStamp, bool flag) {
  if (!CreateOnWrite()) return kResErrFailed;
  return CPseudoResStrata::AddResDataNoNotify(user, data, size, handle, type, id, info, outStamp, flag);
}

int16_t CPseudoCustResStrata::WriteResource(char** handle) {
  if (!CreateOnWrite()) return kResErrFailed;
  return CPseudoResStrata::WriteResource(handle);
}

int16_t CPseudoCustResStrata::WriteResourceData(uint32_t type, int32_t id, const void* data, int32_t size,
                                                uint32_t* outStamp) {
  if (!CreateOnWrite()) return kResErrFailed;
  return CPseudoResStrata::WriteResourceData(type, id, data, size, outStamp);
}

// --- reads: without a file, the answers of an empty container

int16_t CPseudoCustResStrata::GetResName(uint32_t type, int32_t id, kelp::VString& out) {
  // Reads never create the file. Without a base, the int16 queries here answer kResErrFailed.
  return FileExists() ? CPseudoResStrata::GetResName(type, id, out) : kResErrFailed;
}
int16_t CPseudoCustResStrata::SetResName(uint32_t type, int32_t id, const kelp::VString& name) {
  return FileExists() ? CPseudoResStrata::SetResName(type, id, name) : kResErrFailed;
}
int16_t CPseudoCustResStrata::GetResIDList(uint32_t type, std::vector<int32_t>& out) {
  return FileExists() ? CPseudoResStrata::GetResIDList(type, out) : kResErrFailed;
}
int16_t CPseudoCustResStrata::GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out,
                                         bool* outNeedsSwap) {
  return FileExists() ? CPseudoResStrata::GetResBlob(type, id, engineFlag, out, outNeedsSwap) : kResErrFailed;
}
int16_t CPseudoCustResStrata::ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) {
  return FileExists() ? CPseudoResStrata::ApplyToRes(type, id, functor) : kResErrFailed;
}
int16_t CPseudoCustResStrata::GetResStamp(uint32_t type, int32_t id, uint32_t& out) {
  return FileExists() ? CPseudoResStrata::GetResStamp(type, id, out) : kResErrFailed;
}

char** CPseudoCustResStrata::GetRes(uint32_t type, int32_t id, int16_t* outErr) {
  if (FileExists()) return CPseudoResStrata::GetRes(type, id, outErr);
  // GetRes sets kResErrNotFound instead of a failure, the same as for a resource that is missing
  // from an open file.
  if (outErr) *outErr = kResErrNotFound;
  return nullptr;
}
char** CPseudoCustResStrata::GetResNameList(uint32_t type) {
  return FileExists() ? CPseudoResStrata::GetResNameList(type) : nullptr;
}
std::vector<uint32_t>* CPseudoCustResStrata::GetResIDList(uint32_t type) {
  return FileExists() ? CPseudoResStrata::GetResIDList(type) : nullptr;
}
std::vector<uint32_t>* CPseudoCustResStrata::GetTypeList() {
  return FileExists() ? CPseudoResStrata::GetTypeList() : nullptr;
}
char** CPseudoCustResStrata::GetIndRes(uint32_t type, int32_t index) {
  return FileExists() ? CPseudoResStrata::GetIndRes(type, index) : nullptr;
}
char** CPseudoCustResStrata::GetResConnect(uint32_t type, int32_t id) {
  return FileExists() ? CPseudoResStrata::GetResConnect(type, id) : nullptr;
}
char** CPseudoCustResStrata::GetResList() { return FileExists() ? CPseudoResStrata::GetResList() : nullptr; }

int32_t CPseudoCustResStrata::GetResSize(uint32_t type, int32_t id) {
  // Sizes and counts read as 0 without a file.
  return FileExists() ? CPseudoResStrata::GetResSize(type, id) : 0;
}
int32_t CPseudoCustResStrata::CompteTypes() { return FileExists() ? CPseudoResStrata::CompteTypes() : 0; }
int32_t CPseudoCustResStrata::CountRes(uint32_t type) { return FileExists() ? CPseudoResStrata::CountRes(type) : 0; }
int32_t CPseudoCustResStrata::CountRes() { return FileExists() ? CPseudoResStrata::CountRes() : 0; }
int16_t CPseudoCustResStrata::RemoveResource(uint32_t type, int32_t id) {
  // Removing from a missing file answers 0: there is nothing to remove.
  return FileExists() ? CPseudoResStrata::RemoveResource(type, id) : 0;
}
uint32_t CPseudoCustResStrata::GetIndTyp(int16_t index) {
  // Without a file, no type is found at any index.
  return FileExists() ? CPseudoResStrata::GetIndTyp(index) : kResNoType;
}

bool CPseudoCustResStrata::WasPurgeable(char** handle) {
  // The boolean queries answer false without a file.
  return FileExists() && CPseudoResStrata::WasPurgeable(handle);
}
bool CPseudoCustResStrata::GetResInfo(char** handle, int32_t* outID, uint32_t* outType) {
  return FileExists() && CPseudoResStrata::GetResInfo(handle, outID, outType);
}
bool CPseudoCustResStrata::ReloadRes(char** handle) { return FileExists() && CPseudoResStrata::ReloadRes(handle); }
bool CPseudoCustResStrata::FindID(uint32_t type, int32_t id) {
  return FileExists() && CPseudoResStrata::FindID(type, id);
}
bool CPseudoCustResStrata::FindRes(char** handle) { return FileExists() && CPseudoResStrata::FindRes(handle); }
bool CPseudoCustResStrata::IsCrypted(char** handle) { return FileExists() && CPseudoResStrata::IsCrypted(handle); }
bool CPseudoCustResStrata::GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out) {
  return FileExists() && CPseudoResStrata::GetResModificationTime(type, id, out);
}
bool CPseudoCustResStrata::ActionRes(char** handle, int16_t action) {
  return FileExists() && CPseudoResStrata::ActionRes(handle, action);
}

int16_t CPseudoCustResStrata::GetIndResAttributes(uint32_t type, int32_t index, int32_t* out) {
  if (FileExists()) return CPseudoResStrata::GetIndResAttributes(type, index, out);
  // Without a file, the attributes read as 0 and no error is answered.
  if (out) *out = 0;
  return 0;
}

int16_t CPseudoCustResStrata::UniqueID(uint32_t type, int16_t* outErr) {
  if (FileExists()) return CPseudoResStrata::UniqueID(type, outErr);
  // Without a file, ID 1 is answered together with kResErrNoFreeID in outErr, so only outErr shows
  // that no ID was obtained.
  if (outErr) *outErr = kResErrNoFreeID;
  return 1;
}

int32_t CPseudoCustResStrata::UniqueID32(uint32_t type, int16_t* outErr) {
  if (FileExists()) return CPseudoResStrata::UniqueID32(type, outErr);
  if (outErr) *outErr = kResErrNoFreeID;
  return 1;
}

// --- the structure's side

CPseudoCustResStrata* CPseudoResStrata::OpenCustFile(uint32_t type, uint32_t creator) {
  // A structure has at most one alternate: an open one is answered as it is, whatever type and
  // creator are asked.
  if (auto* open = static_cast<CPseudoCustResStrata*>(GetAlternateFile())) return open;
  if (!GetFile()) return nullptr;
  kelp::VFilePath path = GetFile()->GetPath();
  path.SetExtension(kelp::VString(kQ7AlternateStructureFileExtension));
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  // The alternate takes the structure's read-only flag and manager, so a read-only structure never
  // creates an alternate file on a later write.
  auto* alternate = new CPseudoCustResStrata(file.Get(), IsReadOnly(), type, creator, GetManager());
  alternate->SetKind(kResKindAlternate);
  SetAlternateFile(alternate);
  // Only an existing file is opened now. A missing one stays unopened until CreateOnWrite handles
  // the first write.
  if (file->Exists() && alternate->Init(false, false, false) != 0) {
    // The slot is cleared before the alternate is closed, so the structure is not left pointing at
    // a closed container. The user is then told and null is answered.
    SetAlternateFile(nullptr);
    alternate->Close(false);
    attention(kelp::VString("TBD:Your alternate file is damaged."));
    return nullptr;
  }
  return alternate;
}
