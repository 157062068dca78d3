// What the explorer and the toolbox update when the structure changes: the groups, the field lists
// and the choice lists. None of them exists yet: every update does nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {
class VJSONObject;
}

class VQ7Database;
class VStrataTableProxy;
struct VStructInfo;
class ObjectQ7Group;

// The kinds of the explorer's object lists.
enum EGroupObjType : int32_t {
  kGroupObjTable = 1,
  kGroupObjMethod = 2,
  kGroupObjGroup = 23,
  kGroupObjForm = 24,
};

// An object of the explorer (a table, a project method, a form, a group) and the group holding it.
class ObjectQ7 {
 public:
  ObjectQ7() = default;
  // number: the table's, the method's or the form's; table: the table of a table form (null for a
  // project form and for the other kinds).
  ObjectQ7(const kelp::VString& name, int32_t number, VStrataTableProxy* table = nullptr)
      : fName(name), fNumber(number), fTable(table) {}
  virtual ~ObjectQ7() = default;
  void GetName(kelp::VString& out) const { out = fName; }
  int32_t GetNumber() const { return fNumber; }
  VStrataTableProxy* GetTable() const { return fTable; }
  // The group that holds the object; null when none.
  ObjectQ7Group* GetGroup() const { return fGroup; }

 protected:
  friend class ObjectQ7Group;
  kelp::VString fName;
  int32_t fNumber = 0;
  VStrataTableProxy* fTable = nullptr;
  ObjectQ7Group* fGroup = nullptr;
};

// A folder of the explorer: its own lists of tables, methods, forms and sub-groups, each in its order.
class ObjectQ7Group : public ObjectQ7 {
 public:
  using ObjectQ7::ObjectQ7;
  // The group's objects of that kind, in order (borrowed).
  std::vector<ObjectQ7*> GetList(EGroupObjType type) const;
  // Appends object (owned by the group from then on) to the list of its kind.
  void Add(EGroupObjType type, std::unique_ptr<ObjectQ7> object);
  // Whether the group is shown as the trash.
  bool IsTrash() const { return fTrash; }
  void SetTrash(bool trash) { fTrash = trash; }

 private:
  std::map<int32_t, std::vector<std::unique_ptr<ObjectQ7>>> fLists;
  bool fTrash = false;
};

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
  // The database's objects of that kind (kGroupObjGroup: every group); none while there are no groups.
  std::vector<ObjectQ7*> GetList(EGroupObjType type) const;
  // The groups as a new JSON object (one reference for the caller): {} while there are none.
  kelp::VJSONObject* ExportGroups() const;
  // Replaces the groups from what ExportGroups gives. An object of another shape (anything but an
  // optional "groups" collection) is refused with VE_INVALID_PARAMETER; one that holds groups with
  // VE_UNIMPLEMENTED, since the manager cannot keep them yet. Nothing changes on refusal.
  kelp::VError ImportGroups(const kelp::VJSONObject* object);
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
