// The older users-and-groups blocks: scrambling, byte swap, reading their records, and the
// conversion of older users, groups and SQL preferences into the current security data and settings.
#include "structure/legacy_users.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/binary/byte_swap.h"
#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/preference_resources.h"
#include "structure/pseudo_resources.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"

using kelp::MakeOsType;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

// The keys of the format (see the header): length byte first.
const uint8_t kOldUsersBlockKey[] = {16,   0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x2D, 0x78, 0xB4,
                                     0x4B, 0xC3, 0x69, 0x1E, 0xA5, 0xD2, 0x87, 0xF0};
const uint8_t kOldPasswordKey[] = {8, 0x71, 0x2E, 0x9B, 0x44, 0xD8, 0x06, 0xBD, 0x53};

namespace {

constexpr uint32_t kPAQ7 = MakeOsType("PAQ7");
constexpr uint32_t kPRQ7 = MakeOsType("PRQ7");
// What a user whose old password could not be hashed stores: neither a hash nor a digest, so no
// password opens it.
constexpr const char* kLockedPassword = "!";

// The length-prefixed string of a field of fieldSize bytes, cut to the field.
VString FieldString(const uint8_t* field, int32_t fieldSize) {
  VString out;
  MacStringToVString(reinterpret_cast<const char*>(field + 1), std::min<int32_t>(field[0], fieldSize - 1), out);
  return out;
}

// Swaps the 16-bit count at p and answers its value in native order.
int16_t SwapCount(uint8_t* p, bool toNative) {
  if (toNative) ASI_ByteSwapWORD(p);
  int16_t value = LoadNative<int16_t>(p);
  if (!toNative) ASI_ByteSwapWORD(p);
  return value;
}

// Swaps one record by description, in the call's direction; the bytes the description covered in
// *outLength. False when the record is shorter than its layout.
bool SwapRecord(int32_t layout, uint8_t* record, int32_t limit, bool toNative, int32_t* outLength) {
  int16_t err = toNative ? SwapBytes2(layout, record, 0, outLength, limit)
                         : SwapBytesEnvoi2(layout, record, 0, outLength, limit);
  return err == 0 && !errSwap;
}

// The byte-order procedure of 'PAQ7' resources in the containers: current resources are value-bag
// streams, whose code reads the same way in either order of its bytes, and pass unchanged.
bool SwapPAQ7Resource(bool toHost, uint32_t, int32_t size, void* data) {
  if (!data || size < 0) return false;
  if (size >= 4 && (std::memcmp(data, "VBAG", 4) == 0 || std::memcmp(data, "GABV", 4) == 0)) return true;
  SwapPAQ7_60(toHost, size, data);
  return !errSwap;
}

// The older SQL preferences hold one number each.
bool SwapWordPreference(bool, uint32_t, int32_t size, void* data) {
  if (size >= 2) ASI_ByteSwapWORD(data);
  return true;
}
bool SwapLongPreference(bool, uint32_t, int32_t size, void* data) {
  if (size >= 4) ASI_ByteSwapLONG(data);
  return true;
}

struct RegisterOldUsersSwappers {
  RegisterOldUsersSwappers() {
    RegisterResourceSwapper(kPAQ7, &SwapPAQ7Resource);
    RegisterResourceSwapper(MakeOsType("sqpt"), &SwapWordPreference);
    RegisterResourceSwapper(MakeOsType("sqip"), &SwapLongPreference);
  }
} sRegisterOldUsersSwappers;

// Whether a user (users) or group of either side has name under a non-zero identifier.
bool NameTaken(VSecurityProvider* positive, VSecurityProvider* negative, bool users, const VString& name) {
  for (VSecurityProvider* side : {positive, negative}) {
    if (!side || !side->GetUsers()) continue;
    VSecurityItem* item = users ? static_cast<VSecurityItem*>(side->GetUsers()->GetByName(name))
                                : static_cast<VSecurityItem*>(side->GetGroups()->GetByName(name));
    if (item && item->GetID() != 0) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scrambling and byte swap

void ScrambleOldBytes(void* data, int64_t size, const uint8_t* key) {
  if (!data || !key || key[0] == 0) return;
  auto* bytes = static_cast<uint8_t*>(data);
  for (int64_t i = 0; i < size; ++i) bytes[i] ^= key[1 + i % key[0]];
}

void ScrambleOldUsersBlock(void* data, int64_t size) { ScrambleOldBytes(data, size, kOldUsersBlockKey); }

void SwapPAQ7_60(bool toNative, int32_t size, void* data) {
  errSwap = 0;
  if (!data || size < 6) return;
  if (InitTokens() != 0) {
    errSwap = 1;
    return;
  }
  auto* block = static_cast<uint8_t*>(data);
  if (LoadNative<int16_t>(block) != kOldUsersMarker) ScrambleOldUsersBlock(block, size);
  // The record swaps clear the flag each time: the block's own verdict is kept here.
  bool malformed = false;
  int32_t users, groups, position, recordSize, layout;
  if (LoadNative<int16_t>(block) == kOldUsersMarker) {
    users = SwapCount(block + 2, toNative);
    groups = SwapCount(block + 4, toNative);
    position = 6;
    recordSize = kPassrecSize;
    layout = kPassrecSwapLayout;
  } else {
    users = SwapCount(block, toNative);
    groups = SwapCount(block + 2, toNative);
    position = 4;
    recordSize = kOld55PassrecSize;
    layout = kOld55PassrecSwapLayout;
  }
  // Counts that are negative or run past the block make it malformed too.
  if (users < 0 || groups < 0) malformed = true;
  int32_t swapped = 0;
  for (; swapped < users && size - position >= recordSize; ++swapped, position += recordSize)
    if (!SwapRecord(layout, block + position, recordSize, toNative, nullptr)) malformed = true;
  if (swapped < users) malformed = true;
  int32_t handled = 0;
  for (; handled < groups && size - position >= kIOgroupuserHeaderSize && !malformed; ++handled) {
    uint8_t* record = block + position;
    if (LoadNative<int16_t>(record) != LoadNative<int16_t>(record + 34)) {
      malformed = true;
      break;
    }
    int32_t count = SwapCount(record, toNative);
    int32_t remaining = size - position;
    if (count < 0 || kIOgroupuserHeaderSize + 2 * count > remaining) {
      malformed = true;
      break;
    }
    int32_t covered = 0;
    if (!SwapRecord(kIOgroupuserSwapLayout, record + 2, remaining - 2, toNative, &covered)) malformed = true;
    position += covered + 2;
    if (size - position < 0) malformed = true;
  }
  if (handled < groups || position != size) malformed = true;
  ScrambleOldUsersBlock(block, size);
  errSwap = malformed ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Records

void VUser::From_old_passrec(const uint8_t* record, kelp::sLONG cost) {
  if (!record) return;
  // The password is unscrambled in a copy that is wiped once it is hashed.
  uint8_t password[16];
  std::memcpy(password, record + 36, sizeof password);
  int32_t length = std::min<int32_t>(password[0], 15);
  ScrambleOldBytes(password + 1, length, kOldPasswordKey);
  VString clear;
  MacStringToVString(reinterpret_cast<const char*>(password + 1), length, clear);
  // A password that cannot be hashed (a zero character) must not leave the user without one: the
  // user is locked, its stored form matching no password, until an administrator sets a new one.
  if (!SetPassword(clear, cost)) GetBag()->SetAttribute(VString(PAQ7SecurityItem::password), VString(kLockedPassword));
  std::memset(password, 0, sizeof password);
  clear.Clear();
  _SetVString(PAQ7SecurityItem::startup_method, FieldString(record + 52, 32));
  datum lastUse{LoadNative<int16_t>(record + 102), LoadNative<int16_t>(record + 104), LoadNative<int16_t>(record + 106)};
  if (lastUse.day != 0 || lastUse.month != 0 || lastUse.year != 0) SetLastUseTime(lastUse);
  _SetLong(PAQ7SecurityItem::default_owner, LoadNative<int32_t>(record + 108));
  _SetLong(PAQ7SecurityItem::use_count, LoadNative<int16_t>(record + 100));
}

void VUser::From_old_old55passrec(const uint8_t* record, kelp::sLONG cost) {
  if (!record) return;
  uint8_t converted[kPassrecSize] = {};
  std::memcpy(converted, record, 4);
  std::memcpy(converted + 4, record + 4, 32);
  converted[4] = std::min<uint8_t>(converted[4], 31);
  std::memcpy(converted + 36, record + 36, 16);
  converted[36] = std::min<uint8_t>(converted[36], 15);
  std::memcpy(converted + 52, record + 52, 32);
  converted[52] = std::min<uint8_t>(converted[52], 31);
  std::memcpy(converted + 100, record + 84, 8);  // use count and last use date
  std::memcpy(converted + 108, record + 92, 4);  // default owner
  From_old_passrec(converted, cost);
  std::memset(converted, 0, sizeof converted);
}

void VGroup::From_old_IOgroupuser(const uint8_t* record, int64_t size) {
  if (!record || size < kIOgroupuserHeaderSize) return;
  _SetLong(PAQ7SecurityItem::owner, LoadNative<int16_t>(record + 36));
  int64_t count = std::min<int64_t>(LoadNative<int16_t>(record + 34), (size - kIOgroupuserHeaderSize) / 2);
  for (int64_t i = 0; i < count; ++i) AddMember(LoadNative<int16_t>(record + kIOgroupuserHeaderSize + 2 * i));
}

// ---------------------------------------------------------------------------------------------
// Loading a block

void VSecurityManager::_RenameIfEmpty(VSecurityProvider* positiveSide, VSecurityProvider* negativeSide, bool users,
                                      VString& name, int32_t n) {
  if (name.GetLength() == 0) {
    name = VString("#");
    name.AppendLong(n);
  }
  VString base = name;
  for (int32_t counter = 1; NameTaken(positiveSide, negativeSide, users, name); ++counter) {
    name = base;
    name.AppendString(VString("#")).AppendLong(counter);
  }
}

bool VSecurityManager::_LoadProviderOldHandle(int16_t resource, char** handle, VSecurityProvider* positiveSide,
                                              VSecurityProvider* negativeSide, kelp::sLONG cost) {
  if (resource != 0 && resource != 1) return false;
  VSecurityProvider* target = resource == 0 ? positiveSide : negativeSide;
  if (!target || !target->GetUsers() || !handle) return false;
  int64_t size = gethsize(handle);
  auto* block = reinterpret_cast<uint8_t*>(*handle);
  ScrambleOldUsersBlock(block, size);
  if (size < 2) return true;
  int16_t first = LoadNative<int16_t>(block);
  if (first == 0) return true;
  bool marker = first < 0;
  int32_t users = marker ? (size >= 4 ? LoadNative<int16_t>(block + 2) : 0) : first;
  int32_t groups = marker && size >= 6 ? LoadNative<int16_t>(block + 4) : 0;
  int64_t position = marker ? 6 : 4;
  int32_t recordSize = marker ? kPassrecSize : kOld55PassrecSize;
  // Only what the block holds is read, and no record numbered past the users' range.
  for (int32_t i = 0; i < users && position + recordSize <= size; ++i, position += recordSize) {
    const uint8_t* record = block + position;
    int32_t id = resource == 0 ? i + 1 : -11 - i;
    if (id > kLastPositiveUserID || id < kLastNegativeUserID) break;
    if (LoadNative<int32_t>(record) == kOldDeletedUser) continue;
    VString name = FieldString(record + 4, 32);
    _RenameIfEmpty(positiveSide, negativeSide, true, name, i + 1);
    if (NameTaken(positiveSide, negativeSide, true, name)) continue;
    auto user = VRefPtr<VUser>::Adopt(new VUser(id, name));
    if (marker)
      user->From_old_passrec(record, cost);
    else
      user->From_old_old55passrec(record, cost);
    target->GetUsers()->InsertAndRetain(user.Get());
  }
  // Group records stop where the byte swap found the block malformed.
  for (int32_t g = 0; g < groups && size - position >= kIOgroupuserHeaderSize; ++g) {
    const uint8_t* record = block + position;
    int32_t count = LoadNative<int16_t>(record);
    if (count != LoadNative<int16_t>(record + 34) || count < 0 || kIOgroupuserHeaderSize + 2 * int64_t(count) > size - position)
      break;
    VString name = FieldString(record + 2, 32);
    _RenameIfEmpty(positiveSide, negativeSide, false, name, g + 1);
    if (!NameTaken(positiveSide, negativeSide, false, name)) {
      int32_t id = resource == 0 ? kFirstPositiveGroupID + g : kFirstNegativeGroupID - g;
      auto group = VRefPtr<VGroup>::Adopt(new VGroup(id, name));
      group->From_old_IOgroupuser(record, kIOgroupuserHeaderSize + 2 * int64_t(count));
      target->GetGroups()->InsertAndRetain(group.Get());
    }
    position += kIOgroupuserHeaderSize + 2 * int64_t(count);
  }
  return true;
}

bool ConvertOlderUGHandle(const void* data, size_t size, VRefPtr<VValueBag>& outBag, kelp::sLONG cost) {
  outBag = nullptr;
  if (!data || size > size_t(INT32_MAX)) return false;
  char** copy = nouvhandle(int64_t(size));
  if (!copy) return false;
  std::memcpy(*copy, data, size);
  SwapPAQ7_60(true, int32_t(size), *copy);
  // A block whose counts and records do not fill it exactly is damaged or of another kind: loading
  // what can be read of it would replace users with whatever its bytes happen to hold.
  if (errSwap != 0) {
    std::memset(*copy, 0, size);
    effhandle(copy);
    return false;
  }
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, bag.Get()));
  bool loaded = VSecurityManager::_LoadProviderOldHandle(1, copy, nullptr, side.Get(), cost);
  std::memset(*copy, 0, size);
  effhandle(copy);
  if (!loaded) return false;
  outBag = VRefPtr<VValueBag>(side->GetSourceBag());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Conversion of a structure

bool VSecurityManager::ConvertFromOlders(CPseudoResContainer* container, uint32_t type, int32_t id, char** handle,
                                         bool bigBlocksUnscrambled) {
  if (!handle || gethsize(handle) == 0) return false;
  if (type != kPAQ7 || (id != 0 && id != 1)) return false;
  // Loading unscrambles its block: it works on a copy, so the caller's block stays as it was.
  char** copy = nullptr;
  if (handletohandle(handle, &copy) != 0 || !copy) return false;
  int64_t size = gethsize(copy);
  if (bigBlocksUnscrambled && size >= kOldUsersBigBlock) ScrambleOldUsersBlock(*copy, size);

  auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(container));
  auto positive = VRefPtr<VValueBag>::Adopt(new VValueBag());
  auto negative = VRefPtr<VValueBag>::Adopt(new VValueBag());
  manager->fPositive = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 0, positive.Get()));
  manager->fNegative = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(nullptr, 1, negative.Get()));
  bool ok = _LoadProviderOldHandle(int16_t(id), copy, manager->fPositive.Get(), manager->fNegative.Get(),
                                   manager->fHashCost);
  std::memset(*copy, 0, size_t(size));
  effhandle(copy);
  return ok && manager->_SaveToPseudoResource(int16_t(id), true);
}

bool VSecurityManager::ConvertFromOldersPostProcessor(CPseudoResContainer* container) {
  if (!container) return false;
  auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(container));
  manager->BaseOpened();
  int16_t err = 0;
  if (char** parameters = container->GetRes(kPRQ7, 0, &err)) {
    int64_t size = gethsize(parameters);
    bool changed = false;
    for (int64_t offset : {48, 52, 56}) {
      if (offset + 4 > size) break;
      int32_t value = LoadNative<int32_t>(reinterpret_cast<uint8_t*>(*parameters) + offset);
      if (!manager->_ConvertGroupIDFromIndex(value)) continue;
      std::memcpy(*parameters + offset, &value, 4);
      changed = true;
    }
    if (changed) container->WriteResource(parameters);
  }
  manager->Validate();
  return true;
}

bool VSecurityManager::ConvertSettings(CPseudoResContainer* oldContainer, VValueBag* settings,
                                       CPseudoResContainer* newContainer) {
  if (settings) {
    auto sql = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement(VString("sql"), true));
    auto publication = VRefPtr<VValueBag>::Adopt(sql->RetainUniqueElement(VString("publication"), true));
    auto engine = VRefPtr<VValueBag>::Adopt(sql->RetainUniqueElement(VString("engine"), true));
    // A one-byte preference is true when it is not zero.
    auto flag = [&](VValueBag* group, uint32_t type, const char* key, bool missing) {
      uint8_t value = 0;
      bool set = GetPrefData(oldContainer, type, -1, &value, 1) == 0 ? value != 0 : missing;
      group->SetAttribute(VString(key), set);
    };
    flag(publication.Get(), MakeOsType("sqon"), "launch_at_startup", false);
    flag(publication.Get(), MakeOsType("sqss"), "enable_ssl", false);
    flag(engine.Get(), MakeOsType("sqac"), "auto_commit_transactions", false);
    flag(engine.Get(), MakeOsType("sqcs"), "case_sensitive", true);
    int16_t port = 19812;
    if (GetPrefData(oldContainer, MakeOsType("sqpt"), -1, &port, 2) != 0) port = 19812;
    publication->SetAttribute(VString("port_number"), kelp::sLONG(port));
    int32_t address = -1;
    if (GetPrefData(oldContainer, MakeOsType("sqip"), -1, &address, 4) != 0) address = -1;
    publication->SetAttribute(VString("ip_address"), kelp::sLONG(address));
  }
  auto manager = VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(newContainer));
  manager->BaseOpened();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Old group numbers

bool VSecurityManager::_ConvertGroupIDFromIndex(int32_t& value) {
  if (value == 0 || value > kLastPositiveUserID || value < -kLastPositiveUserID) return false;
  if (value < 0) {
    value -= kLastPositiveUserID;
    return true;
  }
  kelp::StLocker<kelp::VCriticalSection> locker(fLock);
  int32_t positiveGroups = fPositive && fPositive->GetGroups() ? fPositive->GetGroups()->Count() : 0;
  if (value <= positiveGroups)
    value += kLastPositiveUserID;
  else
    value = positiveGroups - kLastPositiveUserID - value;  // n + k: the negative side's k-th group
  return true;
}

int32_t VSecurityManager::GetCodepassModifpass(int32_t value) {
  if (value != 0 && value <= kLastPositiveUserID && value >= -kLastPositiveUserID)
    value += value > 0 ? kLastPositiveUserID : -kLastPositiveUserID;
  return Exists(value) ? value : 0;
}

// ---------------------------------------------------------------------------------------------

