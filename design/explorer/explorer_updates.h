// What the explorer and the toolbox update when the structure changes: the groups, the field lists
// and the choice lists. None of them exists yet: every update does nothing.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class VQ7Database;
class VStrataTableProxy;
struct VStructInfo;
class ObjectQ7Group;

// An object of the explorer (a table, a project method, a form, a group) and the group holding it.
class ObjectQ7 {
 public:
  virtual ~ObjectQ7() = default;
  void GetName(kelp::VString& out) const { out = fName; }
  // The group that holds the object; null when none.
  ObjectQ7Group* GetGroup() const { return fGroup; }

 protected:
  kelp::VString fName;
  ObjectQ7Group* fGroup = nullptr;
};

class ObjectQ7Group : public ObjectQ7 {};

// The explorer's groups (the folders of the method commands). The explorer is not built yet: the
// manager holds no group, so no method is in one and grouping changes nothing.
class GroupMgr {
 public:
  // The group manager of database (never null).
  static GroupMgr* Get(VQ7Database* database);
  // Applies a users-and-groups notice.
  void UpdateFromInfoStructFromControllerTask(const VStructInfo& info);
  // The explorer object of project method number; null when none (always, while there are no groups).
  ObjectQ7* GetMethod(int32_t number) const;
  // The group of that name; null when none.
  ObjectQ7Group* FindGroupByName(const kelp::VString& name) const;
  // Moves object into group, or out of its group; nothing while there are no groups.
  void Group(ObjectQ7* object, ObjectQ7Group* group, bool, bool, bool);
  void UnGroup(ObjectQ7* object, bool, bool);
};

// Refreshes the explorer lists that show method number (0: all of them). No explorer list is open
// headless: nothing to refresh.
void UpdateProcInList(int32_t number, bool, bool, bool);

// Refreshes the field lists of table, or of every table when table is null.
void UpdateFieldInList(VQ7Database* database, VStrataTableProxy* table);

class VChoiceListManager {
 public:
  // The choice lists of database (never null).
  static VChoiceListManager* Get(VQ7Database* database);
  void Reload();
};
