// The key sets of structure definitions and the strict reading of their values.
#include "engine/strata_definition_sqlite.h"

#include <charconv>
#include <cmath>
#include <string>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;
using namespace strata_keys;

namespace strata_sqlite {

namespace {

// Builders for KeySpec entries. Each fills only the default that matches its type, so
// Bool(kKeepRecordStamps, true) gives a spec whose missing attribute reads as true. UUID specs
// carry no default, so a missing uuid reads as the null VUUID.
KeySpec Bool(const char* name, bool def = false) { return {name, KeyType::kBool, def, 0, nullptr}; }
KeySpec Long(const char* name, sLONG def = 0) { return {name, KeyType::kLong, false, def, nullptr}; }
KeySpec String(const char* name, const char* def = "") { return {name, KeyType::kString, false, 0, def}; }
KeySpec UUID(const char* name) { return {name, KeyType::kUUID, false, 0, nullptr}; }

// Linear search by exact, case-sensitive text. A name not in the set answers null, which the Get
// helpers treat as having no default and the Set helpers treat as always stored.
const KeySpec* Find(const std::vector<KeySpec>& keys, const char* name) {
  for (const KeySpec& key : keys)
    if (std::string_view(key.fName) == name) return &key;
  return nullptr;
}

// Strict readers: a value reads as a type only when it plainly is one (a string "12" is a number,
// "twelve" is not; 2 is not a boolean).
bool ReadBool(const VValueSingle& value, bool& out) {
  // Integers read only as 0 or 1, and any other integer is refused. Strings are compared after
  // lowercasing, so "TRUE" and "0" read but "yes" and " true" do not. Reals and all other kinds
  // are refused.
  switch (value.GetValueKind()) {
    case VK_BOOLEAN:
      out = value.GetBoolean();
      return true;
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8: {
      sLONG8 n = value.GetLong8();
      out = n != 0;
      return n == 0 || n == 1;
    }
    case VK_STRING: {
      VString text;
      value.GetString(text);
      VString lower = text.ToLowerCase();
      if (lower == VString("true") || lower == VString("1")) {
        out = true;
        return true;
      }
      if (lower == VString("false") || lower == VString("0")) {
        out = false;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Accepts integers, whole reals and decimal strings, then refuses anything outside the 32-bit
// signed range. For example, 3.0 gives 3, while 3.5 and "3.5" are refused.
bool ReadLong(const VValueSingle& value, sLONG& out) {
  sLONG8 n = 0;
  switch (value.GetValueKind()) {
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
      n = value.GetLong8();
      break;
    case VK_REAL:
    case VK_FLOAT: {
      Real r = value.GetReal();
      // NaN, infinities and fractions fail here, and the magnitude check keeps the cast to sLONG8
      // defined.
      if (!std::isfinite(r) || r != std::floor(r) || std::fabs(r) > 2147483647.0) return false;
      n = sLONG8(r);
      break;
    }
    case VK_STRING: {
      VString text;
      value.GetString(text);
      std::string utf8 = text.ToUTF8();
      const char* begin = utf8.data();
      const char* end = begin + utf8.size();
      // from_chars takes no leading space or plus sign and stops at the first non-digit. So " 12"
      // and "+12" fail on ec, and "12x" fails through ptr != end.
      auto [ptr, ec] = std::from_chars(begin, end, n);
      if (ec != std::errc() || ptr != end || utf8.empty()) return false;
      break;
    }
    default:
      return false;
  }
  // Applies to every kind, catching wide VK_LONG8 values and strings such as "4294967296" that
  // parsed as sLONG8.
  if (n < INT32_MIN || n > INT32_MAX) return false;
  out = sLONG(n);
  return true;
}

bool ReadUUID(const VValueSingle& value, VUUID& out) {
  // A value that already is a UUID is copied as is. A string must parse through VUUID::FromString,
  // whose result is the answer.
  if (value.GetValueKind() == VK_UUID) {
    out = static_cast<const VUUID&>(value);
    return true;
  }
  if (value.GetValueKind() != VK_STRING) return false;
  VString text;
  value.GetString(text);
  return out.FromString(text);
}

}  // namespace

// Position in each vector has no meaning, since Find searches by name. The only defaults other
// than false, 0 and "" are keep_record_stamps true, sql_schema_id 1 and integrity "none".
const std::vector<KeySpec> kBaseKeys = {UUID(kUUID), String(kCollationLocale),
                                        Bool(kCollatorIgnoresMiddleWildChar),
                                        Bool(kConsiderOnlyDeadCharsForKeywords)};

const std::vector<KeySpec> kTableKeys = {
    String(kName),        UUID(kUUID),           Long(kID),         Bool(kPreventJournaling),
    Bool(kHideInREST),    Bool(kKeepRecordStamps, true), Bool(kKeepRecordSyncInfo), Bool(kLeaveTagOnDelete),
    Long(kSQLSchemaID, 1)};

const std::vector<KeySpec> kFieldKeys = {
    String(kName),       UUID(kUUID),          Long(kID),           Long(kType),
    Long(kLimitingLength), Bool(kNeverNull),   Bool(kNotNull),      Bool(kUnique),
    Bool(kAutosequence), Bool(kAutogenerate),  Bool(kStoreAsUTF8),  Bool(kStoreAsUUID),
    Bool(kStyledText),   Bool(kOutsideBlob),   Long(kTextSwitchSize), Long(kBlobSwitchSize),
    Bool(kCompressed)};

const std::vector<KeySpec> kRelationKeys = {
    UUID(kUUID),          String(kNameNto1),      String(kName1toN),       Long(kState),
    Bool(kAutoLoadNto1),  Bool(kAutoLoad1toN),    String(kIntegrity, "none"), Bool(kForeignKey)};

const std::vector<KeySpec> kIndexKeys = {UUID(kUUID), String(kName), Long(kKind), Bool(kUniqueKeys)};

// The offending key travels as the "key" parameter of the thrown error. The code is also returned,
// so callers can write return ThrowBadDefinition(...).
VError ThrowBadDefinition(const char* key) {
  StThrowError error(VE_DB_BAD_DEFINITION);
  error.SetParameter("key", VString(key));
  return VE_DB_BAD_DEFINITION;
}

// Attributes are read in bag order, and the first bad one ends the loop. Because out is cleared
// first, a failure leaves out holding only the attributes before it. Values pass through the Set
// helpers, so one equal to its default is dropped: for a table, keep_record_stamps "true" leaves
// nothing, while "0" stores false.
VError CanonicalAttributes(const VValueBag& element, const std::vector<KeySpec>& keys, VValueBag& out) {
  out.Clear();
  for (VIndex i = 0; i < element.GetAttributesCount(); ++i) {
    VString name;
    const VValueSingle* value = element.GetNthAttribute(i, &name);
    std::string key = name.ToUTF8();
    const KeySpec* keyDef = Find(keys, key.c_str());
    // A missing value is refused the same way as a key that is not in the set.
    if (!keyDef || !value) return ThrowBadDefinition(key.c_str());
    bool ok = true;
    switch (keyDef->fType) {
      case KeyType::kBool: {
        bool b = false;
        ok = ReadBool(*value, b);
        if (ok) SetBool(out, keys, keyDef->fName, b);
        break;
      }
      case KeyType::kLong: {
        sLONG n = 0;
        ok = ReadLong(*value, n);
        if (ok) SetLong(out, keys, keyDef->fName, n);
        break;
      }
      case KeyType::kString: {
        // String keys take only real strings, so a number such as 12 is refused rather than
        // converted.
        ok = value->GetValueKind() == VK_STRING;
        if (ok) {
          VString text;
          value->GetString(text);
          SetString(out, keys, keyDef->fName, text);
        }
        break;
      }
      case KeyType::kUUID: {
        VUUID id;
        ok = ReadUUID(*value, id);
        // UUID attributes have no default check, and SetUUID drops only a null id.
        if (ok) SetUUID(out, keyDef->fName, id);
        break;
      }
    }
    if (!ok) return ThrowBadDefinition(key.c_str());
  }
  return VE_OK;
}

// Checks names only, not how often each occurs. An empty allowed list refuses every child element.
VError CheckElementNames(const VValueBag& element, const std::vector<const char*>& allowed) {
  for (VIndex i = 0; i < element.GetElementNamesCount(); ++i) {
    std::string name = element.GetNthElementName(i).ToUTF8();
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (!known) return ThrowBadDefinition(name.c_str());
  }
  return VE_OK;
}

// Canonical bags leave defaults out, so when the attribute is absent the bag lookup leaves value
// at the key set's default. A name missing from keys falls back to false, 0 or "".
bool GetBool(const VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name) {
  const KeySpec* keyDef = Find(keys, name);
  bool value = keyDef ? keyDef->fBoolDefault : false;
  canonical.GetBool(VString(name), value);
  return value;
}

sLONG GetLong(const VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name) {
  const KeySpec* keyDef = Find(keys, name);
  sLONG value = keyDef ? keyDef->fLongDefault : 0;
  canonical.GetLong(VString(name), value);
  return value;
}

VString GetString(const VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name) {
  const KeySpec* keyDef = Find(keys, name);
  VString value(keyDef && keyDef->fStringDefault ? keyDef->fStringDefault : "");
  canonical.GetString(VString(name), value);
  return value;
}

// UUIDs have no default: an absent attribute, or one that does not read as a UUID, gives the null
// VUUID.
VUUID GetUUID(const VValueBag& canonical, const char* name) {
  VUUID id;
  if (const VValueSingle* value = canonical.GetAttribute(VString(name))) ReadUUID(*value, id);
  return id;
}

// Keeps defaults out of the bag. Setting keep_record_stamps to true removes it, while false stores
// it; names not in keys are always stored.
void SetBool(VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name, bool value) {
  const KeySpec* keyDef = Find(keys, name);
  if (keyDef && value == keyDef->fBoolDefault)
    canonical.RemoveAttribute(VString(name));
  else
    canonical.SetAttribute(VString(name), value);
}

void SetLong(VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name, sLONG value) {
  const KeySpec* keyDef = Find(keys, name);
  if (keyDef && value == keyDef->fLongDefault)
    canonical.RemoveAttribute(VString(name));
  else
    canonical.SetAttribute(VString(name), value);
}

// A null string default compares as the empty string, matching what GetString reads back.
void SetString(VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name, const VString& value) {
  const KeySpec* keyDef = Find(keys, name);
  if (keyDef && value == VString(keyDef->fStringDefault ? keyDef->fStringDefault : ""))
    canonical.RemoveAttribute(VString(name));
  else
    canonical.SetAttribute(VString(name), value);
}

// Null ids are removed, so a canonical bag holds a uuid only when it is set.
void SetUUID(VValueBag& canonical, const char* name, const VUUID& value) {
  if (value.IsNull())
    canonical.RemoveAttribute(VString(name));
  else
    canonical.SetAttribute(VString(name), static_cast<const VValueSingle&>(value));
}

// ---------------------------------------------------------------------------------------------
// Field references

VError ReadFieldRef(const VValueBag& fieldRef, FieldRef& out) {
  // A field_ref and its table_ref share the same two keys, uuid and name.
  static const std::vector<KeySpec> kRefKeys = {UUID(kUUID), String(kName)};
  // One scratch bag serves both passes, because CanonicalAttributes clears it before reading the
  // table_ref.
  VRefPtr<VValueBag> holder = VRefPtr<VValueBag>::Adopt(new VValueBag);
  VValueBag& canonical = *holder;
  if (VError error = CanonicalAttributes(fieldRef, kRefKeys, canonical)) return error;
  if (VError error = CheckElementNames(fieldRef, {kTableRef})) return error;
  out.fFieldID = GetUUID(canonical, kUUID);
  out.fFieldName = GetString(canonical, kRefKeys, kName);
  out.fTableID = VUUID();
  out.fTableName.Clear();
  // A second table_ref is refused explicitly, so GetUniqueElement below is reached with at most
  // one.
  if (fieldRef.GetElementsCount(VString(kTableRef)) > 1) return ThrowBadDefinition(kTableRef);
  if (const VValueBag* tableRef = fieldRef.GetUniqueElement(VString(kTableRef))) {
    if (VError error = CanonicalAttributes(*tableRef, kRefKeys, canonical)) return error;
    if (VError error = CheckElementNames(*tableRef, {})) return error;
    out.fTableID = GetUUID(canonical, kUUID);
    out.fTableName = GetString(canonical, kRefKeys, kName);
  }
  // A reference needs either a field uuid, or a field name together with some way to find its
  // table (a uuid or a name). For example, name "city" with a table_ref named "People" passes, but
  // name "city" alone fails.
  if (out.fFieldID.IsNull() && (out.fFieldName.IsEmpty() || (out.fTableID.IsNull() && out.fTableName.IsEmpty())))
    return ThrowBadDefinition(kFieldRef);
  return VE_OK;
}

// Writes uuid and name on both elements even when null or empty, and adds the table ref as a child
// named table_ref, the shape ReadFieldRef reads.
VRefPtr<VValueBag> MakeFieldRef(const VUUID& fieldID, const VString& fieldName, const VUUID& tableID,
                                const VString& tableName) {
  VRefPtr<VValueBag> tableRef = VRefPtr<VValueBag>::Adopt(new VValueBag);
  tableRef->SetAttribute(VString(kUUID), static_cast<const VValueSingle&>(tableID));
  tableRef->SetAttribute(VString(kName), tableName);
  VRefPtr<VValueBag> fieldRef = VRefPtr<VValueBag>::Adopt(new VValueBag);
  fieldRef->SetAttribute(VString(kUUID), static_cast<const VValueSingle&>(fieldID));
  fieldRef->SetAttribute(VString(kName), fieldName);
  fieldRef->AddElement(VString(kTableRef), tableRef.Get());
  return fieldRef;
}

}  // namespace strata_sqlite
