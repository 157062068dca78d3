// Reading and checking structure definition bags: the keys each element may hold, their types and
// defaults, and the canonical form the catalog keeps. Private to engine/.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

namespace strata_sqlite {

enum class KeyType { kBool, kLong, kString, kUUID };

// One attribute an element may hold. The default is what a missing attribute reads as; the
// canonical form leaves out an attribute equal to it.
struct KeySpec {
  const char* fName;
  KeyType fType;
  bool fBoolDefault;
  kelp::sLONG fLongDefault;
  const char* fStringDefault;
};

// The attribute sets of the elements (see strata_base.h).
extern const std::vector<KeySpec> kBaseKeys;
extern const std::vector<KeySpec> kTableKeys;
extern const std::vector<KeySpec> kFieldKeys;
extern const std::vector<KeySpec> kRelationKeys;
extern const std::vector<KeySpec> kIndexKeys;

// Checks the attributes of an element against its key set and fills out with them in canonical
// form: typed values (bool, sLONG, VString, VUUID), defaults left out. An unknown key or a value
// that does not read as its type pushes VE_DB_BAD_DEFINITION with the "key" and answers it.
kelp::VError CanonicalAttributes(const kelp::VValueBag& element, const std::vector<KeySpec>& keys,
                                 kelp::VValueBag& out);
// Refuses (VE_DB_BAD_DEFINITION) an element holding child elements not named in allowed.
kelp::VError CheckElementNames(const kelp::VValueBag& element, const std::vector<const char*>& allowed);
// Pushes VE_DB_BAD_DEFINITION for key; answers it.
kelp::VError ThrowBadDefinition(const char* key);

// Typed reads of a canonical bag, with the key set's defaults.
bool GetBool(const kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name);
kelp::sLONG GetLong(const kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name);
kelp::VString GetString(const kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name);
kelp::VUUID GetUUID(const kelp::VValueBag& canonical, const char* name);
// Stores a value in canonical form: removed when equal to the default.
void SetBool(kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name, bool value);
void SetLong(kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name, kelp::sLONG value);
void SetString(kelp::VValueBag& canonical, const std::vector<KeySpec>& keys, const char* name,
               const kelp::VString& value);
void SetUUID(kelp::VValueBag& canonical, const char* name, const kelp::VUUID& value);

// A reference to a field in a definition (field_ref with its table_ref).
struct FieldRef {
  kelp::VUUID fFieldID;  // null when the reference gives only names
  kelp::VString fFieldName;
  kelp::VUUID fTableID;
  kelp::VString fTableName;
};
// Reads a field_ref element (uuid, name; element table_ref with uuid, name).
kelp::VError ReadFieldRef(const kelp::VValueBag& fieldRef, FieldRef& out);
// A new field_ref element for a field of a table.
kelp::VRefPtr<kelp::VValueBag> MakeFieldRef(const kelp::VUUID& fieldID, const kelp::VString& fieldName,
                                            const kelp::VUUID& tableID, const kelp::VString& tableName);

}  // namespace strata_sqlite
