// The security manager, the current user and the users-and-groups lock of the user and password
// commands, and the registration of their routines.
#include "commands/users/user_command_support.h"

#include "commands/users/user_commands.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/user_lock.h"

// Falls back to the application database when the link is null or has no host database, and
// answers null only when neither gives a database.
VSecurityManager* ApplicationSecurity(runtimeq7Link* link) {
  VQ7Database* database = link ? link->GetHostDatabase() : nullptr;
  if (!database) database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetSecurityManager() : nullptr;
}

// Adopt takes over the reference that GetLoginToken hands back, so the returned pointer owns it.
// The result is empty when the thread has no current task.
kelp::VRefPtr<VSecurityToken> CurrentProcessToken() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? kelp::VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken()) : kelp::VRefPtr<VSecurityToken>();
}

// A login token decides whenever there is one, even a detached one, which answers id 0 with no
// rights. Only without a token do free access or a missing security manager make the caller the
// Designer (id 1, designer and admin).
VCurrentUser GetCurrentUser(runtimeq7Link* link) {
  VCurrentUser user;
  if (kelp::VRefPtr<VSecurityToken> token = CurrentProcessToken()) {
    // A token whose user was deleted no longer stands for anybody.
    if (token->IsDetached()) return user;
    user.id = token->GetUserID();
    user.designer = token->IsDesigner();
    user.admin = token->IsAdmin();
    return user;
  }
  VSecurityManager* security = ApplicationSecurity(link);
  if (!security || security->IsFreeAccess()) {
    user.id = 1;
    user.designer = true;
    user.admin = true;
  }
  return user;
}

// With a null security manager nothing is asked for and IsHeld stays false. Otherwise the
// context's own users-and-groups lock, if any, goes to Lock, and a refusal leaves fLock null.
StUsersAndGroupsLock::StUsersAndGroupsLock(runtimeq7Link* link, VSecurityManager* security) {
  if (!security) return;
  VDBLanguageContext* context = GetLinkContext(link);
  VQ7UserLock* own = context ? context->GetUsersAndGroupsLock() : nullptr;
  // Option 2: wait while another process (or another machine's designer) holds it.
  fLock = security->Lock(2, own, nullptr);
}

// Gives back the one reference Lock answered. A refused or never-requested lock has nothing to
// release.
StUsersAndGroupsLock::~StUsersAndGroupsLock() {
  if (fLock) fLock->Release();
}

void RegisterUserCommands() {
  // One entry for each do_ routine declared in user_commands.h, 21 in all.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_GetUserList),
      Q7_ROUTINE(do_GetGroupList),
      Q7_ROUTINE(do_GetUserAtt),
      Q7_ROUTINE(do_SetUserAtt),
      Q7_ROUTINE(do_GetGroupAtt),
      Q7_ROUTINE(do_SetGroupAtt),
      Q7_ROUTINE(do_DeleteUser),
      Q7_ROUTINE(do_IsUserDeleted),
      Q7_ROUTINE(do_isuseringroup),
      Q7_ROUTINE(do_getDefaultUser),
      Q7_ROUTINE(do_UsersToBlob),
      Q7_ROUTINE(do_BlobToUsers),
      Q7_ROUTINE(do_getPluginList),
      Q7_ROUTINE(do_pass),
      Q7_ROUTINE(do_changepass),
      Q7_ROUTINE(do_savepass),
      Q7_ROUTINE(do_changepriv),
      Q7_ROUTINE(do_validatepassword),
      Q7_ROUTINE(do_PasswordHashGenerate),
      Q7_ROUTINE(do_PasswordHashVerify),
      Q7_ROUTINE(do_CurrentClientAuthentication),
  };
  RegisterCommandRoutines(kRoutines);
}
