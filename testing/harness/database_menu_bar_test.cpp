// The menu bar of a database written by the builder and opened as the application database, read as
// the data a process shows (titles, items, keys, states), and the settings tags that ResetMenuBar
// takes from the database's user settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "app/shell/database_menus.h"
#include "app/shell/startup_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/vistra/vmenu.h"
#include "process/q7_task.h"
#include "structure/headless_dialogs.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/first_process.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Each test starts from a new folder holding a database named Shop, built with one table People
// that has a 40-character string field. It then begins a first process and opens the structure as
// the application database.
class DatabaseMenuBar : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-database-menu-bar");
    // Config written during the test goes under the test folder, so RemoveFolder in TearDown takes
    // it away too.
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    // An empty path means the builder failed, and the assertion prints the builder's reason from
    // problem.
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    // Dialogs write their text into fDialogs instead of appearing on screen.
    SetHeadlessDialogsOutput(&fDialogs);
    fProcess = process_test::BeginFirstProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    // Errors raised by the open are gathered while this installer is in scope.
    kelp::StErrorContextInstaller errors(false);
    // Adopt takes over the reference that Open returns. The third argument is showErrors, here
    // false. A null result fails the test.
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(
        VQ7Database_application_impl::Open(parameters.Get(), false, false));
    ASSERT_NE(fDatabase, nullptr);
  }
  void TearDown() override {
    // The process's contexts are ended before the database reference is released, the same order
    // quitting uses.
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
    // Menu manager tags are shared state, so tags set by ResetMenuBarTags in one test would
    // otherwise still be present in the next.
    kelp::VMenuManager::ClearTags();
    // Detached before fDialogs, a member, is destroyed.
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VString fDialogs;
};

// RetainMenuBarOfDatabase converts the database's tree menus into a kelp menu bar. Items here
// count from 0, while the tree menus count from 1: tree item 2 of Edit, a separator, becomes item
// 1 here.
TEST_F(DatabaseMenuBar, TheDatabasesBarIsReadAsData) {
  auto bar = VRefPtr<kelp::VMenuBar>::Adopt(RetainMenuBarOfDatabase(fDatabase.Get(), 1));
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> titles;
  // The titles are collected in bar order.
  for (int i = 0; i < bar->CountItems(); ++i) titles.push_back(bar->GetItem(i)->GetTitle().ToUTF8());
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Mode"}));
  kelp::VMenu* edit = bar->GetItem(1)->GetSubMenu();
  ASSERT_NE(edit, nullptr);
  ASSERT_EQ(edit->CountItems(), 9);
  EXPECT_EQ(edit->GetItem(0)->GetTitle().ToUTF8(), "Undo");
  EXPECT_EQ(edit->GetItem(0)->GetCommandID().ToUTF8(), "undo");
  EXPECT_EQ(edit->GetItem(0)->GetShortcut().ToUTF8(), "Z");
  // The key and the command modifier are kept in separate fields, not as a single combined
  // shortcut string.
  EXPECT_EQ(edit->GetItem(0)->GetModifiers(), kelp::kModifierCommand);
  EXPECT_TRUE(edit->GetItem(1)->IsSeparator());
  EXPECT_TRUE(edit->GetItem(5)->GetShortcut().IsEmpty());  // Clear has no key
  EXPECT_TRUE(edit->GetItem(5)->IsEnabled());
  EXPECT_FALSE(edit->GetItem(5)->IsChecked());
  // The lookup searches the whole bar, so it finds the File menu's quit item even though the Edit
  // menu was the one examined above.
  kelp::VMenuItem* quit = bar->GetMenuItemByCommandID(VString("quit"));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->GetTitle().ToUTF8(), "Quit");
  // A bar the database does not have, and no database.
  EXPECT_EQ(RetainMenuBarOfDatabase(fDatabase.Get(), 2), nullptr);
  EXPECT_EQ(RetainMenuBarOfDatabase(nullptr, 1), nullptr);
}

TEST_F(DatabaseMenuBar, TheSettingsTagsFollowTheDatabasesUserSettings) {
  // Item 0 has no tag and item 1 is tagged UserSettings. Rebuild re-evaluates each item's
  // visibility from the manager's current tags, so it has to run after every ResetMenuBarTags
  // call.
  kelp::VMenu settings;
  kelp::VMenuItem structure, user;
  user.SetTag(VString("UserSettings"));
  settings.AppendItem(structure);
  settings.AppendItem(user);

  // With no database, the tags fall back to NoUserSettings, so the UserSettings item is hidden.
  ResetMenuBarTags(nullptr);
  settings.Rebuild();
  EXPECT_TRUE(kelp::VMenuManager::HasTag(VString("NoUserSettings")));
  EXPECT_FALSE(settings.GetItem(1)->IsShown());

  // A freshly built database has no user settings, so it gives the same tag as a null database.
  ASSERT_FALSE(fDatabase->HasUserSettings());
  ResetMenuBarTags(fDatabase.Get());
  EXPECT_TRUE(kelp::VMenuManager::HasTag(VString("NoUserSettings")));

  // An empty user data file settings bag is enough: the database then counts as having user
  // settings, and the tags flip.
  auto dataFileSettings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  fDatabase->SetUserDataFileSettings(dataFileSettings.Get());
  ResetMenuBarTags(fDatabase.Get());
  settings.Rebuild();
  EXPECT_TRUE(kelp::VMenuManager::HasTag(VString("UserSettings")));
  EXPECT_FALSE(kelp::VMenuManager::HasTag(VString("NoUserSettings")));
  EXPECT_FALSE(kelp::VMenuManager::HasTag(VString("SameUserSettingsFile")));
  EXPECT_TRUE(settings.GetItem(0)->IsShown());
  EXPECT_TRUE(settings.GetItem(1)->IsShown());
  // Restores the database to having no user data file settings before TearDown runs.
  fDatabase->SetUserDataFileSettings(nullptr);
}

}  // namespace
