// Users, groups and schema granters, their indexes, the two sides and the stream forms.
#include "structure/security_items.h"

#include <cstdint>
#include <cstring>

#include "structure/q7_database.h"
#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/legacy_users.h"
#include "structure/security_manager.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Wraps a C string key in a VString for the bag lookups below; every key passed here is one of the
// PAQ7SecurityItem constants or a settings path name.
VString Key(const char* key) { return VString(key); }

// Adopt takes over the single reference that new gives, so the bag is freed when the last VRefPtr
// to it goes.
VRefPtr<VValueBag> NewBag() { return VRefPtr<VValueBag>::Adopt(new VValueBag()); }

// The unsalted digest older databases stored: Base64 of the MD5 of the password's UTF-16LE units
// followed by one zero unit. Only read, to check a password against such a stored digest once.
VString LegacyDigest(const VString& password) {
  // The digest input is built byte by byte. For "ab" it is the six bytes 'a',0,'b',0,0,0: each
  // unit low byte first, then one zero unit.
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(password.GetLength() + 1) * 2);
  for (char16_t unit : password.View()) {
    bytes.push_back(uint8_t(unit & 0xFF));
    bytes.push_back(uint8_t(unit >> 8));
  }
  // These two zero bytes are the trailing zero unit that belongs to the digest's input form;
  // without them no stored digest would match.
  bytes.push_back(0);
  bytes.push_back(0);
  uint8_t digest[16];
  kelp::ComputeMD5(bytes.data(), kelp::VSize(bytes.size()), digest);
  return kelp::EncodeBase64(digest, 16);
}

// Whether a stored text has the form of such a digest: 24 Base64 characters, the last two "==".
bool IsLegacyDigest(const VString& stored) {
  std::u16string_view text = stored.View();
  // Base64 of the 16-byte MD5 is always 24 characters, with two "=" padding characters. Any other
  // length or ending rules out the old digest form.
  if (text.size() != 24 || text[22] != u'=' || text[23] != u'=') return false;
  for (size_t i = 0; i < 22; ++i) {
    char16_t c = text[i];
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
              c == u'/';
    if (!ok) return false;
  }
  return true;
}

bool EqualInConstantTime(const VString& a, const VString& b) {
  // Differing lengths are refused at once. Equal-length texts are then compared over every byte
  // without stopping early, two bytes per UTF-16 unit.
  if (a.GetLength() != b.GetLength()) return false;
  return kelp::EqualBytesInConstantTime(a.GetCPointer(), b.GetCPointer(), kelp::VSize(a.GetLength()) * 2);
}

}  // namespace

VString ComputeLegacyPasswordDigest(const VString& password) {
  // An empty password gives an empty text, not the digest of the empty string. This matches
  // IsGoodPassword, which never accepts an empty password against an old digest.
  return password.GetLength() == 0 ? VString() : LegacyDigest(password);
}

kelp::sLONG GetPasswordHashCost(const VValueBag* settings) {
  // A stored cost outside the bounds is not clamped: it falls back to the default, as does a
  // missing settings bag, interface element or user element.
  kelp::sLONG cost = kelp::kDefaultUserHashCost;
  if (!settings) return cost;
  if (const VValueBag* interface = settings->GetUniqueElement(Key("interface")))
    if (const VValueBag* user = interface->GetUniqueElement(Key("user"))) {
      kelp::sLONG stored = 0;
      if (user->GetLong(Key("password_hash_cost"), stored) && stored >= kelp::kMinUserHashCost &&
          stored <= kelp::kMaxUserHashCost)
        cost = stored;
    }
  return cost;
}

// ---------------------------------------------------------------------------------------------
// Items

VSecurityItem::VSecurityItem(int32_t id, const VString& name) : fID(id), fBag(new VValueBag()) {
  // The new item's bag holds the identifier and name at once, so the index can read the name back
  // through GetName when inserting it.
  fBag->SetAttribute(Key(PAQ7SecurityItem::id), kelp::sLONG(id));
  fBag->SetAttribute(Key(PAQ7SecurityItem::name), name);
}

// A loaded bag stays shared with its source array, so it is retained rather than copied. An item
// whose bag lacks "id" keeps 0, which no index accepts because 0 has neither sign.
VSecurityItem::VSecurityItem(VValueBag* bag) : fID(0), fBag(bag) {
  if (fBag) {
    fBag->Retain();
    kelp::sLONG id = 0;
    if (fBag->GetLong(Key(PAQ7SecurityItem::id), id)) fID = id;
  } else {
    fBag = new VValueBag();
  }
}

VSecurityItem::VSecurityItem(const VSecurityItem& other)
    : kelp::VObject(), kelp::IRefCountable(), fID(other.fID), fBag(other.fBag->Clone()) {}

// Balances the Retain of a loaded bag or the reference from new; fBag is never null, so no check
// is needed.
VSecurityItem::~VSecurityItem() { fBag->Release(); }

VString VSecurityItem::GetName() const {
  VString name;
  fBag->GetString(Key(PAQ7SecurityItem::name), name);
  return name;
}

bool VSecurityItem::GetName(VString& out) const {
  out = GetName();
  // False for an empty name. The index uses this to refuse nameless items.
  return out.GetLength() > 0;
}

bool VSecurityItem::_GetVString(const char* key, VString& out) const {
  // Clearing out first makes a missing key read as the empty string, since GetString may leave out
  // untouched when the key is absent.
  out = VString();
  fBag->GetString(Key(key), out);
  return out.GetLength() > 0;
}

bool VSecurityItem::_SetVString(const char* key, const VString& value) {
  VString stored;
  // Nothing is written when the stored value already equals the new one. The false answer lets
  // callers mark the side changed only on a real write.
  if (fBag->GetString(Key(key), stored) && stored == value) return false;
  fBag->SetAttribute(Key(key), value);
  return true;
}

bool VSecurityItem::_GetVTime(const char* key, kelp::VTime& out) const {
  // The output starts null, so a missing or null attribute answers false with a null time rather
  // than a stale value.
  out.SetNull(true);
  const kelp::VValueSingle* value = fBag->GetAttribute(Key(key));
  if (!value || value->IsNull()) return false;
  value->GetTime(out);
  return !out.IsNull();
}

bool VSecurityItem::_SetVTime(const char* key, const kelp::VTime& time) {
  kelp::VTime stored;
  if (_GetVTime(key, stored) && stored == time) return false;
  fBag->SetAttribute(Key(key), time);
  return true;
}

int32_t VSecurityItem::_GetLong(const char* key) const {
  kelp::sLONG value = 0;
  fBag->GetLong(Key(key), value);
  return value;
}

bool VSecurityItem::_SetLong(const char* key, int32_t value) {
  kelp::sLONG stored = 0;
  if (fBag->GetLong(Key(key), stored) && stored == value) return false;
  fBag->SetAttribute(Key(key), kelp::sLONG(value));
  return true;
}

void VSecurityItem::RemoveFromBagArray(VValueBag* source, const char* elementName) const {
  if (source) source->RemoveElement(Key(elementName), fBag);
}

// --- users

void VUser::SetLastUseTime(const datum& date) {
  kelp::VTime time;
  // A date that FromUTCTime rejects leaves the stored time as it was.
  if (!time.FromUTCTime(date.year, date.month, date.day)) return;
  _SetVTime(PAQ7SecurityItem::last_use_time, time);
}

void VUser::GetLastUseTime(datum& out) const {
  out = datum{0, 0, 0};
  kelp::VTime time;
  if (!_GetVTime(PAQ7SecurityItem::last_use_time, time)) return;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  time.GetUTCTime(year, month, day, hour, minute, second, millisecond);
  // datum is filled day first, then month, then year. The hour and finer fields read above are
  // dropped.
  out = datum{int16_t(day), int16_t(month), int16_t(year)};
}

bool VUser::SetPassword(const VString& password, kelp::sLONG cost) {
  VString hash;
  // An empty password skips hashing and stores the empty string, meaning no password. A hashing
  // failure returns before the bag is touched.
  if (password.GetLength() > 0) {
    kelp::StErrorContextInstaller errors(false);
    if (kelp::UserPasswordHash(password, cost, hash) != kelp::VE_OK) return false;
  }
  // Writing the hash and dropping "clear_password" together keeps at most one password form in the
  // bag.
  GetBag()->SetAttribute(Key(PAQ7SecurityItem::password), hash);
  GetBag()->RemoveAttribute(Key(PAQ7SecurityItem::clear_password));
  return true;
}

bool VUser::GetCypheredPassword(VString& out) const { return _GetVString(PAQ7SecurityItem::password, out); }

bool VUser::IsGoodPassword(const VString* password, bool* outUpgraded, kelp::sLONG upgradeCost) {
  if (outUpgraded) *outUpgraded = false;
  VString stored;
  // GetCypheredPassword is true only for a non-empty hash, which is why front() below always has a
  // character to read.
  if (!GetCypheredPassword(stored)) return !password || password->GetLength() == 0;
  if (!password) return false;
  // A leading '$' marks a modular hash handled by UserPasswordVerify. Anything else can only be
  // the old unsalted digest.
  if (stored.View().front() == u'$') {
    // A damaged hash, or one asking more work than a login may take, opens nothing.
    kelp::EUserPasswordCheck check = kelp::UserPasswordVerify(*password, stored);
    if (check == kelp::EUserPasswordCheck::kAcceptedOutdated) {
      // Bcrypt read only the first 72 bytes: from now on the whole password counts.
      if (SetPassword(*password, upgradeCost) && outUpgraded) *outUpgraded = true;
      return true;
    }
    return check == kelp::EUserPasswordCheck::kAccepted;
  }
  // Only text that has the old digest form is checked, and never against an empty password.
  if (!IsLegacyDigest(stored) || password->GetLength() == 0) return false;
  if (!EqualInConstantTime(LegacyDigest(*password), stored)) return false;
  // The old digest did its last check: from now on only a salted hash is kept.
  if (SetPassword(*password, upgradeCost) && outUpgraded) *outUpgraded = true;
  return true;
}

bool VUser::HashClearPassword(kelp::sLONG cost) {
  VString clear;
  if (!GetBag()->GetString(Key(PAQ7SecurityItem::clear_password), clear)) return false;
  // With no stored hash the clear text is hashed, and SetPassword already removes it. When a hash
  // exists or hashing fails, the clear text is dropped anyway, so the bag changes in every case
  // past the first check.
  if (!GetBag()->AttributeExists(Key(PAQ7SecurityItem::password)) && SetPassword(clear, cost)) return true;
  GetBag()->RemoveAttribute(Key(PAQ7SecurityItem::clear_password));
  return true;
}

// --- groups

namespace {

// The identifiers of the member elements, last element first.
std::vector<int32_t> MembersLastFirst(const VValueBag& bag) {
  // Walking from the end, the last member element is seen first. A missing "id" reads as 0.
  std::vector<int32_t> ids;
  if (const kelp::VBagArray* members = bag.GetElements(Key(PAQ7SecurityItem::member)))
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
      kelp::sLONG id = 0;
      (*it)->GetLong(Key(PAQ7SecurityItem::id), id);
      ids.push_back(id);
    }
  return ids;
}

}  // namespace

int32_t VGroup::GetOwner() const { return _GetLong(PAQ7SecurityItem::owner); }

bool VGroup::HasMember(int32_t id) const {
  for (int32_t member : MembersLastFirst(*GetBag()))
    if (member == id) return true;
  return false;
}

// groups is assigned only when id is not found, so an early true leaves the caller's vector
// untouched.
bool VGroup::HasMember(int32_t id, std::vector<int32_t>& groups) const {
  std::vector<int32_t> found;
  for (int32_t member : MembersLastFirst(*GetBag())) {
    if (member == id) return true;
    if (IsGroupID(member)) found.push_back(member);
  }
  groups = std::move(found);
  return false;
}

bool VGroup::AddMember(int32_t id) {
  // Refuses a duplicate. Success depends on AddElement answering VE_OK.
  if (HasMember(id)) return false;
  auto member = NewBag();
  member->SetAttribute(Key(PAQ7SecurityItem::id), kelp::sLONG(id));
  return GetBag()->AddElement(Key(PAQ7SecurityItem::member), member.Get()) == kelp::VE_OK;
}

bool VGroup::RemoveMember(int32_t id) {
  const kelp::VBagArray* members = GetBag()->GetElements(Key(PAQ7SecurityItem::member));
  if (!members) return false;
  // Scanning from the end means the last element holding id is removed. Stored data may repeat a
  // member, which is why RemoveFromGroups loops.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    kelp::sLONG member = 0;
    (*it)->GetLong(Key(PAQ7SecurityItem::id), member);
    if (member != id) continue;
    // The VRefPtr keeps the element alive while RemoveElement drops the array's reference to it
    // and the id comparison by identity is made.
    VRefPtr<VValueBag> found = *it;  // kept alive while the array changes
    return GetBag()->RemoveElement(Key(PAQ7SecurityItem::member), found.Get());
  }
  return false;
}

int32_t VGroup::GetMembers(std::set<int32_t>& members) const {
  members.clear();
  for (int32_t member : MembersLastFirst(*GetBag())) members.insert(member);
  return int32_t(members.size());
}

// --- schemas

namespace {

const char* SchemaKey(int32_t kind) {
  switch (kind) {
    case 1:
      return PAQ7SecurityItem::ro_group;
    case 2:
      return PAQ7SecurityItem::rw_group;
    case 3:
      return PAQ7SecurityItem::all_group;
    default:
      return nullptr;
  }
}

}  // namespace

int32_t VSchemaGranter::GetSchemaGroup(int32_t kind) const {
  const char* key = SchemaKey(kind);
  // Kinds outside 1 to 3, and a missing attribute, answer VSecurityManager::NOBODY.
  kelp::sLONG group = VSecurityManager::NOBODY;
  if (key) GetBag()->GetLong(Key(key), group);
  return group;
}

void VSchemaGranter::SetSchemaGroup(int32_t kind, int32_t group) {
  if (const char* key = SchemaKey(kind)) GetBag()->SetAttribute(Key(key), kelp::sLONG(group));
}

// ---------------------------------------------------------------------------------------------
// Indexes

bool VSecurityNameLess::operator()(const VString& a, const VString& b) const {
  return a.CompareTo(b, kelp::CompareOptions::Insensitive) < 0;
}

template <class T>
VItemsIndex<T>::VItemsIndex(int32_t firstID, const char* elementName) : fFirstID(firstID), fElementName(elementName) {}

template <class T>
T* VItemsIndex<T>::GetByID(int32_t id) const {
  auto found = fByID.find(id);
  return found == fByID.end() ? nullptr : found->second.Get();
}

template <class T>
T* VItemsIndex<T>::RetainByID(int32_t id) const {
  T* item = GetByID(id);
  if (item) item->Retain();
  return item;
}

template <class T>
T* VItemsIndex<T>::GetByName(const VString& name) const {
  auto found = fByName.find(name);
  return found == fByName.end() ? nullptr : found->second;
}

template <class T>
bool VItemsIndex<T>::InsertAndRetain(T* item) {
  if (!_InsertAndRetainWithoutBag(item)) return false;
  if (!fSource) fSource = NewBag();
  fSource->AddElement(Key(fElementName), item->GetBag());
  return true;
}

template <class T>
bool VItemsIndex<T>::_InsertAndRetainWithoutBag(T* item) {
  if (!item) return false;
  int32_t id = item->GetID();
  // The identifier's sign must match the index. With firstID 1, identifier -12 is refused; with
  // firstID -11, identifier 5 is refused. Identifier 0 is refused by both.
  if (fFirstID > 0 ? id <= 0 : id >= 0) return false;
  VString name;
  if (!item->GetName(name)) return false;
  // The extra reference keeps item alive if RemoveAndRelease below drops another reference to the
  // same object.
  VRefPtr<T> keep(item);  // alive while others are removed
  // Same identifier, different object: the old one is removed with its bag, and its identifier
  // briefly enters the free set, which the next line clears.
  if (T* present = GetByID(id); present && present != item) RemoveAndRelease(id);
  fFreeIDs.erase(id);
  // The name lookup ignores letter case and accents, so "Admin" replaces an indexed "ADMIN" held
  // by another item.
  if (T* named = GetByName(name); named && named != item && named->GetID() != 0) RemoveAndRelease(named->GetID());
  // The item may already be indexed under a former name. Erasing it first keeps one name entry per
  // item.
  _EraseName(item);
  fByID[id] = keep;
  fByName[name] = item;
  fChanged = true;
  return true;
}

template <class T>
void VItemsIndex<T>::_EraseName(const T* item) {
  for (auto it = fByName.begin(); it != fByName.end(); ++it)
    if (it->second == item) {
      fByName.erase(it);
      return;
    }
}

template <class T>
void VItemsIndex<T>::RemoveAndRelease(int32_t id) {
  auto found = fByID.find(id);
  if (found == fByID.end()) return;
  VRefPtr<T> item = found->second;
  item->RemoveFromBagArray(fSource.Get(), fElementName);
  _EraseName(item.Get());
  fByID.erase(found);
  fFreeIDs.insert(id);
  fChanged = true;
}

template <class T>
T* VItemsIndex<T>::Create(const VString& name) {
  if (name.GetLength() == 0) return nullptr;
  auto item = VRefPtr<T>::Adopt(new T(NewID(), name));
  if (!InsertAndRetain(item.Get())) return nullptr;
  return item.Get();  // the index keeps it alive
}

template <class T>
int32_t VItemsIndex<T>::NewID() {
  // In an empty index, free identifiers are ignored and the first identifier is always returned.
  if (fByID.empty()) return fFirstID;
  // Free identifiers between zero and the first one (left by out-of-range data) are never handed out.
  while (!fFreeIDs.empty()) {
    // The positive side takes the smallest free identifier; the negative side takes the largest,
    // which is nearest zero. With firstID 15001 and free {3, 15004}, 3 is discarded and 15004 is
    // returned.
    int32_t id = fFirstID > 0 ? *fFreeIDs.begin() : *fFreeIDs.rbegin();
    fFreeIDs.erase(id);
    if (fFirstID > 0 ? id >= fFirstID : id <= fFirstID) return id;
  }
  // The arithmetic is done in 64 bits so that one past INT32_MAX is detected rather than wrapping
  // around.
  int64_t next = fFirstID > 0 ? int64_t(fByID.rbegin()->first) + 1 : int64_t(fByID.begin()->first) - 1;
  return next > INT32_MAX || next < INT32_MIN ? 0 : int32_t(next);  // 0: no identifier left
}

// Stored data may hold identifiers far apart (a group 2,000,000,000): the holes kept are bounded, the
// rest are found again by a later rebuild once these are used.
constexpr size_t kMaxFreeIDs = 1 << 16;

template <class T>
void VItemsIndex<T>::UpdateIndex() {
  fFreeIDs.clear();
  // running is the next identifier expected in walking order. Worked example with firstID 1 and
  // identifiers 1, 2 and 5: no holes before 2, running becomes 3, then 3 and 4 are freed and
  // running becomes 6.
  int64_t running = fFirstID;
  auto walk = [&](int32_t id) {
    if (fFirstID > 0) {
      // An identifier below running, such as one between zero and the first identifier, adds no
      // holes and does not move running.
      if (id < running) return;
      for (int64_t hole = running; hole < id && fFreeIDs.size() < kMaxFreeIDs; ++hole) fFreeIDs.insert(int32_t(hole));
      running = int64_t(id) + 1;
    } else {
      if (id > running) return;
      for (int64_t hole = running; hole > id && fFreeIDs.size() < kMaxFreeIDs; --hole) fFreeIDs.insert(int32_t(hole));
      running = int64_t(id) - 1;
    }
  };
  // The negative side is walked from -11 downwards by iterating the map in reverse, so that holes
  // are found outwards from zero.
  if (fFirstID > 0)
    for (const auto& entry : fByID) walk(entry.first);
  else
    for (auto it = fByID.rbegin(); it != fByID.rend(); ++it) walk(it->first);
}

template <class T>
bool VItemsIndex<T>::GetName(int32_t id, VString& out) const {
  T* item = GetByID(id);
  out = item ? item->GetName() : VString();
  return item != nullptr;
}

template <class T>
int32_t VItemsIndex<T>::GetItemsList(std::vector<VSecurityID>& out) const {
  // out is not cleared, so the answer counts any entries it already held as well.
  ForEach([&](T* item) { out.emplace_back(item->GetID(), item->GetName()); });
  return int32_t(out.size());
}

template <class T>
int32_t VItemsIndex<T>::GetItemsList(std::set<VString>& out) const {
  // Names that compare equal under the set's own ordering collapse into one entry.
  for (const auto& entry : fByID) out.insert(entry.second->GetName());
  return int32_t(out.size());
}

template <class T>
bool VItemsIndex<T>::Rename(int32_t id, const VString& name) {
  T* item = GetByID(id);
  if (!item || name.GetLength() == 0) return false;
  // The conflict test uses the index's case- and accent-insensitive order, so renaming to a
  // variant of the item's own name is allowed.
  if (T* named = GetByName(name); named && named != item) return false;
  _EraseName(item);
  item->GetBag()->SetAttribute(Key(PAQ7SecurityItem::name), name);
  fByName[name] = item;
  return true;
}

template <class T>
void VItemsIndex<T>::SetSourceBag(VValueBag* source) {
  if (!source) return;
  // The index keeps its own reference to the source, so later insertions append to the same bag
  // the side will stream.
  fSource = VRefPtr<VValueBag>(source);
  // A copy: a duplicate met later removes the earlier one's bag from the array being walked.
  const kelp::VBagArray* elements = source->GetElements(Key(fElementName));
  if (!elements) return;
  kelp::VBagArray bags = *elements;
  for (const auto& bag : bags) {
    if (!bag) continue;
    auto item = VRefPtr<T>::Adopt(new T(bag.Get()));
    // A refused element is not indexed, but its bag stays in the source array. A later duplicate
    // removes the earlier item's bag through RemoveAndRelease.
    _InsertAndRetainWithoutBag(item.Get());
  }
}

// The member templates are defined in this file, so each item kind is instantiated explicitly here
// for other files to link against.
template class VItemsIndex<VUser>;
template class VItemsIndex<VGroup>;
template class VItemsIndex<VSchemaGranter>;

// ---------------------------------------------------------------------------------------------
// Sides

VSecurityProvider::VSecurityProvider(VQ7Database* database, int16_t resource, VValueBag* source)
    : fDatabase(database), fResource(resource) {
  // Only resources 0 and 1 get indexes. Every method below checks fUsers or fGroups first, so a
  // side of another number answers false or null.
  if (resource == 0 || resource == 1) {
    bool positive = resource == 0;
    fUsers = VRefPtr<VUsersIndex>::Adopt(
        new VUsersIndex(positive ? kFirstPositiveUserID : kFirstNegativeUserID, PAQ7SecurityItem::user));
    fGroups = VRefPtr<VGroupsIndex>::Adopt(
        new VGroupsIndex(positive ? kFirstPositiveGroupID : kFirstNegativeGroupID, PAQ7SecurityItem::user_group));
  }
  SetSourceBag(source);
}

bool VSecurityProvider::HasChanged() const {
  return fChanged || (fUsers && fUsers->HasChanged()) || (fGroups && fGroups->HasChanged());
}

void VSecurityProvider::ClearChanged() {
  fChanged = false;
  if (fUsers) fUsers->SetChanged(false);
  if (fGroups) fGroups->SetChanged(false);
}

kelp::sLONG VSecurityProvider::GetHashCost() const {
  return GetPasswordHashCost(fDatabase ? fDatabase->GetSettings() : nullptr);
}

void VSecurityProvider::SetSourceBag(VValueBag* source) {
  fSource = VRefPtr<VValueBag>(source);
  if (!source || !fUsers) return;
  // A source missing either array counts as changed, so the next save writes both arrays.
  if (!source->GetElements(Key(PAQ7SecurityItem::user))) fChanged = true;
  if (!source->GetElements(Key(PAQ7SecurityItem::user_group))) fChanged = true;
  fGroups->SetSourceBag(source);
  fUsers->SetSourceBag(source);
  // A password kept in clear by an older writer is hashed now and never written back.
  kelp::sLONG cost = GetHashCost();
  fUsers->ForEach([&](VUser* user) {
    // The chained assignment sets both flags whenever a clear password was consumed.
    if (user->HashClearPassword(cost)) fChanged = fClearPasswordsHashed = true;
  });
}

bool VSecurityProvider::Exists(int32_t id) const {
  if (!fUsers) return false;
  // The identifier's absolute value picks the index, e.g. -15001 goes to groups and -11 to users.
  return IsGroupID(id) ? fGroups->GetByID(id) != nullptr : fUsers->GetByID(id) != nullptr;
}

void VSecurityProvider::RemoveAndRelease(int32_t id) {
  if (!fUsers) return;
  if (IsGroupID(id))
    fGroups->RemoveAndRelease(id);
  else
    fUsers->RemoveAndRelease(id);
}

void VSecurityProvider::RemoveFromGroups(int32_t id) {
  if (!fGroups) return;
  fGroups->ForEach([&](VGroup* group) {
    while (group->RemoveMember(id)) fChanged = true;
  });
}

VUser* VSecurityProvider::RetainUserByName(const VString& name) const {
  if (!fUsers) return nullptr;
  VUser* user = fUsers->GetByName(name);
  if (user) user->Retain();
  return user;
}

char** VSecurityProvider::CreateHandleFromSourceBag() const {
  return fSource ? StreamBagToHandle(*fSource) : nullptr;
}

int32_t VSecurityProvider::GetVersion() const {
  kelp::sLONG version = 0;
  if (fSource) fSource->GetLong(Key(PAQ7SecurityItem::version), version);
  return version;
}

void VSecurityProvider::SetVersion(int32_t version) {
  fChanged = true;
  if (!fSource) fSource = NewBag();
  fSource->SetAttribute(Key(PAQ7SecurityItem::version), kelp::sLONG(version));
}

bool VSecurityProvider::ValidatePassword(bool skipCheck, int32_t id, const VString& password, bool passwordIsDigest) {
  VUser* user = fUsers ? fUsers->GetByID(id) : nullptr;
  if (!user) return false;
  // skipCheck is honoured only after the user is found, so an unknown identifier is refused even
  // then.
  if (skipCheck) return true;
  // A stored or supplied digest is what a password is checked against, never a password itself.
  if (passwordIsDigest) return false;
  bool upgraded = false;
  bool good = user->IsGoodPassword(&password, &upgraded, GetHashCost());
  // A successful upgrade rewrote the user's bag, so the side must be saved.
  if (upgraded) fChanged = true;
  return good;
}

// ---------------------------------------------------------------------------------------------
// Stream forms

char** StreamBagToHandle(const VValueBag& bag) {
  kelp::VMemoryStream stream;
  kelp::StErrorContextInstaller errors(false);
  if (stream.OpenWriting() != kelp::VE_OK) return nullptr;
  kelp::VError err = bag.WriteToStream(&stream);
  // CloseWriting always runs; its error is kept only when writing succeeded, so the first error is
  // the one reported.
  if (kelp::VError closed = stream.CloseWriting(); err == kelp::VE_OK) err = closed;
  if (err != kelp::VE_OK) return nullptr;
  char** handle = nouvhandle(int64_t(stream.GetDataSize()));
  if (!handle) return nullptr;
  // The copy is skipped for an empty stream, where the data pointer need not be valid.
  if (stream.GetDataSize() > 0) std::memcpy(*handle, stream.GetDataPtr(), stream.GetDataSize());
  return handle;
}

kelp::VError StreamBagFromHandle(VValueBag& bag, char** handle) {
  // The bag is cleared before the null check, so even an invalid handle leaves it empty.
  bag.Clear();
  if (!handle) return kelp::VE_INVALID_PARAMETER;
  kelp::VConstPtrStream stream(*handle, kelp::VSize(gethsize(handle)));
  // Any non-zero error from OpenReading returns immediately, before anything is read.
  if (kelp::VError err = stream.OpenReading()) return err;
  kelp::VError err = bag.ReadFromStream(&stream);
  stream.CloseReading();
  return err;
}

// Whether a bag has the form of a side's source bag: "user" and "user_group" elements and a
// "version", nothing else. Any other bag is of another format, and is never taken for users.
static bool IsSideSourceBag(const VValueBag& bag) {
  // Only element names and attribute names are checked, so an empty bag also counts as a side.
  for (kelp::VIndex i = 0; i < bag.GetElementNamesCount(); ++i) {
    VString name = bag.GetNthElementName(i);
    if (name != VString(PAQ7SecurityItem::user) && name != VString(PAQ7SecurityItem::user_group)) return false;
  }
  for (kelp::VIndex i = 0; i < bag.GetAttributesCount(); ++i) {
    VString name;
    bag.GetNthAttribute(i, &name);
    if (name != VString(PAQ7SecurityItem::version)) return false;
  }
  return true;
}

EUGHandleContent ReadUGHandle(const void* data, size_t size, VRefPtr<VValueBag>& outBag, kelp::sLONG passwordHashCost) {
  outBag = nullptr;
  // Fewer than 5 bytes can be neither a bag stream nor an older layout.
  if (!data || size < 5) return EUGHandleContent::kRefused;
  static constexpr char kBagMarker[4] = {'V', 'B', 'A', 'G'};
  // Without the four marker bytes the block is handed to the older-layout converter, and its
  // answer decides between kOlderLayout and kRefused.
  if (std::memcmp(data, kBagMarker, 4) != 0)
    return ConvertOlderUGHandle(data, size, outBag, passwordHashCost) ? EUGHandleContent::kOlderLayout
                                                                      : EUGHandleContent::kRefused;
  kelp::VConstPtrStream stream(data, kelp::VSize(size));
  kelp::StErrorContextInstaller errors(false);
  if (stream.OpenReading() != kelp::VE_OK) return EUGHandleContent::kRefused;
  auto bag = NewBag();
  kelp::VError err = bag->ReadFromStream(&stream);
  stream.CloseReading();
  // A bag that reads correctly but carries foreign keys is refused, and outBag stays null.
  if (err != kelp::VE_OK || !IsSideSourceBag(*bag)) return EUGHandleContent::kRefused;
  outBag = bag;
  return EUGHandleContent::kBagStream;
}

char** CreateUGHandle(const VSecurityProvider& negative, const VSecurityProvider* positive) {
  // A null handle for the negative side is returned as is; no positive stream is attempted.
  char** handle = negative.CreateHandleFromSourceBag();
  if (!handle || !positive) return handle;
  char** second = positive->CreateHandleFromSourceBag();
  if (!second) {
    effhandle(handle);
    return nullptr;
  }
  // The positive stream is appended directly after the negative one, with nothing between the two.
  int64_t first = gethsize(handle), more = gethsize(second);
  // On failure both handles are freed so that nothing leaks, and the caller gets null.
  if (sethsize(handle, first + more) != 0) {
    effhandle(handle);
    effhandle(second);
    return nullptr;
  }
  std::memcpy(*handle + first, *second, size_t(more));
  effhandle(second);
  return handle;
}
