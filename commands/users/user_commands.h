// The language commands of users and groups: listing, reading and changing users and groups,
// membership, the users and groups as a BLOB, the current user's name, the default user and the
// plug-in list (user_group_commands.cpp); changing passwords and the current user, checking and
// hashing passwords and the client's single sign-on (password_commands.cpp).
#pragma once

#include <cstdint>

struct runtimeq7Link;
class VQ7Database;

// ----- Users and groups (user_group_commands.cpp). Every command works on the security manager of
// the application database (826: of the database of the running method). Commands that change
// something hold the users-and-groups design lock while they do.

// 609, 610: the names and ids of every user (group), positive side first.
void do_GetUserList(runtimeq7Link* link);
void do_GetGroupList(runtimeq7Link* link);
// 611: a user's name, start-up method, password (always empty), logins, last login, groups and
// default owner; -9979 for an unknown id.
void do_GetUserAtt(runtimeq7Link* link);
// 612: changes a user (-1, -2: creates one); answers its id, 0 on failure.
void do_SetUserAtt(runtimeq7Link* link);
// 613: a group's name, owner and members; -9979 for an unknown id.
void do_GetGroupAtt(runtimeq7Link* link);
// 614: changes a group (-1, -2: creates one); answers its id, 0 on failure.
void do_SetGroupAtt(runtimeq7Link* link);
// 615: deletes a user or group.
void do_DeleteUser(runtimeq7Link* link);
// 616: whether no user or group has the id.
void do_IsUserDeleted(runtimeq7Link* link);
// 338: whether the user (by name) belongs to the group (by name).
void do_isuseringroup(runtimeq7Link* link);
// 826: the default user of the running method's database, 0 when none.
void do_getDefaultUser(runtimeq7Link* link);
// 849, 850: the users and groups made at run time (negative ids) to and from a BLOB.
void do_UsersToBlob(runtimeq7Link* link);
void do_BlobToUsers(runtimeq7Link* link);
// 847: the numbers and names of the active plug-ins.
void do_getPluginList(runtimeq7Link* link);
// 182: the current user's name.
void do_pass(runtimeq7Link* link);

// ----- Passwords, the current user, hashes (password_commands.cpp).

// 281: the users editor (no editor is shown without a display).
void do_changepass(runtimeq7Link* link);
// 186: changes the current user's password.
void do_savepass(runtimeq7Link* link);
// 289: changes the current user, by id or name and password, or through the login dialog.
void do_changepriv(runtimeq7Link* link);
// 638: whether a password is the user's.
void do_validatepassword(runtimeq7Link* link);
// 1533, 1534: a bcrypt hash of a password, and its check.
void do_PasswordHashGenerate(runtimeq7Link* link);
void do_PasswordHashVerify(runtimeq7Link* link);
// 1355: the single sign-on login of the client, its domain and protocol.
void do_CurrentClientAuthentication(runtimeq7Link* link);

// The login dialog of command 289 without parameters: the application shell installs it (takepass
// of the application database without a default user). It answers 0 (a user logged in), -128
// (cancelled) or another login error. Without it the dialog counts as cancelled.
using ChangeUserDialog = int16_t (*)(VQ7Database* applicationDatabase);
void SetChangeUserDialog(ChangeUserDialog dialog);

// The brake on failed password checks (289, 638): the third failure within 600 ticks of the first
// puts the calling process to sleep; the count then starts again. Failures in the program's own
// dialogs are not counted.
class VChangePasswordTempo {
 public:
  static void Failed(bool fromInternalDialog);
  // The pause of the third quick failure, 10,000 ms unless a test changes it.
  static void SetDelay(int32_t milliseconds);
  // Forgets the failures counted (tests).
  static void Reset();
};

// Registers the routines above in the language's command table.
void RegisterUserCommands();
