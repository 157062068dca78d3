// The logins and SQL schemas that the SQL component asks of the application database, through its
// security manager.
#include "structure/q7_database.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/structure.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The bridge's error codes share the brdg signature; Authenticate answers kLoginRefused for every
// refusal, so a missing manager, an empty name and a wrong password look alike to the caller.
constexpr uint32_t kBridge = kelp::MakeOsType("brdg");
constexpr VError kLoginRefused = kelp::MakeVError(kBridge, 1105);
constexpr VError kNotBroadcast = kelp::MakeVError(kBridge, 1108);
constexpr VError kSchemaNameInUse = kelp::MakeVError(kBridge, 1110);
constexpr VError kNoSuchSchema = kelp::MakeVError(kBridge, 1111);
constexpr VError kNoSuchGroup = kelp::MakeVError(kBridge, 1112);

// Null when there is no application database; each bridge method checks for that first and returns
// its own error instead of using the manager.
VSecurityManager* Security() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetSecurityManager() : nullptr;
}

// The schema change's error, or the save's.
VError Saved(VSecurityManager* security, VError error) {
  // The save is tried only after the change succeeded; a Validate that returns false becomes the
  // kelp component's error 401, otherwise VE_OK.
  if (error != kelp::VE_OK) return error;
  return security->Validate() ? kelp::VE_OK : kelp::MakeVError(kelp::kCOMPONENT_KELP, 401);
}

}  // namespace

VError VComponentBridgeSQL::Authenticate(const VString& user, const VString& password, bool passwordIsDigest,
                                         int32_t* outUserID) {
  VSecurityManager* security = Security();
  // A login always names somebody.
  if (!security || user.GetLength() == 0) return kLoginRefused;
  // Adopt takes over the reference RetainToken returns, so the token is released when this method
  // returns; only its user ID is passed on.
  auto token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(user, password, passwordIsDigest, nullptr));
  if (!token) return kLoginRefused;
  // Without passwords on this machine the token came unchecked; a login from elsewhere is let in
  // so only when the settings say so, and is checked otherwise.
  if (security->IsFreeAccess() && !security->IsFreeAccessForRemoteLogins() &&
      !security->ValidateUserPassword(token->GetUserID(), false, password, passwordIsDigest))
    return kLoginRefused;
  // outUserID is optional and is written only on success.
  if (outUserID) *outUserID = token->GetUserID();
  return kelp::VE_OK;
}

bool VComponentBridgeSQL::AccessIsGranted(int32_t user, const std::set<int32_t>& read,
                                          const std::set<int32_t>& write, const std::set<int32_t>& all) {
  VSecurityManager* security = Security();
  // No security manager means no access, whatever the three sets hold.
  return security && security->SQLSchemaAreGranted(user, read, write, all);
}

VError VComponentBridgeSQL::CreateSchema(const VString& name, int32_t id) {
  VSecurityManager* security = Security();
  // A missing manager is reported as kSchemaNameInUse too, the same as a taken name.
  if (!security || security->SQLSchemaExists(name)) return kSchemaNameInUse;
  VError error = security->SQLSchemaCreate(id, name);
  // A new schema gets kinds 1 and 2 granted to EVERYONE and kind 3 to NOBODY; the first failing
  // step skips the rest, and Saved then returns that error without saving.
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(1, id, VSecurityManager::EVERYONE);
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(2, id, VSecurityManager::EVERYONE);
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(3, id, VSecurityManager::NOBODY);
  return Saved(security, error);
}

VError VComponentBridgeSQL::DropSchema(const VString& name, int32_t id) {
  VSecurityManager* security = Security();
  // The existence test goes by name while the delete goes by id; Saved saves only when the delete
  // returned VE_OK.
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaDelete(id));
}

VError VComponentBridgeSQL::RenameSchema(const VString& name, int32_t id, const VString& newName) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaRename(id, newName));
}

VError VComponentBridgeSQL::GrantPermissionsForSchema(const VString& name, int32_t id, int32_t kind,
                                                      const VString& groupName) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  const int32_t group = security->FindGroupByName(groupName);
  // A group number of 0 is treated as unknown, so group 0 can never be granted a schema kind here.
  if (group == 0) return kNoSuchGroup;
  return Saved(security, security->SQLSchemaGrant(kind, id, group));
}

VError VComponentBridgeSQL::RevokePermissionsForSchema(const VString& name, int32_t id, int32_t kind) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaRevoke(kind, id));
}

// The status argument is ignored; this always answers kNotBroadcast.
VError VComponentBridgeSQL::BroadcastSQLServerStatus(bool) { return kNotBroadcast; }
