// What the explorer and the toolbox update when the structure changes: the groups, the field lists
// and the choice lists. None of them exists yet: every update does nothing.
#pragma once

class VQ7Database;
class VStrataTableProxy;
struct VStructInfo;

class GroupMgr {
 public:
  // The group manager of database (never null).
  static GroupMgr* Get(VQ7Database* database);
  // Applies a users-and-groups notice.
  void UpdateFromInfoStructFromControllerTask(const VStructInfo& info);
};

// Refreshes the field lists of table, or of every table when table is null.
void UpdateFieldInList(VQ7Database* database, VStrataTableProxy* table);

class VChoiceListManager {
 public:
  // The choice lists of database (never null).
  static VChoiceListManager* Get(VQ7Database* database);
  void Reload();
};
