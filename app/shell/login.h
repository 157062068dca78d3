// The login of a database that has passwords: takepass identifies the user before the application
// starts, first without asking (the start-up parameters' user and password: a shortcut's, or the
// settings' default user), then through the login dialog, whose delegate PassDelegate checks the name
// and password with the security manager ("C_LOGIN").
//
// There is no display: the dialog is a stand-in that a test may script (SetScriptedLoginDialog); a
// person scripted in sees what the dialog would show and calls C_LOGIN as its forms would. Without a
// script the dialog is cancelled, and the open ends with the refusal. No password, digest or hash is
// ever written anywhere by this code.
//
// Failed checks are slowed per user: the third failure of a name in a row puts the calling process to
// sleep (LoginFailureDelay), then its count starts again; a success clears it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDatabaseStartupParameters;
class VQ7Database_application_impl;
class VSecurityToken;

// The user settings the login reads (element "interface", element "user" of the settings).
namespace SettingsUser {
inline constexpr char kPath[] = "interface/user";
inline constexpr char display_list[] = "display_list";                // bool, true
inline constexpr char default_user[] = "default_user";                // int, 0: none
inline constexpr char can_change_password[] = "can_change_password";  // bool, false
inline constexpr char sort_list[] = "sort_list";                      // bool, true
}  // namespace SettingsUser

// Results of takepass (also left in erreure).
inline constexpr int16_t kLoginOK = 0;
inline constexpr int16_t kLoginNobody = -128;        // nobody identified: cancelled, or no valid token
inline constexpr int16_t kLoginRefused = -9978;      // a token, but the security manager refused the login

// Identifies the user of the application database and logs them in: kLoginOK, kLoginNobody or
// kLoginRefused. noDefaultUser: the settings' default user is not proposed.
int16_t takepass(VQ7Database_application_impl* database, bool noDefaultUser, VDatabaseStartupParameters* parameters);

// What the login dialog shows, as a scripted person sees it.
struct LoginDialogView {
  const char* form = "";             // "PassBootList" or "PassBootNoList"
  kelp::VString userName;            // the "username" variable (the form without the list)
  bool nameEnterable = true;
  bool focusOnPassword = false;      // the focus is on "password"
  // "listpass": the users (name, id) in the order shown, and the index of the selected one (-1: none).
  std::vector<std::pair<kelp::VString, int32_t>> users;
  int32_t selected = -1;
  bool changePasswordHidden = true;  // "bChange"
  bool rememberShown = false;        // "cbRememberPassword" (a database on a server only)
  int32_t remember = 0;
  bool customPicture = false;        // "Custom_Image" shown ("LoginImage.png" of the database)
};
// A scripted person: may call C_LOGIN any number of times, may set remember, and answers true to
// validate the dialog, false to cancel it.
using LoginDialogScript = std::function<bool(LoginDialogView& view)>;
// Installs the script (an empty one: every dialog is cancelled).
void SetScriptedLoginDialog(LoginDialogScript script);

// The project method "C_LOGIN" of the login forms: checks name and password (a digest when isDigest:
// never accepted in place of a password) for the login in progress. 0 accepted, 1 no user of that
// name, 2 password refused; 1 when no login is in progress.
int32_t C_LOGIN(const kelp::VString& name, const kelp::VString& password, bool isDigest);

// The pause after every third failed check of a name (10,000 ms unless changed, for tests).
void SetLoginFailureDelay(int32_t milliseconds);
int32_t LoginFailureDelay();

// The login dialog's delegate: the name, the secrets and the token of the login in progress.
class PassDelegate {
 public:
  PassDelegate(VQ7Database_application_impl* database, const kelp::VString& userName, bool nameEnterable);
  ~PassDelegate();
  PassDelegate(const PassDelegate&) = delete;
  PassDelegate& operator=(const PassDelegate&) = delete;

  // The token of a valid name and password, retained for the caller, or null: the silent attempt,
  // then the dialog.
  static VSecurityToken* Login(VQ7Database_application_impl* database, const kelp::VString& userName,
                               bool nameEnterable, bool displayList, VDatabaseStartupParameters* parameters);
  // The silent attempt with the delegate's name and the parameters' password (the token, retained).
  VSecurityToken* _Login(VQ7Database_application_impl* database, VDatabaseStartupParameters* parameters);
  // Fills the parameters' login user from a database shortcut of the local favourites named like the
  // server (a database on a server only).
  void _DoUpdateUserPass();
  // The body of "C_LOGIN".
  int32_t _C_LOGIN(const kelp::VString& name, const kelp::VString& password, bool isDigest);
  // The list of users of both sides (positive first), sorted by name when the settings ask.
  void _GetUsersList(LoginDialogView& view);

  // The dialog's events.
  void DoDialogLoaded(LoginDialogView& view);
  void DoDialogWillShow(LoginDialogView& view);
  void DoDialogValidated(const LoginDialogView& view);

  VSecurityToken* GetToken() const { return fToken; }
  const kelp::VString& GetUserName() const { return fUserName; }
  bool IsCheckedByC_LOGIN() const { return fCheckedByC_LOGIN; }

  // The delegate of the login in progress; null otherwise.
  static PassDelegate* sLogin;

 private:
  void _SetToken(VSecurityToken* token);  // adopts

  VQ7Database_application_impl* fDatabase;
  kelp::VString fUserName;
  bool fNameEnterable;
  bool fCheckedByC_LOGIN = false;
  VDatabaseStartupParameters* fParameters = nullptr;  // not retained
  kelp::VString fPassword;  // cleared as soon as it is no longer needed
  kelp::VString fDigest;
  VSecurityToken* fToken = nullptr;  // retained
};
