// Fuzzes the project method list ('TPQ7') as stores and older files hand it over: the loader with its
// size and marker test, every lookup and one edit of a list it takes, the version-6 conversion and the
// byte swap. Any bytes are handled without fault; a converted table is always a whole list; swapping
// a list out and back in gives its bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vobject.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"

namespace {

constexpr int32_t kListID = 1;

void CheckLookups(VMethodList_resource* list) {
  int32_t count = list->GetCount();
  for (int32_t n = 1; n <= count; ++n) {
    auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(n));
    if (!method) std::abort();
    // The id index keeps the first record of an id.
    auto byID = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(method->GetID()));
    if (!byID) std::abort();
    kelp::VString name;
    method->GetName(name);
    auto byName = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(name));
    (void)byName;  // a name with the wildcard may match another method first
    method->GetIconID();
    method->IsVisible(true);
  }
  if (list->RetainNthMethodInfo(0) || list->RetainNthMethodInfo(count + 1)) std::abort();
  int32_t position = 1;
  while (auto exported = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainExportedMethodInfo(position))) {
    if (!exported->IsShared()) std::abort();
    ++position;
  }
  std::vector<int32_t> ids;
  list->GetCompilerMethods(ids);
  list->GetRemoteMethods(ids);
  std::vector<kelp::VRefPtr<const VMethodInfo_resource>> rest;
  list->GetRESTMethods(0, rest);
  if (count > 0) {
    auto first = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(1));
    if (!list->Remove(first->GetID(), nullptr) || list->GetCount() != count - 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VQ7Database* sDatabase = new VQ7Database();
  CPseudoResContainer* memory = sDatabase->GetResourceManager()->GetCurFile();
  memory->RemoveResource(kMethodListResType, kListID);
  if (memory->AddResData(data, int32_t(size), kMethodListResType, kListID, nullptr, nullptr, true) != 0) return 0;
  if (auto list = kelp::VRefPtr<VMethodList_resource>::Adopt(
          VMethodList_resource::LoadProjectMethodList(sDatabase, kListID))) {
    CheckLookups(list.Get());
    // Out and back in: the same bytes.
    std::vector<uint8_t> bytes(data, data + size);
    VMethodList_resource::ByteSwapResource(bytes.data(), int32_t(bytes.size()), false);
    VMethodList_resource::ByteSwapResource(bytes.data(), int32_t(bytes.size()), true);
    if (size > 0 && std::memcmp(bytes.data(), data, size) != 0) std::abort();
  }

  // Any bytes as a version-6 table, and through the containers' swapper both ways.
  char** handle = nouvhandle(int64_t(size), 0);
  if (!handle) return 0;
  if (size > 0) std::memcpy(*handle, data, size);
  SwapResource(true, kMethodListResType, int32_t(size), *handle);
  SwapResource(false, kMethodListResType, int32_t(size), *handle);
  uint8_t version = size > 0 ? data[0] : 0;
  if (VMethodList_resource::ConvertTabProcV6Resource(handle, version, 0) == 0) {
    int64_t converted = gethsize(handle);
    if (!VMethodList_resource::IsWholeList(*handle, converted) ||
        converted != VMethodList_resource::kHeaderSize + int64_t(size / 44) * VMethodList_resource::kRecordSize)
      std::abort();
  }
  effhandle(handle);
  return 0;
}
