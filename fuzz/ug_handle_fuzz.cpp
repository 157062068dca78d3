// Fuzzes the users-and-groups handle reader on any bytes: a block read as a bag stream, or converted
// from an older layout, loads as a negative side (duplicates, wrong signs and missing names included) without fault, its identifiers
// stay consistent, and the side written back reads again with the same users and groups. The
// consistency check then runs on the block taken as either side: checking changes nothing, and a
// repaired pair checks clean.
#include <cstdint>
#include <cstdlib>

#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"

namespace {

// Hashing a clear password costs a bcrypt round per user: left out so the fuzzer stays fast (the
// unit tests cover it).
void DropClearPasswords(kelp::VValueBag& bag) {
  if (const kelp::VBagArray* users = bag.GetElements("user"))
    for (const auto& user : *users) user->RemoveAttribute("clear_password");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  kelp::VRefPtr<kelp::VValueBag> bag;
  // Older blocks hash each password they hold: at the cheapest cost, so the fuzzer stays fast.
  EUGHandleContent content = ReadUGHandle(data, size, bag, kelp::kMinHashCost);
  if ((content != EUGHandleContent::kRefused) != (bag != nullptr)) std::abort();
  if (content == EUGHandleContent::kRefused) return 0;
  DropClearPasswords(*bag);
  auto side = kelp::VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, bag.Get()));
  VUsersIndex* users = side->GetUsers();
  VGroupsIndex* groups = side->GetGroups();
  users->UpdateIndex();
  groups->UpdateIndex();
  // 0: no identifier left in the 32-bit range.
  int32_t id = users->NewID();
  if (id > 0 || (id != 0 && users->GetByID(id))) std::abort();
  id = groups->NewID();
  if (id > 0 || (id != 0 && groups->GetByID(id))) std::abort();
  std::vector<VSecurityID> list;
  users->GetItemsList(list);
  groups->GetItemsList(list);
  for (const VSecurityID& entry : list)
    if (entry.fID >= 0 || entry.fName.GetLength() == 0) std::abort();

  char** handle = CreateUGHandle(*side, nullptr);
  if (!handle) return 0;  // a bag too deep to write back
  kelp::VRefPtr<kelp::VValueBag> again;
  if (ReadUGHandle(*handle, size_t(gethsize(handle)), again) != EUGHandleContent::kBagStream) std::abort();
  effhandle(handle);
  auto reloaded = kelp::VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, again.Get()));
  if (reloaded->GetUsers()->Count() != users->Count() || reloaded->GetGroups()->Count() != groups->Count())
    std::abort();

  // The same bytes as a positive side too (a copy of the bag: the check changes what it repairs).
  auto positiveBag = kelp::VRefPtr<kelp::VValueBag>::Adopt(again->Clone());
  auto positive = kelp::VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 0, positiveBag.Get()));
  positive->ClearChanged();
  reloaded->ClearChanged();
  int32_t found = VSecurityManager::ConsistencyCheck(positive.Get(), reloaded.Get(), false, nullptr);
  if (found < 0 || positive->HasChanged() || reloaded->HasChanged()) std::abort();
  VSecurityManager::ConsistencyCheck(positive.Get(), reloaded.Get(), true, nullptr);
  if (VSecurityManager::ConsistencyCheck(positive.Get(), reloaded.Get(), false, nullptr) != 0) std::abort();
  return 0;
}
