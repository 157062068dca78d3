// Query lines and query settings: lines against the formula, values read back, destinations and copies.
#include "language/runtime/query_lines.h"

#include <gtest/gtest.h>

#include <memory>

#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/os/handles.h"

namespace {

// The cell is built empty as a longint, and then value is stored at the payload offset.
ChampVar LongCell(int32_t value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Longint, 0, cv);
  CVSet<int32_t>(cv, kCVOff_Payload, value);
  return cv;
}

// object may be null; the cell holds the pointer itself.
ChampVar ObjectCell(kelp::VJSONObject* object) {
  ChampVar cv;
  BuildEmptyCV(kCV_Object, 0, cv);
  CVSet<kelp::VJSONObject*>(cv, kCVOff_Payload, object);
  return cv;
}

// Mirrors GetNth's outputs; value is a unique_ptr because GetNth hands the caller a new value.
struct Line {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  uint8_t comparison = 0, lineOperator = 0;
  std::vector<kelp::VString> path;
  std::unique_ptr<kelp::VValueSingle> value;
};

// The value is reset even on failure, so a refused read drops any earlier value.
bool Read(const VQueryLines& lines, int32_t position, Line& line) {
  kelp::VValueSingle* value = nullptr;
  bool ok = lines.GetNth(position, &line.table, &line.field, &line.comparison, &line.lineOperator, &line.path, &value);
  line.value.reset(value);
  return ok;
}

TEST(QueryLinesTest, LinesAndFormulaExcludeEachOther) {
  // The baseline lets the test prove that every formula handle is freed.
  int64_t handles = os::LiveHandleCount();
  {
    VQueryLines lines;
    ChampVar value = LongCell(5);
    ASSERT_TRUE(lines.Add(nullptr, 1, kQueryComp_Equal, kQueryOp_None, value));
    calcrec** formula = CreateFormula();
    // Setting a formula drops the line added above.
    lines.SetFormula(formula);
    EXPECT_EQ(lines.Count(), 0);
    EXPECT_EQ(lines.GetFormula(), formula);
    // A repeated handle is neither freed nor replaced, so exactly one handle is still live.
    lines.SetFormula(formula);  // the same handle: kept
    EXPECT_EQ(lines.GetFormula(), formula);
    EXPECT_EQ(os::LiveHandleCount(), handles + 1);
    // Add frees the formula, so the handle count is back at the baseline.
    ASSERT_TRUE(lines.Add(nullptr, 2, kQueryComp_Greater, kQueryOp_And, value, {kelp::VString("a")}));
    EXPECT_EQ(lines.GetFormula(), nullptr);
    EXPECT_EQ(os::LiveHandleCount(), handles);
    EXPECT_EQ(lines.Count(), 1);
    lines.SetFormula(CreateFormula());
    lines.Kill();
    EXPECT_EQ(lines.GetFormula(), nullptr);
    EXPECT_EQ(lines.Count(), 0);
    // This formula is left for the destructor; the final check proves ~VQueryLines frees it.
    lines.SetFormula(CreateFormula());  // freed with the lines
  }
  EXPECT_EQ(os::LiveHandleCount(), handles);
}

TEST(QueryLinesTest, GetNthReadsValuesAndRefusesPositionsOutside) {
  VQueryLines lines;
  ChampVar value = LongCell(42);
  lines.Add(nullptr, 3, kQueryComp_LessOrEqual, kQueryOp_Or, value, {kelp::VString("x"), kelp::VString("y")});
  ChampVar nullObject = ObjectCell(nullptr);
  lines.Add(nullptr, 4, kQueryComp_Equal, kQueryOp_And, nullObject);
  ChampVar object = ObjectCell(new kelp::VJSONObject);
  lines.Add(nullptr, 4, kQueryComp_NotEqual, kQueryOp_And, object);
  DisposeCV(object);  // the line keeps its own copy

  Line line;
  // Positions 0 and 4 lie outside 1 to 3 for three lines.
  EXPECT_FALSE(Read(lines, 0, line));
  EXPECT_FALSE(Read(lines, 4, line));
  ASSERT_TRUE(Read(lines, 1, line));
  EXPECT_EQ(line.field, 3);
  EXPECT_EQ(line.comparison, kQueryComp_LessOrEqual);
  EXPECT_EQ(line.lineOperator, kQueryOp_Or);
  EXPECT_EQ(line.path, (std::vector<kelp::VString>{kelp::VString("x"), kelp::VString("y")}));
  ASSERT_NE(line.value, nullptr);
  EXPECT_EQ(line.value->GetLong(), 42);

  ASSERT_TRUE(Read(lines, 2, line));  // a null object is an empty value: "is null"
  ASSERT_NE(line.value, nullptr);
  EXPECT_EQ(line.value->GetValueKind(), kelp::VK_EMPTY);
  EXPECT_EQ(line.comparison, kQueryComp_Equal);
  EXPECT_TRUE(line.path.empty());

  EXPECT_FALSE(Read(lines, 3, line));  // an object cannot be compared
}

TEST(QuerySettingsTest, Destinations) {
  VQuerySettings settings;
  VQ7Pointer* variable = nullptr;
  // name starts out non-empty so that GetDestination is seen to clear it.
  kelp::VString name("left");
  EXPECT_EQ(settings.GetDestination(&variable, &name), kQueryDest_CurrentSelection);
  EXPECT_TRUE(name.IsEmpty());

  settings.SetContainerSet(kelp::VString("$found"));
  // variable is set to a non-null address only to show that GetDestination writes null over it; it
  // is never dereferenced.
  variable = reinterpret_cast<VQ7Pointer*>(&settings);
  EXPECT_EQ(settings.GetDestination(&variable, &name), kQueryDest_Set);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(name, kelp::VString("$found"));

  VQ7Pointer* pointer = VQ7Pointer::CreateFieldPointer(1, 0);
  ASSERT_NE(pointer, nullptr);
  settings.SetContainerVariable(pointer);
  // One reference is the creator's and one is held by the settings.
  EXPECT_EQ(pointer->GetRefCount(), 2);
  EXPECT_EQ(settings.GetDestination(&variable, &name), kQueryDest_Variable);
  EXPECT_EQ(variable, pointer);
  EXPECT_TRUE(name.IsEmpty());
  // Two container changes give a counter of 2.
  EXPECT_EQ(settings.GetChangeCounter(), 2);

  settings.SetLimit(10);
  settings.SetLockFlag(true);
  settings.SetSelectionMode(kQueryMode_AddToSelection);
  {
    // The copy adds a third reference, which its destructor drops at the end of the block.
    VQuerySettings copy(settings);
    EXPECT_EQ(copy.GetChangeCounter(), 0);
    EXPECT_EQ(copy.GetDestination(&variable), kQueryDest_Variable);
    EXPECT_EQ(variable, pointer);
    EXPECT_EQ(copy.GetLimit(), 10);
    EXPECT_TRUE(copy.GetLockFlag());
    EXPECT_EQ(copy.GetSelectionMode(), kQueryMode_AddToSelection);
    EXPECT_EQ(pointer->GetRefCount(), 3);
  }
  EXPECT_EQ(pointer->GetRefCount(), 2);

  settings.SetContainerSelection(kelp::VString("sel"));
  // Switching to a named selection releases the settings' reference.
  EXPECT_EQ(pointer->GetRefCount(), 1);
  EXPECT_EQ(settings.GetDestination(nullptr, &name), kQueryDest_NamedSelection);
  EXPECT_EQ(name, kelp::VString("sel"));

  settings.SetContainerVariable(pointer);
  settings.RestoreDefaults();
  // RestoreDefaults releases the variable again and zeroes the counter.
  EXPECT_EQ(pointer->GetRefCount(), 1);
  EXPECT_EQ(settings.GetDestination(&variable, &name), kQueryDest_CurrentSelection);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(settings.GetLimit(), 0);
  EXPECT_EQ(settings.GetChangeCounter(), 0);
  EXPECT_FALSE(settings.GetLockFlag());
  EXPECT_EQ(settings.GetSelectionMode(), kQueryMode_New);

  settings.SetContainerSet(kelp::VString("kept"));
  settings.RestoreDefaults();  // the name stays, destination 0 does not read it
  settings.SetContainerVariable(pointer);
  settings.SetContainerCurrentSelection();
  EXPECT_EQ(pointer->GetRefCount(), 1);
  // RestoreDefaults zeroed the counter and does not count itself, so only the two container
  // changes after it are counted.
  EXPECT_EQ(settings.GetChangeCounter(), 2);
  // Drops the creator's reference taken by CreateFieldPointer.
  pointer->Release();
}

TEST(QuerySettingsTest, QueryProduceEmptySelection) {
  VQuerySettings settings;
  // This address stands only for a non-null selection; QueryProduceEmptySelection only compares it
  // with null.
  const auto* someSelection = reinterpret_cast<const CStrataSelection*>(&settings);
  struct Case {
    uint8_t mode;
    bool withSelection;
    bool empty;
  } cases[] = {{0, false, false}, {1, false, true}, {2, false, true}, {3, false, false},
               {1, true, false},  {2, true, false}};
  for (const Case& c : cases) {
    settings.SetSelectionMode(c.mode);
    EXPECT_EQ(settings.QueryProduceEmptySelection(c.withSelection ? someSelection : nullptr), c.empty)
        << int(c.mode) << " " << c.withSelection;
  }
}

}  // namespace
