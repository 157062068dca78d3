// The explorer's updates on structure notices, before the explorer exists.
#include "design/explorer/explorer_updates.h"

GroupMgr* GroupMgr::Get(VQ7Database* database) {
  (void)database;
  static GroupMgr sManager;
  return &sManager;
}

void GroupMgr::UpdateFromInfoStructFromControllerTask(const VStructInfo& info) { (void)info; }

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
