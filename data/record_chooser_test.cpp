// The record chooser: the rows the engine fills, the dialog's data, and the answers of a user played
// by the test.
#include "data/record_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/tree_model.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

enum : int16_t { kName = 1, kNick = 2 };

class RecordChooserTest : public ::testing::Test {
 protected:
  // The fixture has one table, "People", with two string fields that kName and kNick address.
  RecordChooserTest() : fDb({{"People", {{"Name", kStrataField_String, 40}, {"Nick", kStrataField_String, 20}}}}) {}
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fDb.Base()->NewContext());
    fTable = fDb.EngineTable("People");
    // The installed runner plays the user: it records what the dialog shows, then acts on fPick,
    // which is a row number, 0 to cancel, or below 0 to accept with nothing selected.
    SetRecordChooserDialog([this](VRecordChooserDialog& dialog) {
      ++fAsked;
      fSeen = dialog;
      fRows.clear();
      for (int32_t i = 1; i <= dialog.rows->GetChildrenCount(); ++i) fRows.push_back(dialog.rows->GetNthChild(i)->GetText().ToUTF8());
      // Checks that the first row arrives already selected.
      fFirstSelected = VTreeTools::DD_GetFirstSelectedItem(dialog.rows) == dialog.rows->GetNthChild(1);
      if (fPick < 0) {  // accepted through "bok" with no row selected
        VTreeTools::DD_SelectItem(dialog.rows, nullptr);
        dialog.accepted = dialog.ended = true;
        return;
      }
      if (fPick == 0) {  // cancelled
        dialog.ended = true;
        return;
      }
      VTreeTools::DD_SelectItem(dialog.rows, dialog.rows->GetNthChild(fPick));
      // Accepting goes through the event procedure, as a double click on the list would.
      GereTakeFicModalClick(&dialog, nullptr, VString("tRecords"), 13);
    });
  }
  // The runner is uninstalled because it captures this fixture, and no later test should reach it.
  void TearDown() override { SetRecordChooserDialog(nullptr); }

  void Add(const char* name, const char* nick) {
    auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
    record->SetString(kName, VString(name));
    record->SetString(kNick, VString(nick));
    ASSERT_TRUE(record->Save());
  }
  VRefPtr<CStrataSelection> All() {
    return VRefPtr<CStrataSelection>::Adopt(fTable->SelectAllRecords(fContext.Get()));
  }
  // The answer of the chooser over all records: "chosen,position".
  std::string Choose(int32_t pick, int16_t second = kNick) {
    fPick = pick;
    int64_t position = -1;
    // position starts at -1, so the answer shows whether the chooser overwrote it.
    bool chosen = ChooseRecordInSelection(fContext.Get(), All().Get(), kName, second, nullptr, &position);
    return std::to_string(chosen) + "," + std::to_string(position);
  }

  structure_test::TestDatabase fDb;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<CStrataTable> fTable;
  int32_t fPick = 0;
  int fAsked = 0;
  VRecordChooserDialog fSeen;
  std::vector<std::string> fRows;
  bool fFirstSelected = false;
};

}  // namespace

TEST_F(RecordChooserTest, RowsAndAnswers) {
  Add("Ann", "A");
  Add("Bob", "");
  Add("Cy", "C");
  // Picking row 3 gives its record's position, 3, in the selection.
  EXPECT_EQ(Choose(3), "1,3");
  EXPECT_EQ(fRows, (std::vector<std::string>{"Ann  (A)", "Bob", "Cy  (C)"}));
  EXPECT_EQ(fSeen.title.ToUTF8(), "People");
  EXPECT_EQ(fSeen.count.ToUTF8(), "3");
  EXPECT_TRUE(fSeen.warning.IsEmpty());
  EXPECT_TRUE(fFirstSelected);

  // With choiceField 0, each row shows the name alone.
  EXPECT_EQ(Choose(2, 0), "1,2");  // one field: its text alone
  EXPECT_EQ(fRows, (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(Choose(0), "0,0");   // cancelled
  // Accepting with nothing selected still answers true, with position 0.
  EXPECT_EQ(Choose(-1), "1,0");  // accepted with no row selected
  EXPECT_EQ(fAsked, 4);

  // Without a dialog, or with nothing to list, nothing is asked or chosen.
  SetRecordChooserDialog(nullptr);
  // Without a runner the chooser answers false before any dialog is run, so fAsked stays at 4.
  EXPECT_EQ(Choose(1), "0,0");
  EXPECT_EQ(fAsked, 4);
}

TEST_F(RecordChooserTest, EmptySelectionAsksNothing) {
  // The empty table lists no rows, so the runner is never called.
  EXPECT_EQ(Choose(1), "0,0");
  EXPECT_EQ(fAsked, 0);
  int64_t position = -1;
  EXPECT_FALSE(ChooseRecordInSelection(fContext.Get(), nullptr, kName, 0, nullptr, &position));
  EXPECT_EQ(position, 0);
}

TEST_F(RecordChooserTest, ListsAtMostAThousandRecords) {
  for (int i = 1; i <= 1000; ++i) Add(std::to_string(i).c_str(), "");
  // Exactly 1000 records fit within the limit, so no warning is set.
  EXPECT_EQ(Choose(1000), "1,1000");
  EXPECT_EQ(fRows.size(), 1000u);
  EXPECT_TRUE(fSeen.warning.IsEmpty());
  for (int i = 1001; i <= 1500; ++i) Add(std::to_string(i).c_str(), "");
  // With 1500 records only 1000 rows are listed, but count shows the full number and the warning
  // is set.
  EXPECT_EQ(Choose(1000), "1,1000");
  EXPECT_EQ(fRows.size(), 1000u);
  EXPECT_EQ(fSeen.count.ToUTF8(), "1500");
  EXPECT_FALSE(fSeen.warning.IsEmpty());
}

TEST(RecordChooserCollection, OnlyFillingIsSupported) {
  auto tree = VRefPtr<VTree>::Adopt(new VTree(nullptr));
  // With null fields there is no second column, so each row is complete after column 1.
  VCollectionRecordChooser one(tree.Get(), nullptr, nullptr);
  EXPECT_EQ(one.GetNumberOfColumns(), 1);
  EXPECT_EQ(one.SetCollectionSize(5), kelp::VE_OK);
  EXPECT_EQ(one.GetCollectionSize(), 0);
  const kelp::VValueSingle* value = nullptr;
  bool owned = true;
  EXPECT_EQ(one.GetNthElement(1, 1, value, owned), kelp::VE_UNIMPLEMENTED);
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(owned);
  EXPECT_EQ(one.AddOneElement(1, kelp::VLong(1)), kelp::VE_UNIMPLEMENTED);
  EXPECT_EQ(tree->GetChildrenCount(), 0);
  // A number shows as the language shows it.
  EXPECT_EQ(one.SetNthElement(7, 1, kelp::VLong(42)), kelp::VE_OK);
  ASSERT_EQ(tree->GetChildrenCount(), 1);
  EXPECT_EQ(tree->GetNthChild(1)->GetText().ToUTF8(), "42");
  EXPECT_EQ(tree->GetNthChild(1)->GetItemRef(), 7);

  VRecordChooserDialog dialog;
  // A single click on the list and a double-click code on another variable both leave the dialog
  // open.
  for (auto [variable, code] : {std::pair<const char*, int32_t>{"tRecords", 1}, {"bok", 13}}) {
    EXPECT_EQ(GereTakeFicModalClick(&dialog, nullptr, VString(variable), code), 0);
    EXPECT_FALSE(dialog.ended);
  }
  // A default dialog has no rows, so accepting is disabled.
  EXPECT_FALSE(dialog.IsAcceptEnabled());
}
