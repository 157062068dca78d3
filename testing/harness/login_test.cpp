// The login of a database with passwords, on a database the builder wrote: the open with the start-up
// parameters' user and password, the login dialog answered by a scripted person, the settings' default
// user, and the brake on repeated failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/login.h"
#include "app/shell/startup_parameters.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_folders.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

const char* const kDesignerPassword = "désigner";
const char* const kAnnPassword = "ännchen ☃ 秘密";

class Login : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-login");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    description.users = {{"Designer", kDesignerPassword}, {"Ann", kAnnPassword}, {"Bob", ""}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Club", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetHeadlessDialogsOutput(&fDialogs);
    SetLoginFailureDelay(0);
  }
  void TearDown() override {
    SetScriptedLoginDialog(nullptr);
    SetLoginFailureDelay(10000);
    SetHeadlessDialogsOutput(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  VRefPtr<VDatabaseStartupParameters> Parameters(const char* user, const char* password, const char* digest = "") {
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    VString name, clear, stored;
    name.FromUTF8(user);
    clear.FromUTF8(password);
    stored.FromUTF8(digest);
    parameters->SetLoginUser(name, clear, stored);
    return parameters;
  }
  bool Open(VDatabaseStartupParameters* parameters) {
    fDatabase = nullptr;
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters, false));
    return fDatabase != nullptr;
  }
  // The name of the user the first process logged in, through the security manager's token.
  VString LoggedIn(VSecurityManager* security, const char* user, const char* password) {
    VString name, clear;
    name.FromUTF8(user);
    clear.FromUTF8(password);
    auto token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(name, clear, false, nullptr));
    VString out;
    if (token) token->GetUserName(out);
    return out;
  }
  // Writes a value of the user settings ("interface/user") of the open database.
  void SetUserSetting(const char* key, kelp::sLONG value) {
    kelp::VValueBag* settings = fDatabase->GetSettings();
    auto interface = VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement("interface", true));
    auto user = VRefPtr<kelp::VValueBag>::Adopt(interface->RetainUniqueElement("user", true));
    user->SetAttribute(key, value);
    fDatabase->GetSecurityManager()->UpdateFromSettings(settings);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VString fDialogs;
};

}  // namespace

// The start-up parameters' user and clear password open the database without any dialog; a wrong
// password, an unknown user or a digest in place of the password end with nobody identified.
TEST_F(Login, StartupParametersOpenOrRefuse) {
  int dialogs = 0;
  SetScriptedLoginDialog([&](LoginDialogView&) {
    ++dialogs;
    return false;
  });
  ASSERT_TRUE(Open(Parameters("ANN", kAnnPassword).Get()));
  EXPECT_EQ(dialogs, 0);
  // The stored hash, given as a digest, is no credential.
  VString name, stored;
  fDatabase->GetSecurityManager()->GetUserNameAndCypheredPassword(3, name, stored);
  ASSERT_FALSE(stored.IsEmpty());
  const std::string hash = stored.ToUTF8();
  fDatabase = nullptr;

  struct Case {
    const char* user;
    const char* password;
    std::string digest;
  };
  const Case refused[] = {{"Ann", "wrong", ""}, {"Nobody", kAnnPassword, ""}, {"Ann", "", hash}, {"Ann", hash.c_str(), ""}};
  for (const Case& c : refused) {
    dialogs = 0;
    EXPECT_FALSE(Open(Parameters(c.user, c.password, c.digest.c_str()).Get())) << c.user << " " << c.password;
    EXPECT_EQ(dialogs, 1);  // the dialog was shown, and cancelled
  }
  // A user without a password needs none.
  ASSERT_TRUE(Open(Parameters("Bob", "").Get()));
}

// The dialog answered by a person: the list of users (sorted, the given name selected), C_LOGIN's
// answers, a validation without a valid check, and a cancel.
TEST_F(Login, TheDialogChecksWhatThePersonTypes) {
  std::vector<std::string> shown;
  int32_t selected = -2;
  std::string form;
  std::vector<int32_t> answers;
  SetScriptedLoginDialog([&](LoginDialogView& view) {
    form = view.form;
    selected = view.selected;
    for (const auto& user : view.users) shown.push_back(user.first.ToUTF8());
    EXPECT_TRUE(view.changePasswordHidden);
    EXPECT_FALSE(view.rememberShown);
    answers.push_back(C_LOGIN(VString("Ann"), VString("wrong"), false));
    answers.push_back(C_LOGIN(VString("Nobody"), VString(kAnnPassword), false));
    VString right;
    right.FromUTF8(kAnnPassword);
    answers.push_back(C_LOGIN(VString("Ann"), right, false));
    return true;
  });
  ASSERT_TRUE(Open(Parameters("Ann", "wrong").Get()));
  EXPECT_EQ(form, "PassBootList");
  EXPECT_EQ(shown, (std::vector<std::string>{"Administrator", "Ann", "Bob", "Designer"}));
  ASSERT_GE(selected, 0);
  EXPECT_EQ(shown[size_t(selected)], "Ann");
  EXPECT_EQ(answers, (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(C_LOGIN(VString("Ann"), VString("x"), false), 1);  // no login in progress
  // The login user of the parameters is forgotten once the dialog is validated (nothing remembered).
  VString user, password, digest;
  fDatabase->GetStartupParameters()->GetLoginUser(user, password, digest);
  EXPECT_TRUE(user.IsEmpty() && password.IsEmpty() && digest.IsEmpty());

  // Validated after a refused check, or cancelled: nobody.
  for (bool validate : {true, false}) {
    SetScriptedLoginDialog([&](LoginDialogView&) {
      EXPECT_EQ(C_LOGIN(VString("Ann"), VString("wrong"), false), 2);
      return validate;
    });
    EXPECT_EQ(takepass(fDatabase.Get(), false, Parameters("", "").Get()), kLoginNobody);
    EXPECT_EQ(erreure, kLoginNobody);
  }
}

// The settings' default user: logged in silently without a password, else proposed in a name field
// that cannot be edited; the dialog asked for by the parameters always opens with an empty name.
TEST_F(Login, TheDefaultUser) {
  ASSERT_TRUE(Open(Parameters("Designer", kDesignerPassword).Get()));
  VSecurityManager* security = fDatabase->GetSecurityManager();
  VString name;
  int32_t bob = 0, ann = 0;
  {
    auto user = VRefPtr<VUser>::Adopt(security->FindUserByName(VString("Bob")));
    bob = user->GetID();
    user = VRefPtr<VUser>::Adopt(security->FindUserByName(VString("Ann")));
    ann = user->GetID();
  }
  int dialogs = 0;
  LoginDialogView seen;
  SetScriptedLoginDialog([&](LoginDialogView& view) {
    ++dialogs;
    seen = view;
    return false;
  });
  auto none = Parameters("", "");
  SetUserSetting(SettingsUser::default_user, bob);
  EXPECT_EQ(takepass(fDatabase.Get(), false, none.Get()), kLoginOK);
  EXPECT_EQ(dialogs, 0);
  // Not proposed when the caller says so: the dialog lists the users.
  EXPECT_EQ(takepass(fDatabase.Get(), true, none.Get()), kLoginNobody);
  EXPECT_EQ(std::string(seen.form), "PassBootList");

  SetUserSetting(SettingsUser::default_user, ann);
  SetUserSetting(SettingsUser::can_change_password, 1);
  EXPECT_EQ(takepass(fDatabase.Get(), false, none.Get()), kLoginNobody);
  EXPECT_EQ(std::string(seen.form), "PassBootNoList");
  EXPECT_EQ(seen.userName.ToUTF8(), "Ann");
  EXPECT_FALSE(seen.nameEnterable);
  EXPECT_TRUE(seen.focusOnPassword);
  EXPECT_FALSE(seen.changePasswordHidden);

  fDatabase->GetStartupParameters()->SetOpenLoginDialog(true);
  SetUserSetting(SettingsUser::display_list, 0);
  EXPECT_EQ(takepass(fDatabase.Get(), false, Parameters("Bob", "").Get()), kLoginNobody);
  EXPECT_EQ(std::string(seen.form), "PassBootNoList");
  EXPECT_TRUE(seen.userName.IsEmpty());
  EXPECT_TRUE(seen.nameEnterable);
  EXPECT_EQ(dialogs, 3);
  fDatabase->GetStartupParameters()->SetOpenLoginDialog(false);
}

// Every third failed check of a name in a row waits; a success starts the count again.
TEST_F(Login, RepeatedFailuresAreSlowed) {
  ASSERT_TRUE(Open(Parameters("Designer", kDesignerPassword).Get()));
  SetLoginFailureDelay(400);
  std::vector<bool> slow;
  SetScriptedLoginDialog([&](LoginDialogView&) {
    for (const char* password : {"a", "b", "c", "d"}) {
      auto start = std::chrono::steady_clock::now();
      C_LOGIN(VString("Zed"), VString(password), false);
      slow.push_back(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(400));
    }
    return false;
  });
  // The silent attempt counts too: the dialog's second check is the third failure of the name.
  EXPECT_EQ(takepass(fDatabase.Get(), true, Parameters("Zed", "wrong").Get()), kLoginNobody);
  EXPECT_EQ(slow, (std::vector<bool>{false, true, false, false}));
}

// A database on a server: the password comes from the shortcut of the local favourites named like the
// server (letter case aside); a digest the file holds is not taken.
TEST_F(Login, TheServersShortcutInTheFavouritesGivesThePassword) {
  ASSERT_TRUE(Open(Parameters("Designer", kDesignerPassword).Get()));
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_FavoritesLocal, true, nullptr));
  ASSERT_NE(folder, nullptr);
  const std::string path = folder->GetPath().GetPath().ToUTF8();
  std::ofstream(path + "Other.Q7Link") << "<database_shortcut is_remote=\"true\" user_name=\"Bob\"/>\n";
  std::ofstream(path + "Club Server.Q7Link") << "<database_shortcut is_remote=\"true\" user_name=\"Ann\" password=\""
                                             << kAnnPassword << "\" md5_password=\"AAAA\"/>\n";
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->SetServerToConnect(VString("club server"), VString(), nullptr);
  {
    PassDelegate nameless(fDatabase.Get(), VString(), true);
    EXPECT_EQ(nameless._Login(fDatabase.Get(), parameters.Get()), nullptr);  // no name of its own
  }
  VString user, password, digest;
  parameters->GetLoginUser(user, password, digest);
  EXPECT_EQ(user.ToUTF8(), "Ann");
  EXPECT_EQ(password.ToUTF8(), kAnnPassword);
  EXPECT_TRUE(digest.IsEmpty());
  PassDelegate ann(fDatabase.Get(), VString("Ann"), true);
  auto token = VRefPtr<VSecurityToken>::Adopt(ann._Login(fDatabase.Get(), parameters.Get()));
  EXPECT_NE(token, nullptr);
  std::remove((path + "Other.Q7Link").c_str());
  std::remove((path + "Club Server.Q7Link").c_str());
}
