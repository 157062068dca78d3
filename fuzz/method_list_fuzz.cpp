// Fuzzes the stored project method list ('TPQ7') as a structure file holds it: any bytes are read
// without fault; a list that is taken writes back to a list with the same ids, names and marks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/basalt/vobject.h"
#include "structure/method_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = kelp::VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateFromResourceData(data, size));
  if (!list) return 0;
  std::vector<uint8_t> written;
  list->GetResourceData(written);
  auto again = kelp::VRefPtr<VMethodList_resource>::Adopt(
      VMethodList_resource::CreateFromResourceData(written.data(), written.size()));
  if (!again || again->GetCount() != list->GetCount()) std::abort();
  for (kelp::sLONG i = 0; i < list->GetCount(); ++i) {
    VMethodInfo_resource* a = list->GetNth(i);
    VMethodInfo_resource* b = again->GetNth(i);
    kelp::VString nameA, nameB;
    a->GetName(nameA);
    b->GetName(nameB);
    if (a->GetID() != b->GetID() || !(nameA == nameB) || a->IsShared() != b->IsShared() ||
        a->IsTrashed() != b->IsTrashed())
      std::abort();
  }
  return 0;
}
