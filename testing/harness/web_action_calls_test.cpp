// Action calls outside a web request (the method the path names, its text parameter, the refusals
// with their comment), and the web authentication rules of the settings with and without the
// program's passwords, on a database with users written by the builder.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/application_database.h"
#include "app/shell/login.h"
#include "language/runtime/language_context.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vfile.h"
#include "structure/security_token.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/action_calls.h"
#include "web/web_settings.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class WebActionCalls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-web-action-calls");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    description.projectMethods = {
        {"Echo", "<>echoed:=$1\n$0:=\"[\"+$1+\"]\"", false, true},
        {"Number", "$0:=2.5", false, true},
        {"Hidden", "<>hidden:=1\n$0:=\"no\"", false, false},
        {"Broken", "<>broken:=1\nt:=\"a\"\nr:=t-1", false, true},
    };
    description.users = {{"Designer", "design"}, {"bob", "secret"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    // The database asks for a login: the Designer's, scripted.
    SetScriptedLoginDialog([](LoginDialogView&) { return C_LOGIN(VString("Designer"), VString("design"), false) == 0; });
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    SetScriptedLoginDialog(nullptr);
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
  }
  void TearDown() override {
    VWebSettings& settings = VWebSettings::Get();
    settings.SetAuthentificationMethod(eWebAuthNone);
    settings.SetUseQ7Passwords(false);
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  std::string Call(const std::string& path, int16_t* result = nullptr) {
    VString text;
    int16_t code = CallQ7Action(fHarness->GetContext(), VString(path), nullptr, nullptr, &text, nullptr);
    if (result) *result = code;
    return text.ToUTF8();
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

TEST_F(WebActionCalls, RunsTheMethodOfThePathWithTheRestAsItsParameter) {
  struct Case {
    const char* path;
    int16_t result;
    const char* text;
  } cases[] = {
      {"/a/Echo/x/y?z=1", 0, "[/x/y?z=1]"},
      {"/a/Echo?z=1", 0, "[?z=1]"},
      {"/a/Echo", 0, "[]"},
      {"Q7ACTION/Echo/p", 0, "[/p]"},  // an action tag's text
      {"/a/Number", 0, "2.5"},
      {"/a/", -43, ""},  // no method name: refused without a comment
      {"/a", -43, ""},
  };
  for (const Case& test : cases) {
    int16_t result = 1;
    EXPECT_EQ(Call(test.path, &result), test.text) << test.path;
    EXPECT_EQ(result, test.result) << test.path;
  }
}

TEST_F(WebActionCalls, RefusedAndFailingMethodsLeaveAComment) {
  int16_t result = 0;
  // Not offered to the web: never runs.
  std::string text = Call("/a/Hidden", &result);
  EXPECT_EQ(result, -43);
  EXPECT_EQ(text.rfind("<!--/a/Hidden--> : ", 0), 0u) << text;
  EXPECT_EQ(fHarness->Var("<>hidden"), "missing");
  // "@" in the name is refused even for a method that exists.
  text = Call("/a/Echo@x", &result);
  EXPECT_EQ(result, -43);
  EXPECT_EQ(text.rfind("<!--/a/Echo@x--> : ", 0), 0u) << text;
  EXPECT_EQ(Call("/a/Missing", &result).rfind("<!--/a/Missing--> : ", 0), 0u);
  // A method raising an error: its part of the work is done, the comment names the error.
  fHarness->GetContext()->SetOnErrorCallback(VString());
  text = Call("/a/Broken", &result);
  EXPECT_EQ(text.rfind("<!--/a/Broken--> : ", 0), 0u) << text;
  EXPECT_EQ(fHarness->Var("<>broken"), "1r");
  fHarness->GetContext()->SetError(0);
}

TEST_F(WebActionCalls, AuthenticationFollowsTheSettings) {
  VWebSettings& settings = VWebSettings::Get();
  struct Case {
    EWebAuthentificationMethod method;
    bool programPasswords;
    const char* user;
    const char* password;
    bool accepted;
    bool withToken;
  } cases[] = {
      // No web authentication: names and passwords are ignored; the generic web user (none) runs.
      {eWebAuthNone, false, "bob", "wrong", true, false},
      {eWebAuthNone, true, "", "", true, false},
      // The program's passwords: a right password is accepted with the user's token.
      {eWebAuthBasic, true, "bob", "secret", true, true},
      {eWebAuthBasic, true, "bob", "wrong", false, false},
      {eWebAuthBasic, true, "nobody", "x", false, false},
      // No user name and no On Web Authentication: refused.
      {eWebAuthBasic, true, "", "", false, false},
      {eWebAuthBasic, false, "", "", false, false},
      // Without the program's passwords (or with digest, where the program does not see them) only
      // On Web Authentication could accept: there is none.
      {eWebAuthBasic, false, "bob", "secret", false, false},
      {eWebAuthDigest, true, "bob", "secret", false, false},
  };
  for (const Case& test : cases) {
    settings.SetAuthentificationMethod(test.method);
    settings.SetUseQ7Passwords(test.programPasswords);
    int32_t count = 0;
    std::unique_ptr<VLanguageParameterList> parameters = PrepareWebMethParams(fHarness->GetContext(), VString("/a/Echo"), count);
    EXPECT_EQ(count, 6);
    VSecurityToken* token = nullptr;
    bool accepted = CallWebAuthentification(fHarness->GetContext(), VString(test.user), VString(test.password),
                                            *parameters, count, &token);
    std::string label = std::to_string(test.method) + (test.programPasswords ? "+passwords " : " ") + test.user + "/" + test.password;
    EXPECT_EQ(accepted, test.accepted) << label;
    EXPECT_EQ(token != nullptr, test.withToken) << label;
    if (token) token->Release();
  }
}

}  // namespace
