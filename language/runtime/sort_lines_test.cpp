// Sort lines: field and formula keys, insert positions, formulas that are one field, copies that own
// their formulas, and the formula and field answers of the readers.
#include "language/runtime/sort_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/os/handles.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using structure_test::TestDatabase;

// The tests use People's field numbers directly, in declaration order: 1 Name, 2 Age, 3 Photo
// (picture), 4 Notes (BLOB), 5 Kids (subtable), 6 Data (object), 7 Memo (text).
class SortLinesTest : public ::testing::Test {
 protected:
  SortLinesTest()
      : fDb({{"People",
              {{"Name", kStrataField_String, 40},
               {"Age", kStrataField_Long},
               {"Photo", kStrataField_Picture},
               {"Notes", kStrataField_Blob},
               {"Kids", kStrataField_SubTable, 0, "People_Kids"},
               {"Data", kStrataField_Object},
               {"Memo", kStrataField_Text}}},
             {"People_Kids", {{"Master", kStrataField_SubTableKey}, {"First", kStrataField_String, 20}}}}) {}

  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fPeople = fDb.Table("People");
    ASSERT_NE(fPeople, nullptr);
    // This count is compared in TearDown, so each test also checks that every handle given to
    // AddFormula or SetNthFormula and every copy taken out was disposed.
    fHandles = os::LiveHandleCount();
  }
  void TearDown() override { EXPECT_EQ(os::LiveHandleCount(), fHandles) << "handles leaked"; }

  int16_t TableNo() const { return fPeople->GetTableNumber(); }
  // A formula of one field of People.
  calcrec** FieldFormula(int16_t field) const {
    VQ7FormulaBuilder builder;
    EXPECT_TRUE(builder.PutField(TableNo(), field));
    return builder.Create();
  }
  // A formula that is more than one field: field + 1.
  calcrec** ExpressionFormula(int16_t field) const {
    VQ7FormulaBuilder builder;
    EXPECT_TRUE(builder.PutField(TableNo(), field));
    EXPECT_TRUE(builder.PutOperation(1));
    EXPECT_TRUE(builder.PutConstant(1.0));
    return builder.Create();
  }

  // Builds and disposes an expression on Age to learn its token length, the reference that stored
  // and returned formulas are compared against.
  int32_t ExpressionLength() const {
    calcrec** formula = ExpressionFormula(2);
    int32_t length = GetTokenLineLength(formula);
    DisposeFormula(formula);
    return length;
  }

  TestDatabase fDb;
  VStrataTableProxy* fPeople = nullptr;
  int64_t fHandles = 0;
};

// The field numbers of the keys, 0 for a formula key.
std::vector<int16_t> Fields(const VSortLines& lines) {
  std::vector<int16_t> fields;
  for (int32_t i = 1; i <= lines.Count(); ++i) {
    VStrataTableProxy* table = nullptr;
    // The field starts at -1 so that the 0 written for a formula key can be told from an output
    // left unwritten.
    int16_t field = -1;
    calcrec** formula = nullptr;
    bool ascending = false;
    kelp::VString text;
    lines.GetNth(i, &table, &field, &formula, &ascending, &text);
    fields.push_back(field);
  }
  return fields;
}

TEST_F(SortLinesTest, AddFieldRefusesUnsortableFieldsAndKeepsTheLines) {
  VSortLines lines;
  ASSERT_TRUE(lines.AddField(fPeople, 1, true, 0));
  struct Case {
    VStrataTableProxy* table;
    int16_t field;
  } refused[] = {{nullptr, 1}, {fPeople, 0}, {fPeople, 3}, {fPeople, 4}, {fPeople, 5}};
  for (const Case& c : refused) {
    EXPECT_FALSE(lines.AddField(c.table, c.field, true, 0)) << c.field;
    EXPECT_EQ(Fields(lines), std::vector<int16_t>{1});
  }
  EXPECT_TRUE(lines.AddField(fPeople, 6, false, kelp::VString("a.b"), 0));  // an object field with a path
  EXPECT_TRUE(lines.AddField(fPeople, 7, false, 0));                        // text sorts
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  calcrec** formula = nullptr;
  bool ascending = true;
  kelp::VString text("x"), path;
  // Key 2 is the object field with its path; text, preset to x, must come back empty because a
  // field key has no database ID.
  lines.GetNth(2, &table, &field, &formula, &ascending, &text, &path);
  EXPECT_EQ(table, fPeople);
  EXPECT_EQ(field, 6);
  EXPECT_EQ(formula, nullptr);
  EXPECT_FALSE(ascending);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(path, kelp::VString("a.b"));
}

TEST_F(SortLinesTest, InsertPositions) {
  VSortLines lines;
  lines.AddField(fPeople, 1, true, 0);
  // Position -5 appends like 0, giving 1, 2.
  lines.AddField(fPeople, 2, true, -5);
  EXPECT_EQ(Fields(lines), (std::vector<int16_t>{1, 2}));
  lines.AddField(fPeople, 7, true, 1);  // first
  EXPECT_EQ(Fields(lines), (std::vector<int16_t>{7, 1, 2}));
  lines.AddField(fPeople, 6, true, 3);  // before the third
  EXPECT_EQ(Fields(lines), (std::vector<int16_t>{7, 1, 6, 2}));
  lines.AddField(fPeople, 1, true, 5);  // one above the count: appended
  EXPECT_EQ(Fields(lines), (std::vector<int16_t>{7, 1, 6, 2, 1}));
  // Field 1 now appears twice; FindField answers the first, at position 2.
  EXPECT_EQ(lines.FindField(fPeople, 1), 2);
  EXPECT_EQ(lines.FindField(fPeople, 3), -1);
  // With five keys, positions 0 and 6 are out of range and delete nothing; position 2 removes the
  // first field 1, leaving 7, 6, 2, 1, so the remaining field 1 is fourth.
  lines.DeleteNth(0);
  lines.DeleteNth(6);
  lines.DeleteNth(2);
  EXPECT_EQ(Fields(lines), (std::vector<int16_t>{7, 6, 2, 1}));
  EXPECT_EQ(lines.FindField(fPeople, 1), 4);
}

TEST_F(SortLinesTest, AFormulaOfOneFieldBecomesAFieldKey) {
  VSortLines lines;
  // The formula of Age alone is stored as a field key of People, so HasFormula is false and the
  // field is found at position 1.
  EXPECT_TRUE(lines.AddFormula(fDb.Database(), FieldFormula(2), false, 0));
  EXPECT_FALSE(lines.HasFormula());
  EXPECT_EQ(lines.FindField(fPeople, 2), 1);
  EXPECT_TRUE(lines.AllFromSameTable(fPeople));
  // One field that cannot be sorted is refused, the handle still taken over.
  EXPECT_FALSE(lines.AddFormula(fDb.Database(), FieldFormula(3), true, 0));
  EXPECT_FALSE(lines.AddFormula(fDb.Database(), nullptr, true, 0));
  EXPECT_FALSE(lines.AddFormula(fDb.Database(), CreateFormula(), true, 0));  // empty: nothing added
  // Of the four calls, only the first added a key.
  EXPECT_EQ(lines.Count(), 1);
}

TEST_F(SortLinesTest, FormulaKeys) {
  VSortLines lines;
  lines.AddField(fPeople, 1, true, 0);
  calcrec** formula = ExpressionFormula(2);
  // Insert position 1 puts the formula key first and moves the field key to position 2.
  ASSERT_TRUE(lines.AddFormula(fDb.Database(), formula, false, 1));
  EXPECT_TRUE(lines.HasFormula());
  EXPECT_FALSE(lines.AllFromSameTable(fPeople));

  // The outputs are preset to non-default values so the test sees GetNth overwrite each of them
  // for a formula key.
  VStrataTableProxy* table = fPeople;
  int16_t field = 9;
  calcrec** stored = nullptr;
  bool ascending = true;
  kelp::VString text, path("p");
  lines.GetNth(1, &table, &field, &stored, &ascending, &text, &path);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(field, 0);
  ASSERT_NE(stored, nullptr);  // borrowed
  // The borrowed formula must have the length of the expression that was added.
  EXPECT_EQ(GetTokenLineLength(stored), ExpressionLength());
  EXPECT_FALSE(ascending);
  EXPECT_EQ(text, fDb.Database()->GetID());
  EXPECT_TRUE(path.IsEmpty());

  VQ7Database* database = nullptr;
  calcrec** copy = nullptr;
  ASSERT_TRUE(lines.GetNthFormula(1, &database, &copy));
  // GetNthFormula returns a new handle, which the test must dispose or TearDown reports a leak.
  EXPECT_NE(copy, stored);
  EXPECT_EQ(database, fDb.Database());
  DisposeFormula(copy);

  // With two keys, position 3 is out of range, and both outputs must be nulled.
  EXPECT_FALSE(lines.GetNthFormula(3, &database, &copy));
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(copy, nullptr);

  // Position 0 is out of range too, so GetNth clears every output, including the direction.
  lines.GetNth(0, &table, &field, &stored, &ascending, &text, &path);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(stored, nullptr);
  EXPECT_FALSE(ascending);
}

TEST_F(SortLinesTest, GetNthFormulaOfAFieldKeyIsAOneFieldFormulaTheCallerDisposes) {
  VSortLines lines;
  lines.AddField(fPeople, 2, true, 0);
  VQ7Database* database = nullptr;
  calcrec** formula = nullptr;
  ASSERT_TRUE(lines.GetNthFormula(1, &database, &formula));
  EXPECT_EQ(database, VQ7Database::GetApplicationDatabase());
  champoper token;
  int32_t position = 0;
  getchamp(formula, token, position);
  EXPECT_EQ(token.kind, kToken_Field);
  // The field formula must name Age of People and nothing else, so reading its one token reaches
  // the end of the line.
  EXPECT_EQ(TokenGet<int16_t>(token, kTokenOff_FieldNumber), 2);
  EXPECT_EQ(TokenGet<int16_t>(token, kTokenOff_FieldTable), TableNo());
  EXPECT_EQ(position, GetTokenLineLength(formula));
  // Handed back, it becomes the same field key again.
  EXPECT_TRUE(lines.SetNthFormula(1, database, formula));
  EXPECT_FALSE(lines.HasFormula());
  EXPECT_EQ(lines.FindField(fPeople, 2), 1);
}

TEST_F(SortLinesTest, SetNthFormula) {
  VSortLines lines;
  lines.AddField(fPeople, 1, true, 0);
  // A null formula is refused, and no handle changes hands.
  EXPECT_FALSE(lines.SetNthFormula(1, fDb.Database(), nullptr));
  // With one key, position 2 is out of range; the expression is still disposed, which TearDown
  // checks.
  EXPECT_FALSE(lines.SetNthFormula(2, fDb.Database(), ExpressionFormula(2)));  // disposed
  EXPECT_FALSE(lines.SetNthFormula(1, fDb.Database(), CreateFormula()));      // disposed
  // The field key becomes a formula key for the test database.
  ASSERT_TRUE(lines.SetNthFormula(1, fDb.Database(), ExpressionFormula(2)));
  EXPECT_TRUE(lines.HasFormula());
  // The key still holds the table and field it had; a formula key is never found as a field.
  EXPECT_EQ(lines.FindField(fPeople, 1), -1);
  // The same handle again: kept, not freed.
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  calcrec** stored = nullptr;
  bool ascending = false;
  kelp::VString text;
  lines.GetNth(1, &table, &field, &stored, &ascending, &text);
  EXPECT_TRUE(lines.SetNthFormula(1, nullptr, stored));
  lines.GetNth(1, &table, &field, &stored, &ascending, &text);
  EXPECT_EQ(GetTokenLineLength(stored), ExpressionLength());
  EXPECT_TRUE(text.IsEmpty());
  // A one-field formula turns it back into a field key.
  EXPECT_TRUE(lines.SetNthFormula(1, fDb.Database(), FieldFormula(7)));
  EXPECT_FALSE(lines.HasFormula());
  EXPECT_EQ(lines.FindField(fPeople, 7), 1);
}

TEST_F(SortLinesTest, DirectionsAndTheDoneFlag) {
  VSortLines lines;
  lines.SetDone(true);
  lines.SetLastOrder(false);  // nothing to change, but a change all the same
  EXPECT_FALSE(lines.IsDone());
  EXPECT_EQ(lines.Count(), 0);
  // With no keys, the every-key test holds trivially.
  EXPECT_TRUE(lines.AllFromSameTable(fPeople));

  lines.AddField(fPeople, 1, true, 0);
  lines.AddField(fPeople, 2, true, 0);
  // Only the last key, field 2, becomes descending; field 1 keeps ascending.
  lines.SetLastOrder(false);
  bool ascending = true;
  EXPECT_TRUE(lines.GetNthAscending(2, &ascending));
  EXPECT_FALSE(ascending);
  EXPECT_TRUE(lines.GetNthAscending(1, &ascending));
  EXPECT_TRUE(ascending);
  EXPECT_FALSE(lines.GetNthAscending(3, &ascending));
  // Position 0 is refused by SetNthAscending as it is by the readers.
  EXPECT_FALSE(lines.SetNthAscending(0, false));
  EXPECT_TRUE(lines.SetNthAscending(1, false));
  EXPECT_TRUE(lines.GetNthAscending(1, &ascending));
  EXPECT_FALSE(ascending);

  // Each change clears the done flag, even those that change nothing: DeleteNth(9) is out of range
  // and AddFormula gets a null formula.
  auto changes = std::vector<std::function<void(VSortLines&)>>{
      [&](VSortLines& l) { l.AddField(fPeople, 1, true, 0); },
      [&](VSortLines& l) { l.DeleteNth(9); },
      [&](VSortLines& l) { l.SetNthAscending(1, true); },
      [&](VSortLines& l) { l.AddFormula(nullptr, nullptr, true, 0); },
      [&](VSortLines& l) { l.Kill(); },
  };
  for (auto& change : changes) {
    lines.SetDone(true);
    change(lines);
    EXPECT_FALSE(lines.IsDone());
  }
  lines.SetDone(true);
  // Both the copy constructor and copy assignment leave the copy not done, though the source was
  // done.
  VSortLines copy(lines);
  EXPECT_FALSE(copy.IsDone());
  copy.SetDone(true);
  copy = lines;
  EXPECT_FALSE(copy.IsDone());
}

TEST_F(SortLinesTest, CopiesOwnTheirFormulasAndDieInAnyOrder) {
  // Each pass deletes the three lines in another rotation: original, copy, assigned; then copy,
  // assigned, original; then assigned, original, copy. No order may free a formula another still
  // holds.
  for (int order = 0; order < 3; ++order) {
    auto* original = new VSortLines;
    original->AddField(fPeople, 1, true, 0);
    original->AddFormula(fDb.Database(), ExpressionFormula(2), false, 0);
    original->AddFormula(fDb.Database(), ExpressionFormula(7), true, 0);
    auto* copy = new VSortLines(*original);
    auto* assigned = new VSortLines;
    // Its own formula must be disposed by the assignment, or TearDown reports a leaked handle.
    assigned->AddFormula(nullptr, ExpressionFormula(1), true, 0);  // replaced by the assignment
    *assigned = *copy;
    EXPECT_EQ(assigned->Count(), 3);
    EXPECT_TRUE(assigned->HasFormula());

    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    calcrec **a = nullptr, **b = nullptr, **c = nullptr;
    bool ascending = false;
    kelp::VString text;
    // Position 2 is the expression on Age in all three lines, and the three distinct handles show
    // that each copy duplicated it.
    original->GetNth(2, &table, &field, &a, &ascending, &text);
    copy->GetNth(2, &table, &field, &b, &ascending, &text);
    assigned->GetNth(2, &table, &field, &c, &ascending, &text);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);

    VSortLines* all[] = {original, copy, assigned};
    for (int i = 0; i < 3; ++i) delete all[(i + order) % 3];
  }
}

}  // namespace
