// The subrecord commands run from method text on the data commands' test database: People records
// whose Children subtable holds subrecords, saved with their master and read back.
#include "commands/data/subrecord_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "forms/runtime/record_loops.h"
#include "language/runtime/language_context.h"
#include "structure/form_list.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

struct Case {
  const char* text;
  const char* expected;
};

class SubrecordCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override {
    SetScriptedRecordLoop(nullptr);
    fData.reset();
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  // Ann with the children Kim (5), Lou (9) and Max (3), then Bob without children; both saved, the
  // selection both of them, none loaded.
  void AddFamilies() {
    ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\n"
                  "Create subrecord([People]Children)\n[People]Children'First:=\"Kim\"\n[People]Children'Age:=5\n"
                  "Create subrecord([People]Children)\n[People]Children'First:=\"Lou\"\n[People]Children'Age:=9\n"
                  "Create subrecord([People]Children)\n[People]Children'First:=\"Max\"\n[People]Children'Age:=3\n"
                  "Save current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Bob\"\nSave current record([People])\n"
                  "Select all records([People])\nGo to selection position([People];0)\n"
                  "$0:=Count table records([People])"),
              "2 | none");
  }
  // The text that loads Ann and selects every child of hers, then text.
  static std::string Ann(const std::string& text) {
    return "Go to first record([People])\nSelect all subrecords([People]Children)\n" + text;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

TEST_F(SubrecordCommands, WithoutMasterRecord) {
  AddFamilies();
  RunCases({
      {"$0:=Count subrecords([People]Children)", "0 | none"},
      {"$0:=Past last subrecord([People]Children)", "true | none"},
      {"$0:=Before first subrecord([People]Children)", "true | none"},
      {"Go to first subrecord([People]Children)\nGo to next subrecord([People]Children)\n"
       "Select all subrecords([People]Children)\n$0:=Count subrecords([People]Children)",
       "0 | none"},
      {"Apply formula to subrecords([People]Children;[People]Children'Age:=1)\n$0:=OK", "0 | none"},
      {"OK:=1\nSearch subrecords by formula([People]Children;[People]Children'Age>1)\n$0:=OK", "0 | none"},
      // A master without subrecords.
      {"Go to last record([People])\n$0:=Count subrecords([People]Children)", "0 | none"},
      {"Go to last record([People])\n$0:=Past last subrecord([People]Children)", "true | none"},
      // Not a subtable field: 6.
      {"$0:=Count subrecords([People]Name)", "undefined | 6"},
  });
}

TEST_F(SubrecordCommands, Navigation) {
  AddFamilies();
  RunCases({
      {Ann("$0:=Count subrecords([People]Children)").c_str(), "3 | none"},
      {Ann("$0:=[People]Children'First").c_str(), "'Kim' | none"},
      {Ann("Go to next subrecord([People]Children)\n$0:=[People]Children'First").c_str(), "'Lou' | none"},
      {Ann("Go to last subrecord([People]Children)\n$0:=[People]Children'First").c_str(), "'Max' | none"},
      {Ann("Go to last subrecord([People]Children)\nGo to previous subrecord([People]Children)\n"
           "$0:=[People]Children'First")
           .c_str(),
       "'Lou' | none"},
      {Ann("Go to last subrecord([People]Children)\nGo to next subrecord([People]Children)\n"
           "$0:=Past last subrecord([People]Children)")
           .c_str(),
       "true | none"},
      {Ann("Go to first subrecord([People]Children)\nGo to previous subrecord([People]Children)\n"
           "$0:=Before first subrecord([People]Children)")
           .c_str(),
       "true | none"},
      {Ann("$0:=Past last subrecord([People]Children) | Before first subrecord([People]Children)").c_str(),
       "false | none"},
      // A loop over the subrecords.
      {Ann("$t:=\"\"\nWhile (Logical not(Past last subrecord([People]Children)))\n$t:=$t+[People]Children'First\n"
           "Go to next subrecord([People]Children)\nEnd while\n$0:=$t")
           .c_str(),
       "'KimLouMax' | none"},
  });
}

// The rows of the subrecords' table in the data file, as the sqlite3 tool reads them.
std::string SubrecordRows(record_test::RecordTestDatabase& data) {
  data.Flush();
  auto table = data.Db().EngineTable("People_Children");
  std::string sql = "SELECT count(*) FROM \\\"" + table_context_test::SQLiteName("t_", table->GetUUID()) + "\\\";";
  return strata_test::RunSQLite(data.Db().DataPath(), sql);
}

TEST_F(SubrecordCommands, ChangesAreSavedWithTheMaster) {
  AddFamilies();
  EXPECT_EQ(SubrecordRows(*fData), "3\n");
  RunCases({
      // Created, then the master saved: the subrecord is there when the master is loaded again.
      {Ann("Create subrecord([People]Children)\n[People]Children'First:=\"Ned\"\n"
           "$0:=Value to text(Count subrecords([People]Children))+[People]Children'First\n"
           "Save current record([People])")
           .c_str(),
       "'4Ned' | none"},
      {Ann("Go to last subrecord([People]Children)\n$0:=Value to text(Count subrecords([People]Children))+"
           "[People]Children'First")
           .c_str(),
       "'4Ned' | none"},
      // Deleted: the subselection is emptied; saved, one subrecord less.
      {Ann("Go to last subrecord([People]Children)\nDelete subrecord([People]Children)\n"
           "$0:=Count subrecords([People]Children)\nSave current record([People])")
           .c_str(),
       "0 | none"},
      {Ann("$0:=Count subrecords([People]Children)").c_str(), "3 | none"},
      // A master left without saving keeps its subrecords as they were.
      {Ann("Create subrecord([People]Children)\nCreate subrecord([People]Children)\n"
           "Go to last record([People])\nGo to first record([People])\n"
           "Select all subrecords([People]Children)\n$0:=Count subrecords([People]Children)")
           .c_str(),
       "3 | none"},
      // Bob's first subrecord.
      {"Go to last record([People])\nCreate subrecord([People]Children)\n[People]Children'First:=\"Oz\"\n"
       "Save current record([People])\nGo to first record([People])\nGo to last record([People])\n"
       "Go to first subrecord([People]Children)\n$0:=Value to text(Count subrecords([People]Children))+[People]Children'First",
       "'1Oz' | none"},
  });
  EXPECT_EQ(SubrecordRows(*fData), "4\n");
}

TEST_F(SubrecordCommands, FormulasAndSearches) {
  AddFamilies();
  RunCases({
      // 73: every subrecord of the subselection; saved with the master.
      {Ann("Apply formula to subrecords([People]Children;[People]Children'Age:=[People]Children'Age+10)\n"
           "$0:=OK\nSave current record([People])")
           .c_str(),
       "1 | none"},
      {Ann("$0:=Sum of values([People]Children'Age)").c_str(), "47r | none"},
      // 108: the matching subrecords become the subselection, the first one current.
      {Ann("Search subrecords by formula([People]Children;[People]Children'Age>14)\n"
           "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))+[People]Children'First")
           .c_str(),
       "'12Kim' | none"},
      {Ann("Search subrecords by formula([People]Children;[People]Children'Age>14)\n"
           "Go to next subrecord([People]Children)\n$0:=[People]Children'First")
           .c_str(),
       "'Lou' | none"},
      // 73 after 108 changes only the subselection.
      {Ann("Search subrecords by formula([People]Children;[People]Children'First=\"Max\")\n"
           "Apply formula to subrecords([People]Children;[People]Children'Age:=0)\n"
           "Select all subrecords([People]Children)\n$0:=Sum of values([People]Children'Age)")
           .c_str(),
       "34r | none"},
      // None matches: an empty subselection.
      {Ann("Search subrecords by formula([People]Children;[People]Children'Age>99)\n"
           "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))")
           .c_str(),
       "'10' | none"},
      // A query setting of the process does not reach the subselection: 108 always starts afresh.
      {Ann("Set search limit(1)\nSearch subrecords by formula([People]Children;[People]Children'Age>-1)\n"
           "Set search limit(0)\n$0:=Count subrecords([People]Children)")
           .c_str(),
       "3 | none"},
  });
}

TEST_F(SubrecordCommands, Sorts) {
  AddFamilies();
  const std::string names =
      "$t:=\"\"\nWhile (Logical not(Past last subrecord([People]Children)))\n$t:=$t+[People]Children'First\n"
      "Go to next subrecord([People]Children)\nEnd while\n$0:=$t";
  RunCases({
      {Ann("Sort subrecords([People]Children;[People]Children'Age;>)\n" + names).c_str(), "'MaxKimLou' | none"},
      {Ann("Sort subrecords([People]Children;[People]Children'Age;<)\n" + names).c_str(), "'LouKimMax' | none"},
      {Ann("Go to last subrecord([People]Children)\nSort subrecords([People]Children;[People]Children'First;<)\n"
           "$0:=[People]Children'First")
           .c_str(),
       "'Max' | none"},
      // A field of the master table: 22, the order kept and the subrecord still current.
      {Ann("Go to next subrecord([People]Children)\nSort subrecords([People]Children;[People]Name;>)\n"
           "$0:=[People]Children'First")
           .c_str(),
       "'Lou' | 22"},
      {Ann("Sort subrecords([People]Children;[People]Children'Age;>;[People]Name;>)\n" + names).c_str(),
       "'KimLouMax' | 22"},
      // Sorted after a search: only the subselection.
      {Ann("Search subrecords by formula([People]Children;[People]Children'Age>4)\n"
           "Sort subrecords([People]Children;[People]Children'Age;<)\n" + names)
           .c_str(),
       "'LouKim' | none"},
  });
}

TEST_F(SubrecordCommands, SubtableKey) {
  AddFamilies();
  RunCases({
      // The subtable's key is the master record's number: Ann 0, Bob 1.
      {"Go to first record([People])\n$0:=Get subtable key([People]Children)", "0 | none"},
      {"Go to last record([People])\n$0:=Get subtable key([People]Children)", "1 | none"},
      // Integer fields answer their value.
      {"Go to last record([People])\n[People]Count:=42\n$0:=Get subtable key([People]Count)", "42 | none"},
      {"Go to last record([People])\n[People]Big:=7\n$0:=Get subtable key([People]Big)", "7 | none"},
      // Any other field: 6 and 0.
      {"Go to first record([People])\n$k:=-1\n$k:=Get subtable key([People]Notes)\n$0:=$k", "-1r | 6"},
      {"Go to first record([People])\n$k:=-1\n$k:=Get subtable key([People]Name)\n$0:=$k", "-1r | 6"},
      // No current record: 0.
      {"Go to selection position([People];0)\n$0:=Get subtable key([People]Children)", "0 | none"},
  });
}

class SubrecordEntry : public SubrecordCommands {
 protected:
  void SetUp() override {
    SubrecordCommands::SetUp();
    VQ7Database* database = fData->Harness().GetDatabase();
    int32_t projectID = 0;
    std::vector<int32_t> tableIDs;
    database->OpenFormLists(projectID, tableIDs);
    VFormList* forms = database->GetTableFormList(fData->Db().Table("People"));
    ASSERT_NE(forms, nullptr);
    ASSERT_TRUE(forms->AddFormWithLegacyInfo(31, Record("Child", VSecurityManager::EVERYONE), nullptr));
    ASSERT_TRUE(forms->AddFormWithLegacyInfo(32, Record("Secret", 15005), nullptr));
    AddFamilies();
    // The entry loop accepts or cancels as the test says, after filling the subrecord as a user would.
    SetScriptedRecordLoop([this](const RecordLoopTurn& turn) {
      ++fEntries;
      EXPECT_EQ(turn.kind, RecordLoopTurn::kRecordLoop);
      EXPECT_TRUE(turn.subrecordForm);
      EXPECT_TRUE(turn.modifyMode);
      EXPECT_EQ(turn.recordNumber, kNewRecordNumber);
      VDBTableContext* subtable = fData->Harness().GetContext()->GetBaseContext()->GetTableContext(turn.table, false);
      EXPECT_NE(subtable, nullptr);
      if (!subtable) return false;
      EXPECT_EQ(turn.tableNumber, subtable->GetTableNumber());
      fNoStar = turn.withScrollBars;
      fFormID = subtable->GetInputForm().GetFormNumber();
      fLoadedInLoop = subtable->IsCurrentRecordLoaded();
      if (!fText.empty()) {
        EXPECT_EQ(Run(fText), "undefined | none");
      }
      return fAccept;
    });
  }

  static rform Record(const char* name, int32_t group) {
    rform record;
    std::memset(&record, 0, sizeof record);
    record.name[0] = uint8_t(std::strlen(name));
    std::memcpy(record.name + 1, name, record.name[0]);
    record.codepass = group;
    return record;
  }

  bool fAccept = false;
  std::string fText;  // run inside the loop
  int fEntries = 0;
  bool fNoStar = false;
  int32_t fFormID = 0;
  bool fLoadedInLoop = false;
};

TEST_F(SubrecordEntry, NewSubrecordAcceptedOrCancelled) {
  const std::string names =
      "Select all subrecords([People]Children)\n$t:=\"\"\n"
      "While (Logical not(Past last subrecord([People]Children)))\n$t:=$t+[People]Children'First\n"
      "Go to next subrecord([People]Children)\nEnd while\n$0:=$t";
  fText = "[People]Children'First:=\"Ned\"";
  // Cancelled: the subselection as before, the subrecord that was current still current.
  EXPECT_EQ(Run(Ann("Go to next subrecord([People]Children)\nOK:=1\n"
                    "Enter new subrecord([People]Children;\"Child\")\n"
                    "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))+[People]Children'First")),
            "'03Lou' | none");
  EXPECT_EQ(fEntries, 1);
  EXPECT_EQ(fFormID, 31);
  EXPECT_TRUE(fNoStar);
  EXPECT_TRUE(fLoadedInLoop);
  EXPECT_EQ(Run("Save current record([People])\nGo to last record([People])\nGo to first record([People])\n" + names),
            "'KimLouMax' | none");
  // Accepted: the new subrecord is kept, and saved with its master.
  fAccept = true;
  EXPECT_EQ(Run(Ann("Enter new subrecord([People]Children;\"Child\";*)\n"
                    "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))+[People]Children'First")),
            "'14Ned' | none");
  EXPECT_FALSE(fNoStar);
  EXPECT_EQ(Run("Save current record([People])\nGo to last record([People])\nGo to first record([People])\n" + names),
            "'KimLouMaxNed' | none");
  // A master without subrecords: cancelled leaves none.
  fAccept = false;
  EXPECT_EQ(Run("Go to last record([People])\nEnter new subrecord([People]Children;\"Child\")\n"
                "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))"),
            "'00' | none");
  // No window to show the form in: -9909, and the new subrecord is taken out again.
  SetScriptedRecordLoop(nullptr);
  EXPECT_EQ(Run(Ann("OK:=1\nEnter new subrecord([People]Children;\"Child\")\n"
                    "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))")),
            "'04' | -9909");
}

TEST_F(SubrecordEntry, EditCurrentSubrecord) {
  fText = "[People]Children'Age:=[People]Children'Age+1";
  fAccept = true;
  EXPECT_EQ(Run(Ann("Edit current subrecord([People]Children;\"Child\")\n$0:=OK")), "1 | none");
  EXPECT_EQ(fEntries, 1);
  EXPECT_EQ(Run(Ann("$0:=[People]Children'Age")), "6 | none");
  fAccept = false;
  EXPECT_EQ(Run(Ann("OK:=1\nEdit current subrecord([People]Children;\"Child\")\n$0:=OK")), "0 | none");
  // No subrecord loaded: OK 0 without the form.
  fEntries = 0;
  EXPECT_EQ(Run("Go to last record([People])\nOK:=1\nEdit current subrecord([People]Children;\"Child\")\n$0:=OK"),
            "0 | none");
  EXPECT_EQ(fEntries, 0);
}

TEST_F(SubrecordEntry, FormsThatCannotBeUsed) {
  fAccept = true;
  RunCases({
      // No such form of the subtable: 81, nothing created.
      {Ann("OK:=1\nEnter new subrecord([People]Children;\"Nothing\")\n"
           "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))")
           .c_str(),
       "'03' | 81"},
      {Ann("OK:=1\nEdit current subrecord([People]Children;\"Nothing\")\n$0:=OK").c_str(), "0 | 81"},
      // Without master record.
      {"Go to selection position([People];0)\nOK:=1\nEnter new subrecord([People]Children;\"Child\")\n$0:=OK",
       "0 | none"},
  });
  EXPECT_EQ(fEntries, 0);
  // A form the user may not use: the alert, OK 0 and nothing created.
  VSecurityManager* manager = fData->Harness().GetDatabase()->OpenSecurityManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->ChangeUserPassword(1, kelp::VString("designer-pw")));
  EXPECT_EQ(Run(Ann("OK:=1\nEnter new subrecord([People]Children;\"Secret\")\n"
                    "$0:=Value to text(OK)+Value to text(Count subrecords([People]Children))")),
            "'03' | -9991");  // 55545 in 16 bits
  EXPECT_EQ(fEntries, 0);
}

}  // namespace
