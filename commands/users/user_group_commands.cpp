// The users and groups commands: lists, properties, creation, deletion, membership, the BLOB of the
// users and groups made at run time, the current user's name, the default user and the plug-ins.
#include <set>
#include <vector>

#include "commands/users/user_command_support.h"
#include "commands/users/user_commands.h"
#include "core/text/datum.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vmemory_buffer.h"
#include "structure/plugin_host.h"
#include "structure/q7_database.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The language errors of these commands, and their action texts (string group 91).
constexpr int16_t kErrNotAllowed = -9937;
constexpr int16_t kErrNoSuchUserOrGroup = -9979;
constexpr int16_t kErrNotAdministrator = -9949;
constexpr int16_t kErrDeleteNotAllowed = -10520;
constexpr int16_t kErrNoMemory = -108;
constexpr int32_t kActionChange = 106;
constexpr int32_t kActionUser = 107;
constexpr int32_t kActionGroup = 108;

// The new-id markers of 612 and 614.
constexpr int32_t kNewOnPositiveSide = -1;
constexpr int32_t kNewOnNegativeSide = -2;

void Raise(runtimeq7Link* link, int32_t action, int16_t number) { procerr7(link->fBlock, action, number); }

bool IsNewID(int32_t id) { return id == kNewOnPositiveSide || id == kNewOnNegativeSide; }

// The output array n emptied for kind (a language error stops the command when it cannot hold it).
bool EmptyArray(VDataSource_array_link& array, uint8_t kind) { return array.ResizeForKindAndReport(0, kind, 0, true); }

// Writes the working copy back; false with the error reported.
bool FlushArray(runtimeq7Link* link, VDataSource_array_link& array, uint8_t arrayKind) {
  return ReportDataSourceError(link->fBlock, array.Flush(), arrayKind, false, 0);
}

// The longints of array parameter n (elements 1 to the count). False, with the array's error
// reported, when it cannot hold longints.
bool ReadLongArray(runtimeq7Link* link, int32_t n, std::vector<int32_t>& out) {
  out.clear();
  VDataSource_array_link array(link, n);
  if (!array.CompatibleKindAndReport(kCV_Longint)) return false;
  const int32_t count = array.GetCount();
  for (int32_t i = 1; i <= count; ++i) {
    int32_t value = 0;
    if (!ReportDataSourceError(link->fBlock, array.GetLong(i, &value), kCV_LongintArray, false, 0)) return false;
    out.push_back(value);
  }
  return true;
}

void ListItems(runtimeq7Link* link, bool users) {
  VDataSource_array_link names(link, 1);
  if (!EmptyArray(names, kCV_Text)) return;
  VDataSource_array_link ids(link, 2);
  if (!EmptyArray(ids, kCV_Longint)) return;
  std::vector<VSecurityID> items;
  if (VSecurityManager* security = ApplicationSecurity(link)) {
    security->Sync();
    for (int32_t side : {VSecurityManager::kPositiveSide, VSecurityManager::kNegativeSide})
      users ? security->GetUsersList(side, items) : security->GetGroupsList(side, items);
  }
  for (const VSecurityID& item : items) {
    if (!ReportDataSourceError(link->fBlock, names.AddString(item.fName), kCV_TextArray, false, 0)) return;
    if (!ReportDataSourceError(link->fBlock, ids.AddLong(item.fID), kCV_LongintArray, false, 0)) return;
  }
  if (FlushArray(link, names, kCV_TextArray)) FlushArray(link, ids, kCV_LongintArray);
}

// The groups a user is a direct member of, positive side first.
std::vector<int32_t> GroupsOf(VSecurityManager* security, int32_t user) {
  VString name, startup, password;
  int32_t logins = 0;
  datum last{};
  std::vector<int32_t> groups;
  security->GetUserAttributes(user, name, startup, password, logins, last, nullptr, &groups);
  return groups;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists and properties

void do_GetUserList(runtimeq7Link* link) { ListItems(link, true); }

void do_GetGroupList(runtimeq7Link* link) { ListItems(link, false); }

void do_GetUserAtt(runtimeq7Link* link) {
  VSecurityManager* security = ApplicationSecurity(link);
  if (security) security->Sync();
  const int32_t id = GetLongParam(link, 1);
  const bool withGroups = link->fParameterCount >= 7;
  const bool withOwner = link->fParameterCount >= 8;
  VString name, startup, password;
  int32_t logins = 0, owner = 0;
  datum last{};
  std::vector<int32_t> groups;
  const bool found = security && security->GetUserAttributes(id, name, startup, password, logins, last,
                                                             withOwner ? &owner : nullptr,
                                                             withGroups ? &groups : nullptr);
  // The stored password never leaves the security manager: parameter 4 is always empty.
  password.Clear();
  SetStringParam(link, 2, name);
  SetStringParam(link, 3, startup);
  SetStringParam(link, 4, password);
  SetLongParam(link, 5, logins);
  SetDateParam(link, 6, last);
  if (withGroups) SetParam_ArrayLong(link, 7, groups);
  if (withOwner) SetLongParam(link, 8, owner);
  if (!found) Raise(link, kActionUser, kErrNoSuchUserOrGroup);
}

void do_SetUserAtt(runtimeq7Link* link) {
  returnLong(link, 0);
  if (!CheckForbiddenCommandFromComponent(link)) return;
  VSecurityManager* security = ApplicationSecurity(link);
  StUsersAndGroupsLock lock(link, security);
  if (!lock.IsHeld()) return;
  int32_t id = GetLongParam(link, 1);
  VString name, startup;
  GetStringParam(link, 2, name);
  GetStringParam(link, 3, startup);
  // The Designer changes anybody; the Administrator anybody but the Designer; any other user only
  // themselves.
  const VCurrentUser current = GetCurrentUser(link);
  const bool allowed = current.designer || (current.admin ? id != 1 : (id == current.id && id != 0));
  if (!allowed) return (void)Raise(link, kActionChange, kErrNotAllowed);
  const bool plainUser = !current.admin;

  // Every parameter is read before anything is created: a parameter of the wrong kind stops the
  // command with nothing changed.
  VString password;
  const bool withPassword = IsParamPassed(link, 4) && !IsStarParam(link, 4);
  if (withPassword) GetStringParam(link, 4, password);
  const int32_t logins = GetLongParam(link, 5);
  datum last{};
  GetDateParam(link, 6, &last);
  std::vector<int32_t> groups;
  const bool withGroups = link->fParameterCount >= 7;
  if (withGroups && !ReadLongArray(link, 7, groups)) return;
  int32_t owner = 0;
  const bool withOwner = link->fParameterCount >= 8;
  if (withOwner) owner = GetLongParam(link, 8);
  // A user who is neither the Designer nor the Administrator may edit their own user, but not give
  // themselves groups or a default owner: that would hand them rights nobody granted.
  if (plainUser) {
    std::set<int32_t> asked(groups.begin(), groups.end());
    std::vector<int32_t> held = GroupsOf(security, id);
    if ((withGroups && asked != std::set<int32_t>(held.begin(), held.end())) ||
        (withOwner && owner != security->GetUserDefaultOwner(id)))
      return (void)Raise(link, kActionChange, kErrNotAllowed);
  }
  if (IsNewID(id)) {
    id = security->CreateUser(id == kNewOnPositiveSide ? VSecurityManager::kPositiveSide
                                                       : VSecurityManager::kNegativeSide,
                              name);
    if (id == 0) return (void)Raise(link, kActionChange, kErrNoSuchUserOrGroup);
  }
  if (!security->SetUserAttributes(id, name, startup, withPassword ? &password : nullptr, logins, last,
                                   withOwner ? &owner : nullptr, withGroups ? &groups : nullptr) ||
      !security->Validate())
    return (void)Raise(link, kActionChange, kErrNoSuchUserOrGroup);
  returnLong(link, id);
}

void do_GetGroupAtt(runtimeq7Link* link) {
  VSecurityManager* security = ApplicationSecurity(link);
  if (security) security->Sync();
  const int32_t id = GetLongParam(link, 1);
  VString name;
  const bool found = security && security->GetGroupNameByID(id, name);
  int32_t owner = 0;
  std::vector<int32_t> members;
  if (found) {
    owner = security->GetGroupOwner(id);
    if (link->fParameterCount >= 4) {
      std::set<int32_t> direct;
      security->GetGroupMembers(id, direct);
      // Members deleted since the group last changed are left out.
      for (int32_t member : direct)
        if (security->Exists(member)) members.push_back(member);
    }
  }
  SetStringParam(link, 2, name);
  SetLongParam(link, 3, owner);
  if (link->fParameterCount >= 4) SetParam_ArrayLong(link, 4, members);
  if (!found) Raise(link, kActionGroup, kErrNoSuchUserOrGroup);
}

void do_SetGroupAtt(runtimeq7Link* link) {
  returnLong(link, 0);
  if (!CheckForbiddenCommandFromComponent(link)) return;
  VSecurityManager* security = ApplicationSecurity(link);
  StUsersAndGroupsLock lock(link, security);
  if (!lock.IsHeld()) return (void)Raise(link, kActionChange, kErrNotAllowed);
  const VCurrentUser current = GetCurrentUser(link);
  if (!current.admin) return (void)Raise(link, kActionChange, kErrNotAllowed);
  int32_t id = GetLongParam(link, 1);
  VString name;
  GetStringParam(link, 2, name);
  if (IsNewID(id)) {
    id = security->CreateGroup(id == kNewOnPositiveSide ? VSecurityManager::kPositiveSide
                                                        : VSecurityManager::kNegativeSide,
                               name);
    if (id == 0) return (void)Raise(link, kActionChange, kErrNoSuchUserOrGroup);
  }
  const int32_t owner = GetLongParam(link, 3);
  std::vector<int32_t> members;
  // A members array of another kind reports its error and leaves the members as they are.
  const bool withMembers = link->fParameterCount >= 4 && ReadLongArray(link, 4, members);
  if (!security->SetGroupAttributes(id, name, owner, withMembers ? &members : nullptr) || !security->Validate())
    return (void)Raise(link, kActionChange, kErrNoSuchUserOrGroup);
  returnLong(link, id);
}

void do_DeleteUser(runtimeq7Link* link) {
  const VCurrentUser current = GetCurrentUser(link);
  if (!current.admin) return (void)Raise(link, kActionChange, kErrDeleteNotAllowed);
  if (!CheckForbiddenCommandFromComponent(link)) return;
  VSecurityManager* security = ApplicationSecurity(link);
  StUsersAndGroupsLock lock(link, security);
  if (!lock.IsHeld()) return;
  const int32_t id = GetLongParam(link, 1);
  if (id == 1 || id == 2) return (void)Raise(link, kActionChange, kErrNotAllowed);
  if (!security->Exists(id)) return (void)Raise(link, kActionChange, kErrNoSuchUserOrGroup);
  // Users and groups of the structure (positive ids) are the Designer's alone.
  if (id > 0 && !current.designer) return (void)Raise(link, kActionChange, kErrNotAllowed);
  security->_Delete(id);
  if (!security->Validate()) Raise(link, kActionChange, kErrNoSuchUserOrGroup);
}

// ---------------------------------------------------------------------------------------------
// Questions

void do_IsUserDeleted(runtimeq7Link* link) {
  VSecurityManager* security = ApplicationSecurity(link);
  const int32_t id = GetLongParam(link, 1);
  if (security) security->Sync();
  returnBool(link, !(security && security->Exists(id)));
}

void do_isuseringroup(runtimeq7Link* link) {
  VString userName, groupName;
  GetStringParam(link, 1, userName);
  GetStringParam(link, 2, groupName);
  bool answer = false;
  if (VSecurityManager* security = ApplicationSecurity(link)) {
    security->Sync();
    if (auto user = VRefPtr<VUser>::Adopt(security->FindUserByName(userName)))
      if (int32_t group = security->FindGroupByName(groupName); group != 0)
        answer = security->IsInGroup(group, user->GetID());
  }
  returnBool(link, answer);
}

void do_getDefaultUser(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  returnLong(link, security ? security->GetDefaultUser() : 0);
}

void do_pass(runtimeq7Link* link) {
  VString name;
  const VCurrentUser current = GetCurrentUser(link);
  VSecurityManager* security = ApplicationSecurity(link);
  // The user's name now, which follows a rename since the login; the token's otherwise.
  if (current.id != 0 && !(security && security->GetUserNameByID(current.id, name)))
    if (VRefPtr<VSecurityToken> token = CurrentProcessToken()) token->GetUserName(name);
  returnString(link, name);
}

// ---------------------------------------------------------------------------------------------
// The users and groups as a BLOB

void do_UsersToBlob(runtimeq7Link* link) {
  if (!GetCurrentUser(link).admin) {
    Raise(link, kActionGroup, kErrNotAdministrator);
    return SetOKVariable(link, false);
  }
  VSecurityManager* security = ApplicationSecurity(link);
  if (security) security->Sync();
  // The block holds the users' stored hashes, never a password in clear.
  char** handle = security ? security->CreateUGHandle(false) : nullptr;
  if (!handle) {
    Raise(link, kActionGroup, kErrNoMemory);
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, SetBlobParam(link, 1, handle));
}

void do_BlobToUsers(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromComponent(link)) return SetOKVariable(link, false);
  if (!GetCurrentUser(link).admin) {
    Raise(link, kActionGroup, kErrNotAdministrator);
    return SetOKVariable(link, false);
  }
  kelp::VMemoryBuffer bytes;
  if (!GetBlobParam(link, 1, bytes)) return SetOKVariable(link, false);
  VSecurityManager* security = ApplicationSecurity(link);
  StUsersAndGroupsLock lock(link, security);
  if (!lock.IsHeld()) return SetOKVariable(link, false);
  // The block is read and checked whole before it replaces anything: a bad one changes nothing.
  SetOKVariable(link, security->LoadFromUGHandle(bytes.GetDataPtr(), size_t(bytes.GetDataSize())));
}

// ---------------------------------------------------------------------------------------------
// Plug-ins

void do_getPluginList(runtimeq7Link* link) {
  VDataSource_array_link numbers(link, 1);
  if (!EmptyArray(numbers, kCV_Longint)) return;
  VDataSource_array_link names(link, 2);
  if (!EmptyArray(names, kCV_Text)) return;
  const VQ7Database* database = link->GetHostDatabase();
  if (!database) database = VQ7Database::GetApplicationDatabase();
  const int32_t count = CountPlugins(database);
  for (int32_t i = 1; i <= count; ++i) {
    VQ7Plugin* plugin = GetNthPlugin(database, i);
    // A plug-in that failed to load is not active. Plug-ins carry no four-character code here, so
    // each is numbered by its 16-bit id (no id is reserved).
    if (!plugin || plugin->GetLoadFailure() != 0) continue;
    if (!ReportDataSourceError(link->fBlock, names.AddString(plugin->GetName()), kCV_TextArray, false, 0)) return;
    if (!ReportDataSourceError(link->fBlock, numbers.AddLong(plugin->GetID()), kCV_LongintArray, false, 0)) return;
  }
  if (FlushArray(link, numbers, kCV_LongintArray)) FlushArray(link, names, kCV_TextArray);
}
