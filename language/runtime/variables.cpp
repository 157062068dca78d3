// The variable table: a hash of exact token-form names beside a vector in the collator's order.
#include "language/runtime/variables.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "core/text/byte_strings.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vcollator.h"

namespace {

constexpr int32_t kActionCreateVariable = 53;  // action texts of group 91
// Reported with that action when a variable cannot be allocated.
constexpr int16_t kMemoryError = -108;

// The token form of a name: a length byte and at most 255 bytes of UTF-8.
struct TokenName {
  unsigned char bytes[256];
  explicit TokenName(const kelp::VString& name) { VStringToTokenString(name, bytes, sizeof bytes); }
};

// Orders two names by the collator (without diacritics); by their characters when there is none.
int32_t CompareNames(const kelp::VCollator* collator, const kelp::VString& a, const kelp::VString& b) {
  if (collator) return collator->CompareString(a, b, false);
  // Without a collator, names are ordered by their character sequences, giving -1, 0 or 1 as the
  // collator does.
  auto left = a.View();
  auto right = b.View();
  return left < right ? -1 : (left == right ? 0 : 1);
}

const kelp::VCollator* OrCurrent(const kelp::VCollator* collator) {
  return collator ? collator : kelp::VCollator::GetCurrent();
}

// Compares only the first prefix-length characters of name with the prefix, under the collator
// when there is one; a name with fewer characters than the prefix never matches.
bool BeginsWithByCollator(const kelp::VCollator* collator, const kelp::VString& name, const kelp::VString& prefix) {
  if (name.GetLength() < prefix.GetLength()) return false;
  if (!collator) return name.BeginsWith(prefix);
  return collator->EqualString(name.GetCPointer(), prefix.GetLength(), prefix.GetCPointer(), prefix.GetLength(),
                               false);
}

}  // namespace

// Hashes a token-form name: the length byte seeds the hash, and names of up to 16 bytes are mixed
// in whole. For longer names only the first 8 and last 8 bytes count; for length 20 these are
// bytes 1 to 8 and 13 to 20. Names alike at both ends collide and are told apart by NameKeyEqual.
uint64_t ComputeConstStringPtrHash(const unsigned char* tokenName) {
  uint32_t length = tokenName[0];
  uint64_t h = length;
  if (length <= 16) {
    for (uint32_t i = 1; i <= length; ++i) h = h * 257 + tokenName[i];
  } else {
    for (uint32_t i = 1; i <= 8; ++i) h = h * 257 + tokenName[i];
    for (uint32_t i = length - 7; i <= length; ++i) h = h * 257 + tokenName[i];
  }
  // The final shift depends on the length: for a 20-byte name the result is h + (h << 20).
  return h + (h << (length % 32));
}

// ------------------------------------------------------------------------------------------------
// The table's storage

namespace {

// A key of the name hash: a stored entry names its variable (whose token name is in the pool), a
// search names the token name looked for.
struct NameKey {
  // A stored key looks its name up through the variable's pool offset each time, so a reallocation
  // of the pool's vector leaves no stale name pointer in the hash.
  const VQ7Variable* variable;
  const unsigned char* tokenName;
  const unsigned char* Name() const { return variable ? variable->GetTokenString() : tokenName; }
};

struct NameKeyHash {
  size_t operator()(const NameKey& key) const { return size_t(ComputeConstStringPtrHash(key.Name())); }
};

struct NameKeyEqual {
  bool operator()(const NameKey& a, const NameKey& b) const {
    const unsigned char* left = a.Name();
    const unsigned char* right = b.Name();
    // Exact matching: same length byte and same bytes. Names that differ only in ways the collator
    // ignores are different keys here.
    return left[0] == right[0] && std::memcmp(left + 1, right + 1, left[0]) == 0;
  }
};

}  // namespace

struct VQ7Variables::Entries {
  std::unordered_map<NameKey, VQ7Variable*, NameKeyHash, NameKeyEqual> fHash;
  // The binary search in _Find relies on this order under the collator it is given.
  std::vector<VQ7Variable*> fVariables;  // owned; in the collator's order of the names
  // Names are only appended here; offsets stay valid until Clear empties the pool.
  std::vector<unsigned char> fPool;      // the token-form names of the hashed variables

  Entries() { fHash.max_load_factor(1.0f); }
};

VQ7Variables::VQ7Variables(bool unicodePolicy) : fEntries(new Entries), fUnicodePolicy(unicodePolicy) {}

VQ7Variables::~VQ7Variables() {
  // Each variable's destructor disposes of its value before the entries go.
  for (VQ7Variable* variable : fEntries->fVariables) delete variable;
  delete fEntries;
}

const unsigned char* VQ7Variables::GetPooledName(int64_t offset) const {
  return fEntries->fPool.data() + offset;
}

// Looks the exact token name up in the hash first; a hit sets position to 0, since nothing is to
// be inserted. Otherwise it binary-searches the ordered vector for the first name not below name
// under the collator: position is the insertion point that keeps the order, and a collator-equal
// name there is the match. Unhashed '$' names are found only by that search.
VQ7Variable* VQ7Variables::_Find(const kelp::VCollator* collator, const kelp::VString& name,
                                 const unsigned char* tokenName, size_t* position) {
  auto hit = fEntries->fHash.find(NameKey{nullptr, tokenName});
  if (hit != fEntries->fHash.end()) {
    if (position) *position = 0;
    return hit->second;
  }
  auto& variables = fEntries->fVariables;
  size_t low = 0;
  size_t high = variables.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    // With names a, c, e and a search for d: middle 1 (c < d) gives low 2, middle 2 (e not below
    // d) gives high 2, so the position is 2 and, since e is not d, nothing is found.
    if (CompareNames(collator, variables[middle]->GetName(), name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (position) *position = low;
  if (low < variables.size() && CompareNames(collator, variables[low]->GetName(), name) == 0) return variables[low];
  return nullptr;
}

VQ7Variable* VQ7Variables::_AddVariable(const kelp::VString& name, const unsigned char* tokenName, size_t position,
                                        const ChampVar* value, const bool* dimmed, const uint32_t* stamp,
                                        bool typeFrozen) {
  // Names beginning with '$' are neither pooled nor hashed: their offset stays -1. The empty name
  // is pooled.
  bool pooled = name.GetLength() == 0 || name.GetCPointer()[0] != u'$';
  int64_t offset = -1;
  auto& pool = fEntries->fPool;
  if (pooled) {
    offset = int64_t(pool.size());
    // Appends the length byte and the tokenName[0] bytes that follow it.
    pool.insert(pool.end(), tokenName, tokenName + 1 + tokenName[0]);
  }
  VQ7Variable* variable = VQ7Variable::Create(this, name, offset, value, dimmed, stamp, typeFrozen);
  if (!variable) {
    procerr8(calcblock::GetCurrent(), kActionCreateVariable, kMemoryError);
    return nullptr;
  }
  auto& variables = fEntries->fVariables;
  // The position is clamped to the vector's end, and the hash entry is keyed by the new variable
  // itself, so its name comes from the pool.
  variables.insert(variables.begin() + std::min(position, variables.size()), variable);
  if (pooled) fEntries->fHash.emplace(NameKey{variable, nullptr}, variable);
  return variable;
}

bool VQ7Variables::GetValue(const kelp::VCollator* collator, const kelp::VString& name, ChampVar* out,
                            bool* typeFrozen, bool* dimmed, uint32_t* stamp) {
  TokenName token(name);
  VQ7Variable* variable = _Find(OrCurrent(collator), name, token.bytes, nullptr);
  if (!variable) {
    if (typeFrozen) *typeFrozen = false;
    if (dimmed) *dimmed = false;
    if (stamp) *stamp = 0;
    if (out) BuildEmptyCV(kCV_Undefined, 0, *out);
    return false;
  }
  if (typeFrozen) *typeFrozen = (variable->GetAttributes() & VQ7Variable::kTypeFrozen) != 0;
  if (dimmed) *dimmed = (variable->GetAttributes() & VQ7Variable::kDimmed) != 0;
  if (stamp) *stamp = variable->GetStamp();
  if (out) {
    copy2cv(*variable->GetValue(), *out);
    // The caller's cell carries no reference mark of the stored value.
    out->refmark = 0;
  }
  return true;
}

// Hash only: '$' names and collator-equal spellings are not found here.
VQ7Variable* VQ7Variables::FindExact(const unsigned char* tokenName) {
  auto hit = fEntries->fHash.find(NameKey{nullptr, tokenName});
  return hit == fEntries->fHash.end() ? nullptr : hit->second;
}

ChampVar* VQ7Variables::FindExactValue(const unsigned char* tokenName) {
  VQ7Variable* variable = FindExact(tokenName);
  return variable ? variable->GetValue() : nullptr;
}

// Gives the value inside the variable's record, valid only while the variable stays in the table.
ChampVar* VQ7Variables::GetVariableAttributedValue(const kelp::VCollator* collator, const kelp::VString& name) {
  TokenName token(name);
  VQ7Variable* variable = _Find(OrCurrent(collator), name, token.bytes, nullptr);
  return variable ? variable->GetValue() : nullptr;
}

int32_t VQ7Variables::SetValue(const kelp::VCollator* collator, const kelp::VString& name, const ChampVar* value,
                               uint32_t options, const bool* dimmed, const uint32_t* stamp) {
  collator = OrCurrent(collator);
  TokenName token(name);
  size_t position = 0;
  VQ7Variable* variable = _Find(collator, name, token.bytes, &position);
  // A null value only updates the stamp and dimmed state of an existing variable; for a missing
  // name it answers kVariablesNoSuchVariable.
  if (!value) {
    if (!variable) return kVariablesNoSuchVariable;
    variable->ReplaceValue(nullptr, (options & kSetValueTouchAlways) != 0, dimmed, stamp);
    return 0;
  }
  if (variable) return _SetExisting(variable, value, options, dimmed, stamp);
  ChampVar stored;
  copy2cv(*value, stored);
  bool changed = false;
  ConformToUnicodePolicy(fUnicodePolicy, stored, (options & kSetValueTakePayload) != 0, &changed);
  // Unless Unicode conformance changed the cell or the caller gives its payload away, stored is
  // rebuilt from value with copycv; a failed copycv frees the partial cell and reports
  // kVariablesStoreFailed.
  if (!changed && !(options & kSetValueTakePayload)) {
    BuildEmptyCV(kCV_Undefined, 0, stored);
    if (!copycv(*value, stored)) {
      effcv(stored);
      return kVariablesStoreFailed;
    }
  }
  // New variables are created with their kind not frozen.
  if (!_AddVariable(name, token.bytes, position, &stored, dimmed, stamp, false)) {
    DisposeCV(stored);
    return kVariablesStoreFailed;
  }
  return 0;
}

int32_t VQ7Variables::_SetExisting(VQ7Variable* variable, const ChampVar* value, uint32_t options, const bool* dimmed,
                                  const uint32_t* stamp) {
  bool frozen = (variable->GetAttributes() & VQ7Variable::kTypeFrozen) != 0;
  ChampVar current;
  copy2cv(*variable->GetValue(), current);
  ChampVar incoming;
  copy2cv(*value, incoming);
  // A frozen variable skips Unicode conformance, and !frozen below denies DataSourceSetValue a
  // kind change. When conformance produced a new payload, kSetValueTakePayload makes the store
  // consume it.
  if (!frozen) {
    bool changed = false;
    ConformToUnicodePolicy(fUnicodePolicy, incoming, (options & kSetValueTakePayload) != 0, &changed);
    if (changed) options |= kSetValueTakePayload;
  }
  // Only these three option bits reach DataSourceSetValue.
  int32_t flags = int32_t(options & (kSetValueTakePayload | kSetValueConvert | kSetValueConvertFlag));
  int32_t status = DataSourceSetValue(current, incoming, !frozen, flags);
  // kVariablesFrozenKind is passed through; any other failure becomes kVariablesStoreFailed.
  if (status != 0) return status == kVariablesFrozenKind ? kVariablesFrozenKind : kVariablesStoreFailed;
  if (!variable->ReplaceValue(&current, (options & kSetValueTouchAlways) != 0, dimmed, stamp)) {
    return kVariablesStoreFailed;
  }
  return 0;
}

int32_t VQ7Variables::SetExistingValue(VQ7Variable* variable, const ChampVar* value, uint32_t options) {
  if (!value) {
    variable->ReplaceValue(nullptr, (options & kSetValueTouchAlways) != 0, nullptr, nullptr);
    return 0;
  }
  return _SetExisting(variable, value, options, nullptr, nullptr);
}

// Replaces the value wholesale after conforming it to the Unicode policy, with no frozen-kind
// check, and always bumps the stamp.
int32_t VQ7Variables::ReplaceExistingValue(VQ7Variable* variable, const ChampVar* value) {
  if (!value) return SetExistingValue(variable, nullptr, kSetValueTouchAlways);
  ChampVar copy;
  copy2cv(*value, copy);
  bool changed = false;
  ConformToUnicodePolicy(fUnicodePolicy, copy, true, &changed);
  return variable->ReplaceValue(&copy, true, nullptr, nullptr) ? 0 : kVariablesStoreFailed;
}

// value must not be null: it is copied before anything else. A missing name is created, not
// type-frozen.
int32_t VQ7Variables::ReplaceValue(const kelp::VCollator* collator, const kelp::VString& name, const ChampVar* value,
                                   const bool* dimmed, const uint32_t* stamp) {
  collator = OrCurrent(collator);
  ChampVar copy;
  copy2cv(*value, copy);
  bool changed = false;
  ConformToUnicodePolicy(fUnicodePolicy, copy, true, &changed);
  TokenName token(name);
  size_t position = 0;
  VQ7Variable* variable = _Find(collator, name, token.bytes, &position);
  bool ok = variable ? variable->ReplaceValue(&copy, true, dimmed, stamp)
                     : _AddVariable(name, token.bytes, position, &copy, dimmed, stamp, false) != nullptr;
  return ok ? 0 : kVariablesStoreFailed;
}

int32_t VQ7Variables::DefineVariable(const kelp::VCollator* collator, const kelp::VString& name, uint8_t kind,
                                     int16_t declaredLength) {
  // Arrays are refused. Under the Unicode policy the string and text kinds are refused, and
  // without it the Unicode kind is refused.
  if (IsArrayKind(kind)) return kVariablesBadKind;
  if (fUnicodePolicy && (kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString)) return kVariablesBadKind;
  if (!fUnicodePolicy && kind == kCV_Unicode) return kVariablesBadKind;
  collator = OrCurrent(collator);
  TokenName token(name);
  size_t position = 0;
  VQ7Variable* variable = _Find(collator, name, token.bytes, &position);
  if (!variable) {
    ChampVar empty;
    BuildEmptyCV(kind, declaredLength, empty);
    if (!_AddVariable(name, token.bytes, position, &empty, nullptr, nullptr, true)) {
      DisposeCV(empty);
      return kVariablesStoreFailed;
    }
    return 0;
  }
  // An existing variable becomes type-frozen even when its kind already matches.
  variable->SetAttributes(variable->GetAttributes() | VQ7Variable::kTypeFrozen);
  ChampVar* current = variable->GetValue();
  if (current->kind == kind &&
      (kind != kCV_FixedString || CVGet<int16_t>(*current, kCVOff_FixedLength) == declaredLength)) {
    return 0;
  }
  ChampVar converted;
  BuildEmptyCV(kCV_Undefined, 0, converted);
  // The current value is converted to the new kind; if that fails, the variable gets an empty
  // value of the kind.
  if (!copycv_adjustetype_uninitialized(*current, converted, kind, declaredLength, kCVAdjust_BoolNumbers)) {
    effcv(converted);
    BuildEmptyCV(kind, declaredLength, converted);
  }
  ChampVar old;
  // old keeps the former cell so that its storage is disposed of only after ReplaceValue, which
  // overwrites the record's cell without disposing of it, has succeeded.
  copy2cv(*current, old);
  if (!variable->ReplaceValue(&converted, true, nullptr, nullptr)) {
    DisposeCV(converted);
    return kVariablesStoreFailed;
  }
  DisposeCV(old);
  return 0;
}

void VQ7Variables::GetVariableNames(std::vector<kelp::VString>& names) const {
  // Names come out in the table's collator order.
  for (const VQ7Variable* variable : fEntries->fVariables) names.push_back(variable->GetName());
}

void VQ7Variables::Clear() {
  auto& variables = fEntries->fVariables;
  if (variables.empty()) return;
  // Counted only when something is removed: an empty table returns before.
  ++fRemovals;
  // Unhashed first: a value disposed of below must not find its variable through the table.
  fEntries->fHash.clear();
  // Swapping first leaves fVariables empty while the old variables are deleted, so a variable made
  // during a disposal lands in a fresh vector.
  std::vector<VQ7Variable*> gone;
  gone.swap(variables);
  for (VQ7Variable* variable : gone) delete variable;
  if (!variables.empty()) return;  // a disposal made a variable: its name stays in the pool
  gone.clear();
  variables.swap(gone);  // the storage kept
  fEntries->fPool.clear();
}

void VQ7Variables::RemoveVariablesWithPrefix(const kelp::VCollator* collator, const kelp::VString& prefix) {
  collator = OrCurrent(collator);
  // Counted on every call, even when no name has the prefix.
  ++fRemovals;
  auto& variables = fEntries->fVariables;
  auto kept = variables.begin();
  // Compacts in place: survivors are written forward through kept in their order, and matched
  // variables are unhashed and deleted; the tail is erased after the loop.
  for (VQ7Variable* variable : variables) {
    if (!BeginsWithByCollator(collator, variable->GetName(), prefix)) {
      *kept++ = variable;
      continue;
    }
    if (variable->GetNameOffset() >= 0) {
      auto hit = fEntries->fHash.find(NameKey{variable, nullptr});
      // Only the hash entry belonging to this very variable is erased.
      if (hit != fEntries->fHash.end() && hit->second == variable) fEntries->fHash.erase(hit);
    }
    delete variable;
  }
  variables.erase(kept, variables.end());
}

// Tells whether replacing a by b counts as a change. Different kinds always do. Strings compare as
// Pascal strings, fixed strings from 2 bytes into the payload, dates by their 6 bytes, and reals
// with !=, so two NaNs count as different. Every other kind (texts, arrays, BLOBs and the like)
// always counts as different.
bool VQ7Variables::IsDifferentCV(const ChampVar* a, const ChampVar* b) {
  if (a->kind != b->kind) return true;
  switch (a->kind) {
    case kCV_String:
      return pstrcmp(reinterpret_cast<const unsigned char*>(CVPayload(*a)),
                     reinterpret_cast<const unsigned char*>(CVPayload(*b))) != 0;
    case kCV_FixedString:
      return pstrcmp(reinterpret_cast<const unsigned char*>(CVPayload(*a)) + 2,
                     reinterpret_cast<const unsigned char*>(CVPayload(*b)) + 2) != 0;
    case kCV_Real:
      return CVGet<double>(*a, kCVOff_Payload) != CVGet<double>(*b, kCVOff_Payload);
    case kCV_Date:
      return std::memcmp(CVPayload(*a), CVPayload(*b), 6) != 0;
    case kCV_Boolean:
      return CVGet<uint8_t>(*a, kCVOff_Payload) != CVGet<uint8_t>(*b, kCVOff_Payload);
    case kCV_Longint:
    case kCV_Time:
      return CVGet<int32_t>(*a, kCVOff_Payload) != CVGet<int32_t>(*b, kCVOff_Payload);
    case kCV_Long8:
      return CVGet<int64_t>(*a, kCVOff_Payload) != CVGet<int64_t>(*b, kCVOff_Payload);
    default:
      return true;
  }
}

// ------------------------------------------------------------------------------------------------
// One variable

VQ7Variable::VQ7Variable(VQ7Variables* table, const kelp::VString& name, int64_t nameOffset)
    : fTable(table), fName(name), fNameOffset(nameOffset) {}

VQ7Variable* VQ7Variable::Create(VQ7Variables* table, const kelp::VString& name, int64_t nameOffset,
                                 const ChampVar* value, const bool* dimmed, const uint32_t* stamp, bool typeFrozen) {
  // A failed allocation returns null, which _AddVariable reports with kMemoryError.
  auto* variable = new (std::nothrow) VQ7Variable(table, name, nameOffset);
  if (!variable) return nullptr;
  Record& record = variable->fRecord;
  record.attributes = uint16_t((dimmed && *dimmed ? kDimmed : 0) | (typeFrozen ? kTypeFrozen : 0));
  // Without a given stamp a new variable starts at 1; without a value it stays an undefined cell.
  record.stamp = stamp ? *stamp : 1;
  BuildEmptyCV(kCV_Undefined, 0, record.value);
  if (value) copy2cv(*value, record.value);
  return variable;
}

VQ7Variable::~VQ7Variable() { DisposeCV(fRecord.value); }

// Unpooled '$' names have no token string.
const unsigned char* VQ7Variable::GetTokenString() const {
  return fNameOffset < 0 ? nullptr : fTable->GetPooledName(fNameOffset);
}

// Decides whether the stamp moves. A change of the dimmed state forces it; otherwise a value given
// with neither a stamp nor touch moves it only if IsDifferentCV sees a change. A given stamp
// replaces the current one rather than incrementing it. From stamp 7: longint 3 replaced by 3
// keeps 7, by 4 gives 8, and with a given stamp 2 gives 2. A null value leaves the cell as it is.
bool VQ7Variable::ReplaceValue(const ChampVar* value, bool touch, const bool* dimmed, const uint32_t* stamp) {
  bool wasDimmed = (fRecord.attributes & kDimmed) != 0;
  if (dimmed && *dimmed != wasDimmed) touch = true;
  if (value && !stamp && !touch) touch = VQ7Variables::IsDifferentCV(&fRecord.value, value);
  if (stamp) {
    fRecord.stamp = *stamp;
  } else if (touch) {
    ++fRecord.stamp;
  }
  if (dimmed) fRecord.attributes = uint16_t((fRecord.attributes & ~kDimmed) | (*dimmed ? kDimmed : 0));
  if (value) copy2cv(*value, fRecord.value);
  return true;
}
