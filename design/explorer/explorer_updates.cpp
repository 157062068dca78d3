// The explorer's updates on structure notices, before the explorer exists.
#include "design/explorer/explorer_updates.h"

GroupMgr* GroupMgr::Get(VQ7Database* database) {
  (void)database;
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

void UpdateProcInList(int32_t, bool, bool, bool) {}

void UpdateFieldInList(VQ7Database* database, VStrataTableProxy* table) {
  (void)database;
  (void)table;
}

VChoiceListManager* VChoiceListManager::Get(VQ7Database* database) {
  (void)database;
  static VChoiceListManager sManager;
  return &sManager;
}

void VChoiceListManager::Reload() {}
