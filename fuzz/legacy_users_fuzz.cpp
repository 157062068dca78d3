// Fuzzes the older users-and-groups blocks on random bytes: the byte swap to native order, the
// loader reading the result into either side (every user and group inside its side's range, with a
// name), and the swap back to the stored order, which gives the bytes back whenever neither swap
// found the block malformed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/legacy_users.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"

namespace {

kelp::VRefPtr<VSecurityProvider> Side(int16_t resource) {
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  return kelp::VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, resource, bag.Get()));
}

void CheckSide(const VSecurityProvider& side, bool positive) {
  side.GetUsers()->ForEach([&](VUser* user) {
    int32_t id = user->GetID();
    bool inRange = positive ? id >= 1 && id <= 15000 : id <= -11 && id >= -15000;
    if (!inRange || user->GetName().GetLength() == 0) std::abort();
  });
  side.GetGroups()->ForEach([&](VGroup* group) {
    int32_t id = group->GetID();
    if ((positive ? id < 15001 : id > -15001) || group->GetName().GetLength() == 0) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each user with a password costs a hash: blocks stay small enough for a few dozen users.
  if (size > 8192) return 0;
  kelp::StErrorContextInstaller errors(false);
  std::vector<uint8_t> block(data, data + size);
  SwapPAQ7_60(true, int32_t(size), block.data());
  bool malformed = errSwap != 0;

  char** handle = nouvhandle(int64_t(size));
  if (!handle) return 0;
  if (size > 0) std::memcpy(*handle, block.data(), size);
  int16_t resource = size > 0 && (data[0] & 1) ? 1 : 0;
  auto positive = Side(0), negative = Side(1);
  if (!VSecurityManager::_LoadProviderOldHandle(resource, handle, positive.Get(), negative.Get(), kelp::kMinHashCost))
    std::abort();
  effhandle(handle);
  CheckSide(*positive, true);
  CheckSide(*negative, false);

  SwapPAQ7_60(false, int32_t(size), block.data());
  malformed = malformed || errSwap != 0;
  if (size < 6 || malformed) return 0;
  // A block that arrived with its marker in clear leaves scrambled; any other comes back as it was.
  std::vector<uint8_t> expected(data, data + size);
  if (expected[0] == 0xA0 && expected[1] == 0xA0) ScrambleOldUsersBlock(expected.data(), int64_t(size));
  if (block != expected) std::abort();
  return 0;
}
