// The structure services of the design windows on a database the builder wrote and the program
// opened: a table's default forms chosen from the detail heights of its visible forms and made the
// process's current forms, the window operations finding nothing to save or close without a
// display, and the answers about the open database.
#include "design/explorer/design_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/shell/application_database.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "ui/window_manager.h"

namespace {

using kelp::VRefPtr;

class DesignWindows : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-design-windows");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}},
                          {"Items", {{"Code", kStrataField_Long, 0}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    VDBLanguageContext::SetCurrent(fHarness->GetContext());
  }
  void TearDown() override {
    VDBLanguageContext::SetCurrent(nullptr);
    SetDesignWindowsHost(DesignWindowsHost());
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }
  // Appends a form of that detail height to the table's list; its id.
  int32_t AddForm(VStrataTableProxy* table, const char* name, int16_t height, bool visible = true) {
    VFormList* list = fDatabase->GetTableFormList(table);
    rform record{};
    record.name[0] = uint8_t(std::strlen(name));
    std::memcpy(record.name + 1, name, record.name[0]);
    record.formID = ++fNextFormID;
    record.trashed = visible ? 0 : 1;
    record.lineArray[1] = 20;
    record.lineArray[2] = int16_t(20 + height);
    EXPECT_TRUE(list->AddFormWithLegacyInfo(record.formID, record, nullptr));
    return record.formID;
  }
  VDBTableContext* TableContext(VStrataTableProxy* table) {
    return fHarness->GetContext()->GetBaseContext()->GetTableContext(table, true);
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  int32_t fNextFormID = 9000;
};

TEST_F(DesignWindows, DefaultFormsComeFromTheDetailHeightsOfVisibleForms) {
  VStrataTableProxy* people = fDatabase->GetCritHandle(1);
  ASSERT_NE(people, nullptr);
  AddForm(people, "Medium", 100);
  const int32_t tall = AddForm(people, "Tall", 300);
  const int32_t shortForm = AddForm(people, "Short", 50);
  AddForm(people, "Hidden tall", 500, false);
  AddForm(people, "Hidden short", 10, false);
  AddForm(people, "Also tall", 300);   // the first of the tallest wins
  desalter(people);
  VFormList* list = fDatabase->GetTableFormList(people);
  EXPECT_EQ(list->GetDefaultOutputFormID(), tall);
  EXPECT_EQ(list->GetDefaultInputFormID(), shortForm);
  EXPECT_EQ(TableContext(people)->GetOutputForm().GetFormNumber(), tall);
  EXPECT_EQ(TableContext(people)->GetInputForm().GetFormNumber(), shortForm);

  // Defaults that exist are kept.
  AddForm(people, "Tiny", 5);
  desalter(people);
  EXPECT_EQ(list->GetDefaultInputFormID(), shortForm);
}

TEST_F(DesignWindows, OnlyHiddenFormsLeaveNoDefault) {
  VStrataTableProxy* items = fDatabase->GetCritHandle(2);
  ASSERT_NE(items, nullptr);
  AddForm(items, "Hidden", 100, false);
  TableContext(items)->GetOutputForm().UseFormByResourceID(77, nullptr);
  desalter(items);
  VFormList* list = fDatabase->GetTableFormList(items);
  EXPECT_EQ(list->GetDefaultOutputFormID(), 0);
  EXPECT_EQ(list->GetDefaultInputFormID(), 0);
  EXPECT_EQ(TableContext(items)->GetOutputForm().GetFormNumber(), 0);
  // saveallwind gives every table its defaults, and finds no window to save.
  AddForm(items, "Shown", 40);
  saveallwind();
  EXPECT_NE(list->GetDefaultOutputFormID(), 0);
}

TEST_F(DesignWindows, WindowsAndAnswersWithoutADisplay) {
  // Nothing is open to find or close.
  EXPECT_EQ(FindFormEditorByID(fDatabase.Get(), 1), nullptr);
  EXPECT_EQ(FindMethodEditorByID(fDatabase.Get(), 1), nullptr);
  closeallwind();
  keepallwind();
  // The answers about the open database.
  EXPECT_TRUE(IsCompilerAllowed());
  EXPECT_FALSE(ShouldOpenDatabaseInCompiledMode(fDatabase.Get())) << "a database of source only";
  EXPECT_FALSE(ShouldOpenDatabaseInCompiledMode(nullptr));
  EXPECT_FALSE(structure(false));
  DesignWindowsHost host;
  host.hasDesignProcess = [] { return true; };
  SetDesignWindowsHost(host);
  EXPECT_TRUE(structure(false));
}

}  // namespace
