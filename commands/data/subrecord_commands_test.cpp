// The subrecord commands run from method text on the data commands' test database: People records
// whose Children subtable holds subrecords, saved with their master and read back.
#include "commands/data/subrecord_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/q7_database.h"
#include "data/table_context.h"
#include "language/harness/record_test_database.h"
#include "structure/form_list.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"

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
    SetSubRecordEntryLoop(nullptr);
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

}  // namespace
