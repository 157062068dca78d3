// What the user and password commands share: the security manager they work on, who the calling
// process acts for, and the users-and-groups design lock held for a change.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VQ7UserLock;
class VSecurityManager;
class VSecurityToken;

// The security manager of the application database (the host of the running method's database);
// null when no database is open.
VSecurityManager* ApplicationSecurity(runtimeq7Link* link);

// Who the calling process acts for: its login token's user; without a login, the Designer while
// nobody has a password (free access), else nobody (id 0, no rights).
struct VCurrentUser {
  int32_t id = 0;
  bool designer = false;  // the Designer
  bool admin = false;     // the Administrator or the Designer
};
VCurrentUser GetCurrentUser(runtimeq7Link* link);
// The login token of the calling process (null: none).
kelp::VRefPtr<VSecurityToken> CurrentProcessToken();

// The users-and-groups design lock, taken with the wait option for a scope; the process's own lock
// (the one its users editor holds) is reused.
class StUsersAndGroupsLock {
 public:
  StUsersAndGroupsLock(runtimeq7Link* link, VSecurityManager* security);
  ~StUsersAndGroupsLock();
  StUsersAndGroupsLock(const StUsersAndGroupsLock&) = delete;
  StUsersAndGroupsLock& operator=(const StUsersAndGroupsLock&) = delete;
  bool IsHeld() const { return fLock != nullptr; }

 private:
  VQ7UserLock* fLock = nullptr;  // one reference; null when refused
};
