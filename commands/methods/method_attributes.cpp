// The attributes of project methods: read from and written into the method record, as JSON.
#include "commands/methods/method_attributes.h"

#include "commands/methods/method_lookup.h"
#include "design/explorer/explorer_updates.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vjson_value.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "web/proc_info_manager.h"

using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VString;

const char* const kMethodRESTScopeNone = "none";
const char* const kMethodRESTScopeTable = "table";
const char* const kMethodRESTScopeRecord = "currentRecord";
const char* const kMethodRESTScopeSelection = "currentSelection";

namespace {

// kErrorNullArgument is what Prepare and UpdateLegacyInfosWithAttributes return for a null input.
// kErrorNoMethodInfo is the one error that the path form of GetAttributes compares against and
// turns into the language error -9770.
constexpr kelp::VError kErrorNullArgument = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
constexpr kelp::VError kErrorNoMethodInfo = kelp::MakeVError(kMethodTokensListResType, 2);

// The index in this array is the EMethodRESTMode value, and both conversions below depend on it.
// For example, "currentRecord" at index 2 is mode 2 and mode 3 is "currentSelection"; reordering
// the array would silently remap every stored mode.
const char* const kScopes[] = {kMethodRESTScopeNone, kMethodRESTScopeTable, kMethodRESTScopeRecord,
                               kMethodRESTScopeSelection};

// The keys.
const VString kAccess("access");
const VString kOwner("owner");
const VString kInvisible("invisible");
const VString kShared("shared");
const VString kPublishedWeb("publishedWeb");
const VString kPublishedSoap("publishedSoap");
const VString kPublishedWsdl("publishedWsdl");
const VString kPublishedSql("publishedSql");
const VString kExecutedOnServer("executedOnServer");
const VString kPreemptive("preemptive");
const VString kPublishedQ7Mobile("publishedQ7Mobile");
const VString kScope("scope");
const VString kTable("table");
const VString kFolder("folder");

const char* const kCapable = "capable";
const char* const kIncapable = "incapable";
const char* const kIndifferent = "indifferent";

void SetBool(VJSONObject* object, const VString& key, bool value) { object->SetProperty(key, VJSONValue(value)); }
void SetText(VJSONObject* object, const VString& key, const VString& value) {
  object->SetProperty(key, VJSONValue(value));
}

// The value of key when it is a boolean.
bool ReadBool(const VJSONObject* object, const VString& key, bool& out) {
  // Only JSON true and false count. A number such as 1, the text "yes" or null returns false, so
  // the caller leaves its field as it was.
  VJSONValue value = object->GetProperty(key);
  if (value.GetType() != kelp::JSON_true && value.GetType() != kelp::JSON_false) return false;
  out = value.GetBool();
  return true;
}

// The value of key when it is a text.
bool ReadText(const VJSONObject* object, const VString& key, VString& out) {
  // Only a JSON string counts. A number given for "scope" or "preemptive" returns false and is
  // treated as if the key were absent.
  VJSONValue value = object->GetProperty(key);
  if (value.GetType() != kelp::JSON_string) return false;
  value.GetString(out);
  return true;
}

// The field is written only for a boolean value, as 1 or 0. An absent or wrongly typed key leaves
// the byte untouched.
void ReadByte(const VJSONObject* object, const VString& key, uint8_t& field) {
  bool value = false;
  if (ReadBool(object, key, value)) field = value ? 1 : 0;
}

// Case-insensitive, so "Incapable" matches kIncapable and "TABLE" matches the table scope.
bool SameText(const VString& a, const char* b) { return a.EqualTo(VString(b), kelp::CompareOptions::Insensitive); }

VString GroupName(VQ7Database* database, int32_t id) {
  VString name;
  // A null database, a missing security manager or group id 0 gives the empty name, which
  // AddAccess takes to mean "write no key".
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  if (security && id != 0) security->GetGroupNameByID(id, name);
  return name;
}

// The name of the explorer group holding the method; empty when none.
VString FolderName(VQ7Database* database, int32_t number) {
  VString name;
  // A method that is in no explorer group gives a null group and so the empty name;
  // GetCodeLineAttributes and GetAttributes then write no "folder".
  if (ObjectQ7* method = GroupMgr::Get(database)->GetMethod(number))
    if (ObjectQ7Group* group = method->GetGroup()) group->GetName(name);
  return name;
}

// {"scope", "table"} of a REST mode 1 to 3 whose table the host database has; {"scope": "none"} for
// mode 0; null otherwise (no key is written).
kelp::VRefPtr<VJSONObject> RESTObject(VQ7Database* database, const procrec& record) {
  VString scope;
  // A stored mode outside 0 to 3 has no scope text, so null is returned and the caller writes no
  // "publishedQ7Mobile" at all.
  if (!RESTModeToRESTScopeAttribute(EMethodRESTMode(record.restMode), scope)) return nullptr;
  auto rest = kelp::VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  SetText(rest.Get(), kScope, scope);
  // Mode 0 needs no table: the object is just {"scope":"none"}.
  if (record.restMode == kMethodRESTMode_None) return rest;
  VQ7Database* host = database ? database->GetHostDatabase() : nullptr;
  // restTable 0 or a table number the host database no longer has gives null, so the whole key is
  // dropped rather than written without a table. For example, mode 1 with table 9 in the tests
  // writes nothing.
  VStrataTableProxy* table = host && record.restTable > 0 ? GetCritHandle(host, record.restTable) : nullptr;
  if (!table) return nullptr;
  VString name;
  table->GetName(name);
  SetText(rest.Get(), kTable, name);
  return rest;
}

// The reverse of the parsing in UpdateLegacyInfosWithAttributes. 2 is "capable" and 0 is
// "indifferent"; every other non-zero byte, not only 1, reads as "incapable".
const char* PreemptiveText(uint8_t mode) { return mode == 2 ? kCapable : mode != 0 ? kIncapable : kIndifferent; }

// The method information of a descriptor (one reference), or null.
VMethodInfo_resource* RetainInfo(VProjectMethodDesc* method) { return method ? method->RetainMethodInfo() : nullptr; }

// The pieces both forms share: the record, the database and the method number, or an error.
kelp::VError Prepare(VProjectMethodDesc* method, VJSONObject* object, kelp::VRefPtr<VMethodInfo_resource>& info) {
  // The null checks come first so nothing is retained for a bad call. The VRefPtr adopts the
  // single reference RetainMethodInfo hands out. A descriptor whose number is not in the method
  // list, such as 4242 in the tests, yields no info and kErrorNoMethodInfo.
  if (!method || !object) return kErrorNullArgument;
  info = kelp::VRefPtr<VMethodInfo_resource>::Adopt(RetainInfo(method));
  return info ? kelp::VE_OK : kErrorNoMethodInfo;
}

void AddAccess(VJSONObject* object, VQ7Database* database, const procrec& record) {
  // Each of the two keys is written only when its id resolves to a non-empty group name; id 0
  // writes neither.
  VString access = GroupName(database, record.access), owner = GroupName(database, record.owner);
  if (!access.IsEmpty()) SetText(object, kAccess, access);
  if (!owner.IsEmpty()) SetText(object, kOwner, owner);
}

// The project method descriptor of pathText, or null (with -9768 raised when nothing resolves).
kelp::VRefPtr<VCodeDescriptor> Resolve(runtimeq7Link* link, const VString& pathText,
                                       VCodeDescriptorSearchContext& context) {
  return kelp::VRefPtr<VCodeDescriptor>::Adopt(RetainCodeDescriptor(link, VMethodPath(pathText), context, nullptr));
}

// A null link gives a null block to ThrowErrorQ7WithPath.
calcblock* Block(runtimeq7Link* link) { return link ? link->fBlock : nullptr; }

}  // namespace

bool RESTScopeAttributeToRESTMode(const VString& scope, EMethodRESTMode& mode) {
  // A linear search of the four texts. On no match, mode is left exactly as it was, so callers can
  // keep a prior value.
  for (size_t i = 0; i < std::size(kScopes); ++i) {
    if (SameText(scope, kScopes[i])) {
      mode = EMethodRESTMode(i);
      return true;
    }
  }
  return false;
}

bool RESTModeToRESTScopeAttribute(EMethodRESTMode mode, VString& scope) {
  // Rejects any mode at or beyond the table size, for example 4. scope then keeps its previous
  // contents.
  if (size_t(mode) >= std::size(kScopes)) return false;
  scope = VString(kScopes[size_t(mode)]);
  return true;
}

kelp::VError GetAttributes(VProjectMethodDesc* method, VJSONObject* object, bool withAccess, bool withFolder) {
  kelp::VRefPtr<VMethodInfo_resource> info;
  // Nothing is written to object on a null argument or missing info, so it stays empty.
  if (kelp::VError error = Prepare(method, object, info)) return error;
  VQ7Database* database = method->GetDatabase();
  const procrec& record = info->GetRecord();
  if (withAccess) AddAccess(object, database, record);
  // "invisible" comes from IsVisible(false), not from the record byte. The keys are set in this
  // order, which is the order the tests expect in the stringified object.
  SetBool(object, kInvisible, !info->IsVisible(false));
  SetBool(object, kPublishedWeb, record.publishedWeb != 0);
  SetBool(object, kPublishedSoap, record.publishedSoap != 0);
  SetBool(object, kPublishedWsdl, record.publishedWsdl != 0);
  SetBool(object, kShared, record.shared != 0);
  SetBool(object, kPublishedSql, record.publishedSql != 0);
  SetBool(object, kExecutedOnServer, record.executedOnServer != 0);
  SetText(object, kPreemptive, VString(PreemptiveText(record.preemptive)));
  // RESTObject gives null for an unknown mode or a vanished table; the key is then left out.
  if (auto rest = RESTObject(database, record)) object->SetProperty(kPublishedQ7Mobile, VJSONValue(rest.Get()));
  if (withFolder) {
    VString folder = FolderName(database, info->GetID());
    if (!folder.IsEmpty()) SetText(object, kFolder, folder);
  }
  return kelp::VE_OK;
}

// Writes only values that differ from what AddDefaultAttributes would supply, so a method with all
// defaults, no groups and no folder produces {}.
kelp::VError GetCodeLineAttributes(VProjectMethodDesc* method, VJSONObject* object) {
  kelp::VRefPtr<VMethodInfo_resource> info;
  if (kelp::VError error = Prepare(method, object, info)) return error;
  VQ7Database* database = method->GetDatabase();
  const procrec& record = info->GetRecord();
  AddAccess(object, database, record);
  if (!info->IsVisible(false)) SetBool(object, kInvisible, true);
  // This array fixes the key order of the code-line form, with "shared" first, which differs from
  // GetAttributes.
  const std::pair<const VString*, uint8_t> flags[] = {
      {&kShared, record.shared},          {&kPublishedWeb, record.publishedWeb}, {&kPublishedSoap, record.publishedSoap},
      {&kPublishedWsdl, record.publishedWsdl}, {&kPublishedSql, record.publishedSql},
      {&kExecutedOnServer, record.executedOnServer}};
  for (const auto& [key, value] : flags)
    if (value != 0) SetBool(object, *key, true);
  if (record.preemptive != 0) SetText(object, kPreemptive, VString(PreemptiveText(record.preemptive)));
  // Mode 0 is skipped because {"scope":"none"} is the default. A non-zero mode whose table is gone
  // is skipped by RESTObject.
  if (record.restMode != kMethodRESTMode_None)
    if (auto rest = RESTObject(database, record)) object->SetProperty(kPublishedQ7Mobile, VJSONValue(rest.Get()));
  // Unlike the command form, the folder is always looked up here.
  VString folder = FolderName(database, info->GetID());
  if (!folder.IsEmpty()) SetText(object, kFolder, folder);
  return kelp::VE_OK;
}

void GetAttributes(runtimeq7Link* link, const VString& pathText, VCodeDescriptorSearchContext& context,
                   VJSONObject* object, bool withAccess, bool withFolder) {
  // Resolve raises -9768 itself when the path designates nothing. A trigger or database method
  // resolves but fails the cast, so nothing is written and nothing is raised.
  auto descriptor = Resolve(link, pathText, context);
  auto* method = dynamic_cast<VProjectMethodDesc*>(descriptor.Get());
  if (!method) return;
  // Only the missing-info error becomes a language error, carrying the path text.
  if (GetAttributes(method, object, withAccess, withFolder) == kErrorNoMethodInfo)
    ThrowErrorQ7WithPath(Block(link), kErrorNoMethodInformation, pathText);
}

void AddDefaultAttributes(VJSONObject* object) {
  // Existing keys keep their values; for example, "shared":true survives. Keys are added in the
  // order the tests expect: access, owner, the booleans, preemptive, then the REST object.
  if (!object) return;
  for (const VString* key : {&kAccess, &kOwner})
    if (!object->HasProperty(*key)) SetText(object, *key, VString());
  for (const VString* key : {&kInvisible, &kShared, &kPublishedWeb, &kPublishedSoap, &kPublishedWsdl, &kPublishedSql,
                             &kExecutedOnServer})
    if (!object->HasProperty(*key)) SetBool(object, *key, false);
  if (!object->HasProperty(kPreemptive)) SetText(object, kPreemptive, VString(kIndifferent));
  if (!object->HasProperty(kPublishedQ7Mobile)) {
    auto rest = kelp::VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    SetText(rest.Get(), kScope, VString(kMethodRESTScopeNone));
    object->SetProperty(kPublishedQ7Mobile, VJSONValue(rest.Get()));
  }
}

kelp::VError UpdateLegacyInfosWithAttributes(const VJSONObject* object, VQ7Database* database, procrec& record,
                                             bool withAccess) {
  // The database is checked before the object, so a null database fails even for an empty object.
  // A null object succeeds and leaves record unchanged.
  if (!database) return kErrorNullArgument;
  if (!object) return kelp::VE_OK;
  ReadByte(object, kInvisible, record.invisible);
  ReadByte(object, kPublishedWeb, record.publishedWeb);
  ReadByte(object, kPublishedSoap, record.publishedSoap);
  // Cleared before "publishedWsdl" is read. For example, {"publishedSoap":false} on a record with
  // both set ends with both 0.
  if (record.publishedSoap == 0) record.publishedWsdl = 0;
  // The WSDL lists only what is offered as a web service.
  bool wsdl = false;
  // WSDL can be set only if SOAP is set at this point, whether from this object or already in the
  // record. {"publishedWsdl":true} on a zero record stays 0; {"publishedWsdl":false} with both set
  // leaves SOAP 1 and WSDL 0.
  if (ReadBool(object, kPublishedWsdl, wsdl)) record.publishedWsdl = wsdl && record.publishedSoap != 0 ? 1 : 0;
  ReadByte(object, kShared, record.shared);
  ReadByte(object, kPublishedSql, record.publishedSql);
  ReadByte(object, kExecutedOnServer, record.executedOnServer);

  VString preemptive;
  // Any other text, such as "sometimes", and any non-string, such as 2, leave preemptive
  // unchanged.
  if (ReadText(object, kPreemptive, preemptive)) {
    if (SameText(preemptive, kCapable)) {
      record.preemptive = 2;
    } else if (SameText(preemptive, kIncapable)) {
      record.preemptive = 1;
    } else if (SameText(preemptive, kIndifferent)) {
      record.preemptive = 0;
    }
  }

  // A "publishedQ7Mobile" that is not an object, such as the string "table", skips this whole
  // block.
  if (const VJSONObject* rest = object->GetProperty(kPublishedQ7Mobile).GetObject()) {
    // Starting from the stored mode means an object with no string "scope" keeps it. For example,
    // mode 2 with {"table":"Customers"} becomes mode 2 with table 1.
    EMethodRESTMode mode = EMethodRESTMode(record.restMode);
    VString scope;
    bool valid = true;
    // An unknown scope text such as "everything" makes valid false, and neither mode nor table
    // changes.
    if (ReadText(rest, kScope, scope)) valid = RESTScopeAttributeToRESTMode(scope, mode);
    // Scope "none" clears the table even when one is given.
    if (valid && mode == kMethodRESTMode_None) {
      record.restMode = kMethodRESTMode_None;
      record.restTable = 0;
    } else if (valid) {
      VString tableName;
      // Mode and table are written together, and only when the named table is found in the host
      // database. {"scope":"table"} alone, or with an unknown name, changes nothing.
      VStrataTableProxy* table =
          ReadText(rest, kTable, tableName) ? FindTable(database->GetHostDatabase(), tableName) : nullptr;
      if (table) {
        record.restMode = uint8_t(mode);
        record.restTable = table->GetTableNumber();
      }
    }
  }

  // SetAttributeChanges always passes false here, so the command path never changes access or
  // owner.
  if (withAccess) {
    VSecurityManager* security = database->GetSecurityManager();
    for (auto [key, field] : {std::pair{&kAccess, &record.access}, std::pair{&kOwner, &record.owner}}) {
      VString name;
      if (!ReadText(object, *key, name)) continue;
      if (name.IsEmpty()) {
        *field = 0;
        continue;
      }
      // A misspelt group must not open the method to everyone: a name that names no group changes
      // nothing.
      int32_t group = security ? security->FindGroupByName(name) : 0;
      if (group != 0) *field = group;
    }
  }
  return kelp::VE_OK;
}

void SetAttributes(runtimeq7Link* link, const VString& pathText, VCodeDescriptorSearchContext& context,
                   VMethodResourcesUserLock& locks, const VJSONObject* object, bool refresh) {
  // The single-object case; the returned method number is discarded.
  SetAttributeChanges(link, pathText, context, locks, {object}, refresh);
}

int32_t SetAttributeChanges(runtimeq7Link* link, const VString& pathText, VCodeDescriptorSearchContext& context,
                            VMethodResourcesUserLock& locks, const std::vector<const VJSONObject*>& changes,
                            bool refresh) {
  auto descriptor = Resolve(link, pathText, context);
  auto* method = dynamic_cast<VProjectMethodDesc*>(descriptor.Get());
  // Another kind of code returns 0 silently; an unresolved path has already had -9768 raised by
  // Resolve.
  if (!method) return 0;
  // The lock is taken before the record is copied, so the copy that is changed and written back is
  // read while the list is held by this process.
  if (!locks.AcquireProjectMethodList()) {
    ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
    return 0;
  }
  auto info = kelp::VRefPtr<VMethodInfo_resource>::Adopt(method->RetainMethodInfo());
  VQ7Database* database = method->GetDatabase();
  if (!info || !database) {
    ThrowErrorQ7WithPath(Block(link), kErrorNoMethodInformation, pathText);
    return 0;
  }
  // Changes apply to this copy only. Nothing reaches the stored list unless SetMethodLegacyInfo
  // succeeds below, so a failure leaves the stored record intact.
  procrec record = info->GetRecord();
  // In the order given: each change sees the ones before it (WSDL goes only with SOAP).
  for (const VJSONObject* change : changes) UpdateLegacyInfosWithAttributes(change, database, record, false);
  // Stored under the project method list lock held by locks.
  if (!database->GetMethodList()->SetMethodLegacyInfo(info->GetID(), record, locks.GetProjectMethodListLock())) {
    ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
    return 0;
  }
  if (refresh) UpdateProcInList(info->GetID(), false, false, true);
  // Uses the record after all changes, so a method that has just been published for SOAP is
  // analysed too.
  if (record.publishedSoap != 0) VProcInfoManager::AnalyzeOneMethodById(info->GetID(), true);
  return info->GetID();
}
