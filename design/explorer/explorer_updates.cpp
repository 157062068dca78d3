// The explorer's updates on structure notices, before the explorer exists.
#include "design/explorer/explorer_updates.h"

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"

// Copies the raw pointers of that kind's list in insertion order; an unknown kind gives an empty
// vector, and the group keeps ownership.
std::vector<ObjectQ7*> ObjectQ7Group::GetList(EGroupObjType type) const {
  std::vector<ObjectQ7*> out;
  auto found = fLists.find(type);
  if (found != fLists.end())
    for (const auto& object : found->second) out.push_back(object.get());
  return out;
}

void ObjectQ7Group::Add(EGroupObjType type, std::unique_ptr<ObjectQ7> object) {
  // A null object is dropped. fGroup is set before the move so that the object knows its holder
  // once it is stored.
  if (!object) return;
  object->fGroup = this;
  fLists[type].push_back(std::move(object));
}

GroupMgr* GroupMgr::Get(VQ7Database* database) {
  (void)database;
  // The database is ignored: every database shares this one manager, built on first use.
  static GroupMgr sManager;
  return &sManager;
}

void GroupMgr::UpdateFromInfoStructFromControllerTask(const VStructInfo& info) { (void)info; }

ObjectQ7* GroupMgr::GetMethod(int32_t number) const {
  (void)number;
  return nullptr;
}

ObjectQ7Group* GroupMgr::FindGroupByName(const kelp::VString& name) const {
  (void)name;
  return nullptr;
}

void GroupMgr::Group(ObjectQ7*, ObjectQ7Group*, bool, bool, bool) {}

void GroupMgr::UnGroup(ObjectQ7*, bool, bool) {}

std::vector<ObjectQ7*> GroupMgr::GetList(EGroupObjType type) const {
  (void)type;
  return {};
}

// A new object each call, whose reference the caller releases.
kelp::VJSONObject* GroupMgr::ExportGroups() const { return new kelp::VJSONObject; }

// Each member must be named "groups" and hold an array, or the whole object is refused. For
// example, {} and {"groups":[]} answer VE_OK, {"x":1} answers VE_INVALID_PARAMETER, and
// {"groups":[{}]} answers VE_UNIMPLEMENTED.
kelp::VError GroupMgr::ImportGroups(const kelp::VJSONObject* object) {
  if (!object) return kelp::_ThrowError(kelp::VE_INVALID_PARAMETER);
  static const kelp::VString kGroups("groups");
  bool holdsGroups = false;
  for (kelp::VIndex i = 0; i < object->GetCount(); ++i) {
    kelp::VJSONValue value = object->GetNthValue(i);
    const kelp::VJSONArray* groups = object->GetNthName(i) == kGroups ? value.GetArray() : nullptr;
    if (!groups) return kelp::_ThrowError(kelp::VE_INVALID_PARAMETER);
    holdsGroups = groups->GetCount() != 0;
  }
  // No group can be kept until the explorer exists: refuse rather than lose them.
  if (holdsGroups) return kelp::_ThrowError(kelp::VE_UNIMPLEMENTED);
  return kelp::VE_OK;
}

void UpdateProcInList(int32_t, bool, bool, bool) {}

void UpdateFieldInList(VQ7Database* database, VStrataTableProxy* table) {
  (void)database;
  (void)table;
}

VChoiceListManager* VChoiceListManager::Get(VQ7Database* database) {
  (void)database;
  // As with GroupMgr::Get, every database shares one manager.
  static VChoiceListManager sManager;
  return &sManager;
}

void VChoiceListManager::Reload() {}
