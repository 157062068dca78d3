// Named constants: the lists and how they load, the manager's lookups across them, and the token
// string cache.
#include "language/syntax/tokens/language_constants.h"

#include <cstring>
#include <new>
#include <string>

#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/vxml_value.h"

using kelp::VString;
using kelp::VValueSingle;

// ------------------------------------------------------------------------------------------------
// Constants

VQ7Constant::VQ7Constant(const VString& name, int32_t key, int16_t group, int16_t index,
                         std::unique_ptr<VValueSingle> value)
    : fName(name), fKey(key), fGroup(group), fIndex(index), fValue(std::move(value)) {}

// fValue is a unique_ptr, so the constant's value goes with it.
VQ7Constant::~VQ7Constant() = default;

// Zeroes the token first, so unused payload bytes are always zero. A constant of a group below
// kFirstNamedConstantGroup is written as a reference: the mark, the group and the index as three
// int16 values where the name would go. FindByToken rebuilds the key group * 65536 + index from
// those values. Any other constant is written by its name, limited to 256 bytes.
void VQ7Constant::BuildToken(champoper& token) const {
  std::memset(&token, 0, sizeof token);
  token.kind = kToken_NamedConstant;
  if (fGroup < kFirstNamedConstantGroup) {
    TokenSet<int16_t>(token, kTokenOff_Name, kTokenReferenceMark);
    TokenSet<int16_t>(token, kTokenOff_Name + 2, fGroup);
    TokenSet<int16_t>(token, kTokenOff_Name + 4, fIndex);
  } else {
    VStringToTokenString(fName, token.payload, 256);
  }
}

bool VQ7ConstantNameLess::operator()(const VString& a, const VString& b) const {
  // Names that differ only in letter case are one name, as the language's names are.
  return a.CompareTo(b, kelp::CompareOptions::Diacritical) < 0;
}

// ------------------------------------------------------------------------------------------------
// Value texts

std::unique_ptr<VValueSingle> ParseConstantValue(const VString& text, bool fromResources) {
  // The last colon splits the value from a one-letter type suffix. Without a colon, resource texts
  // are read as a long and XLIFF texts go through ParseXMLValue. From XLIFF, a suffix that isn't
  // exactly one character makes the whole text a string ("a:bc" stays "a:bc"). From resources the
  // same text returns null, and _AddOneConstant then skips the constant.
  std::u16string_view s = text.View();
  size_t colon = s.rfind(u':');
  if (colon == std::u16string_view::npos) {
    if (fromResources) return std::make_unique<kelp::VLong>(kelp::sLONG(text.GetLong8()));
    return std::unique_ptr<VValueSingle>(kelp::ParseXMLValue(text));
  }
  if (!fromResources && s.size() - colon != 2) return std::make_unique<kelp::VStringValue>(text);
  if (s.size() - colon != 2) return nullptr;
  VString before(s.substr(0, colon));
  switch (s[colon + 1]) {
    case u'I': case u'i': case u'L': case u'l':
      return std::make_unique<kelp::VLong>(kelp::sLONG(before.GetLong8()));
    // Only the first comma becomes a point, so "1,5:R" gives the real 1.5.
    case u'R': case u'r': {
      kelp::VIndex comma = before.FindUniChar(u',');
      if (comma >= 0) before.Replace(VString("."), comma, 1);
      return std::make_unique<kelp::VReal>(kelp::VStringValue(before).GetReal());
    }
    case u'S': case u's': case u'T': case u't':
      return std::make_unique<kelp::VStringValue>(before);
    // An unknown suffix letter returns null, which leaves the constant out.
    default:
      return nullptr;
  }
}

// ------------------------------------------------------------------------------------------------
// Lists: loading

VQ7ConstantList::VQ7ConstantList() { fByKey.max_load_factor(1.0f); }

VQ7ConstantList::~VQ7ConstantList() = default;

// XLIFF strings are loaded first, then resources; the group names come from strings when groups is
// null. If neither source gave a group, the list is released and null is returned.
VQ7ConstantList* VQ7ConstantList::Create(VQ7LocalizationManager* strings, VQ7LocalizationManager* groups,
                                         kelp::VResourceChain* resources) {
  auto* list = new VQ7ConstantList();
  if (strings) list->LoadXLIFF(strings, groups ? groups : strings);
  if (resources) list->LoadResources(resources);
  if (list->fGroups.empty()) {
    list->Release();
    return nullptr;
  }
  return list;
}

// A value that can't be parsed adds nothing. Built-in groups get the key number * 65536 + index,
// so group 3, index 5 gives 196,613. Named groups get a running number per distinct name instead.
// The first constant of a name or key wins, and later duplicates are skipped. The group and
// fByName hold raw pointers, while fByKey owns the constant; moving the unique_ptr last keeps
// those pointers valid.
void VQ7ConstantList::_AddOneConstant(VQ7ConstantGroup& group, int16_t number, int16_t index, const VString& name,
                                      const VString& valueText, bool fromResources) {
  std::unique_ptr<VValueSingle> value = ParseConstantValue(valueText, fromResources);
  if (!value) return;
  int32_t key;
  if (number < kFirstNamedConstantGroup) {
    key = int32_t(number) * 65536 + index;
  } else {
    // A name gets its number the first time it is seen, even when the constant is then skipped.
    // The same name always maps to that same number.
    auto [it, added] = fNameNumbers.try_emplace(name, fNextNameNumber);
    if (added) ++fNextNameNumber;
    key = it->second;
    // A built-in constant that already holds this name also blocks a named one.
    if (fByName.count(name)) return;
  }
  if (fByKey.count(key)) return;
  auto constant = std::make_unique<VQ7Constant>(name, key, number, index, std::move(value));
  group.push_back(constant.get());
  fByName.try_emplace(name, constant.get());
  fByKey.emplace(key, std::move(constant));
}

// fGroups owns every group. fGroupsByName keeps only the first group of a name, so a later group
// with the same name can't be reached by name.
void VQ7ConstantList::AddGroup(std::unique_ptr<VQ7ConstantGroup> group, int16_t number, const VString& name) {
  fGroupsByNumber.emplace(number, group.get());
  fGroupsByName.try_emplace(name, group.get());
  fGroups.push_back(std::move(group));
}

void VQ7ConstantList::LoadXLIFF(VQ7LocalizationManager* strings, VQ7LocalizationManager* groups) {
  std::vector<kelp::VXLIFFResourceGroup> found;
  // The groups manager supplies the group structure, and strings localizes the keys that the group
  // and unit attributes name. A key that isn't found becomes a visible placeholder text instead of
  // an empty name.
  groups->GetResourceGroups(VString(kConstantsXLIFFResType), found);
  for (const kelp::VXLIFFResourceGroup& source : found) {
    const auto& attributes = source.fGroup.fExtraAttributes;
    VString name;
    const VString* nameKey = kelp::FindXLIFFExtraAttribute(attributes, "j6:groupName");
    if (nameKey && !strings->LocalizeStringWithKey(*nameKey, name)) {
      name = VString("!! resname '") + *nameKey + VString("' not found !!");
    }
    int16_t number = kFirstNamedConstantGroup;
    if (const VString* id = kelp::FindXLIFFExtraAttribute(attributes, "j6:groupID"))
      number = int16_t(id->GetLong8());

    auto group = std::make_unique<VQ7ConstantGroup>();
    int16_t index = 0;
    for (const kelp::VXLIFFUnit& unit : source.fUnits) {
      const VString* value = kelp::FindXLIFFExtraAttribute(unit.fExtraAttributes, "j6:value");
      const VString* valueName = kelp::FindXLIFFExtraAttribute(unit.fExtraAttributes, "j6:valueName");
      // Every unit counts toward the index except a targeted unit with neither value attribute,
      // which is a title. Units without a target still use up a number. Units [title, A,
      // untargeted, B] give A index 1 and B index 3.
      if (!(unit.fHasTarget && !value && !valueName)) ++index;
      if (!unit.fHasTarget || unit.fTarget.IsEmpty()) continue;
      if (value) {
        _AddOneConstant(*group, number, index, unit.fTarget, *value, false);
      } else if (valueName) {
        VString text;
        if (!strings->LocalizeStringWithKey(*valueName, text))
          text = VString("!! resname '") + *valueName + VString("' unfound !!");
        _AddOneConstant(*group, number, index, unit.fTarget, text, false);
      } else if (!nameKey && name.IsEmpty()) {
        name = unit.fTarget;
      }
    }
    if (name.IsEmpty()) name = VString("!! undefined group name");
    AddGroup(std::move(group), number, name);
  }
}

void VQ7ConstantList::LoadResources(kelp::VResourceChain* resources) {
  kelp::sLONG count = resources->CountResources(kConstantsResourceType);
  // Resources are indexed from 1. Each resource is one group, numbered by its id and named from
  // its Mac-encoded resource name.
  for (kelp::sLONG i = 1; i <= count; ++i) {
    kelp::sWORD id = 0;
    std::string nameBytes, data;
    if (!resources->GetIndResource(kConstantsResourceType, i, id, nameBytes, data)) continue;
    VString groupName;
    MacStringToVString(nameBytes.data(), int64_t(nameBytes.size()), groupName);
    std::vector<std::string> strings;
    kelp::ParseStringList(data, strings);
    auto group = std::make_unique<VQ7ConstantGroup>();
    // The index is the string's position plus 1, even when earlier strings had no colon. The
    // 32,767 limit keeps it within int16.
    for (size_t j = 0; j < strings.size() && j < 32767; ++j) {
      VString text;
      MacStringToVString(strings[j].data(), int64_t(strings[j].size()), text);
      kelp::VIndex colon = text.FindUniChar(u':');
      if (colon < 0) continue;
      // The name ends at the first colon and the value keeps the rest, so "kOne:1:L" gives the
      // name kOne and the value "1:L", which parses as the long 1 because ParseConstantValue uses
      // the last colon.
      _AddOneConstant(*group, id, int16_t(j + 1), text.SubString(0, colon),
                      text.SubString(colon + 1, text.GetLength() - colon - 1), true);
    }
    AddGroup(std::move(group), id, groupName);
  }
}

// ------------------------------------------------------------------------------------------------
// Lists: lookups

const VQ7Constant* VQ7ConstantList::FindByName(const VString& name) const {
  auto it = fByName.find(name);
  return it == fByName.end() ? nullptr : it->second;
}

// A reference token is looked up by the same key that _AddOneConstant gives built-in groups. Any
// other token is looked up by the name it carries.
const VQ7Constant* VQ7ConstantList::FindByToken(const champoper& token) const {
  if (token.kind != kToken_NamedConstant) return nullptr;
  if (IsTokenReference(token)) {
    int32_t key = int32_t(TokenGet<int16_t>(token, kTokenOff_Name + 2)) * 65536 +
                  TokenGet<int16_t>(token, kTokenOff_Name + 4);
    auto it = fByKey.find(key);
    return it == fByKey.end() ? nullptr : it->second.get();
  }
  VString name;
  TokenStringToVString(token.payload, name);
  return FindByName(name);
}

// Scans the group in load order and returns the first constant holding an integer (VK_LONG or
// VK_LONG8) equal to value. Real and text constants never match.
bool VQ7ConstantList::GetNameFromValue(int16_t group, kelp::sLONG value, VString& outName) const {
  auto it = fGroupsByNumber.find(group);
  if (it == fGroupsByNumber.end()) return false;
  for (const VQ7Constant* constant : *it->second) {
    const VValueSingle* v = constant->GetValue();
    if (v && (v->GetValueKind() == kelp::VK_LONG || v->GetValueKind() == kelp::VK_LONG8) && v->GetLong8() == value) {
      outName = constant->GetName();
      return true;
    }
  }
  return false;
}

bool VQ7ConstantList::BuildTokenFromName(const VString& name, champoper& token) const {
  const VQ7Constant* constant = FindByName(name);
  if (!constant) return false;
  constant->BuildToken(token);
  return true;
}

// Compares the first length characters of each name with prefix, ignoring case. Names shorter than
// prefix are skipped, and an empty prefix matches every name. Matches are appended to names, which
// is not cleared first.
void VQ7ConstantList::FindBeginsWith(const VString& prefix, std::vector<VString>& names) const {
  kelp::VIndex length = prefix.GetLength();
  for (const auto& [name, constant] : fByName) {
    if (name.GetLength() < length) continue;
    if (name.SubString(0, length).CompareTo(prefix, kelp::CompareOptions::Insensitive) == 0) names.push_back(name);
  }
}

void VQ7ConstantList::GetGroupNames(std::vector<VString>& names) const {
  for (const auto& [name, group] : fGroupsByName) names.push_back(name);
}

const VQ7ConstantGroup* VQ7ConstantList::GetGroupContents(const VString& name) const {
  auto it = fGroupsByName.find(name);
  return it == fGroupsByName.end() ? nullptr : it->second;
}

const VQ7ConstantGroup* VQ7ConstantList::GetFirstGroupContentsByResourceID(int16_t number) const {
  auto it = fGroupsByNumber.find(number);
  return it == fGroupsByNumber.end() ? nullptr : it->second;
}

// Stops at the first callback that returns false and reports false. The order is whatever
// iteration order fByKey has.
bool VQ7ConstantList::Enumerate(bool (*callback)(void*, const VQ7Constant&), void* data) const {
  for (const auto& [key, constant] : fByKey)
    if (!callback(data, *constant)) return false;
  return true;
}

// ------------------------------------------------------------------------------------------------
// The manager

namespace {
VQ7ConstantsManager* sManager = nullptr;
}

// Creates the single manager on first use. After UnloadConstants, the next Get makes a new manager
// with no lists.
VQ7ConstantsManager* VQ7ConstantsManager::Get() {
  if (!sManager) sManager = new VQ7ConstantsManager();
  return sManager;
}

void VQ7ConstantsManager::UnloadConstants() {
  delete sManager;
  sManager = nullptr;
}

VQ7ConstantsManager::~VQ7ConstantsManager() = default;

// Null and already registered lists are ignored. Registration order is lookup order: in every
// lookup below, the earliest list with an answer wins.
void VQ7ConstantsManager::Register(VQ7ConstantList* list) {
  if (!list) return;
  for (const auto& known : fLists)
    if (known.Get() == list) return;
  fLists.emplace_back(list);
}

// Removes the first matching entry. A list that was never registered changes nothing.
void VQ7ConstantsManager::Unregister(VQ7ConstantList* list) {
  for (auto it = fLists.begin(); it != fLists.end(); ++it)
    if (it->Get() == list) {
      fLists.erase(it);
      return;
    }
}

const VQ7Constant* VQ7ConstantsManager::FindByToken(const champoper& token) const {
  for (const auto& list : fLists)
    if (const VQ7Constant* constant = list->FindByToken(token)) return constant;
  return nullptr;
}

// A constant with no value doesn't stop the search: later lists may still answer for the same
// name.
const VValueSingle* VQ7ConstantsManager::GetValue(const VString& name) const {
  for (const auto& list : fLists) {
    const VQ7Constant* constant = list->FindByName(name);
    if (constant && constant->GetValue()) return constant->GetValue();
  }
  return nullptr;
}

const VValueSingle* VQ7ConstantsManager::GetValue(const champoper& token) const {
  const VQ7Constant* constant = FindByToken(token);
  return constant ? constant->GetValue() : nullptr;
}

bool VQ7ConstantsManager::GetValue(const champoper& token, ChampVar& cell) const {
  const VValueSingle* value = GetValue(token);
  // The cell is emptied before anything else, so it is empty whenever false is returned, including
  // when VValueToCV fails.
  effcv(cell);
  if (!value) return false;
  if (VValueToCV(value, cell) != 0) {
    effcv(cell);
    return false;
  }
  return true;
}

// Even when no list knows the token, outName gets a displayable text and false is returned. A
// reference to group 3, index 5 becomes ‘k3;5‘, and a name token gives its own name.
bool VQ7ConstantsManager::GetName(const champoper& token, VString& outName) const {
  if (const VQ7Constant* constant = FindByToken(token)) {
    outName = constant->GetName();
    return true;
  }
  if (IsTokenReference(token)) {
    outName = VString(u"\u2018k");
    outName.AppendLong(TokenGet<int16_t>(token, kTokenOff_Name + 2)).AppendUniChar(u';');
    outName.AppendLong(TokenGet<int16_t>(token, kTokenOff_Name + 4)).AppendUniChar(u'\u2018');
  } else {
    TokenStringToVString(token.payload, outName);
  }
  return false;
}

// Builds the same reference token that VQ7Constant::BuildToken writes for built-in groups.
bool VQ7ConstantsManager::GetName(int16_t group, int16_t index, VString& outName) const {
  champoper token;
  std::memset(&token, 0, sizeof token);
  token.kind = kToken_NamedConstant;
  TokenSet<int16_t>(token, kTokenOff_Name, kTokenReferenceMark);
  TokenSet<int16_t>(token, kTokenOff_Name + 2, group);
  TokenSet<int16_t>(token, kTokenOff_Name + 4, index);
  return GetName(token, outName);
}

// Only the first list that has the group is asked. If it finds no matching value, later lists are
// not searched.
bool VQ7ConstantsManager::GetNameFromValue(int16_t group, kelp::sLONG value, VString& outName) const {
  for (const auto& list : fLists)
    if (list->GetFirstGroupContentsByResourceID(group)) return list->GetNameFromValue(group, value, outName);
  return false;
}

bool VQ7ConstantsManager::BuildTokenFromName(const VString& name, champoper& token) const {
  for (const auto& list : fLists)
    if (list->BuildTokenFromName(name, token)) return true;
  return false;
}

bool VQ7ConstantsManager::Enumerate(bool (*callback)(void*, const VQ7Constant&), void* data) const {
  for (const auto& list : fLists)
    if (!list->Enumerate(callback, data)) return false;
  return true;
}

// When all is false, the search stops after any list that brings the total above 2, counting names
// the caller passed in. A single list can still add many names.
void VQ7ConstantsManager::FindBeginsWith(const VString& prefix, std::vector<VString>& names, bool all) const {
  for (const auto& list : fLists) {
    list->FindBeginsWith(prefix, names);
    if (!all && names.size() > 2) return;
  }
}

void VQ7ConstantsManager::GetGroupNames(std::vector<VString>& names) const {
  for (const auto& list : fLists) list->GetGroupNames(names);
}

const VQ7ConstantGroup* VQ7ConstantsManager::GetGroupContents(const VString& name) const {
  for (const auto& list : fLists)
    if (const VQ7ConstantGroup* group = list->GetGroupContents(name)) return group;
  return nullptr;
}

const VQ7ConstantGroup* VQ7ConstantsManager::GetFirstGroupContentsByResourceID(int16_t number) const {
  for (const auto& list : fLists)
    if (const VQ7ConstantGroup* group = list->GetFirstGroupContentsByResourceID(number)) return group;
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Token strings

namespace {
// The pool grows by 8,192 bytes at a time. Since a token string is at most 256 bytes, one step is
// always enough.
constexpr size_t kPoolStep = 8192;
const VString kEmptyString;
}  // namespace

// The set's keys are offsets into fPool. Hashing and comparing read the length byte and characters
// at the offset through fMap, so they see the current pool even after it has been reallocated.
size_t VQ7TokenStringMap::Hash::operator()(uint32_t offset) const {
  const unsigned char* p = fMap->fPool.get() + offset;
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(p), size_t(p[0]) + 1));
}

bool VQ7TokenStringMap::Equal::operator()(uint32_t a, uint32_t b) const {
  const unsigned char* pa = fMap->fPool.get() + a;
  const unsigned char* pb = fMap->fPool.get() + b;
  return pa[0] == pb[0] && std::memcmp(pa + 1, pb + 1, pa[0]) == 0;
}

// Starts with 16 buckets. Hash and Equal hold a pointer to this map, which is how they find fPool.
VQ7TokenStringMap::VQ7TokenStringMap() : fIndexes(16, Hash{this}, Equal{this}) {}

VQ7TokenStringMap::~VQ7TokenStringMap() = default;

const VString& VQ7TokenStringMap::GetString(const unsigned char* pstr) {
  size_t size = size_t(pstr[0]) + 1;
  if (fPoolUsed + size > fPoolCapacity) {
    // Grow in steps; the keys are offsets, so they stay valid.
    size_t capacity = fPoolCapacity + kPoolStep;
    auto pool = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[capacity]);
    // If allocation fails, the empty string is returned and the pool is left as it was.
    if (!pool) return kEmptyString;
    if (fPoolUsed) std::memcpy(pool.get(), fPool.get(), fPoolUsed);
    fPool = std::move(pool);
    fPoolCapacity = capacity;
  }
  // The candidate goes after the used part; it is kept only when it is new.
  uint32_t offset = uint32_t(fPoolUsed);
  // The string is copied after the used part without advancing fPoolUsed, so find can hash and
  // compare it as an offset. When it is found, the copy is simply overwritten by the next call.
  std::memcpy(fPool.get() + offset, pstr, size);
  auto it = fIndexes.find(offset);
  if (it != fIndexes.end()) return fStrings[it->second];
  VString text;
  TokenStringToVString(pstr, text);
  fStrings.push_back(text);
  // The stored value is the string's position in fStrings. fPoolUsed advances only now, so only
  // new strings keep their bytes in the pool.
  fIndexes.emplace(offset, fStrings.size() - 1);
  fPoolUsed += size;
  return fStrings.back();
}
