// Code run through the database object, on a database written to disk by the builder and opened as
// the application database: database methods, project methods by name, a missing method and a
// failing error method; and the design resources as the files hold them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "language/syntax/tokens/method_tokens.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "language/runtime/database_language.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Each test gets a freshly built and opened "Shop" database in its own folder. It has one People
// table, three project methods and database methods 1 and 3. An assertion failing in SetUp stops
// the test before its body runs.
class BuiltDatabase : public testing::Test {
 protected:
  void SetUp() override {
    // The language must be loaded before the builder tokenizes the method texts.
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-built-database");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}, {"Age", kStrataField_Long}}}};
    // Greet sets a global from its first parameter and answers 7. Fails sets <>before, calls a
    // method that does not exist, and would set <>after only if that call went through.
    description.projectMethods = {{"Greet", "<>greeted:=\"hello \"+$1\n$0:=7"},
                                  {"Count_up", "<>count:=<>count+1"},
                                  {"Fails", "<>before:=1\nNo_such_method\n<>after:=1"}};
    // Database method 1 resets <>count and then calls Count_up. After it runs, <>count is 1, not
    // 0.
    description.databaseMethods = {{1, "<>started:=1\n<>count:=0\nCount_up"}, {3, "<>exited:=3"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
  }
  // The database is released before its folder is removed.
  void TearDown() override {
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
};

TEST_F(BuiltDatabase, OpensWithItsListsAndName) {
  VString name;
  fDatabase->GetName(name, false);
  EXPECT_EQ(name, VString("Shop"));
  EXPECT_GT(fDatabase->GetDatabaseMethodID(1), 0);
  EXPECT_GT(fDatabase->GetDatabaseMethodID(3), 0);
  // Number 2 was never given, so its slot holds the 0 that padded the database method list.
  EXPECT_EQ(fDatabase->GetDatabaseMethodID(2), 0);
  EXPECT_EQ(fDatabase->GetDatabaseMethodIndex(fDatabase->GetDatabaseMethodID(3)), 3);
  EXPECT_NE(fDatabase->GetMethodIDFromName(VString("Greet")), -1);
  EXPECT_TRUE(fDatabase->HasAtLeastOneRunnableMethod());
  // No project method here is shared, so none counts as exported.
  EXPECT_FALSE(fDatabase->HasAtLeastOneExportedMethod());
  EXPECT_TRUE(fDatabase->HasAtLeastOneValidTableWithOneField());
  // A new structure's parameters record is of version 22: object notation comes from the settings.
  EXPECT_TRUE(fDatabase->WithDotSyntax());
}

TEST_F(BuiltDatabase, RunsDatabaseMethodsAndProjectMethodsInAProcessContext) {
  VLanguageHarness harness(fDatabase.Get());
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems()[0];
  VDBLanguageContext* context = harness.GetContext();

  // Both database methods answer 0. Method 1 leaves <>count at 1 through its call to Count_up.
  EXPECT_EQ(ExecuteDatabaseMethod(fDatabase.Get(), context, 1, 0, nullptr), 0);
  EXPECT_EQ(harness.Var("<>started"), "1r");
  EXPECT_EQ(harness.Var("<>count"), "1r");
  EXPECT_EQ(ExecuteDatabaseMethod(fDatabase.Get(), context, 3, 0, nullptr), 0);
  EXPECT_EQ(harness.Var("<>exited"), "3r");

  // Numbers outside 1 to 16 and an undefined database method run nothing, answer 0 and clear the
  // context's language error.
  for (int16_t number : {0, 2, 17}) {
    context->SetError(55);
    EXPECT_EQ(ExecuteDatabaseMethod(fDatabase.Get(), context, number, 0, nullptr), 0) << number;
    EXPECT_EQ(context->GetError(), 0) << number;
  }
  // The runs refused above left the counter where method 1 put it.
  EXPECT_EQ(harness.Var("<>count"), "1r");

  EXPECT_EQ(harness.Run("Greet", {}), 0);
  EXPECT_EQ(harness.Result(), "7r");
  // The lowercase name still finds Count_up, so lookup here ignores case. The counter goes from 1
  // to 2.
  EXPECT_EQ(ExecuteRunnableProjectMethod(fDatabase.Get(), context, VString("count_up"), 0, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(harness.Var("<>count"), "2r");
}

TEST_F(BuiltDatabase, AMissingMethodIsErrorMinus10508WithMessage63) {
  VLanguageHarness harness(fDatabase.Get());
  VDBLanguageContext* context = harness.GetContext();
  // The scoped error context collects the error the missing method reports, so its detail can be
  // checked.
  kelp::StErrorContextInstaller errors(false);
  EXPECT_EQ(ExecuteRunnableProjectMethod(fDatabase.Get(), context, VString("Nowhere"), 0, nullptr, nullptr, nullptr, 0, 0),
            -10508);
  EXPECT_EQ(context->GetError(), -10508);
  auto* error = dynamic_cast<VErrorQ7_generic*>(errors.GetContext().GetLast());
  ASSERT_NE(error, nullptr);
  // The error's detail is the name that was asked for, exactly as given.
  EXPECT_EQ(error->GetDetail(), VString("Nowhere"));
  // The action is the text of message 63 ("run a method").
  EXPECT_FALSE(error->GetParameter(VString("action_description")).IsEmpty());
}

TEST_F(BuiltDatabase, AFailingErrorMethodGivesMinus10532) {
  VLanguageHarness harness(fDatabase.Get());
  VDBLanguageContext* context = harness.GetContext();
  kelp::StErrorContextInstaller errors(false);
  // The error method calls a method that does not exist.
  context->SetOnErrorCallback(VString("Fails"));
  context->SetOnErrorCallbackEnabled(true);
  // The failure of the error method is shown on stderr. Its code is checked there rather than in
  // the context.
  testing::internal::CaptureStderr();
  ExecuteOnErrorCallback(fDatabase.Get(), context, 12);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("10532"), std::string::npos) << shown;
  EXPECT_EQ(harness.Var("<>before"), "1r");
  // The line after the failing call never ran, so the variable was never made.
  EXPECT_EQ(harness.Var("<>after"), "missing");
  // The failure does not turn the error callback off.
  EXPECT_TRUE(context->IsOnErrorCallbackEnabled());
}

// What the container wrote is there after the files are closed and opened again, and the engine's
// own view of the table lists the records.
TEST_F(BuiltDatabase, DesignResourcesReadBackAfterReopening) {
  int32_t greet = fDatabase->GetMethodIDFromName(VString("Greet"));
  CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
  ASSERT_NE(container, nullptr);
  const char bytes[] = "kept";
  // A 4-byte resource of type 'TEST' and id 9 is added. Another is removed. Releasing the database
  // then closes the files, so the reopen reads what was written to disk.
  ASSERT_EQ(container->AddResData(bytes, 4, 0x54455354 /* 'TEST' */, 9, nullptr, nullptr, true), 0);
  EXPECT_EQ(container->RemoveResource(0x4C694865 /* 'LiHe' */, 0), 0);
  fDatabase = nullptr;

  std::string problem;
  fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
  ASSERT_TRUE(fDatabase) << problem;
  container = fDatabase->GetResourceManager()->GetDBResFile();
  EXPECT_EQ(container->GetResSize(0x54455354, 9), 4);
  EXPECT_FALSE(container->FindID(0x4C694865, 0));
  // Method ids come from the stored method list, so they are the same after reopening.
  EXPECT_EQ(fDatabase->GetMethodIDFromName(VString("Greet")), greet);
  // error starts at 1, so the check below shows that LoadTokens set it to 0.
  int16_t error = 1;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(fDatabase->LoadTokens(greet, &error));
  EXPECT_TRUE(tokens);
  EXPECT_EQ(error, 0);
  fDatabase = nullptr;

  // The shell command writes sqlite3's count, or its error, into count.txt. atoi then reads the
  // leading number.
  std::string command = "sqlite3 '" + fStructure.GetPath().ToUTF8() +
                        "' \"SELECT count(*) FROM v_Resources WHERE 1\" > '" + fFolder + "/count.txt' 2>&1";
  // The test is skipped when the sqlite3 tool is not installed. The command string is built before
  // this check but run only after it.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string count;
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/count.txt"))));
  ASSERT_EQ(file->GetContent(count), kelp::VE_OK);
  EXPECT_GE(std::atoi(count.c_str()), 8) << count;
}

}  // namespace
