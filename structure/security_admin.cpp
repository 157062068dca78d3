// The administration of users and groups (lists, creation, attributes, deletion, the exchange block),
// the consistency check of the two sides and the SQL schemas' operations, all of VSecurityManager.
#include "structure/security_manager.h"

#include <algorithm>

#include "core/text/datum.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/data_tools_report.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// The error every schema operation answers when there is no schema list, or when the schema or its
// rename is refused.
constexpr kelp::VError kSchemaFailure = kelp::MakeVError(kelp::kCOMPONENT_KELP, 401);
constexpr int16_t kCheckMessages = 8020;  // the string group of the consistency check's findings

// The decimal text of value, used as a text argument of the check's findings.
VString Number(int32_t value) {
  VString text;
  text.AppendLong(value);
  return text;
}

// The name followed by the suffix; for example, a name with "<1" appended tells which bound the
// identifier crossed.
VString NameWith(const VString& name, const char* suffix) {
  VString text(name);
  text.AppendString(VString(suffix));
  return text;
}

// The side of side number 0 or 1 of the manager; null for another number.
VSecurityProvider* SideByNumber(const VSecurityManager& manager, int32_t side) {
  if (side == VSecurityManager::kPositiveSide) return manager.GetPositiveSide();
  if (side == VSecurityManager::kNegativeSide) return manager.GetNegativeSide();
  return nullptr;
}

// Null when the side, its user index or the identifier is missing; GroupOf below follows the same
// rule for groups.
VUser* UserOf(VSecurityProvider* side, int32_t id) {
  return side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
}

VGroup* GroupOf(VSecurityProvider* side, int32_t id) {
  return side && side->GetGroups() ? side->GetGroups()->GetByID(id) : nullptr;
}

// The findings of one check: reported to the tool (when there is one) as errors, or as warnings for
// what was repaired.
class CheckReport {
 public:
  CheckReport(IDataToolsReport* tools, bool repair) : fTools(tools), fRepair(repair) {}
  // A finding whose repaired form has its own number.
  void Finding(int16_t found, int16_t repaired, const VString& text1, const VString& text2) {
    // Set even when there is no tool, so the check's result counts findings that were never
    // reported.
    fFound = true;
    if (!fTools) return;
    // In a repair, the finding is reported as a warning under its repaired number; otherwise it is
    // reported as an error under its found number.
    if (fRepair)
      fTools->ReportWarning(kCheckMessages, repaired, text1, text2);
    else
      fTools->ReportError(kCheckMessages, found, text1, text2);
  }
  bool Found() const { return fFound; }

 private:
  IDataToolsReport* fTools;
  bool fRepair;
  bool fFound = false;
};

// Steps 3 to 6 of the check: the items of index whose identifier lies outside [low, high], with the
// bound each one crosses.
template <class T, class Bound>
void CheckRange(VItemsIndex<T>* index, bool repair, CheckReport& report, int16_t number, Bound bound) {
  if (!index) return;
  // Offenders are collected first and removed only after the walk, so the index is never changed
  // while ForEach runs over it.
  std::vector<std::pair<int32_t, VString>> outside;
  index->ForEach([&](T* item) {
    // bound answers the suffix naming the crossed limit, or null when the identifier is inside the
    // range.
    if (const char* crossed = bound(item->GetID())) outside.emplace_back(item->GetID(), NameWith(item->GetName(), crossed));
  });
  for (const auto& [id, text] : outside) {
    report.Finding(number, number, Number(id), text);
    // The finding is reported before the item is removed, while its identifier and name are still
    // known.
    if (repair) index->RemoveAndRelease(id);
  }
}

// Step 7: names used on both sides. The side with fewer items is walked; the negative-side item of a
// shared name is the one removed.
template <class T>
void CheckNamesOnBothSides(VItemsIndex<T>* positive, VItemsIndex<T>* negative, bool repair, CheckReport& report,
                           int16_t found, int16_t repaired, std::set<int32_t>& known) {
  if (!positive || !negative) return;
  // Walking the smaller index means fewer name lookups. When both have the same count, the
  // negative side is walked.
  bool walkPositive = positive->Count() < negative->Count();
  VItemsIndex<T>* walked = walkPositive ? positive : negative;
  VItemsIndex<T>* other = walkPositive ? negative : positive;
  std::vector<std::pair<int32_t, int32_t>> shared;  // negative-side id, positive-side id
  walked->ForEach([&](T* item) {
    T* named = other->GetByName(item->GetName());
    // An item with identifier 0 on the other side does not count as a clash. Each pair is stored
    // negative id first, whichever side was walked.
    if (named && named->GetID() != 0)
      shared.emplace_back(walkPositive ? named->GetID() : item->GetID(), walkPositive ? item->GetID() : named->GetID());
    else
      known.insert(item->GetID());
  });
  for (const auto& [negativeID, positiveID] : shared) {
    report.Finding(found, repaired, Number(negativeID), Number(positiveID));
    // Only the negative-side item of a shared name is removed; the positive one stays.
    if (repair) negative->RemoveAndRelease(negativeID);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists and counts

int32_t VSecurityManager::GetUsersList(int32_t side, std::vector<VSecurityID>& list) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* provider = SideByNumber(*this, side);
  // For an unknown side, the list is left untouched and the answer is 0.
  if (!provider || !provider->GetUsers()) return 0;
  return provider->GetUsers()->GetItemsList(list);
}

int32_t VSecurityManager::GetGroupsList(int32_t side, std::vector<VSecurityID>& list) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* provider = SideByNumber(*this, side);
  // For an unknown side or no group index, the list is left untouched and its current size is the
  // answer.
  if (!provider || !provider->GetGroups()) return int32_t(list.size());
  return provider->GetGroups()->GetItemsList(list);
}

int32_t VSecurityManager::GetGroupsList(int32_t side, std::set<VString>& names) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* provider = SideByNumber(*this, side);
  if (!provider || !provider->GetGroups()) return int32_t(names.size());
  return provider->GetGroups()->GetItemsList(names);
}

int32_t VSecurityManager::GetUsersCount(int32_t side) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* provider = SideByNumber(*this, side);
  return provider && provider->GetUsers() ? provider->GetUsers()->Count() : 0;
}

int32_t VSecurityManager::GetGroupsCount(int32_t side) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* provider = SideByNumber(*this, side);
  return provider && provider->GetGroups() ? provider->GetGroups()->Count() : 0;
}

int32_t VSecurityManager::GetGroupMembers(int32_t group, std::set<int32_t>& members) {
  StLocker<VCriticalSection> locker(fLock);
  members.clear();
  // members is cleared first, so a user identifier or an unknown group leaves it empty and the
  // answer is 0.
  VGroup* found = IsGroupID(group) ? GroupOf(GetSide(group), group) : nullptr;
  return found ? found->GetMembers(members) : 0;
}

bool VSecurityManager::GetStartupMethod(int32_t user, VString& outName) {
  StLocker<VCriticalSection> locker(fLock);
  // Cleared first, so every false answer comes with an empty name.
  outName = VString();
  VUser* found = IsGroupID(user) ? nullptr : UserOf(GetSide(user), user);
  return found && found->_GetVString(PAQ7SecurityItem::startup_method, outName);
}

// ---------------------------------------------------------------------------------------------
// Creating and deleting

int32_t VSecurityManager::CreateUser(int32_t side, const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  // An empty name is refused.
  if (name.GetLength() == 0) return 0;
  // The found user is adopted so its reference is released. A name already held by a user with a
  // non-zero identifier refuses the creation.
  if (auto taken = VRefPtr<VUser>::Adopt(FindUserByName(name)); taken && taken->GetID() != 0) return 0;
  // Any side number other than kPositiveSide creates on the negative side, unlike SideByNumber,
  // which answers null for it.
  VSecurityProvider* provider = side == kPositiveSide ? fPositive.Get() : fNegative.Get();
  if (!provider || !provider->GetUsers()) return 0;
  VUser* user = provider->GetUsers()->Create(name);
  // 0 is the failure answer, and also what a failed creation in the index gives.
  return user ? user->GetID() : 0;
}

int32_t VSecurityManager::CreateGroup(int32_t side, const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  // FindGroupByName answers an identifier here, and any non-zero one means the name is taken.
  if (name.GetLength() == 0 || FindGroupByName(name) != 0) return 0;
  VSecurityProvider* provider = side == kPositiveSide ? fPositive.Get() : fNegative.Get();
  if (!provider || !provider->GetGroups()) return 0;
  VGroup* group = provider->GetGroups()->Create(name);
  return group ? group->GetID() : 0;
}

void VSecurityManager::_ForgetToken(int32_t id) {
  // Only the first token of that user is detached and dropped.
  auto it = std::find_if(fTokens.begin(), fTokens.end(), [id](const auto& token) { return token->GetUserID() == id; });
  if (it == fTokens.end()) return;
  (*it)->_Detach();
  fTokens.erase(it);
}

void VSecurityManager::_Delete(int32_t id) {
  StLocker<VCriticalSection> locker(fLock);
  // The identifier leaves every group on both sides before the item itself is removed, so no group
  // keeps a member that no longer exists.
  for (VSecurityProvider* side : {fPositive.Get(), fNegative.Get()})
    if (side) side->RemoveFromGroups(id);
  if (VSecurityProvider* side = GetSide(id)) side->RemoveAndRelease(id);
  // A process still logged in as the deleted user keeps its session but no longer passes any group,
  // and the identifier's next owner gets a token of its own.
  if (!IsGroupID(id)) _ForgetToken(id);
}

// ---------------------------------------------------------------------------------------------
// Attributes

namespace {

template <class T>
T* CloneIfRenameElseRetain(VItemsIndex<T>* index, VItemsIndex<T>* otherIndex, int32_t id, const VString& name,
                           bool& isCopy) {
  isCopy = false;
  // Answers null with isCopy false for an empty name or an unknown identifier. The caller adopts
  // whatever comes back, so it owns one reference either way.
  if (name.GetLength() == 0) return nullptr;
  T* stored = index ? index->GetByID(id) : nullptr;
  if (!stored) return nullptr;
  VString current = stored->GetName();
  // The lengths are compared first, so std::equal never reads past the end of name. The comparison
  // is exact, code unit by code unit.
  if (current.GetLength() == name.GetLength() &&
      std::equal(current.GetCPointer(), current.GetCPointer() + current.GetLength(), name.GetCPointer())) {
    stored->Retain();
    return stored;
  }
  isCopy = true;
  // A new name must be free on both sides; only an item with a non-zero identifier other than id
  // blocks it.
  for (VItemsIndex<T>* side : {index, otherIndex}) {
    T* named = side ? side->GetByName(name) : nullptr;
    if (named && named->GetID() != 0 && named->GetID() != id) return nullptr;
  }
  // The renamed copy is not in any index yet; the caller inserts it, and only when the other
  // changes succeed.
  T* copy = new T(*stored);
  copy->GetBag()->SetAttribute(kelp::VString(PAQ7SecurityItem::name), name);
  return copy;
}

}  // namespace

VUser* VSecurityManager::_CloneUserIfRenameElseRetain(int32_t id, const VString& name, bool& isCopy) {
  StLocker<VCriticalSection> locker(fLock);
  isCopy = false;
  if (IsGroupID(id)) return nullptr;
  VSecurityProvider* side = GetSide(id);
  // The other side follows the sign of id: a positive identifier checks names against the negative
  // side, and the others against the positive side.
  VSecurityProvider* other = id > 0 ? fNegative.Get() : fPositive.Get();
  return CloneIfRenameElseRetain<VUser>(side ? side->GetUsers() : nullptr, other ? other->GetUsers() : nullptr, id,
                                        name, isCopy);
}

VGroup* VSecurityManager::_CloneGroupIfRenameElseRetain(int32_t id, const VString& name, bool& isCopy) {
  StLocker<VCriticalSection> locker(fLock);
  isCopy = false;
  if (!IsGroupID(id)) return nullptr;
  VSecurityProvider* side = GetSide(id);
  VSecurityProvider* other = id > 0 ? fNegative.Get() : fPositive.Get();
  return CloneIfRenameElseRetain<VGroup>(side ? side->GetGroups() : nullptr, other ? other->GetGroups() : nullptr, id,
                                         name, isCopy);
}

bool VSecurityManager::SetUserAttributes(int32_t id, const VString& name, const VString& startupMethod,
                                         const VString* password, int32_t useCount, const datum& lastUse,
                                         const int32_t* defaultOwner, const std::vector<int32_t>* groups) {
  StLocker<VCriticalSection> locker(fLock);
  bool isCopy = false;
  // Adopting takes over the reference from the retain or the copy, which is released when the
  // function returns.
  auto user = VRefPtr<VUser>::Adopt(_CloneUserIfRenameElseRetain(id, name, isCopy));
  if (!user) return false;
  VSecurityProvider* side = GetSide(id);
  // A password that cannot be hashed changes nothing at all.
  if (password && !user->SetPassword(*password, fHashCost)) return false;
  user->_SetVString(PAQ7SecurityItem::startup_method, startupMethod);
  user->_SetLong(PAQ7SecurityItem::use_count, useCount);
  datum stored{};
  user->GetLastUseTime(stored);
  // Only the day, month and year are compared. An all-zero date removes the attribute instead of
  // storing zeros.
  if (stored.day != lastUse.day || stored.month != lastUse.month || stored.year != lastUse.year) {
    if (lastUse.day == 0 && lastUse.month == 0 && lastUse.year == 0)
      user->GetBag()->RemoveAttribute(VString(PAQ7SecurityItem::last_use_time));
    else
      user->SetLastUseTime(lastUse);
  }
  if (defaultOwner) user->_SetLong(PAQ7SecurityItem::default_owner, *defaultOwner);
  // The given list replaces the user's memberships. The user leaves every group on both sides,
  // then joins each listed group that exists, and each side that gains a member is marked dirty.
  if (groups) {
    for (VSecurityProvider* each : {fPositive.Get(), fNegative.Get()})
      if (each) each->RemoveFromGroups(id);
    for (int32_t groupID : *groups) {
      VSecurityProvider* groupSide = IsGroupID(groupID) ? GetSide(groupID) : nullptr;
      if (VGroup* group = GroupOf(groupSide, groupID); group && group->AddMember(id)) groupSide->SetDirty();
    }
  }
  // A renamed copy goes into the side's index and the answer is that insertion's answer; otherwise
  // the stored user was changed in place, and the side is marked dirty.
  if (isCopy) return side->GetUsers()->InsertAndRetain(user.Get());
  side->SetDirty();
  return true;
}

bool VSecurityManager::GetUserAttributes(int32_t id, VString& outName, VString& outStartupMethod, VString& outPassword,
                                         int32_t& outUseCount, datum& outLastUse, int32_t* outDefaultOwner,
                                         std::vector<int32_t>* outGroups) {
  StLocker<VCriticalSection> locker(fLock);
  // The password is never given out; it is always answered empty.
  outPassword = VString();
  if (outGroups) outGroups->clear();
  VUser* user = IsGroupID(id) ? nullptr : UserOf(GetSide(id), id);
  if (!user) {
    outName = VString();
    outStartupMethod = VString();
    outUseCount = 0;
    // For an identifier that is not a user, every output is zeroed, so callers never see stale
    // values.
    outLastUse = datum{0, 0, 0};
    if (outDefaultOwner) *outDefaultOwner = 0;
    return false;
  }
  outName = user->GetName();
  outStartupMethod = VString();
  user->_GetVString(PAQ7SecurityItem::startup_method, outStartupMethod);
  outUseCount = user->_GetLong(PAQ7SecurityItem::use_count);
  user->GetLastUseTime(outLastUse);
  if (outDefaultOwner) *outDefaultOwner = user->_GetLong(PAQ7SecurityItem::default_owner);
  // Memberships are not stored on the user; they are found by asking every group on both sides
  // whether it holds id.
  if (outGroups)
    for (VSecurityProvider* side : {fPositive.Get(), fNegative.Get()})
      if (side && side->GetGroups())
        side->GetGroups()->ForEach([&](VGroup* group) {
          if (group->HasMember(id)) outGroups->push_back(group->GetID());
        });
  return true;
}

bool VSecurityManager::SetGroupAttributes(int32_t id, const VString& name, int32_t owner,
                                          const std::vector<int32_t>* members) {
  StLocker<VCriticalSection> locker(fLock);
  bool isCopy = false;
  auto group = VRefPtr<VGroup>::Adopt(_CloneGroupIfRenameElseRetain(id, name, isCopy));
  if (!group) return false;
  VSecurityProvider* side = GetSide(id);
  // The owner is always overwritten; the members are replaced only when a list is given.
  group->_SetLong(PAQ7SecurityItem::owner, owner);
  if (members) {
    // All member elements are removed, then only identifiers that exist are added back, so unknown
    // ones are silently dropped.
    group->GetBag()->RemoveElements(VString(PAQ7SecurityItem::member));
    for (int32_t member : *members)
      if (Exists(member)) group->AddMember(member);
  }
  if (isCopy) return side->GetGroups()->InsertAndRetain(group.Get());
  side->SetDirty();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The exchange block

char** VSecurityManager::CreateUGHandle(bool includePositiveSide) {
  StLocker<VCriticalSection> locker(fLock);
  // Without a negative side there is no block to build, so the answer is null.
  if (!fNegative) return nullptr;
  char** handle = ::CreateUGHandle(*fNegative, includePositiveSide ? fPositive.Get() : nullptr);
  // A positive side that cannot be streamed leaves the negative side's block alone.
  if (!handle && includePositiveSide) handle = ::CreateUGHandle(*fNegative, nullptr);
  return handle;
}

bool VSecurityManager::LoadFromUGHandle(const void* data, size_t length) {
  StLocker<VCriticalSection> locker(fLock);
  // Data shorter than 5 bytes are refused before they are read.
  if (!data || length < 5) return false;
  VRefPtr<VValueBag> bag;
  if (ReadUGHandle(data, length, bag, fHashCost) == EUGHandleContent::kRefused || !bag) return false;
  auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(fDatabase, kNegativeSide, bag.Get()));
  // The new side is checked against the current positive side, without repair and without
  // reporting. Only -1 refuses it; findings, answered as 1, still let it load.
  if (ConsistencyCheck(fPositive.Get(), side.Get(), false, nullptr) < 0) return false;
  side->GetUsers()->UpdateIndex();
  side->GetGroups()->UpdateIndex();
  // The tokens of the users being replaced would keep rights the new side may not give.
  if (fNegative)
    fNegative->GetUsers()->ForEach([&](VUser* user) { _ForgetToken(user->GetID()); });
  // The new side replaces the old one only after the old side's tokens are gone, and Validate runs
  // on the manager with the new side in place.
  side->SetDirty();
  fNegative = side;
  Validate();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The consistency check

int32_t VSecurityManager::ConsistencyCheck(VSecurityProvider* positive, VSecurityProvider* negative, bool repair,
                                           IDataToolsReport* tools) {
  // 1.
  if (!positive || positive->GetResourceNumber() != kPositiveSide || !positive->GetUsers()) {
    // Finding 1 aborts the check; nothing else is checked or repaired.
    if (tools) tools->ReportError(kCheckMessages, 1, GetDefaultUserName(1), VString());
    return -1;
  }
  // A negative side with the wrong resource number or no users is ignored, so the later steps
  // check only the positive side.
  if (negative && (negative->GetResourceNumber() != kNegativeSide || !negative->GetUsers())) negative = nullptr;
  CheckReport report(tools, repair);
  std::set<int32_t> known;
  VUsersIndex* positiveUsers = positive->GetUsers();
  // 2. A default name another user already has gets "_n" after it, so that no user is lost.
  for (int32_t id : {1, 2}) {
    // A default user that already exists is only recorded as known.
    if (positiveUsers->GetByID(id)) {
      known.insert(id);
      continue;
    }
    VString base = GetDefaultUserName(id), name = base;
    // Without repair, the missing default user is only reported.
    if (!repair) {
      report.Finding(2, 2, name, VString());
      continue;
    }
    // Tries the base name, then base_1, base_2 and so on, against both sides; for example, if the
    // base name and base_1 are taken, the user is created as base_2.
    for (int32_t counter = 1;; ++counter) {
      VUser* taken = positiveUsers->GetByName(name);
      if (!taken && negative) taken = negative->GetUsers()->GetByName(name);
      if (!taken) break;
      name = base;
      name.AppendString(VString("_")).AppendLong(counter);
    }
    // Reported as finding 7 even though it was repaired, naming the name actually given.
    report.Finding(7, 7, name, VString());
    known.insert(id);
    auto user = VRefPtr<VUser>::Adopt(new VUser(id, name));
    positiveUsers->InsertAndRetain(user.Get());
  }
  // 3 to 6.
  if (negative)
    CheckRange(negative->GetUsers(), repair, report, 11, [](int32_t id) -> const char* {
      // Negative users must lie between kLastNegativeUserID and kFirstNegativeUserID; each text
      // names the bound that was crossed.
      return id < kLastNegativeUserID ? "<-15000" : id > kFirstNegativeUserID ? ">-11" : nullptr;
    });
  CheckRange(positiveUsers, repair, report, 13, [](int32_t id) -> const char* {
    return id < kFirstPositiveUserID ? "<1" : id > kLastPositiveUserID ? ">15000" : nullptr;
  });
  // Negative group identifiers must be below -15000, and positive ones above 15000.
  if (negative)
    CheckRange(negative->GetGroups(), repair, report, 12,
               [](int32_t id) -> const char* { return id >= -15000 ? ">=-15000" : nullptr; });
  CheckRange(positive->GetGroups(), repair, report, 14,
             [](int32_t id) -> const char* { return id <= 15000 ? "<=15000" : nullptr; });
  // 7.
  if (negative) {
    // Users report 4 or 8 and groups report 5 or 9; known gains every item whose name is not on
    // both sides.
    CheckNamesOnBothSides(positiveUsers, negative->GetUsers(), repair, report, 4, 8, known);
    CheckNamesOnBothSides(positive->GetGroups(), negative->GetGroups(), repair, report, 5, 9, known);
  }
  // 8. Members that are the group itself or exist nowhere.
  auto exists = [&](int32_t id) {
    // The sign picks the side: identifier 0 and negative ones are looked up on the negative side.
    VSecurityProvider* side = id > 0 ? positive : negative;
    return side && side->Exists(id);
  };
  for (VSecurityProvider* side : {positive, negative}) {
    if (!side) continue;
    std::vector<VRefPtr<VGroup>> groups;
    // The groups are retained in a list first, so the walk is finished before any member is
    // removed.
    side->GetGroups()->ForEach([&](VGroup* group) { groups.emplace_back(group); });
    for (const auto& group : groups) {
      int32_t groupID = group->GetID();
      if (!exists(groupID)) continue;
      known.insert(groupID);
      std::set<int32_t> members;
      group->GetMembers(members);
      for (int32_t member : members) {
        bool bad = member == groupID;
        // known saves the Exists lookup for identifiers already confirmed. A group listed as its
        // own member is bad even if it is known.
        if (!bad && !known.count(member)) {
          bad = !exists(member);
          if (!bad) known.insert(member);
        }
        if (!bad) continue;
        report.Finding(6, 10, Number(member), Number(groupID));
        if (repair) {
          // RemoveMember is repeated until it fails, so every copy of the member is removed.
          while (group->RemoveMember(member)) {
          }
          side->SetDirty();
        }
      }
    }
  }
  // 9.
  if (!report.Found())
    for (VSecurityProvider* side : {positive, negative})
      if (side) {
        side->GetUsers()->UpdateIndex();
        side->GetGroups()->UpdateIndex();
      }
  // 1 when anything was found, even if it was repaired; 0 otherwise. -1 comes only from step 1.
  return report.Found() ? 1 : 0;
}

int32_t VSecurityManager::SanityCheck(bool repair, IDataToolsReport* tools) {
  StLocker<VCriticalSection> locker(fLock);
  // The check runs on the current sides under the manager's lock, which ConsistencyCheck itself
  // does not take.
  return ConsistencyCheck(fPositive.Get(), fNegative.Get(), repair, tools);
}

// ---------------------------------------------------------------------------------------------
// SQL schemas

kelp::VError VSecurityManager::SQLSchemaRevoke(int32_t kind, int32_t schema) { return SQLSchemaGrant(kind, schema, NOBODY); }

kelp::VError VSecurityManager::SQLSchemaDelete(int32_t id) {
  StLocker<VCriticalSection> locker(fLock);
  if (!fSchemas) return kSchemaFailure;
  // Fails only when there is no schema list.
  fSchemas->RemoveAndRelease(id);
  return kelp::VE_OK;
}

kelp::VError VSecurityManager::SQLSchemaRename(int32_t id, const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  if (!fSchemas || !fSchemas->Rename(id, name)) return kSchemaFailure;
  // The list is marked changed only after a rename succeeds.
  fSchemas->SetChanged(true);
  return kelp::VE_OK;
}

bool VSecurityManager::SQLSchemaExists(const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  return fSchemas && fSchemas->GetByName(name);
}

bool VSecurityManager::SQLSchemaExists(int32_t id) {
  StLocker<VCriticalSection> locker(fLock);
  return fSchemas && fSchemas->GetByID(id);
}

kelp::VError VSecurityManager::SQLSchemaDescribe(int32_t schema, int32_t* outReadGroup, int32_t* outReadWriteGroup,
                                                 int32_t* outAllGroup) {
  StLocker<VCriticalSection> locker(fLock);
  VSchemaGranter* granter = fSchemas ? fSchemas->GetByID(schema) : nullptr;
  if (!granter) return kSchemaFailure;
  // Kinds 1, 2 and 3 are the read, read-write and all groups, in the order of the outputs. Null
  // outputs are skipped.
  if (outReadGroup) *outReadGroup = granter->GetSchemaGroup(1);
  if (outReadWriteGroup) *outReadWriteGroup = granter->GetSchemaGroup(2);
  if (outAllGroup) *outAllGroup = granter->GetSchemaGroup(3);
  return kelp::VE_OK;
}

bool VSecurityManager::SQLSchemaAreGranted(int32_t user, const std::set<int32_t>& read, const std::set<int32_t>& write,
                                           const std::set<int32_t>& all) {
  StLocker<VCriticalSection> locker(fLock);
  // Free access passes every request without looking at the schemas.
  if (IsFreeAccess()) return true;
  if (!fSchemas) return false;
  // Each use passes through the groups of the kinds that allow it, the widest first.
  auto passes = [&](const std::set<int32_t>& schemas, std::initializer_list<int32_t> kinds) {
    for (int32_t id : schemas) {
      VSchemaGranter* granter = fSchemas->GetByID(id);
      // A requested schema that does not exist fails the whole request.
      if (!granter) return false;
      bool granted = false;
      for (int32_t kind : kinds)
        if ((granted = IsInGroup(granter->GetSchemaGroup(kind), user))) break;
      if (!granted) return false;
    }
    return true;
  };
  // An empty set passes. For example, a schema asked for writing passes when the user is in its
  // all group or its read-write group, but not when the user is only in its read group.
  return passes(all, {3}) && passes(write, {3, 2}) && passes(read, {3, 2, 1});
}
