// VSecurityToken: the logged-in user of a process, as the database's security manager hands it out
// after checking the password. A process without a token has not logged in.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VSecurityManager;

class VSecurityToken : public kelp::VObject, public kelp::IRefCountable {
 public:
  // manager is not owned (null: a token of no database, which passes every membership test).
  VSecurityToken(VSecurityManager* manager, int32_t userID, const kelp::VString& userName);

  VSecurityManager* GetManager() const { return fManager.load(); }
  int32_t GetUserID() const { return fUserID; }
  // The name the user had when the token was made (later renames are not followed).
  void GetUserName(kelp::VString& out) const { out = fUserName; }

  // True for group 0, for the designer (users 0 and 1) and for a token of no database; a token whose
  // manager has closed passes group 0 only; otherwise the manager's nested membership test.
  bool IsInGroup(int32_t group) const;
  bool IsDesigner() const { return fUserID == 0 || fUserID == 1; }
  bool IsAdmin() const { return fUserID == 0 || fUserID == 1 || fUserID == 2; }
  // The user's "default_owner" (0 when the user, the value or the manager is missing).
  int32_t GetDefaultOwner() const;

  // The manager closes, or the user was deleted: the token no longer refers to it and no longer
  // logs in.
  void _Detach();
  bool IsDetached() const { return fDetached.load(); }

 protected:
  ~VSecurityToken() override = default;

 private:
  std::atomic<VSecurityManager*> fManager;  // not owned
  std::atomic<bool> fDetached{false};
  kelp::VString fUserName;
  int32_t fUserID;
};
