// Fuzzes stored form lists ('TFQ7') as they come from a structure or a resource file: loading a list
// and walking it, converting a version-6 form table, and swapping byte orders. No input reads past
// its bytes; a refused list or table changes nothing; swapping twice gives the bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/text/legacy_handles.h"
#include "structure/form_list.h"

namespace {

char** HandleOf(const uint8_t* data, size_t size) {
  char** handle = nouvhandle(int64_t(size));
  if (handle && size > 0) std::memcpy(*handle, data, size);
  return handle;
}

// Every query of a list, over every position and one past each end.
void Walk(const VFormList& list) {
  int32_t count = list.GetCount();
  for (int32_t n = 0; n <= count + 1; ++n) {
    int32_t id = list.GetNthFormID(n);
    if (n >= 1 && n <= count && list.GetFormIndexFromID(id) < 1) std::abort();
    if (VFormInfo* info = list.RetainNthFormInfo(n)) {
      kelp::VString name;
      info->GetName(name);
      if (name.GetLength() > 31) std::abort();
      list.GetFormIDFromName(name);
      info->Release();
    }
  }
  list.GetDefaultInputFormID();
  list.GetDefaultOutputFormID();
  list.MakeUniqueName(kelp::VString("F"));
  for (VFormListIterator it(&list); it.Current(); ++it) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A stored list.
  if (std::unique_ptr<VFormList> list{VFormList::LoadDialQ7ProjectFormList(nullptr, HandleOf(data, size))})
    Walk(*list);

  // A version-6 table: converted whole or left as it was.
  uint8_t version = size > 0 ? data[0] : 0;
  char** handle = HandleOf(data, size);
  if (VFormList::ConvertTabFormV6Resource(handle, version, uint8_t(version >> 1)) == 0) {
    if (std::unique_ptr<VFormList> list{VFormList::LoadDialQ7ProjectFormList(nullptr, handle)})
      Walk(*list);
    else
      std::abort();
  } else {
    if (gethsize(handle) != int64_t(size) || (size > 0 && std::memcmp(*handle, data, size) != 0)) std::abort();
    effhandle(handle);
  }

  // Both byte orders, there and back.
  std::vector<uint8_t> bytes(data, data + size);
  bool fromForeign = size > 0 && (data[size - 1] & 1);
  if (VFormList::ByteSwapResource(bytes.data(), int32_t(bytes.size()), fromForeign)) {
    VFormList::ByteSwapResource(bytes.data(), int32_t(bytes.size()), !fromForeign);
    if (std::memcmp(bytes.data(), data, size) != 0) std::abort();
  }
  return 0;
}
