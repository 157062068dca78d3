// The login of the application database: takepass, the login dialog's delegate and its headless
// stand-in, and the brake on repeated failed checks.
#include "app/shell/login.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "core/text/file_kinds.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/q7_folders.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using kelp::VRefPtr;
using kelp::VString;

// Null except while Login runs; C_LOGIN reads it to reach the delegate of the login in progress.
PassDelegate* PassDelegate::sLogin = nullptr;

namespace {

// Guards sScript. Login copies the script under this lock and calls the copy after releasing it.
std::mutex sScriptMutex;
LoginDialogScript sScript;

// The brake: failures in a row per name, letter case and accents aside.
std::mutex sFailuresMutex;
// A name has an entry only while its last check failed; a success erases the entry.
std::map<VString, int32_t, VSecurityNameLess> sFailures;
// Atomic, so a test can change the delay while checks read it without taking sFailuresMutex.
std::atomic<int32_t> sFailureDelay{10000};
// Failures 1 and 2 of a name pass at once, the 3rd sleeps and resets the count, failures 4 and 5
// pass, and the 6th sleeps again.
constexpr int32_t kFailuresBeforeDelay = 3;

void NoteCheck(const VString& name, VSecurityManager::ETokenError error) {
  // The pause is decided under the lock but the sleep happens after the block releases it, so one
  // sleeping process does not hold up checks of other names.
  bool pause = false;
  {
    std::lock_guard<std::mutex> lock(sFailuresMutex);
    if (error == VSecurityManager::kTokenOK) {
      sFailures.erase(name);
      return;
    }
    // operator[] creates a missing name's count at 0 before the increment.
    int32_t& count = sFailures[name];
    if (++count >= kFailuresBeforeDelay) {
      count = 0;
      pause = true;
    }
  }
  // Guessing passwords costs time; only the calling process waits.
  if (pause) kelp::VTask::Sleep(sFailureDelay.load());
}

// Equality derived from the map's ordering: two names are the same when neither sorts before the
// other under VSecurityNameLess.
bool SameName(const VString& a, const VString& b) {
  VSecurityNameLess less;
  return !less(a, b) && !less(b, a);
}

// A null database gives a null manager, which callers treat as "no security".
VSecurityManager* SecurityOf(VQ7Database_application_impl* database) {
  return database ? database->GetSecurityManager() : nullptr;
}

}  // namespace

// An empty script makes Login print its message and cancel the dialog.
void SetScriptedLoginDialog(LoginDialogScript script) {
  std::lock_guard<std::mutex> lock(sScriptMutex);
  sScript = std::move(script);
}

// A negative delay is clamped: -5 stores 0.
void SetLoginFailureDelay(int32_t milliseconds) { sFailureDelay.store(std::max(0, milliseconds)); }
int32_t LoginFailureDelay() { return sFailureDelay.load(); }

// With no login in progress the answer is 1, the same as for an unknown user.
int32_t C_LOGIN(const VString& name, const VString& password, bool isDigest) {
  return PassDelegate::sLogin ? PassDelegate::sLogin->_C_LOGIN(name, password, isDigest) : 1;
}

// ---------------------------------------------------------------------------------------------
// takepass

int16_t takepass(VQ7Database_application_impl* database, bool noDefaultUser, VDatabaseStartupParameters* parameters) {
  // 1.
  erreure = kLoginOK;
  // A null database also stops here, because SecurityOf returns null for it; from here on,
  // database is non-null.
  VSecurityManager* security = SecurityOf(database);
  if (!security) {
    erreure = kLoginNobody;
    return erreure;
  }
  VString name, password, digest;
  bool displayList = database->GetSettingBool(SettingsUser::kPath, SettingsUser::display_list, true);
  bool nameEnterable = true;
  VDatabaseStartupParameters* own = database->GetStartupParameters();
  VRefPtr<VSecurityToken> token;
  // 2.
  if (!(own && own->GetOpenLoginDialog())) {
    // 3.
    if (parameters) parameters->GetLoginUser(name, password, digest);
    // 4.
    if (name.IsEmpty() && !noDefaultUser)
      if (int32_t user = security->GetDefaultUser(); user != 0 && security->GetUserNameByID(user, name)) {
        // A default user replaces an empty name: that name is fixed in the dialog and the list is
        // hidden.
        nameEnterable = false;
        displayList = false;
      }
    // 5. A digest is never taken in place of a password: this answers only while no password is
    // checked; the clear password is tried by the delegate's silent attempt.
    if (!name.IsEmpty())
      token = VRefPtr<VSecurityToken>::Adopt(
          security->RetainToken(name, password.IsEmpty() ? digest : password, true, nullptr));
  } else {
    // When the database's own parameters ask for the dialog, no silent check runs and the dialog
    // starts with no name.
    name.Clear();
  }
  // 6.
  if (!token)
    token = VRefPtr<VSecurityToken>::Adopt(
        PassDelegate::Login(database, name, nameEnterable, displayList && nameEnterable, parameters));
  // Neither the silent check nor the dialog gave a token.
  if (!token) {
    erreure = kLoginNobody;
    return erreure;
  }
  // 7.
  if (!security->Login(token.Get(), 1, false, &password)) erreure = kLoginRefused;
  // erreure is still kLoginOK from step 1 unless the security manager refused the login.
  return erreure;
}

// ---------------------------------------------------------------------------------------------
// The delegate

PassDelegate::PassDelegate(VQ7Database_application_impl* database, const VString& userName, bool nameEnterable)
    : fDatabase(database), fUserName(userName), fNameEnterable(nameEnterable) {}

// The secrets are cleared and the delegate's own reference to the token is released.
PassDelegate::~PassDelegate() {
  fPassword.Clear();
  fDigest.Clear();
  _SetToken(nullptr);
}

// Adopts: the caller's retained reference becomes the delegate's, and any previous token is
// released first.
void PassDelegate::_SetToken(VSecurityToken* token) {
  if (fToken) fToken->Release();
  fToken = token;
}

// The delegate lives on this stack frame. sLogin points at it only until the single return below,
// so C_LOGIN calls made from a script reach it.
VSecurityToken* PassDelegate::Login(VQ7Database_application_impl* database, const VString& userName,
                                    bool nameEnterable, bool displayList, VDatabaseStartupParameters* parameters) {
  // 1.
  PassDelegate delegate(database, userName, nameEnterable);
  sLogin = &delegate;
  // 2.
  VSecurityToken* result = delegate._Login(database, parameters);
  if (!result) {
    // 3 to 7. The dialog: its forms' objects as the stand-in shows them to a scripted person.
    LoginDialogView view;
    // displayList chooses between the form with the users' list and the form without it.
    view.form = displayList ? "PassBootList" : "PassBootNoList";
    delegate.DoDialogLoaded(view);
    delegate.DoDialogWillShow(view);
    // Focus goes to the password only on the form without a list when a name is already filled in.
    view.focusOnPassword = !displayList && !delegate.fUserName.IsEmpty();
    LoginDialogScript script;
    {
      // The script is copied so that it runs without the mutex held; a script that calls
      // SetScriptedLoginDialog would otherwise block on the non-recursive mutex.
      std::lock_guard<std::mutex> lock(sScriptMutex);
      script = sScript;
    }
    bool validated = false;
    if (script) {
      validated = script(view);
    } else {
      std::fprintf(stderr, "Q7: the database asks for a user and a password, and no login dialog can be shown "
                           "without a display: give them in the database shortcut (user_name and password)\n");
    }
    if (validated) {
      delegate.DoDialogValidated(view);
      if (VSecurityToken* token = delegate.GetToken()) {
        // The delegate's destructor releases its own reference when Login returns, so the caller
        // gets a second one.
        token->Retain();
        result = token;
      }
    }
  }
  // 8.
  sLogin = nullptr;
  return result;
}

// Sets up the delegate from the start-up parameters and makes the silent check, returning a token
// retained for the caller or null.
VSecurityToken* PassDelegate::_Login(VQ7Database_application_impl* database, VDatabaseStartupParameters* parameters) {
  // 1.
  fDatabase = database;
  VSecurityManager* security = SecurityOf(database);
  if (parameters && security) {
    // 2. The delegate's own name counts, not the parameters'.
    fParameters = parameters;
    VString ignored;
    parameters->GetLoginUser(ignored, fPassword, fDigest);
    // 3.
    if (fUserName.IsEmpty() && fPassword.IsEmpty() && fDigest.IsEmpty()) {
      // Only when nothing at all was given are the favourites searched; password and digest are
      // then read again.
      _DoUpdateUserPass();
      parameters->GetLoginUser(ignored, fPassword, fDigest);
    }
    // 4, 5.
    if (!fUserName.IsEmpty()) {
      // A non-empty digest takes precedence: with both a digest and a password given, the digest
      // is checked with isDigest true.
      bool isDigest = !fDigest.IsEmpty();
      VSecurityManager::ETokenError error = VSecurityManager::kTokenOK;
      _SetToken(security->RetainToken(fUserName, isDigest ? fDigest : fPassword, isDigest, &error));
      NoteCheck(fUserName, error);
      if (!fToken)
        std::fprintf(stderr, "Q7: the login was refused: the user name or the password given is wrong\n");
    }
  }
  // 6.
  if (fToken) fToken->Retain();
  // The caller gets its own reference; fToken keeps the delegate's.
  return fToken;
}

// Searches the local favourites for a database shortcut named like the server and, when one is
// found, fills the parameters' login user from it.
void PassDelegate::_DoUpdateUserPass() {
  // 1.
  if (!fParameters || !fParameters->IsRemote()) return;
  VString server;
  fParameters->GetServerName(server);
  // 2.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_FavoritesLocal, false, nullptr));
  if (!folder) return;
  std::vector<VRefPtr<kelp::VFile>> files;
  kelp::StErrorContextInstaller silent(false);
  if (folder->GetContents(&files, nullptr) != kelp::VE_OK) return;
  // 3.
  for (const auto& file : files) {
    // Only link files count, and their file name without extension must match the server's name
    // under the security name rules.
    if (!IsQ7DocumentOfKind(file->GetPath(), kQ7LinkFileKind, kQ7LinkFileExtension)) continue;
    VString stem;
    file->GetPath().GetFileName(stem, false);
    if (!SameName(stem, server)) continue;
    std::string content;
    if (file->GetContent(content) != kelp::VE_OK) continue;
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    if (kelp::LoadBagFromXML(content, file->GetPath().GetPath(), VString(kDatabaseShortcutElement), *bag) != kelp::VE_OK)
      continue;
    // A stored digest is never a credential: only the name and a clear password are taken.
    bag->RemoveAttribute(VString(StartupParametersBagKeys::md5_password));
    // The search ends at the first shortcut the parameters accept; a file that cannot be read or
    // loaded is skipped.
    if (fParameters->SetLoginUser(bag.Get())) return;
  }
}

// Checks a name and secret for the login in progress, records them in the delegate and answers 0,
// 1 or 2.
int32_t PassDelegate::_C_LOGIN(const VString& name, const VString& password, bool isDigest) {
  // 1, 2.
  VSecurityManager* security = SecurityOf(fDatabase);
  // Without a security manager the error stays kTokenNoSuchUser, so the answer is 1.
  VSecurityManager::ETokenError error = VSecurityManager::kTokenNoSuchUser;
  _SetToken(security ? security->RetainToken(name, password, isDigest, &error) : nullptr);
  NoteCheck(name, error);
  // 3.
  fUserName = name;
  fPassword.Clear();
  fDigest.Clear();
  (isDigest ? fDigest : fPassword) = password;
  // 4.
  fCheckedByC_LOGIN = true;
  // Any error other than "OK" or "no such user" answers 2.
  switch (error) {
    case VSecurityManager::kTokenOK:
      return 0;
    case VSecurityManager::kTokenNoSuchUser:
      return 1;
    default:
      return 2;
  }
}

// Builds the dialog's list of users and its selected index from the security manager.
void PassDelegate::_GetUsersList(LoginDialogView& view) {
  // 1.
  bool sort = fDatabase->GetSettingBool(SettingsUser::kPath, SettingsUser::sort_list, true);
  std::vector<VSecurityID> users;
  if (VSecurityManager* security = SecurityOf(fDatabase)) {
    // Users of the positive side come first and the negative side is appended after them.
    security->GetUsersList(VSecurityManager::kPositiveSide, users);
    security->GetUsersList(VSecurityManager::kNegativeSide, users);
  }
  // 2, 3. The last item of the delegate's name is the one selected.
  view.users.clear();
  view.selected = -1;
  for (const auto& user : users) {
    if (SameName(user.fName, fUserName)) view.selected = int32_t(view.users.size());
    view.users.emplace_back(user.fName, user.fID);
  }
  // 4. The selection follows its item.
  if (sort) {
    std::pair<VString, int32_t> chosen;
    // The chosen pair is saved before sorting and found again by ID afterwards: with [b (5), a
    // (7)] and index 0 selected, sorting gives [a, b] and the selected index becomes 1.
    if (view.selected >= 0) chosen = view.users[size_t(view.selected)];
    // A stable sort keeps equal names in their order, positive side first.
    std::stable_sort(view.users.begin(), view.users.end(),
                     [](const auto& a, const auto& b) { return VSecurityNameLess()(a.first, b.first); });
    if (view.selected >= 0)
      for (size_t i = 0; i < view.users.size(); ++i)
        if (view.users[i].second == chosen.second) view.selected = int32_t(i);
  }
}

// Fills the view for the chosen form. Then a silent check of the known name with the clear
// password runs; it passes no error out, so NoteCheck is not called. When the "remember" box is
// shown, it is ticked only if that check gave a token.
void PassDelegate::DoDialogLoaded(LoginDialogView& view) {
  // 1, 2. "C_LOGIN" reaches this delegate through sLogin.
  // 3.
  view.remember = 0;
  // The "remember" box is offered only for a database on a server.
  view.rememberShown = fDatabase && fDatabase->IsRemote();
  // 4.
  if (std::string(view.form) == "PassBootNoList") {
    view.nameEnterable = fNameEnterable;
    if (!fUserName.IsEmpty()) view.userName = fUserName;
  } else {
    _GetUsersList(view);
  }
  // 5.
  view.changePasswordHidden = !fDatabase->GetSettingBool(SettingsUser::kPath, SettingsUser::can_change_password, false);
  // 6. The same check as the silent attempt: not counted again.
  if (!fUserName.IsEmpty())
    if (VSecurityManager* security = SecurityOf(fDatabase))
      _SetToken(security->RetainToken(fUserName, fPassword, false, nullptr));
  // 7.
  if (view.rememberShown) view.remember = fToken ? 1 : 0;
}

// The custom picture is shown only when the resources folder exists, the sub-file path can be
// built and that file exists.
void PassDelegate::DoDialogWillShow(LoginDialogView& view) {
  // 1, 2. The database's own login picture.
  view.customPicture = false;
  if (auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DatabaseResources, false, fDatabase))) {
    kelp::VFilePath path = folder->GetPath();
    if (path.ToSubFile(VString("LoginImage.png")))
      view.customPicture = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path))->Exists();
  }
}

// Once the dialog is validated with a token, records or clears the remembered user, but only a
// name, never a secret.
void PassDelegate::DoDialogValidated(const LoginDialogView& view) {
  // 1.
  if (!fToken) return;
  // The "remember" value counts only when the box was shown.
  bool remember = view.rememberShown && view.remember != 0;
  VSecurityManager* security = SecurityOf(fDatabase);
  VDatabaseStartupParameters* parameters = fParameters;
  VRefPtr<VDatabaseStartupParameters> copy;
  if (parameters) {
    // 2.1. A token that did not come from C_LOGIN came from a check of the name with the clear
    // password: it stands. 2.2.
    if (!remember) {
      // With caller parameters and no "remember", the parameters' login user is emptied.
      parameters->SetLoginUser(VString(), VString(), VString());
      return;
    }
  } else {
    // 3.
    if (!remember) return;
    VDatabaseStartupParameters* own = fDatabase ? fDatabase->GetStartupParameters() : nullptr;
    if (!own) return;
    // Without caller parameters, a copy of the database's own parameters is changed instead,
    // leaving the originals untouched.
    copy = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters(*own));
    parameters = copy.Get();
  }
  // 4. What is remembered is the name: a stored hash is never handed out as a credential.
  VString name, stored;
  if (security) security->GetUserNameAndCypheredPassword(fToken->GetUserID(), name, stored);
  // The cyphered password that came with the name is discarded at once.
  stored.Clear();
  fPassword.Clear();
  fUserName = name;
  // Only the copy made in step 3 is passed on to the favourite update; caller parameters are
  // changed in place.
  parameters->SetLoginUser(name, VString(), VString());
  // 5.
  if (copy)
    if (VQ7Application* application = VQ7Application::sSingleton) application->DoFavoriteUpdate(copy.Get());
}
